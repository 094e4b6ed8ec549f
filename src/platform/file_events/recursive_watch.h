#pragma once
// A recursive file-system event source over inotify: it watches a folder and
// every folder below it (except folders the caller leaves out), follows
// folders as they are made, moved and removed, and calls a handler on its own
// thread with each raw event.

#include "common/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class RawFileEventKind {
    CreateFile,
    CreateFolder,
    ModifyData,
    ModifyMetadata,
    // A name change seen from one side only: moved in from elsewhere, or
    // moved out to elsewhere.
    RenameTo,
    RenameFrom,
    // A move inside the watched tree: old path first, new path second.
    RenameBoth,
    Remove,
    // The kernel's queue overflowed: events were lost.
    Overflow,
};

struct RawFileEvent {
    RawFileEventKind kind;
    std::vector<std::filesystem::path> paths;
};

// The handler gets an event, or the text of an error of the source.
using RawFileEventHandler = std::function<void(Result<RawFileEvent, std::string>)>;

class RecursiveWatch {
public:
    // Starts watching `root` (an absolute folder). `leave_out` names folders
    // (by their own name) below which no watch is placed; events about the
    // folder itself are still reported. The error text when the root cannot
    // be watched.
    static Result<std::unique_ptr<RecursiveWatch>, std::string> open(const std::filesystem::path& root,
                                                                     std::function<bool(std::string_view)> leave_out,
                                                                     RawFileEventHandler handler);

    // Stops the thread; the handler is not called afterwards and is released.
    ~RecursiveWatch();

    RecursiveWatch(const RecursiveWatch&) = delete;
    RecursiveWatch& operator=(const RecursiveWatch&) = delete;

    class Impl;

private:
    explicit RecursiveWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm

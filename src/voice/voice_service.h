#pragma once
// Voice dictation's managed state and the operations behind
// `phase_voice_request`. Speech is recorded and recognised by one private
// child process, the speech worker (`worker.py` in the voice folder, run by
// the voice runtime's python), spoken to one JSON line at a time. The worker
// is started by the first operation that needs it and kept running so that
// its model stays loaded.

#include "common/result.h"
#include "common/unique_fd.h"
#include "voice/runtime_sources.h"
#include "voice/voice_setup.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {
class PipedChild;
}

namespace qm::voice {

inline constexpr std::size_t TRANSCRIPT_LIMIT = 64000;
inline constexpr std::size_t REQUEST_LIMIT = 32000;
inline constexpr std::size_t REPLY_LINE_LIMIT = 262144;

// Writes plain text to the system clipboard; the error is the platform's text.
using ClipboardWriter = std::function<Result<void, std::string>(const std::string&)>;

// The worker's standard input and a buffered reader of its standard output.
struct WorkerPipes {
    UniqueFd input;
    UniqueFd output;
    std::string buffered;
};

// A recording shortcut that is active while its handle lives: a global
// shortcut or a hold monitor (dictation_window.h makes them).
class ShortcutHandle {
public:
    virtual ~ShortcutHandle() = default;
};

struct RegisteredShortcut {
    std::string text;
    std::unique_ptr<ShortcutHandle> handle;
};

struct PillPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

class VoiceService {
public:
    VoiceService(std::filesystem::path voice_folder, ClipboardWriter clipboard,
                 RuntimeSources sources = runtime_sources_from_environment());
    ~VoiceService();
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // "copy": the transcript to the clipboard. Answers true.
    Result<boost::json::value, std::string> copy(const boost::json::value& request);
    // Every other operation (blocking: it may start the worker and wait for
    // its reply).
    Result<boost::json::value, std::string> handle(const boost::json::value& request);

    // Kills the worker and waits for it; the pipes are dropped unless a
    // request holds them (it then reads the end of the killed worker).
    void stop_worker();

    // True while a setup runs: worker operations are refused meanwhile.
    bool installing() const;
    void set_installing(bool installing);
    // Sets the flag unless it is set already; false then.
    bool begin_installing();

    // The dictation window's state.
    std::optional<PillPosition> pill_position() const;
    void set_pill_position(std::optional<PillPosition> position);
    std::atomic<bool> expanded{false};
    std::atomic<bool> docked{false};
    // The recording shortcut: at most one of the two is active. Lock order:
    // shortcut_mutex, then monitor_mutex (only "shortcut" holds both).
    std::mutex shortcut_mutex;
    std::optional<RegisteredShortcut> registered_shortcut;
    std::mutex monitor_mutex;
    std::unique_ptr<ShortcutHandle> hold_monitor;

private:
    Result<boost::json::value, std::string> worker_operation(const boost::json::value& request);
    Result<void, std::string> start_worker();
    Result<boost::json::value, std::string> exchange(const boost::json::value& request);

    std::filesystem::path folder_;
    ClipboardWriter clipboard_;
    RuntimeSources sources_;

    VoiceRuntime runtime();

    // Lock order: the installing state's (taken and released alone), then
    // pipes_mutex_, then process_mutex_. stop_worker holds process_mutex_
    // and only tries pipes_mutex_.
    InstallingState installing_state_;
    std::mutex pipes_mutex_;
    std::optional<WorkerPipes> pipes_;
    std::mutex process_mutex_;
    std::unique_ptr<PipedChild> process_;
    mutable std::mutex position_mutex_;
    std::optional<PillPosition> pill_position_;
};

}  // namespace qm::voice

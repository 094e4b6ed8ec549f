#pragma once
// Our pseudo-terminal layer on Linux: a primary/secondary pair, a program
// started as a session leader on the secondary side, and the handles that a
// terminal session keeps on the primary side (readers, one writer, resizing)
// and on the child (exit checks, kills).

#include "common/result.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::pty {

struct PtyError {
    std::string message;
    // errno of the failing call, 0 when the failure is our own.
    int os_error = 0;
};

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// Wakes a reader that is blocked waiting for output, for good: every later
// read ends at once. Shared between the reader and whoever ends the session.
class ReadCancel {
public:
    static Result<std::shared_ptr<ReadCancel>, PtyError> create();
    void cancel();
    int fd() const { return event_.get(); }

private:
    explicit ReadCancel(UniqueFd event) : event_(std::move(event)) {}
    UniqueFd event_;
};

// One independent reader of the primary side.
class PtyReader {
public:
    PtyReader(UniqueFd fd, std::shared_ptr<ReadCancel> cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}

    // Blocks until output arrives and returns its size; 0 means the output
    // has ended (the secondary side is closed, a read failed, or the reader
    // was cancelled).
    std::size_t read(std::span<char> buffer);

    const std::shared_ptr<ReadCancel>& cancel_handle() const { return cancel_; }

private:
    UniqueFd fd_;
    std::shared_ptr<ReadCancel> cancel_;
};

// The input side. Writing never blocks the caller: what the pseudo-terminal
// cannot take now (a child that does not read) waits in a bounded queue that
// a background thread drains as the child reads, in order.
class PtyWriter {
public:
    // Most bytes that may wait for a child that does not read.
    static constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;

    explicit PtyWriter(UniqueFd fd);
    ~PtyWriter();
    PtyWriter(const PtyWriter&) = delete;
    PtyWriter& operator=(const PtyWriter&) = delete;

    // Fails when an earlier queued write failed, or when the queue would
    // grow past its bound; nothing of `data` is taken then.
    Result<void, PtyError> write(std::string_view data);
    // Reports a failure of the background drain, if any happened.
    Result<void, PtyError> flush();
    std::size_t queued_bytes() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The primary side itself: resizing, and the source of readers and the writer.
class PtyMaster {
public:
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}

    Result<void, PtyError> resize(PtySize size);
    Result<PtySize, PtyError> size() const;
    Result<std::unique_ptr<PtyReader>, PtyError> try_clone_reader();
    // The writer can be taken once.
    Result<std::shared_ptr<PtyWriter>, PtyError> take_writer();

private:
    UniqueFd fd_;
    bool writer_taken_ = false;
};

struct PtyPair {
    std::unique_ptr<PtyMaster> master;
    UniqueFd secondary;
};

// Opens a pair whose window size is `size` (pixel sizes 0).
Result<PtyPair, PtyError> open_pty(PtySize size);

struct CommandSpec {
    // An absolute path, or a bare name found in the absolute entries of the
    // PATH of `environment`. A relative path is refused: the working
    // directory must never decide which program runs.
    std::string program;
    std::vector<std::string> arguments;
    // The child's whole environment; nothing is inherited.
    std::map<std::string, std::string> environment;
    std::string working_directory;
};

// The application's own environment; entries without a name are skipped.
std::map<std::string, std::string> process_environment();

// The program's absolute path by the rule of CommandSpec::program.
Result<std::string, PtyError> resolve_program(const std::string& program,
                                              const std::map<std::string, std::string>& environment);

struct ExitStatus {
    // The exit code; a child ended by a signal reports 1.
    std::uint32_t code = 0;
};

// Sends the hang-up signal to the child; outlives the child handle, and does
// nothing once the child has been reaped (its pid may belong to another
// process by then).
class ChildKiller {
public:
    ChildKiller(std::uint32_t pid, std::shared_ptr<std::atomic<bool>> reaped) : pid_(pid), reaped_(std::move(reaped)) {}
    Result<void, PtyError> kill();

private:
    std::uint32_t pid_;
    std::shared_ptr<std::atomic<bool>> reaped_;
};

class PtyChild {
public:
    explicit PtyChild(std::uint32_t pid) : pid_(pid), reaped_(std::make_shared<std::atomic<bool>>(false)) {}
    PtyChild(PtyChild&&) = default;
    PtyChild& operator=(PtyChild&&) = default;

    std::uint32_t pid() const { return pid_; }
    // The exit status once the child has exited, without blocking.
    Result<std::optional<ExitStatus>, PtyError> try_wait();
    Result<ExitStatus, PtyError> wait();
    // Hang-up first; then up to five checks 50 ms apart (the first at once);
    // then SIGKILL. Does not reap.
    Result<void, PtyError> kill();
    ChildKiller clone_killer() const { return ChildKiller(pid_, reaped_); }

private:
    std::uint32_t pid_;
    std::shared_ptr<std::atomic<bool>> reaped_;
    std::optional<ExitStatus> status_;
};

// Starts `spec` on the secondary side of `pair` as the leader of a new
// session whose controlling terminal is the pseudo-terminal, with default
// signal dispositions, an empty signal mask and no other inherited
// descriptors. The parent's copy of the secondary side is closed afterwards,
// so that the output ends when the child's side is gone.
Result<PtyChild, PtyError> spawn_command(PtyPair& pair, const CommandSpec& spec);

}  // namespace qm::pty

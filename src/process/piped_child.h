#pragma once
// A long-lived child process whose standard input, output and error are pipes
// held by the caller, for programs that talk over stdio for as long as they
// run (language servers). The child leads a process group of its own and is
// bound to a ProcessJob, so that ending it ends everything it started.

#include "common/result.h"
#include "common/unique_fd.h"
#include "process/job.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qm {

struct PipedChildFailure {
    enum class Kind {
        // posix_spawn or the pipes failed; `error` holds the cause.
        spawn_failed,
        // The child could not be bound to its process job; it was killed and reaped.
        job_failed,
    };
    Kind kind = Kind::spawn_failed;
    std::error_code error;
    std::string message;
};

struct PipedChildOptions;

class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    // Kills the group and reaps the child when that has not happened yet.
    ~PipedChild();

    std::uint32_t pid() const { return pid_; }
    // The pipe ends; each may be taken once (a taken end is empty).
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Waits up to `timeout` for the child to end by itself. The child is
    // left unreaped, so its process group id stays its own until
    // kill_and_reap.
    bool wait_exit(std::chrono::milliseconds timeout);

    // SIGKILL to the whole process group, then to the child, then reaps it.
    // Errors are ignored; a second call does nothing.
    void kill_and_reap();

    // SIGKILL to the whole process group without reaping; safe to call from
    // another thread while the owner still uses the child (exit handling
    // unblocks an owner that waits on the child this way).
    void terminate_group();

    // Without waiting: the exit status once the child has ended (reaping
    // it; 128 + the signal number after a signal), none while it runs, or
    // the error of the question.
    Result<std::optional<int>, std::error_code> poll_exit();
    // The status remembered by poll_exit or wait_and_reap; none before.
    std::optional<int> exit_status() const { return exit_status_; }

private:
    friend Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(const std::filesystem::path&,
                                                                                    const std::vector<std::string>&,
                                                                                    const std::filesystem::path&,
                                                                                    const PipedChildOptions&);

    std::uint32_t pid_ = 0;
    bool reaped_ = true;
    std::optional<int> exit_status_;
    ProcessJob job_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

struct PipedChildOptions {
    // Set on top of the inherited environment, in order; a later pair wins.
    std::vector<std::pair<std::string, std::string>> environment;
    // Inherited variables whose name starts with one of these are left out
    // (the application's own settings and secrets are not the child's).
    std::vector<std::string> withheld_prefixes;
    // Standard input from the null device instead of a pipe.
    bool null_input = false;
    // A descriptor (a log opened for appending) that becomes the child's
    // standard error instead of a pipe; -1 keeps the pipe.
    int error_output = -1;
};

// Starts `program` (an absolute path) with `arguments` in `working_directory`
// with the application's environment unchanged, no shell involved.
Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_directory);
// The same with an environment of its own and, optionally, no input pipe.
Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         const std::filesystem::path& working_directory,
                                                                         const PipedChildOptions& options);

}  // namespace qm

#include "process/piped_child.h"

#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

PipedChildFailure spawn_failure(std::error_code error)
{
    return PipedChildFailure{PipedChildFailure::Kind::spawn_failed, error, error.message()};
}

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

PipedChild::~PipedChild() { kill_and_reap(); }

bool PipedChild::wait_exit(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == static_cast<pid_t>(pid_))
            return true;
        if (rc != 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PipedChild::kill_and_reap()
{
    if (reaped_)
        return;
    (void)terminate_process_job(job_);
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    reap(static_cast<pid_t>(pid_));
    reaped_ = true;
}

Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         const std::filesystem::path& working_directory)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(spawn_failure(last_error()));
    UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(spawn_failure(last_error()));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(spawn_failure(last_error()));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnRequest spawn;
    spawn.program = program.string();
    spawn.arguments = arguments;
    for (char** entry = environ; *entry; ++entry)
        spawn.environment.emplace_back(*entry);
    spawn.working_directory = working_directory;
    spawn.input = in_read.get();
    spawn.output = out_write.get();
    spawn.error = err_write.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(spawn, error);
    if (!pid)
        return tl::unexpected(spawn_failure(error));

    auto child = std::make_unique<PipedChild>();
    child->pid_ = static_cast<std::uint32_t>(pid);
    child->reaped_ = false;
    if (auto attached = attach_process_job(child->job_, child->pid_); !attached) {
        ::kill(pid, SIGKILL);
        reap(pid);
        child->reaped_ = true;
        return tl::unexpected(
            PipedChildFailure{PipedChildFailure::Kind::job_failed, {}, std::move(attached).error().message});
    }
    child->stdin_ = std::move(in_write);
    child->stdout_ = std::move(out_read);
    child->stderr_ = std::move(err_read);
    return child;
}

}  // namespace qm

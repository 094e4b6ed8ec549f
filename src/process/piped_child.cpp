/*
 * Starts a program as a session leader with pipes on its standard streams, and kills and reaps it
 * at the latest when its object is destroyed. Spawning makes the pipes, builds the environment,
 * attaches the child to a process job and hands the parent's pipe ends to the returned object.
 * Waiting only observes an exit, while polling and killing collect it. Both record this in
 * reaped_, after which the pid is neither signalled nor waited for directly, since it may belong
 * to another process.
 */
#include "process/piped_child.h"

#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace qm {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

PipedChildFailure spawn_failure(std::error_code error)
{
    return PipedChildFailure{PipedChildFailure::Kind::spawn_failed, error, error.message()};
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A signal death becomes 128 plus the signal number, as shells report it: SIGKILL, 9, gives 137.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The inherited environment without the withheld names, with the given pairs
// set on top (a later pair wins).
std::vector<std::string> child_environment(const PipedChildOptions& options)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // Split at the first '=' only, as a value may contain more: "A=b=c" is the name A with the
        // value "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string name(text.substr(0, equals));
        bool withheld = false;
        // A prefix withholds each name that begins with it, so an empty prefix withholds the whole
        // inherited environment.
        for (const auto& prefix : options.withheld_prefixes)
            withheld = withheld || name.starts_with(prefix);
        if (!withheld)
            pairs.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
    }
    for (const auto& [name, value] : options.environment) {
        // Dropping the earlier pair leaves one entry for the name. As this runs after the filter,
        // a withheld name can still be set explicitly.
        std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
        pairs.emplace_back(name, value);
    }
    std::vector<std::string> entries;
    entries.reserve(pairs.size());
    for (auto& [name, value] : pairs)
        entries.push_back(name + "=" + value);
    return entries;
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
        // WNOWAIT leaves the exited child unreaped, so its pid stays taken and poll_exit can still
        // fetch the status. With WNOHANG the call also succeeds when nothing has exited; si_pid
        // then keeps the zero set above.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == static_cast<pid_t>(pid_))
            return true;
        if (rc != 0 && errno != EINTR)
            return false;
        // Tested after the look at the child, so a timeout of zero still makes one check.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Both kills come before the reaping, while the pid cannot yet be reused. The direct SIGKILL
// reaches the leader even when ending the job failed, or sent nothing because the job was already
// empty. The call blocks until the leader has been collected.
void PipedChild::kill_and_reap()
{
    if (reaped_)
        return;
    (void)terminate_process_job(job_);
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = reap(static_cast<pid_t>(pid_));
    if (!exit_status_)
        exit_status_ = decode_status(status);
    reaped_ = true;
}

// The leader is not reaped here; poll_exit or kill_and_reap must still collect it.
void PipedChild::terminate_group() { (void)terminate_process_job(job_); }

// Success without a value means the child still runs. After a waitpid error reaped_ stays false,
// so a later call tries again.
Result<std::optional<int>, std::error_code> PipedChild::poll_exit()
{
    if (reaped_)
        return exit_status_;
    while (true) {
        int status = 0;
        pid_t rc = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (rc == 0)
            return std::optional<int>();
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return tl::unexpected(last_error());
        // The leader is gone; what it left in its group goes with it.
        (void)terminate_process_job(job_);
        reaped_ = true;
        exit_status_ = decode_status(status);
        return exit_status_;
    }
}

Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         const std::filesystem::path& working_directory)
{
    return spawn_piped_child(program, arguments, working_directory, PipedChildOptions{});
}

Result<std::unique_ptr<PipedChild>, PipedChildFailure> spawn_piped_child(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         const std::filesystem::path& working_directory,
                                                                         const PipedChildOptions& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
    // end would hold back end of file. Each pair gets its owners before the next pipe is made, so
    // an early return closes what exists.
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
    spawn.environment = child_environment(options);
    spawn.working_directory = working_directory;
    spawn.input = options.null_input ? -1 : in_read.get();
    spawn.output = out_write.get();
    // With a descriptor from the caller, the error pipe goes unused: both of its ends close on
    // return and stderr_ is not set.
    spawn.error = options.error_output >= 0 ? options.error_output : err_write.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(spawn, error);
    if (!pid)
        return tl::unexpected(spawn_failure(error));

    auto child = std::make_unique<PipedChild>();
    child->pid_ = static_cast<std::uint32_t>(pid);
    child->reaped_ = false;
    // A child that cannot be attached is killed and reaped here. reaped_ must be set before the
    // return destroys the object, or its destructor would signal and wait for a pid already
    // released.
    if (auto attached = attach_process_job(child->job_, child->pid_); !attached) {
        ::kill(pid, SIGKILL);
        reap(pid);
        child->reaped_ = true;
        return tl::unexpected(
            PipedChildFailure{PipedChildFailure::Kind::job_failed, {}, std::move(attached).error().message});
    }
    if (!options.null_input)
        child->stdin_ = std::move(in_write);
    // Only the parent's ends move into the object. The child's ends close here on return, so a
    // read from stdout_ can reach end of file once the child side has closed its copies.
    child->stdout_ = std::move(out_read);
    if (options.error_output < 0)
        child->stderr_ = std::move(err_read);
    return child;
}

}  // namespace qm

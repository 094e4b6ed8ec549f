/*
 * Starts a child, collects its two output streams on two threads and watches it from the calling
 * thread until it ends, is cancelled or runs out of time. run_process gets the pid and the read
 * ends from spawn_child, gives each pipe to a thread running drain_process_output, and polls the
 * child with waitid. The order at the end matters: the group is killed while its leader is still
 * unreaped, the readers are joined, and then the child is reaped. The threads share ReaderState,
 * but each fills a Capture of its own.
 */
#include "process/process.h"

#include "common/unique_fd.h"
#include "process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t READ_BLOCK = 8192;
constexpr auto POLL_INTERVAL = 10ms;

std::error_code process_last_error() { return {errno, std::system_category()}; }

// The child leads its own process group; killing the group reaches every
// descendant that stayed in it. The group is only signalled while its leader
// is still unreaped, so the group id cannot belong to anyone else yet.
class ProcessGroup {
public:
    ProcessGroup() = default;
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup() { terminate(); }

    // Accepts only a pid that is its own group id, which the new session made by
    // spawn_session_leader brings about; signalling the negative of another pid could miss the
    // child. A failed getpgid gives -1 and is refused too. After a refusal the group stays unset,
    // so the caller has to kill the child by its pid.
    Result<void, std::string> attach(pid_t pid)
    {
        if (pid <= 0)
            return tl::unexpected(std::string("invalid process id"));
        if (::getpgid(pid) != pid)
            return tl::unexpected(std::string("child must lead its own process group"));
        leader_ = pid;
        return {};
    }

    // Kills the whole group at once; a second call does nothing.
    void terminate()
    {
        // A negative pid addresses a group: leader 500 becomes kill(-500). The zero stored
        // afterwards keeps the destructor from signalling that number again once the child is
        // reaped and the id may be reused.
        if (leader_ > 0)
            ::kill(-leader_, SIGKILL);
        leader_ = 0;
    }

private:
    pid_t leader_ = 0;
};

// The result of one stream. Its reader thread writes it without a lock, so it may be read only
// after that thread has been joined.
struct Capture {
    std::string bytes;
    bool truncated = false;
};

// What the reader threads and the runner's thread share.
struct ReaderState {
    // Guards `running`, the number of readers not yet finished; done_signal is notified at each
    // decrement.
    std::mutex mutex;
    std::condition_variable done_signal;
    int running = 0;
    // Closing the write end tells the readers to take what is buffered and stop.
    UniqueFd wake_read;
    UniqueFd wake_write;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads one stream to its end, keeping at most `limit` bytes. It keeps reading
// past the limit so the child never blocks on a full pipe; when woken it drains
// what is buffered and stops.
void drain_process_output(UniqueFd pipe, int wake_fd, OutputStream stream, std::size_t limit,
                          const OutputObserver& observer, Capture& out)
{
    char block[READ_BLOCK];
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            // Watching both descriptors lets a reader leave even when a descendant keeps the pipe
            // open and end of file never comes. Nothing is written to the wake pipe: closing its
            // write end raises POLLHUP, which poll reports without being asked.
            pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                out.truncated = true;
                return;
            }
            // Ready output goes first; the wake counts only once the pipe has nothing to report.
            // From then on poll is skipped and reads do not block, so a read on an empty but still
            // open pipe fails with EAGAIN, which ends the loop and marks the capture as truncated.
            if (fds[1].revents != 0 && fds[0].revents == 0) {
                stopping = true;
                set_nonblocking(pipe.get());
            }
        }
        ssize_t n = ::read(pipe.get(), block, sizeof block);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.truncated = true;
            return;
        }
        auto size = static_cast<std::size_t>(n);
        // Cannot wrap, since no more than `room` bytes are ever appended. With a limit of 10 and 7
        // bytes held, a read of 8 finds room for 3: those are kept and the capture is truncated. A
        // read that exactly fills the room is not a truncation.
        auto room = limit - out.bytes.size();
        auto kept = std::min(size, room);
        if (size > room)
            out.truncated = true;
        out.bytes.append(block, kept);
        // The view points into `block` and is good only until the next read. The bytes are raw, so
        // a multi-byte character can be split between two calls.
        if (observer && *observer)
            (*observer)(stream, std::string_view(block, kept));
    }
}

// Sleeps one poll interval, or less when the child ends first.
void pause_for_child(int pidfd)
{
    // A pidfd becomes readable when its process ends, which cuts the wait short. The result of
    // poll can be ignored because the caller asks waitid again in any case.
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(POLL_INTERVAL.count()));
    } else {
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::vector<std::string> process_child_environment(const ProcessRequest& request)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (const auto& [name, value] : request.environment) {
        // The '=' is part of the match, so setting PATH removes "PATH=..." but leaves PATHEXT
        // alone. Removing before appending also drops the entry of an earlier pair with the same
        // name, which is how the later one wins.
        auto prefix = name + "=";
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
        entries.push_back(prefix + value);
    }
    return entries;
}

ProcessFailure failure(ProcessFailure::Kind kind, std::error_code error, std::string message)
{
    ProcessFailure f;
    f.kind = kind;
    f.error = error;
    f.message = std::move(message);
    return f;
}

struct Spawned {
    pid_t pid = 0;
    UniqueFd out;
    UniqueFd err;
};

Result<Spawned, ProcessFailure> spawn_child(const std::string& program, const std::vector<std::string>& arguments,
                                            const ProcessRequest& request)
{
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(
            failure(ProcessFailure::Kind::pipe_unavailable, process_last_error(), "stdout unavailable"));
    // Each pair gets its owners at once, so a later failure closes it. The write ends close when
    // this function returns; if this process kept one open, the reader of that pipe would not see
    // end of file.
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(
            failure(ProcessFailure::Kind::pipe_unavailable, process_last_error(), "stderr unavailable"));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnRequest spawn;
    spawn.program = program;
    spawn.arguments = arguments;
    spawn.environment = process_child_environment(request);
    spawn.working_directory = request.working_directory;
    spawn.output = out_write.get();
    spawn.error = err_write.get();
    // A new session, so the child leads its own process group and has no
    // controlling terminal (a git asking for a password on /dev/tty fails at
    // once instead of stopping in the background).
    std::error_code error;
    pid_t pid = spawn_session_leader(spawn, error);
    if (!pid)
        return tl::unexpected(failure(ProcessFailure::Kind::spawn_failed, error, error.message()));
    return Spawned{pid, std::move(out_read), std::move(err_read)};
}

void reap_child(pid_t pid, int* status)
{
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

ProcessRequest process_request_new(std::filesystem::path working_directory)
{
    ProcessRequest request;
    request.working_directory = std::move(working_directory);
    return request;
}

Result<ProcessOutput, ProcessFailure> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                                  const ProcessRequest& request, const CancelFlag& cancel,
                                                  const OutputObserver& observer)
{
    // A NUL byte would silently cut an argument short in the child.
    auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    bool refused = holds_nul(program) || std::any_of(arguments.begin(), arguments.end(), holds_nul) ||
                   std::any_of(request.environment.begin(), request.environment.end(),
                               [&](const auto& pair) { return holds_nul(pair.first) || holds_nul(pair.second); });
    if (refused)
        return tl::unexpected(failure(ProcessFailure::Kind::spawn_failed,
                                      std::make_error_code(std::errc::invalid_argument), "argument holds a NUL byte"));
    auto spawned = TRY(spawn_child(program, arguments, request));
    pid_t pid = spawned.pid;

    ProcessGroup group;
    if (auto attached = group.attach(pid); !attached) {
        ::kill(pid, SIGKILL);
        int status = 0;
        reap_child(pid, &status);
        return tl::unexpected(failure(ProcessFailure::Kind::spawn_failed,
                                      std::make_error_code(std::errc::invalid_argument), attached.error()));
    }

    ReaderState readers;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = process_last_error();
        group.terminate();
        int status = 0;
        reap_child(pid, &status);
        return tl::unexpected(failure(ProcessFailure::Kind::spawn_failed, error, "reader threads unavailable"));
    }
    readers.wake_read.reset(wake[0]);
    readers.wake_write.reset(wake[1]);

    Capture captures[2];
    std::thread threads[2];
    UniqueFd pipes[2] = {std::move(spawned.out), std::move(spawned.err)};
    const OutputStream streams[2] = {OutputStream::standard_output, OutputStream::standard_error};
    // Each return after the threads have started passes through here: destroying a joinable
    // std::thread ends the program, and the threads use locals of this function by reference.
    // joinable() skips a slot whose thread never started.
    auto stop_readers = [&] {
        readers.wake_write.reset();
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    };
    try {
        for (int i = 0; i < 2; ++i) {
            {
                std::lock_guard lock(readers.mutex);
                ++readers.running;
            }
            // `i` is copied because the loop changes it while the thread runs. The pipe is moved
            // in, so the reader owns it.
            threads[i] = std::thread([&, i, pipe = std::move(pipes[i])]() mutable {
                drain_process_output(std::move(pipe), readers.wake_read.get(), streams[i], request.capture_limit,
                                     observer, captures[i]);
                std::lock_guard lock(readers.mutex);
                --readers.running;
                readers.done_signal.notify_all();
            });
        }
    } catch (const std::system_error& error) {
        // A run never goes on without both of its readers.
        group.terminate();
        stop_readers();
        int status = 0;
        reap_child(pid, &status);
        return tl::unexpected(failure(ProcessFailure::Kind::spawn_failed, error.code(), "reader threads unavailable"));
    }

    UniqueFd pidfd = open_pidfd(pid);
    ProcessOutput output;
    auto start = Clock::now();
    // Time counts from here and covers both waits below. With 30 s allowed and a child that ends
    // after 2 s, descendants that still hold a pipe get at most 28 s more.
    auto deadline = start + request.timeout;
    for (;;) {
        // Neither case leaves the loop: the kill makes the child end, and waitid then reports it.
        // Later rounds may repeat the check, as a second terminate does nothing. A flag set here
        // makes the run unsuccessful even if the child had just exited with 0.
        if (is_cancelled(cancel)) {
            group.terminate();
            output.cancelled = true;
        }
        if (Clock::now() - start >= request.timeout) {
            group.terminate();
            output.timed_out = true;
        }
        // Zeroed first because waitid with WNOHANG also succeeds while the child is running;
        // si_pid is then 0, and only a match with `pid` means that it has ended.
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, which keeps its group id ours
        // until the group has been terminated below.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            auto error = process_last_error();
            group.terminate();
            stop_readers();
            return tl::unexpected(failure(ProcessFailure::Kind::wait_failed, error, error.message()));
        }
        if (info.si_pid == pid)
            break;
        pause_for_child(pidfd.get());
    }

    // A descendant may still hold a pipe open; it gets until the deadline.
    {
        std::unique_lock lock(readers.mutex);
        while (readers.running > 0) {
            if (is_cancelled(cancel)) {
                output.cancelled = true;
                break;
            }
            if (Clock::now() >= deadline) {
                output.timed_out = true;
                break;
            }
            // Raising the cancel flag notifies nobody, so the wait is cut into steps of at most 10
            // ms to notice it.
            readers.done_signal.wait_until(lock, std::min(deadline, Clock::now() + POLL_INTERVAL));
        }
    }
    // This has to come before the reaping, which frees the group id. It also comes before the
    // join: killed descendants drop their pipe ends, and the wake covers those that left the
    // group.
    group.terminate();
    stop_readers();

    int status = 0;
    reap_child(pid, &status);

    // Decoded in one piece after the join, so a character split between two reads comes out whole.
    output.stdout_text = utf8_lossy(captures[0].bytes);
    output.stderr_text = utf8_lossy(captures[1].bytes);
    output.truncated = captures[0].truncated || captures[1].truncated;
    output.exited = WIFEXITED(status);
    output.exit_code = output.exited ? static_cast<std::uint8_t>(WEXITSTATUS(status)) : 0;
    if (!output.succeeded()) {
        // The default kind is `unsuccessful`, and no error code or message is set; the reason is
        // found in the flags and exit code of `output`.
        ProcessFailure unsuccessful;
        unsuccessful.output = std::move(output);
        return tl::unexpected(std::move(unsuccessful));
    }
    return output;
}

Result<ProcessOutput, ProcessFailure> run_process_by_name(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ProcessRequest& request, const CancelFlag& cancel)
{
    // Needs no lookup of its own: spawn_session_leader starts programs through posix_spawnp, which
    // searches PATH for a name without a slash.
    return run_process(program, arguments, request, cancel);
}

}  // namespace qm

/*
 * Runs a child program on a Linux pseudo-terminal and carries bytes to and from it. open_pty makes
 * both ends, spawn_command uses up the secondary end to start the child, and PtyMaster hands out
 * readers and a single writer on duplicates of the primary descriptor. Duplicates share file
 * status flags, so the writer's non-blocking mode reaches the readers too, and both sides wait in
 * poll. Input the terminal cannot take at once is queued and sent by a background thread. The
 * child is reaped through PtyChild, which records this so that later signals do not go to a reused
 * pid.
 */
#include "pty/pty.h"

#include "common/named_thread.h"
#include "process/discovery_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace qm::pty {

namespace {

using namespace std::chrono_literals;

// The default argument reads errno at the call, so call this directly after the failing function,
// before anything else can overwrite it.
PtyError os_error(std::string what, int error = errno)
{
    return PtyError{std::move(what) + ": " + std::strerror(error), error};
}

// The flag belongs to the open file description, not to the descriptor, so duplicates of `fd`
// become non-blocking as well.
void set_nonblocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The copy is close-on-exec, so it does not stay open in programs started later. It has its own
// lifetime but shares the terminal and its flags with `fd`.
Result<UniqueFd, PtyError> duplicate(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return tl::unexpected(os_error("dup"));
    return UniqueFd(copy);
}

Result<UniqueFd, PtyError> new_event_fd()
{
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return tl::unexpected(os_error("eventfd"));
    return UniqueFd(fd);
}

// Adds one to the eventfd counter, which makes it readable. The result can be ignored: the write
// would block only with the counter at its maximum, and then the descriptor is readable anyway.
void signal_event(int fd)
{
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

// One read resets the counter to zero, so several signals sent before it collapse into a single
// wake-up. On a counter already at zero the non-blocking read returns at once.
void drain_event(int fd)
{
    std::uint64_t value = 0;
    [[maybe_unused]] auto got = ::read(fd, &value, sizeof value);
}

// The regular-file test is needed because directories usually carry the execute bit too and would
// pass access alone.
bool is_executable_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A child ended by a signal has no exit code and is reported as 1: exit(3) gives 3, death by
// SIGHUP gives 1.
ExitStatus exit_status_of(int status)
{
    if (WIFEXITED(status))
        return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status))};
    return ExitStatus{1};
}

}  // namespace

// ---- reading ----

Result<std::shared_ptr<ReadCancel>, PtyError> ReadCancel::create()
{
    auto event = TRY(new_event_fd());
    return std::shared_ptr<ReadCancel>(new ReadCancel(std::move(event)));
}

// The reader polls this event but never drains it, so cancelling is permanent: a read in progress
// and later ones return 0.
void ReadCancel::cancel() { signal_event(event_.get()); }

// Blocks until there is output and returns its length. End of output, cancellation and a failed
// poll or read are all reported as 0, so the caller cannot tell them apart.
std::size_t PtyReader::read(std::span<char> buffer)
{
    // The primary side is shared with the writer, which needs it
    // non-blocking, so a read waits in poll and treats EAGAIN as "not yet".
    for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_->fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // Cancellation is tested before the terminal, so a cancelled reader stops even while the
        // child keeps producing output.
        if (fds[1].revents & POLLIN)
            return 0;
        if (fds[0].revents == 0)
            continue;
        auto got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got > 0)
            return static_cast<std::size_t>(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 or EIO: every holder of the secondary side has closed it.
        return 0;
    }
}

// ---- writing ----

struct PtyWriter::Shared {
    UniqueFd fd;
    // Created by the first write that leaves bytes queued, and kept for the writer's lifetime.
    UniqueFd wake;  // eventfd: new data queued, or stop
    mutable std::mutex mutex;
    // Bytes waiting for the child are queue[head..]; the written front is
    // dropped only once it is half the queue, so draining stays linear.
    std::string queue;
    // Index of the first unsent byte. With 100 bytes queued, a write of 30 moves it to 30 and
    // erases nothing; a further 25 make it 55, past the half, so 55 bytes are dropped and 45
    // remain at index 0.
    std::size_t head = 0;
    // Once set it is never cleared: the queue is emptied, and later calls to write and flush
    // return this error.
    std::optional<PtyError> error;
    bool stopping = false;
    std::thread drainer;

    // Writes from the front of the queue while the pseudo-terminal takes it.
    // Called with the mutex held; never blocks.
    std::size_t waiting() const { return queue.size() - head; }

    void clear_queue()
    {
        queue.clear();
        head = 0;
    }

    void write_queued()
    {
        while (waiting() > 0 && !error) {
            auto wrote = ::write(fd.get(), queue.data() + head, waiting());
            if (wrote > 0) {
                head += static_cast<std::size_t>(wrote);
                if (head == queue.size())
                    clear_queue();
                else if (head >= queue.size() / 2) {
                    queue.erase(0, head);
                    head = 0;
                }
                continue;
            }
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0 && errno == EAGAIN)
                return;
            // A write that returns 0 sets no errno, so EIO stands in for it.
            error = os_error("write to pseudo-terminal", wrote < 0 ? errno : EIO);
            clear_queue();
        }
    }

    // Body of the background thread. The mutex is held to look at the queue and to write, but not
    // during poll, so callers can add input while the thread waits.
    void drain_loop()
    {
        for (;;) {
            bool want_output;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                want_output = waiting() > 0 && !error;
            }
            // The terminal is polled for output only while bytes are waiting. An idle terminal is
            // nearly always writable, so including it with an empty queue would make the loop
            // spin.
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {fd.get(), POLLOUT, 0}};
            int ready = ::poll(fds, want_output ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR) {
                // Nothing will drain the queue any more: later writes must
                // fail rather than queue bytes that are never sent.
                std::lock_guard lock(mutex);
                error = os_error("wait for the pseudo-terminal", errno);
                clear_queue();
                return;
            }
            if (fds[0].revents & POLLIN)
                drain_event(wake.get());
            // Error and hang-up count as well: the write that follows then records the failure,
            // where skipping it would leave poll returning at once again and again.
            if (want_output && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                std::lock_guard lock(mutex);
                write_queued();
            }
        }
    }
};

PtyWriter::PtyWriter(UniqueFd fd) : shared_(std::make_shared<Shared>())
{
    shared_->fd = std::move(fd);
    set_nonblocking(shared_->fd.get());
}

PtyWriter::~PtyWriter()
{
    // The thread is moved out under the mutex but joined after its release, because drain_loop
    // needs the mutex to see `stopping`. Bytes still queued at this point may be dropped.
    std::thread drainer;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        drainer = std::move(shared_->drainer);
    }
    if (drainer.joinable()) {
        signal_event(shared_->wake.get());
        drainer.join();
    }
}

// Success means the bytes were sent or queued, not that the child has read them. What the terminal
// takes at once goes out on the calling thread; the background thread starts with the first
// leftover.
Result<void, PtyError> PtyWriter::write(std::string_view data)
{
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.error)
        return tl::unexpected(*s.error);
    // The limit covers old and new bytes together, and a refused write queues none of its data, so
    // the caller can try it again whole.
    if (s.waiting() + data.size() > MAX_QUEUED_BYTES)
        return tl::unexpected(PtyError{"the terminal is not reading its input", 0});
    // Queued bytes go first so that the order of writes is kept.
    s.queue.append(data);
    s.write_queued();
    if (s.error)
        return tl::unexpected(*s.error);
    if (s.waiting() == 0)
        return {};
    if (!s.drainer.joinable()) {
        if (!s.wake) {
            auto wake = new_event_fd();
            if (!wake) {
                s.clear_queue();
                return tl::unexpected(wake.error());
            }
            s.wake = std::move(*wake);
        }
        try {
            // The lambda holds its own reference to the shared state, so the state lives as long
            // as the thread does.
            s.drainer = std::thread([shared = shared_] {
                name_this_thread("qm-term-input");
                shared->drain_loop();
            });
        } catch (const std::system_error& error) {
            s.clear_queue();
            return tl::unexpected(PtyError{"cannot start the input thread", error.code().value()});
        }
    } else {
        // The thread may be in a poll that does not watch the terminal; the event makes it look at
        // the queue again.
        signal_event(s.wake.get());
    }
    return {};
}

// Does not wait for queued bytes; it reports an error that an earlier write or the background
// thread has recorded.
Result<void, PtyError> PtyWriter::flush()
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->error)
        return tl::unexpected(*shared_->error);
    return {};
}

std::size_t PtyWriter::queued_bytes() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting();
}

// ---- the primary side ----

Result<void, PtyError> PtyMaster::resize(PtySize size)
{
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0)
        return tl::unexpected(os_error("resize pseudo-terminal"));
    return {};
}

Result<PtySize, PtyError> PtyMaster::size() const
{
    winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0)
        return tl::unexpected(os_error("read pseudo-terminal size"));
    return PtySize{ws.ws_row, ws.ws_col};
}

// A reader gets its own descriptor and its own cancel event, so cancelling one does not disturb
// another.
Result<std::unique_ptr<PtyReader>, PtyError> PtyMaster::try_clone_reader()
{
    auto fd = TRY(duplicate(fd_.get()));
    auto cancel = TRY(ReadCancel::create());
    return std::make_unique<PtyReader>(std::move(fd), std::move(cancel));
}

Result<std::shared_ptr<PtyWriter>, PtyError> PtyMaster::take_writer()
{
    if (writer_taken_)
        return tl::unexpected(PtyError{"the writer was already taken", 0});
    auto fd = TRY(duplicate(fd_.get()));
    // Set after the duplicate succeeds, so a failed attempt can be repeated.
    writer_taken_ = true;
    return std::make_shared<PtyWriter>(std::move(fd));
}

// The secondary side can be opened only after grantpt and unlockpt. O_NOCTTY keeps either end from
// becoming this process's controlling terminal. The size is set before a child exists, so the
// program sees it from its start.
Result<PtyPair, PtyError> open_pty(PtySize size)
{
    UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!primary)
        return tl::unexpected(os_error("posix_openpt"));
    if (::grantpt(primary.get()) != 0)
        return tl::unexpected(os_error("grantpt"));
    if (::unlockpt(primary.get()) != 0)
        return tl::unexpected(os_error("unlockpt"));
    char name[128];
    if (::ptsname_r(primary.get(), name, sizeof name) != 0)
        return tl::unexpected(os_error("ptsname"));
    UniqueFd secondary(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!secondary)
        return tl::unexpected(os_error("open pseudo-terminal secondary"));
    auto master = std::make_unique<PtyMaster>(std::move(primary));
    if (auto resized = master->resize(size); !resized)
        return tl::unexpected(resized.error());
    return PtyPair{std::move(master), std::move(secondary)};
}

// ---- the child ----

std::map<std::string, std::string> process_environment()
{
    std::map<std::string, std::string> environment;
    for (char** item = environ; item && *item; ++item) {
        std::string_view pair = *item;
        // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". Entries
        // without a name are skipped, and for a repeated name the first entry wins.
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    return environment;
}

// An absolute path is used as it is, a bare name is searched for in PATH, and anything else
// containing "/" is refused. PATH comes from the environment given to the child, not from this
// process.
Result<std::string, PtyError> resolve_program(const std::string& program,
                                              const std::map<std::string, std::string>& environment)
{
    // A NUL inside the name would cut it short in the system calls, so that a different file would
    // be tested and run.
    if (program.empty() || program.find('\0') != std::string::npos)
        return tl::unexpected(PtyError{"the program name is not usable", 0});
    if (program.front() == '/') {
        if (!is_executable_file(program))
            return tl::unexpected(PtyError{"the program is not an executable file: " + program, ENOENT});
        return program;
    }
    if (program.find('/') != std::string::npos)
        return tl::unexpected(PtyError{"a relative program path is refused: " + program, EACCES});
    if (auto path = environment.find("PATH"); path != environment.end()) {
        // Relative entries ("" and "." among them) would let the working
        // directory choose the program; searchable_path_directories drops them.
        auto working_directory = current_working_directory();
        for (const auto& directory : searchable_path_directories(path->second)) {
            auto candidate = directory + (directory.ends_with('/') ? "" : "/") + program;
            if (cached_is_file_from(working_directory, candidate) && is_executable_file(candidate))
                return candidate;
        }
    }
    return tl::unexpected(PtyError{"program not found: " + program, ENOENT});
}

Result<void, PtyError> ChildKiller::kill()
{
    // After reaping, the system may give the same pid to an unrelated process, so no signal is
    // sent and the call succeeds.
    if (reaped_->load())
        return {};
    if (::kill(static_cast<pid_t>(pid_), SIGHUP) != 0)
        return tl::unexpected(os_error("hang up child"));
    return {};
}

Result<std::optional<ExitStatus>, PtyError> PtyChild::try_wait()
{
    // A child can be reaped once; the stored status answers later calls, for which waitpid would
    // fail.
    if (status_)
        return status_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return tl::unexpected(os_error("wait for child"));
    // Zero from WNOHANG means the child is still running, reported as an empty optional rather
    // than an error.
    if (got == 0)
        return std::optional<ExitStatus>{};
    reaped_->store(true);
    status_ = exit_status_of(status);
    return status_;
}

Result<ExitStatus, PtyError> PtyChild::wait()
{
    if (status_)
        return *status_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return tl::unexpected(os_error("wait for child"));
    reaped_->store(true);
    status_ = exit_status_of(status);
    return *status_;
}

// Asks with SIGHUP, then looks five times, 50 ms apart; a child still running after about 200 ms
// gets SIGKILL. The child is not reaped here, so wait or try_wait has to follow.
Result<void, PtyError> PtyChild::kill()
{
    if (status_ || reaped_->load())
        return {};
    ::kill(static_cast<pid_t>(pid_), SIGHUP);
    for (int check = 0; check < 5; ++check) {
        if (check > 0)
            std::this_thread::sleep_for(50ms);
        // A zombie has exited; WNOWAIT leaves the reaping to wait().
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid, zeroed beforehand,
        // tells the two cases apart.
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return {};
    }
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH)
        return tl::unexpected(os_error("kill child"));
    return {};
}

namespace {

// What the child does between fork and exec; async-signal-safe calls only.
[[noreturn]] void exec_child(int secondary, int error_pipe, const char* path, char* const* argv, char* const* envp,
                             const char* directory)
{
    // Sends errno to the parent through the pipe, then leaves with _exit, which skips the exit
    // handlers and stream buffers copied from the parent.
    auto fail = [&error_pipe](int error) {
        [[maybe_unused]] auto written = ::write(error_pipe, &error, sizeof error);
        ::_exit(127);
    };

    // The signal mask and ignored signals survive exec, so both are reset here; otherwise the
    // program could start deaf to signals this process blocks or ignores. The calls for SIGKILL
    // and SIGSTOP fail harmlessly.
    sigset_t empty;
    sigemptyset(&empty);
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);

    // Keep both descriptors clear of 0 to 2, which are about to be replaced.
    if (error_pipe <= 2)
        error_pipe = ::fcntl(error_pipe, F_DUPFD_CLOEXEC, 3);
    if (secondary <= 2)
        secondary = ::fcntl(secondary, F_DUPFD, 3);
    if (error_pipe < 0 || secondary < 0)
        ::_exit(127);

    // A process must lead a session without a terminal before it can take one, so setsid has to
    // come before TIOCSCTTY.
    if (::setsid() < 0)
        fail(errno);
    if (::ioctl(secondary, TIOCSCTTY, 0) != 0)
        fail(errno);
    // dup2 leaves close-on-exec off on the new descriptors, so standard input, output and error
    // stay open in the program.
    for (int target = 0; target < 3; ++target)
        if (::dup2(secondary, target) < 0)
            fail(errno);
    ::close(secondary);
    // Descriptors opened elsewhere without close-on-exec must not leak into
    // the child; the error pipe closes itself at exec.
    if (error_pipe > 3)
        ::close_range(3, static_cast<unsigned>(error_pipe - 1), 0);
    ::close_range(static_cast<unsigned>(error_pipe + 1), ~0U, 0);

    if (::chdir(directory) != 0)
        fail(errno);
    ::execve(path, argv, envp);
    // Reached only when execve fails, since on success it does not return.
    fail(errno);
    ::_exit(127);
}

}  // namespace

// Uses up the secondary side even when starting fails, so a pair serves one attempt. The result
// tells whether the program was really started, not merely whether fork worked.
Result<PtyChild, PtyError> spawn_command(PtyPair& pair, const CommandSpec& spec)
{
    // Whatever happens, the parent's copy of the secondary side goes.
    UniqueFd secondary = std::move(pair.secondary);
    if (!secondary)
        return tl::unexpected(PtyError{"the pseudo-terminal was already used", 0});
    auto path = TRY(resolve_program(spec.program, spec.environment));

    // Everything the child needs is built before fork: the child may not
    // allocate.
    std::vector<std::string> argument_texts;
    argument_texts.reserve(spec.arguments.size() + 1);
    argument_texts.push_back(spec.program);
    for (const auto& argument : spec.arguments)
        argument_texts.push_back(argument);
    // These pointers refer into argument_texts, which must not change from here on. The first
    // argument is the program as requested, not the resolved path.
    std::vector<char*> argv;
    for (auto& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts;
    for (const auto& [name, value] : spec.environment)
        environment_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // Both ends are close-on-exec: a successful exec closes the child's end and the parent reads
    // end of file, while a failed step sends its errno first.
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(os_error("pipe"));
    UniqueFd error_read(error_pipe[0]);
    UniqueFd error_write(error_pipe[1]);

    pid_t pid = ::fork();
    if (pid < 0)
        return tl::unexpected(os_error("fork"));
    if (pid == 0)
        exec_child(secondary.get(), error_write.get(), path.c_str(), argv.data(), envp.data(),
                   spec.working_directory.c_str());

    // The parent has to close its write end before reading, or end of file would never arrive. Its
    // secondary side goes too, so that the reader sees the end once the child's side is closed.
    error_write.reset();
    secondary.reset();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(error_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    PtyChild child(static_cast<std::uint32_t>(pid));
    // Bytes in the pipe mean the child failed before running the program. It is about to exit, so
    // it is reaped here and leaves no zombie.
    if (got > 0) {
        (void)child.wait();
        return tl::unexpected(os_error("start " + spec.program, child_error));
    }
    return child;
}

}  // namespace qm::pty

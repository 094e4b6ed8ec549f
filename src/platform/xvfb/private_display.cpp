#include "platform/xvfb/private_display.h"

#include "common/guarded.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "process/job.h"
#include "process/spawn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::xvfb {

namespace {

// Large enough for a modern web page; 24-bit colour as screenshots expect.
constexpr const char* SCREEN = "1920x1080x24";

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads the first line that a starting child writes to the pipe `fd` when
// it is ready (Xvfb's display number, the bus daemon's address), without
// its line feed; none when the child ends, closes the pipe, writes more than
// `limit` bytes before the line ends or takes too long.
std::optional<std::string> read_ready_line(int fd, std::chrono::milliseconds timeout, std::size_t limit)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[32];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit)
            return std::nullopt;
    }
    text.resize(text.find('\n'));
    return text;
}

// The display number that Xvfb writes to its -displayfd when it is ready.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds timeout)
{
    auto text = read_ready_line(fd, timeout, 16);
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

// The first program of that name on PATH.
std::optional<std::string> find_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder.front() != '/')
            continue;
        auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// Where the folder of a display's cookie goes: a random name, so that no
// one can have made it before us.
std::optional<std::filesystem::path> new_display_folder()
{
    auto name = new_process_job_mark();
    if (!name)
        return std::nullopt;
    const char* temporary = std::getenv("TMPDIR");
    return std::filesystem::path(temporary && *temporary == '/' ? temporary : "/tmp") /
           ("quillmarrow-display-" + *name);
}

// Makes `folder` (0700, ours alone) with the X authority file (0600): one
// entry for any display of this host, with a random MIT-MAGIC-COOKIE-1.
Result<std::filesystem::path, DisplayError> write_authority(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0)
        return tl::unexpected(DisplayError{std::string("no folder for the display's cookie: ") + std::strerror(errno)});
    std::filesystem::path file = folder / "authority";
    unsigned char cookie[16];
    if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie))
        return tl::unexpected(DisplayError{"no random bytes for the display's cookie"});
    auto field = [](std::string& out, std::string_view bytes) {
        out.push_back(static_cast<char>(bytes.size() >> 8));
        out.push_back(static_cast<char>(bytes.size() & 0xff));
        out.append(bytes);
    };
    std::string entry;
    entry.push_back(static_cast<char>(0xff));  // FamilyWild: any address,
    entry.push_back(static_cast<char>(0xff));
    field(entry, "");  // and, with no number, any display
    field(entry, "");
    field(entry, "MIT-MAGIC-COOKIE-1");
    field(entry, std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || ::write(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
        return tl::unexpected(DisplayError{"the display's cookie cannot be written"});
    return file;
}

// A process job recorded before its process is spawned, so that a crash at
// any step leaves nothing that the next start does not end: the child
// inherits the mark, and the folder (when given) is made after the record.
Result<std::string, std::string> prepare_job(ProcessJob& job, const std::filesystem::path& folder = {})
{
    auto mark = new_process_job_mark();
    if (!mark)
        return tl::unexpected(std::string("no random bytes for the job's mark"));
    if (auto prepared = prepare_process_job(job, *mark, folder.string()); !prepared)
        return tl::unexpected(prepared.error().message);
    return *mark;
}

// This process's environment, with `mark` as the job mark in place of any
// mark it has.
std::vector<std::string> marked_environment(const std::string& mark)
{
    const std::string mark_prefix = std::string(PROCESS_JOB_MARK) + "=";
    std::vector<std::string> entries;
    for (auto& entry : current_environment())
        if (!entry.starts_with(mark_prefix))
            entries.push_back(std::move(entry));
    entries.push_back(mark_prefix + mark);
    return entries;
}

struct SessionBus {
    pid_t pid = 0;
    std::string address;
};

// A session bus of the display's own: a dbus-daemon listening in the
// display's private folder, led as a process job whose mark every service it
// starts inherits. Without it GTK does as it would; why is the error.
Result<SessionBus, std::string> start_session_bus(ProcessJob& job, const std::filesystem::path& folder,
                                                  std::chrono::milliseconds timeout)
{
    auto program = find_on_path("dbus-daemon");
    if (!program)
        return tl::unexpected(std::string("dbus-daemon is not installed"));
    auto mark = prepare_job(job);
    if (!mark)
        return tl::unexpected("the bus could not be recorded: " + mark.error());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return tl::unexpected(std::string("no pipe for dbus-daemon: ") + std::strerror(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    SpawnRequest request;
    request.program = *program;
    request.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                         "--address=unix:dir=" + folder.string()};
    request.environment = marked_environment(*mark);
    request.output = write_end.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(request, error);
    if (pid <= 0) {
        (void)terminate_process_job(job);
        return tl::unexpected("dbus-daemon could not be started: " + error.message());
    }
    if (auto attached = attach_process_job(job, static_cast<std::uint32_t>(pid), *mark); !attached) {
        ::kill(pid, SIGKILL);
        (void)terminate_process_job(job);
        reap(pid);
        return tl::unexpected("dbus-daemon could not be recorded: " + attached.error().message);
    }
    write_end.reset();
    auto address = read_ready_line(read_end.get(), timeout, 4096);
    if (!address || !address->starts_with("unix:")) {
        (void)terminate_process_job(job);
        reap(pid);
        return tl::unexpected(std::string("dbus-daemon did not report its address"));
    }
    return SessionBus{pid, std::move(*address)};
}

}  // namespace

bool has_session_bus()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return false;
    struct stat st {};
    return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The bus is ended before the display, whose job removes the folder that
// holds the bus's socket.
struct PrivateDisplay::Owned {
    ProcessJob job;
    ProcessJob bus;
};

PrivateDisplay::PrivateDisplay(std::unique_ptr<Owned> owned, pid_t pid, std::string name, std::string authority)
    : owned_(std::move(owned)), pid_(pid), name_(std::move(name)), authority_(std::move(authority))
{
}

PrivateDisplay::~PrivateDisplay()
{
    if (session_bus_pid_ > 0) {
        (void)terminate_process_job(owned_->bus);
        reap(session_bus_pid_);
    }
    // Ending the job removes the folder with the cookie.
    (void)terminate_process_job(owned_->job);
    reap(pid_);
}

std::optional<std::string> find_xvfb() { return find_on_path("Xvfb"); }

Result<std::unique_ptr<PrivateDisplay>, DisplayError> PrivateDisplay::start(std::chrono::milliseconds timeout)
{
    auto program = find_xvfb();
    if (!program)
        return tl::unexpected(DisplayError{"No display is available: Xvfb is not installed."});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return tl::unexpected(DisplayError{std::string("no pipe for Xvfb: ") + std::strerror(errno)});
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto folder = new_display_folder();
    if (!folder)
        return tl::unexpected(DisplayError{"no random bytes for the display's folder"});
    // The job is recorded before its folder and its Xvfb exist; a failure
    // from here on ends the job, which removes the folder.
    auto owned = std::make_unique<Owned>();
    auto mark = prepare_job(owned->job, *folder);
    if (!mark)
        return tl::unexpected(DisplayError{"Xvfb could not be recorded: " + mark.error()});
    auto authority = write_authority(*folder);
    if (!authority) {
        (void)terminate_process_job(owned->job);
        return tl::unexpected(authority.error());
    }

    SpawnRequest request;
    request.program = *program;
    // Xvfb picks a free display number and writes it to its standard output
    // once it accepts connections; it listens on its local socket only.
    request.arguments = {"-displayfd", "1",   "-screen",  "0",     SCREEN,
                         "-nolisten",  "tcp", "-noreset", "-auth", authority->string()};
    request.environment = marked_environment(*mark);
    request.output = write_end.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(request, error);
    if (pid <= 0) {
        (void)terminate_process_job(owned->job);
        return tl::unexpected(DisplayError{"Xvfb could not be started: " + error.message()});
    }
    if (auto attached = attach_process_job(owned->job, static_cast<std::uint32_t>(pid), *mark, folder->string());
        !attached) {
        ::kill(pid, SIGKILL);
        (void)terminate_process_job(owned->job);
        reap(pid);
        return tl::unexpected(DisplayError{"Xvfb could not be recorded: " + attached.error().message});
    }
    write_end.reset();
    auto number = read_display_number(read_end.get(), timeout);
    if (!number) {
        (void)terminate_process_job(owned->job);
        reap(pid);
        return tl::unexpected(DisplayError{"Xvfb did not report a display"});
    }
    std::optional<SessionBus> bus;
    if (!has_session_bus()) {
        auto started = start_session_bus(owned->bus, *folder, timeout);
        if (started)
            bus = std::move(*started);
        else
            log::warn("display", "the private display has no session bus of its own: " + started.error());
    }
    auto display = std::unique_ptr<PrivateDisplay>(
        new PrivateDisplay(std::move(owned), pid, ":" + *number, authority->string()));
    if (bus) {
        display->session_bus_ = std::move(bus->address);
        display->session_bus_pid_ = bus->pid;
    }
    return display;
}

namespace {

Guarded<std::unique_ptr<PrivateDisplay>>& shared()
{
    static Guarded<std::unique_ptr<PrivateDisplay>> display;
    return display;
}

}  // namespace

Result<DisplayAddress, DisplayError> shared_private_display()
{
    auto display = shared().lock();
    if (!*display)
        *display = TRY(PrivateDisplay::start());
    return DisplayAddress{(*display)->name(), (*display)->authority(), (*display)->session_bus()};
}

void end_shared_private_display()
{
    std::unique_ptr<PrivateDisplay> ending;
    {
        auto display = shared().lock();
        ending = std::move(*display);
    }
}

}  // namespace qm::xvfb

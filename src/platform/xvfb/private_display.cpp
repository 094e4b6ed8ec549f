#include "platform/xvfb/private_display.h"

#include "common/guarded.h"
#include "common/unique_fd.h"
#include "process/job.h"
#include "process/spawn.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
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

// Reads the display number that Xvfb writes to its -displayfd when it is
// ready; none when it ends, closes the pipe or takes too long.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds timeout)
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
        if (text.size() > 16)
            return std::nullopt;
    }
    text.resize(text.find('\n'));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// A folder of our own (0700) with the X authority file (0600): one entry
// for any display of this host, with a random MIT-MAGIC-COOKIE-1.
Result<std::filesystem::path, DisplayError> write_authority()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary == '/' ? temporary : "/tmp") + "/quillmarrow-display-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return tl::unexpected(DisplayError{std::string("no folder for the display's cookie: ") + std::strerror(errno)});
    std::filesystem::path file = std::filesystem::path(pattern) / "authority";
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
    field(entry, "");                          // and, with no number, any display
    field(entry, "");
    field(entry, "MIT-MAGIC-COOKIE-1");
    field(entry, std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || ::write(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        return tl::unexpected(DisplayError{"the display's cookie cannot be written"});
    }
    return file;
}

void remove_authority(const std::filesystem::path& file)
{
    std::error_code ignored;
    std::filesystem::remove_all(file.parent_path(), ignored);
}

}  // namespace

struct PrivateDisplay::Owned {
    ProcessJob job;
};

PrivateDisplay::PrivateDisplay(std::unique_ptr<Owned> owned, pid_t pid, std::string name, std::string authority)
    : owned_(std::move(owned)), pid_(pid), name_(std::move(name)), authority_(std::move(authority))
{
}

PrivateDisplay::~PrivateDisplay()
{
    (void)terminate_process_job(owned_->job);
    reap(pid_);
    remove_authority(authority_);
}

std::optional<std::string> find_xvfb()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder.front() != '/')
            continue;
        auto candidate = std::filesystem::path(folder) / "Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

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
    auto authority = TRY(write_authority());

    SpawnRequest request;
    request.program = *program;
    // Xvfb picks a free display number and writes it to its standard output
    // once it accepts connections; it listens on its local socket only.
    request.arguments = {"-displayfd", "1", "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset",
                         "-auth",      authority.string()};
    request.environment = current_environment();
    request.output = write_end.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(request, error);
    if (pid <= 0) {
        remove_authority(authority);
        return tl::unexpected(DisplayError{"Xvfb could not be started: " + error.message()});
    }
    auto owned = std::make_unique<Owned>();
    if (auto attached = attach_process_job(owned->job, static_cast<std::uint32_t>(pid)); !attached) {
        ::kill(pid, SIGKILL);
        reap(pid);
        remove_authority(authority);
        return tl::unexpected(DisplayError{"Xvfb could not be recorded: " + attached.error().message});
    }
    write_end.reset();
    auto number = read_display_number(read_end.get(), timeout);
    if (!number) {
        (void)terminate_process_job(owned->job);
        reap(pid);
        remove_authority(authority);
        return tl::unexpected(DisplayError{"Xvfb did not report a display"});
    }
    return std::unique_ptr<PrivateDisplay>(
        new PrivateDisplay(std::move(owned), pid, ":" + *number, authority.string()));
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
    return DisplayAddress{(*display)->name(), (*display)->authority()};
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

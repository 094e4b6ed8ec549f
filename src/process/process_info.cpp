#include "process/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace qm::pty {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid)
{
    if (pid == 0)
        return std::nullopt;
    auto path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    ssize_t size;
    do {
        size = ::read(fd, buffer, sizeof buffer);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(size));

    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime …"; comm may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::uint32_t own_pid = 0;
    if (!parse_number(text.substr(0, text.find(' ')), own_pid) || own_pid != pid)
        return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::string_view fields[20];
    std::size_t count = 0;
    while (count < 20) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find(' ');
        fields[count++] = rest.substr(0, end);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    // fields[0] is the state (field 3), so field N is fields[N - 3].
    if (count < 20)
        return std::nullopt;
    ProcessIdentity identity;
    identity.pid = pid;
    std::uint64_t start_ticks = 0;
    if (!parse_number(fields[2], identity.process_group) || !parse_number(fields[3], identity.session) ||
        !parse_number(fields[19], start_ticks))
        return std::nullopt;
    static const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    if (ticks_per_second == 0)
        return std::nullopt;
    identity.start_seconds = start_ticks / ticks_per_second;
    identity.start_microseconds = (start_ticks % ticks_per_second) * 1'000'000 / ticks_per_second;
    return identity;
}

Result<std::vector<std::uint32_t>, int> list_all_pids()
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return tl::unexpected(errno);
    std::vector<std::uint32_t> pids;
    errno = 0;
    while (auto* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        std::string_view name = entry->d_name;
        if (!name.empty() && name.front() >= '1' && name.front() <= '9' && parse_number(name, pid))
            pids.push_back(pid);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return tl::unexpected(error);
    return pids;
}

std::vector<std::uint32_t> pids_with_environment_entry(std::string_view entry)
{
    std::vector<std::uint32_t> found;
    auto all = list_all_pids();
    if (!all)
        return found;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::string environment;
    char buffer[16 * 1024];
    for (auto pid : *all) {
        if (pid == self)
            continue;
        auto path = "/proc/" + std::to_string(pid) + "/environ";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        environment.clear();
        ssize_t size;
        while ((size = ::read(fd, buffer, sizeof buffer)) > 0 || (size < 0 && errno == EINTR))
            if (size > 0)
                environment.append(buffer, static_cast<std::size_t>(size));
        ::close(fd);
        // Entries are NUL-separated; the entry must be one of them whole.
        for (std::size_t at = 0; at < environment.size();) {
            auto end = environment.find('\0', at);
            if (end == std::string::npos)
                end = environment.size();
            if (std::string_view(environment).substr(at, end - at) == entry) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

}  // namespace qm::pty

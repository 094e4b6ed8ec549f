/*
 * Reads facts about processes out of /proc: identity, resource use, the list of pids, and which
 * processes started with a given environment entry. Identity and usage both take their numbers
 * from read_stat_fields and convert them with parse_number, giving no result if a needed field is
 * missing or malformed. The environment searches walk the result of list_all_pids and open the
 * environ file of each process. A process can end between these steps, so a process file that
 * cannot be opened means no result for that process rather than an error.
 */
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

// The whole text has to be one number that fits `T`: an empty text, "12a", a leading space or too
// large a value gives false.
template <class T>
bool parse_number(std::string_view text, T& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// The text of a small /proc file of one process, read in one go.
std::optional<std::string> read_proc_file(std::uint32_t pid, const char* name)
{
    auto path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Anything past 1024 bytes is left out. The callers need only the first 22 fields of stat and
    // the first two of statm, which fit.
    char buffer[1024];
    ssize_t size;
    do {
        size = ::read(fd, buffer, sizeof buffer);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

// Fields 3 to 22 of /proc/<pid>/stat (fields[0] is field 3).
bool read_stat_fields(std::uint32_t pid, std::string& storage, std::string_view (&fields)[20])
{
    auto read = read_proc_file(pid, "stat");
    if (!read)
        return false;
    // The views in `fields` point into `storage`, so the text is put in its final place before it
    // is split. The caller must keep `storage` alive and unchanged while it uses them.
    storage = std::move(*read);
    std::string_view text = storage;

    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime …"; comm may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return false;
    std::uint32_t own_pid = 0;
    if (!parse_number(text.substr(0, text.find(' ')), own_pid) || own_pid != pid)
        return false;
    // Cutting after the last parenthesis skips comm whatever it holds: "42 (a) b) S 1 42 42 ..."
    // leaves " S 1 42 42 ...", so fields[0] is "S" and fields[2] is the group, 42.
    std::string_view rest = text.substr(close + 1);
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
    // A line that ends early is refused, so after a true result every index up to fields[19] is
    // filled.
    return count == 20;
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid)
{
    if (pid == 0)
        return std::nullopt;
    std::string storage;
    std::string_view fields[20];
    if (!read_stat_fields(pid, storage, fields))
        return std::nullopt;
    // fields[0] is the state (field 3), so field N is fields[N - 3].
    ProcessIdentity identity;
    identity.pid = pid;
    std::uint64_t start_ticks = 0;
    // Group, session and start time are fields 5, 6 and 22. The start time helps tell a process
    // from a later one that was given the same pid.
    if (!parse_number(fields[2], identity.process_group) || !parse_number(fields[3], identity.session) ||
        !parse_number(fields[19], start_ticks))
        return std::nullopt;
    static const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    if (ticks_per_second == 0)
        return std::nullopt;
    // At 100 ticks a second, 12345 ticks are 123 s with 45 ticks left, and 45 * 1'000'000 / 100
    // gives 450000 microseconds. Multiplying before dividing keeps the fraction that integer
    // division would drop.
    identity.start_seconds = start_ticks / ticks_per_second;
    identity.start_microseconds = (start_ticks % ticks_per_second) * 1'000'000 / ticks_per_second;
    return identity;
}

std::optional<ProcessUsage> read_process_usage(std::uint32_t pid)
{
    if (pid == 0)
        return std::nullopt;
    std::string storage;
    std::string_view fields[20];
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    // utime and stime are fields 14 and 15.
    if (!read_stat_fields(pid, storage, fields) || !parse_number(fields[11], user_ticks) ||
        !parse_number(fields[12], system_ticks))
        return std::nullopt;
    // A second file, read a little later than stat: the two figures belong to slightly different
    // moments, and a process that ends in between gives none.
    auto statm = read_proc_file(pid, "statm");
    if (!statm)
        return std::nullopt;
    // "size resident shared …" in pages.
    std::string_view text = *statm;
    auto first = text.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = text.find(' ', first + 1);
    std::uint64_t resident_pages = 0;
    // In "5000 1200 300" the spaces are at 4 and 9, so 9 - 4 - 1 = 4 characters from position 5
    // give "1200". With pages of 4096 bytes that is 4915200 bytes resident.
    if (!parse_number(text.substr(first + 1,
                                  second == std::string_view::npos ? std::string_view::npos : second - first - 1),
                      resident_pages))
        return std::nullopt;
    static const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (ticks_per_second == 0)
        return std::nullopt;
    ProcessUsage usage;
    // At 100 ticks a second one tick is 100000 units, so 250 ticks become 25000000 units, or 2.5
    // s.
    usage.cpu_time_100ns = (user_ticks + system_ticks) * (10'000'000 / ticks_per_second);
    usage.resident_bytes = resident_pages * page_size;
    return usage;
}

Result<std::vector<std::uint32_t>, int> list_all_pids()
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return tl::unexpected(errno);
    std::vector<std::uint32_t> pids;
    // readdir returns null both at the end and on failure; only an errno that was cleared
    // beforehand tells the two apart.
    errno = 0;
    while (auto* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        std::string_view name = entry->d_name;
        // The first character rules out entries such as "self" and ".", and parse_number turns
        // down a name that merely starts with a digit.
        if (!name.empty() && name.front() >= '1' && name.front() <= '9' && parse_number(name, pid))
            pids.push_back(pid);
    }
    // Saved before closedir, which may change errno. On failure the pids gathered so far are
    // dropped.
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return tl::unexpected(error);
    return pids;
}

namespace {

// `whole` asks for equality instead of a common start: "B=2" finds the entry "B=22" only when it
// is false. If the pids cannot be listed, the result is empty, just as when nothing matches.
std::vector<std::uint32_t> pids_with_environment(std::string_view entry, bool whole)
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
        // An environment can be larger than the buffer and an entry can straddle two blocks, so
        // the blocks are joined before splitting. An interrupted read is repeated.
        while ((size = ::read(fd, buffer, sizeof buffer)) > 0 || (size < 0 && errno == EINTR))
            if (size > 0)
                environment.append(buffer, static_cast<std::size_t>(size));
        ::close(fd);
        // Entries are NUL-separated and compared one by one.
        for (std::size_t at = 0; at < environment.size();) {
            // For "A=1", NUL, "B=22", NUL the first entry ends at 3 and the next runs from 4 to 8;
            // `at` then becomes 9, the size, and the loop stops. A last entry without its NUL ends
            // at the size.
            auto end = environment.find('\0', at);
            if (end == std::string::npos)
                end = environment.size();
            auto found_entry = std::string_view(environment).substr(at, end - at);
            if (whole ? found_entry == entry : found_entry.starts_with(entry)) {
                // One match is enough; leaving the loop here keeps a pid from being listed twice.
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

}  // namespace

std::vector<std::uint32_t> pids_with_environment_entry(std::string_view entry)
{
    return pids_with_environment(entry, true);
}

std::vector<std::uint32_t> pids_with_environment_prefix(std::string_view prefix)
{
    return pids_with_environment(prefix, false);
}

}  // namespace qm::pty

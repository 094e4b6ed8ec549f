/*
 * Finds the browser profile folders that belong to one session and writes the clean-up's trace
 * file. list_directory() supplies the entries, and collect_session_profiles() puts each through
 * three tests: a real folder, a matching name, and a marker file with the exact expected content.
 * The name alone never qualifies a folder. No state is kept between calls.
 */
#include "browser/browser_profiles.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROFILE_PREFIXES[] = {"phase9-preview-", "phase9-agent-"};

// Expects session_hex to be the 32 digits without hyphens. After the prefix exactly 65 characters
// must follow, so a full "phase9-agent-" name has 13 + 65 = 78.
bool is_profile_name_of(std::string_view name, const std::string& session_hex)
{
    for (std::string_view prefix : PROFILE_PREFIXES) {
        if (!name.starts_with(prefix))
            continue;
        std::string_view rest = name.substr(prefix.size());
        // The length test has to come first, because it makes rest[32] and the later substr(33)
        // valid. A failure returns at once, since no name can start with both prefixes.
        if (rest.size() != 32 + 1 + 32 || !rest.starts_with(session_hex) || rest[32] != '-')
            return false;
        auto profile = parse_uuid(rest.substr(33));
        return profile && profile->version() == 4 && profile->is_standard_variant();
    }
    return false;
}

// The marker's whole content, when it is a regular file of marker size. The
// marker is opened without waiting, so a FIFO planted in its place cannot
// hold the clean-up up.
std::optional<std::string> read_marker(const fs::path& path, std::size_t expected_size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> content;
    struct stat st {};
    // The checks use the open descriptor, so they describe the same file that is read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == expected_size) {
        // The extra byte reveals a file that grew after fstat(): for a 70-byte marker up to 71
        // bytes are read, and 71 can't equal the marker.
        std::string buffer(expected_size + 1, '\0');
        ssize_t got;
        do {
            got = ::read(fd, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            content = std::move(buffer);
        }
    }
    ::close(fd);
    return content;
}

}  // namespace

std::string profile_owner_marker(const Uuid& owner)
{
    return "quillmarrow phase9 owned profile " + owner.hyphenated() + "\n";
}

Result<std::vector<fs::directory_entry>, std::error_code> list_directory(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return unexpected(error);
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        entries.push_back(*it);
    }
    return entries;
}

std::vector<fs::path> collect_session_profiles(const std::vector<fs::directory_entry>& listing, const Uuid& session_id)
{
    const std::string session_hex = session_id.simple();
    const std::string marker = profile_owner_marker(session_id);
    std::vector<fs::path> profiles;
    for (const auto& entry : listing) {
        std::error_code error;
        // symlink_status() does not follow links, so a link to a folder is not taken for a folder.
        if (!fs::is_directory(entry.symlink_status(error)) || error)
            continue;
        if (!is_profile_name_of(entry.path().filename().native(), session_hex))
            continue;
        // An empty optional compares unequal to any string, so a missing or unreadable marker
        // skips the folder just as wrong content does.
        if (read_marker(entry.path() / PROFILE_OWNER_MARKER_FILE, marker.size()) != marker)
            continue;
        profiles.push_back(entry.path());
    }
    return profiles;
}

void write_cleanup_trace(const fs::path& data_root, std::string_view label)
{
    const char* tracing = std::getenv("QUILLMARROW_PHASE9_CLEANUP_TRACE");
    if (!tracing || std::string_view(tracing) != "1")
        return;
    fs::path path = data_root / CLEANUP_TRACE_FILE;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so O_TRUNC
    // cannot empty the link's target. Mode 0600 applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ssize_t written;
    do {
        written = ::write(fd, label.data(), label.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace qm

#include "common/own_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace qm {

namespace fs = std::filesystem;

namespace {

// How the kernel marks the link of a program file that was replaced or removed.
constexpr std::string_view DELETED_MARK = " (deleted)";

bool runnable_file_at(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> read_own_link()
{
    std::error_code error;
    auto link = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return link;
}

bool is_marked_deleted(const fs::path& link) { return std::string_view(link.native()).ends_with(DELETED_MARK); }

// Where the file was started from, even when it was replaced before this
// process first asked.
std::optional<fs::path> started_path()
{
    auto link = read_own_link();
    if (link && is_marked_deleted(*link) && !runnable_file_at(*link)) {
        auto text = link->native();
        text.resize(text.size() - DELETED_MARK.size());
        return fs::path(std::move(text));
    }
    return link;
}

}  // namespace

std::optional<fs::path> own_executable()
{
    static const std::optional<fs::path> started = started_path();
    if (started && runnable_file_at(*started))
        return started;
    if (auto now = read_own_link(); now && !is_marked_deleted(*now) && runnable_file_at(*now))
        return now;
    return std::nullopt;
}

}  // namespace qm

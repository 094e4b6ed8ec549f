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

// Whether children may be started from `path`: it is the very file this
// process runs, or (after an upgrade renamed a new file over it) a file
// owned by the user or root in a folder that only they can write into, so
// that no other account can have put it there.
bool is_trusted_own_program(const fs::path& path)
{
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return false;
    // The kernel's link resolves to the running file, whatever became of its name.
    struct stat running {};
    if (::stat("/proc/self/exe", &running) == 0 && running.st_dev == file.st_dev && running.st_ino == file.st_ino)
        return true;
    auto owned_by_us = [user = ::geteuid()](const struct stat& status) {
        return status.st_uid == user || status.st_uid == 0;
    };
    struct stat folder {};
    return owned_by_us(file) && ::lstat(path.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
           owned_by_us(folder) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<fs::path> own_executable()
{
    static const std::optional<fs::path> started = started_path();
    if (started && is_trusted_own_program(*started))
        return started;
    if (auto now = read_own_link(); now && !is_marked_deleted(*now) && is_trusted_own_program(*now))
        return now;
    return std::nullopt;
}

}  // namespace qm

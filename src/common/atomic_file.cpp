/*
 * Replaces a file in one step by writing a temporary beside it and renaming that over the target.
 * The path version opens the parent folder and hands over to the folder version, which works from
 * the descriptor alone. There the order is create, set the mode, write, sync, close, rename; once
 * the temporary exists, a failure up to the rename goes through one cleanup path. The reverse
 * parser at the end relies on the same name layout, so both must change together.
 */
#include "common/atomic_file.h"

#include "common/unique_fd.h"
#include "common/uuid.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace qm {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Result<std::string, std::error_code> random_suffix()
{
    auto suffix = random_hex(8);
    if (!suffix)
        return unexpected(std::make_error_code(std::errc::io_error));
    return std::move(*suffix);
}

// Shared by the writer and the parser of temporary names; a change here leaves older leftovers
// unrecognised.
constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::size_t SUFFIX_DIGITS = 16;

// One write may take only part of the bytes, so the view shrinks by the count written until it is
// empty. An interrupted call is repeated with the same view.
Result<void, std::error_code> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    mode_t mode)
{
    if (path.filename().empty())
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "notes.txt" has an empty parent, which open would refuse; it means the
    // current folder.
    if (folder.empty())
        folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return unexpected(last_error());
    UniqueFd folder_fd(fd);
    return write_file_atomically_at(folder_fd.get(), path.filename().string(), bytes, {.mode = mode});
}

Result<void, std::error_code> write_file_atomically_at(int folder_fd, std::string_view name, std::string_view bytes,
                                                       const AtomicWriteOptions& options)
{
    const std::string target(name);
    // The name must stay one component, or the *at calls would reach outside the folder.
    if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos)
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    std::optional<mode_t> mode = options.mode;
    if (options.keep_existing_mode) {
        struct stat existing {};
        // Keeps the permission bits with setuid, setgid and sticky. A symbolic link or a missing
        // file leaves `options.mode` in force.
        if (::fstatat(folder_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
            mode = existing.st_mode & 07777;
    }

    std::string temporary;
    UniqueFd file;
    // A clash of 64 random bits means someone else is creating names here;
    // a few tries are enough to tell that apart from bad luck.
    for (int attempt = 0; attempt < 4 && !file; ++attempt) {
        temporary = "." + target + std::string(TEMPORARY_MARK) + TRY(random_suffix());
        file.reset(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode.value_or(0666)));
        // Only a name already taken is worth another suffix; other errors end the write at once.
        if (!file && errno != EEXIST)
            return unexpected(last_error());
    }
    if (!file)
        return unexpected(std::make_error_code(std::errc::file_exists));

    // Callers build the error before this runs, so closing and unlinking cannot overwrite the
    // errno they report.
    auto fail = [&](std::error_code error) -> Result<void, std::error_code> {
        file.reset();
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        return unexpected(error);
    };
    // The umask may have taken bits away from `mode`; the caller asked for
    // exactly these.
    if (mode && ::fchmod(file.get(), *mode) != 0)
        return fail(last_error());
    if (auto written = write_all(file.get(), bytes); !written)
        return fail(written.error());
    // The content must reach the disk before the rename, or a crash could leave the new name on
    // incomplete data.
    if (::fsync(file.get()) != 0)
        return fail(last_error());
    // The descriptor is released first so that it is closed just once, and an error that close
    // reports still stops the rename.
    if (::close(file.release()) != 0)
        return fail(last_error());
    int renamed = -1;
    // At least one try is made even when the option is zero or negative, with a millisecond
    // between tries.
    for (int attempt = 0; attempt < std::max(options.rename_attempts, 1) && renamed != 0; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        renamed = ::renameat(folder_fd, temporary.c_str(), folder_fd, target.c_str());
    }
    if (renamed != 0)
        return fail(last_error());
    // Makes the rename itself durable; file systems that cannot sync a
    // folder still keep the file content, so a failure here is not reported.
    ::fsync(folder_fd);
    return {};
}

std::optional<std::string> atomic_write_target(std::string_view file_name)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // The shortest match is 23 characters: a dot, one for the target, 5 for the mark and 16
    // digits.
    if (file_name.size() < 1 + 1 + TEMPORARY_MARK.size() + SUFFIX_DIGITS || file_name.front() != '.')
        return std::nullopt;
    const auto suffix = file_name.substr(file_name.size() - SUFFIX_DIGITS);
    const auto mark = file_name.substr(file_name.size() - SUFFIX_DIGITS - TEMPORARY_MARK.size(), TEMPORARY_MARK.size());
    if (mark != TEMPORARY_MARK || !std::all_of(suffix.begin(), suffix.end(), hex))
        return std::nullopt;
    // For ".a.tmp-0123456789abcdef" the length is 23 - 1 - 5 - 16 = 1, which leaves "a".
    const auto target = file_name.substr(1, file_name.size() - 1 - TEMPORARY_MARK.size() - SUFFIX_DIGITS);
    if (target == "." || target == "..")
        return std::nullopt;
    return std::string(target);
}

}  // namespace qm

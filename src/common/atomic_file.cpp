#include "common/atomic_file.h"

#include "common/uuid.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

// Makes the rename itself durable; file systems that cannot sync a folder
// still keep the file content, so a failure here is not reported.
void sync_folder(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    mode_t mode)
{
    if (path.filename().empty())
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";

    std::filesystem::path temporary;
    int fd = -1;
    // A clash of 64 random bits means someone else is creating names here;
    // a few tries are enough to tell that apart from bad luck.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        auto suffix = TRY(random_suffix());
        temporary = folder / ("." + path.filename().string() + ".tmp-" + suffix);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return unexpected(last_error());
    }
    if (fd < 0)
        return unexpected(std::make_error_code(std::errc::file_exists));

    auto fail = [&](std::error_code error) -> Result<void, std::error_code> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return unexpected(error);
    };

    // The umask may have taken bits away from `mode`; the caller asked for
    // exactly these.
    if (::fchmod(fd, mode) != 0)
        return fail(last_error());
    if (auto written = write_all(fd, bytes); !written)
        return fail(written.error());
    if (::fsync(fd) != 0)
        return fail(last_error());
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0)
        return fail(last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(last_error());
    sync_folder(folder);
    return {};
}

}  // namespace qm

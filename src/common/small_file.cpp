#include "common/small_file.h"

#include "common/unique_fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qm {

Result<std::string, std::error_code> read_small_file(int folder, const std::filesystem::path& path, std::size_t limit)
{
    auto failure = [](int number) { return tl::unexpected(std::error_code(number, std::generic_category())); };
    // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
    UniqueFd fd(::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return failure(errno);
    if (!S_ISREG(info.st_mode))
        return failure(EINVAL);
    if (static_cast<std::uintmax_t>(info.st_size) > limit)
        return failure(EFBIG);
    // Room for one byte beyond the size, so that a file that grew since
    // fstat shows; it may grow up to one byte beyond the limit.
    std::size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
    std::string text(std::min(ceiling, static_cast<std::size_t>(info.st_size) + 1), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (text.size() >= ceiling)
                break;
            text.resize(std::min(ceiling, text.size() * 2));
        }
        auto got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(errno);
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    if (used > limit)
        return failure(EFBIG);
    text.resize(used);
    return text;
}

}  // namespace qm

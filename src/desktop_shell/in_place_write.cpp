/*
 * Writes bytes straight into the named file through one descriptor, looping until none are left or
 * a write fails.
 */
#include "desktop_shell/in_place_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

bool write_file_in_place(const std::filesystem::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool written = true;
    while (written && !bytes.empty()) {
        auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        written = count >= 0;
        // A write may take only part: 10 bytes offered and 4 taken leave 6 for the next turn.
        if (written)
            bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    // close is called first, so the descriptor is released even after a failed write.
    return ::close(fd) == 0 && written;
}

}  // namespace qm

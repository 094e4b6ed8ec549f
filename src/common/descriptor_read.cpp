/*
 * Gathers bytes in chunks of at most 16 KiB until the limit, the end of the file or an error;
 * bytes read before an error are dropped.
 */
#include "common/descriptor_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm {

Result<std::string, int> read_descriptor(int fd, std::size_t max, off_t offset)
{
    std::string bytes;
    char buffer[16'384];
    while (bytes.size() < max) {
        auto wanted = std::min(sizeof buffer, max - bytes.size());
        // pread leaves the descriptor's offset alone, so the position is worked out from the bytes
        // already gathered.
        auto count = offset < 0 ? ::read(fd, buffer, wanted)
                                : ::pread(fd, buffer, wanted, offset + static_cast<off_t>(bytes.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return tl::unexpected(errno);
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace qm

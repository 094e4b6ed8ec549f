/*
 * Opens the descriptor with O_CLOEXEC in the open call itself, leaving no moment without the flag,
 * then hands it to a stream buffer that closes it.
 */
#include "common/file_stream.h"

#include <fcntl.h>

namespace qm {

namespace {

constexpr std::size_t BUFFER_BYTES = 64 * 1024;

}  // namespace

InputFileStream::InputFileStream(const std::filesystem::path& path)
    : std::istream(nullptr),
      buffer_(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::ios::in | std::ios::binary, BUFFER_BYTES)
{
    // The base is built before buffer_, so the buffer is attached here; this also clears the
    // badbit left by the null one.
    rdbuf(&buffer_);
    if (!buffer_.is_open())
        setstate(std::ios::failbit);
}

OutputFileStream::OutputFileStream(const std::filesystem::path& path)
    : std::ostream(nullptr), buffer_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                                     std::ios::out | std::ios::binary, BUFFER_BYTES)
{
    rdbuf(&buffer_);
    if (!buffer_.is_open())
        setstate(std::ios::failbit);
}

}  // namespace qm

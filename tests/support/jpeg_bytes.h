#pragma once
// Bytes that pass for a JPEG image by its markers: FF D8 first, FF D9 last.

#include <cstddef>
#include <string>

namespace qm::testing {

inline std::string jpeg_of_size(std::size_t size)
{
    std::string bytes(size, '\0');
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    bytes[size - 2] = '\xFF';
    bytes[size - 1] = '\xD9';
    return bytes;
}

}  // namespace qm::testing

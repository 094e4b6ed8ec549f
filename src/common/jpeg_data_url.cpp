/*
 * Checks the cheap things first, length and prefix, then decodes and looks at the image's first
 * and last two bytes; the picture itself is not parsed.
 */
#include "common/jpeg_data_url.h"

#include "common/base64.h"

namespace qm {

namespace {

constexpr std::size_t MAX_DATA_URL = 14'000'000;
constexpr std::size_t MAX_IMAGE_BYTES = 10'485'760;
constexpr std::string_view JPEG_PREFIX = "data:image/jpeg;base64,";

}  // namespace

Result<std::string, std::string> decode_jpeg_data_url(std::string_view text)
{
    if (text.size() > MAX_DATA_URL)
        return tl::unexpected(std::string("data URL is too large"));
    if (!text.starts_with(JPEG_PREFIX))
        return tl::unexpected(std::string("expected JPEG data URL"));
    // Pages may leave out the final padding; the rest must be exact.
    std::string body(text.substr(JPEG_PREFIX.size()));
    // One leftover character carries only 6 bits, less than a byte, so no padding can complete it.
    if (body.size() % 4 == 1)
        return tl::unexpected(std::string("invalid base64"));
    // Fills up to a multiple of four: 6 characters get two "=", 7 get one.
    if (body.size() % 4 != 0)
        body.append(4 - body.size() % 4, '=');
    auto decoded = base64::decode(body);
    if (!decoded)
        return tl::unexpected(std::string("invalid base64"));
    std::string bytes = std::move(*decoded);
    // At least four bytes keep the start and end markers checked below from overlapping.
    if (bytes.size() < 4 || bytes.size() > MAX_IMAGE_BYTES)
        return tl::unexpected(std::string("decoded image is out of bounds"));
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (u(0) != 0xFF || u(1) != 0xD8 || u(bytes.size() - 2) != 0xFF || u(bytes.size() - 1) != 0xD9)
        return tl::unexpected(std::string("image is not JPEG"));
    return bytes;
}

}  // namespace qm

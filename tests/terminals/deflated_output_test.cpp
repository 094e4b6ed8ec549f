#include "common/base64.h"
#include "terminals/deflated_output.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace qm {
namespace {

// What a reader gets back from deflated output: the bytes it was made of.
std::string inflated(const std::string& encoded, std::size_t size)
{
    auto deflated = base64::decode(encoded);
    EXPECT_TRUE(deflated) << "not standard base64";
    if (!deflated)
        return {};
    std::string bytes(size, '\0');
    auto length = static_cast<uLongf>(size);
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length,
                         reinterpret_cast<const Bytef*>(deflated->data()), static_cast<uLong>(deflated->size())),
              Z_OK);
    bytes.resize(length);
    return bytes;
}

TEST(DeflatedOutput, InflatesToTheSameBytes)
{
    std::string flood;
    for (int line = 0; flood.size() < 3'000'000; ++line)
        flood += "line " + std::to_string(line) + " \x1b[32mgr\xC3\xBCn\x1b[0m \xE2\x82\xAC \xF0\x9F\x98\x80\r\n";
    const std::string cases[] = {
        "",
        "plain text\n",
        // Escape sequences, NUL and bytes that JSON text would escape.
        std::string("\x1b]0;title\x07\x1b[2J\0\"\\\t", 18),
        // Several-byte characters.
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        flood,
    };
    for (const auto& bytes : cases) {
        auto encoded = deflated_base64(bytes);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(inflated(*encoded, bytes.size()), bytes);
    }
    // A flood of terminal output shrinks many times over.
    EXPECT_LT(deflated_base64(flood)->size(), flood.size() / 4);
}

}  // namespace
}  // namespace qm

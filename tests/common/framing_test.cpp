#include "common/framing.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Framing, FramesABodyWithItsLength)
{
    EXPECT_EQ(content_length_frame(R"({"id":1})"), "Content-Length: 8\r\n\r\n{\"id\":1}");
    EXPECT_EQ(content_length_frame(""), "Content-Length: 0\r\n\r\n");
}

TEST(Framing, ReadsTheLengthWhateverTheCaseOfTheFieldName)
{
    struct Case {
        const char* header;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"Content-Length: 12", 12},
        {"content-length: 12", 12},
        {"CONTENT-LENGTH:12\r", 12},
        {"Content-Type: application/json\r\nContent-Length: +7 \r", 7},
        {"Content-Length: 12x", std::nullopt},
        {"Content-Length: ", std::nullopt},
        {"Content-Type: application/json", std::nullopt},
        {"X-Content-Length: 3", std::nullopt},
        {"Content-Length: 99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_length_of(c.header), c.length) << c.header;
}

}  // namespace
}  // namespace qm

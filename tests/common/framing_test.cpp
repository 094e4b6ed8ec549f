/*
 * Covers Content-Length framing in both directions: building a frame around a body, and reading
 * the length from header text with the field name matched exactly or in any case.
 */
#include "common/framing.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Framing, FramesABodyWithItsLength)
{
    EXPECT_EQ(content_length_frame(R"({"id":1})"), "Content-Length: 8\r\n\r\n{\"id\":1}");
    EXPECT_EQ(content_length_frame(""), "Content-Length: 0\r\n\r\n");
}

TEST(Framing, ReadsTheLengthWithTheNameSpeltAsAsked)
{
    struct Case {
        const char* header;
        std::optional<std::uint64_t> exact;
        std::optional<std::uint64_t> any_case;
    };
    // A plus sign and blanks around the number are accepted. Trailing letters, missing digits, a
    // space before the colon, or 99999999999999999999, which is above the 64-bit maximum of
    // 18446744073709551615, give no length.
    const Case cases[] = {
        {"Content-Length: 12", 12, 12},
        {"content-length: 12", std::nullopt, 12},
        {"CONTENT-LENGTH:12\r", std::nullopt, 12},
        {"Content-Type: application/json\r\nContent-Length: +7 \r", 7, 7},
        {"Content-Length: 12x", std::nullopt, std::nullopt},
        {"Content-Length: ", std::nullopt, std::nullopt},
        {"Content-Length : 3", std::nullopt, std::nullopt},
        {"Content-Type: application/json", std::nullopt, std::nullopt},
        {"X-Content-Length: 3", std::nullopt, std::nullopt},
        {"Content-Length: 99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_length_of(c.header, FieldNameCase::exact), c.exact) << c.header;
        EXPECT_EQ(content_length_of(c.header, FieldNameCase::any), c.any_case) << c.header;
    }
}

}  // namespace
}  // namespace qm

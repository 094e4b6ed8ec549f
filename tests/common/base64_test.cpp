/*
 * Checks Base64 in both directions for the padded standard alphabet and the unpadded URL one, and
 * that neither decoder accepts the other's form.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesBothAlphabets)
{
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url;
    };
    // The s suffix keeps NUL bytes, which a plain literal would end at.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xFB\xFF\xBF"s, "+/+/", "-_-_"},
        {"\0\0"s, "AAA=", "AAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encode_url(c.bytes), c.url);
        EXPECT_EQ(base64::decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(base64::decode_url(c.url), c.bytes) << c.url;
    }
}

TEST(Base64, DecodeRefusesAnythingButPaddedStandardText)
{
    // Unused low bits must be zero: "Zg==" is "f", but the h in "Zh==" is 33, binary 100001, and
    // sets one of the four spare bits.
    for (std::string text : {"Zg", "Zg=", "Zm8", "-_-_", "Zg==Zg==", "Z===", "Zm 9v", "Zh==", "Zm9=", "Zm9v\n"})
        EXPECT_FALSE(base64::decode(text)) << text;
    for (std::string text : {"Zg==", "+/+/", "Z", "Zh", "Zm9", "Zm 9v", "Zm9v\n"})
        EXPECT_FALSE(base64::decode_url(text)) << text;
}

}  // namespace
}  // namespace qm

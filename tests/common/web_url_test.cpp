/*
 * Checks that a URL parser refuses a nul byte inside a bracketed IPv6 host.
 */
#include "common/web_url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qm {
namespace {

TEST(WebUrlTest, ANulByteInsideABracketedHostIsRefused)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the bytes after the nul; a plain C string would end there.
    EXPECT_FALSE(parse_absolute_url("http://[::1\0:2]/"sv));
    ASSERT_TRUE(parse_absolute_url("http://[::1]/"sv));
}

}  // namespace
}  // namespace qm

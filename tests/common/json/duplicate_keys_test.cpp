#include "common/json/duplicate_keys.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DuplicateKeys, FoundInAnyObjectOfTheText)
{
    struct Case {
        const char* text;
        bool duplicate;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", false},
        {R"({"a":1,"a":2})", true},
        {R"({"a":{"b":1},"b":{"b":2}})", false},
        {R"([{"a":1},{"a":1}])", false},
        {R"({"x":[{"k":1,"k":2}]})", true},
        {R"({"a\u0062":1,"ab":2})", true},
        {R"({"a":)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text_has_duplicate_keys(c.text), c.duplicate) << c.text;
}

TEST(DuplicateKeys, NamesTheRepeatedKeyAndItsOutermostMember)
{
    struct Case {
        const char* text;
        const char* member;
        const char* key;
    };
    const Case cases[] = {
        {R"({"request":{"workspaceId":"W","relativePath":"a.txt","relativePath":"README.md"}})", "request",
         "relativePath"},
        {R"({"request":{"a":1},"request":{"a":2}})", "request", "request"},
        {R"({"other":1,"request":{"x":[{"k":1,"k":2}]}})", "request", "k"},
        {R"([{"k":1,"k":2}])", "", "k"},
    };
    for (const auto& c : cases) {
        auto repeated = find_repeated_key(c.text);
        ASSERT_TRUE(repeated) << c.text;
        EXPECT_EQ(repeated->member, c.member) << c.text;
        EXPECT_EQ(repeated->key, c.key) << c.text;
    }
    EXPECT_FALSE(find_repeated_key(R"({"request":{"a":1},"b":{"a":1}})"));
}

}  // namespace
}  // namespace qm

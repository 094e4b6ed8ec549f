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

}  // namespace
}  // namespace qm

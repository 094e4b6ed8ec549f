#include "common/json/duplicate_keys.h"
#include "common/json/parse_noting_repeated_key.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>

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

// An object of `count` keys k0, k1, …, the value of key `nested_at` (when
// given) an object of the same keys, then `extra` as a last key.
std::string object_of_keys(int count, int nested_at = -1, const char* extra = nullptr)
{
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":";
        text += i == nested_at ? object_of_keys(count) : std::to_string(i);
    }
    if (extra)
        text += std::string(count ? "," : "") + "\"" + extra + "\":0";
    return text + "}";
}

// Large objects keep their keys apart from the small ones: a repeat is found
// on either side of the size where an object's keys move to a set of their own.
TEST(DuplicateKeys, FoundInObjectsOfEverySize)
{
    struct Case {
        int keys;
        int nested_at;
        const char* extra;
        bool duplicate;
    };
    const Case cases[] = {
        {16, -1, "k0", true}, {16, -1, "k15", true},   {17, -1, "k16", true},  {17, -1, "k3", true},
        {40, -1, "k0", true}, {40, -1, "k39", true},   {40, -1, "k40", false}, {40, 20, "k41", false},
        {40, 39, "k5", true}, {40, 3, nullptr, false}, {15, 2, "k14", true},   {0, -1, "k0", false},
    };
    for (const auto& c : cases) {
        auto text = object_of_keys(c.keys, c.nested_at, c.extra);
        EXPECT_EQ(json_text_has_duplicate_keys(text), c.duplicate) << text;
        // Inside an array and below a member: the same answer.
        EXPECT_EQ(json_text_has_duplicate_keys("{\"request\":[" + text + "," + text + "]}"), c.duplicate) << text;
    }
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

// One pass gives what the two did: Boost's value (the last of repeated keys
// kept) and the first repeated key, or Boost's error for text that is not JSON.
TEST(DuplicateKeys, OnePassParseMatchesTheParserAndTheKeySearch)
{
    const std::string texts[] = {
        R"({"request":{"workspaceId":"W","relativePath":"a.txt","relativePath":"README.md"}})",
        R"({"request":{"a":1},"request":{"a":2}})",
        R"({"other":1,"request":{"x":[{"k":1,"k":2}],"k":3}})",
        R"([{"k":1,"k":2},{"k":3,"k":4}])",
        R"({"a\u0062":1,"ab":2,"s":"\u00e9\n","n":[1,-2,3.5,18446744073709551615,true,false,null]})",
        R"({"request":{"a":1},"b":{"a":1}})",
        object_of_keys(40, 20, "k5"),
        object_of_keys(40, 39),
        "[" + std::string(20, '[') + std::string(20, ']') + "]",
        std::string(40, '[') + std::string(40, ']'),  // deeper than the parser allows
        "\"text\"",
        "{}",
        R"({"a":)",
        R"({"a":1} x)",
        R"({"a":1,})",
        "",
    };
    for (const auto& text : texts) {
        boost::system::error_code expected_error;
        auto expected = boost::json::parse(text, expected_error);
        boost::system::error_code error;
        auto parsed = parse_json_noting_repeated_key(text, error);
        EXPECT_EQ(error, expected_error) << text;
        if (expected_error)
            continue;
        EXPECT_EQ(parsed.value, expected) << text;
        auto repeated = find_repeated_key(text);
        ASSERT_EQ(parsed.repeated_key.has_value(), repeated.has_value()) << text;
        if (repeated) {
            EXPECT_EQ(parsed.repeated_key->member, repeated->member) << text;
            EXPECT_EQ(parsed.repeated_key->key, repeated->key) << text;
        }
    }
}

TEST(DuplicateKeys, OnePassParseBuildsInTheStorageItIsGiven)
{
    auto storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(R"({"list":[{"k":"a long enough string to allocate"}]})", error,
                                                 storage, storage);
    ASSERT_FALSE(error);
    EXPECT_EQ(parsed.value.storage(), storage);
    EXPECT_EQ(parsed.value.at("list").storage(), storage);
}

}  // namespace
}  // namespace qm

#include "common/json/json_append.h"
#include "common/json/json_text.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

TEST(BoundedJsonText, GivesTheTextWithinItsLimitAndRefusesLongerText)
{
    auto value = boost::json::parse(R"({"b":1.5,"a":[true,null,"é"]})");
    EXPECT_EQ(bounded_json_text(value, 100).value(), R"({"b":1.5,"a":[true,null,"é"]})");
    EXPECT_EQ(bounded_json_text(value, 100, JsonKeyOrder::sorted).value(), R"({"a":[true,null,"é"],"b":1.5})");
    auto exact = to_json_text(value);
    EXPECT_TRUE(bounded_json_text(value, exact.size()));
    EXPECT_EQ(bounded_json_text(value, exact.size() - 1).error(), JsonTextFailure::too_long);
}

// Texts are scanned a word at a time: a byte to escape at each place of a
// word, among bytes close to those that need it (0x20, 0x21, 0x23, 0x5b,
// 0x5d, 0x7f, 0x80, 0xff), is escaped and nothing else is.
TEST(JsonTextWriting, EscapesEachByteThatNeedsItWhereverItSits)
{
    auto escaped = [](std::string_view text) {
        std::string out = "\"";
        for (unsigned char byte : text) {
            if (byte == '"' || byte == '\\')
                out += std::string{'\\', static_cast<char>(byte)};
            else if (byte == '\n')
                out += "\\n";
            else if (byte < 0x20)
                out += fmt::format("\\u{:04x}", byte);
            else
                out += static_cast<char>(byte);
        }
        return out + "\"";
    };
    const std::string needing{'"', '\\', '\n', '\x01', '\x1f', '\0'};
    const std::string near{' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'};
    for (char special : needing)
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text(19, ' ');
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = near[i % near.size()];
            text[at] = special;
            EXPECT_EQ(to_json_text(boost::json::value(text)), escaped(text)) << int(special) << " at " << at;
        }
    EXPECT_EQ(to_json_text(boost::json::value("tab\there \"q\" back\\slash")), R"("tab\there \"q\" back\\slash")");
}

// An object's text is appended as to_json_text writes its parsed value,
}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(JsonTextReading, ValuesAndOptionalTextMembers)
{
    EXPECT_EQ(parse_json_text(" [1] "), boost::json::value(boost::json::array{1}));
    EXPECT_FALSE(parse_json_text("{broken"));
    EXPECT_FALSE(parse_json_text(""));
    EXPECT_TRUE(parse_json_text(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_json_text(std::string(129, '[') + std::string(129, ']')));
    auto object = boost::json::parse(R"({"a":"x","b":null,"c":3})").as_object();
    std::optional<std::string> out;
    EXPECT_TRUE(optional_string_member(object, "a", out));
    EXPECT_EQ(out, "x");
    std::optional<std::string> empty;
    EXPECT_TRUE(optional_string_member(object, "b", empty));
    EXPECT_TRUE(optional_string_member(object, "missing", empty));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(optional_string_member(object, "c", empty));
}

// An object's text is appended as to_json_text writes its parsed value,
// whether it is already in that form (copied) or not (written again).
TEST(AppendJsonObjectText, WritesWhatTheParsedValueWouldGive)
{
    const std::string_view objects[] = {
        "{}",
        R"({"tool":"bash","exitCode":0,"n":-12,"big":123456789012345678})",
        R"({"a":[],"b":{},"c":[null,true,false,{"d":[1,[2,[3]]]}],"e":""})",
        "{\"s\":\"quote \\\" back \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f é 漢字 🙂 \x7f\"}",
        // Forms the compact text writes differently.
        R"({ "spaced" : [ 1 , 2 ] })",
        R"({"slash":"a\/b","upper":"\u00E9","bmp":"\u00e9\u6f22","pair":"\ud83d\ude42","short":"\u000a"})",
        R"({"minusZero":-0,"fraction":1.5,"exponent":1e3,"whole":2.0,"huge":12345678901234567890123})",
        R"({"twice":1,"twice":2})",
    };
    // Nesting past what the copy takes on.
    const std::string deep = "{\"deep\":" + std::string(20, '[') + "1" + std::string(20, ']') + "}";
    std::vector<std::string_view> all(std::begin(objects), std::end(objects));
    all.push_back(deep);
    for (auto text : all) {
        SCOPED_TRACE(text);
        auto value = boost::json::parse(text);
        std::string out = "prefix";
        ASSERT_TRUE(append_json_object_text(out, text));
        EXPECT_EQ(out, "prefix" + to_json_text(value));
    }
}

TEST(AppendJsonObjectText, RefusesTextThatIsNotAnObjectAndAppendsNothing)
{
    const std::string_view texts[] = {
        "",
        "[]",
        "1",
        "\"text\"",
        "{",
        "{\"a\":1",
        "{\"a\":1}x",
        "{\"a\":01}",
        "{\"a\":\"\x01\"}",
        "{\"bad\":\"\xC3\x28\"}",
        "{\"surrogate\":\"\xED\xA0\x80\"}",
        "{\"overlong\":\"\xC0\xAF\"}",
    };
    for (auto text : texts) {
        SCOPED_TRACE(text);
        std::string out = "kept";
        EXPECT_FALSE(append_json_object_text(out, text));
        EXPECT_EQ(out, "kept");
    }
}

}  // namespace
}  // namespace qm

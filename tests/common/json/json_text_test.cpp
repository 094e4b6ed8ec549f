#include "common/json/json_text.h"

#include <boost/json/parse.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm

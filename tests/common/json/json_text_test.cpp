#include "common/json/json_text.h"

#include <boost/json/parse.hpp>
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

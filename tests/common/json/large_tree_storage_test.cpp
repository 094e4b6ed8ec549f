#include "common/json/large_tree_storage.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

std::string many_values(int count)
{
    std::string text = R"({"items":[)";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) +
                R"(,"s":"a longer text than fits inline )" + std::to_string(i) + R"(","a":[1.5,true,null]})";
    return text + R"(],"request":{"id":"x"}})";
}

// A tree parsed into the storage equals the one parsed as usual, and values
// taken from it (copied or moved out) stay whole after the tree is gone.
TEST(LargeTreeStorage, HoldsATreeAndWhatIsTakenFromIt)
{
    auto text = many_values(50'000);
    // Constructed from the tree's values, which shares its storage.
    std::optional<boost::json::value> copied;
    std::optional<boost::json::value> moved_out;
    {
        boost::json::parser parser(large_tree_storage(text.size()));
        parser.reset(large_tree_storage(text.size()));
        boost::system::error_code ec;
        parser.write(text.data(), text.size(), ec);
        ASSERT_FALSE(ec);
        auto tree = parser.release();
        EXPECT_EQ(tree, boost::json::parse(text));
        EXPECT_EQ(boost::json::serialize(tree), boost::json::serialize(boost::json::parse(text)));
        copied.emplace(tree.at("items").at(49'999));
        moved_out.emplace(std::move(tree.at("request")));
        EXPECT_EQ(*copied->storage(), *tree.storage());
    }
    EXPECT_EQ(boost::json::serialize(*copied),
              R"({"n":49999,"s":"a longer text than fits inline 49999","a":[1.5E0,true,null]})");
    EXPECT_EQ(boost::json::serialize(*moved_out), R"({"id":"x"})");
    // A tiny text still gets working storage.
    boost::json::value small = boost::json::parse("[1,2,3]", large_tree_storage(7));
    EXPECT_EQ(boost::json::serialize(small), "[1,2,3]");
}

}  // namespace
}  // namespace qm

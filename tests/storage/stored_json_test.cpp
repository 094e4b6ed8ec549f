/*
 * Parses small JSON texts, has to_stored_json_text write them back and compares the whole result,
 * so a change in spacing, escapes or number form fails as well as a wrong key order.
 */
#include "storage/stored_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(StoredJson, KeysSortByBytesAndNumbersKeepTheirShortForm)
{
    struct Case {
        const char* input;
        const char* stored;
    };
    // "Z" (0x5a) sorts before "z" (0x7a), and "é" last, its UTF-8 form starting at 0xc3.
    const Case cases[] = {
        {R"({"type":"leaf","id":"p","activeTabId":null,"tabIds":["b","a"]})",
         R"({"activeTabId":null,"id":"p","tabIds":["b","a"],"type":"leaf"})"},
        {R"({"b":{"z":1,"Z":2},"a":[{"y":true,"x":false}]})", R"({"a":[{"x":false,"y":true}],"b":{"Z":2,"z":1}})"},
        {R"({"ratio":0.5,"tiny":1e-300,"whole":2.0,"int":-3})", R"({"int":-3,"ratio":0.5,"tiny":1e-300,"whole":2.0})"},
        {R"({"é":"ü","e":"\u0001\"\\"})", R"({"e":"\u0001\"\\","é":"ü"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_stored_json_text(boost::json::parse(c.input)), c.stored) << c.input;
}

}  // namespace
}  // namespace qm

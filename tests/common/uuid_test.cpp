/*
 * Checks reading, printing and creating UUIDs. Accepted forms must all lead to the same value,
 * which prints in lower case, and near misses must be refused. New random ids are passed through
 * the parser again, so that creation, printing and reading are shown to agree.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qm {
namespace {

// The first digit of the third group, 4, is the version. The 9 that opens the fourth group is 1001
// in binary, and its leading bits 10 mark the standard variant.
constexpr const char* HYPHENATED = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourStandardFormsAlike)
{
    const char* forms[] = {
        "67e5504410b1426f9247bb680e5fe0c8",       "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    // Upper-case input is among the forms, so equal output also shows that the case of the input
    // is not kept.
    for (const char* form : forms) {
        auto uuid = parse_uuid(form);
        ASSERT_TRUE(uuid) << form;
        EXPECT_EQ(uuid->hyphenated(), HYPHENATED) << form;
        EXPECT_EQ(uuid->simple(), "67e5504410b1426f9247bb680e5fe0c8");
        EXPECT_EQ(uuid->version(), 4);
        EXPECT_TRUE(uuid->is_standard_variant());
    }
}

TEST(Uuid, RefusesEverythingElse)
{
    // Several of these have the length of an accepted form, so length alone must not decide. The
    // urn case has 9 + 32 + 4 = 45 characters, as many as a proper urn form, and the 7-5 grouping
    // keeps 36 characters and four hyphens. The urn prefix is matched in lower case only.
    const char* refused[] = {
        "",
        "67e5504410b1426f9247bb680e5fe0c",         // 31 digits
        "67e5504410b1426f9247bb680e5fe0c8a",       // 33 digits
        "67e55044-10b1-426f-9247bb680e5fe0c8-",    // hyphen in the wrong place
        "67e5504-410b1-426f-9247-bb680e5fe0c8",    // groups 7-5
        "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hexadecimal
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // brace not closed
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8xxxx",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e5504410b1426f9247bb680e5fe0c8}",  // braces around the simple form
        "+7e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(Uuid, ReadsTheVersionOfOtherUuids)
{
    // The third group, 11ec, begins with 1; the parser accepts versions other than 4 and leaves
    // that choice to its caller.
    auto v1 = parse_uuid("c232ab00-9414-11ec-b3c8-9f6bdeced846");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->version(), 1);
}

TEST(Uuid, NewIdsAreVersionFourHyphenatedLowerCaseAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto uuid = new_uuid_v4();
        ASSERT_TRUE(uuid) << uuid.error();
        EXPECT_EQ(uuid->version(), 4);
        EXPECT_TRUE(uuid->is_standard_variant());
        std::string text = uuid->hyphenated();
        auto reread = parse_uuid(text);
        ASSERT_TRUE(reread);
        // Equality after rereading shows that printing loses no bits.
        EXPECT_EQ(*reread, *uuid);
        for (char c : text)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << text;
        seen.insert(text);
    }
    // A set drops repeats, so 64 entries mean that no two ids were the same.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qm

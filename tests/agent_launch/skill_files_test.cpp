/*
 * Exercises the skill slug rule, the writing of skills to disk, the front matter placed before a
 * skill's text and the merging of a skills folder into a JSON configuration. The disk tests each
 * work in their own TempDir and read the written files back, while the text and JSON tests run
 * tables of input and expected output. Refused skills are expected as INVALID_TERMINAL_REQUEST,
 * and a folder or configuration that cannot be used as TERMINAL_OPERATION_FAILED.
 */
#include "agent_launch/skill_files.h"

#include "common/command_error.h"
#include "support/temp_dir.h"
#include "terminals/terminal_errors.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

TEST(SkillFiles, SlugsFollowTheRule)
{
    for (const char* slug : {"a", "a-1", "abc-def-gh2", "x9"})
        EXPECT_TRUE(is_valid_skill_slug(slug)) << slug;
    for (std::string slug : {"", "Abc", "a_b", "-a", "a-", "a--b", "a b", "ä"})
        EXPECT_FALSE(is_valid_skill_slug(slug)) << slug;
    // The length limit is inclusive: 64 characters pass and 65 do not, even though each character
    // is valid by itself.
    EXPECT_TRUE(is_valid_skill_slug(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_skill_slug(std::string(65, 'a')));
}

TEST(SkillFiles, WritesOneFolderPerSkillAndForgetsOldOnes)
{
    TempDir temp;
    auto directory = temp / "skills";
    // The members are slug, content, name and description in that order; "ship-it" leaves out the
    // last two, so it relies on the fallbacks.
    ASSERT_TRUE(
        write_skill_files(directory, {{"review", "# Review", "Review", "Reviews a change."}, {"ship-it", "# Ship"}}));
    EXPECT_EQ(read_file(directory / "review" / "SKILL.md"),
              "---\nname: \"review\"\ndescription: \"Reviews a change.\"\n---\n\n# Review");
    // Each call gets the full wanted set: "review" is absent this time, so its folder must go, and
    // "ship-it" is rewritten. With neither description nor name given, the slug serves as the
    // description.
    ASSERT_TRUE(write_skill_files(directory, {{"ship-it", "# Ship 2"}}));
    EXPECT_FALSE(fs::exists(directory / "review"));
    EXPECT_EQ(read_file(directory / "ship-it" / "SKILL.md"),
              "---\nname: \"ship-it\"\ndescription: \"ship-it\"\n---\n\n# Ship 2");

    // Skills are handled in list order and the first bad one ends the call. What came before it
    // stays on disk ("ok") and what follows is not written ("late"), so a refusal is no rollback.
    auto refused = write_skill_files(directory, {{"ok", "text"}, {"Bad", "text"}, {"late", "text"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), INVALID_TERMINAL_REQUEST);
    EXPECT_TRUE(fs::exists(directory / "ok" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(directory / "late"));
    EXPECT_EQ(write_skill_files(directory, {{"empty", ""}}).error(), INVALID_TERMINAL_REQUEST);
    // A regular file stands where a parent folder is needed, so the call must fail even with no
    // skill to write.
    write_file(temp / "file", "x");
    EXPECT_EQ(write_skill_files(temp / "file" / "below", {}).error(), TERMINAL_OPERATION_FAILED);
}

TEST(SkillFiles, FrontMatterIsAddedOrCompleted)
{
    struct Case {
        SkillFile skill;
        std::string expected;
    };
    const std::string long_description(1'100, 'd');
    // Keys already in the front matter win, and only absent ones are inserted right after the
    // opening "---": with "name: own" present, only the description is added. An opening "---"
    // without a closing one counts as body text and gets a whole new block above it. In an added
    // description quotes are escaped, a newline becomes a space, and 1,100 characters are cut to
    // 1,024.
    const Case cases[] = {
        {{"a", "Body", "Name", ""}, "---\nname: \"a\"\ndescription: \"Name\"\n---\n\nBody"},
        {{"a", "Body", "Name", "Says \"hi\"\nand more"},
         "---\nname: \"a\"\ndescription: \"Says \\\"hi\\\" and more\"\n---\n\nBody"},
        {{"a", "---\nname: own\ndescription: kept\n---\nBody", "N", "D"},
         "---\nname: own\ndescription: kept\n---\nBody"},
        {{"a", "---\nlicense: MIT\n---\nBody", "N", "D"},
         "---\nname: \"a\"\ndescription: \"D\"\nlicense: MIT\n---\nBody"},
        {{"a", "---\nname: own\n---\nBody", "N", "D"}, "---\ndescription: \"D\"\nname: own\n---\nBody"},
        {{"a", "---\nnot closed", "N", ""}, "---\nname: \"a\"\ndescription: \"N\"\n---\n\n---\nnot closed"},
        {{"a", "B", "", long_description},
         "---\nname: \"a\"\ndescription: \"" + std::string(1'024, 'd') + "\"\n---\n\nB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skill_markdown_with_front_matter(c.skill), c.expected) << c.skill.content;
}

TEST(SkillFiles, ALinkWhereTheFolderShouldBeIsRemovedNotFollowed)
{
    TempDir temp;
    write_file(temp / "elsewhere" / "precious.txt", "keep me");
    // The target is a link to a folder with foreign content. Replacing the link must leave that
    // content alone, whereas clearing the folder through it would delete precious.txt.
    fs::create_directory_symlink(temp / "elsewhere", temp / "skills");
    ASSERT_TRUE(write_skill_files(temp / "skills", {{"one", "# One"}}));
    EXPECT_FALSE(fs::is_symlink(temp / "skills"));
    EXPECT_EQ(read_file(temp / "elsewhere" / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::exists(temp / "skills" / "one" / "SKILL.md"));
    // Only the owner has access: 0700 for the folder and 0600 for the file.
    EXPECT_EQ(fs::status(temp / "skills").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(temp / "skills" / "one" / "SKILL.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SkillFiles, MergesTheSkillsFolderIntoAConfiguration)
{
    struct Case {
        std::string before;
        std::optional<std::string> after;
    };
    // An empty "after" means the merge is refused. "/s" is appended once, so a configuration that
    // already lists it stays the same; "skills" may be an object with "paths" or a plain array,
    // and other types are refused.
    const Case cases[] = {
        {"{}", R"({"skills":{"paths":["/s"],"urls":[]}})"},
        {R"({"skills":{"paths":["/s"],"urls":[]}})", R"({"skills":{"paths":["/s"],"urls":[]}})"},
        {R"({"skills":{"urls":["u"]}})", R"({"skills":{"urls":["u"],"paths":["/s"]}})"},
        {R"({"skills":["/a"]})", R"({"skills":["/a","/s"]})"},
        {R"({"skills":{"paths":"x"}})", std::nullopt},
        {R"({"skills":3})", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = boost::json::parse(c.before);
        // The merge changes value in place and its result only tells success, which is why value
        // is what gets serialized below. Comparing text also pins the member order.
        auto merged = merge_skill_paths_setting(value, "/s");
        if (!c.after) {
            ASSERT_FALSE(merged) << c.before;
            EXPECT_EQ(merged.error(), TERMINAL_OPERATION_FAILED);
            continue;
        }
        ASSERT_TRUE(merged) << c.before;
        EXPECT_EQ(boost::json::serialize(value), *c.after) << c.before;
    }
    // The result wraps an optional: absent text is a success holding nothing, while malformed text
    // is an error. Hence one * here and two on the next line.
    EXPECT_FALSE(*parse_json_or_terminal_error(std::nullopt));
    EXPECT_EQ(**parse_json_or_terminal_error("[1]"), boost::json::value({1}));
    EXPECT_EQ(parse_json_or_terminal_error("{oops").error(), TERMINAL_OPERATION_FAILED);
}

}  // namespace
}  // namespace qm

// The skill commands on a real store.
#include "skill_commands/skill_commands.h"

#include "connectors_snapshot/connectors_fixture.h"
#include "storage/storage_command_errors.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Runs the save and remove commands for skills against a real store and checks both the JSON they
// reply with and the rows in SQLite. A reply lists the skills, bindings and selections as they
// stand after the change, so one call shows its whole effect. The two fixed ids let a test save
// the same skill again or tell two apart; a request without an id asks for a new skill.
constexpr const char* ID_A = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a01";
constexpr const char* ID_B = "6f1c0e59-9d35-4b53-9e0e-0d6e3a6f0a02";

using SkillCommandsTest = ConnectorsTest;

TEST_F(SkillCommandsTest, ASkillGetsANewVersionOnlyWhenItsTextChanges)
{
    const std::string markdown = "# Review\nRead every diff twice.";
    SaveSkillRequest request{ID_A, "code-review", " Review ", " ", markdown};
    ASSERT_TRUE(save_skill(*state_, request));
    request.name = "Renamed";
    // Hyphens at either end are accepted in a slug. The id is unchanged, so this updates the
    // stored skill and adds no second one.
    request.slug = "-review--";
    auto same = save_skill(*state_, request);
    ASSERT_TRUE(same) << same.error();
    auto skill = written(same).at("skills").at(0);
    // Name and slug changed but the text did not, so the version stays at 1. The description, a
    // single space, was trimmed to nothing.
    EXPECT_EQ(skill.at("version"), 1);
    EXPECT_EQ(skill.at("name"), "Renamed");
    EXPECT_EQ(skill.at("description"), "");
    EXPECT_EQ(skill.at("contentDigest").as_string().size(), 64u);

    // One trailing space is enough for a new version, because the text is compared and stored
    // untrimmed.
    request.skill_markdown = markdown + " ";
    auto changed = save_skill(*state_, request);
    ASSERT_TRUE(changed);
    EXPECT_EQ(written(changed).at("skills").at(0).at("version"), 2);
    EXPECT_EQ(written(changed).at("skills").at(0).at("skillMarkdown").as_string(), markdown + " ");
    // The earlier text stays as a row of its own beside the new one.
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM skill_versions"), "2");

    // Another skill cannot take the slug, and is told so; nothing changes.
    SaveSkillRequest clash{std::nullopt, "-review--", "Other", "", markdown};
    EXPECT_EQ(error_of(save_skill(*state_, clash)), "Another skill has the slug “-review--”: choose another slug.");
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM skills"), "1");

    const std::string invalid =
        "The skill is invalid. Use a lowercase kebab-case slug and keep the SKILL.md body under 12,000 characters.";
    struct Case {
        SaveSkillRequest request;
        std::string expected;
    };
    const std::string twelve_thousand(12'000, 'm');
    // Each refused case breaks one limit. The text limit counts bytes: 11,999 letters plus a
    // two-byte character make 12,001 and fail, while exactly 12,000 pass. Trailing spaces do not
    // help a text reach the minimum length, so 19 letters and 6 spaces are too short.
    const Case cases[] = {
        {{std::nullopt, "my-skill-2", "A", "", twelve_thousand}, "ok"},
        {{std::nullopt, "My-skill", "A", "", markdown}, invalid},
        {{std::nullopt, "my_skill", "A", "", markdown}, invalid},
        {{std::nullopt, std::string(81, 's'), "A", "", markdown}, invalid},
        {{std::nullopt, "s", "A", "", twelve_thousand + "m"}, invalid},
        {{std::nullopt, "s", "A", "", std::string(11'999, 'm') + "\xC3\xA9"}, invalid},
        {{std::nullopt, "s", "A", "", std::string(19, 'm') + "      "}, invalid},
        {{std::nullopt, "s", std::string(101, ' '), "", markdown}, invalid},
        {{std::nullopt, "s", "A", std::string(501, 'd'), markdown}, invalid},
        {{"not-a-uuid", "s", "A", "", markdown}, invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(save_skill(*state_, c.request)), c.expected) << c.request.slug;
}

TEST_F(SkillCommandsTest, RemovingASkillTakesItsVersionsAndBindingsButNotSelections)
{
    ASSERT_TRUE(save_skill(*state_, {ID_A, "a", "A", "", "# A skill long enough to pass"}));
    ASSERT_TRUE(save_skill(*state_, {ID_B, "b", "B", "", "# B skill long enough to pass"}));
    bind_skills("task", "t1", {ID_A, ID_B});
    EXPECT_EQ(error_of(remove_skill(*state_, {"nope"})), "The skill id is invalid.");
    auto reply = remove_skill(*state_, {ID_A});
    ASSERT_TRUE(reply);
    EXPECT_EQ(written(reply).at("skills").as_array().size(), 1u);
    EXPECT_EQ(written(reply).at("bindings").as_array().size(), 1u);
    // Both skills were bound to the same task; the binding left is that of the skill that was
    // kept.
    EXPECT_EQ(written(reply).at("bindings").at(0).at("capabilityId"), ID_B);
    EXPECT_EQ(written(reply).at("selections").as_array().size(), 1u);
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM skill_versions"), "1");
    // Removing a skill that is already gone succeeds, so a repeated request does no harm.
    EXPECT_TRUE(remove_skill(*state_, {ID_A}));
}

TEST_F(SkillCommandsTest, ASaveOnAFullDiskSaysSo)
{
    SmallDisk disk(4);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    auto state = state_on_full_disk(disk);
    ASSERT_TRUE(state);
    // A few small writes may still fit in pages the store holds already.
    std::string failure;
    // Each round uses a new slug, so a save cannot fail for a clash, and adds about 6,000 bytes.
    // The loop ends at the first failure; if none comes in 500 rounds, the empty text fails the
    // comparison below.
    for (int n = 0; n < 500 && failure.empty(); ++n) {
        SaveSkillRequest request{std::nullopt, "skill-" + std::to_string(n), "Skill", "",
                                 "# Skill\n" + std::string(6'000, 's')};
        if (auto saved = save_skill(*state, request); !saved)
            failure = saved.error();
    }
    EXPECT_EQ(failure, DISK_FULL_MESSAGE);
}

}  // namespace
}  // namespace qm::testing

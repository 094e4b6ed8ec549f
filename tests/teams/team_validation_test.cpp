/*
 * Runs team validation over the valid sample and over copies with a single change each, and
 * compares the error kind. Each case edits a fresh team through a function, so cases cannot affect
 * one another. Changes that sit close to a limit but must still pass are listed beside the failing
 * ones, which pins both sides of a rule.
 */
#include "teams/team_validation.h"

#include "teams/team_samples.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using testing::sample_member;
using testing::sample_team;
using E = TeamValidationError;

TEST(TeamValidation, SampleTeamPasses)
{
    auto validated = validate_team_definition(sample_team());
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->orchestrator_member_id, testing::ORCHESTRATOR_ID);
    // Validation also sorts out the ids by role, so callers need not search the members again.
    EXPECT_EQ(validated->enabled_worker_ids, std::vector<std::string>{testing::WORKER_ID});
}

TEST(TeamValidation, RefusesEachBrokenRule)
{
    struct Case {
        const char* name;
        std::function<void(TeamSummary&)> change;
        // Empty means that the changed team must still pass.
        std::optional<E> expected;
    };
    // Returns a reference, so an edit reaches the team under test. Index 1 is the worker and index
    // 0 the orchestrator, as sample_team lays them out.
    auto worker = [](TeamSummary& t) -> TeamMember& { return t.members[1]; };
    auto orchestrator = [](TeamSummary& t) -> TeamMember& { return t.members[0]; };
    // Text limits are met exactly and then passed by one, as with names of 80 and 81. Tabs pass
    // where other control characters fail. Ids are compared as text, so the braced form of the
    // orchestrator's uuid does not count as a duplicate.
    const Case cases[] = {
        {"one member", [](TeamSummary& t) { t.members.pop_back(); }, E::Invalid},
        {"ten members, bad name too",
         [](TeamSummary& t) {
             // The team now has an empty name and repeated ids as well, so the expected error
             // shows that the member count is judged before those.
             t.name = "";
             while (t.members.size() < 10)
                 t.members.push_back(t.members[1]);
         },
         E::TooManyMembers},
        {"name of 80", [](TeamSummary& t) { t.name = std::string(80, 'a'); }, std::nullopt},
        {"name of 81", [](TeamSummary& t) { t.name = std::string(81, 'a'); }, E::Invalid},
        {"name of 27 three-byte characters",
         [](TeamSummary& t) {
             // 27 characters of three bytes make 81 bytes: the limit of 80 counts bytes, not
             // characters.
             t.name.clear();
             for (int i = 0; i < 27; ++i)
                 t.name += "\xe2\x82\xac";
         },
         E::Invalid},
        {"name with tab", [](TeamSummary& t) { t.name = "  a\tb  "; }, std::nullopt},
        {"name with escape", [](TeamSummary& t) { t.name = "a\x1b"; }, E::Invalid},
        {"blank description", [](TeamSummary& t) { t.description = "   "; }, std::nullopt},
        {"description of 2001", [](TeamSummary& t) { t.description = std::string(2001, 'a'); }, E::Invalid},
        {"workspace with NEL", [](TeamSummary& t) { t.workspace_id = "w\xc2\x85"; }, E::Invalid},
        {"workspace with trailing space", [](TeamSummary& t) { t.workspace_id = "w "; }, std::nullopt},
        {"three revision rounds", [](TeamSummary& t) { t.policy.max_revision_rounds = 3; }, E::Invalid},
        {"no workers at once", [](TeamSummary& t) { t.policy.max_concurrent_workers = 0; }, E::Invalid},
        {"21 work items", [](TeamSummary& t) { t.policy.max_work_items = 21; }, E::Invalid},
        {"member id not a uuid", [&](TeamSummary& t) { worker(t).id = "w1"; }, E::Invalid},
        {"same uuid in other forms", [&](TeamSummary& t) { worker(t).id = "{11111111-1111-4111-8111-111111111111}"; },
         std::nullopt},
        {"same id twice", [&](TeamSummary& t) { worker(t).id = testing::ORCHESTRATOR_ID; }, E::DuplicateMemberId},
        {"sort order 101", [&](TeamSummary& t) { worker(t).sort_order = 101; }, E::Invalid},
        {"effort with a dot", [&](TeamSummary& t) { worker(t).effort = "hi.gh"; }, E::Invalid},
        {"model of 401", [&](TeamSummary& t) { worker(t).model = std::string(401, 'm'); }, E::Invalid},
        {"model with nbsp",
         [&](TeamSummary& t) {
             // The literal is split because b is a hex digit and would otherwise be read as part
             // of the escape before it.
             worker(t).model = "a\xc2\xa0"
                               "b";
         },
         E::Invalid},
        {"provider of 121", [&](TeamSummary& t) { worker(t).provider_id = std::string(121, 'p'); }, E::Invalid},
        {"provider padded", [&](TeamSummary& t) { worker(t).provider_id = "  p  "; }, std::nullopt},
        {"worker on gemini", [&](TeamSummary& t) { worker(t).agent = AgentKind::gemini; }, E::UnsupportedWorker},
        {"orchestrator on gemini", [&](TeamSummary& t) { orchestrator(t).agent = AgentKind::gemini; },
         E::UnsupportedOrchestrator},
        {"orchestrator on copilot", [&](TeamSummary& t) { orchestrator(t).agent = AgentKind::copilot; },
         E::UnsupportedOrchestrator},
        {"worker with orchestrator preset",
         [&](TeamSummary& t) { worker(t).role_preset = TeamRolePreset::orchestrator; }, E::UnsupportedWorker},
        {"orchestrator with backend preset",
         [&](TeamSummary& t) { orchestrator(t).role_preset = TeamRolePreset::backend; }, E::UnsupportedOrchestrator},
        {"two orchestrators",
         [&](TeamSummary& t) {
             // A fresh id keeps this from failing as a duplicate member instead.
             t.members.push_back(sample_member(testing::SECOND_WORKER_ID, TeamMemberRole::orchestrator, "B"));
         },
         E::MultipleOrchestrators},
        {"no orchestrator",
         [&](TeamSummary& t) {
             // The preset has to change along with the role, or the member would be refused as a
             // worker with the orchestrator preset.
             orchestrator(t).role = TeamMemberRole::worker;
             orchestrator(t).role_preset = TeamRolePreset::custom;
         },
         E::MissingOrchestrator},
        {"orchestrator disabled", [&](TeamSummary& t) { orchestrator(t).enabled = false; }, E::OrchestratorDisabled},
        {"workers disabled", [&](TeamSummary& t) { worker(t).enabled = false; }, E::NoEnabledWorker},
    };
    for (const auto& c : cases) {
        auto team = sample_team();
        c.change(team);
        auto result = validate_team_definition(team);
        // On an unexpected pass the left side is nullopt, so the comparison fails with the case
        // name and never reads an error that is not there.
        if (c.expected)
            EXPECT_EQ(result ? std::nullopt : std::optional<E>(result.error()), c.expected) << c.name;
        else
            EXPECT_TRUE(result) << c.name;
    }
}

TEST(TeamValidation, TextChecks)
{
    // An absent model is fine, but one that is present must not be empty.
    EXPECT_FALSE(validate_model_name(std::string()));
    EXPECT_TRUE(validate_model_name(std::nullopt));
    // Padding around a provider id is allowed, yet nothing but spaces leaves no id.
    EXPECT_FALSE(validate_provider_id(std::string("   ")));
    // Two bytes are well within the length, so the delete character is what gets this refused.
    EXPECT_FALSE(is_valid_team_text("a\x7f", 10, 1));
}

}  // namespace
}  // namespace qm

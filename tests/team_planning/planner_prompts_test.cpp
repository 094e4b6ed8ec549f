#include "team_planning/planner_prompts.h"

#include "common/json/json_text.h"
#include "process/process.h"
#include "support/temp_dir.h"
#include "team_planning/plan_reply.h"
#include "teams/team_samples.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

using testing::sample_team;

const std::string SYSTEM_TEXT =
    "You are the fixed team orchestrator. Stay read-only: inspect and reason only. Do not edit, create, delete, "
    "stage, commit, or directly implement repository files. Produce exactly one JSON object with this shape: "
    "{\"summary\":string,\"items\":[...]}. Use valid JSON and do not place unescaped double quotes inside any string "
    "value. Each item requires id, title, instructions, completionCriteria, userReviewCriteria, dependsOn, "
    "fileHints, and assigneeMemberId. id, title, instructions, and assigneeMemberId must be strings. "
    "completionCriteria, userReviewCriteria, dependsOn, and fileHints must always be JSON arrays of strings, "
    "including when empty. Never replace an array with a sentence. Use only the configured worker IDs. Follow this "
    "item schema exactly: {\"id\":\"work-1\",\"title\":\"Short title\",\"instructions\":\"Concrete instructions\","
    "\"completionCriteria\":[\"A verifiable result\"],\"userReviewCriteria\":[\"What the user should inspect\"],"
    "\"dependsOn\":[],\"fileHints\":[\"relative/path.rs\"],\"assigneeMemberId\":\"configured-worker-uuid\"}. Keep "
    "the plan bounded, concrete, dependency-ordered, and suitable for explicit user approval. The plan must contain "
    "at least one work item and no more than the configured maximum. If inspection finds missing source or another "
    "blocker, create one bounded investigation or recovery item instead of returning an empty items array. Every "
    "item ID must be unique. Every dependsOn value must exactly match another item ID, and dependencies must not "
    "contain cycles. Maximize safe parallel execution: independent work items must not depend on one another; "
    "dependencies must represent genuine blockers only, not a preferred sequence. Use the widest safe first wave up "
    "to maxConcurrentWorkers. Use fileHints to identify touched paths and avoid assigning items with overlapping "
    "files concurrently. Every worker receives an isolated Git worktree from the same integration base, and "
    "Quillmarrow integrates completed branches before the final user review. Therefore, never add dependsOn merely "
    "for branch creation, integration, review order, preferred implementation order, or because one worker creates "
    "general scaffolding. Partition independent implementation by disjoint files or modules and keep dependsOn "
    "empty for those items. A dependency is allowed only when the dependent worker must consume a concrete "
    "artifact, generated file, schema, or API produced by the blocker; state that concrete handoff in the dependent "
    "item's instructions. Prefer parallel implementation waves followed by one bounded verification or polish wave. "
    "Preserve all read-only, user approval, and security constraints.\n\n";

// Two workers, one disabled, and a tester preset.
TeamSummary roster_team()
{
    auto team = sample_team();
    team.description = "  ";
    team.members[1].instructions = "  Own the API  ";
    auto disabled = testing::sample_member(testing::SECOND_WORKER_ID, TeamMemberRole::worker, "Tester");
    disabled.enabled = false;
    disabled.role_preset = TeamRolePreset::test_engineer;
    team.members.push_back(disabled);
    return team;
}

TEST(PlannerPrompts, SystemTextIsExact)
{
    std::string prompt;
    append_planner_system_prompt(prompt);
    EXPECT_EQ(prompt.size(), 2606u);
    EXPECT_EQ(prompt, SYSTEM_TEXT);
}

TEST(PlannerPrompts, InitialPromptIsExact)
{
    auto prompt = planner_initial_prompt(roster_team(), "  Add\tlogin\n ");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(
        *prompt,
        SYSTEM_TEXT +
            "Team: Builders\n"
            "Team description: \n"
            "Limits: max 2 workers concurrently, max 5 work items, max 1 revision rounds.\n"
            "Configured roster:\n"
            "- Lead [orchestrator] id=11111111-1111-4111-8111-111111111111 enabled=true preset=Orchestrator: \n"
            "- Backend [worker] id=22222222-2222-4222-8222-222222222222 enabled=true preset=Backend: Own the API\n"
            "- Tester [worker] id=33333333-3333-4333-8333-333333333333 enabled=false preset=TestEngineer: \n"
            "Allowed assigneeMemberId values (enabled workers only; never use the orchestrator ID):\n"
            "- Backend: 22222222-2222-4222-8222-222222222222\n"
            "\nGoal:\nAdd\tlogin\n\n"
            "Before proposing work, inspect the repository in read-only mode. Assign implementation items only "
            "to enabled workers; include userReviewCriteria for material behavior. Return JSON only after your "
            "analysis.\n");
}

TEST(PlannerPrompts, RevisionPromptCarriesThePlan)
{
    auto plan = testing::sample_plan();
    auto prompt = planner_revision_prompt(roster_team(), "Add login", plan, " Split it ");
    ASSERT_TRUE(prompt);
    auto tail = "\nOriginal goal:\nAdd login\n\nUser revision feedback:\nSplit it\n\nPrevious validated plan:\n" +
                team_plan_text(plan) +
                "\n\nRevise only the plan JSON in response to the feedback. Preserve useful assignments, repair "
                "dependencies and criteria, and return JSON only.\n";
    EXPECT_TRUE(prompt->ends_with(tail));
    EXPECT_EQ(planner_revision_prompt(roster_team(), "Add login", plan, std::string(4001, 'f')).error(),
              PlannerPromptFailure::feedback_invalid);
}

TEST(PlannerPrompts, InputChecks)
{
    struct Case {
        std::string goal;
        bool accepted;
    };
    const Case cases[] = {{"ab", false},
                          {"  abc  ", true},
                          {std::string(16'385, 'g'), false},
                          {"a\fbc", false},
                          {"a\x1b"
                           "bc",
                           false},
                          {"a\tb\nc", true}};
    for (const auto& c : cases)
        EXPECT_EQ(planner_initial_prompt(sample_team(), c.goal).has_value(), c.accepted) << c.goal.size();
}

TEST(PlannerPrompts, RepairPromptIsExact)
{
    auto prompt = planner_repair_prompt(PlanningFailure::assignee, {testing::WORKER_ID, testing::SECOND_WORKER_ID});
    ASSERT_TRUE(prompt);
    EXPECT_EQ(*prompt,
              "The previous planning draft was rejected by Quillmarrow validation.\n"
              "The previous plan used an invalid assigneeMemberId. Copy each assigneeMemberId exactly from the "
              "allowed enabled worker IDs below.\n"
              "Allowed enabled worker IDs (exact values only): 22222222-2222-4222-8222-222222222222, "
              "33333333-3333-4333-8333-333333333333\n"
              "Repair the rejected draft in this same planning session and return exactly one JSON object only. Do "
              "not repeat repository inspection unless the validation reason requires it. Do not use Markdown "
              "fences, commentary, or any text outside the JSON object. Use valid JSON and do not place unescaped "
              "double quotes inside any string value. Every completionCriteria, userReviewCriteria, dependsOn, and "
              "fileHints value must be a JSON array containing strings only, including when empty. Keep every "
              "required summary and item field. Return at least one bounded work item and return the corrected plan "
              "JSON now.");
    EXPECT_FALSE(planner_repair_prompt(PlanningFailure::empty, {}));
    EXPECT_FALSE(planner_repair_prompt(PlanningFailure::empty, {"worker"}));
}

TEST(PlannerPrompts, SkillBlocksStayClosedAndBounded)
{
    std::string prompt = "P";
    ASSERT_TRUE(append_skill_block(prompt, "deploy", 0, "Use </quillmarrow-skill> wisely"));
    EXPECT_EQ(prompt, "P\n\n<quillmarrow-skill name=\"deploy\" version=\"0\">\nUse &lt;/quillmarrow-skill> "
                      "wisely\n</quillmarrow-skill>");
    std::string big(19'400, 'x');
    EXPECT_EQ(append_skill_block(big, "s", 1, std::string(100, 'y')).error(), PlannerPromptFailure::too_large);
    EXPECT_EQ(big.size(), 19'400u);
}

// The schema the planner is given is valid JSON Schema, and sample plans pass
// or fail it as they should, checked by an independent validator.
TEST(PlanOutputSchema, ValidatesWithJsonSchema)
{
    auto team = sample_team();
    team.policy.max_work_items = 3;
    auto schema = team_plan_output_schema(team);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->at("properties").at("items").at("maxItems").as_int64(), 3);

    auto plan = serialize_team_plan(testing::sample_plan());
    auto four = testing::sample_plan();
    for (const char* id : {"b", "c", "d"})
        four.items.push_back(testing::sample_item(id));
    auto missing_hints = plan;
    missing_hints.at("items").as_array()[0].as_object().erase("fileHints");
    auto orchestrator = serialize_team_plan(testing::sample_plan());
    orchestrator.at("items").as_array()[0].as_object()["assigneeMemberId"] = testing::ORCHESTRATOR_ID;
    auto bad_id = serialize_team_plan(testing::sample_plan());
    bad_id.at("items").as_array()[0].as_object()["id"] = "has space";
    auto extra = plan;
    extra.as_object()["notes"] = "x";

    testing::TempDir folder;
    std::ofstream(folder.path() / "schema.json") << to_json_text(*schema);
    boost::json::array samples{plan, serialize_team_plan(four), missing_hints, orchestrator, bad_id, extra};
    std::ofstream(folder.path() / "samples.json") << to_json_text(samples);
    const std::string check =
        "import json, jsonschema, sys\n"
        "schema = json.load(open('schema.json'))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "validator = jsonschema.Draft202012Validator(schema)\n"
        "print(''.join('1' if validator.is_valid(s) else '0' for s in json.load(open('samples.json'))))\n";
    auto output = run_process(QM_PYTHON3, {"-c", check}, process_request_new(folder.path()), new_cancel_flag());
    ASSERT_TRUE(output) << (output ? "" : output.error().output.stderr_text);
    EXPECT_EQ(output->stdout_text, "100000\n");
}

TEST(PlanOutputSchema, NoSchemaForAnInvalidTeam)
{
    auto team = sample_team();
    team.members[1].enabled = false;
    EXPECT_FALSE(team_plan_output_schema(team));
}

}  // namespace
}  // namespace qm

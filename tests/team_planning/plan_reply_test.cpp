/*
 * Checks how a team plan is recovered from an orchestrator's raw reply, and where that reply text
 * is taken from. The parsing tests wrap the text form of one sample plan in noise, or break one
 * rule of it, and expect either an equal plan or a certain PlanningFailure. The file tests share a
 * fixture that writes the final output below a temporary folder. They show that this file's text
 * wins over the run's output chunks when both exist.
 */
#include "team_planning/plan_reply.h"

#include "support/temp_dir.h"
#include "teams/team_samples.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

// Changes the first item's assignee and nothing else, so passing the orchestrator's id gives a
// well-formed plan that breaks just the assignee rule.
std::string plan_text(const std::string& assignee = testing::WORKER_ID)
{
    auto plan = testing::sample_plan();
    plan.items[0].assignee_member_id = assignee;
    return team_plan_text(plan);
}

TEST(PlanReply, FindsThePlanInFreeOutput)
{
    auto team = testing::sample_team();
    // Serializing the text as a JSON string adds the quotes and escapes, so it can follow
    // "result": directly in the case below.
    auto escaped = boost::json::serialize(boost::json::value(plan_text()));
    struct Case {
        const char* name;
        std::string reply;
    };
    // The colour case cuts the plan after 20 bytes, which puts the line break inside the plan text
    // itself, and the parsed plan must still equal the sample.
    const Case cases[] = {
        {"prose around it", "Here is the plan:\n" + plan_text() + "\nThanks."},
        {"as a string value", "{\"result\":" + escaped + "}"},
        {"colour codes and line breaks",
         "\x1b[32m" + plan_text().substr(0, 20) + "\n" + plan_text().substr(20) + "\x1b[0m"},
        {"brace in quoted prose", "He said \"{ not json\" then " + plan_text()},
        {"terminal title sequence", "\x1b]0;title\x07" + plan_text()},
        {"plan inside an object with extra key", "{\"note\":1,\"plan\":" + plan_text() + "}"},
    };
    for (const auto& c : cases) {
        auto plan = parse_team_plan_reply(c.reply, team);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(*plan, testing::sample_plan()) << c.name;
    }
}

TEST(PlanReply, TakesTheFirstPlanAndRejectsByKind)
{
    auto team = testing::sample_team();
    auto second = testing::sample_plan();
    second.summary = "Second";
    auto first = parse_team_plan_reply(plan_text() + " " + team_plan_text(second), team);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->summary, "Build the parser");

    auto empty = R"({"summary":"s","items":[]})";
    auto cycle = testing::sample_plan();
    cycle.items.push_back(testing::sample_item("b"));
    // Both ids exist, so the loop work-1, b, work-1 is what makes this plan fail.
    cycle.items[0].depends_on = {"b"};
    cycle.items[1].depends_on = {"work-1"};
    // This plan has no items either, yet it is expected to be unreadable and not empty: an unknown
    // key outranks the missing items.
    auto extra_key = std::string(R"({"summary":"s","items":[],"notes":"x"})");
    struct Case {
        std::string reply;
        PlanningFailure kind;
    };
    const Case cases[] = {
        {"no plan here", PlanningFailure::unreadable},
        {empty, PlanningFailure::empty},
        {plan_text(testing::ORCHESTRATOR_ID), PlanningFailure::assignee},
        {team_plan_text(cycle), PlanningFailure::dependency},
        {extra_key, PlanningFailure::unreadable},
        {std::string(MAX_PLAN_REPLY_BYTES + 1, ' '), PlanningFailure::unreadable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_team_plan_reply(c.reply, team).error(), c.kind) << c.reply.substr(0, 60);
}

class FinalOutputFile : public ::testing::Test {
protected:
    const std::string run_id = "55555555-5555-4555-8555-555555555555";
    std::filesystem::path file() const
    {
        return folder.path() / "agent-sessions" / run_id / "quillmarrow-final-output.json";
    }
    void SetUp() override { std::filesystem::create_directories(file().parent_path()); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Opening it also truncates what an earlier call wrote.
    void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    testing::TempDir folder;
};

TEST_F(FinalOutputFile, ReadsOnlyWhatItShould)
{
    // Surrounding whitespace comes back unchanged, while a file of nothing but whitespace, as
    // below, counts as no output.
    write("  {\"a\":1}\n");
    EXPECT_EQ(read_final_output_file(folder.path(), run_id), "  {\"a\":1}\n");
    EXPECT_FALSE(read_final_output_file(folder.path(), "not-a-uuid"));
    write("   \n");
    EXPECT_FALSE(read_final_output_file(folder.path(), run_id));
    // These two bytes are not valid UTF-8.
    write("\xff\xfe");
    EXPECT_FALSE(read_final_output_file(folder.path(), run_id));
    write(std::string(MAX_PLAN_REPLY_BYTES + 1, 'x'));
    EXPECT_FALSE(read_final_output_file(folder.path(), run_id));

    std::filesystem::remove(file());
    // The link's target holds a readable plan, so the refusal comes from the link and not from the
    // content.
    std::ofstream(folder.path() / "elsewhere.json") << plan_text();
    std::filesystem::create_symlink(folder.path() / "elsewhere.json", file());
    EXPECT_FALSE(read_final_output_file(folder.path(), run_id));
}

TEST_F(FinalOutputFile, ReplyFallsBackToOutputAfterTheMark)
{
    AgentRun run;
    run.id = run_id;
    for (std::int64_t sequence : {1, 2, 3}) {
        RunOutputChunk chunk;
        chunk.sequence = sequence;
        chunk.text = "line " + std::to_string(sequence);
        run.output.push_back(chunk);
    }
    EXPECT_EQ(orchestrator_reply_text(folder.path(), run, std::nullopt), "line 1\nline 2\nline 3");
    // The mark is exclusive: with 2, chunks 1 and 2 are dropped and chunk 3 is left.
    EXPECT_EQ(orchestrator_reply_text(folder.path(), run, 2), "line 3");
    write("final");
    EXPECT_EQ(orchestrator_reply_text(folder.path(), run, 2), "final");
}

}  // namespace
}  // namespace qm

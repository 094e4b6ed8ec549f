/*
 * Runs planning from a stored team run to its final status, with the orchestrator's replies
 * scripted by turn number. Tests set up replies and holds before the turn that uses them, start
 * planning, wait for it to end, and then reload the run, because the database holds the outcome.
 * The first group covers repair, failure, cancelling and guidance during planning. The second
 * starts from a run awaiting approval and drives the revise and approve commands, replacing the
 * spawn_team_run_thread hook so that approval can be tested without executing the plan.
 */
#include "team_planning/team_planning.h"

#include "team_commands/orchestrator_message_commands.h"
#include "team_commands/plan_commands.h"
#include "team_planning/guidance_delivery.h"
#include "team_planning/plan_reply.h"
#include "teams/team_fixture.h"

#include "common/log.h"

#include <boost/json/serialize.hpp>

#include <atomic>

namespace qm {
namespace {

using testing::plan_reply;

class TeamPlanning : public testing::TeamTest {
protected:
    // Stores the run first, since planning is started by its id. The returned value is the state
    // from before planning, so tests use its id to load the later state.
    TeamRun start_run(const TeamSummary& team, const std::string& goal = "Add a parser")
    {
        auto run = insert_team_run(database(), goal, team, workspace_id_);
        EXPECT_TRUE(run);
        EXPECT_EQ(spawn_team_planning(*services_, run->id, workspace(), std::nullopt), TeamThreadStart::started);
        return *run;
    }
    WorkspaceSummary workspace()
    {
        WorkspaceSummary summary;
        summary.id = workspace_id_;
        summary.path = repository_->string();
        return summary;
    }
};

TEST_F(TeamPlanning, RepairsARejectedReplyOnceInTheSameSession)
{
    auto team = store_team();
    // The first reply is a well-formed plan that assigns work to the orchestrator, so it is
    // rejected by the assignee rule and not as unreadable. The second has prose before the plan,
    // which the parser accepts.
    orchestrator_reply(1, plan_reply(testing::ORCHESTRATOR_ID));
    orchestrator_reply(2, "Fixed:\n" + plan_reply());
    auto run = wait_for_planning(start_run(team).id);
    EXPECT_EQ(run.status, TeamRunStatus::awaiting_approval) << run.error.value_or("");
    ASSERT_TRUE(run.plan);
    EXPECT_EQ(run.plan->items[0].assignee_member_id, testing::WORKER_ID);
    EXPECT_TRUE(turn_prompt(1).starts_with("You are the fixed team orchestrator."));
    EXPECT_TRUE(turn_prompt(2).starts_with("The previous planning draft was rejected by Quillmarrow validation.\n"
                                           "The previous plan used an invalid assigneeMemberId."));
    // The repair resumes the orchestrator's run, read-only, with the schema.
    auto repair = read_file(orchestrator_dir() / "turn-2.json");
    EXPECT_NE(repair.find("\"resume\""), std::string::npos);
    EXPECT_NE(repair.find("\"read-only\""), std::string::npos);
    EXPECT_NE(repair.find("quillmarrow-output-schema.json"), std::string::npos);
    // An accepted repair ends planning, so no further turn may begin.
    EXPECT_FALSE(turn_started(3));
}

TEST_F(TeamPlanning, FailsWithTheKindsMessageAfterTheRepair)
{
    auto team = store_team();
    orchestrator_reply(1, plan_reply(testing::ORCHESTRATOR_ID));
    // The repair breaks the same rule again. There is no second repair: the run fails with the
    // fixed message for that kind of failure.
    orchestrator_reply(2, plan_reply(testing::ORCHESTRATOR_ID));
    auto run = wait_for_planning(start_run(team).id);
    EXPECT_EQ(run.status, TeamRunStatus::failed);
    EXPECT_EQ(run.error, planning_failure_message(PlanningFailure::assignee));
    EXPECT_TRUE(run.completed_at);
}

TEST_F(TeamPlanning, AFailureThatCannotBeStoredIsLogged)
{
    auto team = store_team();
    orchestrator_reply(1, plan_reply(testing::ORCHESTRATOR_ID));
    orchestrator_reply(2, plan_reply(testing::ORCHESTRATOR_ID));
    // The trigger aborts just those updates that would set the status to failed. Other updates of
    // the run still work, so planning gets as far as storing its failure, and that one write is
    // refused.
    testing::exec(database(), "CREATE TRIGGER refuse_failure BEFORE UPDATE ON team_runs WHEN NEW.status = 'failed' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    testing::TempDir logs;
    ASSERT_TRUE(log::open_log_file(logs.path()));
    auto run = insert_team_run(database(), "Add a parser", team, workspace_id_);
    ASSERT_TRUE(run);
    std::atomic<bool> cancel{false};
    // Called directly instead of spawned, so planning is over when the call returns. The stored
    // status could not signal the end here, because it stays at planning.
    run_team_planning(*services_, run->id, workspace(), std::nullopt, cancel);
    EXPECT_EQ(load_team_run(run->id).status, TeamRunStatus::planning);
    auto logged = read_file(logs.path() / std::string(log::LOG_FILE_NAME));
    EXPECT_NE(logged.find("team run " + run->id + " could not be marked failed"), std::string::npos) << logged;
}

TEST_F(TeamPlanning, AnOrchestratorThatEditsFilesFails)
{
    auto team = store_team();
    // The scripted reply is a valid plan, so the failure below has to come from the edit that this
    // marker file asks for in turn 1.
    write_file(orchestrator_dir() / "edit-1", "");
    orchestrator_reply(1, plan_reply());
    auto run = wait_for_planning(start_run(team).id);
    EXPECT_EQ(run.status, TeamRunStatus::failed);
    EXPECT_EQ(run.error, "The team orchestrator could not produce a valid plan.");
}

TEST_F(TeamPlanning, StartsOnceAndKeepsACancelledRun)
{
    auto team = store_team();
    // The hold has to be in place before planning starts. Otherwise turn 1 could finish before the
    // second start and the cancellation, and neither would meet a planner at work.
    hold_turn(1);
    orchestrator_reply(1, plan_reply());
    auto run = start_run(team);
    EXPECT_EQ(spawn_team_planning(*services_, run.id, workspace(), std::nullopt), TeamThreadStart::already_active);
    ASSERT_TRUE(wait_until([&] { return turn_started(1); }));
    TeamRunUpdate cancel;
    cancel.status = TeamRunStatus::cancelled;
    // Written straight to the database while the turn is held. When the turn is released the
    // planner has a valid plan in hand, but it must leave the cancelled status alone and store
    // neither a plan nor an error.
    ASSERT_TRUE(update_team_run(database(), run.id, cancel));
    release_turn(1);
    auto after = wait_for_planning(run.id);
    EXPECT_EQ(after.status, TeamRunStatus::cancelled);
    EXPECT_FALSE(after.plan);
    EXPECT_FALSE(after.error);
}

TEST_F(TeamPlanning, GuidanceSentWhilePlanningContinuesTheTurn)
{
    auto team = store_team();
    hold_turn(1);
    // This reply holds no plan. Without waiting guidance it would be a rejected draft; here the
    // queued message decides what turn 2 is about.
    orchestrator_reply(1, "thinking");
    orchestrator_reply(2, plan_reply(testing::WORKER_ID, "Guided plan"));
    auto run = start_run(team);
    ASSERT_TRUE(wait_until([&] { return turn_started(1); }));
    // A started turn does not prove that the orchestrator's run id is stored yet, so the test
    // waits for both before it sends guidance.
    ASSERT_TRUE(wait_until([&] { return load_team_run(run.id).orchestrator_agent_run_id.has_value(); }));

    SendTeamMessageRequest send{TeamMessageDelivery::queued, "  use the lexer  ", run.id, std::nullopt};
    auto sent = send_team_orchestrator_message(*services_, send, DocumentForm::whole);
    ASSERT_TRUE(sent) << testing::outcome(sent);
    auto queued = load_team_run(run.id).orchestrator_messages;
    ASSERT_EQ(queued.size(), 1u);
    // The message was sent with spaces around it and is stored trimmed.
    EXPECT_EQ(queued[0].message, "use the lexer");
    EXPECT_EQ(queued[0].target_member_id, std::optional<std::string>(testing::ORCHESTRATOR_ID));
    // Released after the message is queued, so that the guidance is already waiting when turn 1
    // ends.
    release_turn(1);

    auto planned = wait_for_planning(run.id);
    EXPECT_EQ(planned.status, TeamRunStatus::awaiting_approval) << planned.error.value_or("");
    ASSERT_TRUE(planned.plan);
    EXPECT_EQ(planned.plan->summary, "Guided plan");
    // The whole prompt is the header and the message as one bullet. An exact match also shows that
    // no repair text was sent for the "thinking" reply.
    EXPECT_EQ(turn_prompt(2), std::string(GUIDANCE_HEADER) + "\n- use the lexer");
    EXPECT_EQ(planned.orchestrator_messages[0].status, TeamMessageStatus::delivered);
    EXPECT_TRUE(planned.orchestrator_messages[0].delivered_at);

    // After planning the orchestrator takes no guidance.
    EXPECT_EQ(testing::outcome(send_team_orchestrator_message(*services_, send, DocumentForm::whole)), "INVALID_STATE");
}

class PlanDecisions : public TeamPlanning {
protected:
    // A run awaiting approval of the sample plan.
    TeamRun planned_run(const TeamSummary& team)
    {
        // Planning uses up turn 1, so a test that goes on to revise must script its next reply as
        // turn 2.
        orchestrator_reply(1, plan_reply());
        auto run = wait_for_planning(start_run(team).id);
        EXPECT_EQ(run.status, TeamRunStatus::awaiting_approval);
        return run;
    }
};

TEST_F(PlanDecisions, ReviseOnceThenApprove)
{
    auto team = store_team();
    auto run = planned_run(team);
    std::vector<std::string> started;
    // Records the run id and reports a start without executing anything. The list then shows how
    // often an approval really reached the engine.
    services_->spawn_team_run_thread = [&](const TeamServices&, const std::string& id, const WorkspaceSummary&) {
        started.push_back(id);
        return TeamThreadStart::started;
    };

    // Feedback the planner cannot take is refused before anything is written.
    EXPECT_EQ(testing::outcome(revise_team_plan(*services_, {"ok", run.id}, DocumentForm::whole)), "INVALID_ARGUMENT");
    EXPECT_EQ(testing::outcome(revise_team_plan(*services_, {std::string(4001, 'f'), run.id}, DocumentForm::whole)),
              "INVALID_ARGUMENT");
    // A refused request must not use up a revision round, as this team has just one.
    EXPECT_EQ(load_team_run(run.id).revision_round, 0);

    // Scripted before the revise command, because that command can start turn 2 at once.
    orchestrator_reply(2, plan_reply(testing::WORKER_ID, "Revised plan"));
    ASSERT_EQ(testing::outcome(revise_team_plan(*services_, {"Split the parser", run.id}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_until([&] { return turn_started(2); }));
    EXPECT_TRUE(turn_prompt(2).find("User revision feedback:\nSplit the parser\n") != std::string::npos);
    auto revised = wait_for_planning(run.id);
    EXPECT_EQ(revised.status, TeamRunStatus::awaiting_approval) << revised.error.value_or("");
    EXPECT_EQ(revised.revision_round, 1);
    EXPECT_EQ(revised.plan->summary, "Revised plan");
    // The team allows one revision round.
    EXPECT_EQ(testing::outcome(revise_team_plan(*services_, {"Again please", run.id}, DocumentForm::whole)),
              "INVALID_STATE");

    // An edited plan goes through the same assignee rule as a planner's reply. The refusal leaves
    // the run open, so the approval after it can succeed.
    auto edited = *revised.plan;
    edited.items[0].assignee_member_id = testing::ORCHESTRATOR_ID;
    EXPECT_EQ(testing::outcome(approve_team_plan(*services_, {edited, run.id}, DocumentForm::whole)),
              "INVALID_ARGUMENT");
    // Without an edited plan, the stored one is approved as it is.
    ASSERT_EQ(testing::outcome(approve_team_plan(*services_, {std::nullopt, run.id}, DocumentForm::whole)), "ok");
    // One entry: the refused approval above started nothing.
    EXPECT_EQ(started, std::vector<std::string>{run.id});
    EXPECT_EQ(load_team_run(run.id).status, TeamRunStatus::executing);
    EXPECT_EQ(testing::outcome(approve_team_plan(*services_, {std::nullopt, run.id}, DocumentForm::whole)),
              "INVALID_STATE");
}

TEST_F(PlanDecisions, AnEditedPlanIsStoredOrRefusedNamingItsItemAndRule)
{
    auto team = store_team();
    auto run = planned_run(team);
    services_->spawn_team_run_thread = [](const TeamServices&, const std::string&, const WorkspaceSummary&) {
        return TeamThreadStart::started;
    };

    auto edited = *run.plan;
    // One byte is below the minimum of 3. The message counts items from 1, so items[0] is reported
    // as work item 1 together with its id.
    edited.items[0].instructions = "x";
    auto refused = approve_team_plan(*services_, {edited, run.id}, DocumentForm::whole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(boost::json::serialize(refused.error().to_json()),
              R"({"code":"INVALID_ARGUMENT","message":"The agent request is invalid. Work item 1 (id \"work-1\"): )"
              R"(the instructions must be 3 to 12,000 bytes, without control characters."})");
    // Reloaded to prove that the refusal changed neither the status nor the stored plan.
    auto unchanged = load_team_run(run.id);
    EXPECT_EQ(unchanged.status, TeamRunStatus::awaiting_approval);
    EXPECT_EQ(unchanged.plan, run.plan);

    // The same edited object is used again, so correcting the instructions is what makes it
    // acceptable. The new summary sets it apart from the planner's version.
    edited.items[0].instructions = "Write the parser with a lexer";
    edited.summary = "Edited plan";
    ASSERT_EQ(testing::outcome(approve_team_plan(*services_, {edited, run.id}, DocumentForm::whole)), "ok");
    auto approved = load_team_run(run.id);
    EXPECT_EQ(approved.status, TeamRunStatus::executing);
    EXPECT_EQ(approved.plan, std::optional<TeamPlan>(edited));
}

TEST_F(PlanDecisions, NeverLeavesARunWithoutItsThread)
{
    auto team = store_team();
    auto run = planned_run(team);
    // No engine: refused before any write.
    EXPECT_EQ(testing::outcome(approve_team_plan(*services_, {std::nullopt, run.id}, DocumentForm::whole)),
              "OPERATION_FAILED");
    // This case depends on the hook still being unset, so it has to come before the assignment
    // below.
    EXPECT_EQ(load_team_run(run.id).status, TeamRunStatus::awaiting_approval);

    // The engine cannot start: the approval is undone.
    services_->spawn_team_run_thread = [](const TeamServices&, const std::string&, const WorkspaceSummary&) {
        return TeamThreadStart::could_not_start;
    };
    EXPECT_EQ(testing::outcome(approve_team_plan(*services_, {std::nullopt, run.id}, DocumentForm::whole)),
              "OPERATION_FAILED");
    // The hook runs after the approval was recorded, so a failed start has to put the status back.
    // Otherwise the run would count as executing with nothing working on it.
    EXPECT_EQ(load_team_run(run.id).status, TeamRunStatus::awaiting_approval);

    // A run whose planner still works is refused before any write.
    ASSERT_TRUE(services_->active_team_runs().register_active_team_run(run.id));
    // The hook would still report that it could not start, which gives OPERATION_FAILED. Getting
    // INVALID_STATE instead shows that the active run is noticed first.
    EXPECT_EQ(testing::outcome(approve_team_plan(*services_, {std::nullopt, run.id}, DocumentForm::whole)),
              "INVALID_STATE");
    EXPECT_EQ(testing::outcome(revise_team_plan(*services_, {"Split it", run.id}, DocumentForm::whole)),
              "INVALID_STATE");
    // The test registered the run by hand, with no planner behind it to remove the entry, so it
    // does that itself.
    services_->active_team_runs().unregister_active_team_run(run.id);
    auto after = load_team_run(run.id);
    EXPECT_EQ(after.status, TeamRunStatus::awaiting_approval);
    EXPECT_EQ(after.revision_round, 0);
}

}  // namespace
}  // namespace qm

/*
 * Runs the team commands and the orchestrator message commands against a test database and
 * compares each answer, flattened to "ok" or an error code by `outcome`, with the expected one.
 * Many checks then read the stored rows back, so a right answer with wrong data still fails. Both
 * fixtures take their services, database and workspace from `TeamTest`. The message tests start
 * from `planning_run`, which builds the linked rows of a live run by hand. Within a test the steps
 * build on each other, so their order matters.
 */
#include "team_commands/team_commands.h"

#include "team_commands/orchestrator_message_commands.h"
#include "team_planning/guidance_delivery.h"
#include "teams/team_fixture.h"

namespace qm {
namespace {

using testing::outcome;

class TeamCommands : public testing::TeamTest {
protected:
    CreateTeamRequest create_request()
    {
        auto team = testing::sample_team(workspace_id_);
        // Fields are filled by position: the description comes first and the name fourth. Both are
        // padded with spaces so that the create test can see them stored trimmed.
        return CreateTeamRequest{"  Builds things ", std::nullopt, team.members,
                                 "  Builders  ",     team.policy,  workspace_id_};
    }
    // Has no WHERE clause, so the answer is only meaningful while a single team is stored. It
    // gives an empty string when the query yields no value.
    std::string only_team_id() { return testing::query_value(database(), "SELECT id FROM teams").value_or(""); }
};

TEST_F(TeamCommands, CreateUpdateRemove)
{
    auto created = create_team(*services_, create_request(), DocumentForm::whole);
    ASSERT_TRUE(created) << outcome(created);
    auto reply = testing::reply_value(*created);
    const auto& teams = reply.at("teams").as_array();
    ASSERT_EQ(teams.size(), 1u);
    EXPECT_EQ(teams[0].at("name").as_string(), "Builders");
    EXPECT_EQ(teams[0].at("description").as_string(), "Builds things");
    EXPECT_EQ(reply.at("teamBoards").as_array().size(), 1u);
    auto id = only_team_id();
    // Checking the start of the JSON pins that an absent `github` value is written as null rather
    // than left out.
    EXPECT_TRUE(
        testing::query_value(database(), "SELECT definition_json FROM teams")->starts_with("{\"github\":null,"));
    // SQLite answers a comparison with 1 or 0, so "1" means both timestamps are equal on a new
    // team.
    EXPECT_EQ(testing::query_value(database(), "SELECT created_at = updated_at FROM teams"), "1");

    auto bad = create_request();
    bad.members[1].id = "not-a-uuid";
    EXPECT_EQ(outcome(create_team(*services_, bad, DocumentForm::whole)), "INVALID_ARGUMENT");
    // Starts again from a good request, so the unknown workspace is the only thing left to refuse.
    bad = create_request();
    bad.workspace_id = "missing";
    EXPECT_EQ(outcome(create_team(*services_, bad, DocumentForm::whole)), "NOT_FOUND");

    auto request = create_request();
    UpdateTeamRequest update{"", std::nullopt, id, request.members, "Renamed", request.policy, workspace_id_};
    ASSERT_EQ(outcome(update_team_command(*services_, update, DocumentForm::whole)), "ok");
    EXPECT_EQ(testing::query_value(database(), "SELECT name FROM teams"), "Renamed");
    // The braced spelling of the same UUID does not match the stored id, and it is answered as an
    // unknown team, not as a malformed argument.
    update.id = "{" + id + "}";
    EXPECT_EQ(outcome(update_team_command(*services_, update, DocumentForm::whole)), "NOT_FOUND");

    // A team with an unfinished run stays.
    auto team = load_teams_by_ids(**lock_storage(database()), {id});
    ASSERT_TRUE(team);
    auto run = insert_team_run(database(), "Goal", team->front(), workspace_id_);
    ASSERT_TRUE(run);
    EXPECT_EQ(outcome(remove_team(*services_, {id}, DocumentForm::whole)), "INVALID_ARGUMENT");
    TeamRunUpdate done;
    done.status = TeamRunStatus::completed;
    ASSERT_TRUE(update_team_run(database(), run->id, done));
    // The same call that was refused above now passes, since only the run's status changed. The
    // final count shows that the run row outlives its team.
    ASSERT_EQ(outcome(remove_team(*services_, {id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(outcome(remove_team(*services_, {id}, DocumentForm::whole)), "NOT_FOUND");
    EXPECT_EQ(testing::query_value(database(), "SELECT COUNT(*) FROM team_runs"), "1");
}

class TeamMessages : public testing::TeamTest {
protected:
    // A planning run whose orchestrator run is live (held in its first turn).
    TeamRun planning_run()
    {
        auto team = store_team();
        // The rows are inserted in the order of their links: the task needs the run's id and the
        // agent run needs the task's. The run can point back at its agent run only through a later
        // update.
        auto run = insert_team_run(database(), "Goal", team, workspace_id_);
        EXPECT_TRUE(run);
        auto task = insert_task_row(database(), "Goal", workspace_id_, run->id);
        auto agent = insert_agent_run_row(database(), task->id, AgentKind::codex, std::nullopt, std::nullopt,
                                          std::nullopt);
        TeamRunUpdate update;
        update.orchestrator_agent_run_id = std::optional<std::string>(agent->id);
        // Sets the status straight in the table, so the run counts as live without any agent
        // process being started.
        testing::exec(database(), "UPDATE agent_runs SET status = 'running' WHERE id = '" + agent->id + "'");
        // Returns the run as it is after the update. The copy from `insert_team_run` would lack
        // `orchestrator_agent_run_id`, which the delivery test dereferences.
        return **update_team_run(database(), run->id, update);
    }
    SendTeamMessageRequest send(const TeamRun& run, std::string message,
                                std::optional<std::string> target = std::nullopt)
    {
        return SendTeamMessageRequest{TeamMessageDelivery::queued, std::move(message), run.id, std::move(target)};
    }
};

TEST_F(TeamMessages, SendChecksAndLimits)
{
    auto run = planning_run();
    struct Case {
        SendTeamMessageRequest request;
        const char* answer;
    };
    auto immediate = send(run, "hi");
    immediate.delivery = TeamMessageDelivery::immediate;
    // A malformed target such as "worker" is an invalid argument, while well-formed worker ids are
    // refused for the state. Form feed is rejected, but tab, newline and UTF-8 text pass. Only the
    // last case is accepted, so exactly one message is stored afterwards.
    const Case cases[] = {
        {send(run, "   "), "INVALID_ARGUMENT"},
        {send(run, "a\fb"), "INVALID_ARGUMENT"},
        {send(run, "hi", "worker"), "INVALID_ARGUMENT"},
        {send(run, "hi", testing::SECOND_WORKER_ID), "INVALID_STATE"},
        {send(run, "hi", testing::WORKER_ID), "INVALID_STATE"},
        {immediate, "INVALID_STATE"},
        {send(run, "\tline\nbreak \xc3\xa9"), "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(send_team_orchestrator_message(*services_, c.request, DocumentForm::whole)), c.answer)
            << c.request.message;
    auto stored = testing::query_value(database(), "SELECT orchestrator_messages_json FROM team_runs");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("[{\"createdAt\":\""));
    EXPECT_NE(stored->find("\"deliveredAt\":null,\"delivery\":\"queued\",\"error\":null,\"id\":\""), std::string::npos);
    // A message sent without a target is stored under the orchestrator's id. The closing "}]" also
    // shows that it is the last element, so the refused cases left nothing after it.
    EXPECT_NE(stored->find("\"status\":\"queued\",\"targetMemberId\":\"11111111-1111-4111-8111-111111111111\"}]"),
              std::string::npos);

    // Counts from 1 because the table above already queued one message: 1 + 127 makes 128, and the
    // next send is refused.
    for (int i = 1; i < 128; ++i)
        ASSERT_EQ(outcome(send_team_orchestrator_message(*services_, send(run, "m"), DocumentForm::whole)), "ok") << i;
    EXPECT_EQ(outcome(send_team_orchestrator_message(*services_, send(run, "m"), DocumentForm::whole)),
              "INVALID_STATE");
}

TEST_F(TeamMessages, CancelOnlyQueuedMessages)
{
    auto run = planning_run();
    ASSERT_EQ(outcome(send_team_orchestrator_message(*services_, send(run, "first"), DocumentForm::whole)), "ok");
    auto id = load_team_run(run.id).orchestrator_messages[0].id;
    EXPECT_EQ(outcome(cancel_team_orchestrator_message(*services_, {"x", run.id}, DocumentForm::whole)),
              "INVALID_ARGUMENT");
    // A well-formed id that belongs to no message gives INVALID_STATE, the same answer as for a
    // message that is no longer queued.
    EXPECT_EQ(outcome(cancel_team_orchestrator_message(*services_, {testing::WORKER_ID, run.id}, DocumentForm::whole)),
              "INVALID_STATE");
    ASSERT_EQ(outcome(cancel_team_orchestrator_message(*services_, {id, run.id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(load_team_run(run.id).orchestrator_messages[0].status, TeamMessageStatus::cancelled);
    EXPECT_EQ(outcome(cancel_team_orchestrator_message(*services_, {id, run.id}, DocumentForm::whole)),
              "INVALID_STATE");
    // NOT_FOUND is the answer for an unknown run. The message is already cancelled here, so this
    // also shows that the missing run decides the answer before the message's state does.
    EXPECT_EQ(outcome(cancel_team_orchestrator_message(*services_, {id, testing::WORKER_ID}, DocumentForm::whole)),
              "NOT_FOUND");
}

// Delivery that cannot go on leaves no claimed message behind.
TEST_F(TeamMessages, ClaimedMessagesFailWhenDeliveryCannotGoOn)
{
    auto run = planning_run();
    // Sending accepts 19,400 characters, yet delivery later fails this message as too large. The
    // short one after it shows that one oversized message does not decide the error of the next.
    ASSERT_EQ(outcome(
                  send_team_orchestrator_message(*services_, send(run, std::string(19'400, 'a')), DocumentForm::whole)),
              "ok");
    ASSERT_EQ(outcome(send_team_orchestrator_message(*services_, send(run, "short"), DocumentForm::whole)), "ok");
    // Loaded before the status change below, so the turn carries the agent run as it was while
    // running, although its row then says completed.
    auto agent = lock_and_load_agent_run(database(), *run.orchestrator_agent_run_id);
    auto task = lock_and_load_task(database(), (*agent)->task_id);
    WorkspaceSummary workspace;
    workspace.id = workspace_id_;
    workspace.path = repository_->string();
    // The run never got a worktree: its session cannot be resumed.
    testing::exec(database(), "UPDATE agent_runs SET status = 'completed'");
    GuidanceTurn turn{run.id, testing::ORCHESTRATOR_ID, **agent, **task, workspace, std::nullopt, true};
    // This local hides the `outcome` helper for the rest of the test, so calls to the helper have
    // to come before it.
    auto outcome = deliver_queued_guidance(*services_, turn);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<NothingDelivered>(*outcome));
    auto messages = load_team_run(run.id).orchestrator_messages;
    // Each message keeps its own reason: the first fails for its size, the second because the
    // session is gone. Neither is left queued, which is why the second delivery finds nothing to
    // do.
    EXPECT_EQ(messages[0].status, TeamMessageStatus::failed);
    EXPECT_EQ(messages[0].error, GUIDANCE_TOO_LARGE);
    EXPECT_EQ(messages[1].status, TeamMessageStatus::failed);
    EXPECT_EQ(messages[1].error, GUIDANCE_SESSION_GONE);
    // Nothing queued for the member: nothing is written.
    auto again = deliver_queued_guidance(*services_, turn);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<NothingDelivered>(*again));
}

}  // namespace
}  // namespace qm

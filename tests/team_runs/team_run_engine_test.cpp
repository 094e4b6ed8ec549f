// Team runs carried out by real agent runs of fake worker programs in real
// worktrees: waves, blocked and retried work, review decisions, the pull
// request, apply behind a checkpoint, cancel and clean-up.

#include "team_run_fixture.h"

#include "git/checkpoints.h"
#include "team_commands/orchestrator_message_commands.h"
#include "team_planning/guidance_delivery.h"
#include "team_runs/team_executor.h"

#include <boost/json/parse.hpp>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so that a single comparison covers both and a failed
// one prints the error code that came back.
template <class Reply>
std::string code(const Result<Reply, CommandError>& result)
{
    return result ? "ok" : result.error().code;
}

// A fake `gh` first on PATH that records its arguments and answers from files.
void install_fake_gh(const fs::path& bin, const fs::path& answers)
{
    // Without an overwrite option copy_file throws when the target exists, so this can run only
    // once for each bin directory.
    fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "git" / "fake-gh", bin / "gh");
    ::chmod((bin / "gh").c_str(), 0755);
    ::setenv("FAKE_GH_DIR", answers.c_str(), 1);
    // The 9 at the end of this address is the number the test later expects in the reply.
    write_file(answers / "create.out", "https://github.com/acme/widgets/pull/9\n");
    // An empty JSON list, so no existing pull request is reported.
    write_file(answers / "list.out", "[]");
}

// Relies on Linux's /proc. A process that has ended but was not yet reaped by its parent still has
// an entry there and counts as alive.
bool process_alive(std::int64_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Gives these tests a suite name of their own; the set-up comes from TeamRunTest.
class TeamRunEngine : public TeamRunTest {};

// One run is taken through its whole life, and each step starts from the state the step before it
// left: blocked, retried, rejected, repaired, confirmed, published, applied and cleaned up. The
// steps cannot be reordered, and the checks that would make later ones meaningless are ASSERTs.
TEST_F(TeamRunEngine, FiveItemsInThreeWavesFromBlockedThroughReviewToPullRequestAndApply)
{
    // a and b, then c (after a) and d (after b), then e (after c and d).
    auto run_id = make_run(plan({{"a", {}}, {"b", {}}, {"c", {"a"}}, {"d", {"b"}}, {"e", {"c", "d"}}}));
    // The marks have to exist before approve starts the thread, or a worker could run past the
    // point where it looks for them.
    mark("fail-d");
    mark("hold-a");
    mark("hold-b");
    approve(run_id);
    // Two workers at once: both of the first wave run before either ends.
    ASSERT_TRUE(wait_for_log("start a"));
    // a is still held at this point, so seeing b start proves that the two overlap.
    ASSERT_TRUE(wait_for_log("start b"));
    EXPECT_EQ(status(run_id), "executing");
    unmark("hold-a");
    unmark("hold-b");
    ASSERT_TRUE(wait_idle(run_id));

    auto blocked = load(run_id);
    EXPECT_EQ(status(run_id), "blocked");
    // A failure in d does not stop c, which needs only a. e needs both c and d, so it stays queued
    // instead of failing or being cancelled, and can still run after a retry.
    EXPECT_EQ(items(run_id), "a=completed,b=completed,c=completed,d=failed,e=queued");
    EXPECT_EQ(blocked.error, WORKER_FAILED_ERROR);
    // Blocked is a pause and not an end, so no completion time is set.
    EXPECT_FALSE(blocked.completed_at);
    ASSERT_TRUE(blocked.integration_worktree_path);
    const fs::path integration = *blocked.integration_worktree_path;
    EXPECT_EQ(integration, data() / "worktrees" / "team-worktrees" / workspace_id_ / run_id);
    // The integration branch is named after the first 8 characters of the run id.
    EXPECT_EQ(git(integration, {"rev-parse", "--abbrev-ref", "HEAD"}),
              "quillmarrow/team/" + run_id.substr(0, 8) + "\n");
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM events WHERE type = 'team.run.blocked'"), "1");

    // The blocked item is retried on the same run and integration worktree.
    unmark("fail-d");
    ASSERT_EQ(code(retry_blocked_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    // The retry starts a thread without going through approve, so the id is listed here for
    // TearDown to wait on. Listing it twice does no harm: waiting for an idle run returns at once.
    started_.push_back(run_id);
    ASSERT_TRUE(wait_idle(run_id));
    auto reviewed = load(run_id);
    ASSERT_EQ(status(run_id), "awaiting-review") << reviewed.error.value_or("");
    EXPECT_EQ(items(run_id), "a=completed,b=completed,c=completed,d=completed,e=completed");
    EXPECT_EQ(reviewed.final_summary, "All worker changes are integrated and ready for review.");
    // The retry keeps the worktree, and with it the work of a, b and c that was already
    // integrated.
    EXPECT_EQ(*reviewed.integration_worktree_path, integration.string());
    // Dependent items ran after what they depend on was integrated.
    auto order = log();
    EXPECT_LT(order.find("end a"), order.find("start c"));
    // Read this from the inside out: the first "end d" belongs to the failed attempt, the next
    // "start d" to the retry, and the "end d" after that to the end of the retry. It is this last
    // one that has to come before e starts; the first match alone would prove it only for the
    // failed attempt.
    EXPECT_LT(order.find("end d\n", order.find("start d\n", order.find("end d"))), order.find("start e"));
    // Empty porcelain output means that nothing is left uncommitted in the integration worktree.
    EXPECT_EQ(git(integration, {"status", "--porcelain"}), "");

    auto review = review_team_run(*team_services_, {run_id});
    ASSERT_TRUE(review) << code(review);
    // Each of the five items wrote one file of its own.
    EXPECT_EQ(review->files.size(), 5u);
    EXPECT_TRUE(review->can_apply);
    auto file = get_team_run_file(*team_services_, {run_id, "c.txt"});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, "c\n");
    auto diff = get_team_run_diff(*team_services_, {run_id, "a.txt"});
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->run_content, "a\n");
    // a.txt does not exist in the base, and the diff shows that as empty content instead of an
    // error.
    EXPECT_EQ(diff->base_content, "");
    EXPECT_EQ(code(get_team_run_diff(*team_services_, {run_id, "missing.txt"})), "OPERATION_FAILED");

    // Rejected once: the last completed item is repaired on top of the result.
    EXPECT_EQ(code(reject_team_review(*team_services_, {run_id, "ok"}, DocumentForm::whole)), "INVALID_ARGUMENT");
    // The same command refused "ok" as too short. This feedback passes, and its outer blanks are
    // gone by the time it reaches the instructions checked below.
    ASSERT_EQ(code(reject_team_review(*team_services_, {run_id, "  e needs a second line \n"}, DocumentForm::whole)),
              "ok");
    started_.push_back(run_id);
    ASSERT_TRUE(wait_idle(run_id));
    ASSERT_EQ(status(run_id), "awaiting-review") << load(run_id).error.value_or("");
    // The first line is still there, so the repair worked on the integrated result and did not
    // start again from the base.
    EXPECT_EQ(read_file(integration / "e.txt"), "e\nrepaired\n");
    EXPECT_TRUE(load(run_id).work_items.back().instructions.ends_with(
        "rerun relevant checks before finishing:\ne needs a second line"));

    // Then confirmed, published and applied.
    ASSERT_EQ(code(confirm_team_review(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(status(run_id), "ready-to-apply");
    // The first confirmation moved the run out of awaiting-review, so a second one finds the wrong
    // state.
    EXPECT_EQ(code(confirm_team_review(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");

    install_fake_gh(bin(), team_dir());
    auto pull_request = create_team_run_pull_request(*team_services_, {run_id}, DocumentForm::whole);
    ASSERT_TRUE(pull_request) << code(pull_request);
    EXPECT_EQ(pull_request->pull_request.number, 9u);
    // The published branch has another name than the integration branch but has to point at the
    // same commit.
    const std::string branch = "quillmarrow/builders/" + run_id.substr(0, 8);
    EXPECT_EQ(git(remote_, {"rev-parse", branch}), git(integration, {"rev-parse", "HEAD"}));
    // The default prompt of make_run has two lines, and only the first becomes the title. The
    // recorded arguments stand one to a line, so the newline after the title proves that "with
    // care" is not part of it.
    EXPECT_NE(read_file(team_dir() / "create.args").find("--head\n" + branch + "\n--title\nAdd the five files\n"),
              std::string::npos);

    // Leaves an uncommitted file in the user's repository, so the result is applied next to work
    // that is not part of the run.
    write_file(*repository_ / "notes.txt", "my own notes\n");
    auto applied = apply_team_run(*team_services_, {run_id}, DocumentForm::whole);
    ASSERT_TRUE(applied) << code(applied);
    EXPECT_EQ(applied->outcome, "applied");
    EXPECT_EQ(status(run_id), "completed");
    for (const auto* name : {"a", "b", "c", "d"})
        EXPECT_EQ(read_file(*repository_ / (std::string(name) + ".txt")), std::string(name) + "\n");
    EXPECT_EQ(read_file(*repository_ / "e.txt"), "e\nrepaired\n");
    auto checkpoints = list_git_checkpoints(GitWorkspace{workspace_id_, repository_->string()}, new_cancel_flag());
    ASSERT_TRUE(checkpoints);
    ASSERT_EQ(checkpoints->size(), 1u);
    EXPECT_EQ(checkpoints->front().label, "Before applying team run " + run_id.substr(0, 8));
    // The run is completed now, so applying again is refused and cannot write the files a second
    // time.
    EXPECT_EQ(code(apply_team_run(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");

    // Clean-up leaves no worktree, no branch and no process of the run.
    ASSERT_EQ(code(cleanup_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    // The main worktree is the first entry, at position 0. Searching from position 1 skips it, so
    // a further match would be a leftover worktree.
    EXPECT_EQ(git_text({"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos)
        << git_text({"worktree", "list"});
    // Both the integration branch and the workers' branches have to be gone from the local
    // repository.
    EXPECT_EQ(git_text({"branch", "--format=%(refname:short)"}), "main\n");
    EXPECT_FALSE(load(run_id).integration_worktree_path);
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM agent_runs WHERE cleaned_at IS NULL"), "0");
    // SQLite's group_concat gives NULL when no row matches, so an empty optional means that no run
    // still has a pid. When some do, the message lists them.
    auto pids = query_value(database(), "SELECT group_concat(pid) FROM agent_runs WHERE pid IS NOT NULL");
    EXPECT_FALSE(pids) << *pids;
    // Clean-up can be repeated: with nothing left to remove it still succeeds.
    ASSERT_EQ(code(cleanup_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
}

// Guidance queued for a busy worker continues the worker's session when it
// finishes, before its changes are integrated.
TEST_F(TeamRunEngine, GuidanceQueuedForABusyWorkerIsDeliveredWhenItFinishes)
{
    // The deleters do nothing because the fixture stays the owner of both objects. Sharing the
    // same active-run registry lets the message command and the run thread see the same runs.
    auto teams = std::make_shared<TeamServices>(std::shared_ptr<RunServices>(services_.get(), [](auto*) {}),
                                                std::shared_ptr<ActiveTeamRuns>(&team_services_->active_team_runs(),
                                                                                [](auto*) {}));
    // Connects the run thread to the guidance code. It is set before approve, so the hook is in
    // place when the worker finishes. An answer without a run is passed on as nullopt.
    team_services_->continue_worker_with_guidance =
        [&](const std::string& team_run_id, const std::string& member_id, const AgentRun& run, const AgentTask& task,
            const WorkspaceSummary& workspace, const std::atomic<bool>* stop) -> std::optional<AgentRun> {
        auto continued = continue_worker_with_guidance(*teams, team_run_id, member_id, run, task, workspace, stop);
        return continued ? std::optional<AgentRun>(std::move(*continued)) : std::nullopt;
    };
    auto run_id = make_run(plan({{"a", {}}}));
    // Keeps the worker busy until the message is stored; otherwise it could finish first and leave
    // nothing to continue.
    mark("hold-a");
    approve(run_id);
    ASSERT_TRUE(wait_for_log("start a"));
    SendTeamMessageRequest request;
    request.delivery = TeamMessageDelivery::queued;
    request.message = "Also write guided.txt";
    request.run_id = run_id;
    request.target_member_id = WORKER_ID;
    auto sent = send_team_orchestrator_message(*teams, request, DocumentForm::whole);
    ASSERT_TRUE(sent) << sent.error().code;
    // Released only after the message was accepted, which fixes the order the test is about.
    unmark("hold-a");
    ASSERT_TRUE(wait_idle(run_id));

    EXPECT_TRUE(wait_for_log("guided"));
    auto done = load(run_id);
    ASSERT_EQ(done.orchestrator_messages.size(), 1u);
    EXPECT_EQ(done.orchestrator_messages[0].status, TeamMessageStatus::delivered);
    EXPECT_TRUE(done.orchestrator_messages[0].delivered_at);
    EXPECT_EQ(items(run_id), "a=completed");
    ASSERT_TRUE(done.integration_worktree_path);
    // Both files are in the integration worktree, so the changes were taken over after the
    // continued session and not when the worker first finished.
    EXPECT_TRUE(fs::exists(fs::path(*done.integration_worktree_path) / "guided.txt"));
    EXPECT_TRUE(fs::exists(fs::path(*done.integration_worktree_path) / "a.txt"));
}

TEST_F(TeamRunEngine, CancellingInTheMiddleOfAWaveStopsItsWorkersAndCleansUp)
{
    // a and b form the first wave. c needs a, which is held, so c cannot have started when the
    // cancel arrives.
    auto run_id = make_run(plan({{"a", {}}, {"b", {}}, {"c", {"a"}}}));
    mark("hold-a");
    approve(run_id);
    ASSERT_TRUE(wait_for_log("start a"));
    ASSERT_TRUE(wait_for_log("start b"));
    // Collected before the cancel, while the records still hold the pids. Three things are checked
    // in turn for each item: the load worked, the run exists, and it has a pid.
    std::vector<std::int64_t> pids;
    for (const auto& item : load(run_id).work_items)
        if (item.agent_run_id)
            if (auto run = lock_and_load_agent_run(database(), *item.agent_run_id); run && *run && (*run)->pid)
                pids.push_back(*(*run)->pid);

    // 501 newer tasks of other work: the run's own tasks are still found.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) INSERT INTO tasks (id, "
        "workspace_id, prompt, status, created_at, updated_at) SELECT 'other-' || i, '" +
        workspace_id_ + "', 'other work', 'completed', '9999-01-01T00:00:00.000Z', '9999-01-01T00:00:00.000Z' FROM n");
    // Clean-up does not cancel by itself: a run that is still executing has to be stopped first.
    EXPECT_EQ(code(cleanup_team_run(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    ASSERT_EQ(code(cancel_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_idle(run_id));
    auto cancelled = load(run_id);
    EXPECT_EQ(status(run_id), "cancelled");
    // Cancelled is an end state, unlike blocked, so the completion time is set.
    EXPECT_TRUE(cancelled.completed_at);
    for (const auto& item : cancelled.work_items)
        EXPECT_NE(item.status, TeamWorkItemStatus::running) << item.id;
    // A worker that had just finished may roll its task up to completed.
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM tasks WHERE team_run_id = '" + run_id +
                                          "' AND status NOT IN ('cancelled', 'completed')"),
              "0")
        << *query_value(database(),
                        "SELECT group_concat(t.status || '/' || r.status) FROM tasks t JOIN agent_runs r ON "
                        "r.task_id = t.id");
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM agent_runs WHERE status NOT IN ('completed', 'failed', "
                                      "'cancelled')"),
              "0");
    // The processes may outlive the change of status for a moment, so each gets up to 10 seconds
    // to go, looked at again about every 20 ms.
    for (auto pid : pids) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process_alive(pid) && std::chrono::steady_clock::now() < deadline)
            services_->monitors().wait_until(services_->monitors().generation(),
                                             std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        EXPECT_FALSE(process_alive(pid)) << pid;
    }
    // Cancelling again changes nothing.
    auto completed_at = cancelled.completed_at;
    ASSERT_EQ(code(cancel_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    // The time of the first cancel is kept, which shows that the repeated command did not write
    // the record again.
    EXPECT_EQ(load(run_id).completed_at, completed_at);

    // The integration worktree lost from disk does not block clean-up.
    fs::remove_all(*cancelled.integration_worktree_path);
    ASSERT_EQ(code(cleanup_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    // The branch has to go too, although its worktree directory was deleted behind git's back.
    EXPECT_EQ(git_text({"branch", "--format=%(refname:short)"}), "main\n");
    EXPECT_EQ(git_text({"worktree", "list", "--porcelain"}).find("worktree ", 1), std::string::npos);
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM agent_runs WHERE cleaned_at IS NULL"), "0");
    // Removing deletes the stored run itself, where clean-up only took away its worktrees and
    // branches. A second removal therefore finds nothing.
    ASSERT_EQ(code(remove_team_run(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM team_runs"), "0");
    EXPECT_EQ(code(remove_team_run(*team_services_, {run_id}, DocumentForm::whole)), "NOT_FOUND");
}

TEST_F(TeamRunEngine, OverlappingWorkersBlockTheRunAndAPartialResultCanBeAccepted)
{
    auto run_id = make_run(plan({{"x", {}}, {"y", {}}}));
    // With these marks both workers write shared.txt. They run in the same wave, each in a
    // worktree of its own, so the clash shows up only on integration.
    mark("shared-x");
    mark("shared-y");
    approve(run_id);
    ASSERT_TRUE(wait_idle(run_id));
    auto blocked = load(run_id);
    ASSERT_EQ(status(run_id), "blocked");
    // x is integrated first and keeps its result; y then conflicts and becomes blocked, not
    // failed.
    EXPECT_EQ(items(run_id), "x=completed,y=blocked");
    EXPECT_EQ(blocked.error, WORKER_CONFLICT_ERROR);
    // The refused integration of y left x's content as it was, without conflict markers.
    EXPECT_EQ(read_file(fs::path(*blocked.integration_worktree_path) / "shared.txt"), "x\n");

    EXPECT_EQ(code(confirm_team_review(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    // Accepting gives up the blocked item and sends the rest to review, so y turns from blocked to
    // cancelled and the run's error is cleared.
    ASSERT_EQ(code(accept_blocked_team_result(*team_services_, {run_id}, DocumentForm::whole)), "ok");
    auto accepted = load(run_id);
    EXPECT_EQ(status(run_id), "awaiting-review");
    EXPECT_EQ(items(run_id), "x=completed,y=cancelled");
    EXPECT_EQ(accepted.final_summary, "Partial result ready for review. 1 work item integrated successfully; 1 "
                                      "blocked work item omitted from this handoff.");
    EXPECT_EQ(accepted.work_items[1].summary,
              "Skipped when the user chose to review the successfully integrated work.");
    EXPECT_FALSE(accepted.error);
    EXPECT_EQ(code(accept_blocked_team_result(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
}

TEST_F(TeamRunEngine, CommandsRefuseBadIdsMissingRunsAndWrongStates)
{
    auto run_id = make_run(plan({{"a", {}}}));
    for (const auto& id : {std::string("nope"), std::string("")}) {
        EXPECT_EQ(code(cancel_team_run(*team_services_, {id}, DocumentForm::whole)), "INVALID_ARGUMENT");
        EXPECT_EQ(code(review_team_run(*team_services_, {id})), "INVALID_ARGUMENT");
        EXPECT_EQ(code(create_team_run_pull_request(*team_services_, {id}, DocumentForm::whole)), "INVALID_ARGUMENT");
    }
    // The same id in capitals passes the format check but matches no stored run: ids are compared
    // with case.
    auto upper = run_id;
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(code(confirm_team_review(*team_services_, {upper}, DocumentForm::whole)), "NOT_FOUND");
    // The run still waits for approval, and each command below needs another status.
    EXPECT_EQ(code(apply_team_run(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    EXPECT_EQ(code(review_team_run(*team_services_, {run_id})), "INVALID_STATE");
    // The path is checked before the status: "../x" is an invalid argument, while the acceptable
    // "a.txt" in the next line gets as far as the wrong state.
    EXPECT_EQ(code(get_team_run_file(*team_services_, {run_id, "../x"})), "INVALID_ARGUMENT");
    EXPECT_EQ(code(get_team_run_diff(*team_services_, {run_id, "a.txt"})), "INVALID_STATE");
    EXPECT_EQ(code(retry_blocked_team_run(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    EXPECT_EQ(code(accept_blocked_team_result(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    // This feedback is long enough, so only the status can be the reason for the refusal.
    EXPECT_EQ(code(reject_team_review(*team_services_, {run_id, "fine feedback"}, DocumentForm::whole)),
              "INVALID_STATE");
    EXPECT_EQ(code(create_team_run_pull_request(*team_services_, {run_id}, DocumentForm::whole)), "INVALID_STATE");
    EXPECT_EQ(code(start_team_run(*team_services_, {"not-a-uuid", "Do it", workspace_id_}, DocumentForm::whole)),
              "INVALID_ARGUMENT");

    // A run already owned by a thread is not started twice.
    auto workspace = load_workspace_for_agent_request(*services_, workspace_id_);
    // Registering by hand plays the part of a running thread. No thread will release the id
    // afterwards, so the test has to do it.
    ASSERT_TRUE(team_services_->active_team_runs().register_active_team_run(run_id));
    EXPECT_EQ(spawn_team_run_thread(team_services_, run_id, *workspace), TeamRunThreadStart::already_active);
    team_services_->active_team_runs().unregister_active_team_run(run_id);
}

TEST_F(TeamRunEngine, StartingAndRetryingAFinishedRunHandTheNewRunToThePlanner)
{
    std::vector<std::string> planned;
    auto start = [&](const std::string& prompt) {
        return start_team_run(*team_services_, {team().id, prompt, workspace_id_}, DocumentForm::whole);
    };
    // Without a planner no run is stored.
    EXPECT_EQ(code(start("  Build it  ")), "OPERATION_FAILED");
    // The missing planner is noticed before anything is written, so no run is left behind in
    // planning.
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM team_runs"), "0");
    // Only notes what it was given and reports success, so a new run stays in planning until the
    // test acts on it.
    team_services_->spawn_team_planning = [&](const std::string& run_id, const WorkspaceSummary& workspace) {
        planned.push_back(run_id + "@" + workspace.id);
        return true;
    };
    // A planner exists now, but the team is not stored yet.
    EXPECT_EQ(code(start("Build it")), "NOT_FOUND");
    auto stored = team();
    sql("INSERT INTO teams (id, workspace_id, name, definition_json, created_at, updated_at) VALUES ('" + stored.id +
        "', '" + workspace_id_ + "', 'Builders', '" + boost::json::serialize(team_definition_value(stored)) +
        "', 'x', 'x')");
    // The team can be found by now, so it is the two-letter prompt that is refused.
    EXPECT_EQ(code(start("ab")), "INVALID_ARGUMENT");
    ASSERT_EQ(code(start("  Build it  ")), "ok");
    ASSERT_EQ(planned.size(), 1u);
    // A run id is a UUID of 36 characters. The @ stands at index 36 and the workspace id starts at
    // 37.
    auto first = planned.front().substr(0, 36);
    EXPECT_EQ(planned.front().substr(37), workspace_id_);
    EXPECT_EQ(status(first), "planning");
    EXPECT_EQ(load(first).prompt, "Build it");
    EXPECT_EQ(query_value(database(), "SELECT json_extract(payload_json, '$.status') FROM events WHERE type = "
                                      "'team.run.started'"),
              "planning");

    // A cancelled run is restarted as a new run; the old one stays as it was.
    ASSERT_EQ(code(cancel_team_run(*team_services_, {first}, DocumentForm::whole)), "ok");
    // The same command that continues a blocked run in place starts a new one here, because a
    // cancelled run is finished.
    ASSERT_EQ(code(retry_blocked_team_run(*team_services_, {first}, DocumentForm::whole)), "ok");
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_NE(planned[1].substr(0, 36), first);
    EXPECT_EQ(status(first), "cancelled");
    EXPECT_EQ(status(planned[1].substr(0, 36)), "planning");
    // The event links the new run to the old one through retryOfRunId.
    EXPECT_EQ(query_value(database(), "SELECT json_extract(payload_json, '$.retryOfRunId') || ' ' || summary FROM "
                                      "events WHERE type = 'team.run.retried'"),
              first + " Cancelled agent swarm run restarted");
}

TEST_F(TeamRunEngine, AnExecutorThatCannotGoOnLeavesTheRunFailedWithItsItemsSettled)
{
    // A worker prompt over its budget stops the run before any task exists.
    auto run_id = make_run(plan({{"a", {}}, {"b", {"a"}}}), std::string(19'600, 'g'));
    approve(run_id);
    ASSERT_TRUE(wait_idle(run_id));
    auto failed = load(run_id);
    EXPECT_EQ(status(run_id), "failed");
    // a is the item that could not be started and fails; b was still waiting for it and is
    // cancelled. Neither may stay queued in a finished run.
    EXPECT_EQ(items(run_id), "a=failed,b=cancelled");
    EXPECT_EQ(failed.error, WORKER_FAILED_ERROR);
    EXPECT_TRUE(failed.completed_at);
    // b never ran but gets a finish time all the same.
    EXPECT_TRUE(failed.work_items[1].finished_at);
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM tasks"), "0");
    EXPECT_EQ(query_value(database(), "SELECT count(*) FROM events WHERE type = 'team.run.failed'"), "1");

    // A plan that names a member the team does not have never starts.
    auto broken = plan({{"x", {}}});
    // This is a well-formed UUID, so the missing member is at fault and not the format. make_run
    // stores the plan as it is, and the run fails once the thread takes it.
    broken.items[0].assignee_member_id = "99999999-9999-4999-8999-999999999999";
    auto second = make_run(broken);
    approve(second);
    ASSERT_TRUE(wait_idle(second));
    EXPECT_EQ(status(second), "failed");
    // The run fails before an integration worktree is recorded for it.
    EXPECT_FALSE(load(second).integration_worktree_path);
}

TEST(TeamRunDecisions, RepairInstructionsStayWithinTheirByteBudgetOnACharacterBoundary)
{
    std::string feedback = "Fix it";
    // The fixed text has 112 bytes and "Fix it" 6, so the tail takes 118 of the 12,000 bytes and
    // leaves 11,882 for the old instructions.
    auto suffix_size = std::string("\n\nUser browser review found a problem. Repair the integrated result and rerun "
                                   "relevant checks before finishing:\n")
                           .size() +
                       feedback.size();
    std::string instructions;
    // é takes two bytes in UTF-8, so 6,500 of them make 13,000 bytes, and a cut at an odd byte
    // would split a character.
    while (instructions.size() < 13'000)
        instructions += "é";
    auto repaired = repaired_instructions(instructions, feedback);
    EXPECT_LE(repaired.size(), 12'000u);
    EXPECT_TRUE(is_valid_utf8(repaired));
    // The extra 1 allows for the byte given up when the cut would fall inside an é.
    EXPECT_GE(repaired.size(), 12'000u - suffix_size - 1);
    EXPECT_TRUE(repaired.ends_with(feedback));
    // Blanks at the end of the old instructions are dropped before the tail, which brings its own
    // empty line.
    EXPECT_EQ(repaired_instructions("Do it  \n", feedback).substr(0, 7), "Do it\n\n");
    // Feedback that fills the budget alone leaves no room for the old instructions: "x" is gone
    // and the text starts with the tail.
    EXPECT_EQ(repaired_instructions("x", std::string(12'001, 'f')).substr(0, 2), "\n\n");

    // Each count chooses its own plural: 2 gives "items" and 1 gives "item".
    EXPECT_EQ(partial_review_summary(2, 1), "Partial result ready for review. 2 work items integrated successfully; 1 "
                                            "blocked work item omitted from this handoff.");
}

}  // namespace
}  // namespace qm::testing

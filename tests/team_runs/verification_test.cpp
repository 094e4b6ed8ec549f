/*
 * Runs verification on real worktrees with real npm and node, then reads the outcome back from the
 * database. The Verification class stands in for the application's services, joining a run store,
 * the registry of active verifications and a reply that can be made to fail. Most tests go through
 * run_verification and compare an error code or stored rows; the last two call the plan executor
 * and the output joiner directly. A recurring distinction is that failing checks are a stored
 * result, while an error code means the command itself could not do its work.
 */
#include "team_runs/verification.h"

#include "agents/agent_command.h"
#include "agents/agent_errors.h"
#include "run_review/run_evidence.h"
#include "run_review/run_fixture.h"
#include "support/wait.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// A small Node project whose checks are plain node scripts.
std::vector<std::pair<std::string, std::string>> node_project(bool broken)
{
    // The broken variant expects 2 + 2 to be 5 and exits with 3, a code that tests can tell from
    // an ordinary failure. The start script is there to show that not every script becomes a
    // check.
    return {
        {"package.json",
         R"({"name":"demo","version":"1.0.0","private":true,"scripts":{"test":"node test.js","lint":"node lint.js","start":"node app.js"}})"},
        {"app.js", "module.exports = (a, b) => a + b;\n"},
        {"lint.js", "console.log('lint clean');\n"},
        {"test.js", broken ? "const add = require('./app');\nif (add(2, 2) !== 5) { console.error('expected 5'); "
                             "process.exit(3); }\n"
                           : "const add = require('./app');\nif (add(2, 2) !== 4) process.exit(1);\n"
                             "console.log('1 passing');\n"},
    };
}

class Verification : public VerificationServices {
public:
    // The tree is held by reference and must outlive this object, so tests declare it first.
    explicit Verification(RunWorktree& tree) : tree_(tree), store(tree) {}

    Database& database() override { return store.database(); }
    ActiveVerificationRegistry& active_verifications() override { return registry; }
    Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                          DocumentForm) override
    {
        if (reply_fails)
            return tl::unexpected(CommandError{"OPERATION_FAILED", "The agent operation could not be completed."});
        return boost::json::value(workspace_id);
    }

    std::string run() { return code(run_verification(*this, store.run_id, DocumentForm::whole)); }
    static std::string code(const Result<boost::json::value, CommandError>& result)
    {
        return result ? "ok" : result.error().code;
    }
    // A missing value reads as the text "NULL", so tests can compare plain strings.
    std::string value(const std::string& sql) { return store.value(sql).value_or("NULL"); }
    std::string check(const std::string& id, const std::string& column)
    {
        // The check id alone is enough to find the row because a store here holds the checks of a
        // single run.
        return value("SELECT " + column + " FROM foundry_check_results WHERE check_id = '" + id + "'");
    }

    RunWorktree& tree_;
    RunStore store;
    ActiveVerificationRegistry registry;
    bool reply_fails = false;
};

TEST(RunVerification, APassingNodeProjectIsVerifiedWithItsDependencyStepAndScripts)
{
    RunWorktree tree(node_project(false));
    Verification v(tree);
    ASSERT_EQ(v.run(), "ok");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "passed");
    // Ordering by rowid shows the order in which the rows were stored, with the dependency step
    // ahead of the scripts. That step appears because the worktree has no node_modules.
    EXPECT_EQ(v.value("SELECT group_concat(check_id || '=' || status, ',') FROM (SELECT * FROM foundry_check_results "
                      "ORDER BY rowid)"),
              "dependencies=passed,lint=passed,test=passed");
    EXPECT_EQ(v.check("test", "command"), "npm run test");
    EXPECT_EQ(v.check("test", "exit_code"), "0");
    EXPECT_NE(v.check("test", "output").find("1 passing"), std::string::npos);
    EXPECT_EQ(v.check("dependencies", "command"), "npm install --ignore-scripts --package-lock=false");
    // The fingerprint is computed again after the checks have run, so the stored one must describe
    // the worktree as it now stands.
    EXPECT_EQ(v.value("SELECT fingerprint FROM foundry_verifications"), *compute_worktree_fingerprint(tree.worktree));
    EXPECT_NE(v.value("SELECT finished_at FROM foundry_verifications"), "NULL");
    EXPECT_FALSE(v.registry.is_active(v.store.run_id));
}

TEST(RunVerification, ABrokenProjectFailsTheVerificationNotTheCommand)
{
    RunWorktree tree(node_project(true));
    // An existing node_modules directory, even an empty one, makes the dependency step
    // unnecessary, which leaves the two checks counted below.
    fs::create_directory(tree.worktree / "node_modules");
    Verification v(tree);
    ASSERT_EQ(v.run(), "ok");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "failed");
    EXPECT_EQ(v.value("SELECT count(*) FROM foundry_check_results"), "2");
    EXPECT_EQ(v.check("lint", "status"), "passed");
    EXPECT_EQ(v.check("test", "status"), "failed");
    EXPECT_EQ(v.check("test", "exit_code"), "3");
    // The script writes this text with console.error, so the match proves that standard error is
    // captured too.
    EXPECT_NE(v.check("test", "output").find("expected 5"), std::string::npos);

    // Mended and run again: the verification, its fingerprint and its checks are replaced.
    write_file(tree.worktree / "test.js", "process.exit(0);\n");
    ASSERT_EQ(v.run(), "ok");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "passed");
    EXPECT_EQ(v.value("SELECT fingerprint FROM foundry_verifications"), *compute_worktree_fingerprint(tree.worktree));
}

TEST(RunVerification, RefusesRunsItCannotVerifyAndFailsAnEarlierVerificationWhenNothingCanRun)
{
    RunWorktree tree(node_project(false));
    Verification v(tree);
    // A run that has not finished yet cannot be verified.
    for (const auto& status : {"queued", "preparing", "running"}) {
        v.store.set(std::string("status = '") + status + "'");
        EXPECT_EQ(v.run(), "INVALID_STATE") << status;
    }
    v.store.set("status = 'hibernated', cleaned_at = 'x'");
    EXPECT_EQ(v.run(), "INVALID_STATE");
    // Text that is not an id at all is a bad argument, whereas a well-formed id that matches no
    // run is not found.
    EXPECT_EQ(Verification::code(run_verification(v, "nope", DocumentForm::whole)), "INVALID_ARGUMENT");
    EXPECT_EQ(Verification::code(run_verification(v, new_id(), DocumentForm::whole)), "NOT_FOUND");

    // A failed run may still be verified, so this state gets past the refusals above and reaches
    // the search for project files.
    v.store.set("status = 'failed', cleaned_at = NULL");
    // An earlier pass is stored first, so that the status read below shows it being overturned
    // when the project files are gone.
    v.store.verify("passed", "old", {{"test", "passed"}});
    fs::remove(tree.worktree / "package.json");
    auto missing = run_verification(v, v.store.run_id, DocumentForm::whole);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, NO_PROJECT_FILES_ERROR.message);
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "failed");
    EXPECT_FALSE(v.registry.is_active(v.store.run_id));

    // The dev script is not a check, and node_modules rules out a dependency step, so the plan
    // comes out empty.
    write_file(tree.worktree / "package.json", R"({"scripts":{"dev":"vite"}})");
    fs::create_directory(tree.worktree / "node_modules");
    auto nothing = run_verification(v, v.store.run_id, DocumentForm::whole);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, NO_VERIFICATION_CHECKS_ERROR.message);
    // A script whose value is a number makes the package file invalid, which is a different
    // refusal from having no checks.
    write_file(tree.worktree / "package.json", R"({"scripts":{"test":7}})");
    EXPECT_EQ(v.run(), "INVALID_ARGUMENT");
}

// The checks' verdict is evidence; failing to build the reply afterwards
// must not turn a passed verification into a failed one.
TEST(RunVerification, AReplyThatCannotBeBuiltKeepsTheComputedStatus)
{
    RunWorktree tree(node_project(false));
    fs::create_directory(tree.worktree / "node_modules");
    Verification v(tree);
    // The flag affects the reply alone, so the checks run and pass as usual before the error
    // appears.
    v.reply_fails = true;
    EXPECT_EQ(v.run(), "OPERATION_FAILED");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "passed");
    EXPECT_FALSE(v.registry.is_active(v.store.run_id));
}

TEST(RunVerification, CancellingDuringTheSecondCheckStopsItAndSkipsTheRest)
{
    // The checks run in the order check, lint, test. The first ends at once; the second creates a
    // file named started and then waits for two minutes, which leaves ample time to cancel while
    // it is running.
    RunWorktree tree({{"package.json", R"({"scripts":{"check":"node -e 0","lint":"node wait.js","test":"node -e 0"}})"},
                      {"wait.js", "require('fs').writeFileSync('started', '');\nsetTimeout(() => {}, 120000);\n"}});
    fs::create_directory(tree.worktree / "node_modules");
    Verification v(tree);
    // The verification blocks until its checks end, so it needs its own thread. The future is
    // declared after v and its destructor waits for that thread, so v stays alive long enough even
    // if the assertion below leaves the test early.
    auto running = std::async(std::launch::async, [&] { return v.run(); });
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(tree.worktree / "started"); }, std::chrono::seconds(60)));

    // A second verification of the same run is refused while the first runs.
    EXPECT_EQ(v.run(), "INVALID_STATE");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "running");
    EXPECT_EQ(Verification::code(cancel_verification(v, v.store.run_id, DocumentForm::whole)), "ok");
    // Waiting here comes before reading the rows, since the other thread may still be writing
    // them. A cancelled verification counts as a successful command.
    EXPECT_EQ(running.get(), "ok");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "cancelled");
    EXPECT_EQ(v.check("check", "status"), "passed");
    EXPECT_EQ(v.check("lint", "status"), "cancelled");
    // A check stopped midway is "cancelled", one that never started is "not-run".
    EXPECT_EQ(v.check("test", "status"), "not-run");
    // Cancelling when nothing runs changes nothing.
    EXPECT_EQ(Verification::code(cancel_verification(v, v.store.run_id, DocumentForm::whole)), "ok");
    EXPECT_EQ(v.value("SELECT status FROM foundry_verifications"), "cancelled");
}

TEST(RunVerification, ExecutorReportsTimeoutsAndUnresolvableExecutables)
{
    RunWorktree tree(std::vector<std::pair<std::string, std::string>>{
        {"package.json", R"({"scripts":{"slow":"node -e \"setTimeout(()=>{},60000)\""}})"}});
    auto spec = [](std::string id, std::string program, std::vector<std::string> arguments, std::uint64_t timeout) {
        VerificationCheckSpec check;
        check.check_id = id;
        check.label = id;
        check.command = program;
        check.command_spec = CheckCommand{program, std::move(arguments), program, timeout};
        return check;
    };
    // The script would end by itself after 60 seconds with exit code 0, so a failure without an
    // exit code shows that the limit of 400 stopped it.
    VerificationPlan plan{"run", "fp", {spec("slow", "npm", {"run", "--silent", "slow"}, 400)}};
    auto report = execute_verification_plan(plan, tree.worktree, new_cancel_flag());
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_EQ(report->outcomes[0].status, VerificationStatus::failed);
    EXPECT_FALSE(report->outcomes[0].exit_code);
    EXPECT_EQ(report->status, VerificationStatus::failed);

    // pnpm is not installed here; its check fails without stopping the command.
    if (!resolve_executable(std::nullopt, std::string("pnpm"), capture_agent_environment())) {
        VerificationPlan missing{"run", "fp", {spec("test", "pnpm", {"run", "test"}, 1000)}};
        auto outcome = execute_verification_plan(missing, tree.worktree, new_cancel_flag());
        ASSERT_TRUE(outcome);
        // With no process there is no output to keep, so this explanation is stored in its place.
        EXPECT_EQ(outcome->outcomes[0].output, "Quillmarrow could not resolve this Foundry check executable.");
        EXPECT_FALSE(outcome->outcomes[0].exit_code);
    }
    // A worktree that does not exist fails the whole call and gives no report, unlike a check that
    // cannot start.
    EXPECT_FALSE(execute_verification_plan(plan, tree.dir / "missing", new_cancel_flag()));
}

TEST(RunVerification, OutputIsJoinedAndCutOnACharacterBoundary)
{
    // The newline goes in only when both parts have text.
    EXPECT_EQ(combine_check_output("out", "err"), "out\nerr");
    EXPECT_EQ(combine_check_output("", "err"), "err");
    EXPECT_EQ(combine_check_output("out", ""), "out");
    // A three-byte character straddles the cut index.
    std::string text(524'253, 'a');
    text += "\xE2\x82\xAC";
    text += std::string(600'000 - text.size(), 'b');
    auto cut = combine_check_output(text, "");
    EXPECT_EQ(cut.size(), 524'253u + 34u);
    EXPECT_EQ(cut.substr(524'253), "\n[Output truncated by Quillmarrow]");
    // The notice counts toward the limit, so even a shortened output stays within it.
    EXPECT_LE(combine_check_output(std::string(600'000, 'x'), "y").size(), CHECK_OUTPUT_LIMIT);
}

}  // namespace
}  // namespace qm::testing

/*
 * Drives the agent run commands (apply, review, repair, file and diff) against real git
 * repositories and a real database, then checks the reply, the stored rows and the files on disk.
 * A test of a command builds a RunWorktree, then a RunStore over it, and edits files under the
 * worktree to play the run's part and under the repository to play the user's. The store is passed
 * to the command as its services, so what the command asks of the application ends up in the
 * fixture. Refusals are checked by error code and, for several applies, by the absence of changed
 * files and checkpoints.
 */
#include "run_review/review_commands.h"

#include "git/git_errors.h"
#include "run_review/apply_checkpoint.h"
#include "run_review/run_evidence.h"
#include "run_review/run_files.h"
#include "run_review/run_fixture.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The id is the one RunStore gives its workspace row, and the path is the top of the repository,
// so checkpoint calls made by a test address the workspace the apply worked on.
GitWorkspace workspace_of(const RunWorktree& tree) { return GitWorkspace{"ws", tree.repo.string()}; }

// The last field allows an apply without verification, so tests that record none still get past
// the evidence check. Tests about evidence build the request by hand with false there.
ApplyRunRequest apply_request(const RunStore& store, std::optional<ConflictStrategy> strategy = std::nullopt)
{
    return ApplyRunRequest{store.run_id, strategy, true};
}

// Folds success and failure into one string, so a single comparison covers both and a failed
// assertion can print the code.
template <class Reply>
std::string code(const Result<Reply, CommandError>& result)
{
    return result ? "ok" : result.error().code;
}

// Every case gets a fresh repository and store, applies once, then restores the checkpoint and
// compares the repository with its state just before the apply.
TEST(ApplyAgentRun, EachStrategyAppliesBehindACheckpointThatRestoresTheEarlierStateExactly)
{
    struct Case {
        std::optional<ConflictStrategy> strategy;
        bool conflict;
        std::string outcome;
        // Whether applied_at is set afterwards. The "conflicts" outcome leaves it null, so the run
        // does not count as applied.
        bool marked;
    };
    // With a conflict, no strategy stops at "conflicts", while keep_workspace and use_run both go
    // through. Without a conflict even abort applies, as there is nothing to abort for.
    for (const auto& c : std::vector<Case>{{std::nullopt, true, "conflicts", false},
                                           {ConflictStrategy::keep_workspace, true, "applied", true},
                                           {ConflictStrategy::use_run, true, "applied", true},
                                           {ConflictStrategy::abort, false, "applied", true},
                                           {ConflictStrategy::keep_workspace, false, "applied", true},
                                           {ConflictStrategy::use_run, false, "applied", true}}) {
        SCOPED_TRACE(c.outcome + (c.conflict ? " with a conflict" : " without conflicts"));
        // One file for each kind of change: shared.txt may change on both sides, run.txt changes
        // only in the run, and staged.txt only in the user's repository.
        RunWorktree tree({{"shared.txt", "base\n"}, {"run.txt", "r\n"}, {"staged.txt", "s\n"}});
        RunStore store(tree);
        write_file(tree.worktree / "shared.txt", "run version\n");
        write_file(tree.worktree / "run.txt", "run changed this\n");
        write_file(tree.worktree / "fresh.txt", "new from the run\n");
        // Both sides now replace the same single line of the base, which is what makes the
        // conflict. Otherwise the repository keeps "base" and the run's text can go in cleanly.
        if (c.conflict)
            write_file(tree.repo / "shared.txt", "user version\n");
        // The index receives one text and the working file then another, so the user's staged and
        // unstaged versions differ when the apply starts.
        write_file(tree.repo / "staged.txt", "user staged\n");
        git(tree.repo, {"add", "staged.txt"});
        write_file(tree.repo / "staged.txt", "user staged, then edited\n");
        write_file(tree.repo / "scratch.txt", "untracked user file\n");
        // Taken after the user's edits and before the apply, since this is the state the
        // checkpoint has to bring back.
        auto before = repository_state(tree.repo);

        auto reply = apply_agent_run(store, apply_request(store, c.strategy), DocumentForm::whole);
        ASSERT_TRUE(reply) << code(reply);
        EXPECT_EQ(reply->outcome, c.outcome);
        // A conflicting path is reported even when a strategy settled it: keep_workspace with a
        // conflict gives "applied" and still lists shared.txt.
        EXPECT_EQ(reply->conflicts, c.conflict ? std::vector<std::string>{"shared.txt"} : std::vector<std::string>{});
        // RunStore answers a snapshot request with the workspace id it was asked for, so "ws"
        // shows that the right workspace was used.
        EXPECT_EQ(reply->snapshot.value.as_string(), "ws");
        EXPECT_EQ(store.value("SELECT applied_at IS NOT NULL FROM agent_runs"), c.marked ? "1" : "0");
        // The event is recorded for a stopped apply too, with the outcome as its status.
        EXPECT_EQ(store.value("SELECT json_extract(payload_json, '$.status') FROM events WHERE type = "
                              "'agent.run.applied'"),
                  c.outcome);
        if (c.outcome != "conflicts") {
            EXPECT_EQ(read_file(tree.repo / "fresh.txt"), "new from the run\n");
            // keep_workspace holds on to the user's text only where there is a conflict. Without
            // one the user never changed shared.txt, so the run's version is expected under that
            // strategy as well.
            EXPECT_EQ(read_file(tree.repo / "shared.txt"), c.conflict && c.strategy == ConflictStrategy::keep_workspace
                                                               ? "user version\n"
                                                               : "run version\n");
        }

        // A checkpoint is expected for all six cases, including the one that stops at "conflicts".
        auto checkpoints = list_git_checkpoints(workspace_of(tree), new_cancel_flag());
        ASSERT_TRUE(checkpoints);
        ASSERT_EQ(checkpoints->size(), 1u);
        EXPECT_EQ(checkpoints->front().label, "Before applying agent run " + store.run_id.substr(0, 8));
        ASSERT_TRUE(restore_apply_checkpoint(workspace_of(tree), checkpoints->front().id, new_cancel_flag()));
        EXPECT_EQ(repository_state(tree.repo), before);
    }
}

// The steps build on one another: wrong status, no evidence, outdated evidence, then an apply that
// succeeds and so blocks the next one.
TEST(ApplyAgentRun, RefusesRunsThatAreNotReadyOrLackCurrentEvidence)
{
    RunWorktree tree;
    RunStore store(tree);
    write_file(tree.worktree / "new.txt", "n\n");

    // These requests allow an unverified run, so the refusal can come only from the status.
    for (const auto& status : {"hibernated", "failed", "cancelled", "running"}) {
        store.set(std::string("status = '") + status + "'");
        EXPECT_EQ(code(apply_agent_run(store, apply_request(store), DocumentForm::whole)), "INVALID_STATE") << status;
    }
    store.set("status = 'completed'");
    // The status is now right but no verification has been recorded, and this request does not
    // waive it.
    EXPECT_EQ(code(apply_agent_run(store, ApplyRunRequest{store.run_id, std::nullopt, false}, DocumentForm::whole)),
              "VERIFICATION_REQUIRED");

    // Evidence recorded for the worktree as it was: the run changed since.
    auto verified_at = compute_worktree_fingerprint(tree.worktree);
    ASSERT_TRUE(verified_at);
    store.verify("passed", *verified_at, {{"unit", "passed"}});
    write_file(tree.worktree / "later.txt", "changed after the checks passed\n");
    EXPECT_EQ(code(apply_agent_run(store, ApplyRunRequest{store.run_id, std::nullopt, false}, DocumentForm::whole)),
              "VERIFICATION_REQUIRED");
    // The refused apply also updates the store: the verification and its check were both recorded
    // as "passed" and now read "stale".
    EXPECT_EQ(store.value("SELECT status FROM foundry_verifications"), "stale");
    EXPECT_EQ(store.value("SELECT status FROM foundry_check_results"), "stale");
    EXPECT_FALSE(fs::exists(tree.repo / "new.txt"));
    EXPECT_TRUE(list_git_checkpoints(workspace_of(tree), new_cancel_flag())->empty());

    // The same outdated evidence no longer matters once the request allows an unverified run. The
    // second call fails because the first marked the run as applied.
    EXPECT_EQ(code(apply_agent_run(store, apply_request(store), DocumentForm::whole)), "ok");
    EXPECT_EQ(code(apply_agent_run(store, apply_request(store), DocumentForm::whole)), "INVALID_STATE");
    // An id that is not a UUID is rejected as an argument, whereas a well-formed id without a row,
    // as in the next check, is "NOT_FOUND".
    EXPECT_EQ(code(apply_agent_run(store, ApplyRunRequest{"not-a-uuid", std::nullopt, true}, DocumentForm::whole)),
              "INVALID_ARGUMENT");
    EXPECT_EQ(code(apply_agent_run(store, ApplyRunRequest{new_id(), std::nullopt, true}, DocumentForm::whole)),
              "NOT_FOUND");
}

TEST(ApplyAgentRun, ACurrentPassingVerificationIsEnough)
{
    RunWorktree tree;
    RunStore store(tree);
    write_file(tree.worktree / "new.txt", "n\n");
    // The fingerprint is taken after new.txt is written. Taken earlier it would not match the
    // worktree, and the apply would ask for verification again.
    store.verify("passed", *compute_worktree_fingerprint(tree.worktree), {{"unit", "passed"}});
    auto reply = apply_agent_run(store, ApplyRunRequest{store.run_id, std::nullopt, false}, DocumentForm::whole);
    ASSERT_TRUE(reply) << code(reply);
    EXPECT_EQ(reply->outcome, "applied");
    EXPECT_EQ(store.value("SELECT status FROM foundry_verifications"), "passed");
}

// The scratch index of the checkpoint before the apply is written in the
// data folder: a full one is named, and the run stays to be applied.
TEST(ApplyAgentRun, AFullDataFolderIsNamed)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    RunWorktree tree;
    RunStore store(tree);
    write_file(tree.worktree / "new.txt", "n\n");
    {
        // The inner block ends the life of scratch before the second apply, which then runs under
        // normal conditions.
        ScratchFoldersIn scratch(disk.path());
        disk.fill();
        auto refused = apply_agent_run(store, apply_request(store), DocumentForm::whole);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AGENT_OPERATION_DISK_FULL);
        EXPECT_EQ(std::string(refused.error().code), "OPERATION_FAILED");
        disk.make_room();
    }
    // Nothing reached the repository, and the same run applies once there is room, so the failure
    // did not mark it as applied.
    EXPECT_FALSE(fs::exists(tree.repo / "new.txt"));
    EXPECT_EQ(code(apply_agent_run(store, apply_request(store), DocumentForm::whole)), "ok");
}

// One link leading out of the worktree makes the whole run refused: the harmless new.txt must not
// arrive either, and neither a checkpoint nor an applied mark may remain.
TEST(ApplyAgentRun, RefusesWhatTheReviewRefusesBeforeTouchingTheWorkspace)
{
    RunWorktree tree;
    RunStore store(tree);
    qm::testing::TempDir outside;
    write_file(outside.path() / "secret.txt", "outside the worktree\n");
    write_file(tree.worktree / "new.txt", "n\n");
    fs::create_symlink(outside.path() / "secret.txt", tree.worktree / "leak.txt");
    // Establishes the premise that the review itself refuses this worktree, before the apply is
    // held to the same rule.
    ASSERT_FALSE(review_agent_run(store, {store.run_id}));

    EXPECT_EQ(code(apply_agent_run(store, apply_request(store), DocumentForm::whole)), "OPERATION_FAILED");
    // symlink_status looks at the link itself instead of following it, so a copied link would be
    // noticed whatever its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.repo / "leak.txt")));
    EXPECT_FALSE(fs::exists(tree.repo / "new.txt"));
    EXPECT_EQ(store.value("SELECT applied_at IS NULL FROM agent_runs"), "1");
    EXPECT_TRUE(list_git_checkpoints(workspace_of(tree), new_cancel_flag())->empty());
}

// Paths in a run count from the top of the repository, even if the workspace is a folder below it.
// app/main.c must land in repo/app/main.c, not repo/app/app/main.c, and top.txt changes although
// it lies outside the workspace folder.
TEST(ApplyAgentRun, AWorkspaceInsideItsRepositoryReceivesThePathsAtTheRepositoryTop)
{
    RunWorktree tree({{"app/main.c", "int main;\n"}, {"top.txt", "t\n"}});
    RunStore store(tree);
    store.set_workspace_path(tree.repo / "app");
    write_file(tree.worktree / "app/main.c", "int main(void);\n");
    write_file(tree.worktree / "top.txt", "changed at the top\n");
    auto reply = apply_agent_run(store, apply_request(store), DocumentForm::whole);
    ASSERT_TRUE(reply) << code(reply);
    EXPECT_EQ(read_file(tree.repo / "app/main.c"), "int main(void);\n");
    EXPECT_EQ(read_file(tree.repo / "top.txt"), "changed at the top\n");
    EXPECT_FALSE(fs::exists(tree.repo / "app/app"));
}

TEST(ApplyRunRequest, StrategyTextsAndDefaults)
{
    auto read = [](const std::string& json) { return record::read<ApplyRunRequest>(boost::json::parse(json)); };
    auto minimal = read(R"({"runId":"r"})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->conflict_strategy);
    EXPECT_FALSE(minimal->allow_unverified);
    EXPECT_EQ(read(R"({"runId":"r","conflictStrategy":"keep-workspace"})")->conflict_strategy,
              ConflictStrategy::keep_workspace);
    EXPECT_EQ(read(R"({"runId":"r","conflictStrategy":"use-run","allowUnverified":true})")->conflict_strategy,
              ConflictStrategy::use_run);
    // An explicit null reads like a missing field, while the unknown text on the next line fails
    // the whole request instead of falling back to no strategy.
    EXPECT_FALSE(read(R"({"runId":"r","conflictStrategy":null})")->conflict_strategy);
    EXPECT_FALSE(read(R"({"runId":"r","conflictStrategy":"overwrite"})"));
}

TEST(ReviewAgentRun, ShowsTheVerificationAsStaleOnceTheWorktreeMoved)
{
    RunWorktree tree;
    RunStore store(tree);
    write_file(tree.worktree / "new.txt", "one\ntwo\n");
    // One finished and one running check, because the two are treated differently when the
    // worktree changes.
    store.verify("failed", *compute_worktree_fingerprint(tree.worktree), {{"unit", "failed"}, {"lint", "running"}});

    auto current = review_agent_run(store, {store.run_id});
    ASSERT_TRUE(current) << code(current);
    ASSERT_TRUE(current->verification);
    EXPECT_EQ(current->verification->status, VerificationStatus::failed);
    // new.txt is not committed, yet its two lines count as additions.
    EXPECT_EQ(current->total_additions, 2);
    EXPECT_TRUE(current->can_apply);

    // The stored fingerprint now belongs to older content, so the next review has to report the
    // verification as stale.
    write_file(tree.worktree / "new.txt", "one\ntwo\nthree\n");
    auto moved = review_agent_run(store, {store.run_id});
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->verification);
    EXPECT_EQ(moved->verification->status, VerificationStatus::stale);
    const auto& checks = moved->verification->checks;
    // The finished check turns stale with the verification, but the running one keeps its status.
    EXPECT_EQ(checks[0].status, VerificationStatus::stale);
    EXPECT_EQ(checks[1].status, VerificationStatus::running);

    store.set("cleaned_at = 'x'");
    EXPECT_EQ(code(review_agent_run(store, {store.run_id})), "OPERATION_FAILED");
}

// Refused requests must send nothing, so the list of sent messages is checked as well as the
// codes. It holds one entry after the loop and still one at the end.
TEST(RepairAgentRun, SendsTheRepairPromptForAFailedCheckOnly)
{
    RunWorktree tree;
    RunStore store(tree);
    auto fingerprint = *compute_worktree_fingerprint(tree.worktree);
    store.verify("failed", fingerprint, {{"unit", "failed"}, {"lint", "passed"}, {"dependencies", "failed"}});

    struct Case {
        std::string check;
        std::string expected;
    };
    // A passed or unknown check is a wrong state, and "dependencies" needs manual review although
    // it failed. The 81-character id is one over the limit, and a dot is not allowed in an id.
    // Only "unit" results in a message.
    for (const auto& c : std::vector<Case>{{"lint", "INVALID_STATE"},
                                           {"unknown", "INVALID_STATE"},
                                           {"dependencies", "MANUAL_REVIEW_REQUIRED"},
                                           {std::string(81, 'a'), "INVALID_ARGUMENT"},
                                           {"has.dot", "INVALID_ARGUMENT"},
                                           {"unit", "ok"}})
        EXPECT_EQ(code(repair_agent_run(store, {store.run_id, c.check}, DocumentForm::whole)), c.expected) << c.check;
    ASSERT_EQ(store.sent.size(), 1u);
    EXPECT_EQ(store.sent[0].first, store.run_id);
    // "Unit tests" is the label RunStore::verify gives its checks, as are the command and exit
    // code looked for below.
    EXPECT_TRUE(store.sent[0].second.starts_with(
        "Foundry repair request: fix the failed Unit tests check in this existing isolated worktree.\n\n"));
    EXPECT_NE(store.sent[0].second.find("\nFailed command: npm test\nExit code: 1\n"), std::string::npos);

    store.set("status = 'running'");
    EXPECT_EQ(code(repair_agent_run(store, {store.run_id, "unit"}, DocumentForm::whole)), "INVALID_STATE");
    // Puts the status back so that the next refusal is due to the changed worktree alone.
    store.set("status = 'completed'");
    write_file(tree.worktree / "moved.txt", "the worktree changed\n");
    EXPECT_EQ(code(repair_agent_run(store, {store.run_id, "unit"}, DocumentForm::whole)), "INVALID_STATE");
    EXPECT_EQ(store.sent.size(), 1u);
}

TEST(RunFileAndDiff, AnswerFromTheWorktreeAndTheBaseCommit)
{
    // The length is given for pic.png because its bytes include a NUL, at which a plain string
    // literal would be cut off.
    RunWorktree tree(
        {{"src/app.ts", "let a = 1;\n"}, {"gone.md", "old text\n"}, {"pic.png", std::string("\x89P\0", 3)}});
    RunStore store(tree);
    write_file(tree.worktree / "src/app.ts", "let a = 2;\n");
    write_file(tree.worktree / "added.py", "print(1)\n");
    fs::remove(tree.worktree / "gone.md");
    write_file(tree.worktree / "pic.png", std::string("\x89P\0\1", 4));

    auto file = get_agent_run_file(store, {store.run_id, "src/app.ts"});
    ASSERT_TRUE(file) << code(file);
    EXPECT_EQ(file->content, "let a = 2;\n");
    EXPECT_EQ(file->name, "app.ts");
    EXPECT_EQ(file->size, 11u);
    EXPECT_EQ(file->revision.size(), 64u);
    // Three different causes share this code: binary content, a missing path, and a path that
    // climbs out of the worktree. The last one names a file that does exist in the repository.
    EXPECT_EQ(code(get_agent_run_file(store, {store.run_id, "pic.png"})), "OPERATION_FAILED");
    EXPECT_EQ(code(get_agent_run_file(store, {store.run_id, "missing/x"})), "OPERATION_FAILED");
    EXPECT_EQ(code(get_agent_run_file(store, {store.run_id, "../repo/src/app.ts"})), "OPERATION_FAILED");

    struct Case {
        std::string path;
        std::string base;
        std::string run;
        bool binary;
        std::string language;
    };
    // A side without the file is an empty string: the base for added.py, the run for gone.md. For
    // a binary file both sides stay empty and the language is "plaintext".
    for (const auto& c : std::vector<Case>{{"src/app.ts", "let a = 1;\n", "let a = 2;\n", false, "typescript"},
                                           {"added.py", "", "print(1)\n", false, "python"},
                                           {"gone.md", "old text\n", "", false, "markdown"},
                                           {"pic.png", "", "", true, "plaintext"}}) {
        auto diff = get_agent_run_diff(store, {store.run_id, c.path});
        ASSERT_TRUE(diff) << c.path << " " << code(diff);
        EXPECT_EQ(diff->base_content, c.base) << c.path;
        EXPECT_EQ(diff->run_content, c.run) << c.path;
        EXPECT_EQ(diff->binary, c.binary) << c.path;
        EXPECT_EQ(diff->language, c.language) << c.path;
    }
    // A file on one side is enough for a diff, but a path found on neither side is an error.
    EXPECT_EQ(code(get_agent_run_diff(store, {store.run_id, "nowhere.txt"})), "OPERATION_FAILED");
}

// A failure becomes a readable text instead of a dereferenced error, so a mismatch in the
// comparison shows which code came back.
template <class Reply>
std::string written(const Result<Reply, CommandError>& result)
{
    return result ? boost::json::serialize(record::write(*result)) : std::string("error ") + result.error().code;
}

TEST(RunReplies, KeepTheirWrittenForm)
{
    RunWorktree tree(std::vector<std::pair<std::string, std::string>>{{"src/app.ts", "let a = 1;\n"}});
    RunStore store(tree);
    write_file(tree.worktree / "src/app.ts", "let a = 2;\n");
    // utimensat takes the access time first and the modification time second, in seconds and
    // nanoseconds. 1700000000 s and 123456789 ns must come out as 1700000000123 ms, with the rest
    // cut off.
    const timespec modified[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.worktree / "src/app.ts").c_str(), modified, 0), 0);
    struct Case {
        std::string reply;
        std::string expected;
    };
    // In this order: the apply comes last, as it marks the run applied.
    const Case cases[] = {
        {written(get_agent_run_file(store, {store.run_id, "src/app.ts"})),
         R"({"content":"let a = 2;\n","encoding":"utf8","kind":"text","mediaType":"text/plain",)"
         R"("modifiedAt":1700000000123,"name":"app.ts","relativePath":"src/app.ts",)"
         R"("revision":"a27bffef80e1a594bb0f87406afe8d50357a7231881302b6c14e43c4cc35f440","size":11})"},
        {written(get_agent_run_diff(store, {store.run_id, "src/app.ts"})),
         R"({"baseContent":"let a = 1;\n","binary":false,"language":"typescript","path":"src/app.ts",)"
         R"("runContent":"let a = 2;\n"})"},
        {written(apply_agent_run(store, apply_request(store), DocumentForm::whole)),
         R"({"conflicts":[],"outcome":"applied","snapshot":"ws"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reply, c.expected);
}

TEST(RunFileAndDiff, ABaseSideThatCannotBeReadWholeIsAnErrorNotAnEmptyFile)
{
    // The file is 9 MiB in the base and then deleted from the worktree. If the failed read passed
    // for an empty base, both sides would look empty and the deletion would be hidden.
    RunWorktree tree({{"big.log", std::string(9 * 1024 * 1024, 'x')}});
    RunStore store(tree);
    fs::remove(tree.worktree / "big.log");
    EXPECT_EQ(code(get_agent_run_diff(store, {store.run_id, "big.log"})), "OPERATION_FAILED");
}

TEST(RunFileAndDiff, LanguageByExtension)
{
    // The extension is matched without regard to case and starts at the last dot of the file name:
    // "index.d.ts" counts as ts. A leading dot, as in ".bashrc", or a dot in a folder name gives
    // no extension.
    for (const auto& [path, language] :
         std::vector<std::pair<std::string, std::string>>{{"README.MD", "markdown"},
                                                          {"Makefile", "plaintext"},
                                                          {".bashrc", "plaintext"},
                                                          {"types/index.d.ts", "typescript"},
                                                          {"a.tsx", "typescript"},
                                                          {"conf.YML", "yaml"},
                                                          {"x.cjs", "javascript"},
                                                          {"dir.d/file", "plaintext"}})
        EXPECT_EQ(language_for_path(path), language) << path;
}

}  // namespace
}  // namespace qm::testing

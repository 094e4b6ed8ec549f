/*
 * Tests applying a thread's file changes to the user's workspace and taking them back. A typical
 * test makes a thread whose worktree differs from its base in three files, calls apply or undo,
 * and checks that the workspace, the thread's worktree and review, the thread row and the
 * operation record agree. The record goes from applying to applied and on through undoing to
 * undone, or to interrupted when an apply is rolled back. An undo is addressed by the two
 * checkpoints in the apply's reply, so a test has to keep that reply. Git wrappers and a killed
 * child process break an apply at a chosen step.
 */
#include "threads/thread_apply.h"

#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "thread_fixture.h"
#include "threads/thread_apply_operations.h"
#include "threads/thread_errors.h"
#include "threads/thread_worktrees.h"

#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::testing {
namespace {

// A reply as the command writes it on the wire.
constexpr auto written_reply = [](const auto& reply) { return record::write(reply); };

// The helpers turn replies into JSON before the tests look at them, so the checks see the field
// names and nulls that a client gets.
class ThreadApplyTest : public ThreadTest {
protected:
    // A thread whose agent changed one file, added one and deleted one.
    WorkspaceThread changed_thread()
    {
        auto thread = create_thread();
        agent_writes({{"src/app.txt", "one\nthread\n"}, {"added.txt", "new\n"}}, {"README.md"});
        EXPECT_TRUE(send(thread.id, "change things"));
        return load(thread.id);
    }

    // Leaving out the paths asks for the whole change; leaving out the strategy has a conflict
    // reported and nothing written.
    Result<boost::json::value, CommandError> apply(const WorkspaceThread& thread,
                                                   std::optional<ThreadConflictStrategy> strategy = std::nullopt,
                                                   std::optional<std::vector<std::string>> paths = std::nullopt)
    {
        return apply_workspace_thread(*services_, {strategy, std::move(paths), thread.id}, DocumentForm::whole)
            .map(written_reply);
    }

    // The request takes the checkpoint after the apply first and the one before it third. Only a
    // reply that applied something fits here: after conflicts appliedCheckpoint is null, and
    // reading its id throws.
    Result<boost::json::value, CommandError> undo(const WorkspaceThread& thread, const boost::json::value& applied,
                                                  std::optional<std::vector<std::string>> paths = std::nullopt)
    {
        return undo_workspace_thread_apply(*services_,
                                           {std::string(applied.at("appliedCheckpoint").at("id").as_string()),
                                            std::move(paths),
                                            std::string(applied.at("checkpoint").at("id").as_string()), thread.id},
                                           DocumentForm::whole)
            .map(written_reply);
    }

    // The paths that still differ from the thread's base. An apply moves that base forward, so
    // applied paths drop out and an undo brings them back.
    std::vector<std::string> review_paths(const std::string& thread_id)
    {
        auto review = review_workspace_thread(*services_, thread_id);
        EXPECT_TRUE(review);
        std::vector<std::string> paths;
        for (const auto& file : review->files)
            paths.push_back(file.path);
        return paths;
    }

    // Every file below the folder (git's own data left out) with its bytes.
    std::map<std::string, std::string> files_of(const std::filesystem::path& root)
    {
        std::map<std::string, std::string> files;
        // In a linked worktree .git is a regular file, which the name check leaves out. In a main
        // repository it is a folder whose contents would be listed, so pass a worktree.
        for (auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename() != ".git")
                files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
        return files;
    }

    // The query names no operation, so the answer is clear only while the table holds at most one
    // record. An empty table gives "none".
    std::string operation_status()
    {
        return query_value(database(), "SELECT status FROM workspace_thread_apply_operations").value_or("none");
    }
};

TEST_F(ThreadApplyTest, ApplyThenUndoLeavesTheWorkspaceByteIdentical)
{
    // A staged file of the user's that the thread does not change; it has to come through the
    // apply and the undo as it was.
    write_file(repo() / "untouched.txt", "mine\n");
    git(repo(), {"add", "untouched.txt"});
    auto thread = changed_thread();
    auto before = repository_state(repo());

    auto applied = apply(thread);
    ASSERT_TRUE(applied) << code_of(applied);
    EXPECT_EQ(applied->at("outcome"), "applied");
    EXPECT_TRUE(applied->at("conflicts").as_array().empty());
    EXPECT_TRUE(applied->at("snapshot").is_object());
    EXPECT_EQ(read_file(repo() / "src/app.txt"), "one\nthread\n");
    EXPECT_EQ(read_file(repo() / "added.txt"), "new\n");
    EXPECT_FALSE(std::filesystem::exists(repo() / "README.md"));
    // The changes arrive as edits to files: the apply makes no commit on the user's branch.
    EXPECT_EQ(git(repo(), {"rev-parse", "HEAD"}), before.head);

    auto stored = load(thread.id);
    ASSERT_TRUE(stored.applied_at);
    EXPECT_EQ(applied->at("thread").at("appliedAt"), stored.applied_at->c_str());
    EXPECT_TRUE(review_paths(thread.id).empty());
    // The thread's base is now a commit made by the apply, which is why the review above is empty.
    // The title carries the first eight characters of the thread id, and the newline is the end of
    // git's output.
    EXPECT_EQ(git(thread.worktree_path, {"log", "-1", "--format=%s", stored.base_commit}),
              "Quillmarrow applied thread " + thread.id.substr(0, 8) + "\n");
    EXPECT_EQ(operation_status(), "applied");
    // The stored paths are sorted by bytes, so the capital R puts README.md before added.txt.
    EXPECT_EQ(query_value(database(), "SELECT changed_paths_json FROM workspace_thread_apply_operations"),
              R"(["README.md","added.txt","src/app.txt"])");
    // The apply's record reaches the open thread as an update, with the thread as applied.
    auto announced = emitted();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().first, "quillmarrow://workspace-thread-update");
    EXPECT_EQ(announced.back().second.at("events").at(0).at("title"), "Changes applied");
    EXPECT_EQ(announced.back().second.at("thread").at("appliedAt"), stored.applied_at->c_str());
    EXPECT_EQ(code_of(apply(thread)), "THREAD_ALREADY_APPLIED");

    // The paths are the record's full set in another order than the stored one, which is accepted.
    auto undone = undo(thread, *applied, std::vector<std::string>{"src/app.txt", "added.txt", "README.md"});
    ASSERT_TRUE(undone) << code_of(undone);
    EXPECT_EQ(undone->at("outcome"), "undone");
    EXPECT_EQ(repository_state(repo()), before);
    EXPECT_FALSE(load(thread.id).applied_at);
    EXPECT_EQ(review_paths(thread.id), (std::vector<std::string>{"README.md", "added.txt", "src/app.txt"}));
    EXPECT_EQ(operation_status(), "undone");
    EXPECT_EQ(emitted().back().second.at("events").at(0).at("title"), "Changes undone");
    EXPECT_TRUE(emitted().back().second.at("thread").at("appliedAt").is_null());

    // Undoing twice is answered, not refused, and the files stay as they are. The second call
    // still records an event, so the count below is 2.
    auto again = undo(thread, *applied);
    ASSERT_TRUE(again) << code_of(again);
    EXPECT_EQ(again->at("outcome"), "already-undone");
    EXPECT_EQ(repository_state(repo()), before);
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM workspace_thread_events WHERE title = 'Changes undone'"),
              "2");

    // The changes can be applied again after the undo.
    auto reapplied = apply(thread);
    ASSERT_TRUE(reapplied) << code_of(reapplied);
    EXPECT_EQ(reapplied->at("outcome"), "applied");
    // Neither the applies nor the undos leave scratch files behind.
    EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(ThreadApplyTest, EachStrategyTreatsAConflictingPathItsOwnWay)
{
    struct Case {
        std::optional<ThreadConflictStrategy> strategy;
        std::string outcome;
        std::string app_text;
    };
    // No strategy acts like abort: one conflict holds back the whole apply, added.txt included.
    // The other two apply the rest and differ only in whose text src/app.txt ends up with.
    const std::vector<Case> cases{
        {std::nullopt, "conflicts", "one\nworkspace\n"},
        {ThreadConflictStrategy::abort, "conflicts", "one\nworkspace\n"},
        {ThreadConflictStrategy::keep_workspace, "applied", "one\nworkspace\n"},
        {ThreadConflictStrategy::use_thread, "applied", "one\nthread\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome + " " + c.app_text);
        auto thread = changed_thread();
        // The thread turned the second line into "thread" and the workspace now has "workspace"
        // there, so exactly this path conflicts. The edit comes after the thread was made, or it
        // would be part of the thread's base.
        write_file(repo() / "src/app.txt", "one\nworkspace\n");
        auto before = repository_state(repo());
        auto applied = apply(thread, c.strategy);
        ASSERT_TRUE(applied) << code_of(applied);
        EXPECT_EQ(applied->at("outcome"), c.outcome.c_str());
        // The conflict is listed even when a strategy has settled it.
        EXPECT_EQ(applied->at("conflicts").as_array().size(), 1u);
        EXPECT_EQ(read_file(repo() / "src/app.txt"), c.app_text);
        if (c.outcome == "conflicts") {
            EXPECT_TRUE(applied->at("appliedCheckpoint").is_null());
            EXPECT_EQ(repository_state(repo()), before);
            EXPECT_FALSE(load(thread.id).applied_at);
        } else {
            EXPECT_EQ(read_file(repo() / "added.txt"), "new\n");
            auto undone = undo(thread, *applied);
            ASSERT_TRUE(undone) << code_of(undone);
            EXPECT_EQ(undone->at("outcome"), "undone");
            // The undo returns to the workspace's own edit and not to the committed "one\ntwo\n",
            // because the checkpoint holds the files as they were just before the apply.
            EXPECT_EQ(read_file(repo() / "src/app.txt"), "one\nworkspace\n");
            EXPECT_FALSE(std::filesystem::exists(repo() / "added.txt"));
        }
        // The checkout puts tracked files back and clean removes untracked ones, so the next
        // round's thread starts from "one\ntwo\n" again.
        git(repo(), {"checkout", "--", "."});
        git(repo(), {"clean", "-fdq"});
    }
}

TEST_F(ThreadApplyTest, APartialApplyLeavesTheRestForLater)
{
    auto thread = changed_thread();
    // A backslash counts as a slash, so both entries name one file and the list is refused for the
    // duplicate. Alone, the backslash form is accepted below.
    EXPECT_EQ(code_of(apply(thread, std::nullopt, std::vector<std::string>{"src\\app.txt", "src/app.txt"})),
              "INVALID_ARGUMENT");
    // Paths with empty or dot parts, absolute paths and drive prefixes are refused, and so is
    // other.txt, a well-formed path that the thread did not change.
    for (auto bad : {"src/./app.txt", "src//app.txt", "/src/app.txt", "c:app.txt", "other.txt"})
        EXPECT_EQ(code_of(apply(thread, std::nullopt, std::vector<std::string>{bad})), "INVALID_ARGUMENT") << bad;
    EXPECT_EQ(code_of(apply(thread, std::nullopt, std::vector<std::string>(257, "src/app.txt"))), "INVALID_ARGUMENT");

    auto partial = apply(thread, std::nullopt, std::vector<std::string>{"src\\app.txt"});
    ASSERT_TRUE(partial) << code_of(partial);
    EXPECT_EQ(partial->at("outcome"), "partially-applied");
    EXPECT_EQ(read_file(repo() / "src/app.txt"), "one\nthread\n");
    EXPECT_FALSE(std::filesystem::exists(repo() / "added.txt"));
    // The thread counts as applied only once nothing is left to apply; until then the remaining
    // paths stay in its review.
    EXPECT_FALSE(load(thread.id).applied_at);
    EXPECT_EQ(review_paths(thread.id), (std::vector<std::string>{"README.md", "added.txt"}));
    EXPECT_EQ(query_value(database(), "SELECT changed_paths_json FROM workspace_thread_apply_operations"),
              R"(["src/app.txt"])");
    // The record's paths, and only they, undo it.
    EXPECT_EQ(code_of(undo(thread, *partial, std::vector<std::string>{"src/app.txt", "added.txt"})), "INVALID_STATE");

    // This call names paths too, but they are all that remained, so the outcome is "applied" and
    // not "partially-applied".
    auto rest = apply(thread, std::nullopt, std::vector<std::string>{"added.txt", "README.md"});
    ASSERT_TRUE(rest) << code_of(rest);
    EXPECT_EQ(rest->at("outcome"), "applied");
    EXPECT_TRUE(load(thread.id).applied_at);

    // The older record can be undone after the newer one because the two share no path. Only
    // src/app.txt goes back, and only it returns to the review.
    auto undone = undo(thread, *partial, std::vector<std::string>{"src/app.txt"});
    ASSERT_TRUE(undone) << code_of(undone);
    EXPECT_EQ(undone->at("outcome"), "undone");
    EXPECT_EQ(read_file(repo() / "src/app.txt"), "one\ntwo\n");
    EXPECT_EQ(read_file(repo() / "added.txt"), "new\n");
    EXPECT_EQ(review_paths(thread.id), (std::vector<std::string>{"src/app.txt"}));
}

TEST_F(ThreadApplyTest, UndoRefusesWhatItCannotTakeBackCleanly)
{
    auto thread = changed_thread();
    auto applied = apply(thread);
    ASSERT_TRUE(applied);
    // Swapped checkpoint ids name no record.
    auto swapped = undo_workspace_thread_apply(*services_,
                                               {std::string(applied->at("checkpoint").at("id").as_string()),
                                                std::nullopt,
                                                std::string(applied->at("appliedCheckpoint").at("id").as_string()),
                                                thread.id},
                                               DocumentForm::whole);
    EXPECT_EQ(code_of(swapped), "INVALID_STATE");
    // The record covers three paths, and naming one of them is refused: a record is undone as a
    // whole.
    EXPECT_EQ(code_of(undo(thread, *applied, std::vector<std::string>{"src/app.txt"})), "INVALID_STATE");

    // Undoing would lose this later edit, so it is reported as a conflict. The file, the record
    // and applied_at stay as they are, which leaves the undo open for another try.
    write_file(repo() / "src/app.txt", "edited after\n");
    auto conflicts = undo(thread, *applied);
    ASSERT_TRUE(conflicts) << code_of(conflicts);
    EXPECT_EQ(conflicts->at("outcome"), "conflicts");
    EXPECT_EQ(conflicts->at("conflicts").as_array().size(), 1u);
    EXPECT_EQ(read_file(repo() / "src/app.txt"), "edited after\n");
    EXPECT_EQ(operation_status(), "applied");
    EXPECT_TRUE(load(thread.id).applied_at);

    // Puts the record by hand into the state that a second undo would meet while the first is at
    // work.
    exec(database(), "UPDATE workspace_thread_apply_operations SET status = 'undoing'");
    EXPECT_EQ(code_of(undo(thread, *applied)), "UNDO_IN_PROGRESS");
    // The record still says undoing, yet the answer changes to THREAD_BUSY: the thread's status is
    // checked before the record.
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    EXPECT_EQ(code_of(undo(thread, *applied)), "THREAD_BUSY");
    EXPECT_EQ(code_of(apply(thread)), "THREAD_BUSY");
}

TEST_F(ThreadApplyTest, ABranchSwitchedByHandStopsTheApplyBeforeTheWorkspaceChanges)
{
    auto thread = changed_thread();
    // The worktree is no longer on the thread's own branch, where the apply would commit the new
    // base.
    git(thread.worktree_path, {"checkout", "-q", "-b", "elsewhere"});
    auto before = repository_state(repo());
    EXPECT_EQ(code_of(apply(thread)), "THREAD_APPLY_FAILED");
    EXPECT_EQ(repository_state(repo()), before);
    // No record exists, so the refusal came before the apply had begun to write anything that
    // needs recovery.
    EXPECT_EQ(operation_status(), "none");
}

// The scratch index of the checkpoint before the apply is written in the
// data folder: a full one is named, and the workspace stays as it was.
TEST_F(ThreadApplyTest, AFullDataFolderIsNamed)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    // The thread is made while there is still room, so that it is the apply that runs out of
    // space.
    auto thread = changed_thread();
    auto before = repository_state(repo());
    {
        // Limited to this block, so that the apply after it no longer depends on the small disk.
        ScratchFoldersIn scratch(disk.path());
        disk.fill();
        auto refused = apply(thread);
        ASSERT_FALSE(refused);
        // The whole error is compared because its code is the general THREAD_APPLY_FAILED; only
        // the message tells a full disk from other failures.
        EXPECT_EQ(refused.error(), THREAD_APPLY_DISK_FULL);
        EXPECT_EQ(std::string(refused.error().code), "THREAD_APPLY_FAILED");
        disk.make_room();
    }
    EXPECT_EQ(repository_state(repo()), before);
    auto applied = apply(thread);
    ASSERT_TRUE(applied) << code_of(applied);
}

TEST_F(ThreadApplyTest, AFailedRebuildKeepsTheThreadsChangesAndPutsTheWorkspaceBack)
{
    auto thread = changed_thread();
    auto before = repository_state(repo());
    auto thread_before = files_of(thread.worktree_path);
    // The commit of the rebuilt base fails, after the worktree was reset.
    install_git_wrapper("for a in \"$@\"; do [ \"$a\" = commit ] && exit 1; done\nexec /usr/bin/git \"$@\"\n");
    // A partial apply leaves two changes that the rebuilt worktree has to carry over, so losing
    // them would show in the comparison of files below.
    EXPECT_EQ(code_of(apply(thread, std::nullopt, std::vector<std::string>{"src/app.txt"})), "THREAD_APPLY_FAILED");
    remove_git_wrapper();
    EXPECT_EQ(repository_state(repo()), before);
    EXPECT_EQ(files_of(thread.worktree_path), thread_before);
    EXPECT_EQ(review_paths(thread.id), (std::vector<std::string>{"README.md", "added.txt", "src/app.txt"}));
    // An interrupted record means the apply was rolled back. It does not stand in the way of the
    // next apply.
    EXPECT_EQ(operation_status(), "interrupted");

    auto applied = apply(thread);
    ASSERT_TRUE(applied) << code_of(applied);
    EXPECT_EQ(applied->at("outcome"), "applied");
}

TEST_F(ThreadApplyTest, ApplyOperationRecordsRefuseMalformedValues)
{
    auto thread = create_thread();
    // A record that is accepted as it stands: each case spoils one field of a copy, and the
    // original is inserted afterwards.
    WorkspaceThreadApplyOperation operation;
    operation.id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    operation.thread_id = thread.id;
    operation.workspace_id = workspace_id_;
    operation.pre_apply_checkpoint_id = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    operation.applied_checkpoint_id = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    operation.status = "applied";
    operation.created_at = "now";
    struct Case {
        const char* name;
        std::function<void(WorkspaceThreadApplyOperation&)> change;
    };
    const std::vector<Case> cases{
        {"undoing", [](auto& o) { o.status = "undoing"; }},
        {"4097 paths", [](auto& o) { o.changed_paths.assign(4097, "a"); }},
        {"empty path", [](auto& o) { o.changed_paths = {""}; }},
        {"thread id", [](auto& o) { o.thread_id = "t"; }},
    };
    for (const auto& c : cases) {
        auto copy = operation;
        c.change(copy);
        // The kind matters: Validation means the values were refused by a check, not by some other
        // storage error.
        EXPECT_EQ(insert_thread_apply_operation(database(), copy).error().kind(), StorageError::Kind::Validation)
            << c.name;
    }
    ASSERT_TRUE(insert_thread_apply_operation(database(), operation));
    auto loaded = load_thread_apply_operation(database(), thread.id, operation.pre_apply_checkpoint_id,
                                              operation.applied_checkpoint_id);
    ASSERT_TRUE(loaded && *loaded);
    // A record without paths is valid, while one with an empty path is not.
    EXPECT_TRUE((*loaded)->changed_paths.empty());
    // Only an applied record can be marked undoing. The second call finds it already undoing and
    // gives false, so two undos cannot both claim it. Once undone, it cannot be restored to
    // applied either.
    EXPECT_TRUE(*mark_apply_operation_undoing(database(), operation.id));
    EXPECT_FALSE(*mark_apply_operation_undoing(database(), operation.id));
    EXPECT_TRUE(*mark_apply_operation_undone(database(), operation.id, "later"));
    EXPECT_FALSE(*restore_apply_operation_applied(database(), operation.id));
    // An undo cut short gives its record back at the next start.
    exec(database(), "UPDATE workspace_thread_apply_operations SET status = 'undoing'");
    EXPECT_EQ(recover_thread_apply_operations(*services_), 1u);
    EXPECT_EQ(operation_status(), "applied");
    // Valid JSON, but an object where a list belongs: the load fails and does not read it as no
    // paths.
    exec(database(), "UPDATE workspace_thread_apply_operations SET changed_paths_json = '{}'");
    EXPECT_FALSE(load_thread_apply_operation(database(), thread.id, operation.pre_apply_checkpoint_id,
                                             operation.applied_checkpoint_id));
}

// The process is killed at a step of the apply; the next start finds the
// record and puts the workspace back as it was, and the thread's worktree
// with it.
TEST_F(ThreadApplyTest, AnApplyKilledMidwayIsRolledBackAtTheNextStart)
{
    // The first kill falls after the workspace was changed, the other two during the rebuild of
    // the thread's worktree.
    for (std::string step : {"apply", "reset", "commit"}) {
        SCOPED_TRACE(step);
        auto thread = changed_thread();
        auto before = repository_state(repo());
        auto thread_files = files_of(thread.worktree_path);
        // The real git runs first, so the step is done when the wrapper kills the process that
        // called it. A dry run is spared wherever the option stands: for "apply --check" hit goes
        // from no to yes to never, and in the other order never stays, since only no can become
        // yes.
        install_git_wrapper("/usr/bin/git \"$@\"; status=$?\nhit=no\nfor a in \"$@\"; do\n"
                            "  [ \"$a\" = --check ] && hit=never\n"
                            "  [ \"$a\" = \"" +
                            step +
                            "\" ] && [ $hit = no ] && hit=yes\ndone\n"
                            "[ $hit = yes ] && kill -9 $PPID\nexit $status\n");
        // The child opens its own state, because a database connection must not be used across a
        // fork. It leaves through _exit so that the test's cleanup does not run twice. Exit code 3
        // means the state did not open, 4 that the apply came to its end without being killed.
        auto child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto state = open_application_state(data());
            if (!state)
                ::_exit(3);
            ThreadServices services(*state, workspaces_);
            (void)apply_workspace_thread(services, {std::nullopt, std::nullopt, thread.id}, DocumentForm::whole);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        remove_git_wrapper();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The dead process could not tidy up, and this status is what recovery looks for.
        ASSERT_EQ(operation_status(), "applying");

        // Plays the part of the next start: services are opened anew, and then recovery is run.
        open_services();
        EXPECT_EQ(recover_thread_apply_operations(*services_), 1u);
        EXPECT_EQ(operation_status(), "interrupted");
        EXPECT_EQ(repository_state(repo()), before);
        EXPECT_EQ(files_of(thread.worktree_path), thread_files);
        // The worktree is the only entry in its parent folder, so nothing from the rebuild is left
        // beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                    std::filesystem::path(thread.worktree_path).parent_path()),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_EQ(review_paths(thread.id), (std::vector<std::string>{"README.md", "added.txt", "src/app.txt"}));

        auto applied = apply(load(thread.id));
        ASSERT_TRUE(applied) << code_of(applied);
        EXPECT_EQ(applied->at("outcome"), "applied");
        auto undone = undo(thread, *applied);
        ASSERT_TRUE(undone) << code_of(undone);
        EXPECT_EQ(repository_state(repo()), before);
        // Clears the way for the next step: operation_status and the recovery count above both
        // expect a single record.
        ASSERT_TRUE(archive_workspace_thread_command(*services_, {thread.id}));
        exec(database(), "DELETE FROM workspace_thread_apply_operations");
    }
}

}  // namespace
}  // namespace qm::testing

// Run worktrees on real repositories, run files, OpenCode state folders and
// the continuation prompt.

#include "runs/run_worktree.h"

#include "git/git.h"
#include "git/git_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the worktree life of a run, from naming and creating to removing, together with its
// private files, its separate state folder and the prompt that continues it. The file tests work
// in a temporary directory and check both the returned outcome and what is left on disk, since a
// refusal must also leave the target alone. The prompt and resume tests need no disk: they fill
// AgentTask and AgentRun values in memory. Both ids are shared by the tests, and their first eight
// characters reappear in branch and folder names.
constexpr const char* RUN_ID = "a1b2c3d4-1111-4222-8333-444455556666";
constexpr const char* TASK_ID = "0f9e8d7c-1111-4222-8333-444455556666";

// Sets just the fields the prompt builder is tested on. With no role given, the builder has to
// label the message itself.
AgentRunEvent event(CanonicalEventKind kind, std::string text, std::optional<std::string> role = std::nullopt)
{
    AgentRunEvent e;
    e.kind = kind;
    e.text = std::move(text);
    e.role = std::move(role);
    return e;
}

TEST(RunWorktree, LocationFollowsWorkspaceTaskAgentAndRun)
{
    auto location = run_worktree_location("ws", TASK_ID, agent_slug(AgentKind::claude), "/data", RUN_ID);
    ASSERT_TRUE(location);
    // The branch takes the first eight characters of the task and run ids. The path below shortens
    // the run id in the same way but keeps the task id whole.
    EXPECT_EQ(location->branch, "quillmarrow/0f9e8d7c/claude-a1b2c3d4");
    EXPECT_EQ(location->path, fs::path("/data/worktrees/ws") / TASK_ID / "claude-a1b2c3d4");
    EXPECT_EQ(agent_slug(AgentKind::command_code), "commandcode");
    // A slash in the workspace id would add a level to the path, so no location is given.
    EXPECT_FALSE(run_worktree_location("w/s", TASK_ID, "claude", "/data", RUN_ID));
}

TEST(RunWorktree, RemovalStaysInsideTheRootAndSparesOtherBranches)
{
    TempDir temp;
    auto repo = make_repo(temp / "repo");
    commit_files(repo, {{"a.txt", "a\n"}});
    const auto root = temp / "data" / "worktrees";
    auto cancel = new_cancel_flag();

    auto location = run_worktree_location("ws", TASK_ID, "claude", temp / "data", RUN_ID);
    auto created = create_run_worktree(repo, root, *location, cancel);
    ASSERT_TRUE(created) << created.error();
    // The worktree starts from the repository's current HEAD. git ends its output with a newline,
    // which has to go before comparing.
    EXPECT_EQ(created->base_commit, trim_end(git(repo, {"rev-parse", "HEAD"})));

    // A link inside the root that leads out of it is refused.
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", root / "escape");
    // The path lies under the root as text but resolves outside it, so comparing the text alone
    // would let it through.
    EXPECT_EQ(remove_run_worktree(repo, root, root / "escape", "quillmarrow/x", cancel).value(),
              RemoveWorktreeOutcome::refused);
    EXPECT_TRUE(fs::exists(temp / "outside"));
    EXPECT_EQ(remove_run_worktree(repo, root, temp / "outside", "quillmarrow/x", cancel).value(),
              RemoveWorktreeOutcome::refused);

    EXPECT_EQ(remove_run_worktree(repo, root, created->path, created->branch, cancel).value(),
              RemoveWorktreeOutcome::done);
    EXPECT_FALSE(fs::exists(created->path));
    // Removal takes the branch along with the folder; the list is empty when no branch matches.
    EXPECT_EQ(git(repo, {"branch", "--list", created->branch}), "");

    // A branch outside the application's prefix is never deleted.
    git(repo, {"branch", "keep"});
    // The path is inside the root but was never created, so removal counts as done. That leaves
    // the branch name as the only reason for sparing "keep".
    EXPECT_EQ(remove_run_worktree(repo, root, root / "ws" / "gone", "keep", cancel).value(),
              RemoveWorktreeOutcome::done);
    EXPECT_NE(git(repo, {"branch", "--list", "keep"}), "");
}

// Clean-up once left <data>/worktrees/<workspace>/<task> and
// team-worktrees/<workspace> behind, empty.
TEST(RunWorktree, RemovingTheLastWorktreeRemovesItsEmptyFolders)
{
    TempDir temp;
    auto repo = make_repo(temp / "repo");
    commit_files(repo, {{"a.txt", "a\n"}});
    const auto root = temp / "data" / "worktrees";
    auto cancel = new_cancel_flag();
    // The claude and codex worktrees share the folder ws/<task id> and differ only in the last
    // part of the path, while the team worktree sits in a separate tree under the same root.
    auto claude = create_run_worktree(repo, root,
                                      *run_worktree_location("ws", TASK_ID, "claude", temp / "data", RUN_ID), cancel);
    auto codex = create_run_worktree(repo, root, *run_worktree_location("ws", TASK_ID, "codex", temp / "data", RUN_ID),
                                     cancel);
    auto team = create_run_worktree(repo, root, {root / "team-worktrees" / "ws" / RUN_ID, "quillmarrow/team/a1b2c3d4"},
                                    cancel);
    ASSERT_TRUE(claude && codex && team);

    EXPECT_EQ(remove_run_worktree(repo, root, claude->path, claude->branch, cancel).value(),
              RemoveWorktreeOutcome::done);
    // The task folder still holds the codex worktree, so the first removal must not take it away.
    EXPECT_TRUE(fs::exists(codex->path));
    EXPECT_EQ(remove_run_worktree(repo, root, codex->path, codex->branch, cancel).value(), RemoveWorktreeOutcome::done);
    // With the second worktree gone, both the task folder and the workspace folder above it are
    // empty and are removed.
    EXPECT_FALSE(fs::exists(root / "ws"));
    EXPECT_EQ(remove_run_worktree(repo, root, team->path, team->branch, cancel).value(), RemoveWorktreeOutcome::done);
    EXPECT_FALSE(fs::exists(root / "team-worktrees"));
    // Removing empty parents stops at the root, even when nothing is left in it.
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(RunWorktree, RunFilesArePrivateAndNeverWrittenThroughLinks)
{
    TempDir temp;
    auto directory = temp / "agent-sessions" / RUN_ID;
    ASSERT_TRUE(create_private_directory(directory));
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An output file left by an earlier launch could be mistaken for the new result, so writing
    // the run files must delete it.
    write_file(directory / "quillmarrow-final-output.json", "old");
    auto files = write_agent_run_files(boost::json::object{{"type", "object"}}, directory);
    ASSERT_TRUE(files && *files);
    EXPECT_FALSE(fs::exists(directory / "quillmarrow-final-output.json"));
    ASSERT_EQ(::stat((*files)->schema.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The schema has to be a JSON object. An array is refused with a different code from the
    // failed write below.
    EXPECT_EQ(write_agent_run_files(boost::json::array{}, directory).error(), 0);

    fs::remove((*files)->schema);
    // A directory standing at the schema's path makes the write fail even though the schema itself
    // is valid.
    fs::create_directory((*files)->schema);
    EXPECT_EQ(write_agent_run_files(boost::json::object{}, directory).error(), 4);

    // Changing the first digit gives another valid UUID, so the result can be told apart from the
    // fallback, which is the run's own id. The newline must be trimmed before the check.
    write_file(directory / "provider-session-id", std::string(RUN_ID).replace(0, 1, "b") + "\n");
    EXPECT_EQ(read_provider_session_id(directory, RUN_ID), std::string(RUN_ID).replace(0, 1, "b"));
    write_file(directory / "provider-session-id", "not a uuid");
    EXPECT_EQ(read_provider_session_id(directory, RUN_ID), RUN_ID);

    // The agent writes this folder: a FIFO in place of the file is not waited on.
    fs::remove(directory / "provider-session-id");
    ASSERT_EQ(::mkfifo((directory / "provider-session-id").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the read gets its own
    // thread and the test can time it.
    auto read = std::async(std::launch::async, [&] { return read_provider_session_id(directory, RUN_ID); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let a reader stuck on the FIFO go, so that the test fails instead of hanging.
        int writer = ::open((directory / "provider-session-id").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        ADD_FAILURE() << "the read waited on a FIFO";
    }
    // A FIFO is treated like an unusable file: the run's own id is returned.
    EXPECT_EQ(read.get(), RUN_ID);
}

TEST(RunWorktree, OpencodeStateIsRemovedOnlyWhenItIsTheRunsOwnFolder)
{
    TempDir temp;
    const auto data = temp / "data";
    fs::create_directories(data / "opencode-runs");
    EXPECT_EQ(remove_opencode_run_dir(data, RUN_ID), OpencodeRunDirRemoval::removed) << "absent counts as removed";
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", data / "opencode-runs" / RUN_ID);
    EXPECT_EQ(remove_opencode_run_dir(data, RUN_ID), OpencodeRunDirRemoval::refused);
    EXPECT_TRUE(fs::exists(temp / "elsewhere"));
    // This deletes the link and not the folder it points to, which frees the name for a real
    // folder.
    fs::remove(data / "opencode-runs" / RUN_ID);
    fs::create_directories(data / "opencode-runs" / RUN_ID / "data");
    EXPECT_EQ(remove_opencode_run_dir(data, RUN_ID), OpencodeRunDirRemoval::removed);
    EXPECT_FALSE(fs::exists(data / "opencode-runs" / RUN_ID));
    // Nothing exists under this name, and an absent folder would count as removed, so the refusal
    // shows that the id's form is checked first.
    EXPECT_EQ(remove_opencode_run_dir(data, "not-a-uuid"), OpencodeRunDirRemoval::refused);
}

TEST(RunWorktree, CleanupRemovesIsolatedStateOrSaysWhyNot)
{
    TempDir temp;
    const auto data = temp / "data";
    const auto state = data / "opencode-runs" / RUN_ID;
    fs::create_directories(state / "data");
    // Only the agents that keep their state apart have any.
    EXPECT_TRUE(remove_isolated_run_state(data, AgentKind::claude, RUN_ID));
    EXPECT_TRUE(fs::exists(state));
    EXPECT_TRUE(remove_isolated_run_state(data, AgentKind::opencode, RUN_ID));
    EXPECT_FALSE(fs::exists(state));
    // A link in its place is neither followed nor taken for a removal.
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", state);
    auto refused = remove_isolated_run_state(data, AgentKind::opencode, RUN_ID);
    ASSERT_FALSE(refused);
    // The caller gets a general message that does not mention the link.
    EXPECT_STREQ(refused.error().message, "The agent operation could not be completed.");
    EXPECT_TRUE(fs::exists(temp / "elsewhere"));
}

TEST(RunWorktree, ResumeFailuresAreRecognisedInRecentOutput)
{
    struct Case {
        std::string output;
        bool failed;
    };
    // Matching ignores case and needs more than "not found": a missing thread counts, a missing
    // file does not. A session id that already exists also counts as a failed resume.
    const Case cases[] = {
        {"Error: NO CONVERSATION FOUND for id", true},
        {"the thread was not found", true},
        {"session id abc already exists", true},
        {"file not found", false},
        {"all good", false},
    };
    for (const auto& c : cases) {
        // A new run for each case keeps one case's output from deciding the next.
        AgentRun run;
        run.output.push_back({"1", "t", 1, RunOutputStream::stdout, c.output});
        EXPECT_EQ(detect_resume_failure(run), c.failed) << c.output;
    }
}

TEST(RunWorktree, ContinuationPromptCarriesTaskContextSkillsAndInstruction)
{
    AgentTask task;
    // The task's own prompt already carries the skill "known", which lets the later part check
    // that it is not added twice.
    task.prompt = "Build the thing\n\n<quillmarrow-skill name=\"known\" version=\"1\">\nk\n</quillmarrow-skill>";
    AgentRun run;
    // The run has no events, so a fixed sentence stands in for the transcript. The whole prompt is
    // compared, including the order of its sections.
    EXPECT_EQ(build_continuation_prompt(task, run, {}, "Go on"),
              "Continue the same Quillmarrow task using the preserved worktree.\n\nOriginal task:\n" + task.prompt +
                  "\n\nPrevious session context:\nNo structured provider transcript was available; continue from the "
                  "preserved worktree.\n\nNew instruction:\nGo on");

    run.events = std::vector<AgentRunEvent>{event(CanonicalEventKind::user_message, " first ", "user"),
                                            event(CanonicalEventKind::reasoning, "hidden"),
                                            event(CanonicalEventKind::assistant_message, "second")};
    auto prompt = build_continuation_prompt(task, run, {{"known", 1, "k"}, {"fresh", 2, "f"}}, "Go on");
    // Text is trimmed, and a message without a role is labelled "agent". The "fresh" block follows
    // the transcript directly, so neither the reasoning nor the "known" block can stand between
    // them.
    EXPECT_NE(prompt.find("user: first\n\nagent: second\n\n<quillmarrow-skill name=\"fresh\" version=\"2\">\nf\n"
                          "</quillmarrow-skill>\n\nNew instruction:\nGo on"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.find("hidden"), std::string::npos);
    // The search starts at the session context heading, past the copy of the block that belongs to
    // the original task.
    EXPECT_EQ(prompt.find("name=\"known\" version=\"1\">\nk", prompt.find("context")), std::string::npos);
}

TEST(RunWorktree, TheInstructionSurvivesATightBudget)
{
    AgentTask task;
    task.prompt = std::string(4'000, 't');
    AgentRun run;
    run.events = std::vector<AgentRunEvent>{event(CanonicalEventKind::assistant_message, std::string(12'000, 'c'))};
    const std::vector<AssignedSkillBlock> skills{{"big", 1, std::string(3'000, 's')}};
    struct Case {
        std::size_t instruction;
        bool keeps_skills;
        bool keeps_whole_task;
    };
    // The limit is 20,000 bytes. With 14,000 for the instruction and 4,000 for the task, under
    // 2,000 remain, too few for the 3,000-byte skill, so the skill is dropped. At 19,000 the task
    // no longer fits whole. At 20,000 the instruction fills the prompt alone.
    const Case cases[] = {{100, true, true}, {14'000, false, true}, {19'000, false, false}, {20'000, false, false}};
    for (const auto& c : cases) {
        const std::string instruction(c.instruction, 'i');
        auto prompt = build_continuation_prompt(task, run, skills, instruction);
        EXPECT_TRUE(prompt.ends_with(instruction)) << c.instruction;
        EXPECT_LE(prompt.size(), 20'000u) << c.instruction;
        // The task, transcript and instruction each repeat a single letter, so the tag can only
        // come from the skill block.
        EXPECT_EQ(prompt.find("quillmarrow-skill") != std::string::npos, c.keeps_skills) << c.instruction;
        EXPECT_EQ(prompt.find(task.prompt) != std::string::npos, c.keeps_whole_task) << c.instruction;
    }
}

}  // namespace
}  // namespace qm::testing

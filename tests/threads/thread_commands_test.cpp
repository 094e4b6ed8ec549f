/*
 * Tests the commands a client uses on workspace threads: creating, messaging, approving,
 * configuring, reviewing, filing and archiving them. A dispatcher that records turns and controls
 * takes the place of a running agent, so tests can read what would have reached the runtime or
 * make it refuse. Results are checked in the reply, in the database and in the emitted updates,
 * which have to agree. Where a command depends on the thread's status, the test writes that status
 * straight to the database before calling it.
 */
#include "threads/thread_commands.h"

#include "runs/run_records.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "thread_fixture.h"
#include "threads/thread_apply.h"
#include "threads/thread_errors.h"
#include "threads/thread_folders.h"

#include <boost/json/parse.hpp>

namespace qm::testing {
namespace {

using ThreadCommandsTest = ThreadTest;

TEST_F(ThreadCommandsTest, CreateMakesAnIdleThreadOnASnapshotOfTheWorkspace)
{
    // An edit to a tracked file, a new file that is staged and a file that git ignores. The first
    // two belong in the thread's snapshot, the ignored one does not.
    write_file(repo() / "src/app.txt", "one\nchanged\n");
    write_file(repo() / "notes.md", "untracked\n");
    write_file(repo() / "debug.log", "ignored\n");
    git(repo(), {"add", "notes.md"});
    auto before = repository_state(repo());

    auto reply = create_workspace_thread_command(*services_, create_request());
    ASSERT_TRUE(reply) << code_of(reply);
    auto written = record::write(*reply);
    const auto& page = written.as_object();
    EXPECT_TRUE(page.at("events").as_array().empty());
    // The key has to be there with a null, as at() throws when it is missing.
    EXPECT_TRUE(page.at("nextBeforeSequence").is_null());
    const auto& thread = page.at("thread").as_object();
    EXPECT_EQ(thread.at("status"), "idle");
    EXPECT_EQ(thread.at("title"), "New thread");
    // Creating a thread records no event, so the count starts at 0 and the first message gets the
    // first sequence number.
    EXPECT_EQ(thread.at("lastEventSequence"), 0);
    EXPECT_EQ(thread.at("needsInput"), false);
    EXPECT_EQ(thread.at("createdAt"), thread.at("updatedAt"));
    std::string branch(thread.at("branchName").as_string());
    EXPECT_TRUE(branch.starts_with("quillmarrow/") && branch.ends_with("/codex")) << branch;

    std::filesystem::path worktree(std::string(thread.at("worktreePath").as_string()));
    EXPECT_EQ(read_file(worktree / "src/app.txt"), "one\nchanged\n");
    EXPECT_EQ(read_file(worktree / "notes.md"), "untracked\n");
    EXPECT_FALSE(std::filesystem::exists(worktree / "debug.log"));
    auto commit = std::string(thread.at("baseCommit").as_string());
    // The format prints the title and the parent, so this shows a single commit right on top of
    // the workspace's HEAD. The output of rev-parse brings the closing newline with it.
    EXPECT_EQ(git(worktree, {"log", "-1", "--format=%s%n%P", commit}),
              "Quillmarrow thread starting snapshot\n" + git(repo(), {"rev-parse", "HEAD"}));
    // Taking the snapshot must not disturb the user's repository, and notes.md stays staged as it
    // was.
    EXPECT_EQ(repository_state(repo()), before);
    EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// The worktrees live in the data folder: when its disk is full, the reply
// says so rather than only that the worktree could not be prepared.
TEST_F(ThreadCommandsTest, AFullDiskIsNamedWhenTheWorktreeCannotBeMade)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    // Only the worktrees are sent to the small disk, so the rest of the data folder can still be
    // written while the worktree fails.
    std::filesystem::create_directory_symlink(disk.path(), data() / "worktrees");
    disk.fill();
    auto reply = create_workspace_thread_command(*services_, create_request());
    ASSERT_FALSE(reply);
    // The code is the general WORKTREE_FAILED; the comparison of the whole error is what shows
    // that the full disk is named.
    EXPECT_EQ(reply.error(), WORKTREE_DISK_FULL);
    EXPECT_EQ(std::string(reply.error().code), "WORKTREE_FAILED");
    disk.make_room();
    // With room again the same request succeeds, so the failed attempt left nothing that blocks
    // the next one.
    EXPECT_TRUE(create_workspace_thread_command(*services_, create_request()));
}

TEST_F(ThreadCommandsTest, CreateRefusesBadRequestsBeforeAnythingIsMade)
{
    // Each case spoils one thing in a request that would otherwise succeed.
    struct Case {
        const char* name;
        std::function<void(CreateWorkspaceThreadRequest&)> change;
        std::string code;
    };
    // The codes differ by kind: a malformed value is INVALID_ARGUMENT, an unknown workspace
    // NOT_FOUND, and a well-formed tab id that the workspace does not have INVALID_STATE. A folder
    // that is not the workspace's own counts as a bad argument even when its id is well formed.
    const std::vector<Case> cases{
        {"agent without threads", [](auto& r) { r.agent = AgentKind::copilot; }, "INVALID_ARGUMENT"},
        {"retired agent", [](auto& r) { r.agent = AgentKind::gemini; }, "INVALID_ARGUMENT"},
        {"provider id for claude",
         [](auto& r) {
             // The agent is changed along with the provider id because the request is for codex by
             // default, and it is the pairing with claude that is refused.
             r.agent = AgentKind::claude;
             r.provider_id = "x";
         },
         "INVALID_ARGUMENT"},
        {"blank title", [](auto& r) { r.title = "   "; }, "INVALID_ARGUMENT"},
        {"model with a space", [](auto& r) { r.model = "a b"; }, "INVALID_ARGUMENT"},
        {"65 skills", [](auto& r) { r.skill_ids = std::vector<std::string>(65, "s"); }, "INVALID_ARGUMENT"},
        {"hidden workspace", [](auto& r) { r.workspace_id = "missing"; }, "NOT_FOUND"},
        {"unknown tab", [](auto& r) { r.tab_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"; }, "INVALID_STATE"},
        {"malformed tab", [](auto& r) { r.tab_id = "tab"; }, "INVALID_ARGUMENT"},
        {"foreign folder", [](auto& r) { r.folder_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"; }, "INVALID_ARGUMENT"},
    };
    for (const auto& c : cases) {
        auto request = create_request();
        c.change(request);
        auto reply = create_workspace_thread_command(*services_, request);
        EXPECT_EQ(code_of(reply), c.code) << c.name;
    }
    // Neither a row nor a folder exists, so all these checks come before the first lasting step.
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM workspace_threads"), "0");
    EXPECT_FALSE(std::filesystem::exists(data() / "worktrees" / workspace_id_));
}

TEST_F(ThreadCommandsTest, AWorkspaceWithoutCommitsIsRefused)
{
    auto folder = temp_.path() / "folders" / "empty";
    // A repository without a commit has nothing that a thread's snapshot or worktree could start
    // from.
    make_repo(folder);
    CreateWorkspaceRequest request;
    request.name = "Empty";
    request.path = std::filesystem::canonical(folder).string();
    request.terminals.emplace_back("bash");
    request.start_workspace = false;
    auto created = create_workspace(*workspaces_, request, DocumentForm::whole);
    ASSERT_TRUE(created);
    auto summary = *load_workspace_summary(database(), created->workspace->id);
    auto thread_request = create_request();
    thread_request.workspace_id = summary.id;
    // The tab has to belong to the new workspace, or the request would be refused for its tab
    // before the missing commit matters.
    thread_request.tab_id = std::get<TerminalTab>(summary.tabs.front()).id;
    EXPECT_EQ(code_of(create_workspace_thread_command(*services_, thread_request)), "GIT_REQUIRED");
    // The refusal leaves no thread branch behind in the repository.
    EXPECT_EQ(git(folder, {"branch", "--list", "quillmarrow/*"}), "");
}

TEST_F(ThreadCommandsTest, AnUnknownSkillIsRefusedButTheThreadStays)
{
    auto request = create_request();
    // The id is well formed but names no skill, which is found out only after the thread was made.
    // The reply is an error although the list below now holds the thread.
    request.skill_ids = std::vector<std::string>{"no-such-skill"};
    EXPECT_EQ(code_of(create_workspace_thread_command(*services_, request)), "INVALID_ARGUMENT");
    auto listed = list_workspace_threads_command(*services_, {workspace_id_, tab_id_});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

TEST_F(ThreadCommandsTest, AMessageRetitlesTheThreadRecordsItAndReachesTheRuntime)
{
    auto thread = create_thread();
    // The text is trimmed at both ends first, which gives the prompt. The title is its first line
    // without the two trailing spaces, while the stored message and the prompt keep them.
    auto page = send(thread.id, "\n\n   Fix the login flow  \nand more");
    ASSERT_TRUE(page) << page.error().code;
    EXPECT_EQ(page->thread.title, "Fix the login flow");
    EXPECT_EQ(page->thread.status, WorkspaceThreadStatus::idle);
    // The test's runtime answers within the call, so the page holds the user's message and the
    // reply, and the thread is idle again.
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[0].kind, CanonicalEventKind::user_message);
    EXPECT_EQ(page->events[0].text, "Fix the login flow  \nand more");
    EXPECT_EQ(page->events[0].role, "user");
    ASSERT_EQ(dispatcher_->turns.size(), 1u);
    EXPECT_EQ(dispatcher_->turns[0].prompt, "Fix the login flow  \nand more");
    EXPECT_EQ(dispatcher_->turns[0].agent_program, "/bin/true");
    // The runtime's reply, then the message itself as the command stored it.
    ASSERT_EQ(emitted().size(), 2u);
    EXPECT_EQ(emitted()[0].first, "quillmarrow://workspace-thread-update");
    EXPECT_EQ(emitted()[0].second.at("events").as_array().size(), 1u);
    EXPECT_EQ(emitted()[0].second.at("thread").at("status"), "idle");
    EXPECT_EQ(emitted()[1].first, "quillmarrow://workspace-thread-update");
    ASSERT_EQ(emitted()[1].second.at("events").as_array().size(), 1u);
    EXPECT_EQ(emitted()[1].second.at("events").at(0).at("role"), "user");
    // The reply's update went out first although the message has its place before it in the page.
    // Clients therefore have to order events by sequence and not by arrival.
    EXPECT_EQ(emitted()[1].second.at("events").at(0).at("sequence"), page->events[0].sequence);
    EXPECT_EQ(emitted()[1].second.at("thread").at("lastEventSequence"), page->thread.last_event_sequence);

    // A title the user chose stays.
    auto other = create_thread();
    // The user picks the very words of the default title. The next message must not replace them,
    // so comparing the title with "New thread" cannot be the whole test for whether it was chosen.
    ASSERT_TRUE(rename_workspace_thread(*services_, {other.id, "New thread"}));
    ASSERT_TRUE(send(other.id, "Something else"));
    EXPECT_EQ(load(other.id).title, "New thread");
}

// The tab that shows a thread is named after it, in the stored tabs too: the
// title the first message gives and the user's own title both reach it.
TEST_F(ThreadCommandsTest, ATabShowingTheThreadTakesItsTitle)
{
    auto thread = create_thread();
    auto other = create_thread();
    // Builds a tab that refers to the thread by id and starts with the default title as its name.
    auto shows = [](const std::string& tab_id, const std::string& thread_id) {
        ResultTab tab;
        tab.id = tab_id;
        tab.name = "New thread";
        tab.panel = ResultPanel::thread;
        tab.reference = ThreadReference{thread_id};
        return tab;
    };
    auto summary = load_workspace_summary(database(), workspace_id_);
    ASSERT_TRUE(summary);
    summary->tabs.emplace_back(shows("aaaaaaaa-0000-4000-8000-000000000001", thread.id));
    summary->tabs.emplace_back(shows("aaaaaaaa-0000-4000-8000-000000000002", other.id));
    ASSERT_TRUE(save_workspace_summary(database(), *summary));
    auto names = [&] {
        std::vector<std::string> shown;
        auto stored = load_workspace_summary(database(), workspace_id_);
        EXPECT_TRUE(stored);
        // Tabs of other kinds are passed over. A failed load is reported above and then read as no
        // tabs.
        for (const auto& tab : stored ? stored->tabs : std::vector<WorkspaceTab>{})
            if (const auto* result = std::get_if<ResultTab>(&tab))
                shown.push_back(result->name);
        return shown;
    };

    ASSERT_TRUE(send(thread.id, "Fix the login flow\nand more"));
    // Both tabs had the same name, so this shows that the tab is found by its thread reference and
    // not by its old title.
    EXPECT_EQ(names(), (std::vector<std::string>{"Fix the login flow", "New thread"}));

    // The spaces at both ends are removed before the title is stored, and the tab gets the trimmed
    // form.
    auto renamed = rename_workspace_thread(*services_, {thread.id, "  Login work "});
    ASSERT_TRUE(renamed) << code_of(renamed);
    EXPECT_EQ(renamed->title, "Login work");
    EXPECT_EQ(names(), (std::vector<std::string>{"Login work", "New thread"}));

    // A refused rename and an archived thread's rename leave the tabs alone.
    EXPECT_EQ(code_of(rename_workspace_thread(*services_, {thread.id, "a\tb"})), "INVALID_ARGUMENT");
    ASSERT_TRUE(archive_workspace_thread_command(*services_, {other.id}));
    EXPECT_EQ(code_of(rename_workspace_thread(*services_, {other.id, "Gone"})), "INVALID_ARGUMENT");
    EXPECT_EQ(names(), (std::vector<std::string>{"Login work", "New thread"}));
}

TEST_F(ThreadCommandsTest, AFirstLineWithATabGivesAValidTitle)
{
    auto thread = create_thread();
    // A title may not contain a tab character, as renaming to one is refused. The tab in the first
    // line therefore becomes a space.
    auto page = send(thread.id, "Fix\tthe parser");
    ASSERT_TRUE(page) << page.error().code;
    EXPECT_EQ(page->thread.title, "Fix the parser");
}

TEST_F(ThreadCommandsTest, MessageRefusals)
{
    auto thread = create_thread();
    EXPECT_EQ(send(thread.id, "   ").error(), THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(send("nope", "hi").error(), THREAD_INVALID_ARGUMENT);
    // A string of zeros as long as a real id is refused too, so the right length does not make an
    // id.
    EXPECT_EQ(send(std::string(thread.id.size(), '0'), "hi").error().code, std::string("INVALID_ARGUMENT"));
    // The thread has no skills, so the length of the message alone is enough to bring on this
    // error.
    EXPECT_EQ(send(thread.id, std::string(19'501, 'a')).error(), THREAD_CAPABILITIES_TOO_LARGE);
    // The resolver finds no program for the agent. It is put back afterwards, so that the last
    // refusal can only come from the running status.
    services_->resolve_agent_executable = [](AgentKind) { return std::optional<std::string>(); };
    EXPECT_EQ(send(thread.id, "hi").error(),
              (CommandError{"AGENT_UNAVAILABLE",
                            "The selected agent is not installed as a directly executable application."}));
    services_->resolve_agent_executable = [](AgentKind) { return std::optional<std::string>("/bin/true"); };
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    EXPECT_EQ(send(thread.id, "hi").error(), THREAD_BUSY);
    // A refused message leaves no trace in the thread, whichever check stopped it.
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM workspace_thread_events"), "0");
}

TEST_F(ThreadCommandsTest, ATurnThatReachesNoRuntimeFailsTheThread)
{
    auto thread = create_thread();
    // Here the message passes every check and fails only when it is handed over. That marks the
    // thread as failed with a stored reason, unlike the refusals that leave the thread as it was.
    dispatcher_->refuse = true;
    EXPECT_EQ(send(thread.id, "hello").error(), THREAD_RUNTIME_FAILED);
    auto failed = load(thread.id);
    EXPECT_EQ(failed.status, WorkspaceThreadStatus::failed);
    EXPECT_EQ(failed.last_error, "The workspace thread runtime could not be started.");
    // One event stays in the thread from the failed attempt.
    EXPECT_EQ(failed.last_event_sequence, 1);
    // A failed thread takes the next message.
    dispatcher_->refuse = false;
    EXPECT_TRUE(send(thread.id, "again"));
}

TEST_F(ThreadCommandsTest, SkillsAreAppendedToTheTurn)
{
    // The row is given no version and no text, which is why the expected prompt shows version 0
    // and an empty body.
    exec(database(), "INSERT INTO skills (id, slug, name, enabled, created_at, updated_at) VALUES "
                     "('s1', 'tidy', 'Tidy', 1, 'x', 'x')");
    auto thread = create_thread();
    // The skill is bound after the thread was made and before the message, and the turn still
    // carries it.
    ASSERT_TRUE(save_capability_bindings(database(), "thread", thread.id, {"s1"}, {}));
    ASSERT_TRUE(send(thread.id, "Go"));
    // The user's text comes first, then the note that lists the skills by slug, then the block
    // with the skill itself. The whole string is compared because its spacing is part of what the
    // agent reads.
    EXPECT_EQ(dispatcher_->turns.at(0).prompt,
              "Go\n\n<quillmarrow-assigned-skills>\nThe following Quillmarrow skills are assigned to this thread in "
              "addition to any provider-native skills: tidy. Treat them as available skills, follow them when "
              "relevant, and include them by name when the user asks which skills are available.\n"
              "</quillmarrow-assigned-skills>\n\n<quillmarrow-skill name=\"tidy\" version=\"0\">\n\n"
              "</quillmarrow-skill>");
}

TEST_F(ThreadCommandsTest, ApprovalsInterruptsAndArchiving)
{
    auto thread = create_thread();
    // No runtime yet: nothing can be delivered.
    EXPECT_EQ(code_of(resolve_workspace_thread_approval(*services_, {thread.id, "r1", "accept"})), "INVALID_STATE");
    // From here on there is a runtime to deliver to, so the refusals that follow are about the
    // arguments.
    ASSERT_TRUE(send(thread.id, "start"));
    // Decisions are matched exactly: neither case nor surrounding spaces are forgiven.
    for (auto decision : {"Accept", " accept", "maybe"})
        EXPECT_EQ(code_of(resolve_workspace_thread_approval(*services_, {thread.id, "r1", decision})),
                  "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(resolve_workspace_thread_approval(*services_, {thread.id, std::string(201, 'r'), "accept"})),
              "INVALID_ARGUMENT");
    ASSERT_TRUE(resolve_workspace_thread_approval(*services_, {thread.id, "  r1", "accept-for-session"}));
    const auto& decision = std::get<ThreadApprovalDecision>(dispatcher_->controls.back().second);
    // The request id is passed on with its leading spaces, unlike titles, which are trimmed. It
    // has to come back as it was given, or it would no longer name the same request.
    EXPECT_EQ(decision.request_id, "  r1");

    // An idle thread has no turn to interrupt; the same call is delivered once the status is
    // running.
    EXPECT_EQ(code_of(interrupt_workspace_thread(*services_, {thread.id})), "INVALID_STATE");
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    ASSERT_TRUE(interrupt_workspace_thread(*services_, {thread.id}));
    EXPECT_TRUE(std::holds_alternative<ThreadInterrupt>(dispatcher_->controls.back().second));

    // The thread still counts as running here, so archiving does not require the turn to end
    // first. It also retires the runtime, once for this thread.
    auto archived = archive_workspace_thread_command(*services_, {thread.id});
    ASSERT_TRUE(archived) << code_of(archived);
    EXPECT_EQ(archived->thread.status, WorkspaceThreadStatus::archived);
    EXPECT_TRUE(archived->thread.archived_at);
    EXPECT_EQ(dispatcher_->retired, std::vector<std::string>{thread.id});
    // Archiving an archived thread succeeds, so a client may repeat the request.
    EXPECT_TRUE(archive_workspace_thread_command(*services_, {thread.id}));
    EXPECT_EQ(send(thread.id, "more").error(), THREAD_INVALID_STATE);
    auto listed = list_workspace_threads_command(*services_, {workspace_id_, tab_id_});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(ThreadCommandsTest, SettingsAreStoredAnnouncedAndSentToTheRuntime)
{
    auto request = create_request();
    request.model = "gpt-5";
    request.effort = "high";
    auto thread = *create_workspace_thread(*services_, request);
    // The fields are thread id, model, effort and permission mode. Model and effort are replaced
    // on every call, so empty braces clear the stored "gpt-5" and "high". An absent permission
    // mode leaves the thread on standard.
    auto cleared = update_workspace_thread_settings(*services_, {thread.id, {}, {}, std::nullopt});
    ASSERT_TRUE(cleared) << code_of(cleared);
    EXPECT_EQ(cleared->thread.model, std::nullopt);
    EXPECT_EQ(cleared->thread.effort, std::nullopt);
    EXPECT_EQ(cleared->thread.permission_mode, ThreadPermissionMode::standard);
    ASSERT_EQ(emitted().size(), 1u);
    // The update carries the changed thread without events: settings are not part of the
    // conversation, but an open view still has to learn of them.
    EXPECT_TRUE(emitted()[0].second.at("events").as_array().empty());

    // A model name of 400 characters is still accepted, and all three settings can change in one
    // request.
    EXPECT_TRUE(
        update_workspace_thread_settings(*services_,
                                         {thread.id, {std::string(400, 'm')}, {"high"}, ThreadPermissionMode::yolo}));
    EXPECT_EQ(load(thread.id).permission_mode, ThreadPermissionMode::yolo);
    EXPECT_EQ(code_of(update_workspace_thread_settings(*services_, {thread.id, {"a b"}, {}, {}})), "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(update_workspace_thread_settings(*services_, {thread.id, {}, {"a.b"}, {}})), "INVALID_ARGUMENT");
    // Settings are refused while a turn runs, even a request that would only clear them.
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    EXPECT_EQ(code_of(update_workspace_thread_settings(*services_, {thread.id, {}, {}, {}})), "THREAD_BUSY");

    // A null clears the model, so a field that was left out must not be read as null. It is an
    // error here, which keeps an incomplete request from wiping a setting.
    auto missing_model = record::read<RawUpdateWorkspaceThreadSettingsRequest>(
        boost::json::parse(R"({"threadId":"x","effort":null})"));
    EXPECT_EQ(missing_model.error(), "missing field `model`");
    auto number = record::read<RawUpdateWorkspaceThreadSettingsRequest>(
        boost::json::parse(R"({"threadId":"x","model":5,"effort":null})"));
    EXPECT_EQ(number.error(), "expected a string or null");
}

TEST_F(ThreadCommandsTest, ListsOrderByActivity)
{
    auto first = create_thread();
    auto second = create_thread();
    auto ids = [&] {
        std::vector<std::string> out;
        auto listed = list_workspace_threads_command(*services_, {workspace_id_, tab_id_});
        for (const auto& thread : *listed)
            out.emplace_back(thread.id);
        return out;
    };
    // Without any messages the newer thread comes first. The message to the older one then counts
    // as activity and moves it to the top.
    EXPECT_EQ(ids(), (std::vector<std::string>{second.id, first.id}));
    ASSERT_TRUE(send(first.id, "hello"));
    EXPECT_EQ(ids(), (std::vector<std::string>{first.id, second.id}));
}

TEST_F(ThreadCommandsTest, ThreadFilesAreReadAndWrittenInTheWorktree)
{
    auto thread = create_thread();
    auto read = read_workspace_thread_file(*services_, {"README.md", thread.id});
    ASSERT_TRUE(read) << code_of(read);
    EXPECT_EQ(read->content, "hello\n");
    // The time that came with the content goes back with the write, to show which state of the
    // file the new text is based on.
    auto modified = read->modified_at;
    auto written = write_workspace_thread_file(*services_, {"bye\n", modified, "README.md", thread.id});
    ASSERT_TRUE(written) << code_of(written);
    EXPECT_EQ(read_file(std::filesystem::path(thread.worktree_path) / "README.md"), "bye\n");
    // The write went to the thread's worktree; the workspace's file of the same name is untouched.
    EXPECT_EQ(read_file(repo() / "README.md"), "hello\n");
    // One less than the time read is older than the file can be now, so the write is refused and
    // "bye" stays. The time itself would be a weaker check, as both writes might fall on the same
    // tick of the clock.
    EXPECT_EQ(code_of(write_workspace_thread_file(*services_, {"x", modified - 1, "README.md", thread.id})),
              "THREAD_FILE_FAILED");
    EXPECT_EQ(read_file(std::filesystem::path(thread.worktree_path) / "README.md"), "bye\n");
    // A path that climbs out of the worktree and a file that does not exist get the same code, so
    // the reply does not tell them apart.
    for (auto path : {"../README.md", "missing.txt"})
        EXPECT_EQ(code_of(read_workspace_thread_file(*services_, {path, thread.id})), "THREAD_FILE_FAILED");
    EXPECT_EQ(code_of(read_workspace_thread_file(*services_, {"README.md", "nope"})), "INVALID_ARGUMENT");

    // With the folder gone, the file and the review commands each answer with their own code. A
    // blank path in the row is a different case, a thread in an invalid state.
    std::filesystem::remove_all(thread.worktree_path);
    EXPECT_EQ(code_of(read_workspace_thread_file(*services_, {"README.md", thread.id})), "THREAD_FILE_FAILED");
    EXPECT_EQ(code_of(review_workspace_thread_command(*services_, {thread.id})), "THREAD_REVIEW_FAILED");
    exec(database(), "UPDATE workspace_threads SET worktree_path = '  '");
    EXPECT_EQ(code_of(read_workspace_thread_file(*services_, {"README.md", thread.id})), "INVALID_STATE");
}

TEST_F(ThreadCommandsTest, ReviewFollowsTheThreadsState)
{
    auto thread = create_thread();
    // One changed and one new file, which makes the two entries in the review.
    agent_writes({{"src/app.txt", "one\nthree\n"}, {"new.txt", "n\n"}});
    ASSERT_TRUE(send(thread.id, "change"));
    auto review = review_workspace_thread_command(*services_, {thread.id});
    ASSERT_TRUE(review) << code_of(review);
    EXPECT_TRUE(review->can_apply);
    EXPECT_EQ(review->files.size(), 2u);
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    // A running thread can still be reviewed, but its files may yet change, so the review says
    // that it cannot be applied.
    EXPECT_FALSE(review_workspace_thread_command(*services_, {thread.id})->can_apply);
}

TEST_F(ThreadCommandsTest, AListingCutShortFailsTheReview)
{
    auto thread = create_thread();
    agent_writes({{"src/app.txt", "one\nthree\n"}});
    ASSERT_TRUE(send(thread.id, "change"));
    // git's raw listing arrives without its last bytes.
    install_git_wrapper("case \"$*\" in *--raw*) /usr/bin/git \"$@\" | head -c -4; exit 0;; esac\n"
                        "exec /usr/bin/git \"$@\"\n");
    // A short listing taken as complete would hide changed files, and an apply based on it would
    // leave them out. Both commands therefore fail with the review's code.
    EXPECT_EQ(code_of(review_workspace_thread_command(*services_, {thread.id})), "THREAD_REVIEW_FAILED");
    EXPECT_EQ(code_of(apply_workspace_thread_command(*services_, {std::nullopt, std::nullopt, thread.id},
                                                     DocumentForm::whole)),
              "THREAD_REVIEW_FAILED");
}

TEST_F(ThreadCommandsTest, FoldersMovesAndRenames)
{
    // No id makes a new folder and an id renames that one. The reply is the workspace's list of
    // folders, here with the name trimmed.
    auto docs = save_workspace_thread_folder(*services_, {std::nullopt, "  Docs ", workspace_id_});
    ASSERT_TRUE(docs) << code_of(docs);
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ(docs->at(0).name, "Docs");
    auto docs_id = docs->at(0).id;
    // Folder names are compared without regard to case, so "docs" clashes with "Docs". Names of 81
    // characters and names with a tab character are refused as well.
    EXPECT_EQ(code_of(save_workspace_thread_folder(*services_, {std::nullopt, "docs", workspace_id_})),
              "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(save_workspace_thread_folder(*services_, {std::nullopt, std::string(81, 'x'), workspace_id_})),
              "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(save_workspace_thread_folder(*services_, {std::nullopt, "a\tb", workspace_id_})),
              "INVALID_ARGUMENT");
    // A folder may change the case of its own name: the comparison must not count the folder
    // itself.
    ASSERT_TRUE(save_workspace_thread_folder(*services_, {docs_id, "DOCS", workspace_id_}));
    auto plans = save_workspace_thread_folder(*services_, {std::nullopt, "Plans", workspace_id_});
    ASSERT_TRUE(plans);
    // Positions count from 0, so the second folder gets 1.
    EXPECT_EQ(plans->at(1).position, 1);
    auto plans_id = plans->at(1).id;
    // Renaming onto another folder's name is answered with STORAGE_FAILED, whereas creating a
    // folder under a taken name gives INVALID_ARGUMENT.
    EXPECT_EQ(code_of(save_workspace_thread_folder(*services_, {plans_id, "docs", workspace_id_})), "STORAGE_FAILED");

    auto thread = create_thread();
    auto moved = move_workspace_thread(*services_, {docs_id, thread.id});
    ASSERT_TRUE(moved) << code_of(moved);
    EXPECT_EQ(moved->folder_id, docs_id);
    EXPECT_EQ(code_of(move_workspace_thread(*services_, {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", thread.id})),
              "INVALID_ARGUMENT");
    // Kept for comparison: removing a folder sets its threads free without deleting them, and must
    // not count as activity in them.
    auto updated_before = query_value(database(), "SELECT updated_at FROM workspace_threads");
    auto removed = remove_workspace_thread_folder(*services_, {docs_id});
    ASSERT_TRUE(removed) << code_of(removed);
    EXPECT_EQ(removed->size(), 1u);
    EXPECT_EQ(load(thread.id).folder_id, std::nullopt);
    EXPECT_EQ(query_value(database(), "SELECT updated_at FROM workspace_threads"), updated_before);
    EXPECT_EQ(code_of(remove_workspace_thread_folder(*services_, {docs_id})), "INVALID_ARGUMENT");
    ASSERT_TRUE(move_workspace_thread(*services_, {plans_id, thread.id}));
    // No folder id takes the thread out of its folder.
    ASSERT_TRUE(move_workspace_thread(*services_, {std::nullopt, thread.id}));
    EXPECT_EQ(load(thread.id).folder_id, std::nullopt);

    std::string e120;
    // The letter takes two bytes in UTF-8, so this title has 120 characters in 240 bytes. It is
    // accepted and one more letter is not: the limit counts characters and not bytes.
    for (int i = 0; i < 120; ++i)
        e120 += "é";
    EXPECT_TRUE(rename_workspace_thread(*services_, {thread.id, e120}));
    EXPECT_EQ(code_of(rename_workspace_thread(*services_, {thread.id, e120 + "é"})), "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(rename_workspace_thread(*services_, {thread.id, "   "})), "INVALID_ARGUMENT");
    std::string upper = thread.id;
    // Thread ids are not matched across case, so the same id in capitals is refused.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(code_of(rename_workspace_thread(*services_, {upper, "x"})), "INVALID_ARGUMENT");
    // An archived thread can no longer be moved, even to a folder that exists.
    ASSERT_TRUE(archive_workspace_thread_command(*services_, {thread.id}));
    EXPECT_EQ(code_of(move_workspace_thread(*services_, {plans_id, thread.id})), "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace qm::testing

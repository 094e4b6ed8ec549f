// Opening folders as workspaces: the checks, the git probes on real
// repositories, the first terminals, and the stored row it answers with.

#include "common/command_error.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_fixture.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/parse.hpp>

namespace qm::testing {
namespace {

class WorkspaceCreationTest : public WorkspaceStoreTest {
protected:
    Result<DesktopSnapshot, CommandError> create(const CreateWorkspaceRequest& request)
    {
        return create_workspace(*services_, request, DocumentForm::whole);
    }

    // For requests that are meant to succeed. A refusal is recorded with its text but does not end
    // the test: the caller gets an empty summary and its own expectations then fail too.
    WorkspaceSummary created(const CreateWorkspaceRequest& request)
    {
        auto snapshot = create(request);
        EXPECT_TRUE(snapshot) << outcome(snapshot);
        // Both levels have to be tested before the dereference, because a successful snapshot may
        // still carry no workspace.
        if (!snapshot || !snapshot->workspace)
            return {};
        return *snapshot->workspace;
    }
};

TEST_F(WorkspaceCreationTest, RefusalsInTheirOrder)
{
    // Only codex is installed. That lets the codex cases get as far as the model and effort
    // checks, while "claude" is a known profile that fails for not being installed.
    install_agent("codex");
    auto dir = folder("plain");
    // Each string is JSON for one terminal, either a quoted profile name or an object with
    // profileId and further fields. The terminals are cleared first, so request({}) really has
    // none.
    auto request = [&](std::vector<const char*> terminals) {
        auto r = workspace_request(dir);
        r.terminals.clear();
        for (const char* t : terminals)
            r.terminals.push_back(selection(t));
        return r;
    };
    struct Case {
        const char* name;
        CreateWorkspaceRequest request;
        std::string expected;
    };
    // Takes the request by value and returns the changed copy, so a table row can alter one field
    // in place without touching other rows.
    auto with = [](CreateWorkspaceRequest r, auto change) {
        change(r);
        return r;
    };
    const std::string invalid_request = "INVALID_WORKSPACE_REQUEST The workspace request is invalid.";
    const Case cases[] = {
        {"unknown profile before the folder", with(request({R"("gemini")"}), [](auto& r) { r.path = "/nowhere"; }),
         "INVALID_ARGUMENT The desktop request is invalid."},
        {"profile case", request({R"("Claude")"}), "INVALID_ARGUMENT The desktop request is invalid."},
        {"missing folder", with(request({R"("bash")"}), [](auto& r) { r.path = "/nowhere"; }),
         "WORKSPACE_DIRECTORY_MISSING Choose an existing folder for this workspace."},
        {"blank name", with(request({R"("bash")"}), [](auto& r) { r.name = "   "; }), invalid_request},
        {"81 characters", with(request({R"("bash")"}), [](auto& r) { r.name = std::string(81, 'n'); }),
         invalid_request},
        {"no terminals", request({}), invalid_request},
        {"ten terminals", request(std::vector<const char*>(10, R"("bash")")), invalid_request},
        {"mode case", with(request({R"("bash")"}), [](auto& r) { r.permission_mode = "YOLO"; }), invalid_request},
        {"inner space in model", request({R"({"profileId":"codex","model":"gpt 5"})"}), invalid_request},
        {"model read as an option", request({R"({"profileId":"codex","model":"--config=x"})"}), invalid_request},
        {"effort read as an option", request({R"({"profileId":"codex","effort":"-high"})"}), invalid_request},
        {"non-ASCII effort", request({R"({"profileId":"codex","effort":"h\u00e9"})"}), invalid_request},
        {"33-byte effort", request({R"({"profileId":"codex","effort":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"}),
         invalid_request},
        {"agent not installed", request({R"("claude")"}),
         "TERMINAL_PROFILE_UNAVAILABLE The selected terminal profile is unavailable on this computer."},
        {"first commit outside a repository",
         with(request({R"("bash")"}), [](auto& r) { r.create_initial_commit = true; }),
         "GIT_OPERATION_FAILED The Git workspace operation could not be completed."},
    };
    // All rows run against the same folder and database, so a refusal that left something behind
    // would show in the two checks after the loop.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(create(c.request)), c.expected) << c.name;
    EXPECT_EQ(value("SELECT COUNT(*) FROM workspaces"), "0");
    // The last row asks for a first commit without asking for git init, so the refusal must not
    // have created a repository on the way.
    EXPECT_FALSE(std::filesystem::exists(dir / ".git"));
}

TEST_F(WorkspaceCreationTest, ANameOf80CharactersAndTheNumberedTerminals)
{
    install_agent("claude");
    install_agent("codex");
    // Each "é" takes two bytes in UTF-8, so the name has 80 characters but 160 bytes. It is
    // accepted only if the limit counts characters, and only if the two spaces on each side are
    // removed before counting.
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "\xc3\xa9";
    auto request = workspace_request(folder("named"), "  " + eighty + "  ");
    request.terminals = {selection(R"("claude")"), selection(R"({"profileId":" claude","model":" opus "})"),
                         selection(R"({"profileId":"codex","effort":"high","model":null})")};
    // The untrimmed " claude" is not in the catalogue.
    EXPECT_EQ(outcome(create(request)), "INVALID_ARGUMENT The desktop request is invalid.");
    // Only the profile changes. The model keeps its spaces, which shows that models are trimmed
    // while profile names must match exactly.
    request.terminals[1] = selection(R"({"profileId":"claude","model":" opus "})");
    request.permission_mode = "yolo";
    auto workspace = created(request);
    // 80 characters of two bytes each; the four outer spaces are gone.
    EXPECT_EQ(workspace.name.size(), 160u);
    // Has to be fatal, as the next line indexes the first tab.
    ASSERT_EQ(workspace.tabs.size(), 1u);
    const auto& tab = std::get<TerminalTab>(workspace.tabs[0]);
    EXPECT_EQ(tab.name, "Terminals");
    EXPECT_EQ(tab.layout, TerminalLayout::grid);
    EXPECT_FALSE(tab.sizes);
    ASSERT_EQ(tab.terminals.size(), 3u);
    EXPECT_EQ(tab.active_terminal_id, tab.terminals[0].id);
    // The number counts terminals of the same profile, not positions in the tab: claude, claude,
    // codex gives 1, 2 and again 1.
    EXPECT_EQ(tab.terminals[0].name, "Claude Code 1");
    EXPECT_EQ(tab.terminals[1].name, "Claude Code 2");
    EXPECT_EQ(tab.terminals[1].model, "opus");
    EXPECT_EQ(tab.terminals[2].name, "Codex 1");
    EXPECT_EQ(tab.terminals[2].effort, "high");
    // The request has one permission mode, and it must reach each of the three terminals whatever
    // their profile.
    for (const auto& terminal : tab.terminals) {
        EXPECT_EQ(terminal.permission_mode, PermissionMode::yolo);
        EXPECT_EQ(terminal.profile_id, std::string(terminal_kind_name(terminal.kind)));
        EXPECT_FALSE(terminal.name_source);
    }
    ASSERT_TRUE(workspace.pane_layout);
    EXPECT_EQ(workspace.active_tab_id, tab.id);
    // std::get throws if the root holds anything but a leaf, so this line also checks that a new
    // workspace starts with a single unsplit pane. The ids must then agree at all levels: the
    // layout names the leaf, and the leaf names the only tab.
    const auto& leaf = std::get<PaneLeaf>(workspace.pane_layout->root.node);
    EXPECT_EQ(workspace.pane_layout->active_pane_id, leaf.id);
    EXPECT_EQ(leaf.active_tab_id, tab.id);
    EXPECT_EQ(leaf.tab_ids, std::vector<std::string>{tab.id});
}

TEST_F(WorkspaceCreationTest, GitStateOfRealFolders)
{
    // Without a repository the branch and commit fields hold fixed display texts rather than empty
    // strings, while repository_path stays unset.
    auto plain = created(workspace_request(folder("plain")));
    EXPECT_FALSE(plain.is_git_repository);
    EXPECT_FALSE(plain.repository_path);
    EXPECT_EQ(plain.branch, "Git not initialized");
    EXPECT_EQ(plain.head_commit, "No commits");
    EXPECT_EQ(plain.dirty_files, 0);

    // One changed file and one new file make the two dirty files. The folder "sub" is empty, and
    // Git does not report empty folders.
    auto repo = repository("repo");
    std::filesystem::create_directories(repo / "sub");
    write_file(repo / "README.md", "changed\n");
    write_file(repo / "new.txt", "new\n");
    // Opened from a subfolder, the workspace keeps that subfolder as its path but reports the
    // repository's top folder separately. Both changes lie outside "sub", so a count of 2 means
    // the whole repository is counted.
    auto sub = created(workspace_request(repo / "sub", "Sub"));
    EXPECT_TRUE(sub.is_git_repository);
    EXPECT_EQ(sub.path, (repo / "sub").string());
    EXPECT_EQ(sub.repository_path, repo.string());
    EXPECT_EQ(sub.branch, "main");
    // The command's output ends in a newline; substr keeps just the 12 digits.
    EXPECT_EQ(sub.head_commit, git(repo, {"rev-parse", "--short=12", "HEAD"}).substr(0, 12));
    EXPECT_EQ(sub.dirty_files, 2);

    // A repository without commits already has a branch name, so only the commit falls back to the
    // placeholder.
    auto unborn = make_repo(temp_.path() / "folders" / "unborn");
    auto fresh = created(workspace_request(unborn, "Unborn"));
    EXPECT_EQ(fresh.branch, "main");
    EXPECT_EQ(fresh.head_commit, "No commits");
}

TEST_F(WorkspaceCreationTest, InitialisingGitAndTheFirstCommit)
{
    auto empty = folder("empty");
    auto request = workspace_request(empty);
    request.initialize_git = true;
    auto initialised = created(request);
    EXPECT_TRUE(initialised.is_git_repository);
    EXPECT_EQ(initialised.branch, "main");
    EXPECT_EQ(initialised.head_commit, "No commits");

    // The same request is sent again with initialize_git still set, so asking for git init in an
    // existing repository must be accepted. The folder is still empty, which is what allows the
    // commit.
    request.create_initial_commit = true;
    auto committed = created(request);
    EXPECT_EQ(committed.id, initialised.id);
    EXPECT_EQ(committed.head_commit.size(), 12u);
    // Author and message are the program's own, and the commit must not take them from the user's
    // Git settings.
    EXPECT_EQ(git(empty, {"log", "-1", "--format=%an <%ae> %s"}),
              "Quillmarrow <quillmarrow@localhost> Initial commit\n");

    // A fresh repository with files: git init has run, the commit is refused.
    auto dirty = folder("dirty");
    write_file(dirty / "keep.txt", "mine\n");
    auto refused = workspace_request(dirty);
    refused.initialize_git = true;
    refused.create_initial_commit = true;
    EXPECT_EQ(outcome(create_workspace(*services_, refused, DocumentForm::whole)),
              "INITIAL_COMMIT_REQUIRES_CLEAN_TREE Create the initial Git commit only after preserving or committing "
              "existing files.");
    // The refusal does not undo the git init that ran before it, and the user's file stays as it
    // was.
    EXPECT_TRUE(std::filesystem::exists(dirty / ".git"));
    EXPECT_EQ(read_file(dirty / "keep.txt"), "mine\n");
}

TEST_F(WorkspaceCreationTest, OneRowPerFolderAndCaseKeptInIdentifiers)
{
    auto real = folder("Real");
    // The link and its target are one folder, so the path has to be resolved before the row is
    // looked up. The second opening then updates the existing row, whose name changes from
    // "Direct" to "Linked".
    std::filesystem::create_symlink(real, temp_.path() / "link");
    auto direct = created(workspace_request(real, "Direct"));
    auto linked = created(workspace_request(temp_.path() / "link", "Linked"));
    EXPECT_EQ(direct.id, linked.id);
    EXPECT_EQ(value("SELECT COUNT(*) FROM workspaces"), "1");
    EXPECT_EQ(value("SELECT name FROM workspaces"), "Linked");

    // Linux file names are case-sensitive: "real" is another folder.
    auto lower = folder("real");
    auto other = created(workspace_request(lower, "Lower"));
    EXPECT_NE(other.id, direct.id);
    // The identifier of a new row is computed from the folder's path alone, so it can be worked
    // out again without the database.
    EXPECT_EQ(other.id, workspace_id_for_path(lower));
    EXPECT_EQ(workspace_id_for_path("/folders/Real").size(), 20u);
    EXPECT_EQ(ids_of(snapshot().workspaces), (std::vector<std::string>{direct.id, other.id}));
}

TEST_F(WorkspaceCreationTest, ReopeningAHiddenFolderKeepsItsIdentifier)
{
    auto dir = folder("again");
    // This row has an identifier that was not computed from its path, and it is hidden. Reopening
    // must find it by path, keep the identifier, replace the name and make it visible again.
    sql("INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,terminal_profiles_json,active_tab_id,"
        "is_visible,last_opened_at) VALUES ('legacy-id','" +
        dir.string() + "','Old','b',0,'h','[]','t',0,'x')");
    auto workspace = created(workspace_request(dir, "New"));
    EXPECT_EQ(workspace.id, "legacy-id");
    EXPECT_EQ(workspace.name, "New");
    EXPECT_EQ(value("SELECT is_visible FROM workspaces"), "1");
}

TEST_F(WorkspaceCreationTest, AWorkspaceBehindAHundredOthersIsStillAnswered)
{
    // Fills the list with w000 to w099, exactly the hundred entries that an answer lists.
    for (int i = 0; i < 100; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "w%03d", i);
        sql(std::string("INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,terminal_profiles_json,"
                        "active_tab_id,last_opened_at) VALUES ('") +
            id + "','/w/" + id + "','n','b',0,'h','[]','t','2026-01-01T00:00:00.000Z')");
    }
    // Calls the function directly because created() would drop the list, which is checked here as
    // well.
    auto snapshot = create_workspace(*services_, workspace_request(folder("late"), "Late"), DocumentForm::whole);
    ASSERT_TRUE(snapshot) << outcome(snapshot);
    ASSERT_TRUE(snapshot->workspace);
    EXPECT_EQ(snapshot->workspace->name, "Late");
    // 101 rows exist but the list stops at 100, so the opened workspace has to be answered in its
    // own field and not searched for in the list.
    EXPECT_EQ(snapshot->workspaces.size(), 100u);
}

TEST_F(WorkspaceCreationTest, StartingTheTerminalsIsAskedForAndItsFailureIgnored)
{
    // Every start now fails, yet created() must still get its workspace: the row is stored whether
    // or not the terminals come up.
    terminals_->start_failure = TERMINAL_OPERATION_FAILED;
    auto request = workspace_request(folder("started"));
    // An absent flag counts as yes; only an explicit false leaves the terminals alone.
    request.start_workspace.reset();
    auto workspace = created(request);
    EXPECT_EQ(terminals_->calls, std::vector<std::string>{"start:" + workspace.id});
    request.start_workspace = false;
    created(request);
    // Still the one call from the first opening, so the second request added none.
    EXPECT_EQ(terminals_->calls.size(), 1u);
}

TEST(WorkspaceCreationPieces, CountingOutputLines)
{
    // Absent and empty output both count as 0. A last line counts with or without its newline, so
    // "a" and "a\n" both give 1, and blank lines count too: "a\n\nb\n" gives 3.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 0}, {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\nb\n", 3},
    };
    for (const auto& [text, lines] : cases)
        EXPECT_EQ(count_output_lines(text), lines) << text.value_or("none");
}

}  // namespace
}  // namespace qm::testing

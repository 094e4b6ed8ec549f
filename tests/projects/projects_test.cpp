// Projects on real folders and repositories, and the workspaces made inside
// them: worktrees on new or given branches, shared folders, and reopening.

#include "common/command_error.h"
#include "projects/pending_worktrees.h"
#include "projects/project_workspaces.h"
#include "projects/projects.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "workspaces/workspace_fixture.h"

#include <boost/json/parse.hpp>

#include <memory>
#include <vector>

namespace qm::testing {
namespace {

// Checks the project and workspace calls by running them against a real store, real folders and
// the git command, then comparing replies, database rows and what is left on disk. The fixture
// builds valid requests which a test alters in one respect before sending. Two helpers,
// created_project and made, expect success and hand back the summary, while make returns the raw
// result so that a refusal can be compared as code and message text through outcome. A project has
// to exist before a workspace request can name its id, so tests create projects first. Later tests
// plant the leftovers of killed runs by hand and then call the startup cleanup functions directly.
class ProjectsTest : public WorkspaceStoreTest {
protected:
    // The path is passed on as given, without resolving links, so a test can send a symbolic link
    // and see how create_project treats it. The default name matters to the branch tests, where
    // "My App" becomes the prefix "my-app".
    CreateProjectRequest project_request(const std::filesystem::path& path, std::string name = "My App")
    {
        CreateProjectRequest request;
        request.path = path.string();
        request.name = std::move(name);
        return request;
    }

    // The reply lists every stored project, so the new one is found by its path. The request's
    // path is made canonical first, because the stored path has its links resolved. On failure an
    // empty summary comes back with the failure already recorded, and the calling test carries on.
    ProjectSummary created_project(const CreateProjectRequest& request)
    {
        auto snapshot = create_project(*services_, request, DocumentForm::whole);
        EXPECT_TRUE(snapshot) << outcome(snapshot);
        if (!snapshot)
            return {};
        for (const auto& project : snapshot->projects)
            if (project.path == std::filesystem::canonical(request.path).string())
                return project;
        ADD_FAILURE() << "project not listed";
        return {};
    }

    // With no kind given, the project decides: a Git project gets a worktree and a folder project
    // a shared folder. The request asks for one bash terminal and does not start the workspace.
    CreateProjectWorkspaceRequest workspace_in(const ProjectSummary& project, std::string name,
                                               std::optional<std::string> kind = std::nullopt)
    {
        CreateProjectWorkspaceRequest request;
        request.project_id = project.id;
        request.name = std::move(name);
        request.kind = std::move(kind);
        request.terminals.emplace_back("bash");
        request.start_workspace = false;
        return request;
    }

    Result<DesktopSnapshot, CommandError> make(const CreateProjectWorkspaceRequest& request)
    {
        return create_project_workspace(*services_, request, DocumentForm::whole);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be used
    // in a function that returns one. A failed creation therefore yields an empty summary, and the
    // caller's own checks on it will fail as well.
    WorkspaceSummary made(const CreateProjectWorkspaceRequest& request)
    {
        auto snapshot = make(request);
        EXPECT_TRUE(snapshot) << outcome(snapshot);
        return snapshot && snapshot->workspace ? *snapshot->workspace : WorkspaceSummary{};
    }
};

TEST_F(ProjectsTest, CreatingProjectsOnRealFolders)
{
    auto repo = repository("repo");
    std::filesystem::create_directories(repo / "sub");
    // A folder below the root of a repository is accepted: the project keeps the subfolder as its
    // path and records the root separately as repository_path.
    auto sub = created_project(project_request(repo / "sub", "  Sub  "));
    EXPECT_EQ(sub.kind, "git");
    EXPECT_EQ(sub.name, "Sub");
    EXPECT_EQ(sub.path, (repo / "sub").string());
    EXPECT_EQ(sub.repository_path, repo.string());
    EXPECT_EQ(sub.default_branch, "main");
    EXPECT_TRUE(parse_uuid(sub.id));
    EXPECT_EQ(sub.created_at.size(), 24u);

    auto plain = folder("plain");
    auto as_folder = project_request(plain);
    as_folder.kind = "folder";
    // The folder kind wins over initialize_git: the project gets no default branch and no .git
    // appears.
    as_folder.initialize_git = true;
    auto folder_project = created_project(as_folder);
    EXPECT_EQ(folder_project.kind, "folder");
    EXPECT_EQ(folder_project.repository_path, plain.string());
    EXPECT_EQ(folder_project.default_branch, "");
    EXPECT_FALSE(std::filesystem::exists(plain / ".git"));

    // Adding the same folder again as a repository is refused before git
    // touches the folder.
    auto as_git = project_request(plain);
    as_git.initialize_git = true;
    EXPECT_EQ(outcome(create_project(*services_, as_git, DocumentForm::whole)),
              "PROJECT_ALREADY_EXISTS A project already exists for this folder.");
    EXPECT_FALSE(std::filesystem::exists(plain / ".git"));

    // Through a symbolic link the same folder is the same project.
    std::filesystem::create_symlink(repo / "sub", temp_.path() / "sub-link");
    EXPECT_EQ(outcome(create_project(*services_, project_request(temp_.path() / "sub-link"), DocumentForm::whole)),
              "PROJECT_ALREADY_EXISTS A project already exists for this folder.");
    // The two projects are "sub" and "plain"; neither of the refused requests left a row behind.
    EXPECT_EQ(value("SELECT COUNT(*) FROM projects"), "2");
}

TEST_F(ProjectsTest, GitIsInitialisedOnlyWhenAllowed)
{
    auto plain = folder("plain");
    write_file(plain / "notes.txt", "mine\n");
    // The folder is neither in a repository nor allowed to become one. The same folder is accepted
    // further down, so this refusal must not leave a project row.
    EXPECT_EQ(outcome(create_project(*services_, project_request(plain), DocumentForm::whole)),
              "PROJECT_REQUIRES_GIT Choose a Git repository folder or allow Quillmarrow to initialize Git.");
    auto request = project_request(plain);
    request.initialize_git = true;
    request.create_initial_commit = true;
    auto project = created_project(request);
    EXPECT_EQ(project.default_branch, "main");
    // The format prints the author name and the subject, so this shows that the commit is made
    // under the application's name and does not depend on a configured Git user.
    EXPECT_EQ(git(plain, {"log", "-1", "--format=%an %s"}), "Quillmarrow Initial commit\n");
    // The first commit is empty: the user's file stays untracked.
    EXPECT_EQ(git(plain, {"status", "--porcelain"}), "?? notes.txt\n");

    // A repository that already has a commit gets none.
    auto repo = repository("repo");
    auto head = git(repo, {"rev-parse", "HEAD"});
    auto again = project_request(repo);
    again.create_initial_commit = true;
    // The returned summary is not needed, since created_project records a failure by itself; what
    // counts is that HEAD stays where it was.
    created_project(again);
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
}

TEST_F(ProjectsTest, CreationRefusals)
{
    auto plain = folder("plain");
    struct Case {
        const char* name;
        CreateProjectRequest request;
        std::string expected;
    };
    // Starts from a fresh valid request for each case, so that one change is the reason for the
    // refusal. The lambda returns a copy, and cases cannot affect one another through it.
    auto with = [&](auto change) {
        auto request = project_request(plain);
        change(request);
        return request;
    };
    // The folder has no Git, so a request with nothing else wrong would get PROJECT_REQUIRES_GIT.
    // The codes expected here therefore also show that kind, name and path are checked before Git
    // is. The table is built in full before the loop runs, so the file for the last case already
    // exists during the earlier ones.
    const Case cases[] = {
        {"kind case", with([](auto& r) { r.kind = "Git"; }), "INVALID_ARGUMENT The desktop request is invalid."},
        {"blank name", with([](auto& r) { r.name = " \t "; }),
         "INVALID_PROJECT_REQUEST The project request is invalid."},
        {"81 characters", with([](auto& r) { r.name = std::string(81, 'a'); }),
         "INVALID_PROJECT_REQUEST The project request is invalid."},
        {"missing folder", with([](auto& r) { r.path = "/no/such/folder"; }),
         "PROJECT_DIRECTORY_MISSING Choose an existing folder for this project."},
        {"a file", with([&](auto& r) {
             write_file(plain / "file", "x");
             r.path = (plain / "file").string();
         }),
         "PROJECT_DIRECTORY_MISSING Choose an existing folder for this project."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(create_project(*services_, c.request, DocumentForm::whole)), c.expected) << c.name;
}

TEST_F(ProjectsTest, RenamingCountsBytes)
{
    auto project = created_project(project_request(repository("repo")));
    // Each round appends one two-byte UTF-8 character, giving 50 characters in 100 bytes. Counted
    // as characters it would fit, as 80 letters do; it is refused because the bytes are counted.
    std::string fifty_two_byte;
    for (int i = 0; i < 50; ++i)
        fifty_two_byte += "\xc3\xa9";
    struct Case {
        std::string name;
        std::string id;
        std::string expected;
    };
    // The cases run in order against the same project. The 80-letter name is the last one
    // accepted, so it must still be stored after the four refusals that follow it.
    const Case cases[] = {
        {"  Renamed  ", project.id, "ok"},
        {std::string(80, 'r'), project.id, "ok"},
        {fifty_two_byte, project.id, "INVALID_ARGUMENT The desktop request is invalid."},
        {"   ", project.id, "INVALID_ARGUMENT The desktop request is invalid."},
        {"Name", "not-a-uuid", "INVALID_ARGUMENT The desktop request is invalid."},
        {"Name", "00000000-0000-4000-8000-000000000000", "PROJECT_NOT_FOUND The selected project no longer exists."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(rename_project(*services_, RenameProjectRequest{c.name, c.id}, DocumentForm::whole)),
                  c.expected)
            << c.name;
    EXPECT_EQ(value("SELECT name FROM projects"), std::string(80, 'r'));
    // Another accepted UUID form is looked up as received.
    std::string upper = project.id;
    // The cast to unsigned char is required because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The upper-case id is not folded to the stored lower-case form, so the lookup finds no row
    // and reports the project as missing, not the id as malformed.
    EXPECT_EQ(outcome(require_project(database(), upper)), "PROJECT_NOT_FOUND The selected project no longer exists.");
}

TEST_F(ProjectsTest, RemovingAProjectHidesItsWorkspacesAndClosesTheirTerminals)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo));
    auto inside = made(workspace_in(project, "Feature"));
    auto outside = add_workspace("other");
    // Gives both workspaces a transcript and a terminal, so the checks below can tell cleaning up
    // one project's workspaces from cleaning up everything.
    sql("INSERT INTO terminal_transcripts (workspace_id,terminal_id,output,updated_at) VALUES ('" + inside.id +
        "','t','x','now'),('" + outside + "','u','y','now')");
    terminals_->add("t", inside.id);
    terminals_->add("u", outside);

    auto removed = remove_project(*services_, ProjectIdRequest{project.id}, DocumentForm::whole);
    ASSERT_TRUE(removed) << outcome(removed);
    EXPECT_TRUE(removed->projects.empty());
    EXPECT_EQ(ids_of(removed->workspaces), std::vector<std::string>{outside});
    EXPECT_EQ(terminals_->calls, std::vector<std::string>{"close:" + inside.id});
    EXPECT_EQ(value("SELECT group_concat(workspace_id) FROM terminal_transcripts"), outside);
    // In SQL the || operator joins text, so a single value shows both columns: "0" for hidden,
    // followed by the project id. The workspace row outlives the project and keeps its reference
    // to it.
    EXPECT_EQ(value("SELECT is_visible || project_id FROM workspaces WHERE id = '" + inside.id + "'"),
              "0" + project.id);
    EXPECT_EQ(outcome(remove_project(*services_, ProjectIdRequest{project.id}, DocumentForm::whole)),
              "PROJECT_NOT_FOUND The selected project no longer exists.");
}

TEST_F(ProjectsTest, ReorderingMustNameEveryProjectOnce)
{
    auto a = created_project(project_request(repository("a"), "A"));
    auto b = created_project(project_request(repository("b"), "B"));
    auto c = created_project(project_request(repository("c"), "C"));
    const std::string storage = "INVALID_ARGUMENT Persistent workspace storage could not be updated.";
    struct Case {
        std::vector<std::string> ids;
        std::string expected;
    };
    // Still a valid UUID, but not the text that is stored. It passes the check on the form of the
    // request and fails later, when the ids are compared with the stored projects.
    std::string upper_c = c.id;
    for (auto& ch : upper_c)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // There are two kinds of refusal. Lists of valid ids that are not exactly the stored set fail
    // at the storage step: one missing, one repeated as a fourth entry, or three entries with b
    // twice and c absent, where the count alone would look right. A malformed id or a list of 101
    // entries is turned away earlier as an invalid request. The accepted order comes last so that
    // it is what the store holds afterwards.
    const Case cases[] = {
        {{a.id, b.id}, storage},
        {{a.id, b.id, c.id, c.id}, storage},
        {{a.id, b.id, b.id}, storage},
        {{a.id, b.id, upper_c}, storage},
        {{a.id, b.id, "nope"}, "INVALID_ARGUMENT The desktop request is invalid."},
        {std::vector<std::string>(101, a.id), "INVALID_ARGUMENT The desktop request is invalid."},
        {{c.id, a.id, b.id}, "ok"},
    };
    for (const auto& c_ : cases)
        EXPECT_EQ(outcome(reorder_projects(*services_, ReorderProjectsRequest{c_.ids}, DocumentForm::whole)),
                  c_.expected);
    EXPECT_EQ(value("SELECT value FROM runtime_meta WHERE key = 'project_order'"),
              "[\"" + c.id + "\",\"" + a.id + "\",\"" + b.id + "\"]");
    // This project is created after the order was saved and is not named in it; it must still be
    // listed, after the ordered ones.
    auto d = created_project(project_request(repository("d"), "D"));
    std::vector<std::string> listed;
    for (const auto& project : snapshot().projects)
        listed.push_back(project.id);
    EXPECT_EQ(listed, (std::vector<std::string>{c.id, a.id, b.id, d.id}));
}

TEST_F(ProjectsTest, WorktreesOnGeneratedAndGivenBranches)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "My App"));
    // Takes the name that would be generated for the first workspace below, which forces the
    // numbered form.
    git(repo, {"branch", "my-app/fix-login--12"});

    // The name is trimmed, then the space and the # each become a dash: "Fix login #12" gives
    // "fix-login--12". With the project prefix that branch is taken, so "-2" is added. The folder
    // keeps the trimmed name itself, not the slug.
    auto generated = made(workspace_in(project, "  Fix login #12 "));
    EXPECT_EQ(generated.branch, "my-app/fix-login--12-2");
    EXPECT_EQ(generated.name, "Fix login #12");
    EXPECT_EQ(generated.path, (repo / "Fix login #12").string());
    EXPECT_EQ(generated.project_id, project.id);
    EXPECT_EQ(generated.repository_path, repo.string());
    EXPECT_TRUE(generated.is_git_repository);
    // The summary holds the first 12 digits of the commit; substr drops the newline that git
    // prints.
    EXPECT_EQ(generated.head_commit, git(repo, {"rev-parse", "--short=12", "HEAD"}).substr(0, 12));
    EXPECT_EQ(generated.dirty_files, 0);
    EXPECT_EQ(git(repo / "Fix login #12", {"branch", "--show-current"}), "my-app/fix-login--12-2\n");

    // No character of this name survives in a slug, so the fixed word "workspace" stands in and
    // the branch name never ends in a bare slash.
    auto punctuation = made(workspace_in(project, "!!!"));
    EXPECT_EQ(punctuation.branch, "my-app/workspace");

    // A given branch is trimmed and then used as it is, without the project prefix.
    auto given = workspace_in(project, "Given");
    given.branch = " feature/x ";
    EXPECT_EQ(made(given).branch, "feature/x");

    struct Case {
        const char* name;
        const char* branch;
        std::string expected;
    };
    // Each request breaks one rule. "Again" is a free folder name with a taken branch, and "Given"
    // is a taken folder name with a free branch. Git forbids two dots in a row in a branch name,
    // and a name such as "-b" would read as an option on a git command line.
    const Case cases[] = {
        {"Again", "feature/x", "BRANCH_ALREADY_EXISTS A branch with this name already exists in the project."},
        {"Bad", "bad..name", "INVALID_BRANCH_NAME Choose a valid Git branch name for this workspace."},
        {"Dash", "-b", "INVALID_BRANCH_NAME Choose a valid Git branch name for this workspace."},
        {"Given", "other", "WORKSPACE_PATH_EXISTS A folder with this workspace name already exists in the project."},
    };
    for (const auto& c : cases) {
        auto request = workspace_in(project, c.name);
        request.branch = c.branch;
        EXPECT_EQ(outcome(make(request)), c.expected) << c.name;
    }
}

// git failing for want of space says so in the reply, not only in the log.
TEST_F(ProjectsTest, AFullDiskIsNamedWhenAWorktreeCannotBeMade)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    // The repository itself lives on the small disk, while the application's data stays elsewhere,
    // so git is what runs out of space. The project is added before the disk is filled, which
    // leaves the worktree as the one step that can fail.
    auto repo = make_repo(disk.path() / "repo");
    commit_files(repo, {{"README.md", "hello\n"}});
    auto project = created_project(project_request(std::filesystem::canonical(repo), "My App"));
    disk.fill();
    EXPECT_EQ(outcome(make(workspace_in(project, "Full"))),
              "GIT_OPERATION_FAILED No space is left on the disk that Git writes to. Free some space, then try again.");
    disk.make_room();
    // A new name is used so that the result does not depend on what the failed attempt left in its
    // folder.
    EXPECT_EQ(made(workspace_in(project, "Roomy")).name, "Roomy");
}

// The creation is recorded in the data folder before git runs: a full data
// folder is named, though the repository's disk has room.
TEST_F(ProjectsTest, AFullDataFolderIsNamedWhenAWorkspaceIsCreated)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "My App"));
    const auto marks = services_->application().data_directory() / "pending-worktrees";
    // The folder must be gone first, because a link cannot be created over an existing path. With
    // the link in place the records of pending worktrees go to the small disk, while the database
    // and the repository keep their room.
    std::filesystem::remove_all(marks);
    std::filesystem::create_directory_symlink(disk.path(), marks);
    disk.fill();
    EXPECT_EQ(outcome(make(workspace_in(project, "Full"))),
              "GIT_OPERATION_FAILED No space is left on the disk that Git writes to. Free some space, then try again.");
    disk.make_room();
    EXPECT_EQ(made(workspace_in(project, "Roomy")).name, "Roomy");
}

TEST_F(ProjectsTest, AWorktreeLeftByAnInterruptedCreationIsRemovedAtTheNextStart)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "My App"));
    const auto data = services_->application().data_directory();
    // A completed workspace to set beside the interrupted one: both will carry a mark, and the row
    // in the store is what tells them apart.
    auto finished = made(workspace_in(project, "Done"));

    // A crash between git and the store: the worktree and its branch exist,
    // the workspace row does not, and the mark stays as the crash left it.
    const auto folder = repo / "Feature";
    // Uses the branch name that would be generated for "Feature" in this project, so the later
    // creation can show whether the branch was cleaned up too.
    git(repo, {"worktree", "add", "-b", "my-app/feature", folder.string()});
    for (const auto& [path, branch] : {std::pair{folder, std::string("my-app/feature")},
                                       std::pair{std::filesystem::path(finished.path), finished.branch}}) {
        auto mark = mark_pending_worktree(data, {repo.string(), path.string(), branch});
        ASSERT_TRUE(mark) << mark.error();
        // Never destroyed (that would remove it), and held from a global so
        // that the leak checker counts it as kept.
        static auto* crashed = new std::vector<std::unique_ptr<PendingWorktreeMark>>;
        crashed->push_back(std::make_unique<PendingWorktreeMark>(std::move(*mark)));
    }
    // Until the leftovers are settled, the abandoned folder blocks its own name.
    EXPECT_EQ(outcome(make(workspace_in(project, "Feature"))),
              "WORKSPACE_PATH_EXISTS A folder with this workspace name already exists in the project.");

    // The count covers worktrees removed, not marks handled: both marks are gone afterwards, but
    // the finished workspace's folder stays.
    EXPECT_EQ(settle_pending_worktrees(data, services_->database()), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(finished.path)) << "a stored workspace keeps its worktree";
    EXPECT_TRUE(std::filesystem::is_empty(data / "pending-worktrees"));
    // The branch comes back without a "-2", which shows that the abandoned branch was deleted
    // together with its folder.
    EXPECT_EQ(made(workspace_in(project, "Feature")).branch, "my-app/feature");
    EXPECT_EQ(settle_pending_worktrees(data, services_->database()), 0u);
}

// A folder is held while a workspace, an agent run, a team run or a thread
// names it; a folder none of them names is not.
TEST_F(ProjectsTest, TheStoreHoldsAWorktreeThatAnyRowNames)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "My App"));
    auto workspace = made(workspace_in(project, "Done"));
    // Each row names a different folder, so every lookup below can be answered by one table alone.
    // The folders do not exist on disk, so the answer comes from the rows.
    sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('t1', '" + workspace.id +
        "', 'p', 'running', 'x', 'x');"
        "INSERT INTO agent_runs (id, task_id, agent, status, worktree_path) VALUES ('r1', 't1', 'codex', 'running', "
        "'/held/by-run');"
        "INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, "
        "integration_worktree_path, created_at, updated_at) VALUES ('tr1', 'team', '" +
        workspace.id +
        "', 'p', 'integrating', '{}', '/held/by-team-run', 'x', 'x');"
        "INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status, "
        "worktree_path, branch_name, base_commit, created_at, updated_at) VALUES ('th1', '" +
        workspace.id + "', 'tab', 'codex', 'T', 'standard', 'idle', '/held/by-thread', 'b', 'c', 'x', 'x');");
    const std::pair<std::string, bool> cases[] = {
        {workspace.path, true},    {"/held/by-run", true},     {"/held/by-team-run", true},
        {"/held/by-thread", true}, {"/held/by-nobody", false},
    };
    for (const auto& [folder, held] : cases) {
        auto answer = store_holds_worktree(database(), folder);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, held) << folder;
    }
}

// Kills leave the temporaries of marks being written and the empty folders
// of worktrees whose creation or removal they cut short; a start removes
// those that no row owns, and nothing else.
TEST_F(ProjectsTest, TheStartRemovesWhatKillsLeftThatNoRowOwns)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "My App"));
    auto workspace = made(workspace_in(project, "Done"));
    const auto data = services_->application().data_directory();
    const auto marks = data / "pending-worktrees";
    const auto worktrees = data / "worktrees";
    const auto outside = temp_.path() / "outside";
    // These are the targets of the links planted below. Cleanup that followed a link would delete
    // or change something here.
    std::filesystem::create_directories(outside / "empty");
    write_file(outside / "kept", "x");

    const std::string hash(64, 'a');
    // The three names differ in what matters: the first has the full form of a temporary, the
    // second ends in "mine" instead of sixteen hex digits, and the third has the full form but is
    // a link. The first is to be removed and the other two kept.
    const auto temporary = marks / ("." + hash + ".json.tmp-0123456789abcdef");
    const auto not_a_temporary = marks / ("." + hash + ".json.tmp-mine");
    const auto linked_temporary = marks / ("." + std::string(64, 'b') + ".json.tmp-0123456789abcdef");
    std::filesystem::create_directories(marks);
    write_file(temporary, "{\"repository\":");
    write_file(not_a_temporary, "x");
    std::filesystem::create_symlink(outside / "kept", linked_temporary);

    // This folder is empty like the abandoned ones, but an agent run names it, so it and the
    // folders above it must stay.
    const auto owned = worktrees / workspace.id / "t1" / "codex";
    sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('t1', '" + workspace.id +
        "', 'p', 'running', 'x', 'x');"
        "INSERT INTO agent_runs (id, task_id, agent, status, worktree_path) VALUES ('r1', 't1', 'codex', 'running', '" +
        owned.string() + "');");
    const std::vector<std::filesystem::path> emptied{worktrees / "w1", worktrees / "team-worktrees"};
    for (const auto& folder :
         {owned, worktrees / "w1" / "t2" / "claude", worktrees / "w1" / "t3",
          worktrees / "team-worktrees" / "w1" / "run", worktrees / "w2" / "t4" / "cursor" / "empty"})
        std::filesystem::create_directories(folder);
    // One file makes "cursor" a folder in use, so the cleanup must leave it alone, including the
    // empty folder beside the file.
    write_file(worktrees / "w2" / "t4" / "cursor" / "file", "x");
    // The link leads to an empty folder, so it would look removable if it were followed.
    std::filesystem::create_symlink(outside / "empty", worktrees / "w3");

    EXPECT_EQ(settle_pending_worktrees(data, services_->database()), 0u);
    // The seven are w1/t2/claude, w1/t2, w1/t3 and w1, then team-worktrees/w1/run,
    // team-worktrees/w1 and team-worktrees. Parents count because they become empty once their
    // children are gone, which requires working from the innermost folder outwards. The root
    // "worktrees" is kept, and the removed temporary is in neither count.
    EXPECT_EQ(remove_unowned_empty_worktree_folders(data, services_->database()), 7u);
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(std::filesystem::exists(not_a_temporary));
    EXPECT_TRUE(std::filesystem::is_symlink(linked_temporary));
    EXPECT_EQ(read_file(outside / "kept"), "x");
    for (const auto& folder : emptied)
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(owned));
    // Nothing inside a worktree is looked at.
    EXPECT_TRUE(std::filesystem::is_directory(worktrees / "w2" / "t4" / "cursor" / "empty"));
    EXPECT_TRUE(std::filesystem::is_symlink(worktrees / "w3"));
    EXPECT_TRUE(std::filesystem::is_directory(outside / "empty"));
    EXPECT_TRUE(std::filesystem::is_directory(worktrees));
}

TEST_F(ProjectsTest, RequestRefusals)
{
    // A repository without a commit is accepted as a project, but a worktree needs a commit to
    // start from, so the refusal comes with the first workspace.
    auto unborn = make_repo(temp_.path() / "folders" / "unborn");
    auto empty_project = created_project(project_request(unborn, "Unborn"));
    EXPECT_EQ(outcome(make(workspace_in(empty_project, "W"))),
              "PROJECT_REQUIRES_COMMIT Create at least one commit in the project repository before adding workspaces.");

    auto plain = folder("plain");
    auto as_folder = project_request(plain, "Plain");
    as_folder.kind = "folder";
    auto folder_project = created_project(as_folder);
    EXPECT_EQ(outcome(make(workspace_in(folder_project, "W", "worktree"))),
              "PROJECT_REQUIRES_GIT Choose Shared folder for a project without Git.");

    const std::string invalid = "INVALID_PROJECT_REQUEST The project request is invalid.";
    struct Case {
        std::string name;
        std::string expected;
    };
    // The folder project keeps Git's rules out of these cases, leaving the name as the sole
    // reason. A slash would place the workspace in a nested folder, and a name of blanks is empty
    // once trimmed.
    const Case cases[] = {
        {".hidden", invalid},
        {"notes.", invalid},
        {"a/b", invalid},
        {"what?", invalid},
        {std::string(81, 'n'), invalid},
        {"  ", invalid},
        {"tab\there", invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(make(workspace_in(folder_project, c.name))), c.expected) << c.name;

    auto too_many = workspace_in(folder_project, "W");
    too_many.terminals.assign(10, TerminalSelection{"bash", {}, {}});
    EXPECT_EQ(outcome(make(too_many)), invalid);
    // Two different codes are in play: an unknown permission mode is an invalid project request,
    // while a kind that differs only in case is refused as an invalid desktop request.
    auto mode = workspace_in(folder_project, "W");
    mode.permission_mode = "YOLO";
    EXPECT_EQ(outcome(make(mode)), invalid);
    auto kind = workspace_in(folder_project, "W", "Folder");
    EXPECT_EQ(outcome(make(kind)), "INVALID_ARGUMENT The desktop request is invalid.");
    auto missing = workspace_in(folder_project, "W");
    missing.project_id = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(outcome(make(missing)), "PROJECT_NOT_FOUND The selected project no longer exists.");
    // None of the refusals above may leave a workspace row behind.
    EXPECT_EQ(value("SELECT COUNT(*) FROM workspaces"), "0");
}

TEST_F(ProjectsTest, SharedFolders)
{
    auto plain = folder("plain");
    auto request = project_request(plain, "Plain");
    request.kind = "folder";
    auto project = created_project(request);

    // A branch of blanks counts as no branch. A real one is refused further down, because a shared
    // folder has no branch of its own.
    auto blank_branch = workspace_in(project, "Notes");
    blank_branch.branch = "  ";
    auto shared = made(blank_branch);
    EXPECT_TRUE(std::filesystem::is_directory(plain / "Notes"));
    EXPECT_FALSE(shared.is_git_repository);
    EXPECT_FALSE(shared.repository_path);
    EXPECT_EQ(shared.branch, "");
    EXPECT_EQ(shared.head_commit, "");

    auto with_branch = workspace_in(project, "Other");
    with_branch.branch = "x";
    EXPECT_EQ(outcome(make(with_branch)), "INVALID_ARGUMENT The desktop request is invalid.");
    // The workspace "Notes" is still visible, so asking for it again is a clash; reopening applies
    // to hidden workspaces.
    EXPECT_EQ(outcome(make(workspace_in(project, "Notes"))),
              "WORKSPACE_PATH_EXISTS A folder with this workspace name already exists in the project.");

    // A name that is a link to a folder elsewhere would leave the project.
    auto elsewhere = folder("elsewhere");
    std::filesystem::create_symlink(elsewhere, plain / "Linked");
    EXPECT_EQ(outcome(make(workspace_in(project, "Linked"))),
              "WORKSPACE_PATH_EXISTS A folder with this workspace name already exists in the project.");
    // Reopening through such a link is refused too.
    sql("INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,is_git_repository,project_id,"
        "terminal_profiles_json,active_tab_id,is_visible,last_opened_at) VALUES ('away','" +
        elsewhere.string() + "','Away','',0,'',0,'" + project.id + "','[]','t',0,'x')");
    EXPECT_EQ(outcome(make(workspace_in(project, "Linked"))),
              "INVALID_PROJECT_REQUEST The project request is invalid.");
}

TEST_F(ProjectsTest, ReopeningHiddenWorkspaces)
{
    auto repo = repository("repo");
    auto project = created_project(project_request(repo, "App"));
    auto worktree = made(workspace_in(project, "Feature"));
    auto shared = made(workspace_in(project, "Notes", "folder"));
    // Hiding both rows is what turns the following requests for the same names into reopenings.
    sql("UPDATE workspaces SET is_visible = 0");

    auto wrong_branch = workspace_in(project, "Feature");
    wrong_branch.branch = "b";
    EXPECT_EQ(outcome(make(wrong_branch)),
              "WORKSPACE_REOPEN_BRANCH_MISMATCH The existing workspace is on a different branch than requested.");
    EXPECT_EQ(outcome(make(workspace_in(project, "Notes", "worktree"))),
              "WORKSPACE_KIND_MISMATCH Reopen this workspace using its original workspace type.");
    EXPECT_EQ(outcome(make(workspace_in(project, "Feature", "folder"))),
              "WORKSPACE_KIND_MISMATCH Reopen this workspace using its original workspace type.");

    // Without a branch in the request, the workspace returns on the one it already has. The
    // unchanged id shows that the old row is used again instead of a second one being added.
    auto reopened = made(workspace_in(project, "Feature"));
    EXPECT_EQ(reopened.id, worktree.id);
    EXPECT_EQ(reopened.branch, worktree.branch);
    // The kind has to be stated here, because a Git project would otherwise take the request as
    // one for a worktree.
    auto notes = made(workspace_in(project, "Notes", "folder"));
    EXPECT_EQ(notes.id, shared.id);

    // A worktree folder that became a repository of its own, or left git.
    sql("UPDATE workspaces SET is_visible = 0");
    git(repo, {"worktree", "remove", "--force", "Feature"});
    make_repo(repo / "Feature");
    EXPECT_EQ(outcome(make(workspace_in(project, "Feature"))),
              "WORKSPACE_REOPEN_REPOSITORY_MISMATCH The existing folder belongs to a different Git repository.");
    // Without its own .git the folder falls back to the repository around it, so git now names the
    // right repository. The folder is still missing from that repository's list of worktrees,
    // which gives a different refusal.
    std::filesystem::remove_all(repo / "Feature" / ".git");
    EXPECT_EQ(outcome(make(workspace_in(project, "Feature"))),
              "WORKSPACE_REOPEN_NOT_REGISTERED The existing folder is not a registered Git worktree for this project.");
    std::filesystem::remove_all(repo / "Feature");
    // A plain file at the stored path counts as a missing folder, although something with that
    // name exists.
    write_file(repo / "Feature", "now a file");
    EXPECT_EQ(outcome(make(workspace_in(project, "Feature"))),
              "WORKSPACE_REOPEN_PATH_MISSING The existing workspace folder could not be found.");
}

TEST(ProjectWorkspacePieces, BranchSlugsAndRegisteredWorktrees)
{
    // Letters are lowered and other characters become dashes, without merging neighbours, which is
    // why "fix-login--12" has two. Dashes at both ends are dropped: "--A--" gives "a", and the
    // two-byte characters around the t in the fourth case leave just "t".
    const std::pair<std::string, std::string> slugs[] = {
        {"My App", "my-app"}, {"Fix login #12", "fix-login--12"}, {"!!!", "workspace"}, {"\xc3\xa9t\xc3\xa9", "t"},
        {"--A--", "a"},
    };
    for (const auto& [text, slug] : slugs)
        EXPECT_EQ(branch_slug(text), slug) << text;

    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    // Temporary folders may be reached through links, so the paths are made canonical before they
    // are written into the listing and looked up in it.
    auto a = std::filesystem::canonical(dir / "a");
    auto b = std::filesystem::canonical(dir / "b");
    // Imitates the output of "git worktree list --porcelain", where blank lines separate the
    // entries: one whose folder does not exist, one on a branch, and one with a detached HEAD.
    auto porcelain = "worktree /gone\nbranch refs/heads/x\n\nworktree " + a.string() +
                     "\nHEAD abc\nbranch refs/heads/feature/a\n\nworktree " + b.string() + "\nHEAD abc\ndetached\n";
    // The "refs/heads/" prefix is removed, but the slash inside the branch name stays.
    EXPECT_EQ(registered_worktree_branch(porcelain, a), "feature/a");
    EXPECT_EQ(registered_worktree_branch(porcelain, b), std::nullopt);
    // The listing does give a branch for this entry; there is no result because the folder itself
    // is not on disk.
    EXPECT_EQ(registered_worktree_branch(porcelain, "/gone"), std::nullopt);
}

}  // namespace
}  // namespace qm::testing

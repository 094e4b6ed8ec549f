// The desktop file commands over a real store and real folders, with a
// scripted desktop platform in place of the window shell.

#include "desktop_files/desktop_file_commands.h"
#include "desktop_shell/fake_desktop_platform.h"
#include "storage/runtime_meta.h"
#include "storage/storage_fixture.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::FakeDesktopPlatform;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The seeded run rows and the listing requests must use the same id, so both take it from here.
constexpr const char* RUN_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Members are built in the order they are declared: workspace needs folder, and services needs
// data and platform. They are destroyed in reverse, so the services go before the folders they
// work on. The constructor then adds the workspace row 'w' that the requests name.
struct Fixture {
    TempDir data;
    TempDir folder;
    // The path is resolved once here because later checks compare it as text with what the
    // commands hand to the platform. A temporary folder reached through a link would otherwise not
    // match.
    fs::path workspace = fs::canonical(folder.path());
    std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
    DesktopFileServices services{testing::open_test_store(data.path()), platform};

    Fixture()
    {
        exec(*services.database, "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                                 "VALUES ('w', '" + workspace.string() + "', 'w', 'm', 'c', 'x')");
    }
    // The answer stays in place for every later dialog until it is chosen again or reset. A reset
    // answer stands for a dialog closed without a choice.
    void choose(const fs::path& path)
    {
        platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::path, path.string()};
    }
};

std::string code_of(const CommandError& error) { return error.code; }

TEST(DesktopFileCommands, ShortArraysAreRefusedWithTheTextsCallersMatch)
{
    // The lambda is generic because each request type has its own result type. The marker text
    // turns a wrongly accepted request into a plain mismatch instead of a read of a missing error.
    auto refusal = [](auto read) { return read ? std::string("<accepted>") : read.error(); };
    const auto empty = boost::json::parse("[]");
    // The texts are matched exactly, so the plural "1 elements" here and the singular "1 element"
    // below both have to stay. The second also names the struct without its Desktop prefix.
    EXPECT_EQ(refusal(record::read<TerminalClipboardRequest>(empty)),
              "invalid length 0, expected struct TerminalClipboardRequest with 1 elements");
    EXPECT_EQ(refusal(record::read<DesktopWorkspaceIdRequest>(empty)),
              "invalid length 0, expected struct WorkspaceIdRequest with 1 element");
    EXPECT_EQ(refusal(record::read<DesktopWorkspaceIdRequest>(boost::json::parse("true"))),
              "invalid type: boolean `true`, expected struct WorkspaceIdRequest");
}

TEST(DesktopFileCommands, TheClipboardTakesTerminalTextOnlyWhenThePreferenceAllowsIt)
{
    Fixture f;
    // No preference has been stored yet, so the default is to refuse.
    EXPECT_EQ(code_of(phase_ten_write_terminal_clipboard(f.services, {"hello"}).error()), "INVALID_ARGUMENT");
    ASSERT_TRUE(write_runtime_meta(*f.services.database, "runtime_preferences_v2", "not json"));
    // Preferences that cannot be parsed count as not allowing the write, with the same code as a
    // missing row.
    EXPECT_EQ(code_of(phase_ten_write_terminal_clipboard(f.services, {"hello"}).error()), "INVALID_ARGUMENT");
    ASSERT_TRUE(write_runtime_meta(*f.services.database, "runtime_preferences_v2",
                                   R"({"terminal":{"osc52ClipboardWrite":true}})"));
    // The limit is inclusive: 65,536 characters pass and 65,537, tried below, are refused.
    EXPECT_TRUE(*phase_ten_write_terminal_clipboard(f.services, {std::string(65'536, 'x')}));
    EXPECT_TRUE(*phase_ten_write_terminal_clipboard(f.services, {""}));
    EXPECT_EQ(code_of(phase_ten_write_terminal_clipboard(f.services, {std::string(65'537, 'x')}).error()),
              "INVALID_ARGUMENT");
    // The text holds an escape character, which is refused even though the preference is now on.
    EXPECT_EQ(code_of(phase_ten_write_terminal_clipboard(f.services, {"a\x1b[2J"}).error()), "INVALID_ARGUMENT");
    // Only the two accepted calls reached the clipboard, the full-length text and the empty one.
    // The size is asserted because the next line indexes into the list.
    ASSERT_EQ(f.platform->clipboard.size(), 2u);
    EXPECT_EQ(f.platform->clipboard[1], "");
}

TEST(DesktopFileCommands, SaveAsReplacesTheFileWholeAndStaysInsideTheWorkspace)
{
    Fixture f;
    write_file(f.workspace / "notes.txt", "old");
    f.choose(f.workspace / "notes.txt");
    // The request holds the content, the suggested relative path and the workspace id. The
    // dialog's answer, not the suggested path, decides where the file goes.
    auto saved = phase_ten_save_workspace_file_as(f.services, {"new text", "notes.txt", "w"});
    ASSERT_TRUE(saved);
    EXPECT_EQ(read_file(f.workspace / "notes.txt"), "new text");
    EXPECT_EQ(saved->at("relativePath"), "notes.txt");
    EXPECT_EQ(saved->at("name"), "notes.txt");
    EXPECT_EQ(saved->at("size"), 8u);
    EXPECT_EQ(f.platform->dialogs.back().options.title, "Save workspace file as");
    EXPECT_EQ(f.platform->dialogs.back().options.starting_folder, f.workspace.string());

    f.choose(f.workspace / "sub" / "deeper.txt");
    fs::create_directories(f.workspace / "sub");
    // A backslash in the suggested path is accepted, and the answer uses forward slashes. This
    // save also leaves "x" in deeper.txt, which the failure below must preserve.
    EXPECT_EQ(phase_ten_save_workspace_file_as(f.services, {"x", "sub\\deeper.txt", "w"})->at("relativePath"),
              "sub/deeper.txt");

    // A write that fails half-way (here the file size limit of the process)
    // leaves the earlier file as it was.
    {
        // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
        // it lets the write fail with an error that the command can report.
        auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // Only the soft limit is lowered, since an unprivileged process could not raise a lowered
        // hard limit again. Four bytes are too few for the 19-byte content.
        rlimit small = previous;
        small.rlim_cur = 4;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        f.choose(f.workspace / "sub" / "deeper.txt");
        auto failed = phase_ten_save_workspace_file_as(f.services, {"much longer content", "a.txt", "w"});
        ::setrlimit(RLIMIT_FSIZE, &previous);
        // The limit and the handler are put back before the checks, because a failed ASSERT leaves
        // the test at once and later tests in the process would inherit them.
        std::signal(SIGXFSZ, previous_handler);
        ASSERT_FALSE(failed);
        EXPECT_EQ(code_of(failed.error()), "FILE_OPERATION_FAILED");
        EXPECT_EQ(read_file(f.workspace / "sub" / "deeper.txt"), "x");
        // The folder must hold nothing but the earlier file, so a failed save may not leave a
        // partial or temporary file behind.
        for (const auto& entry : fs::directory_iterator(f.workspace / "sub"))
            EXPECT_EQ(entry.path().filename(), "deeper.txt");
    }

    TempDir outside;
    write_file(outside / "target.txt", "outside");
    // The link lies inside the workspace but leads out of it, so a check on the chosen path's text
    // alone would let it through.
    fs::create_symlink(outside / "target.txt", f.workspace / "link.txt");
    struct Case {
        fs::path chosen;
        SaveWorkspaceFileAsRequest request;
        std::string code;
    };
    // The first three cases vary the chosen path: outside, through the link, and a folder. The
    // others choose a good path and spoil the request instead. The content with a NUL is given its
    // length, 3, because a plain literal would end at the "a".
    const std::vector<Case> cases = {
        {outside.path() / "x.txt", {"x", "x.txt", "w"}, "WORKSPACE_PATH_ESCAPE"},
        {f.workspace / "link.txt", {"x", "x.txt", "w"}, "WORKSPACE_PATH_ESCAPE"},
        {f.workspace / "sub", {"x", "x.txt", "w"}, "INVALID_ARGUMENT"},
        {f.workspace / "y.txt", {"x", "", "w"}, "INVALID_WORKSPACE_PATH"},
        {f.workspace / "y.txt", {"x", "/abs", "w"}, "INVALID_WORKSPACE_PATH"},
        {f.workspace / "y.txt", {"x", "a//b", "w"}, "INVALID_WORKSPACE_PATH"},
        {f.workspace / "y.txt", {std::string("a\0b", 3), "y.txt", "w"}, "INVALID_ARGUMENT"},
        {f.workspace / "y.txt", {"x", "y.txt", "missing"}, "PATH_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        f.choose(c.chosen);
        auto answer = phase_ten_save_workspace_file_as(f.services, c.request);
        ASSERT_FALSE(answer) << c.chosen;
        EXPECT_EQ(code_of(answer.error()), c.code) << c.chosen;
    }
    // The refusals must come before any write: the link's target keeps its text and y.txt was
    // never created.
    EXPECT_EQ(read_file(outside / "target.txt"), "outside");
    EXPECT_FALSE(fs::exists(f.workspace / "y.txt"));

    f.platform->dialog_answer.reset();
    // A closed dialog is a success that holds null, not an error. The suggested "./y.txt" is
    // accepted, unlike "a//b" above.
    EXPECT_TRUE(phase_ten_save_workspace_file_as(f.services, {"x", "./y.txt", "w"})->is_null());
}

TEST(DesktopFileCommands, ExportsAreWrittenWholeWhereTheUserChose)
{
    Fixture f;
    TempDir out;
    // Unlike a workspace save, an export may land outside the workspace, here through a link that
    // the save-as command would refuse.
    fs::create_directory_symlink(out.path(), f.workspace / "out-link");
    write_file(out / "history.md", "earlier");
    f.choose(f.workspace / "out-link" / "history.md");
    auto written = phase_ten_save_blackbox_export(f.services, {"# History", "reports/run.md",
                                                               TimelineExportFormat::markdown});
    ASSERT_TRUE(written);
    // The answer names the real folder behind the link, not the path that was chosen.
    EXPECT_EQ(*written, boost::json::value((fs::canonical(out.path()) / "history.md").string()));
    EXPECT_EQ(read_file(out / "history.md"), "# History");
    auto options = f.platform->dialogs.back().options;
    // Only the last part of "reports/run.md" is offered as the file name.
    EXPECT_EQ(options.default_name, "run.md");
    EXPECT_EQ(options.title, "Export Blackbox history");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].name, "Markdown");

    EXPECT_EQ(code_of(phase_ten_save_blackbox_export(f.services, {"x", "", TimelineExportFormat::json}).error()),
              "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(phase_ten_save_blackbox_export(f.services, {"x", "a\tb", TimelineExportFormat::json}).error()),
              "INVALID_ARGUMENT");
    // A NUL in the content is reported as PAYLOAD_TOO_LARGE although the content is two bytes
    // long. Save-as answers INVALID_ARGUMENT for the same thing.
    EXPECT_EQ(code_of(phase_ten_save_blackbox_export(f.services, {std::string("a\0", 2), "n", TimelineExportFormat::json})
                          .error()),
              "PAYLOAD_TOO_LARGE");
    f.platform->dialog_answer.reset();
    // With no choice from the dialog, an empty name is still an error and not null, so the name
    // check takes precedence over a closed dialog.
    EXPECT_TRUE(phase_ten_save_blackbox_export(f.services, {"x", "", TimelineExportFormat::json}).error().code ==
                std::string_view("INVALID_ARGUMENT"));
    EXPECT_TRUE(phase_ten_save_blackbox_export(f.services, {"x", "n", TimelineExportFormat::json})->is_null());
    EXPECT_EQ(f.platform->dialogs.back().options.default_name, "n");
}

// The export's file is always the dialog's answer: a request that names a
// path of its own is refused whole, before any dialog or write.
TEST(DesktopFileCommands, AnExportRequestThatNamesItsOwnPathIsRefused)
{
    // The other three fields are valid, so the extra `path` alone causes the refusal.
    auto read = record::read<SaveTimelineExportRequest>(
        boost::json::parse(R"({"content":"[]","defaultName":"h.json","format":"json","path":"/tmp/h.json"})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "unknown field `path`, expected one of `content`, `defaultName`, `format`");
}

TEST(DesktopFileCommands, RunFoldersAreListedFoldersFirstWithoutLeavingTheWorktree)
{
    Fixture f;
    fs::path worktree = f.workspace / "wt";
    write_file(worktree / "b.txt", "b");
    write_file(worktree / "A.txt", "a");
    write_file(worktree / "src" / "main.c", "m");
    fs::create_directories(worktree / "docs");
    // One link stays inside the worktree and the next leads out of it. Both must be listed, but
    // the outer one must not be entered.
    fs::create_directory_symlink(worktree / "docs", worktree / "docs-link");
    TempDir outside;
    fs::create_directory_symlink(outside.path(), worktree / "escape");
    exec(*f.services.database, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                               "VALUES ('t', 'w', 'p', 'completed', 'x', 'x')");
    exec(*f.services.database, std::string("INSERT INTO agent_runs (id, task_id, agent, status, worktree_path) VALUES ('") +
                                   RUN_ID + "', 't', 'codex', 'completed', '" + worktree.string() + "')");
    // An empty relative path means the worktree itself.
    auto listed = phase_ten_list_agent_run_directory(f.services, {"", RUN_ID});
    ASSERT_TRUE(listed) << listed.error().code;
    std::vector<std::string> names;
    for (const auto& row : listed->as_array())
        names.emplace_back(row.at("name").as_string());
    // Real folders come first, then everything else by lower-cased name. Links to folders sort
    // among the files, so docs-link follows b.txt instead of standing beside docs.
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "src", "A.txt", "b.txt", "docs-link", "escape"}));
    EXPECT_EQ(listed->at(4).at("isSymbolicLink"), true);
    EXPECT_EQ(listed->at(4).at("kind"), "file");
    auto sub = phase_ten_list_agent_run_directory(f.services, {"src", RUN_ID});
    ASSERT_TRUE(sub);
    // The path is relative to the worktree, not to the folder listed, so it can be passed back in
    // a later request.
    EXPECT_EQ(sub->at(0).at("relativePath"), "src/main.c");
    // Each refusal has its own cause: a path that climbs with "..", a link that resolves outside,
    // a file where a folder is needed, and an unknown run.
    EXPECT_EQ(code_of(phase_ten_list_agent_run_directory(f.services, {"../x", RUN_ID}).error()), "INVALID_WORKSPACE_PATH");
    EXPECT_EQ(code_of(phase_ten_list_agent_run_directory(f.services, {"escape", RUN_ID}).error()), "WORKSPACE_PATH_ESCAPE");
    EXPECT_EQ(code_of(phase_ten_list_agent_run_directory(f.services, {"b.txt", RUN_ID}).error()), "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(phase_ten_list_agent_run_directory(f.services, {"", "nope"}).error()), "PATH_UNAVAILABLE");
    // A run marked as cleaned is no longer listed, even though its folder is still on disk.
    exec(*f.services.database, "UPDATE agent_runs SET cleaned_at = 'x'");
    EXPECT_EQ(code_of(phase_ten_list_agent_run_directory(f.services, {"", RUN_ID}).error()), "PATH_UNAVAILABLE");
    // The team command does not find an agent run by its id.
    EXPECT_EQ(code_of(phase_ten_list_team_run_directory(f.services, {"", RUN_ID}).error()), "PATH_UNAVAILABLE");
}

TEST(DesktopFileCommands, ListingsOrderNamesByTheirFullUnicodeLowerCase)
{
    Fixture f;
    fs::path worktree = f.workspace / "wt";
    // Lower-cased, "Ärger" sorts after "äpfel" and "Σb" after "σa"; by their
    // upper-case bytes they would come first.
    for (const char* name : {"Ärger.txt", "äpfel.txt", "Σb.txt", "σa.txt", "Zebra.txt", "zebra.txt"})
        write_file(worktree / name, "x");
    exec(*f.services.database, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                               "VALUES ('t', 'w', 'p', 'completed', 'x', 'x')");
    exec(*f.services.database, std::string("INSERT INTO agent_runs (id, task_id, agent, status, worktree_path) VALUES ('") +
                                   RUN_ID + "', 't', 'codex', 'completed', '" + worktree.string() + "')");
    auto listed = phase_ten_list_agent_run_directory(f.services, {"", RUN_ID});
    ASSERT_TRUE(listed) << listed.error().code;
    std::vector<std::string> names;
    for (const auto& row : listed->as_array())
        names.emplace_back(row.at("name").as_string());
    // The two zebra names are equal once lower-cased, and the capital one is expected first. The z
    // names precede ä, and ä precedes σ; within a letter the next one decides, as p before r. The
    // test needs a file system that keeps names differing only in case apart.
    EXPECT_EQ(names, (std::vector<std::string>{"Zebra.txt", "zebra.txt", "äpfel.txt", "Ärger.txt", "σa.txt", "Σb.txt"}));
}

TEST(DesktopFileCommands, TheFileManagerOpensTheCanonicalWorkspaceFolder)
{
    Fixture f;
    EXPECT_TRUE(phase_ten_show_workspace_in_explorer(f.services, {"w"}));
    ASSERT_EQ(f.platform->opened_paths.size(), 1u);
    EXPECT_EQ(f.platform->opened_paths[0], f.workspace.string());
    EXPECT_EQ(code_of(phase_ten_show_workspace_in_explorer(f.services, {"missing"}).error()), "PATH_UNAVAILABLE");
    // A hidden workspace answers exactly as a missing one does, although its row and folder still
    // exist.
    exec(*f.services.database, "UPDATE workspaces SET is_visible = 0");
    EXPECT_EQ(code_of(phase_ten_show_workspace_in_explorer(f.services, {"w"}).error()), "PATH_UNAVAILABLE");
}

}  // namespace
}  // namespace qm

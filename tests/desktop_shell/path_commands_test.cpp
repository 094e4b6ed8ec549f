/*
 * Drives the shell commands for application directories, the first-run marker, the file dialogs
 * and opening a path, and compares their JSON replies with exact text. Each test sends a command
 * name and a JSON request through the harness, then looks at the answer, the files under a
 * temporary directory, or what the fake platform recorded. The environment the commands see is a
 * fixture field that is read afresh through a callback, so a test changes it between calls to move
 * from one situation to the next. Fake platform settings such as the dialog answer or a failure
 * flag must be set before the call they are meant for.
 */
#include "desktop_shell/command_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace qm {
namespace {

using testing::Answer;
using testing::OS_FAILED;
using testing::PATH_UNAVAILABLE;
using testing::shell_error;

// Gives each test its own directory tree, with a home and an install prefix, so that nothing
// depends on the real user's directories or variables.
class PathCommandsTest : public ::testing::Test {
protected:
    PathCommandsTest()
    {
        // Only the home itself is made, not the data directory below it, so first-run tests start
        // with no marker and the command has to create the folders.
        std::filesystem::create_directories(temp / "home");
        std::filesystem::create_directories(temp / "prefix/bin");
        // The expected resource directory sits at share/quillmarrow beside the bin folder of the
        // executable set below, which is why both share the same prefix.
        std::filesystem::create_directories(temp / "prefix/share/quillmarrow");
        environment.data.home = (temp / "home").string();
        environment.executable = temp / "prefix/bin/quillmarrow";
        environment.tmpdir = "/var/tmp/qm";
        // The callback returns a copy of the field as it is at that moment. Edits a test makes
        // after construction therefore reach the next lookup without building a new harness.
        harness.services->environment = [this] { return environment; };
    }

    // The fallback location under the home directory. It matches the application data directory
    // only while xdg_data_home is unset, so tests that set that variable spell their path out.
    std::filesystem::path data_dir() const { return temp / "home/.local/share/com.quillmarrow.desktop"; }

    // Declaration order matters: temp is built first because the constructor body uses it, and it
    // is destroyed last. The environment also outlives the harness, whose callback refers to it.
    qm::testing::TempDir temp;
    xdg::XdgEnvironment environment;
    testing::CommandHarness harness;
};

TEST_F(PathCommandsTest, ApplicationPathsFollowTheXdgLayout)
{
    // Kept as a string because the expected replies below splice it into JSON text without
    // escaping.
    auto home = (temp / "home").string();
    auto answer = harness.call("phase_three_application_paths", "{}");
    ASSERT_TRUE(answer.resolved) << answer.body;
    // The whole body is compared as text, so the order of the keys and the absence of spaces are
    // part of what is checked, not just the values.
    EXPECT_EQ(answer.body, R"({"appDataDir":")" + home + R"(/.local/share/com.quillmarrow.desktop","appConfigDir":")" +
                               home + R"(/.config/com.quillmarrow.desktop","appCacheDir":")" + home +
                               R"(/.cache/com.quillmarrow.desktop","appLogDir":")" + home +
                               R"(/.local/state/com.quillmarrow.desktop","resourceDir":")" +
                               (temp / "prefix/share/quillmarrow").string() +
                               R"(","tempDir":"/var/tmp/qm","dataDir":")" + home +
                               R"(/.local/share/com.quillmarrow.desktop"})");

    // Absolute variables win; a relative one is ignored.
    environment.data.xdg_data_home = "/xdg/data";
    environment.xdg_config_home = "/xdg/config";
    environment.xdg_cache_home = "relative/cache";
    environment.xdg_state_home = "/xdg/state";
    // With no TMPDIR at all the reply falls back to /tmp. That differs from an empty or relative
    // value, which makes the command fail in a later test.
    environment.tmpdir.reset();
    // The empty array is accepted as a request without arguments, just like the empty object used
    // above.
    answer = harness.call("phase_three_application_paths", "[]");
    ASSERT_TRUE(answer.resolved) << answer.body;
    auto paths = boost::json::parse(answer.body).as_object();
    EXPECT_EQ(paths["appDataDir"], "/xdg/data/com.quillmarrow.desktop");
    EXPECT_EQ(paths["appConfigDir"], "/xdg/config/com.quillmarrow.desktop");
    // The relative cache variable leaves this one path under the home directory while its
    // neighbours move to /xdg. The explicit json value lets a std::string be compared with the
    // parsed entry.
    EXPECT_EQ(paths["appCacheDir"], boost::json::value(home + "/.cache/com.quillmarrow.desktop"));
    EXPECT_EQ(paths["appLogDir"], "/xdg/state/com.quillmarrow.desktop");
    EXPECT_EQ(paths["tempDir"], "/tmp");
    EXPECT_EQ(paths["dataDir"], "/xdg/data/com.quillmarrow.desktop");
}

TEST_F(PathCommandsTest, TheDataDirectoryInUseFollowsTheStartUpVariable)
{
    // Pairs a value of the start-up variable with the dataDir expected in the reply; nullopt
    // stands for a variable that is not set.
    struct Case {
        std::optional<std::string> variable;
        std::string data_dir;
    };
    auto application_dir = data_dir().string();
    // Only the absolute path moves dataDir. A relative value, an empty one and an unset one all
    // give the same fallback, so none of them counts as an error.
    const Case cases[] = {
        {"/srv/quillmarrow", "/srv/quillmarrow"},
        {"relative", application_dir},
        {"", application_dir},
        {std::nullopt, application_dir},
    };
    for (const auto& c : cases) {
        environment.data.quillmarrow_data_dir = c.variable;
        auto answer = harness.call("phase_three_application_paths", "{}");
        ASSERT_TRUE(answer.resolved) << answer.body;
        auto paths = boost::json::parse(answer.body).as_object();
        // The message prints "unset" for nullopt, which keeps that row apart from the one with an
        // empty string.
        EXPECT_EQ(paths["dataDir"], boost::json::value(c.data_dir)) << c.variable.value_or("unset");
        // The application data directory stays the resolver's: the first-run
        // marker lives there whatever the variable says.
        EXPECT_EQ(paths["appDataDir"], boost::json::value(application_dir));
    }
}

TEST_F(PathCommandsTest, AnUnresolvableDirectoryFailsTheWholeReply)
{
    struct Case {
        const char* what;
        // Applied to a fresh copy of the working environment, so each row breaks one thing only.
        std::function<void(xdg::XdgEnvironment&)> change;
    };
    std::vector<Case> cases = {
        {"relative TMPDIR", [](auto& e) { e.tmpdir = "tmp"; }},
        {"empty TMPDIR", [](auto& e) { e.tmpdir = ""; }},
        {"no home", [](auto& e) { e.data.home.reset(); }},
        {"no resources",
         [](auto& e) {
             e.executable = "/nonexistent/bin/quillmarrow";
             // Both sources of the resource directory have to go: the path derived from the
             // executable and the build directory. Leaving the second in place could still let the
             // lookup succeed.
             e.build_resource_directory.reset();
         }},
    };
    auto saved = environment;
    for (const auto& c : cases) {
        // Restoring first keeps breakages from piling up. Without it the "no home" row would still
        // carry the empty TMPDIR and could fail for the wrong reason.
        environment = saved;
        c.change(environment);
        auto answer = harness.call("phase_three_application_paths", "{}");
        EXPECT_FALSE(answer.resolved) << c.what;
        // The error is the same for every row, and no partial set of paths is returned even though
        // the other directories could be resolved.
        EXPECT_EQ(answer.body, PATH_UNAVAILABLE) << c.what;
    }
}

TEST_F(PathCommandsTest, EmptyRequestTakesAnyObjectAndTheEmptyArrayOnly)
{
    // Unknown members are tolerated, so an object with unrelated content is as good as an empty
    // one.
    for (const char* accepted : {"{}", R"({"anything":[1,2]})", "[]"})
        EXPECT_TRUE(harness.call("phase_three_first_run_status", accepted).resolved) << accepted;
    // Covers the other JSON kinds plus a non-empty array; null is refused too and is not treated
    // as a missing request.
    for (const char* refused : {"null", "[1]", R"("x")", "true", "3"}) {
        auto answer = harness.call("phase_three_first_run_status", refused);
        EXPECT_FALSE(answer.resolved) << refused;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The parser's own wording after the colon is left open.
        EXPECT_EQ(answer.body.rfind(R"("invalid args `request` for command `phase_three_first_run_status`: )", 0), 0u)
            << answer.body;
    }
}

TEST_F(PathCommandsTest, FirstRunIsCompletedByItsMarker)
{
    // The start-up data directory variable plays no part here.
    environment.data.quillmarrow_data_dir = (temp / "elsewhere").string();
    EXPECT_EQ(harness.call("phase_three_first_run_status", "{}").body, R"({"completed":false})");
    // The second round finds the marker already there and must still answer null: completing twice
    // is not an error.
    for (int round = 0; round < 2; ++round) {
        auto answer = harness.call("phase_three_complete_first_run", "{}");
        ASSERT_TRUE(answer.resolved) << answer.body;
        EXPECT_EQ(answer.body, "null");
    }
    EXPECT_EQ(qm::testing::read_file(data_dir() / "first-run-complete-v1"), "complete\n");
    // Exactly mode 0700: the command creates the directory for its owner alone, and any group or
    // other bit would fail the comparison.
    EXPECT_EQ(std::filesystem::status(data_dir()).permissions(), std::filesystem::perms::owner_all);
    // Shows that the marker went to the application data directory and that the overriding
    // directory was not even created.
    EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
    EXPECT_EQ(harness.call("phase_three_first_run_status", "{}").body, R"({"completed":true})");
}

TEST_F(PathCommandsTest, OnlyARegularFileOrALinkToOneCountsAsCompleted)
{
    // A directory with the marker's name exists but is not a regular file, so a plain existence
    // check would wrongly report completion here.
    std::filesystem::create_directories(data_dir() / "first-run-complete-v1");
    EXPECT_EQ(harness.call("phase_three_first_run_status", "{}").body, R"({"completed":false})");
    std::filesystem::remove(data_dir() / "first-run-complete-v1");
    qm::testing::write_file(temp / "target", "x");
    // The link is followed to its target. The target holds "x" rather than the usual text, so the
    // status depends on the file type and not on the content.
    std::filesystem::create_symlink(temp / "target", data_dir() / "first-run-complete-v1");
    EXPECT_EQ(harness.call("phase_three_first_run_status", "{}").body, R"({"completed":true})");
}

TEST_F(PathCommandsTest, CompletingTheFirstRunMaximizesTheMainWindowOnce)
{
    // Describes one window state and the platform steps it should lead to. An empty failing_step
    // means that no step fails.
    struct Case {
        const char* what;
        std::set<std::string> windows;
        bool maximized;
        std::string failing_step;
        std::vector<std::string> steps;
        bool succeeds;
    };
    // The steps run in a fixed order: make maximizable, ask whether maximized, then maximize if it
    // was not. A failing step is still recorded, so "query fails" lists two steps and stops before
    // the third.
    std::vector<Case> cases = {
        {"no main window", {}, false, "", {}, true},
        {"not maximized", {"main"}, false, "", {"maximizable main", "is-maximized main", "maximize main"}, true},
        {"already maximized", {"main"}, true, "", {"maximizable main", "is-maximized main"}, true},
        {"maximize fails",
         {"main"},
         false,
         "maximize main",
         {"maximizable main", "is-maximized main", "maximize main"},
         false},
        {"query fails", {"main"}, false, "is-maximized main", {"maximizable main", "is-maximized main"}, false},
    };
    for (const auto& c : cases) {
        // Removes the marker left by the previous row, so the file check at the end proves that
        // this row's call wrote it.
        std::filesystem::remove_all(data_dir());
        auto& platform = *harness.platform;
        platform.windows = c.windows;
        platform.maximized = c.maximized;
        platform.failing_step = c.failing_step;
        // The record grows across calls, so it is emptied to compare this row's steps alone.
        platform.window_steps.clear();
        auto answer = harness.call("phase_three_complete_first_run", "{}");
        EXPECT_EQ(answer.resolved, c.succeeds) << c.what;
        EXPECT_EQ(answer.body, c.succeeds ? "null" : OS_FAILED) << c.what;
        EXPECT_EQ(platform.window_steps, c.steps) << c.what;
        // A failed window step leaves the marker written.
        EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "first-run-complete-v1")) << c.what;
    }
}

TEST_F(PathCommandsTest, AMarkerThatCannotBeWrittenFails)
{
    // The data directory's place is taken by a file.
    qm::testing::write_file(data_dir(), "not a folder");
    EXPECT_EQ(harness.call("phase_three_complete_first_run", "{}").body, OS_FAILED);
    // Without a home the path cannot be worked out at all, so the error changes from a failed
    // system operation to an unavailable path.
    environment.data.home.reset();
    EXPECT_EQ(harness.call("phase_three_complete_first_run", "{}").body, PATH_UNAVAILABLE);
    EXPECT_EQ(harness.call("phase_three_first_run_status", "{}").body, PATH_UNAVAILABLE);
}

// Builds a JSON array that repeats one filter. A count of 2 gives [f,f], with the comma placed
// before each element but the first, and 0 gives [].
std::string filters(int count, const std::string& filter = R"({"name":"Text","extensions":["txt"]})")
{
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + filter;
    return out + "]";
}

// Checks the limits on both sides, such as 120 and 121 title characters, and also which complaint
// wins when a request has several faults.
TEST_F(PathCommandsTest, SaveDialogChecksItsRequestInOrder)
{
    const std::string title = "Save-dialog title is empty, unsafe, or too long.";
    const std::string name = "The save-dialog default name is invalid.";
    const std::string count = "Save-dialog filters exceed the eight-filter limit.";
    const std::string metadata = "Save-dialog filter metadata is invalid.";
    const std::string extension = "Save-dialog extensions contain unsupported characters.";
    struct Case {
        std::string request;
        std::string refusal;  // empty: accepted
    };
    // Rows with two faults fix the order. An empty title beats the name "..", and nine filters
    // beat their empty names. Filters are then checked one at a time: an extension fault in the
    // first is reported before a metadata fault in the second, and the reverse holds too.
    // Backslashes in the raw strings are JSON escapes, so \t reaches the command as a real tab.
    std::vector<Case> cases = {
        {R"({"title":")" + std::string(120, 't') + R"("})", ""},
        {R"({"title":")" + std::string(121, 't') + R"("})", title},
        {R"({"title":""})", title},
        {R"({"title":"a\tb"})", title},
        {R"({"title":"a\u0085b"})", title},
        {R"({"title":"Save","defaultName":null})", ""},
        {R"({"title":"Save","defaultName":"notes.final.txt"})", ""},
        {R"({"title":"Save","defaultName":")" + std::string(255, 'n') + R"("})", ""},
        {R"({"title":"Save","defaultName":")" + std::string(256, 'n') + R"("})", name},
        {R"({"title":"Save","defaultName":""})", name},
        {R"({"title":"Save","defaultName":"."})", name},
        {R"({"title":"Save","defaultName":".."})", name},
        {R"({"title":"Save","defaultName":"a/b"})", name},
        {R"({"title":"Save","defaultName":"a\\b"})", name},
        {R"({"title":"Save","defaultName":"a\nb"})", name},
        {R"({"title":"","defaultName":".."})", title},
        {R"({"title":"Save","filters":)" + filters(8) + "}", ""},
        {R"({"title":"Save","filters":)" + filters(9, R"({"name":"","extensions":[]})") + "}", count},
        {R"({"title":"Save","filters":[{"name":"","extensions":["txt"]}]})", metadata},
        {R"({"title":"Save","filters":[{"name":")" + std::string(81, 'n') + R"(","extensions":["txt"]}]})", metadata},
        {R"({"title":"Save","filters":[{"name":"Tab\there","extensions":["txt"]}]})", metadata},
        {R"({"title":"Save","filters":[{"name":"None","extensions":[]},{"name":"T","extensions":[".x"]}]})", metadata},
        {R"({"title":"Save","filters":[{"name":"T","extensions":[".x"]},{"name":"","extensions":["x"]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":["json","Md5"]}]})", ""},
        {R"({"title":"Save","filters":[{"name":"T","extensions":[")" + std::string(16, 'x') + R"("]}]})", ""},
        {R"({"title":"Save","filters":[{"name":"T","extensions":[")" + std::string(17, 'x') + R"("]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":[""]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":["a.b"]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":["*"]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":["a b"]}]})", extension},
        {R"({"title":"Save","filters":[{"name":"T","extensions":["é"]}]})", extension},
    };
    for (const auto& c : cases) {
        // Cleared so that the size below counts this request's dialogs: one if accepted, none if
        // refused.
        harness.platform->dialogs.clear();
        auto answer = harness.call("phase_three_save_dialog", c.request);
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer.resolved) << c.request << " -> " << answer.body;
            EXPECT_EQ(answer.body, "null") << c.request;
            EXPECT_EQ(harness.platform->dialogs.size(), 1u) << c.request;
        } else {
            EXPECT_EQ(answer.body, shell_error("invalidArgument", c.refusal)) << c.request;
            EXPECT_TRUE(harness.platform->dialogs.empty()) << "a refused request showed a dialog: " << c.request;
        }
    }
}

TEST_F(PathCommandsTest, SaveDialogHandsItsOptionsOverAndAnswersTheChosenPath)
{
    using Kind = desktop::DialogChoice::Kind;
    // A nullopt choice stands for a dialog that was closed without choosing.
    struct Case {
        std::optional<desktop::DialogChoice> choice;
        std::string reply;
    };
    // Only local file URLs become paths: an empty host or localhost passes, while "server" gives
    // null. Percent escapes are decoded, so %20 becomes a space, but %00 is rejected. A byte that
    // is not UTF-8 is replaced by U+FFFD, the bytes EF BF BD, to keep the reply valid JSON.
    std::vector<Case> cases = {
        {std::nullopt, "null"},
        {desktop::DialogChoice{Kind::path, "/home/u/notes.txt"}, R"("/home/u/notes.txt")"},
        {desktop::DialogChoice{Kind::url, "file:///home/u/my%20notes.txt"}, R"("/home/u/my notes.txt")"},
        {desktop::DialogChoice{Kind::url, "file://localhost/srv/x"}, R"("/srv/x")"},
        {desktop::DialogChoice{Kind::url, "https://example.com/x"}, "null"},
        {desktop::DialogChoice{Kind::url, "file://server/share/x"}, "null"},
        {desktop::DialogChoice{Kind::url, "file:///a%00b"}, "null"},
        {desktop::DialogChoice{Kind::path, "relative/x"}, "null"},
        {desktop::DialogChoice{Kind::path, "/bad\xff"}, "\"/bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        harness.platform->dialog_answer = c.choice;
        auto answer = harness.call(
            "phase_three_save_dialog",
            R"({"title":"Save notes","defaultName":"notes.txt","filters":[{"name":"Text","extensions":["txt","md"]}]})");
        // Even an unusable choice resolves, with null, just as a cancelled dialog does.
        EXPECT_TRUE(answer.resolved);
        EXPECT_EQ(answer.body, c.reply);
    }
    // The requests in the loop are identical, so looking at the last recorded call is enough. It
    // is read before another dialog is requested.
    const auto& call = harness.platform->dialogs.back();
    EXPECT_EQ(call.kind, desktop::DialogKind::save_file);
    EXPECT_EQ(call.options.title, "Save notes");
    EXPECT_EQ(call.options.default_name, "notes.txt");
    ASSERT_EQ(call.options.filters.size(), 1u);
    EXPECT_EQ(call.options.filters[0].name, "Text");
    EXPECT_EQ(call.options.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

    // A dialog that fails to run is an error, unlike one that is cancelled.
    harness.platform->fail_dialog = true;
    EXPECT_EQ(harness.call("phase_three_save_dialog", R"({"title":"Save"})").body, OS_FAILED);
}

TEST_F(PathCommandsTest, SelectFolderAsksWithDefaultsAndAnswersTheFolder)
{
    EXPECT_EQ(harness.call("phase_three_select_folder", "{}").body, "null");
    harness.platform->dialog_answer = desktop::DialogChoice{desktop::DialogChoice::Kind::path, "/srv/projects"};
    EXPECT_EQ(harness.call("phase_three_select_folder", "{}").body, R"("/srv/projects")");
    const auto& call = harness.platform->dialogs.back();
    EXPECT_EQ(call.kind, desktop::DialogKind::pick_folder);
    // The command passes no title, name or filters of its own, leaving those options unset rather
    // than empty.
    EXPECT_FALSE(call.options.title);
    EXPECT_FALSE(call.options.default_name);
    EXPECT_TRUE(call.options.filters.empty());
}

TEST_F(PathCommandsTest, OpenPathChecksAndOpensTheCanonicalPath)
{
    const std::string invalid = shell_error("invalidArgument", "The path is invalid or exceeds the 32,767-byte limit.");
    const std::string relative = shell_error("invalidArgument", "Only absolute paths can be opened.");
    // Creates the real file that both successful rows must end up opening.
    qm::testing::write_file(temp / "docs/readme.txt", "hello");
    std::filesystem::create_symlink(temp / "docs/readme.txt", temp / "link.txt");
    struct Case {
        std::string path;
        std::string reply;
        std::string opened;
    };
    // The long row is a slash plus 32,767 letters, so 32,768 bytes and one over the limit. The
    // link and the dotted path both open as docs/readme.txt, which requires the temporary
    // directory's own path to be canonical.
    std::vector<Case> cases = {
        {"docs/readme.txt", relative, ""},
        {"", invalid, ""},
        {"/" + std::string(32767, 'a'), invalid, ""},
        {"/tmp/a\\u0000b", invalid, ""},
        {(temp / "missing").string(), PATH_UNAVAILABLE, ""},
        {(temp / "link.txt").string(), "null", (temp / "docs/readme.txt").string()},
        {(temp / "docs/../docs/./readme.txt").string(), "null", (temp / "docs/readme.txt").string()},
    };
    for (const auto& c : cases) {
        harness.platform->opened_paths.clear();
        auto answer = harness.call("phase_three_open_path", R"({"path":")" + c.path + R"("})");
        EXPECT_EQ(answer.body, c.reply) << c.path.substr(0, 80);
        // For refused rows the record must be empty, which shows that the platform was not asked
        // to open anything.
        EXPECT_EQ(harness.platform->opened_paths,
                  c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    }
    // Uses a path that passed above, so the failure can come only from the platform's open step.
    harness.platform->fail_platform = true;
    EXPECT_EQ(harness.call("phase_three_open_path", R"({"path":")" + (temp / "link.txt").string() + R"("})").body,
              OS_FAILED);
}

}  // namespace
}  // namespace qm

// Saving where the user picks, over a real store and real folders, with a
// scripted desktop platform in place of the window shell.

#include "desktop_shell/desktop_store_fixture.h"
#include "desktop_shell/user_file_saves.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Fixture = testing::DesktopStoreFixture;
using testing::code_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Drives the two saves that ask the user for a place: a workspace file, which must stay inside the
// workspace, and a history export, which may go anywhere. Each test scripts the dialog's answer
// through the fixture, calls the save, then checks the reply, the bytes on disk and the options
// the dialog was given. A dismissed dialog counts as a success without a value, not as an error.
// The last test covers only the reading of an export request.
TEST(UserFileSaves, SaveAsReplacesTheFileWholeAndStaysInsideTheWorkspace)
{
    Fixture f;
    write_file(f.workspace / "notes.txt", "old");
    f.choose(f.workspace / "notes.txt");
    auto saved = save_workspace_file_as(f.services, {"new text", "notes.txt", "w"});
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(read_file(f.workspace / "notes.txt"), "new text");
    auto reply = record::write(*saved).as_object();
    EXPECT_GT(reply.at("modifiedAt").as_uint64(), 0u);
    // The time differs on each run, so it is checked on its own and removed before the exact
    // comparison.
    reply.erase("modifiedAt");
    EXPECT_EQ(reply, boost::json::parse(R"({"content":"new text","encoding":"utf8","kind":"text",)"
                                        R"("mediaType":"text/plain","name":"notes.txt","relativePath":"notes.txt",)"
                                        R"("size":8})"));
    EXPECT_EQ(f.platform->dialogs.back().options.title, "Save workspace file as");
    EXPECT_EQ(f.platform->dialogs.back().options.starting_folder, f.workspace.string());

    f.choose(f.workspace / "sub" / "deeper.txt");
    fs::create_directories(f.workspace / "sub");
    // A suggested name with a backslash is accepted, and the reply gives the relative path with a
    // forward slash.
    EXPECT_EQ(save_workspace_file_as(f.services, {"x", "sub\\deeper.txt", "w"}).value()->relative_path,
              "sub/deeper.txt");

    // A write that fails half-way (here the file size limit of the process)
    // leaves the earlier file as it was.
    {
        // Exceeding the limit raises this signal, which by default ends the process. Ignored, it
        // lets the write return an error that the save can report.
        auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit small = previous;
        // Four bytes are fewer than the 19 of the new content, so the write cannot complete. Only
        // the soft limit is lowered, because an unprivileged process could not raise the hard one
        // again.
        small.rlim_cur = 4;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        f.choose(f.workspace / "sub" / "deeper.txt");
        auto failed = save_workspace_file_as(f.services, {"much longer content", "a.txt", "w"});
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
        // Asserted only after the limit and the handler are restored, since a failed assertion
        // leaves the test at once and later tests would inherit both.
        ASSERT_FALSE(failed);
        EXPECT_EQ(code_of(failed.error()), "FILE_OPERATION_FAILED");
        EXPECT_EQ(read_file(f.workspace / "sub" / "deeper.txt"), "x");
        // No partly written or temporary file may remain beside the target.
        for (const auto& entry : fs::directory_iterator(f.workspace / "sub"))
            EXPECT_EQ(entry.path().filename(), "deeper.txt");
    }

    TempDir outside;
    write_file(outside / "target.txt", "outside");
    // The link lies inside the workspace but its target does not, so a check of the chosen path's
    // text alone would let the write through.
    fs::create_symlink(outside / "target.txt", f.workspace / "link.txt");
    struct Case {
        fs::path chosen;
        SaveWorkspaceFileAsRequest request;
        std::string code;
    };
    // The first three cases vary the chosen path: outside, through the link, and a folder. The
    // rest choose a good path and vary the request: its suggested name, its content or its
    // workspace. The content with a null byte is built with an explicit length, because a plain
    // literal would end at that byte.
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
        auto answer = save_workspace_file_as(f.services, c.request);
        ASSERT_FALSE(answer) << c.chosen;
        EXPECT_EQ(code_of(answer.error()), c.code) << c.chosen;
    }
    // An error code alone would not show that nothing was written, so the link's target and the
    // path shared by the refused requests are checked as well.
    EXPECT_EQ(read_file(outside / "target.txt"), "outside");
    EXPECT_FALSE(fs::exists(f.workspace / "y.txt"));

    // An empty answer stands for a dialog closed without a choice.
    f.platform->dialog_answer.reset();
    EXPECT_EQ(save_workspace_file_as(f.services, {"x", "./y.txt", "w"}).value(), std::nullopt);
}

TEST(UserFileSaves, ExportsAreWrittenWholeWhereTheUserChose)
{
    Fixture f;
    TempDir out;
    // Exports may leave the workspace: the chosen path runs through this link into another folder,
    // and the reply names the canonical path there, not the link.
    fs::create_directory_symlink(out.path(), f.workspace / "out-link");
    write_file(out / "history.md", "earlier");
    f.choose(f.workspace / "out-link" / "history.md");
    auto written = save_blackbox_export(f.services, {"# History", "reports/run.md", TimelineExportFormat::markdown});
    ASSERT_TRUE(written);
    EXPECT_EQ(record::write(*written), boost::json::value((fs::canonical(out.path()) / "history.md").string()));
    EXPECT_EQ(read_file(out / "history.md"), "# History");
    auto options = f.platform->dialogs.back().options;
    // Only the last part of the requested "reports/run.md" is offered as the file name.
    EXPECT_EQ(options.default_name, "run.md");
    EXPECT_EQ(options.title, "Export Blackbox history");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].name, "Markdown");

    EXPECT_EQ(code_of(save_blackbox_export(f.services, {"x", "", TimelineExportFormat::json}).error()),
              "INVALID_ARGUMENT");
    EXPECT_EQ(code_of(save_blackbox_export(f.services, {"x", "a\tb", TimelineExportFormat::json}).error()),
              "INVALID_ARGUMENT");
    // A null byte in the content is refused with the size error's code, although the content is
    // only two bytes long.
    EXPECT_EQ(code_of(
                  save_blackbox_export(f.services, {std::string("a\0", 2), "n", TimelineExportFormat::json}).error()),
              "PAYLOAD_TOO_LARGE");
    f.platform->dialog_answer.reset();
    // With the dialog now set to be dismissed, an empty name still gives an error and not a null
    // reply, so the name is checked before the dialog's answer counts.
    EXPECT_TRUE(save_blackbox_export(f.services, {"x", "", TimelineExportFormat::json}).error().code ==
                std::string_view("INVALID_ARGUMENT"));
    auto closed = save_blackbox_export(f.services, {"x", "n", TimelineExportFormat::json});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(record::write(*closed).is_null());
    EXPECT_EQ(f.platform->dialogs.back().options.default_name, "n");
}

// The export's file is always the dialog's answer: a request that names a
// path of its own is refused whole, before any dialog or write.
TEST(UserFileSaves, AnExportRequestThatNamesItsOwnPathIsRefused)
{
    auto read = record::read<SaveTimelineExportRequest>(
        boost::json::parse(R"({"content":"[]","defaultName":"h.json","format":"json","path":"/tmp/h.json"})"));
    // The three expected fields are all present, so the extra one is the sole reason for the
    // refusal.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "unknown field `path`, expected one of `content`, `defaultName`, `format`");
}

}  // namespace
}  // namespace qm

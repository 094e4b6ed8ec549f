// The preview web view commands over the bridge, as the user interface calls
// them.

#include "support/bridge.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::AppProcess;
using testing::Bridge;
using testing::TempDir;

// Sends preview and desktop file commands to a real program without a window and checks that each
// gets its expected refusal, error code or null answer. The first test runs a table of requests
// through one process; as no create succeeds, the commands that name a preview do not find it and
// the list at the end is empty. The second test makes one workspace and calls the file commands on
// it and on ids that are not stored. Badly formed requests are named as such before the state of
// the program matters.
TEST(PreviewsE2e, PreviewWebViewsAnswerWithTheirFixedTexts)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    struct Case {
        std::string command;
        std::string request;
        std::string refusal;
    };
    // The rows also show the order of the checks. debugPort 1023 is one below the range and is
    // reported in place of the web view failure; "P" is refused for its form, while "p-1" gets as
    // far as the lookup. The second row passes its arguments by position in an array and gets the
    // same answer as the object above it.
    const std::vector<Case> cases = {
        {"phase_two_create_preview",
         R"({"id":"p-1","url":"http://localhost:5173/","bounds":{"x":0,"y":0,"width":800,"height":600},"scale":1})",
         "WebView2 permission-deny handler could not be installed"},
        {"phase_two_create_preview", R"(["p-1","about:blank",[0,0,1,1],1.5,null])",
         "WebView2 permission-deny handler could not be installed"},
        {"phase_two_create_preview",
         R"({"id":"p-1","url":"http://localhost/","bounds":{"x":0,"y":0,"width":1,"height":1},"scale":1,"debugPort":1023})",
         "debugPort must be between 1024 and 65535"},
        {"phase_two_destroy_preview", R"({"id":"p-1"})", "unknown preview id"},
        {"phase_two_navigate_preview", R"({"id":"p-1","url":"https://example.com/"})", "unknown preview id"},
        {"phase_two_update_preview",
         R"({"id":"p-1","bounds":{"x":0,"y":0,"width":1,"height":1},"scale":1.1,"visible":true,"focus":false})",
         "unknown preview id"},
        {"phase_two_preview_operation", R"({"id":"p-1","operation":"reload","payload":null})", "unknown preview id"},
        {"phase_two_preview_operation", R"({"id":"P","operation":"reload"})",
         "id must contain only lowercase ASCII letters, digits, and hyphens"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge.refusal(c.command, c.request), boost::json::value(c.refusal)) << c.command << " " << c.request;
    // Kept out of the table because the table compares whole texts, and here only a part of the
    // text is fixed.
    auto missing = bridge.refusal("phase_two_destroy_preview", "{}");
    EXPECT_NE(std::string(missing.as_string()).find("missing field `id`"), std::string::npos);
    // Shows that the refused create calls left no entry behind.
    auto [status, listed] = app.call("phase_two_list_previews", "{}");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(listed, boost::json::parse(R"({"previews":[],"count":0})"));
}

TEST(PreviewsE2e, DesktopFileCommandsAnswerHeadlessWithTheirRefusals)
{
    TempDir data;
    TempDir folder;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(folder.path(), "files");
    const std::string run = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    EXPECT_EQ(bridge.refused("phase_ten_write_terminal_clipboard", R"({"text":"hi"})"), "INVALID_ARGUMENT");
    EXPECT_EQ(bridge.refused("phase_ten_show_workspace_in_explorer", R"({"workspaceId":"missing"})"),
              "PATH_UNAVAILABLE");
    // The id is well formed but belongs to no run; the answer is the same code as for the unknown
    // workspace.
    EXPECT_EQ(bridge.refused("phase_ten_list_agent_run_directory", R"({"relativePath":"","runId":")" + run + "\"}"),
              "PATH_UNAVAILABLE");
    // This request is an array: first the empty relative path, then the run id.
    EXPECT_EQ(bridge.refused("phase_ten_list_team_run_directory", R"(["", ")" + run + "\"]"), "PATH_UNAVAILABLE");
    // Without a window the save dialog answers "cancelled".
    EXPECT_TRUE(bridge
                    .ok("phase_ten_save_workspace_file_as",
                        R"({"content":"x","suggestedRelativePath":"a.txt","workspaceId":")" + workspace + "\"}")
                    .is_null());
    EXPECT_TRUE(
        bridge.ok("phase_ten_save_blackbox_export", R"({"content":"x","defaultName":"h.md","format":"markdown"})")
            .is_null());
    // A request that does not fit its record is refused with a plain text, so it is read with
    // refusal and not compared as a code.
    auto unknown = bridge.refusal("phase_ten_write_terminal_clipboard", R"({"text":"hi","extra":1})");
    EXPECT_NE(std::string(unknown.as_string()).find("unknown field `extra`"), std::string::npos);
    // "markdown" is accepted above and the short form "MD" is not. Only the kind of the answer is
    // checked here, not its wording.
    auto format = bridge.refusal("phase_ten_save_blackbox_export",
                                 R"({"content":"x","defaultName":"h","format":"MD"})");
    EXPECT_TRUE(format.is_string());
}

}  // namespace
}  // namespace qm

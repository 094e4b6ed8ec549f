// The file comment commands over the bridge of the real executable.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Splices both arguments into a fixed anchor without escaping, so the revision must hold no quotes
// or backslashes; a hex digest meets that. With the same revision, an anchor built with end column
// 3 and one built with 7 differ in that field alone.
std::string anchor_json(const std::string& revision, int end_column)
{
    return R"({"afterFingerprint":"a","afterLineCount":0,"baseRevision":")" + revision +
           R"(","beforeFingerprint":"b","beforeLineCount":0,"endColumn":)" + std::to_string(end_column) +
           R"(,"endLine":1,"relativePath":"notes.md","selectedFingerprint":"s","selectedSignature":"sig",)"
           R"("selectedLineCount":1,"startColumn":1,"startLine":1,"truncated":false})";
}

TEST(CommentsOverTheBridge, AThreadIsCreatedListedAnsweredResolvedMovedAndDeleted)
{
    TempDir data;
    TempDir world;
    // canonical() needs an existing path, so it resolves the temporary folder first and the not
    // yet created `notes` is appended afterwards.
    const auto folder = fs::canonical(world.path()) / "notes";
    fs::create_directories(folder);
    const std::string content = "# Notes\nfirst line\n";
    write_file(folder / "notes.md", content);

    AppProcess app(data.path());
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto [created_status, created_workspace] = bridge.call(
        "phase_five_create_workspace", R"({"name":"Notes","path":)" + json::serialize(json::string(folder.string())) +
                                           R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false})");
    ASSERT_EQ(created_status, 200) << json::serialize(created_workspace);
    const std::string workspace = std::string(created_workspace.at("workspace").at("id").as_string());
    // A fragment without braces: the requests below put it last and add their own closing brace.
    const std::string ids = R"("workspaceId":")" + workspace + R"(")";

    auto [empty_status, empty] = bridge.call("phase_eleven_list_workspace_file_comments",
                                             R"({"relativePath":"notes.md",)" + ids + "}");
    EXPECT_EQ(empty_status, 200);
    EXPECT_EQ(empty, json::array{});

    // The base revision is the digest of the same string that was written to notes.md, so anchor
    // and file agree.
    auto [status, thread] = bridge.call("phase_eleven_create_workspace_file_comment",
                                        R"({"anchor":)" + anchor_json(sha256_hex(content), 3) +
                                            R"(,"body":"Is this right?","relativePath":"notes.md",)" + ids + "}");
    ASSERT_EQ(status, 200) << json::serialize(thread);
    const std::string thread_id = std::string(thread.at("id").as_string());
    // `updatedAt` doubles as a version token. A change has to send the value from the latest
    // reply, so the test hands it on from step to step: created, replied, resolved, moved,
    // deleted.
    auto token = [](const json::value& value) { return std::string(value.at("updatedAt").as_string()); };
    const std::string thread_ids = R"("threadId":")" + thread_id + R"(",)" + ids;

    auto [reply_status, replied] = bridge.call("phase_eleven_reply_workspace_file_comment",
                                               R"({"body":"Yes.","expectedUpdatedAt":")" + token(thread) + R"(",)" +
                                                   thread_ids + "}");
    ASSERT_EQ(reply_status, 200);
    EXPECT_EQ(replied.at("messages").as_array().size(), 2u);

    // The reply above has used up the creation token, so sending it again must be refused.
    // app.invoke is given the `request` wrapper explicitly and yields the raw body, which allows
    // an exact comparison of the text.
    auto conflict = app.invoke("phase_eleven_set_workspace_file_comment_status",
                               R"({"request":{"expectedUpdatedAt":")" + token(thread) + R"(","status":"resolved",)" +
                                   thread_ids + "}}");
    EXPECT_EQ(conflict.status, 400);
    EXPECT_EQ(conflict.body,
              R"({"code":"COMMENT_CONFLICT","message":"The comment changed elsewhere. Reload it and try again."})");

    // Succeeds with the token of the reply, which shows that the refused attempt left the thread's
    // version as it was.
    auto [resolve_status, resolved] = bridge.call("phase_eleven_set_workspace_file_comment_status",
                                                  R"({"expectedUpdatedAt":")" + token(replied) +
                                                      R"(","status":"resolved",)" + thread_ids + "}");
    ASSERT_EQ(resolve_status, 200);
    EXPECT_EQ(resolved.at("status"), "resolved");

    auto [anchor_status,
          moved] = bridge.call("phase_eleven_update_workspace_file_comment_anchor",
                               R"({"anchor":)" + anchor_json(sha256_hex(content), 7) +
                                   R"(,"anchorState":"ambiguous","confidence":"low","expectedUpdatedAt":")" +
                                   token(resolved) + R"(",)" + thread_ids + "}");
    ASSERT_EQ(anchor_status, 200);
    EXPECT_EQ(moved.at("anchor").at("endColumn"), 7);

    // The same command as before, now with its arguments as a positional array in place of named
    // fields.
    auto [list_status, listed] = bridge.call("phase_eleven_list_workspace_file_comments",
                                             R"([1,"notes.md",")" + workspace + R"("])");
    ASSERT_EQ(list_status, 200);
    // The whole thread is compared, so a field that the move returned but the list does not would
    // show up here.
    EXPECT_EQ(json::serialize(listed.at(0)), json::serialize(moved));

    auto [delete_status,
          deleted] = bridge.call("phase_eleven_delete_workspace_file_comment",
                                 R"({"expectedUpdatedAt":")" + token(moved) + R"(",)" + thread_ids + "}");
    EXPECT_EQ(delete_status, 200);
    EXPECT_EQ(deleted, true);
    // The thread is already deleted, so the reused token leads to NOT_FOUND and not to
    // COMMENT_CONFLICT.
    auto gone = app.invoke("phase_eleven_delete_workspace_file_comment",
                           R"({"request":{"expectedUpdatedAt":")" + token(moved) + R"(",)" + thread_ids + "}}");
    EXPECT_EQ(gone.body, R"({"code":"NOT_FOUND","message":"The requested workspace thread no longer exists."})");

    // The limit is a string here. This error comes back as a bare JSON string, unlike the objects
    // with `code` and `message` above.
    auto unread = app.invoke("phase_eleven_list_workspace_file_comments",
                             R"({"request":{"limit":"5","relativePath":"notes.md",)" + ids + "}}");
    EXPECT_EQ(unread.status, 400);
    EXPECT_TRUE(json::parse(unread.body).is_string()) << unread.body;
}

}  // namespace
}  // namespace qm::testing

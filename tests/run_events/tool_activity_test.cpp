/*
 * Feeds JSON lines in the shapes of several agents to the tool activity summariser and checks
 * which finished calls come back, with their tool name, summary, command, file and failure. A
 * tracker carries state from line to line within a test: a call announced on one line is reported
 * when its result arrives on a later one, and an id already reported yields nothing more. The
 * order of lines and the choice of ids therefore matter. The tests hand over whole lines through
 * feed, except the last, which passes chunks that end in the middle of a line.
 */
#include "run_events/tool_activity.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::vector<ToolActivity> feed(ToolActivityTracker& tracker, std::string_view line)
{
    return summarize_tool_activity(tracker, line);
}

TEST(ToolActivity, ClaudeCallFinishesOnItsResultOnce)
{
    ToolActivityTracker tracker;
    EXPECT_TRUE(feed(tracker, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash",
        "input":{"command":"curl -H 'Authorization: Bearer s3cr3t' x"}}]}})")
                    .empty());
    // The result names only the id "t1", so the tool and the command checked below have to come
    // from what the tracker kept of the earlier line.
    auto done =
        feed(tracker,
             R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true}]}})");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tool, "bash");
    EXPECT_EQ(done[0].summary, "Ran command");
    // Just the credential is replaced; the rest of the command stays readable.
    EXPECT_EQ(done[0].command, "curl -H 'Authorization: Bearer [redacted]' x");
    EXPECT_TRUE(done[0].failed);
    EXPECT_EQ(tool_activity_timeline_type(done[0]), "agent.tool.failed");
    // The id has been reported, so a second result for it is dropped, even though this one carries
    // no error.
    EXPECT_TRUE(
        feed(tracker, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})").empty());
}

TEST(ToolActivity, OpenCodeAndCodexShapes)
{
    ToolActivityTracker tracker;
    // Here the call and its outcome share one object, and state.status decides: "running" yields
    // nothing, while "completed" for the same id "p" yields the activity.
    EXPECT_TRUE(
        feed(tracker, R"({"type":"tool_use","part":{"id":"p","tool":"read","state":{"status":"running"}}})").empty());
    auto read = feed(
        tracker,
        R"({"type":"tool_use","part":{"id":"p","tool":"read","state":{"status":"completed","input":{"filePath":"/a.ts"}}}})");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].summary, "Read file");
    EXPECT_EQ(read[0].file_path, "/a.ts");

    struct Case {
        const char* line;
        const char* tool;
        const char* summary;
        bool failed;
    };
    // The ids differ because the tracker is shared and would drop a repeated one. Exit code 2
    // makes c1 a failure although its status says completed, and c5 has no exit code and fails by
    // its status. An MCP call is named "mcp." plus its tool, or "mcp.tool" when none is given.
    const Case cases[] = {
        {R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","status":"completed","exit_code":2,"command":["git","status"]}})",
         "command", "Ran command", true},
        {R"({"type":"item.completed","item":{"id":"c2","type":"command_execution","exit_code":0}})", "command",
         "Ran command", false},
        {R"({"type":"item.completed","item":{"id":"c3","type":"mcp_tool_call","tool":"browser_navigate"}})",
         "mcp.browser_navigate", "Used browser", false},
        {R"({"type":"item.completed","item":{"id":"c4","type":"mcp_tool_call"}})", "mcp.tool", "Used tool", false},
        {R"({"type":"item.completed","item":{"id":"c5","type":"file_change","status":"failed"}})", "edit",
         "Edited file", true},
    };
    for (const auto& c : cases) {
        auto found = feed(tracker, c.line);
        ASSERT_EQ(found.size(), 1u) << c.line;
        EXPECT_EQ(found[0].tool, c.tool);
        EXPECT_EQ(found[0].summary, c.summary);
        EXPECT_EQ(found[0].failed, c.failed);
    }
    // A command given as an array is joined with spaces.
    EXPECT_EQ(
        feed(tracker,
             R"({"type":"item.completed","item":{"id":"c9","type":"command_execution","command":["git","status"]}})")[0]
            .command,
        "git status");
}

// Lines Codex 0.171 printed for a run that created hello.txt after one
// reconnect.
TEST(ToolActivity, CodexChangesNameTheFileAndARetryNoticeIsNoFailure)
{
    ToolActivityTracker tracker;
    EXPECT_TRUE(
        feed(
            tracker,
            R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion: error sending request for url (http://127.0.0.1:41557/v1/responses))"})j")
            .empty());
    // The message decides here: this retry notice leaves the flag alone, while the plain error "x"
    // in BoundsAndFailedFlag sets it.
    EXPECT_FALSE(tracker.failed);
    auto edited = feed(
        tracker,
        R"({"type":"item.completed","item":{"id":"item_1","type":"file_change","changes":[{"path":"/work/run/hello.txt","kind":"add"}],"status":"completed"}})");
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0].summary, "Edited file");
    // The path comes from the entry in "changes", as this item has no path of its own.
    EXPECT_EQ(edited[0].file_path, "/work/run/hello.txt");
    EXPECT_FALSE(edited[0].failed);
}

TEST(ToolActivity, ToolNameNormalisation)
{
    ToolActivityTracker tracker;
    // Sends a call and its result and returns the activity. Each use needs a new id, because a
    // repeated one yields nothing and at(0) would throw.
    auto call = [&](const std::string& id, const std::string& name) {
        feed(tracker, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":")" +
                          name + "\"}]}}");
        return feed(tracker,
                    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + "\"}]}}")
            .at(0);
    };
    // A name with a space, or one of 121 characters, is replaced by the plain "tool".
    EXPECT_EQ(call("1", "has space").tool, "tool");
    EXPECT_EQ(call("2", std::string(121, 'a')).tool, "tool");
    // The name is put in lower case with "-" turned into "_", but the summary does not treat
    // "Web-Fetch" as "WebFetch": only the latter gives "Fetched URL".
    auto fetch = call("3", "Web-Fetch");
    EXPECT_EQ(fetch.tool, "web_fetch");
    EXPECT_EQ(fetch.summary, "Used tool");
    EXPECT_EQ(call("4", "WebFetch").summary, "Fetched URL");
}

TEST(ToolActivity, BoundsAndFailedFlag)
{
    ToolActivityTracker tracker;
    // The ids id0 to id4095 fill the set and the last four are not added. Old ids are not pushed
    // out to make room, so the new id "late" yields nothing.
    for (int i = 0; i < 4'100; ++i)
        feed(tracker,
             R"({"type":"item.completed","item":{"id":"id)" + std::to_string(i) + R"(","type":"command_execution"}})");
    EXPECT_EQ(tracker.completed_ids.size(), 4'096u);
    EXPECT_TRUE(feed(tracker, R"({"type":"item.completed","item":{"id":"late","type":"command_execution"}})").empty());
    // Reaching the bound does not count as a failure of the run.
    EXPECT_FALSE(tracker.failed);
    // An error line sets the flag on the tracker but is not itself an activity.
    EXPECT_TRUE(feed(tracker, R"({"type":"error","message":"x"})").empty());
    EXPECT_TRUE(tracker.failed);
    EXPECT_TRUE(feed(tracker, "not json").empty());
}

TEST(ToolActivity, ChunksCarryAnUnfinishedObject)
{
    ToolActivityTracker tracker;
    std::string line = R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"ls"}})";
    // "noise" is a complete line that is not JSON, so it is dropped. Only the 30 characters after
    // the newline are carried over.
    EXPECT_TRUE(summarize_tool_activity_chunk(tracker, "noise\n" + line.substr(0, 30)).empty());
    EXPECT_EQ(tracker.carried_line, line.substr(0, 30));
    // The remainder and its newline complete the carried line, which is then parsed as one object
    // and cleared.
    auto found = summarize_tool_activity_chunk(tracker, line.substr(30) + "\n");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].command, "ls");
    EXPECT_TRUE(tracker.carried_line.empty());
}

}  // namespace
}  // namespace qm

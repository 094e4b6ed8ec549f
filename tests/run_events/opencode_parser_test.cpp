/*
 * Checks the parser that turns one JSON line into a ProviderLine, which pairs one event with an
 * optional session id. Tool calls are split by tool name into file changes and ordinary tools, and
 * by their state into started and completed. The remaining tests cover where a session id may come
 * from, the fallbacks for errors and unknown events, and which keys are redacted.
 */
#include "run_events/opencode_parser.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace pe = provider_events;
using testing::J;
using testing::S;

// A refused line is recorded as a failure and replaced by a default ProviderLine, so the caller
// can still read its members.
ProviderLine parse_opencode(std::string_view line)
{
    auto result = parse_opencode_event(line);
    EXPECT_TRUE(result.has_value()) << line;
    return result ? *result : ProviderLine{};
}

TEST(OpenCodeParser, StepFinishIsUsageOrSessionUpdate)
{
    // Only the token counts and the cost are taken from the part. The same event without them,
    // below, has no usage to report and becomes a session update.
    auto usage = parse_opencode(R"({"type":"step_finish","sessionID":"ses_1","part":{"type":"step-finish",
        "tokens":{"input":10,"output":2,"reasoning":0,"cache":{"read":0,"write":0}},"cost":0.01}})");
    EXPECT_EQ(usage.session_id, "ses_1");
    // The expected text goes through J and S as well, so the cost is written in the same number
    // format on both sides.
    EXPECT_EQ(S(std::get<pe::Usage>(usage.event).usage),
              S(J(R"({"tokens":{"input":10,"output":2,"reasoning":0,"cache":{"read":0,"write":0}},"cost":0.01})")));
    auto update = parse_opencode(R"({"type":"step_finish","sessionID":"ses_1","part":{"type":"step-finish"}})");
    EXPECT_EQ(std::get<pe::SessionUpdated>(update.event).session_id, "ses_1");
}

TEST(OpenCodeParser, ToolEvents)
{
    // The edit becomes a file change and not a tool event, and takes its item id from the part.
    auto edit = parse_opencode(R"({"type":"tool_use","part":{"id":"p1","tool":"Edit","state":{"status":"completed",
        "input":{"filePath":"a.ts","oldString":"x","newString":"y"}}}})");
    auto& change = std::get<pe::FileChange>(edit.event);
    EXPECT_EQ(change.item_id, "p1");
    EXPECT_EQ(change.payload.at("status"), "completed");

    // The state "running" means the tool has only started, and is reported as "inProgress".
    auto bash = parse_opencode(
        R"({"type":"tool_use","part":{"id":"p2","tool":"bash","state":{"status":"running","input":{"command":"ls"}}}})");
    auto& started = std::get<pe::ToolStarted>(bash.event);
    EXPECT_EQ(started.payload.at("status"), "inProgress");
    EXPECT_EQ(started.payload.at("command"), "ls");

    // An error state still ends the call, so the event is a completed tool with status "failed".
    auto failed = parse_opencode(
        R"({"type":"tool_use","part":{"id":"p5","tool":"bash","state":{"status":"error","input":{"command":"false"}}}})");
    EXPECT_EQ(std::get<pe::ToolCompleted>(failed.event).payload.at("status"), "failed");

    // The last line has no newline after it but counts all the same, giving 3 additions.
    auto write = parse_opencode(R"({"type":"tool_use","part":{"id":"p3","tool":"write","state":{"status":"completed",
        "input":{"filePath":"n.txt","content":"1\n2\n3"}}}})");
    auto& entry = std::get<pe::FileChange>(write.event).payload.at("changes").at(0);
    EXPECT_EQ(entry.at("kind"), "create");
    EXPECT_EQ(entry.at("additions"), 3);
    EXPECT_EQ(entry.at("deletions"), 0);

    // The move target becomes an updated path, while the "Add File" line has only spaces for a
    // path and yields no entry.
    auto patch = parse_opencode(R"({"type":"tool_use","part":{"tool":"apply_patch","state":{"status":"completed",
        "input":{"patchText":"*** Begin Patch\n*** Move to: b.txt\n*** Add File:    \n"}}}})");
    EXPECT_EQ(S(std::get<pe::FileChange>(patch.event).payload.at("changes")), R"([{"path":"b.txt","kind":"update"}])");
}

TEST(OpenCodeParser, SessionIdRules)
{
    // At 257 characters the id is too long. The parser does not then fall back to the valid id in
    // "part"; the line simply has no session.
    std::string long_id(257, 'a');
    EXPECT_FALSE(
        parse_opencode(R"({"type":"text","sessionID":")" + long_id + R"(","part":{"sessionID":"ok"}})").session_id);
    EXPECT_FALSE(parse_opencode(R"({"type":"text","sessionID":"a/b"})").session_id);
    // The id may also come from the part or from a session object. Dots, colons and underscores
    // are accepted, but the slash above is not.
    EXPECT_EQ(parse_opencode(R"({"type":"text","part":{"sessionID":"ses_x"}})").session_id, "ses_x");
    EXPECT_EQ(parse_opencode(R"({"type":"text","session":{"id":"s.1:2"}})").session_id, "s.1:2");
}

TEST(OpenCodeParser, ClassificationAndFallbacks)
{
    auto text = parse_opencode(R"({"type":"text","part":{"id":"t1","type":"text","text":"Hello"}})");
    EXPECT_EQ(std::get<pe::AgentMessageDelta>(text.event).text, "Hello");
    // Reasoning inside an updated part is kept raw rather than reported as a reasoning event.
    EXPECT_TRUE(std::holds_alternative<pe::Raw>(
        parse_opencode(R"({"type":"message.part.updated","part":{"type":"reasoning","text":"x"}})").event));
    EXPECT_EQ(std::get<pe::Error>(parse_opencode(R"({"type":"error"})").event).message, "OpenCode returned an error.");
    // The error object has a name but no message, so the top-level message is used; with neither,
    // as above, a fixed text is.
    EXPECT_EQ(std::get<pe::Error>(
                  parse_opencode(R"({"type":"session.error","error":{"name":"APIError"},"message":"rate"})").event)
                  .message,
              "rate");
    auto approval = std::get<pe::ApprovalRequested>(
        parse_opencode(R"({"type":"permission.asked","part":{"id":"perm1","tool":"bash"}})").event);
    // The id is kept as a JSON value, hence the quotes in the serialised form.
    EXPECT_EQ(S(*approval.request_id), R"("perm1")");
}

TEST(OpenCodeParser, SanitisingKeepsCountersAndRedactsSecrets)
{
    // Redaction cannot go by the word "token" alone: "refresh_token" is hidden, but "input_tokens"
    // and "tokens" are counters and must survive.
    auto raw = parse_opencode(
        R"({"type":"other","apiKey":"k","refresh_token":"r","input_tokens":5,"tokens":{"input":1}})");
    EXPECT_EQ(
        S(std::get<pe::Raw>(raw.event).value),
        R"({"type":"other","apiKey":"[redacted]","refresh_token":"[redacted]","input_tokens":5,"tokens":{"input":1}})");
}

}  // namespace
}  // namespace qm

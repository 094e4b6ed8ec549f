/*
 * Feeds single JSON lines of the streaming output to the parser and checks the list of provider
 * events each one yields, which may hold several events or none. Most tests go through the parse
 * helpers, which record a failure if the line is refused. Streamed deltas also depend on a
 * ClaudeMessageScopes object that earlier lines have filled, so those lines must be parsed in
 * order with the same object. The last tests cover refused lines and the line counters.
 */
#include "run_events/claude_parser.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace pe = provider_events;
using testing::J;
using testing::S;

// A refused line is recorded as a non-fatal failure and gives an empty list, so the test carries
// on after it.
std::vector<ProviderEvent> parse(std::string_view line, ClaudeMessageScopes& scopes)
{
    auto result = parse_claude_stream_event(line, scopes);
    EXPECT_TRUE(result.has_value()) << line;
    return result ? *result : std::vector<ProviderEvent>{};
}

// Starts from fresh scopes on each call, so nothing learnt from one line, such as a message id,
// reaches the next.
std::vector<ProviderEvent> parse(std::string_view line)
{
    ClaudeMessageScopes scopes;
    return parse(line, scopes);
}

TEST(ClaudeParser, AssistantLineYieldsOneEventPerToolCallInOrder)
{
    // Three content blocks give two events: the text block adds none of its own when tool calls
    // are present.
    auto events = parse(R"({"type":"assistant","message":{"content":[
        {"type":"text","text":"Let me look."},
        {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"git status"}},
        {"type":"tool_use","id":"t2","name":"Grep","input":{"pattern":"x"}}]}})");
    // Fatal, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    auto& bash = std::get<pe::ToolStarted>(events[0]);
    EXPECT_EQ(bash.item_id, "t1");
    // Both sides are compared as serialised text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(S(bash.payload), S(J(R"({"type":"commandExecution","command":"git status","tool":"Bash",
        "status":"inProgress","input":{"command":"git status"}})")));
    auto& grep = std::get<pe::ActivityStarted>(events[1]);
    EXPECT_EQ(grep.name, "toolCall");
    EXPECT_EQ(grep.payload.at("tool"), "Grep");

    EXPECT_TRUE(std::holds_alternative<pe::Raw>(
        parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})")[0]));
    // With no command in the input, the tool's own name stands in, so the payload still has
    // something to show.
    auto no_command = parse(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"shell","input":{}}]}})");
    EXPECT_EQ(std::get<pe::ToolStarted>(no_command[0]).payload.at("command"), "shell");
}

TEST(ClaudeParser, FileToolsCountLinesAndBuildADiff)
{
    // The old text has two lines and the new one three, with none in common, giving 2 deletions
    // and 3 additions. The diff lists the removed lines before the added ones under a bare "@@".
    auto edit = parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit",
        "input":{"file_path":"src/a.txt","old_string":"one\ntwo","new_string":"uno\ndos\ntres"}}]}})");
    auto& change = std::get<pe::FileChange>(edit[0]).payload.at("changes").at(0);
    EXPECT_EQ(change.at("kind"), "update");
    EXPECT_EQ(change.at("additions"), 3);
    EXPECT_EQ(change.at("deletions"), 2);
    EXPECT_EQ(change.at("diff"), "--- a/src/a.txt\n+++ b/src/a.txt\n@@\n-one\n-two\n+uno\n+dos\n+tres");

    // "a\nb\n" counts as 2 additions, since the final newline opens no third line. A created file
    // carries counts but no diff.
    auto write = parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write",
        "input":{"file_path":"n.txt","content":"a\nb\n"}}]}})");
    auto& created = std::get<pe::FileChange>(write[0]).payload.at("changes").at(0).as_object();
    EXPECT_EQ(created.at("kind"), "create");
    EXPECT_EQ(created.at("additions"), 2);
    EXPECT_EQ(created.at("deletions"), 0);
    EXPECT_FALSE(created.contains("diff"));

    // An empty input must still give one change entry, with a placeholder path and zero counts,
    // and the diff key left out rather than set to an empty string.
    auto multi = parse(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m","name":"MultiEdit","input":{}}]}})");
    auto& empty = std::get<pe::FileChange>(multi[0]).payload.at("changes").at(0).as_object();
    EXPECT_EQ(empty.at("path"), "Unknown file");
    EXPECT_EQ(empty.at("additions"), 0);
    EXPECT_FALSE(empty.contains("diff"));
}

TEST(ClaudeParser, ToolResults)
{
    // "tool_use_result" sits beside "message", not inside the content block, and ends up as the
    // payload's metadata. The is_error flag is what makes the status "failed".
    auto events = parse(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",
        "content":"boom","is_error":true}]},"tool_use_result":{"stderr":"boom"}})");
    auto& result = std::get<pe::ToolCompleted>(events[0]);
    EXPECT_EQ(result.item_id, "t1");
    EXPECT_EQ(S(result.payload), S(J(R"({"type":"toolResult","status":"failed","isError":true,"toolUseId":"t1",
        "content":"boom","metadata":{"stderr":"boom"}})")));
}

TEST(ClaudeParser, ResultLines)
{
    // One line yields usage first and the end of the turn second. The cost and turn count come
    // from outside "usage" and are appended to it under new names; 0.5 prints as 5E-1 because
    // Boost.JSON writes doubles in exponent form.
    auto ok = parse(R"({"type":"result","subtype":"success","session_id":"s1","usage":{"input_tokens":3},
        "total_cost_usd":0.5,"num_turns":2})");
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(S(std::get<pe::Usage>(ok[0]).usage), R"({"input_tokens":3,"costUsd":5E-1,"turns":2})");
    EXPECT_EQ(std::get<pe::TurnCompleted>(ok[1]).thread_id, "s1");

    struct Case {
        const char* line;
        std::optional<std::string> message;
    };
    // Either an error subtype or is_error fails the turn. The message comes from the stop reason
    // with underscores turned to spaces, from the string entries of "errors" joined by newlines
    // (the number 1 is skipped), or from "result". With none of these it stays empty, not a
    // default text.
    const Case failures[] = {
        {R"({"type":"result","subtype":"error_max_turns","stop_reason":"max_turns_reached"})",
         "Claude Code stopped: max turns reached"},
        {R"({"type":"result","is_error":true,"errors":["a",1,"b"]})", "a\nb"},
        {R"({"type":"result","is_error":true,"result":"Credit balance too low"})", "Credit balance too low"},
        {R"({"type":"result","is_error":true})", std::nullopt},
    };
    for (const auto& c : failures) {
        auto events = parse(c.line);
        ASSERT_EQ(events.size(), 1u) << c.line;
        EXPECT_EQ(std::get<pe::TurnFailed>(events[0]).message, c.message) << c.line;
    }
}

TEST(ClaudeParser, StreamedDeltasShareTheMessageItemIdPerScope)
{
    // Shared by every parse below: message_start stores an id per parent_tool_use_id, and later
    // deltas look it up.
    ClaudeMessageScopes scopes;
    parse(
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}},"parent_tool_use_id":null})",
        scopes);
    // A second message opens under tool call "tu" while the first is still open, so the two ids
    // must be kept apart.
    parse(
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_sub"}},"parent_tool_use_id":"tu"})",
        scopes);
    // The scope is spliced in as raw JSON, which is why callers pass a bare null but a quoted
    // "tu".
    auto delta = [&](const char* scope) {
        std::string line = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,
            "delta":{"type":"text_delta","text":"Hel"}},"parent_tool_use_id":)" +
                           std::string(scope) + "}";
        return std::get<pe::AgentMessage>(parse(line, scopes)[0]);
    };
    // The item id is the message id, a colon and the block index: msg_1 and index 0 give
    // "msg_1:0".
    EXPECT_EQ(delta("null").item_id, "msg_1:0");
    EXPECT_EQ(delta("null").text, "Hel");
    EXPECT_EQ(delta("\"tu\"").item_id, "msg_sub:0");
    // This line has no parent_tool_use_id, which counts as the null scope, so msg_1 is forgotten.
    // The next delta there has only its block index, "0", as id.
    parse(R"({"type":"stream_event","event":{"type":"message_stop"}})", scopes);
    EXPECT_EQ(delta("null").item_id, "0");
    auto thinking = parse(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,
        "delta":{"type":"thinking_delta","thinking":"hmm"}}})",
                          scopes);
    EXPECT_EQ(std::get<pe::Reasoning>(thinking[0]).text, "hmm");
    auto json_delta = parse(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,
        "delta":{"type":"input_json_delta","partial_json":"{"}}})",
                            scopes);
    // The call's input arrives whole in the assistant message.
    EXPECT_TRUE(json_delta.empty());
}

TEST(ClaudeParser, SystemErrorAndRedaction)
{
    EXPECT_EQ(
        std::get<pe::SessionStarted>(parse(R"({"type":"system","subtype":"init","session_id":"abc"})")[0]).session_id,
        "abc");
    // The subtype is matched with its exact case, so "Init" is kept as a raw event.
    EXPECT_TRUE(std::holds_alternative<pe::Raw>(parse(R"({"type":"system","subtype":"Init"})")[0]));
    EXPECT_EQ(std::get<pe::TurnFailed>(parse(R"({"type":"error"})")[0]).message, "Claude Code returned an error.");
    // Secrets are found in two ways: by key, where the whole value is replaced, and inside
    // ordinary strings, where only the part after "TOKEN=" or "Bearer" is.
    auto raw = parse(R"({"type":"other","Authorization":"Bearer x","x-api-key":"k","env":"TOKEN=1 Bearer abc"})");
    EXPECT_EQ(
        S(std::get<pe::Raw>(raw[0]).value),
        R"({"type":"other","Authorization":"[redacted]","x-api-key":"[redacted]","env":"TOKEN=[redacted] Bearer [redacted]"})");
}

TEST(ClaudeParser, LineErrors)
{
    ClaudeMessageScopes scopes;
    // The 19 is the JSON around the filler: 17 characters before it and 2 after, so the line is
    // exactly 1,048,576 bytes.
    std::string exact = R"({"type":"x","a":")" + std::string(1'048'576 - 19, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 1'048'576u);
    EXPECT_TRUE(parse_claude_stream_event(exact, scopes).has_value());
    // One trailing space is enough to refuse the line, so the length is measured before any
    // trimming.
    EXPECT_EQ(parse_claude_stream_event(exact + " ", scopes).error(), ProviderLineError::line_too_long);
    EXPECT_EQ(parse_claude_stream_event("\xFF{}", scopes).error(), ProviderLineError::blank_line);
    EXPECT_EQ(parse_claude_stream_event(" \r\n", scopes).error(), ProviderLineError::not_an_event);
    EXPECT_EQ(parse_claude_stream_event("plain text", scopes).error(), ProviderLineError::not_an_event);
}

TEST(ClaudeParser, LineCounting)
{
    // Blank lines between text count, while trailing line breaks add nothing, so "\n\n" has no
    // lines at all.
    EXPECT_EQ(count_text_lines(""), 0);
    EXPECT_EQ(count_text_lines("a\nb"), 2);
    EXPECT_EQ(count_text_lines("a\r\nb\r\n"), 2);
    EXPECT_EQ(count_text_lines("a\n\nb"), 3);
    EXPECT_EQ(count_text_lines("\n\n"), 0);

    struct Case {
        const char* old_text;
        const char* new_text;
        std::int64_t additions, deletions;
    };
    // In the third row a, c and d survive, b goes, and x and y arrive: 2 additions, 1 deletion.
    // Trimming only the common start and end would leave "b c" against "x c y" and give 3 and 2,
    // so matches in the middle must be found too.
    const Case cases[] = {
        {"one\ntwo", "uno\ndos\ntres", 3, 2},
        {"Hello\nWorld", "Hello there\nWide\nWorld", 2, 1},
        {"a\nb\nc\nd", "a\nx\nc\ny\nd", 2, 1},
        {"", "new\n", 1, 0},
        {"same", "same", 0, 0},
    };
    for (const auto& c : cases) {
        auto counts = count_changed_lines(c.old_text, c.new_text);
        EXPECT_EQ(counts.additions, c.additions) << c.new_text;
        EXPECT_EQ(counts.deletions, c.deletions) << c.new_text;
    }
}

}  // namespace
}  // namespace qm

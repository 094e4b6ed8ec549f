/*
 * Passes typed provider events through convert_provider_event and checks the canonical event that
 * comes back, along with the failed flag the call sets through its first argument. A table covers
 * kind, title, status and role, while further tests cover payloads, length limits and an error
 * line that overrides the parsed event. Input that a parser could not turn into an event goes
 * through convert_provider_failure instead. The last test checks how parse_token_usage finds token
 * counts and cost under different spellings and depths.
 */
#include "run_events/provider_event.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace pe = provider_events;
using testing::J;
using testing::S;

// Every call starts with failed set to false, so no result depends on an earlier event. The
// default null line means there is no raw line that could override the event.
CanonicalEvent convert(ProviderEvent event, const boost::json::value& line = nullptr, bool* failed_out = nullptr)
{
    bool failed = false;
    auto out = convert_provider_event(failed, "run", "t", std::move(event), line);
    if (failed_out)
        *failed_out = failed;
    return out;
}

TEST(ProviderEventConversion, VariantsMapToKindTitleAndStatus)
{
    struct Case {
        ProviderEvent event;
        CanonicalEventKind kind;
        // An empty optional is an expectation too: the row fails if the conversion fills in a
        // value.
        std::optional<std::string> title;
        std::optional<std::string> status;
        std::optional<std::string> role;
    };
    using K = CanonicalEventKind;
    // The ToolCompleted rows fix how strictly failure is read. Only the exact status "failed" or a
    // boolean true counts, also when the status sits inside "item"; "Failed" and the string "true"
    // leave the command completed. An Error whose third field is true is a retry and stays a
    // runtime event. An activity becomes a tool event when its type names a tool, while one
    // without a type is a plain provider activity.
    const std::vector<Case> cases = {
        {pe::SessionStarted{"s1"}, K::runtime, "Provider session", std::nullopt, "system"},
        {pe::TurnStarted{"th", "tu"}, K::turn_started, "Turn started", "running", "system"},
        {pe::TurnCompleted{}, K::turn_completed, "Turn completed", "completed", "system"},
        {pe::TurnStopped{}, K::runtime, "Turn stopped", "interrupted", "system"},
        {pe::TurnFailed{std::nullopt, std::nullopt, "boom"}, K::turn_failed, "Turn failed", "failed", "system"},
        {pe::AgentMessage{"hi", "m1"}, K::assistant_message, "Agent response", "completed", "assistant"},
        {pe::UserMessage{"q", std::nullopt}, K::user_message, "User message", "completed", "user"},
        {pe::Reasoning{"r", std::nullopt}, K::reasoning, "Reasoning", "streaming", "assistant"},
        {pe::Plan{"p", std::nullopt}, K::plan, "Plan", "streaming", "assistant"},
        {pe::AgentMessageDelta{"d", std::nullopt}, K::assistant_delta, std::nullopt, "streaming", "assistant"},
        {pe::ToolStarted{"c1", J(R"({"command":"ls"})")}, K::tool_started, "Command", "running", "assistant"},
        {pe::CommandOutput{"out", "c1"}, K::tool_progress, "Command output", "running", "assistant"},
        {pe::ToolCompleted{"c1", J(R"({"status":"failed"})")}, K::tool_result, "Command", "failed", "assistant"},
        {pe::ToolCompleted{"c1", J(R"({"status":"Failed"})")}, K::tool_result, "Command", "completed", "assistant"},
        {pe::ToolCompleted{"c1", J(R"({"isError":"true"})")}, K::tool_result, "Command", "completed", "assistant"},
        {pe::ToolCompleted{"c1", J(R"({"is_error":true})")}, K::tool_result, "Command", "failed", "assistant"},
        {pe::ToolCompleted{"c1", J(R"({"item":{"status":"failed"}})")}, K::tool_result, "Command", "failed",
         "assistant"},
        {pe::FileChange{"f1", J("{}")}, K::file_change, "File change", "completed", "assistant"},
        {pe::Usage{J(R"({"input_tokens":1})")}, K::usage_updated, "Usage", std::nullopt, "system"},
        {pe::Error{7, "bad"}, K::turn_failed, "Agent error", "failed", "system"},
        {pe::Error{std::nullopt, "overloaded", true}, K::runtime, "Agent reconnecting", "retrying", "system"},
        {pe::Raw{J("[1]")}, K::runtime, "Provider event", std::nullopt, "system"},
        {pe::Response{J("1"), J(R"({"ok":true})"), std::nullopt}, K::runtime, "Provider response", std::nullopt,
         "system"},
        {pe::Response{J("1"), std::nullopt, J(R"({"message":"no"})")}, K::turn_failed, "Agent error", "failed",
         "system"},
        {pe::ActivityStarted{"a", "web_search", J("{}")}, K::tool_started, "Activity", "running", "assistant"},
        {pe::ActivityCompleted{"a", "Tool-Call", J("{}")}, K::tool_result, "Activity", "completed", "assistant"},
        {pe::ActivityCompleted{"a", std::nullopt, J("{}")}, K::runtime, "Provider activity", std::nullopt, "system"},
    };
    for (const auto& c : cases) {
        bool failed = false;
        auto out = convert(c.event, nullptr, &failed);
        EXPECT_EQ(out.kind, c.kind) << serialize_canonical_event_kind(c.kind);
        EXPECT_EQ(out.title, c.title) << serialize_canonical_event_kind(c.kind);
        EXPECT_EQ(out.status, c.status) << serialize_canonical_event_kind(c.kind);
        EXPECT_EQ(out.role, c.role) << serialize_canonical_event_kind(c.kind);
        // The flag must be set for the turn_failed rows and for no others. A command that failed
        // or an error that is being retried therefore does not fail the run.
        EXPECT_EQ(failed, c.kind == K::turn_failed);
        EXPECT_EQ(out.run_id, "run");
        EXPECT_EQ(out.occurred_at, "t");
    }
}

TEST(ProviderEventConversion, FieldsAndPayloads)
{
    auto turn = convert(pe::TurnStarted{"thread", "turn-9"});
    EXPECT_EQ(turn.turn_id, "turn-9");
    EXPECT_FALSE(turn.item_id);
    auto session = convert(pe::SessionUpdated{"s-1"});
    EXPECT_EQ(S(session.payload), R"({"threadId":"s-1"})");
    // The event's own request id replaces the one in the payload. It stays the number 42 and keeps
    // its place before "cmd".
    auto approval = convert(pe::ApprovalRequested{J(R"({"requestId":"old","cmd":"rm"})"), J("42")});
    EXPECT_EQ(S(approval.payload), R"({"requestId":42,"cmd":"rm"})");
    EXPECT_EQ(approval.text, "Review the requested agent action before continuing.");
    // One character over the limit shows the cut: 2,000,001 go in and 2,000,000 come out.
    auto message = convert(pe::AgentMessage{std::string(2'000'001, 'a'), "m"});
    EXPECT_EQ(message.text->size(), 2'000'000u);
    EXPECT_EQ(message.item_id, "m");
}

TEST(ProviderEventConversion, ErrorLineWinsOverTheParsedEvent)
{
    bool failed = false;
    auto line = J(R"({"type":"error","message":"quota","api_key":"k"})");
    // The line has type "error", so its message becomes the text and nothing of the parsed message
    // survives, not even the item id "m".
    auto out = convert(pe::AgentMessage{"ignored", "m"}, line, &failed);
    EXPECT_EQ(out.kind, CanonicalEventKind::turn_failed);
    EXPECT_EQ(out.title, "Agent error");
    EXPECT_EQ(out.text, "quota");
    EXPECT_FALSE(out.item_id);
    // The key stays visible while its value is masked.
    EXPECT_EQ(out.payload.at("api_key"), "[redacted]");
    EXPECT_TRUE(failed);
}

TEST(ProviderEventConversion, ParserFailureBecomesProviderEvent)
{
    bool failed = false;
    // The message is still shown as text, but there is no status and the flag stays false:
    // unreadable output is not a failed turn.
    auto out = convert_provider_failure(failed, "r", "t", J(R"({"message":"partial"})"), J(R"({"message":"partial"})"));
    EXPECT_EQ(out.title, "Provider event");
    EXPECT_EQ(out.text, "partial");
    EXPECT_FALSE(out.status);
    EXPECT_FALSE(failed);
}

TEST(TokenUsage, SpellingsNestingAndCost)
{
    struct Case {
        const char* usage;
        const char* added;  // the members parse_token_usage adds
    };
    // An outer count wins over a nested one of the same name, so 5 beside a nested 10 stays 5.
    // Cache reads and creations add up, 4 + 6 = 10, even across list entries. A fractional count
    // or a negative cost adds nothing, whereas a cost of 0 is kept as 0.0. The largest 64-bit
    // count stays as it is beside a sibling of 5 instead of wrapping to a negative number.
    const Case cases[] = {
        {R"({"usage":{"input_tokens":7,"output_tokens":3}})", R"({"inputTokens":7,"outputTokens":3})"},
        {R"({"input_tokens":5,"nested":{"input_tokens":10}})", R"({"inputTokens":5})"},
        {R"({"list":[{"cache_read_input_tokens":4},{"cache_creation_input_tokens":6}]})", R"({"cachedTokens":10})"},
        {R"({"input_tokens":2.5,"cost":-1})", R"({})"},
        {R"({"total_cost_usd":0.25})", R"({"costUsd":0.25})"},
        {R"({"tokens":{"input":11,"output":2,"reasoning":1,"cache":{"read":3,"write":0}},"cost":0})",
         R"({"inputTokens":11,"outputTokens":2,"reasoningTokens":1,"costUsd":0.0})"},
        {R"({"stats":{"total_tokens":9,"input_tokens":6,"output_tokens":3}})", R"({"inputTokens":6,"outputTokens":3})"},
        {R"({"a":{"input":9223372036854775807},"b":{"input":5}})", R"({"inputTokens":9223372036854775807})"},
    };
    for (const auto& c : cases) {
        auto in = J(c.usage).as_object();
        auto out = parse_token_usage(in);
        boost::json::object added;
        // Keys that the input already has are left out, so the table needs to list only what was
        // added.
        for (const auto& m : out)
            if (!in.contains(m.key()))
                added[m.key()] = m.value();
        EXPECT_EQ(S(added), S(J(c.added))) << c.usage;
    }
    // A bare number has no members to search, so it is kept whole under "provider".
    EXPECT_EQ(S(parse_token_usage(J("12"))), R"({"provider":12})");
}

}  // namespace
}  // namespace qm

/*
 * Feeds raw chunks of agent output into a ProviderStreamState and checks which canonical events
 * come out and which bytes stay in pending(). One state lives through several feeds, so the order
 * of calls inside a test matters: whatever one call leaves unfinished is the beginning of the
 * next. Finishing the stream turns the remaining tail into events. Run id and timestamp are fixed,
 * so the expectations look at kinds, texts, titles, status and payloads.
 */
#include "run_events/output_framing.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using K = CanonicalEventKind;

std::vector<CanonicalEvent> feed(ProviderStreamState& state, std::string_view raw)
{
    return feed_provider_output(state, raw, "run", "2026-12-12T08:31:15.123Z");
}

std::vector<K> kinds(const std::vector<CanonicalEvent>& events)
{
    std::vector<K> out;
    for (const auto& e : events)
        out.push_back(e.kind);
    return out;
}

TEST(OutputFraming, HalfAValueStaysPendingUntilCompleted)
{
    ProviderStreamState state(AgentKind::gemini);
    // The closing brace releases the first object without a newline, and the space after it is not
    // kept in pending().
    auto events = feed(state, R"({"type":"message","role":"assistant","content":"one"} {"type":"message","ro)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "one");
    EXPECT_EQ(state.pending(), R"({"type":"message","ro)");
    // The string holds a brace, an escaped quote and a bracket. Counting brackets without tracking
    // strings and escapes would end the value at "t}".
    events = feed(state, R"(le":"assistant","content":"t}w\"o]"})"
                         "\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "t}w\"o]");
    EXPECT_TRUE(state.pending().empty());
}

TEST(OutputFraming, TextLinesAndBracketedPrefixes)
{
    ProviderStreamState state(AgentKind::aider);
    EXPECT_TRUE(feed(state, "waiting for newline").empty());
    EXPECT_EQ(feed(state, "\n")[0].text, "waiting for newline");
    EXPECT_TRUE(feed(state, "     \n").empty());
    // The bracket could open a JSON array, but INFO is no JSON value, so the prefix gives an event
    // of its own and the rest is read as text.
    auto events = feed(state, "[INFO] starting\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, "Output unavailable");
    EXPECT_EQ(events[1].text, "starting");
    // A lone brace may still grow into a value, so it waits instead of becoming text.
    EXPECT_TRUE(feed(state, "{").empty());
    EXPECT_EQ(state.pending(), "{");
}

TEST(OutputFraming, MultiLineValueIsJoined)
{
    ProviderStreamState state(AgentKind::codex);
    // Neither inner newline ends the value, because the outer brace is still open. Three lines
    // give one event.
    auto events =
        feed(state,
             "{\"type\":\"item.completed\",\n\"item\":{\"id\":\"i\",\n\"type\":\"agent_message\",\"text\":\"hi\"}}\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, K::assistant_message);
}

TEST(OutputFraming, ControlSequencesAndSplitCharactersAreCarriedOver)
{
    ProviderStreamState state(AgentKind::amp);
    const std::string euro = "\xE2\x82\xAC";
    // A colour sequence and a euro sign each split across two reads.
    EXPECT_TRUE(feed(state, "abc\x1B[3").empty());
    // This read begins with "1m", the end of the colour sequence, and stops after E2, the first of
    // the euro sign's three bytes.
    EXPECT_TRUE(feed(state, "1mdef " + euro.substr(0, 1)).empty());
    EXPECT_TRUE(feed(state, euro.substr(1) + "\x1B]0;ti").empty());
    // The BEL closes the title sequence opened by ESC ] in the read before, so no part of "title"
    // reaches the text. The carriage return is dropped too.
    auto events = feed(state, "tle\x07 x\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "abcdef " + euro + " x");
    // A lone escape at the end of a read takes the next byte with it.
    EXPECT_TRUE(feed(state, "y\x1B").empty());
    EXPECT_EQ(feed(state, "Kz\n")[0].text, "yz");
    // Invalid bytes still become U+FFFD.
    EXPECT_EQ(feed(state, "a\xFF"
                          "b\n")[0]
                  .text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(OutputFraming, LargeValueInSmallPiecesAndOverflow)
{
    ProviderStreamState state(AgentKind::codex);
    std::string value = R"({"type":"item.completed","item":{"id":"big","type":"agent_message","text":")" +
                        std::string(1'000'000, 'x') + "\"}}\n";
    std::vector<CanonicalEvent> events;
    // About 245 reads of 4,096 bytes are needed, and only the one that closes the object gives an
    // event.
    for (std::size_t at = 0; at < value.size(); at += 4'096)
        for (auto& e : feed(state, value.substr(at, 4'096)))
            events.push_back(std::move(e));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text->size(), 1'000'000u);

    ProviderStreamState overflow(AgentKind::codex);
    // The first feed leaves 6 + 1,048,000 = 1,048,006 bytes waiting, which is still accepted.
    // Another 1,000 crosses the limit: the value is given up with one event and the buffer is
    // emptied.
    EXPECT_TRUE(feed(overflow, "{\"a\":\"" + std::string(1'048'000, 'x')).empty());
    auto dropped = feed(overflow, std::string(1'000, 'x'));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].title, "Output unavailable");
    EXPECT_TRUE(overflow.pending().empty());
}

TEST(OutputFraming, ClaudeStreamTextIsADeltaAndFailedResultKeepsUsage)
{
    ProviderStreamState state(AgentKind::claude);
    auto delta = feed(
        state,
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}})"
        "\n");
    EXPECT_EQ(kinds(delta), std::vector<K>{K::assistant_delta});
    // Usage comes before the failure, so the tokens spent are still reported for a turn that
    // failed.
    auto result = feed(
        state,
        R"({"type":"result","subtype":"error_during_execution","is_error":true,"usage":{"input_tokens":4},"errors":["API down"]})"
        "\n");
    EXPECT_EQ(kinds(result), (std::vector<K>{K::usage_updated, K::turn_failed}));
    EXPECT_EQ(result[0].payload.at("inputTokens"), 4);
    EXPECT_EQ(result[1].title, "Agent error");
    EXPECT_TRUE(state.failed);
}

TEST(OutputFraming, GooseRule)
{
    ProviderStreamState state(AgentKind::goose);
    EXPECT_EQ(kinds(feed(state, R"({"type":"complete","total_tokens":30})"
                                "\n")),
              (std::vector<K>{K::usage_updated, K::turn_completed}));
    EXPECT_TRUE(feed(state, R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})"
                            "\n")
                    .empty());
    // One message gives an event for each content block. Request and response share the id r1.
    auto tools = feed(state, R"({"type":"message","message":{"id":"m","role":"assistant","content":[
        {"type":"toolRequest","id":"r1","toolCall":{"status":"success","value":{"name":"developer__shell","arguments":{"command":"ls"}}}},
        {"type":"toolResponse","id":"r1","toolResult":{"status":"success","value":[{"type":"text","text":"a.txt"}]}}]}})"
                             "\n");
    ASSERT_EQ(kinds(tools), (std::vector<K>{K::tool_started, K::tool_result}));
    EXPECT_EQ(tools[0].payload.at("name"), "developer__shell");
    EXPECT_EQ(tools[1].payload.at("output"), "a.txt");
    EXPECT_EQ(tools[1].status, "completed");
}

TEST(OutputFraming, FinishTurnsTheTailIntoOneEvent)
{
    ProviderStreamState text(AgentKind::cursor);
    feed(text, "last words");
    auto events = finish_provider_output(text, "run", "t");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "last words");

    // Half an object cannot be read as a value, and it is not passed off as the agent's words
    // either.
    ProviderStreamState json(AgentKind::cursor);
    feed(json, "{\"type\":\"unfinished\"");
    EXPECT_EQ(finish_provider_output(json, "run", "t").at(0).title, "Output unavailable");
}

// The agent kind alone decides the parser; droid gets the generic one.
TEST(OutputFraming, ParserForEveryAgent)
{
    EXPECT_EQ(provider_parser_for(AgentKind::claude), AgentOutputParser::claude);
    EXPECT_EQ(provider_parser_for(AgentKind::codex), AgentOutputParser::codex);
    EXPECT_EQ(provider_parser_for(AgentKind::opencode), AgentOutputParser::opencode);
    EXPECT_EQ(provider_parser_for(AgentKind::goose), AgentOutputParser::goose);
    EXPECT_EQ(provider_parser_for(AgentKind::droid), AgentOutputParser::generic);
}

}  // namespace
}  // namespace qm

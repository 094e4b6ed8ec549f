/*
 * Checks the parser for providers without a parser of their own, which has to judge an event by
 * its shape and by words in its type. Most tests give it JSON already parsed by J through
 * parse_generic; the last one starts from raw lines, where plain text is accepted as an agent
 * message. That test also covers redaction and the rules for session ids.
 */
#include "run_events/generic_parser.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace pe = provider_events;
using testing::J;
using testing::S;

// Skips the line stage, so blank or non-JSON lines are tested separately through
// parse_generic_line.
ProviderEvent parse_generic(std::string_view json) { return parse_generic_agent_event(J(json)); }

TEST(GenericParser, StreamShapes)
{
    // The message is dropped from the raw event, leaving only the type.
    EXPECT_EQ(S(std::get<pe::Raw>(parse_generic(R"({"type":"turn_end","message":"big"})")).value),
              R"({"type":"turn_end"})");
    // An aborted reply becomes an error with a fixed text, while the same event with stop reason
    // "stop", below, becomes a message.
    EXPECT_EQ(std::get<pe::Error>(
                  parse_generic(R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})"))
                  .message,
              "The provider could not complete this reply.");
    // Text blocks are joined with nothing between them: "a" and "b" give "ab".
    EXPECT_EQ(std::get<pe::AgentMessage>(
                  parse_generic(R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop",
        "content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})"))
                  .text,
              "ab");
    // A null "error" does not count as an error, so the final text is used.
    EXPECT_EQ(std::get<pe::AgentMessage>(
                  parse_generic(R"({"type":"result","subtype":"success","error":null,"finalText":"ok"})"))
                  .text,
              "ok");
    EXPECT_EQ(std::get<pe::Error>(parse_generic(R"({"type":"result","subtype":"max_turns"})")).message,
              "Command Code failed.");
    // The delta is wrapped in two outer events, and both have to be opened to reach it.
    EXPECT_EQ(std::get<pe::AgentMessageDelta>(
                  parse_generic(
                      R"({"type":"agent_event","event":{"type":"event","event":{"type":"text_delta","delta":"x"}}})"))
                  .text,
              "x");
    EXPECT_TRUE(std::holds_alternative<pe::Raw>(parse_generic(R"({"type":"agent_event","event":{"type":"done"}})")));
    auto tool_end = std::get<pe::ToolCompleted>(parse_generic(
        R"({"type":"tool_execution_end","toolCallId":"c","toolName":"bash","result":"ok","isError":true})"));
    // A failed tool is still a completed one; isError shows up only in the payload's status.
    EXPECT_EQ(tool_end.item_id, "c");
    EXPECT_EQ(tool_end.payload.at("status"), "failed");
    // Thoughts arrive without an id, so they are given a fixed one.
    EXPECT_EQ(std::get<pe::Reasoning>(parse_generic(R"({"type":"thought","data":"hmm"})")).item_id, "grok-thought");
}

TEST(GenericParser, OpenCodeShapedAndDottedMessages)
{
    EXPECT_TRUE(std::holds_alternative<pe::AgentMessageDelta>(
        parse_generic(R"({"type":"text","sessionID":"s","part":{"type":"text","text":"hi"}})")));
    // A near miss: both the type and the spelling of the session key differ from the line above,
    // and a "part" holding text is not enough by itself.
    EXPECT_FALSE(std::holds_alternative<pe::AgentMessageDelta>(
        parse_generic(R"({"type":"text_x","sessionId":"s","part":{"type":"text","text":"hi"}})")));
    auto delta = std::get<pe::AgentMessageDelta>(
        parse_generic(R"({"type":"assistant.message_delta","data":{"messageId":"m","deltaContent":"He"}})"));
    EXPECT_EQ(delta.item_id, "m");
    EXPECT_EQ(delta.text, "He");
    auto user = std::get<pe::UserMessage>(
        parse_generic(R"({"type":"message","role":"user","content":[{"type":"text","text":"q"}]})"));
    EXPECT_EQ(user.text, "q");
}

TEST(GenericParser, ClassificationByWords)
{
    struct Case {
        const char* json;
        // Position of the expected type in the ProviderEvent variant, taken from a sample object,
        // so reordering the variant does not break the table.
        std::size_t variant;
    };
    // The first two rows differ only in status: "completed" outranks the "started" in the type,
    // and the command marks the event as a tool call. The "warning" row becomes an error because
    // it holds an error object.
    const Case cases[] = {
        {R"({"type":"item.started","status":"completed","command":"ls"})", ProviderEvent(pe::ToolCompleted{}).index()},
        {R"({"type":"item.started","status":"running","command":"ls"})", ProviderEvent(pe::ToolStarted{}).index()},
        {R"({"type":"session.created","sessionId":"s"})", ProviderEvent(pe::SessionStarted{}).index()},
        {R"({"type":"session.idle"})", ProviderEvent(pe::SessionUpdated{}).index()},
        {R"({"type":"turn.started","id":"u"})", ProviderEvent(pe::TurnStarted{}).index()},
        {R"({"type":"turn.completed"})", ProviderEvent(pe::TurnCompleted{}).index()},
        {R"({"type":"log"})", ProviderEvent(pe::Raw{}).index()},
        {R"({"type":"permission_request","id":1})", ProviderEvent(pe::ApprovalRequested{}).index()},
        {R"({"type":"usage","input_tokens":1})", ProviderEvent(pe::Usage{}).index()},
        {R"({"type":"warning","error":{"message":"nope"}})", ProviderEvent(pe::Error{}).index()},
        {R"({"type":"thinking","text":"t"})", ProviderEvent(pe::Reasoning{}).index()},
        {R"({"type":"run_result","finishReason":"stop"})", ProviderEvent(pe::TurnCompleted{}).index()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_generic(c.json).index(), c.variant) << c.json;
    // The table compares only which type came out, so the fields are checked separately here.
    EXPECT_EQ(std::get<pe::TurnStarted>(parse_generic(R"({"type":"turn.started","id":"u"})")).turn_id, "u");
    EXPECT_EQ(std::get<pe::Error>(parse_generic(R"({"type":"warning","error":{"message":"nope"}})")).message, "nope");
}

TEST(GenericParser, FileChangeCountsDiffLines)
{
    // No hunk header is needed here: "+new" and "-old" count 1 each, while the "+++" file header
    // is skipped.
    auto change = std::get<pe::FileChange>(
        parse_generic(R"({"type":"file_edit","path":"a.txt","diff":"+new\n-old\n+++ b/a.txt"})"));
    auto& entry = change.payload.at("changes").at(0);
    EXPECT_EQ(entry.at("additions"), 1);
    EXPECT_EQ(entry.at("deletions"), 1);
    // The operation is matched without regard to case and, with no diff, the lines of the content
    // are counted as additions.
    auto created = std::get<pe::FileChange>(
        parse_generic(R"({"type":"write","operation":"CREATE","filePath":"n","content":"a\nb\n"})"));
    EXPECT_EQ(created.payload.at("changes").at(0).at("kind"), "create");
    EXPECT_EQ(created.payload.at("changes").at(0).at("additions"), 2);
}

TEST(GenericParser, LinesAndSessionIds)
{
    // Text that is not JSON is trimmed and shown as an agent message, with secrets hidden first.
    auto text = parse_generic_line("  Working on it, token=abc  ");
    ASSERT_TRUE(text);
    EXPECT_EQ(std::get<pe::AgentMessage>(text->event).text, "Working on it, token=[redacted]");
    EXPECT_EQ(parse_generic_line("   ").error(), ProviderLineError::blank_line);
    // The byte 0xFF cannot occur in UTF-8, so this line is refused instead of being shown as text.
    EXPECT_EQ(parse_generic_line("\xFF").error(), ProviderLineError::not_an_event);
    auto line = parse_generic_line(R"({"type":"init","session_id":"abc-1","password":"p"})");
    EXPECT_EQ(line->session_id, "abc-1");
    // A bare "id" serves as the session id when the type is "session"; a colon is allowed in it.
    EXPECT_EQ(extract_provider_session_id(J(R"({"type":"session","id":"x:1"})")), "x:1");
    // The space makes the id unacceptable, so none is returned.
    EXPECT_FALSE(extract_provider_session_id(J(R"({"threadId":"a b"})")));
}

}  // namespace
}  // namespace qm

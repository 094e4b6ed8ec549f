/*
 * Checks the parser that turns one JSON line into exactly one provider event, for two dialects:
 * events named by "type" with dots, and messages named by "method" with slashes and a "params"
 * object. The tests then call the payload builders directly, which cap long commands, outputs and
 * change lists and flag what was cut. Line counting for diffs, turn usage and refused lines come
 * last. No state passes between lines here.
 */
#include "run_events/codex_parser.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace pe = provider_events;
using testing::J;
using testing::S;

// A refused line is recorded as a failure and becomes an empty raw event, so std::get for another
// type then throws and ends that test.
ProviderEvent parse_codex(std::string_view line)
{
    auto result = parse_codex_event(line);
    EXPECT_TRUE(result.has_value()) << line;
    return result ? *result : ProviderEvent{pe::Raw{}};
}

TEST(CodexParser, BothDialectsByNormalisedName)
{
    EXPECT_EQ(std::get<pe::SessionStarted>(parse_codex(R"({"type":"thread.started","thread_id":"th_1"})")).session_id,
              "th_1");
    // The event name is matched regardless of case, and the thread id is read from either spelling
    // of its key.
    EXPECT_EQ(std::get<pe::SessionStarted>(parse_codex(R"({"type":"Thread.Started","threadId":"th_2"})")).session_id,
              "th_2");
    // In the method dialect the id sits deeper, in params.thread.id.
    EXPECT_EQ(std::get<pe::SessionStarted>(
                  parse_codex(R"({"method":"thread/started","params":{"thread":{"id":"th_3"}}})"))
                  .session_id,
              "th_3");
    auto delta = std::get<pe::AgentMessage>(
        parse_codex(R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hi"}})"));
    EXPECT_EQ(delta.text, "Hi");
    EXPECT_EQ(delta.item_id, "m1");
    auto output = std::get<pe::CommandOutput>(
        parse_codex(R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c","delta":"ok\n"}})"));
    EXPECT_EQ(output.text, "ok\n");
    // A finished agent message carries its text in the "type" dialect but is only a completed
    // activity in the "method" dialect, whose text also arrives through the delta messages above.
    auto message = std::get<pe::AgentMessage>(
        parse_codex(R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"Done."}})"));
    EXPECT_EQ(message.text, "Done.");
    EXPECT_TRUE(std::holds_alternative<pe::ActivityCompleted>(parse_codex(
        R"({"method":"item/completed","params":{"item":{"id":"i","type":"agentMessage","text":"Done."}}})")));
    EXPECT_TRUE(std::holds_alternative<pe::TurnStopped>(parse_codex(R"({"method":"turn/interrupted","params":{}})")));
    EXPECT_TRUE(
        std::holds_alternative<pe::Plan>(parse_codex(R"({"method":"item/plan/delta","params":{"delta":"1."}})")));
    auto turn = std::get<pe::TurnStarted>(
        parse_codex(R"({"method":"turn/started","params":{"threadId":"t","turn":{"id":"u"}}})"));
    EXPECT_EQ(turn.turn_id, "u");
}

TEST(CodexParser, ResponsesApprovalsAndErrors)
{
    // An id with neither "method" nor "type" marks a reply to a request. The id stays a JSON
    // value, so the number 7 is not turned into a string.
    auto response = std::get<pe::Response>(parse_codex(R"({"id":7,"error":{"code":-32600,"message":"bad"}})"));
    EXPECT_EQ(S(response.value), "7");
    EXPECT_EQ(S(*response.error), R"({"code":-32600,"message":"bad"})");
    EXPECT_FALSE(response.payload);
    // Here the id comes with a method, so the server is asking for something; the id is kept
    // because it identifies the request.
    auto approval = std::get<pe::ApprovalRequested>(parse_codex(
        R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"itemId":"c","command":"rm -rf x"}})"));
    EXPECT_EQ(S(*approval.request_id), "3");
    // The message is read from the nested error object, but the code from beside it in params.
    // Without a willRetry field the error counts as not retried.
    auto error = std::get<pe::Error>(
        parse_codex(R"({"method":"error","params":{"error":{"message":"stream lost"},"code":5}})"));
    EXPECT_EQ(error.message, "stream lost");
    EXPECT_EQ(error.code, 5);
    EXPECT_FALSE(error.will_retry);
    EXPECT_TRUE(std::holds_alternative<pe::Raw>(parse_codex(R"({"method":"something/else","params":{}})")));
}

// The app server's own shapes for a dropped stream that it retries and for a
// turn that ends failed or interrupted.
TEST(CodexParser, RetriedErrorsAndTheEndsOfFailedTurns)
{
    // The additional details are appended to the message in brackets, so one string carries both.
    auto retry = std::get<pe::Error>(parse_codex(
        R"({"method":"error","params":{"threadId":"t","turnId":"u","willRetry":true,"error":{"message":"Reconnecting... 3/5","codexErrorInfo":null,"additionalDetails":"stream disconnected before completion"}}})"));
    EXPECT_TRUE(retry.will_retry);
    EXPECT_EQ(retry.message, "Reconnecting... 3/5 (stream disconnected before completion)");

    auto failed = std::get<pe::TurnFailed>(parse_codex(
        R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u","status":"failed","error":{"message":"You've hit your usage limit."}}}})"));
    EXPECT_EQ(failed.turn_id, "u");
    EXPECT_EQ(failed.message, "You've hit your usage limit.");
    // A null error still fails the turn; the message is left unset rather than filled with a
    // default.
    auto silent = std::get<pe::TurnFailed>(
        parse_codex(R"({"method":"turn/completed","params":{"turn":{"id":"u","status":"failed","error":null}}})"));
    EXPECT_EQ(silent.message, std::nullopt);
    // The method says "completed" for every ending, so the status inside "turn" has to choose
    // between stopped, failed and completed.
    EXPECT_TRUE(std::holds_alternative<pe::TurnStopped>(
        parse_codex(R"({"method":"turn/completed","params":{"turn":{"id":"u","status":"interrupted"}}})")));
    EXPECT_TRUE(std::holds_alternative<pe::TurnCompleted>(
        parse_codex(R"({"method":"turn/completed","params":{"turn":{"id":"u","status":"completed"}}})")));
}

TEST(CodexParser, SecretsAreRedactedBeforeReading)
{
    // A secret key hides its value whatever its type: the whole "auth" object becomes one string.
    // In free text only the token after "Bearer" goes.
    auto raw = std::get<pe::Raw>(parse_codex(R"({"type":"x","token":"abc","auth":{"k":1},"note":"use Bearer abc"})"));
    EXPECT_EQ(S(raw.value), R"({"type":"x","token":"[redacted]","auth":"[redacted]","note":"use Bearer [redacted]"})");
}

TEST(CodexParser, CommandPayloadBounds)
{
    // 40 arguments are cut to 32, and the flag records that some are missing. The command is given
    // at the top level here and inside "item" below; both are accepted, and the result is under
    // "item" either way.
    boost::json::array forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back("arg");
    auto from_array = codex_command_payload(boost::json::object{{"command", forty}}, "completed").at("item");
    EXPECT_EQ(from_array.at("command").as_array().size(), 32u);
    EXPECT_EQ(from_array.at("commandTruncated"), true);

    // The command is cut from 20,000 to 16,384 bytes and the output from 200,000 to 131,072.
    boost::json::object item{{"command", std::string(20'000, 'c')},
                             {"aggregatedOutput", std::string(200'000, 'o')},
                             {"status", "in progress"},
                             {"exit_code", 2},
                             {"cwd", "/w"}};
    auto payload = codex_command_payload(boost::json::object{{"item", item}}, "inProgress").at("item");
    EXPECT_EQ(payload.at("command").as_string().size(), 16'384u);
    EXPECT_EQ(payload.at("commandTruncated"), true);
    EXPECT_EQ(payload.at("aggregatedOutput").as_string().size(), 131'072u);
    // Holds the size before cutting, so a reader can tell how much output is missing.
    EXPECT_EQ(payload.at("outputBytes"), 200'000);
    EXPECT_EQ(payload.at("outputTruncated"), true);
    EXPECT_EQ(payload.at("status"), "inProgress");
    EXPECT_EQ(payload.at("exitCode"), 2);
    // Truncation flags are left out, not set to false, when the value fits.
    EXPECT_FALSE(payload.as_object().contains("cwdTruncated"));
}

TEST(CodexParser, FileChangePayload)
{
    // 70 changes are cut to 64 and flagged, as with command arguments.
    boost::json::array seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back(boost::json::object{{"path", "f" + std::to_string(i)}, {"kind", "add"}});
    auto many = codex_file_change_payload(boost::json::object{{"changes", seventy}}, "completed").at("item");
    EXPECT_EQ(many.at("changes").as_array().size(), 64u);
    EXPECT_EQ(many.at("changesTruncated"), true);

    // "kind" may be a plain string or an object that also carries the move target. Entries that
    // are not objects or have no path are dropped, so four inputs leave two changes.
    auto moved = codex_file_change_payload(J(R"({"item":{"changes":[
        {"path":"a.rs","kind":{"type":"update","move_path":"b.rs"}},
        {"path":"n.txt","kind":"add","diff":"one\ntwo\nthree\n"},
        {"nopath":1}, 5]}})"),
                                           "completed")
                     .at("item");
    auto& changes = moved.at("changes").as_array();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at("kind"), "update");
    EXPECT_EQ(changes[0].at("movePath"), "b.rs");
    // For an added file the diff is plain content, so each of its three lines is an addition. The
    // byte count includes the newlines: 4 + 4 + 6 = 14.
    EXPECT_EQ(changes[1].at("additions"), 3);
    EXPECT_EQ(changes[1].at("diffBytes"), 14);
}

TEST(CodexParser, DiffLineCounting)
{
    struct Case {
        const char* diff;
        const char* kind;
        std::int64_t additions, deletions;
    };
    // In the first row the "---" and "+++" headers come before the hunk and must not count,
    // leaving 2 additions and 1 deletion. Text without a hunk counts wholly as added or deleted
    // for those kinds, but as nothing for an update, even when its lines begin with a sign.
    const Case cases[] = {
        {"diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n keep\n-old\n+new\n+more\n",
         "update", 2, 1},
        {"@@ -1 +1 @@\n-a\r\n+b\r\n\\ No newline at end of file\n", "update", 1, 1},
        {"plain\nthree\nlines\n", "add", 3, 0},
        {"gone\n", "delete", 0, 1},
        {"-not a hunk\n+nor this\n", "update", 0, 0},
    };
    for (const auto& c : cases) {
        auto counts = count_diff_lines(c.diff, c.kind);
        EXPECT_EQ(counts.additions, c.additions) << c.diff;
        EXPECT_EQ(counts.deletions, c.deletions) << c.diff;
    }
}

TEST(CodexParser, TurnUsageOfTheEventStream)
{
    // The result is optional: an event without a usage object gives no value instead of an empty
    // usage.
    auto usage = codex_turn_usage(
        J(R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":2,"output_tokens":4}})"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(std::get<pe::Usage>(*usage).usage.at("output_tokens"), 4);
    EXPECT_FALSE(codex_turn_usage(J(R"({"type":"turn.started"})")));
}

TEST(CodexParser, LineErrors)
{
    // Empty input has no error of its own in this parser; it is simply not an event.
    EXPECT_EQ(parse_codex_event("").error(), ProviderLineError::not_an_event);
    EXPECT_EQ(parse_codex_event("not json").error(), ProviderLineError::not_an_event);
    EXPECT_EQ(parse_codex_event("\xC3").error(), ProviderLineError::not_an_event);
    // One byte over 1,048,576. The line is all spaces, so the result also shows that length is
    // tested before content.
    EXPECT_EQ(parse_codex_event(std::string(1'048'577, ' ')).error(), ProviderLineError::line_too_long);
}

}  // namespace
}  // namespace qm

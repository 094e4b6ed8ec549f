/*
 * Checks how agent output becomes canonical events, from building an event to its JSON text, and
 * the helpers that read raw agent JSON on the way. Builders trim, cut and redact text before it is
 * stored, so the tests read the finished event rather than the steps. The helpers are driven by
 * small tables whose rows mark where a rule stops applying. No state is shared between tests.
 */
#include "common/text_characters.h"
#include "run_events/canonical_event.h"

#include "json_helpers.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::J;

TEST(CanonicalEvent, JsonFormHasTwelveKeysInOrderWithNullsAndKindText)
{
    CanonicalEvent event = agent_text_event("run-1", "2026-12-12T08:31:15.123Z", "  hello  \n");
    // 36 characters with a '4' at index 14 is the text form of a version 4 UUID.
    EXPECT_EQ(event.id.size(), 36u);
    EXPECT_EQ(event.id[14], '4');
    // The whole text is compared, so key order counts as well as content, and unset fields must
    // appear as null instead of being left out.
    auto text = canonical_event_json_text(event);
    EXPECT_EQ(text, "{\"id\":\"" + event.id +
                        "\",\"itemId\":null,\"kind\":\"assistant-message\",\"occurredAt\":\"2026-12-12T08:31:15.123Z\","
                        "\"payload\":{},\"role\":\"assistant\",\"runId\":\"run-1\",\"sequence\":0,\"status\":"
                        "\"completed\",\"text\":\"hello\",\"title\":\"Agent response\",\"turnId\":null}");
    EXPECT_NE(agent_text_event("r", "t", "x").id, event.id);
}

TEST(CanonicalEvent, KindTextsRoundTrip)
{
    // Walks the enumerators by number, which needs them to run from 0 without gaps and `runtime`
    // to be the last. A kind placed after it would go untested.
    for (int i = 0; i <= static_cast<int>(CanonicalEventKind::runtime); ++i) {
        auto kind = static_cast<CanonicalEventKind>(i);
        EXPECT_EQ(canonical_event_kind_from_text(serialize_canonical_event_kind(kind)), kind);
    }
    EXPECT_EQ(serialize_canonical_event_kind(CanonicalEventKind::tool_result), "tool-result");
    EXPECT_EQ(serialize_canonical_event_kind(CanonicalEventKind::approval_requested), "approval-requested");
    // Only the hyphenated form is read back; the enumerator's own spelling gives no kind.
    EXPECT_FALSE(canonical_event_kind_from_text("tool_result"));
}

TEST(CanonicalEvent, MalformedJsonNeverKeepsTheText)
{
    // The builder is given only the run and the time, so the line that failed to parse cannot
    // reach the event.
    auto event = malformed_json_event("r", "t");
    EXPECT_EQ(event.kind, CanonicalEventKind::runtime);
    EXPECT_EQ(event.title, "Output unavailable");
    EXPECT_EQ(event.text, "One structured activity entry could not be displayed.");
    EXPECT_EQ(testing::S(event.payload), R"({"code":"malformed-json"})");
}

TEST(CanonicalEvent, TextLineIsCutToTwoMillionCharactersAndLosesCredentials)
{
    auto event = agent_text_event("r", "t", std::string(3'000'000, 'a'));
    EXPECT_EQ(event.text->size(), 2'000'000u);
    // Only the token is replaced: the scheme before it and the closing quote after it stay.
    auto secret = agent_text_event("r", "t", "curl -H 'Authorization: Bearer abc123' x");
    EXPECT_EQ(secret.text, "curl -H 'Authorization: Bearer [redacted]' x");
}

TEST(CanonicalEvent, AgentErrorTest)
{
    struct Case {
        const char* json;
        bool error;
    };
    // Case, dots and hyphens do not matter in a type, but a space does. An "error" value counts on
    // a result and not on an assistant message, while `providerError` counts on both if it is a
    // real true. "event" is read only when "type" is absent: a numeric type blocks it.
    const Case cases[] = {
        {R"({"type":"Turn-Failed"})", true},
        {R"({"type":"turn.failed"})", true},
        {R"({"type":"turn failed"})", false},
        {R"({"type":"result","is_error":false,"error":null})", false},
        {R"({"type":"result","error":"boom"})", true},
        {R"({"type":"run_result","isError":true})", true},
        {R"({"type":"assistant","error":"boom"})", false},
        {R"({"type":"assistant","providerError":true})", true},
        {R"({"providerError":"true"})", false},
        {R"({"event":"error"})", true},
        {R"({"type":5,"event":"error"})", false},
        {R"({"type":"result_error"})", true},
        {R"({})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_agent_error(J(c.json).as_object()), c.error) << c.json;
}

TEST(CanonicalEvent, RetryAttemptsAsAgentsWordThem)
{
    struct Case {
        const char* message;
        std::optional<std::pair<int, int>> attempt;
        bool notice;
    };
    // Notice and attempt are separate answers: "Reconnecting..." is a notice without numbers. The
    // word must stand alone, so "unretrying 2/5" gives neither, and a count without its limit is
    // no attempt.
    const Case cases[] = {
        {"Reconnecting... 3/10", std::pair{3, 10}, true},
        {"Reconnecting... 1/5 (stream disconnected before completion)", std::pair{1, 5}, true},
        {"stream disconnected before completion; retrying 2/5 in 412ms…", std::pair{2, 5}, true},
        {"Reconnecting...", std::nullopt, true},
        {"stopped retrying 2/5", std::pair{2, 5}, true},
        {"unretrying 2/5", std::nullopt, false},
        {"retrying 2/", std::nullopt, false},
        {"Usage limit reached", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto found = read_retry_attempt(c.message);
        EXPECT_EQ(found.has_value(), c.attempt.has_value()) << c.message;
        if (found && c.attempt) {
            EXPECT_EQ(found->attempt, c.attempt->first) << c.message;
            EXPECT_EQ(found->limit, c.attempt->second) << c.message;
            EXPECT_EQ(retry_event_payload(c.message),
                      (boost::json::object{{"attempt", c.attempt->first}, {"maxAttempts", c.attempt->second}}));
        }
        EXPECT_EQ(is_retry_notice_text(c.message), c.notice) << c.message;
    }
}

TEST(CanonicalEvent, ValueText)
{
    struct Case {
        const char* json;
        const char* text;
    };
    // Array items are joined by line breaks, leaving out empty texts and numbers. "message" wins
    // over "text", and an empty "content" still wins over "output".
    const Case cases[] = {
        {R"(["a","",{"message":"b"},3])", "a\nb"},
        {R"({"text":"t","message":"m"})", "m"},
        {R"({"content":"","output":"o"})", ""},
        {R"(null)", ""},
        {R"(12)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_value_text(J(c.json)), c.text) << c.json;
}

TEST(CanonicalEvent, PayloadObjectWrapsNonObjects)
{
    // Null and arrays are wrapped under "value" too; only an object passes unchanged.
    EXPECT_EQ(testing::S(payload_object(J(R"("s")"))), R"({"value":"s"})");
    EXPECT_EQ(testing::S(payload_object(J("null"))), R"({"value":null})");
    EXPECT_EQ(testing::S(payload_object(J("[]"))), R"({"value":[]})");
    EXPECT_EQ(testing::S(payload_object(J(R"({"a":1})"))), R"({"a":1})");
}

TEST(CanonicalEvent, TruncateFallsBackToCharacterBoundary)
{
    const std::string euro = "\xE2\x82\xAC";
    // The limit is 131,072 bytes and the euro sign takes three. Here it starts right at the limit
    // and is dropped whole; in the next string it starts one byte earlier, so the cut steps back
    // to 131,071.
    std::string at_limit = std::string(131'072, 'a') + euro;
    EXPECT_EQ(truncate_event_text(at_limit).size(), 131'072u);
    std::string straddling = std::string(131'071, 'a') + euro;
    EXPECT_EQ(truncate_event_text(straddling).size(), 131'071u);
    EXPECT_EQ(truncate_event_text(""), "");
    // Counts characters, not bytes: two euro signs are six bytes.
    EXPECT_EQ(first_characters(euro + euro + "a", 2), euro + euro);
}

}  // namespace
}  // namespace qm

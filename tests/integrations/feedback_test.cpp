/*
 * Follows a feedback report from validation to delivery. check_feedback gives back a cleaned
 * request or nothing, and post_feedback is handed that cleaned request, so the delivery test runs
 * the check first. The address comes from a configured base of which only the origin is kept.
 * Delivery errors fall into three kinds: no base configured, a failed post, and a network error.
 */
#include "common/json/record.h"
#include "desktop_update/test_crypto.h"
#include "integrations/feedback.h"
#include "integrations/integration_errors.h"
#include "integrations/integration_services.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

// A version 4 UUID: the third group starts with 4. The upper case matters, since the checked
// request must return it unchanged.
const std::string ID = "6F9619FF-8B86-4D01-B42D-00C04FC964FF";

// The arguments come subject first, but the request is filled in the order category, message,
// subject, id.
SubmitFeedbackRequest feedback(std::string subject = "Crash", std::string message = "It crashes on start.")
{
    return {"bug", std::move(message), std::move(subject), ID};
}

TEST(Feedback, ChecksEachField)
{
    struct Case {
        SubmitFeedbackRequest request;
        bool valid;
    };
    auto with = [](auto change) {
        auto request = feedback();
        change(request);
        return request;
    };
    // Subjects are measured after trimming, so "  ab  " counts as 2 and fails while "abc" passes.
    // Messages are measured in characters, not bytes: 4999 letters and one two-byte "é" make 5001
    // bytes but 5000 characters, and pass. A message may hold line feeds and tabs but no carriage
    // return; a subject may not hold a tab.
    const Case cases[] = {
        {feedback(), true},
        {feedback("  ab  "), false},
        {feedback("abc"), true},
        {feedback(std::string(121, 's')), false},
        {feedback("a\tb c"), false},
        {feedback("Crash", std::string(5000, 'm')), true},
        {feedback("Crash", std::string(5001, 'm')), false},
        {feedback("Crash", std::string(4999, 'm') + "\xC3\xA9"), true},
        {feedback("Crash", "line one\nline\ttwo"), true},
        {feedback("Crash", "line one\r\nline two"), false},
        {feedback("Crash", "short"), false},
        {with([](auto& r) { r.category = "Bug"; }), false},
        {with([](auto& r) { r.submission_id = "6f9619ff-8b86-1d01-b42d-00c04fc964ff"; }), false},
        {with([](auto& r) { r.submission_id = "{" + ID + "}"; }), false},
        {with([](auto& r) { r.submission_id = "6F9619FF8B864D01B42D00C04FC964FF"; }), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_feedback(c.request).has_value(), c.valid)
            << c.request.subject << "/" << c.request.message.size();
    auto checked = check_feedback(feedback("  Crash  "));
    EXPECT_EQ(checked->subject, "Crash");
    EXPECT_EQ(checked->submission_id, ID);
    // Any other key is refused before anything is checked.
    auto extra = record::read<SubmitFeedbackRequest>(boost::json::parse(
        R"({"category": "bug", "message": "0123456789", "subject": "abc", "submissionId": "x", "email": "a@b"})"));
    EXPECT_FALSE(extra);
}

TEST(Feedback, EndpointReplacesThePath)
{
    EXPECT_EQ(feedback_endpoint("https://feedback.example/some/path?x=1"), "https://feedback.example/api/v1/feedback");
    // Refused in turn: plain http, credentials, a fragment, a missing scheme, and a line break.
    for (auto base : {"http://feedback.example", "https://user:pw@feedback.example", "https://feedback.example/#f",
                      "feedback.example", "https://feedback.example/\n"})
        EXPECT_EQ(feedback_endpoint(base), std::nullopt) << base;
}

// The feedback service cannot be reached from tests: an HTTPS server on
// 127.0.0.1 stands in for it.
TEST(Feedback, PostsOnceAndReportsTheOutcome)
{
    testing::TestPki pki;
    testing::TempDir temp;
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // client reads it.
    std::ofstream(temp / "ca.pem") << pki.ca_certificate;
    testing::HttpTestServer server(pki.server_certificate, pki.server_key);
    IntegrationSettings settings;
    // The server's certificate comes from the test authority, which the client can verify only
    // through this bundle.
    settings.ca_bundle = temp / "ca.pem";
    auto checked = *check_feedback(feedback("  Crash "));

    EXPECT_EQ(post_feedback(checked, settings).error(), FEEDBACK_NOT_CONFIGURED);
    // The path and query must be dropped: the server answers at /api/v1/feedback.
    settings.feedback_base = server.base() + "/ignored?x=1";
    server.set("POST", "/api/v1/feedback", {204, ""});
    EXPECT_TRUE(post_feedback(checked, settings));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].body, R"({"category":"bug","message":"It crashes on start.","subject":"Crash","submissionId":")" +
                                ID + R"("})");
    // The server was reached but gave no success status, so this is a failed post and not a
    // network error.
    for (int status : {500, 429}) {
        server.set("POST", "/api/v1/feedback", {status, "busy"});
        EXPECT_EQ(post_feedback(checked, settings).error(), FEEDBACK_FAILED);
    }
    // Same host and port as the next case, but the scheme is refused when the endpoint is built.
    // With https the address is accepted, and the error then comes from the connection.
    settings.feedback_base = "http://127.0.0.1:1";
    EXPECT_EQ(post_feedback(checked, settings).error(), FEEDBACK_FAILED);
    settings.feedback_base = "https://127.0.0.1:1";
    EXPECT_EQ(post_feedback(checked, settings).error(), FEEDBACK_NETWORK);
}

}  // namespace
}  // namespace qm

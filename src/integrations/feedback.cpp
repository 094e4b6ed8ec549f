/*
 * Checks a feedback form and posts it as JSON to an endpoint derived from a configured base
 * address. submit_feedback runs the two halves in order: check_feedback returns a trimmed copy or
 * an invalid-argument error, and only that copy goes to post_feedback. The post builds the
 * endpoint, sends one request and maps the outcome to an error by how far it got. The post does
 * not repeat the field checks, so a direct caller must pass checked data.
 */
#include "integrations/feedback.h"

#include "common/ascii.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "integrations/integration_errors.h"
#include "integrations/integration_services.h"
#include "platform/http/http_client.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr std::chrono::seconds FEEDBACK_TIMEOUT{15};

// Counts code points, not bytes, so the length limits treat "é" as one character although it takes
// two bytes in UTF-8.
std::size_t count_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        next_code_point(text, pos);
    return count;
}

// No character below U+0020 (but the allowed ones) and none from U+007F to U+009F.
bool has_only_allowed_controls(std::string_view text, bool allow_line_feed_and_tab)
{
    for (std::size_t pos = 0; pos < text.size();) {
        // Decoding first matters: the second byte of "É" is 0x89, which as a raw byte would look
        // like a control, but the code point U+00C9 passes.
        auto c = next_code_point(text, pos);
        if (allow_line_feed_and_tab && (c == U'\n' || c == U'\t'))
            continue;
        // A carriage return is refused even where line feeds are allowed, so a message with CR LF
        // line breaks fails.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

}  // namespace

Result<SubmitFeedbackRequest, CommandError> check_feedback(const SubmitFeedbackRequest& request)
{
    SubmitFeedbackRequest checked;
    checked.category = request.category;
    checked.subject = std::string(trim(request.subject));
    checked.message = std::string(trim(request.message));
    checked.submission_id = request.submission_id;
    bool category_ok = checked.category == "bug" || checked.category == "feature" || checked.category == "general";
    // Lengths are taken after trimming: a subject of "  ok  " counts 2 characters and misses the
    // minimum of 3.
    auto subject_chars = count_characters(checked.subject);
    auto message_chars = count_characters(checked.message);
    bool subject_ok = subject_chars >= 3 && subject_chars <= 120 && has_only_allowed_controls(checked.subject, false);
    bool message_ok = message_chars >= 10 && message_chars <= 5000 && has_only_allowed_controls(checked.message, true);
    // The id must be a version 4 UUID in the 36-character hyphenated form. Comparing it with the
    // parsed value written out again rules out other spellings, while upper-case digits pass and
    // are sent unchanged.
    auto uuid = request.submission_id.size() == 36 ? parse_uuid(request.submission_id) : std::nullopt;
    bool id_ok = uuid && uuid->version() == 4 && uuid->is_standard_variant() &&
                 uuid->hyphenated() == ascii_lower(request.submission_id);
    if (!category_ok || !subject_ok || !message_ok || !id_ok)
        return tl::unexpected(INTEGRATION_INVALID_ARGUMENT);
    return checked;
}

std::optional<std::string> feedback_endpoint(const std::string& base)
{
    // The explicit length 3 is needed because the set begins with a NUL; without it the view would
    // be empty and nothing would be refused.
    if (base.size() > 2048 || base.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(base);
    if (!parsed || ascii_lower(std::string(parsed->scheme())) != "https" || !parsed->has_authority() ||
        parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_fragment())
        return std::nullopt;
    // Host and port survive while path and query do not: a base with port 8443, path "/old" and a
    // query becomes the same host and port with just the fixed path.
    boost::urls::url endpoint(*parsed);
    endpoint.set_encoded_path("/api/v1/feedback");
    endpoint.remove_query();
    return std::string(endpoint.buffer());
}

Result<std::monostate, CommandError> post_feedback(const SubmitFeedbackRequest& checked,
                                                   const IntegrationSettings& settings)
{
    // A base that is not set and a base that is unusable give different errors, so the user can be
    // told that feedback is simply not configured.
    if (!settings.feedback_base)
        return tl::unexpected(FEEDBACK_NOT_CONFIGURED);
    auto endpoint = feedback_endpoint(*settings.feedback_base);
    if (!endpoint)
        return tl::unexpected(FEEDBACK_FAILED);
    boost::json::object body;
    body["category"] = checked.category;
    body["message"] = checked.message;
    body["subject"] = checked.subject;
    body["submissionId"] = checked.submission_id;
    HttpRequest request;
    request.method = "POST";
    request.url = *endpoint;
    request.https_only = true;
    request.ca_bundle = settings.ca_bundle;
    request.timeout = FEEDBACK_TIMEOUT;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = boost::json::serialize(body);
    // Only the status decides the outcome, so the response body is not needed.
    request.discard_body = true;
    auto response = send_http_request(request);
    if (!response) {
        if (response.error() == HttpFailure::could_not_build)
            return tl::unexpected(FEEDBACK_FAILED);
        // Only a request that was not sent is reported as a network error. The remaining failures
        // become the general one.
        if (response.error() == HttpFailure::not_sent) {
            log::warn("feedback", "the feedback service could not be reached");
            return tl::unexpected(FEEDBACK_NETWORK);
        }
        return tl::unexpected(FEEDBACK_FAILED);
    }
    // A redirect status that reaches this point counts as a failure, like 4xx and 5xx.
    if (response->status < 200 || response->status > 299) {
        log::warn("feedback", "the feedback service answered HTTP " + std::to_string(response->status));
        return tl::unexpected(FEEDBACK_FAILED);
    }
    return std::monostate{};
}

Result<std::monostate, CommandError> submit_feedback(IntegrationServices& services,
                                                     const SubmitFeedbackRequest& request)
{
    // TRY returns the error at once, so invalid feedback is reported as such even when no service
    // is configured.
    auto checked = TRY(check_feedback(request));
    return post_feedback(checked, services.settings());
}

}  // namespace qm

/*
 * Carries JSON-RPC messages between line-based streams and Google's Gmail endpoint over HTTP.
 * run_gmail_mcp_server sets up logging and the data directory, then run_gmail_mcp_relay loads the
 * credential, checks its scopes, fetches a first access token and handles one line at a time. A
 * line is answered locally, rejected as a parse error or sent through GmailRelay::forward, and its
 * outcome is written before the next is read. Token, session id and protocol version live in one
 * GmailRelay across lines, without a lock, so messages must stay sequential. Start-up and stream
 * failures end the run; a failed forward does not.
 */
#include "google/gmail_relay.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "google/google_scopes.h"
#include "platform/paths/data_directory.h"
#include "platform/xdg/application_directories.h"
#include "plugins/relay_lines.h"
#include "plugins/remote_relay.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

namespace {

namespace json = boost::json;

// Bounds one input line to 1 MiB; a reply may be eight times as large.
constexpr std::size_t MAX_LINE = 1'048'576;
constexpr std::size_t MAX_REPLY = 8 * 1'048'576;
constexpr std::size_t MAX_PROTOCOL_VERSION = 64;
constexpr std::chrono::seconds REQUEST_TIMEOUT{60};

constexpr const char* AUTHORIZATION_EXPIRED = "The Gmail authorization expired. Reconnect Gmail.";
constexpr const char* INVALID_RESPONSE = "The Gmail MCP returned an invalid response.";
constexpr const char* OUTPUT_FAILED = "The Gmail MCP response could not be written.";

tl::unexpected<std::string> fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// Turns the writer's plain success flag into a Result, so that TRY in the loop ends the relay when
// output fails.
Result<void, std::string> write_json_line(std::FILE* output, const json::value& value)
{
    if (!write_relay_line(output, value))
        return fail(OUTPUT_FAILED);
    return {};
}

// State of one relay run. The loop sets the protocol version from the client's message, while
// forward renews the token and picks up the session id from replies.
struct GmailRelay {
    GmailRelayOptions options;
    GmailCredential credential;
    GmailAccessToken token;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;

    json::object local_tool_result() const
    {
        json::object structured{{"emailAddress", credential.email_address.empty()
                                                     ? std::string("Connected Gmail account")
                                                     : credential.email_address},
                                {"permissionPack", options.permission}};
        // The same object goes out twice, as JSON text in `content` and as `structuredContent`, so
        // a client can read either form.
        return json::object{{"content",
                             json::array{json::object{{"type", "text"},
                                                      {"text", to_json_text(structured, JsonKeyOrder::sorted)}}}},
                            {"structuredContent", std::move(structured)},
                            {"isError", false}};
    }

    // Posts one message and returns the reply's messages, or an error text meant for the client.
    // With `tool_list` set, the local tool is added to the lists found in the reply.
    Result<std::vector<json::value>, std::string> forward(const json::value& message, bool tool_list)
    {
        // The steady clock keeps changes to the system time from affecting this. When the refresh
        // fails, TRY returns before the assignment: this message fails, the old token stays, and
        // the next message tries again.
        if (std::chrono::steady_clock::now() >= token.refresh_at)
            token = TRY(refresh_gmail_access_token(credential));
        auto request = google_request(REQUEST_TIMEOUT, MAX_REPLY, "POST", gmail_mcp_endpoint());
        request.headers.emplace_back("Authorization", "Bearer " + token.token);
        request.headers.emplace_back("Accept", "application/json, text/event-stream");
        request.headers.emplace_back("Content-Type", "application/json");
        // The first request goes without this header, because the id comes from a reply.
        if (session_id)
            request.headers.emplace_back("Mcp-Session-Id", *session_id);
        if (protocol_version)
            request.headers.emplace_back("MCP-Protocol-Version", *protocol_version);
        request.body = to_json_text(message, JsonKeyOrder::sorted);
        // The failure branches below use fixed texts and never read the body.
        request.body_only_on_success = true;
        auto sent = send_http_request(request);
        if (!sent) {
            if (sent.error() == HttpFailure::too_large)
                return fail("The Gmail MCP response was too large.");
            return fail("The Gmail MCP server could not be reached.");
        }
        int status = sent->status;
        // Accepted without content, as for a notification. This must return before the parsing
        // below, since an empty body is not valid JSON.
        if (status == 202 || status == 204)
            return std::vector<json::value>{};
        // This status and the next two need their own advice, so they are tested before the
        // general range check, which would otherwise swallow them.
        if (status == 401)
            return fail(AUTHORIZATION_EXPIRED);
        if (status == 403)
            return fail("Gmail denied this request. Check the enabled APIs, OAuth scopes, and Workspace Developer "
                        "Preview access.");
        if (status == 429)
            return fail("The Gmail API quota or rate limit has been reached.");
        if (status < 200 || status > 299)
            return fail("The Gmail MCP request failed.");
        if (!is_valid_utf8(sent->body))
            return fail(INVALID_RESPONSE);
        // Reached after the status checks, so an id sent with a failed reply is ignored. A reply
        // without an id leaves the current one in place.
        if (auto offered = relay_session_id(*sent))
            session_id = std::move(offered);
        auto parsed = parse_remote_mcp_reply(sent->body);
        if (!parsed) {
            // The parser's two kinds of failure are told apart by this exact text, so it has to
            // match the parser's wording; any other text is reported as a stream error.
            bool stream = parsed.error() != "The remote MCP returned an invalid response.";
            return fail(stream ? "The Gmail MCP returned an invalid event stream." : INVALID_RESPONSE);
        }
        auto messages = std::move(*parsed);
        if (tool_list)
            for (auto& reply : messages) {
                boost::system::error_code error;
                // An error reply or an unrelated message has no such member; the lookup then gives
                // null and the message passes through unchanged.
                auto* tools = reply.find_pointer("/result/tools", error);
                if (!tools || !tools->is_array())
                    continue;
                // Keeps the list free of a second entry when the server already offers a tool of
                // this name. Entries that are not objects are skipped.
                bool present = std::any_of(tools->get_array().begin(), tools->get_array().end(),
                                           [](const json::value& t) {
                                               const auto* name = t.is_object() ? t.get_object().if_contains("name")
                                                                                : nullptr;
                                               return name && name->is_string() &&
                                                      name->get_string() == "gmail_connection_info";
                                           });
                if (!present)
                    tools->get_array().push_back(gmail_connection_info_tool());
            }
        return messages;
    }
};

}  // namespace

// The name must stay equal to the text that forward and the loop compare with. The schema allows
// no arguments.
json::object gmail_connection_info_tool()
{
    return json::object{
        {"name", "gmail_connection_info"},
        {"description", "Return the Gmail address and permission pack connected to this Quillmarrow MCP bridge."},
        {"inputSchema",
         json::object{{"type", "object"}, {"properties", json::object{}}, {"additionalProperties", false}}},
        {"annotations", json::object{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}}},
    };
}

// Exchanges the stored refresh token for an access token and works out when to renew it. It is
// used once at start-up and again by forward when the token is due.
Result<GmailAccessToken, std::string> refresh_gmail_access_token(const GmailCredential& credential)
{
    QueryPairs pairs{{"client_id", credential.client_id},
                     {"refresh_token", credential.refresh_token},
                     {"grant_type", "refresh_token"}};
    if (credential.client_secret)
        pairs.emplace_back("client_secret", *credential.client_secret);
    auto request = google_token_request(pairs, REQUEST_TIMEOUT, CONNECTOR_REPLY_LIMIT);
    request.body_only_on_success = true;
    auto sent = send_http_request(request);
    // An oversized reply shows that the server was reached, so it falls through and is reported as
    // an invalid response instead.
    if (!sent && sent.error() != HttpFailure::too_large)
        return fail("Google could not refresh the Gmail authorization.");
    if (sent && sent->status >= 400 && sent->status <= 599)
        return fail(AUTHORIZATION_EXPIRED);
    std::optional<TokenResponse> token;
    if (sent && sent->status >= 200 && sent->status <= 299)
        token = parse_token_response(sent->body, TokenMembers::three);
    // Covers an oversized reply, a status outside the success range and a body that does not
    // parse.
    if (!token)
        return fail("Google returned an invalid Gmail refresh response.");
    // The token is placed in an HTTP header as it stands, so its text and length are checked
    // before it is kept.
    if (!valid_ascii_credential_text(token->access_token, 4096))
        return fail("Google returned an invalid Gmail access token.");
    // With a lifetime of 3,000 seconds, the first message forwarded 50 minutes from now or later
    // triggers a refresh.
    return GmailAccessToken{std::move(token->access_token),
                            std::chrono::steady_clock::now() + google_token_lifetime(token->expires_in)};
}

Result<void, std::string> run_gmail_mcp_relay(const GmailRelayOptions& options, std::FILE* input, std::FILE* output)
{
    GmailRelay relay;
    relay.options = options;
    auto loaded = load_gmail_credential(keychain_in(options.data_directory), options.connection_id);
    if (!loaded)
        return fail(loaded.error());
    // Two layers: the outer result says whether the lookup worked, the inner optional whether a
    // credential was found.
    if (!*loaded)
        return fail("The Gmail authorization is unavailable. Reconnect Gmail.");
    relay.credential = std::move(**loaded);
    auto scopes = gmail_pack_scopes(options.permission);
    if (!scopes)
        return fail("The Gmail permission pack is invalid.");
    // Extra granted scopes are fine, missing ones are not: a pack needing A and B accepts a grant
    // of A, B and C but refuses A alone.
    for (const auto& scope : *scopes)
        if (std::find(relay.credential.scopes.begin(), relay.credential.scopes.end(), scope) ==
            relay.credential.scopes.end())
            return fail("The Gmail permission grant changed. Reconnect Gmail.");
    // Fetched before any input is read, so a dead authorization shows at start-up and not at the
    // first call.
    relay.token = TRY(refresh_gmail_access_token(relay.credential));

    for (;;) {
        auto line = read_relay_line(input, MAX_LINE);
        if (!line)
            return fail(line.error() == RelayLineFailure::too_large ? "The Gmail MCP request was too large."
                                                                    : "The Gmail MCP input could not be read.");
        // No line and no error means the input has ended, which is the normal way out.
        if (!*line)
            return {};

        auto message = parse_json_text(**line);
        // Arrays are let through as JSON-RPC batches. Anything else gets the standard parse error
        // with a null id, and the loop carries on.
        if (!message || (!message->is_object() && !message->is_array())) {
            TRY(write_json_line(output, relay_error_reply(-32700, "Parse error", nullptr)));
            continue;
        }
        // For a batch both keep these values, and the array is forwarded whole.
        std::optional<json::value> id;
        bool tool_list = false;
        if (const auto* object = message->if_object()) {
            if (const auto* value = object->if_contains("id"))
                id = *value;
            const auto* method = object->if_contains("method");
            std::string_view name = method && method->is_string() ? std::string_view(method->get_string()) : "";
            boost::system::error_code error;
            const auto* tool = message->find_pointer("/params/name", error);
            // Answered from the loaded credential, without a request to Google, so it works even
            // when the network is down.
            if (name == "tools/call" && tool && tool->is_string() && tool->get_string() == "gmail_connection_info") {
                json::object reply{{"jsonrpc", "2.0"},
                                   {"id", id.value_or(json::value(nullptr))},
                                   {"result", relay.local_tool_result()}};
                TRY(write_json_line(output, reply));
                continue;
            }
            tool_list = name == "tools/list";
            error.clear();
            const auto* version = message->find_pointer("/params/protocolVersion", error);
            // Stored before forwarding, so the initialize request already carries the version
            // header. A value that fails the check leaves the earlier one unchanged.
            if (name == "initialize" && version && version->is_string() &&
                valid_ascii_credential_text(version->get_string(), MAX_PROTOCOL_VERSION))
                relay.protocol_version = std::string(version->get_string());
        }
        // A failed forward is handed over with the request's id as an outcome to write; the relay
        // stops here only when writing fails.
        if (!write_relay_outcome(output, id, relay.forward(*message, tool_list)))
            return fail(OUTPUT_FAILED);
    }
}

Result<void, std::string> run_gmail_mcp_server(const std::string& connection, const std::string& permission)
{
    // A log file that cannot be opened does not stop the relay.
    if (auto directory = xdg::application_log_directory(xdg::current_xdg_environment()))
        (void)log::open_log_file(*directory);
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return unexpected(std::string("Quillmarrow could not access secure credential storage."));
    // Standard output carries the protocol from here on, so other text printed there would corrupt
    // it.
    return run_gmail_mcp_relay({connection, permission, *data_directory}, stdin, stdout);
}

}  // namespace qm

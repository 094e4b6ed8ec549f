#include "plugins/remote_relay.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "storage/database.h"

#include <boost/json.hpp>
#include <curl/curl.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

namespace {

constexpr std::size_t MAX_LINE = 1'048'576;
constexpr std::size_t MAX_REPLY = 8 * 1'048'576;
constexpr std::size_t MAX_SESSION_ID = 512;
constexpr std::size_t MAX_PROTOCOL_VERSION = 64;
constexpr std::size_t MAX_ACCESS_TOKEN = 16'384;
constexpr long REQUEST_TIMEOUT_SECONDS = 60;

constexpr const char* CONNECTION_MISMATCH = "The plugin connection does not match this relay. Reconnect the plugin.";
constexpr const char* TOKEN_UNAVAILABLE = "The plugin API key is unavailable. Reconnect the plugin.";
constexpr const char* CLIENT_FAILED = "Quillmarrow could not initialize the plugin connection.";
constexpr const char* INPUT_UNREADABLE = "The remote MCP input could not be read.";
constexpr const char* INPUT_TOO_LARGE = "The remote MCP request was too large.";
constexpr const char* OUTPUT_FAILED = "The remote MCP response could not be written.";
constexpr const char* UNREACHABLE = "The remote MCP server could not be reached.";
constexpr const char* AUTHORIZATION_EXPIRED = "The plugin authorization expired. Reconnect the plugin.";
constexpr const char* REQUEST_FAILED = "The remote MCP request failed.";
constexpr const char* INVALID_STREAM = "The remote MCP returned an invalid event stream.";
constexpr const char* INVALID_RESPONSE = "The remote MCP returned an invalid response.";

#ifdef QM_CONNECTOR_TEST_HOOKS
// Test builds only: a CA file, and "host:port:address" for a loopback test
// server under a public-looking name.
const char* test_variable(const char* name) { return std::getenv(name); }
#endif

bool is_public_address(const char* text)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1) {
        auto host = ntohl(v4.s_addr);
        auto in = [&](std::uint32_t block, int prefix) { return (host >> (32 - prefix)) == (block >> (32 - prefix)); };
        return !in(0x00000000, 8) && !in(0x0A000000, 8) && !in(0x7F000000, 8) && !in(0xA9FE0000, 16) &&
               !in(0xAC100000, 12) && !in(0xC0A80000, 16);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) != 1)
        return false;
    const auto* b = v6.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0) {
        char dotted[INET_ADDRSTRLEN];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return is_public_address(dotted);
    }
    static const unsigned char zero[15] = {};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))
        return false;
    return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80) && (b[0] & 0xFE) != 0xFC;
}

// Refuses the connection when the host resolved to a local address.
int check_resolved_address(void*, char* primary_ip, char*, int, int)
{
#ifdef QM_CONNECTOR_TEST_HOOKS
    if (test_variable("QUILLMARROW_TEST_CONNECTOR_RESOLVE") && std::strcmp(primary_ip, "127.0.0.1") == 0)
        return CURL_PREREQFUNC_OK;
#endif
    return is_public_address(primary_ip) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct Reply {
    long status = 0;
    std::string body;
    std::optional<std::string> session_id;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    if (reply->body.size() + size * count > MAX_REPLY) {
        reply->too_large = true;
        return 0;
    }
    reply->body.append(data, size * count);
    return size * count;
}

// The first `mcp-session-id` header of the final response, when usable.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        reply->session_id.reset();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || reply->session_id)
        return size * count;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "mcp-session-id")
        return size * count;
    auto value = trim(line.substr(colon + 1));
    bool visible = !value.empty() && value.size() <= MAX_SESSION_ID;
    for (unsigned char c : value)
        visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7F));
    if (visible)
        reply->session_id = std::string(value);
    return size * count;
}

struct Relay {
    std::string endpoint;
    std::string token;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, &curl_easy_cleanup};

    Result<Reply, std::string> post(const std::string& body)
    {
        CURL* handle = curl.get();
        curl_easy_reset(handle);
        Reply reply;
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
        auto add = [&](const std::string& header) {
            headers.reset(curl_slist_append(headers.release(), header.c_str()));
        };
        add("Authorization: Bearer " + token);
        add("Accept: application/json, text/event-stream");
        add("Content-Type: application/json");
        if (session_id)
            add("Mcp-Session-Id: " + *session_id);
        if (protocol_version)
            add("MCP-Protocol-Version: " + *protocol_version);
        curl_easy_setopt(handle, CURLOPT_URL, endpoint.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Quillmarrow");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &check_resolved_address);
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY));
#ifdef QM_CONNECTOR_TEST_HOOKS
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, &curl_slist_free_all);
        if (const char* ca = test_variable("QUILLMARROW_TEST_CONNECTOR_CA"))
            curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
        if (const char* entry = test_variable("QUILLMARROW_TEST_CONNECTOR_RESOLVE")) {
            resolve.reset(curl_slist_append(nullptr, entry));
            curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
        }
#endif
        CURLcode code = curl_easy_perform(handle);
        if (code != CURLE_OK)
            return tl::unexpected(std::string(reply.too_large ? REQUEST_FAILED : UNREACHABLE));
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }
};

Result<void, std::string> write_json_line(std::FILE* output, const boost::json::value& value)
{
    auto line = to_json_text(value, JsonKeyOrder::sorted) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), output) != line.size() || std::fflush(output) != 0)
        return tl::unexpected(std::string(OUTPUT_FAILED));
    return {};
}

boost::json::value error_reply(int code, std::string_view message, boost::json::value id)
{
    boost::json::object reply;
    reply["error"] = boost::json::object{{"code", code}, {"message", message}};
    reply["id"] = std::move(id);
    reply["jsonrpc"] = "2.0";
    return reply;
}

std::optional<boost::json::value> parse_json(std::string_view text)
{
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error)
        return std::nullopt;
    return value;
}

}  // namespace

// The messages of a reply body: one JSON value, or the data lines of an
// event stream.
Result<std::vector<boost::json::value>, std::string> parse_remote_mcp_reply(std::string_view body)
{
    auto trimmed = trim(body);
    if (trimmed.empty())
        return std::vector<boost::json::value>{};
    if (auto value = parse_json(trimmed))
        return std::vector<boost::json::value>{std::move(*value)};
    std::vector<boost::json::value> messages;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? body.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.starts_with("data:"))
            continue;
        auto payload = trim(line.substr(5));
        if (payload.empty() || payload == "[DONE]")
            continue;
        auto value = parse_json(payload);
        if (!value)
            return tl::unexpected(std::string(INVALID_STREAM));
        messages.push_back(std::move(*value));
    }
    if (messages.empty())
        return tl::unexpected(std::string(INVALID_RESPONSE));
    return messages;
}

Result<void, std::string> run_remote_bearer_relay(const BearerRelayOptions& options, std::FILE* input,
                                                  std::FILE* output)
{
    // The endpoint must be the stored connection's own.
    const auto database_file = options.data_directory / "quillmarrow.sqlite";
    std::error_code exists_error;
    if (!std::filesystem::exists(database_file, exists_error))
        return tl::unexpected(std::string(CONNECTION_MISMATCH));
    auto connection = open_connection(database_file);
    if (!connection)
        return tl::unexpected(std::string(CONNECTION_MISMATCH));
    Database database(std::move(*connection));
    auto connections = load_plugin_connections(database);
    if (!connections)
        return tl::unexpected(std::string(CONNECTION_MISMATCH));
    const PluginConnection* stored = nullptr;
    for (const auto& candidate : *connections)
        if (candidate.id == options.connection_id)
            stored = &candidate;
    const auto* url = stored ? stored->configuration.if_contains("url") : nullptr;
    auto stored_endpoint = url && url->is_string() ? parse_public_https_url(url->get_string()) : std::nullopt;
    if (!stored || stored->transport != "http" || plugin_auth_mode(*stored) != "bearer" || !stored->enabled ||
        stored->tool_policy == "deny" || stored_endpoint != options.endpoint)
        return tl::unexpected(std::string(CONNECTION_MISMATCH));

    auto token = read_plugin_credential(keychain_in(options.data_directory), options.connection_id);
    if (!token)
        return tl::unexpected(token.error().message);
    if (!*token || !valid_credential_text(**token, MAX_ACCESS_TOKEN))
        return tl::unexpected(std::string(TOKEN_UNAVAILABLE));

    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Relay relay;
    relay.endpoint = options.endpoint;
    relay.token = std::move(**token);
    relay.curl.reset(curl_easy_init());
    if (!relay.curl)
        return tl::unexpected(std::string(CLIENT_FAILED));

    std::string line;
    for (;;) {
        line.clear();
        int c = 0;
        bool too_large = false;
        while ((c = std::fgetc(input)) != EOF && c != '\n') {
            if (line.size() > MAX_LINE) {
                too_large = true;
                continue;
            }
            line.push_back(static_cast<char>(c));
        }
        if (std::ferror(input))
            return tl::unexpected(std::string(INPUT_UNREADABLE));
        if (c == EOF && line.empty())
            return {};
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (too_large || line.size() > MAX_LINE)
            return tl::unexpected(std::string(INPUT_TOO_LARGE));
        if (!is_valid_utf8(line))
            return tl::unexpected(std::string(INPUT_UNREADABLE));

        auto message = parse_json(line);
        if (!message || (!message->is_object() && !message->is_array())) {
            TRY(write_json_line(output, error_reply(-32700, "Parse error", nullptr)));
            continue;
        }
        std::optional<boost::json::value> id;
        if (const auto* object = message->if_object()) {
            if (const auto* value = object->if_contains("id"))
                id = *value;
            const auto* method = object->if_contains("method");
            if (method && method->is_string() && method->get_string() == "initialize")
                if (const auto* params = object->if_contains("params"); params && params->is_object())
                    if (const auto* version = params->get_object().if_contains("protocolVersion");
                        version && version->is_string() && version->get_string().size() <= MAX_PROTOCOL_VERSION &&
                        !has_nul_or_line_break(version->get_string()))
                        relay.protocol_version = std::string(version->get_string());
        }

        auto outcome = [&]() -> Result<std::vector<boost::json::value>, std::string> {
            auto reply = TRY(relay.post(to_json_text(*message, JsonKeyOrder::sorted)));
            if (reply.status == 202 || reply.status == 204)
                return std::vector<boost::json::value>{};
            if (reply.status == 401)
                return tl::unexpected(std::string(AUTHORIZATION_EXPIRED));
            if (reply.status < 200 || reply.status > 299)
                return tl::unexpected(std::string(REQUEST_FAILED));
            if (reply.session_id)
                relay.session_id = reply.session_id;
            return parse_remote_mcp_reply(reply.body);
        }();
        if (!outcome) {
            if (id)
                TRY(write_json_line(output, error_reply(-32000, outcome.error(), *id)));
            continue;
        }
        for (const auto& reply : *outcome)
            TRY(write_json_line(output, reply));
    }
}

}  // namespace qm

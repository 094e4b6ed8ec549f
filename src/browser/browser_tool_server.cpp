/*
 * Serves the browser tools over standard input and output and carries out each call through a
 * request to a broker. A tools/call goes from handle_browser_mcp_request() to
 * parse_browser_tool_call(), which checks it against the shapes read from the tool table, then to
 * call_browser_bridge(), and the reply is turned into content by browser_tool_result_content().
 * The environment and the state file are read anew for each call; only the shape table is kept
 * between requests. A broker reply is validated first and redacted second, before it goes to the
 * client.
 */
#include "browser/browser_tool_server.h"

#include "browser/broker_state_file.h"
#include "browser/browser_bridge_client.h"
#include "browser/browser_mcp_tools.h"
#include "common/base64.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/uuid.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view BRIDGE_UNAVAILABLE_HERE = "The Quillmarrow browser bridge is unavailable.";
constexpr std::string_view BRIDGE_UNAVAILABLE = "The browser bridge is unavailable.";
constexpr std::string_view RESPONSE_TOO_LARGE = "The browser bridge response was too large.";
constexpr std::string_view RESPONSE_INVALID = "The browser bridge response was invalid.";
constexpr std::string_view REQUEST_REJECTED = "The browser bridge rejected the request.";

// Counts bytes for environment variables and the canonical root, but code points for the target
// argument.
constexpr std::size_t LONGEST_VARIABLE = 8000;
constexpr std::size_t LONGEST_REQUEST_BODY = 1'048'576;
constexpr std::size_t LONGEST_META = 16384;
constexpr int STATE_FILE_ATTEMPTS = 20;
constexpr auto STATE_FILE_PAUSE = 100ms;
// Applies to the whole reply. With an image text at its own limit of 6,990,508 bytes, at most
// 349,524 bytes remain for everything else, so parts that each pass their own limit can still fail
// together.
constexpr std::size_t LONGEST_REPLY_JSON = 7'340'032;
constexpr std::size_t LONGEST_PART_JSON = 1'048'576;
// The base64 length of LONGEST_IMAGE_BYTES: 5,242,880 bytes make 1,747,627 groups of up to three,
// and each takes 4 characters, which gives 6,990,508. The two limits have to change together.
constexpr std::size_t LONGEST_IMAGE_TEXT = 6'990'508;
constexpr std::size_t LONGEST_IMAGE_BYTES = 5'242'880;

// Counts code points, not bytes, so a limit checked this way can admit a text with more bytes than
// the limit: "é" counts as 1 but takes 2 bytes in UTF-8.
std::size_t count_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t position = 0; position < text.size(); ++count)
        next_code_point(text, position);
    return count;
}

// Each tool's properties and required members, read from the one table of
// tools that tools/list shows.
struct ToolShape {
    // The transparent std::less<> lets contains() take the string_view of a JSON key without
    // building a std::string.
    std::set<std::string, std::less<>> properties;
    std::vector<std::string> required;
};

const std::map<std::string, ToolShape, std::less<>>& tool_shapes()
{
    // Built on the first call and kept until the process ends. The at() and as_object() calls
    // throw if an entry lacks the layout that tool() gives it.
    static const auto SHAPES = [] {
        std::map<std::string, ToolShape, std::less<>> shapes;
        for (const auto& tool : browser_mcp_tools()) {
            const auto& object = tool.as_object();
            const auto& schema = object.at("inputSchema").as_object();
            ToolShape shape;
            for (const auto& property : schema.at("properties").as_object())
                shape.properties.emplace(property.key());
            for (const auto& name : schema.at("required").as_array())
                shape.required.emplace_back(name.as_string());
            shapes.emplace(std::string(object.at("name").as_string()), std::move(shape));
        }
        return shapes;
    }();
    return SHAPES;
}

// Boost.JSON stores a number as one of three kinds, so 5 and 5.0 arrive differently; all of them
// become a double here. Anything else, a numeric string included, gives nullopt.
std::optional<double> number_of(const boost::json::value& value)
{
    if (value.is_int64())
        return static_cast<double>(value.as_int64());
    if (value.is_uint64())
        return static_cast<double>(value.as_uint64());
    if (value.is_double())
        return value.as_double();
    return std::nullopt;
}

// Checks unknown members, then missing ones, then the values of target, strings and numbers; the
// first failure decides the message. Value rules go by member name, and only the target rule also
// looks at the tool. A new property name in the tool table therefore needs its own rule here.
Result<void, std::string> validate_browser_tool_arguments(std::string_view name, const ToolShape& shape,
                                                          const boost::json::object& arguments)
{
    auto fail = [](std::string_view message) { return tl::unexpected(std::string(message)); };
    for (const auto& member : arguments)
        if (!shape.properties.contains(std::string_view(member.key())))
            return fail("Invalid tool arguments.");
    for (const auto& required : shape.required)
        if (!arguments.contains(required))
            return fail("Missing required tool argument.");
    if (const auto* target = arguments.if_contains("target")) {
        if (!target->is_string())
            return fail("Invalid tool argument type.");
        std::string_view text = target->as_string();
        if (text.empty() || count_characters(text) > LONGEST_VARIABLE || text.find('\0') != std::string_view::npos)
            return fail("Invalid tool argument value.");
        // Only the two opening tools take a free target: browser_scroll with "preview" fails here,
        // while browser_open with "preview" passes.
        if (name != "browser_open" && name != "browser_open_external" && text != "current")
            return fail("Invalid tool argument value.");
    }
    static constexpr std::pair<std::string_view, std::size_t> STRINGS[] = {{"selector", 2000},
                                                                           {"key", 128},
                                                                           {"text", 65536}};
    for (const auto& [member, longest] : STRINGS) {
        const auto* value = arguments.if_contains(member);
        if (!value)
            continue;
        if (!value->is_string())
            return fail("Invalid tool argument type.");
        std::string_view text = value->as_string();
        if (text.empty() || text.find('\0') != std::string_view::npos || count_characters(text) > longest)
            return fail("Invalid tool argument value.");
    }
    static constexpr std::string_view NUMBERS[] = {"x", "y", "width", "height", "milliseconds"};
    for (auto member : NUMBERS) {
        const auto* value = arguments.if_contains(member);
        if (!value)
            continue;
        auto number = number_of(*value);
        // NaN compares false with every bound, so the range tests alone would let it through;
        // isfinite() stops it. For x and y this is the only range test, and negative values down
        // to -20000 pass.
        if (!number || !std::isfinite(*number) || std::fabs(*number) > 20000)
            return fail("Invalid numeric tool argument.");
        // Fractions are allowed: 1.5 passes, while 0.5 and 3840.5 fail.
        if ((member == "width" || member == "height") && (*number < 1 || *number > 3840))
            return fail("Invalid viewport size.");
        if (member == "milliseconds" && (*number < 0 || *number > 10000))
            return fail("Invalid wait duration.");
    }
    return {};
}

// A variable that must be present, valid UTF-8, 1 to 8000 bytes, no NUL.
std::optional<std::string> read_bridge_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // A C string ends at its first NUL, so the copy cannot contain one and the rule needs no test
    // of its own.
    std::string text(value);
    if (text.empty() || text.size() > LONGEST_VARIABLE || !is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// What the environment supplies for one call, filled only after all checks in
// read_bridge_environment() have passed. The canonical root is sent to the broker; the root as
// found is kept because redaction searches replies for that spelling.
struct BridgeEnvironment {
    fs::path state_file;
    std::string session;
    std::string root_text;  // as found in the environment
    std::string canonical_root;
};

std::optional<BridgeEnvironment> read_bridge_environment()
{
    auto state_file = read_bridge_variable("QUILLMARROW_BROWSER_STATE_FILE");
    auto session = read_bridge_variable("QUILLMARROW_BROWSER_SESSION");
    auto root = read_bridge_variable("QUILLMARROW_BROWSER_ROOT");
    if (!state_file || !session || !root)
        return std::nullopt;
    auto id = parse_uuid(*session);
    if (!id || id->version() != 4 || !id->is_standard_variant())
        return std::nullopt;
    std::error_code error;
    // canonical() resolves links and dot parts and fails for a path that does not exist. Without
    // links, an existing "/a/../b" becomes "/b".
    fs::path canonical = fs::canonical(*root, error);
    if (error || !fs::is_directory(canonical, error) || error)
        return std::nullopt;
    // Tested again after resolving, because a short and valid variable can lead through a link to
    // a longer path or one that is not UTF-8.
    if (!is_valid_utf8(canonical.native()) || canonical.native().size() > LONGEST_VARIABLE)
        return std::nullopt;
    struct stat status {};
    // lstat() examines the last path component itself, so a symbolic link is refused even if it
    // leads to a regular file.
    if (::lstat(state_file->c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return BridgeEnvironment{*state_file, *session, *root, canonical.native()};
}

// Treats a file that cannot be read and one that cannot be parsed alike, and tries again. The
// pause precedes each attempt but the first, so the calling thread sleeps at most 19 times 100 ms,
// or 1.9 seconds. A file that becomes complete within that time is still picked up.
std::optional<BrowserBrokerState> read_bridge_state(const fs::path& path)
{
    for (int attempt = 0; attempt < STATE_FILE_ATTEMPTS; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(STATE_FILE_PAUSE);
        if (auto text = read_state_file_text(path))
            if (auto state = parse_broker_state(*text))
                return state;
    }
    return std::nullopt;
}

// The text length is tested before decoding, so an oversized text costs no decoding. The bytes
// must then begin with FF D8 and end with FF D9, the JPEG start and end markers; what lies between
// is not examined. The minimum size has to be tested before the indexing, because size() - 2 would
// wrap around for a shorter result.
bool is_jpeg_base64(std::string_view text)
{
    if (text.size() > LONGEST_IMAGE_TEXT)
        return false;
    auto bytes = base64::decode(text);
    return bytes && bytes->size() >= 2 && bytes->size() <= LONGEST_IMAGE_BYTES &&
           static_cast<unsigned char>((*bytes)[0]) == 0xFF && static_cast<unsigned char>((*bytes)[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes->back()) == 0xD9 &&
           static_cast<unsigned char>((*bytes)[bytes->size() - 2]) == 0xFF;
}

// Each member is optional, so {} passes, but an unknown one makes the reply invalid. An "error"
// member of any kind yields the fixed REQUEST_REJECTED text, and its content is not passed on.
Result<void, std::string> validate_bridge_response(const boost::json::value& reply)
{
    auto invalid = tl::unexpected(std::string(RESPONSE_INVALID));
    if (!reply.is_object())
        return invalid;
    const auto& object = reply.as_object();
    static const std::set<std::string, std::less<>> MEMBERS = {"message",  "title",       "url",  "console",
                                                               "snapshot", "imageBase64", "error"};
    for (const auto& member : object)
        if (!MEMBERS.contains(std::string_view(member.key())))
            return invalid;
    if (object.contains("error"))
        return tl::unexpected(std::string(REQUEST_REJECTED));
    static constexpr std::pair<std::string_view, std::size_t> TEXTS[] = {{"message", 65536},
                                                                         {"title", 8000},
                                                                         {"url", 8000}};
    for (const auto& [member, longest] : TEXTS)
        if (const auto* value = object.if_contains(member))
            if (!value->is_string() || count_characters(value->as_string()) > longest)
                return invalid;
    if (const auto* console = object.if_contains("console"))
        if (!console->is_array() || console->as_array().size() > 200 ||
            to_json_text(*console).size() > LONGEST_PART_JSON)
            return invalid;
    if (const auto* snapshot = object.if_contains("snapshot"))
        if (to_json_text(*snapshot).size() > LONGEST_PART_JSON)
            return invalid;
    if (const auto* image = object.if_contains("imageBase64"))
        if (!image->is_string() || !is_jpeg_base64(image->as_string()))
            return invalid;
    // Measures the reply as serialised again here, not the bytes received. It is the one check in
    // this function that answers RESPONSE_TOO_LARGE.
    if (to_json_text(reply).size() > LONGEST_REPLY_JSON)
        return tl::unexpected(std::string(RESPONSE_TOO_LARGE));
    return {};
}

// The secret must not be empty: an empty search text matches at each position, and the loop would
// not end. The search resumes behind the inserted text, so a secret such as "red" is not found
// again inside "[redacted]".
void replace_all(std::string& text, std::string_view secret)
{
    static constexpr std::string_view REDACTED = "[redacted]";
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REDACTED.size()))
        text.replace(at, secret.size(), REDACTED);
}

// Descends through arrays and objects and changes their strings in place. The secrets are applied
// in the order given, each to the result of the one before.
void redact_bridge_secrets(boost::json::value& value, const std::vector<std::string_view>& secrets)
{
    if (auto* text = value.if_string()) {
        // Most texts hold no secret (the page image never does): they are
        // left as they are rather than copied twice.
        std::string_view original(*text);
        bool found = false;
        for (auto secret : secrets)
            found = found || (!secret.empty() && original.find(secret) != std::string_view::npos);
        if (!found)
            return;
        std::string redacted(original);
        for (auto secret : secrets)
            if (!secret.empty())
                replace_all(redacted, secret);
        *text = redacted;
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array)
            redact_bridge_secrets(element, secrets);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object)
            redact_bridge_secrets(member.value(), secrets);
    }
}

// An id the browser server echoes: a text of at most 256 characters, or an
// integer that fits in 64 bits.
bool is_acceptable_id(const boost::json::value& id)
{
    if (id.is_string())
        return count_characters(id.as_string()) <= 256;
    return id.is_int64() || id.is_uint64();
}

// The request must have an id, since at() throws without one. params may be of any kind at this
// point; the method that uses it decides what it accepts.
bool is_valid_request(const boost::json::object& request)
{
    for (const auto& member : request)
        if (member.key() != "jsonrpc" && member.key() != "method" && member.key() != "params" && member.key() != "id")
            return false;
    const auto* jsonrpc = request.if_contains("jsonrpc");
    const auto* method = request.if_contains("method");
    return is_acceptable_id(request.at("id")) && jsonrpc && jsonrpc->is_string() && jsonrpc->as_string() == "2.0" &&
           method && method->is_string();
}

}  // namespace

// Checks the envelope before the arguments, so an unknown tool is reported before any bad
// argument. Missing arguments count as an empty object, which then fails with "Missing required
// tool argument.", because each tool in the table requires at least one.
Result<BrowserToolCall, std::string> parse_browser_tool_call(const boost::json::value* params)
{
    auto fail = [](std::string_view message) { return tl::unexpected(std::string(message)); };
    if (!params || !params->is_object())
        return fail("Invalid tool call.");
    const auto& object = params->as_object();
    for (const auto& member : object)
        if (member.key() != "name" && member.key() != "arguments" && member.key() != "_meta")
            return fail("Invalid tool call.");
    // The metadata is checked for kind and size but not copied into the call, so it does not reach
    // the broker.
    if (const auto* meta = object.if_contains("_meta"))
        if (!meta->is_object() || to_json_text(*meta).size() > LONGEST_META)
            return fail("Invalid tool metadata.");
    const auto* name = object.if_contains("name");
    if (!name || !name->is_string())
        return fail("Invalid tool name.");
    auto shape = tool_shapes().find(std::string_view(name->as_string()));
    if (shape == tool_shapes().end())
        return fail("Unknown Quillmarrow browser tool.");
    BrowserToolCall call{std::string(name->as_string()), {}};
    if (const auto* arguments = object.if_contains("arguments")) {
        if (!arguments->is_object())
            return fail("Invalid tool arguments.");
        call.arguments = arguments->as_object();
    }
    TRY(validate_browser_tool_arguments(call.name, shape->second, call.arguments));
    return call;
}

// Expects a call made by parse_browser_tool_call(). Its check against the tool table keeps url,
// action, root and session out of the arguments, so the members set below replace nothing the
// client sent.
Result<boost::json::object, std::string> call_browser_bridge(const BrowserToolCall& call)
{
    auto fail = [](std::string_view message) { return tl::unexpected(std::string(message)); };
    auto environment = read_bridge_environment();
    if (!environment)
        return fail(BRIDGE_UNAVAILABLE_HERE);
    auto state = read_bridge_state(environment->state_file);
    if (!state)
        return fail(BRIDGE_UNAVAILABLE_HERE);

    // target is not sent under that name. It returns as url only when an opening tool got
    // something other than "preview". A browser_scroll with y 200 and target "current" is thus
    // sent as y, action "scroll", root and session.
    boost::json::object body = call.arguments;
    std::optional<boost::json::value> target;
    if (auto* found = body.if_contains("target")) {
        target = *found;
        body.erase("target");
    }
    bool opens = call.name == "browser_open" || call.name == "browser_open_external";
    if (opens && target && target->is_string() && target->as_string() != "preview")
        body["url"] = *target;
    // Cuts off the 8 characters of "browser_": "browser_open_external" becomes "open_external".
    body["action"] = std::string_view(call.name).substr(std::string_view("browser_").size());
    body["root"] = environment->canonical_root;
    body["session"] = environment->session;
    std::string text = to_json_text(body);
    if (text.size() > LONGEST_REQUEST_BODY)
        return fail("Browser request is too large.");

    auto answer = post_broker_action(state->port, state->token, text);
    if (!answer) {
        // The unavailable case leaves the switch for the return below, which also serves any value
        // not listed.
        switch (answer.error()) {
        case BridgeHttpFailure::announced_too_large: return fail(RESPONSE_TOO_LARGE);
        case BridgeHttpFailure::unreadable: return fail(RESPONSE_INVALID);
        case BridgeHttpFailure::unavailable: break;
        }
        return fail(BRIDGE_UNAVAILABLE);
    }
    if (answer->body_too_long || answer->status < 200 || answer->status > 299)
        return fail(REQUEST_REJECTED);
    boost::system::error_code error;
    auto reply = boost::json::parse(answer->body, error);
    if (error)
        return fail(RESPONSE_INVALID);
    TRY(validate_bridge_response(reply));
    // These are views into state and environment, so both must stay alive and unchanged until the
    // redaction is done.
    std::vector<std::string_view> secrets = {state->token, environment->root_text};
    if (state->preview_token)
        secrets.push_back(*state->preview_token);
    redact_bridge_secrets(reply, secrets);
    // as_object() throws for any other kind; validate_bridge_response() has already refused those.
    return std::move(reply.as_object());
}

// Puts the image first, if there is one, and then exactly one text part that joins the rest with
// blank lines. Message "Done" with url U gives "Done", an empty line and "URL: U".
boost::json::object browser_tool_result_content(boost::json::object reply)
{
    boost::json::array content;
    std::string text;
    auto append_text_part = [&text](std::string_view part) {
        if (!text.empty())
            text += "\n\n";
        text += part;
    };
    if (auto* image = reply.if_contains("imageBase64"); image && image->is_string()) {
        boost::json::object part;
        part["type"] = "image";
        // Moves the image text, which can be several megabytes, instead of copying it. The member
        // in reply must not be read after this.
        part["data"] = std::move(*image);
        part["mimeType"] = "image/jpeg";
        content.push_back(std::move(part));
    }
    if (const auto* message = reply.if_contains("message"); message && message->is_string())
        append_text_part(message->as_string());
    if (const auto* url = reply.if_contains("url"); url && url->is_string())
        append_text_part("URL: " + std::string(url->as_string()));
    if (const auto* title = reply.if_contains("title"); title && title->is_string())
        append_text_part("Title: " + std::string(title->as_string()));
    // A snapshot of any kind is printed, null included. Sorted keys keep the text independent of
    // the order in which the broker sent them.
    if (const auto* snapshot = reply.if_contains("snapshot"))
        append_text_part(to_indented_json_text(*snapshot, JsonKeyOrder::sorted));
    if (const auto* console = reply.if_contains("console"); console && console->is_array()) {
        // Each console entry becomes one line of JSON. An empty array adds nothing, not even the
        // heading.
        std::string lines;
        for (const auto& element : console->as_array()) {
            if (!lines.empty())
                lines += "\n";
            lines += to_json_text(element, JsonKeyOrder::sorted);
        }
        if (!console->as_array().empty())
            append_text_part("Console:\n" + lines);
    }
    // Reached when the reply had only an image or nothing to show, so the client still gets a text
    // that reports completion.
    if (text.empty())
        text = "Browser action completed.";
    content.push_back(boost::json::object{{"type", "text"}, {"text", text}});
    return {{"content", std::move(content)}, {"isError", false}};
}

// Needs an id in the request, because at() throws without one. Each path that returns gives a
// reply. The validity check has to come first, as it guarantees that method exists and is a
// string.
std::optional<StdioReply> handle_browser_mcp_request(const boost::json::object& request)
{
    const auto& id = request.at("id");
    if (!is_valid_request(request))
        return StdioReply{jsonrpc_error_reply(id, -32600, "Invalid MCP request.")};
    std::string_view method = request.at("method").as_string();
    const auto* params = request.if_contains("params");
    if (method == "ping")
        return StdioReply{jsonrpc_result_reply(id, boost::json::object{})};
    if (method == "initialize")
        return StdioReply{
            jsonrpc_result_reply(id, browser_mcp_initialize_result(params ? *params : boost::json::value()))};
    if (method == "tools/list")
        return StdioReply{jsonrpc_result_reply(id, boost::json::object{{"tools", browser_mcp_tools()}})};
    if (method == "tools/call") {
        auto call = parse_browser_tool_call(params);
        // Both kinds of failure are sent as JSON-RPC errors, not as results with isError set:
        // -32602 for a call refused before the broker is contacted, -32000 for one that failed at
        // the bridge.
        if (!call)
            return StdioReply{jsonrpc_error_reply(id, -32602, call.error())};
        auto reply = call_browser_bridge(*call);
        if (!reply)
            return StdioReply{jsonrpc_error_reply(id, -32000, reply.error())};
        return StdioReply{jsonrpc_result_reply(id, boost::json::value(browser_tool_result_content(std::move(*reply))))};
    }
    return StdioReply{jsonrpc_error_reply(id, -32601, "Unsupported MCP method.")};
}

// Sets the line rules and hands over the request handler. An overlong line or invalid UTF-8 is set
// to be skipped and a write failure to be ignored, while a line may hold up to 1,048,576, the same
// number that limits a request body to the broker.
void run_browser_tool_server()
{
    StdioServerRules rules;
    rules.longest_line = 1'048'576;
    rules.long_line = StdioServerRules::LongLine::skip;
    rules.invalid_utf8 = StdioServerRules::InvalidUtf8::skip;
    rules.trim = StdioServerRules::Trim::trailing_line_ends;
    rules.write_failure = StdioServerRules::WriteFailure::ignore;
    run_stdio_tool_server(STDIN_FILENO, STDOUT_FILENO, rules, &handle_browser_mcp_request);
}

}  // namespace qm

/*
 * Moves JSON-RPC messages over stdio one line at a time and checks the session id of an HTTP
 * reply. Reading bounds the memory a line may take, and writing flushes after each message so that
 * the other side sees it at once.
 */
#include "plugins/relay_lines.h"

#include "common/json/json_text.h"
#include "common/text.h"

#include <boost/json.hpp>

namespace qm {

namespace {

constexpr std::size_t MAX_SESSION_ID = 512;

}  // namespace

Result<std::optional<std::string>, RelayLineFailure> read_relay_line(std::FILE* input, std::size_t longest)
{
    std::string line;
    int c = 0;
    bool too_large = false;
    while ((c = std::fgetc(input)) != EOF && c != '\n') {
        // One byte more than the limit is stored, to leave room for a carriage return. With a
        // limit of 10, ten bytes and "\r" fill 11 and are trimmed back to 10; a twelfth byte sets
        // too_large.
        if (line.size() > longest) {
            too_large = true;
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    // fgetc returns EOF for an error as well as for the end, so the error is ruled out first.
    if (std::ferror(input))
        return tl::unexpected(RelayLineFailure::unreadable);
    // A last line without a line feed still counts as a line.
    if (c == EOF && line.empty())
        return std::optional<std::string>{};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (too_large || line.size() > longest)
        return tl::unexpected(RelayLineFailure::too_large);
    if (!is_valid_utf8(line))
        return tl::unexpected(RelayLineFailure::unreadable);
    return std::optional<std::string>(std::move(line));
}

bool write_relay_line(std::FILE* output, const boost::json::value& value)
{
    auto line = to_json_text(value, JsonKeyOrder::sorted) + "\n";
    return std::fwrite(line.data(), 1, line.size(), output) == line.size() && std::fflush(output) == 0;
}

bool write_relay_outcome(std::FILE* output, const std::optional<boost::json::value>& id,
                         const Result<std::vector<boost::json::value>, std::string>& outcome)
{
    // Without an id nobody awaits an answer, so nothing is written and the result is true.
    if (!outcome)
        return !id || write_relay_line(output, relay_error_reply(-32000, outcome.error(), *id));
    for (const auto& reply : *outcome)
        if (!write_relay_line(output, reply))
            return false;
    return true;
}

boost::json::value relay_error_reply(int code, std::string_view message, boost::json::value id)
{
    return boost::json::object{{"error", boost::json::object{{"code", code}, {"message", message}}},
                               {"id", std::move(id)},
                               {"jsonrpc", "2.0"}};
}

std::optional<std::string> relay_session_id(const HttpResponse& reply)
{
    auto value = reply.header("mcp-session-id");
    if (!value || value->empty() || value->size() > MAX_SESSION_ID)
        return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c >= 0x7F))
            return std::nullopt;
    return value;
}

}  // namespace qm

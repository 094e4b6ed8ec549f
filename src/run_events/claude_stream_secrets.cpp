/*
 * Redacts credentials in streamed content blocks, carrying state from line to line. The text
 * function splits raw output into lines, parses those that may concern a message or block, and
 * rewrites only the ones that `redact_line` changed. That method finds the piece in a line and
 * feeds it to the secret stream of its scope, index and member. Starts and stops discard these
 * streams, so all lines must pass through one object in order.
 */
#include "run_events/claude_stream_secrets.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/json/json_text.h"

#include <boost/json/object.hpp>

namespace qm {

namespace {

namespace json = boost::json;
using namespace json_access;

// A run streams one block at a time per scope; the bound only guards
// against output that never ends its blocks.
constexpr std::size_t MAX_OPEN_BLOCKS = 64;

// The members that carry a delta's piece, in the order the parser reads them.
constexpr std::string_view PIECE_MEMBERS[] = {"text", "thinking", "partial_json", "content"};

}  // namespace

// Keys sharing a prefix are neighbours in the sorted map. Callers end the prefix with ":", so
// "root:1:" doesn't also drop "root:10:".
void ClaudeStreamSecrets::forget(std::string_view prefix)
{
    auto it = blocks_.lower_bound(prefix);
    while (it != blocks_.end() && std::string_view(it->first).starts_with(prefix))
        it = blocks_.erase(it);
}

bool ClaudeStreamSecrets::redact_line(json::value& line)
{
    if (!line.is_object())
        return false;
    json::value* event = line.as_object().if_contains("event");
    if (!event)
        event = &line;
    if (!event->is_object())
        return false;
    std::string type = ascii_lower(string_member(*event, "type").value_or(""));
    std::string scope(string_member(line, "parent_tool_use_id").value_or("root"));
    scope += ':';
    if (type == "message_start" || type == "message_stop") {
        forget(scope);
        return false;
    }
    auto index = as_int64(member(*event, "index"));
    std::string block = scope + (index ? std::to_string(*index) : std::string("-")) + ':';
    if (type == "content_block_start" || type == "content_block_stop") {
        // Clearing at the start too covers a block whose stop never came.
        forget(block);
        return false;
    }
    if (type != "content_block_delta")
        return false;
    json::value* delta = event->as_object().if_contains("delta");
    if (!delta)
        delta = event;
    if (!delta->is_object())
        return false;
    // Only the first string member is handled, so a line has at most one piece redacted.
    for (auto name : PIECE_MEMBERS) {
        json::value* piece = delta->as_object().if_contains(name);
        if (!piece || !piece->is_string())
            continue;
        std::string key = block + std::string(name);
        // A new key at the limit drops every stream, and blocks still open lose their earlier
        // text; a known key never triggers this.
        if (blocks_.size() >= MAX_OPEN_BLOCKS && !blocks_.contains(key))
            blocks_.clear();
        // Even a piece that comes back unchanged must be fed in, since the next one may complete a
        // credential.
        std::string redacted = blocks_[key].redact(piece->get_string());
        if (redacted == piece->get_string())
            return false;
        *piece = json::string(redacted);
        return true;
    }
    return false;
}

std::string redact_claude_stream_lines(std::string_view text, ClaudeStreamSecrets& secrets)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(0, length);
        text.remove_prefix(length);
        std::string_view body = line;
        // The line ending is set aside so that a rewritten line gets back exactly what it had,
        // whether "\n", "\r\n" or nothing.
        std::size_t ending = 0;
        while (ending < body.size() &&
               (body[body.size() - 1 - ending] == '\n' || body[body.size() - 1 - ending] == '\r'))
            ++ending;
        body.remove_suffix(ending);
        // Only lines about content blocks or messages are read as JSON.
        if (body.find("content_block_") == std::string_view::npos &&
            body.find("message_st") == std::string_view::npos) {
            out.append(line);
            continue;
        }
        auto value = parse_json_text(body);
        if (!value || !secrets.redact_line(*value)) {
            out.append(line);
            continue;
        }
        out.append(to_json_text(*value));
        out.append(line.substr(body.size()));
    }
    return out;
}

}  // namespace qm

/*
 * Turns the raw output of an agent's terminal into canonical events, chunk by chunk.
 * TerminalTextDecoder strips escape sequences and holds back an unfinished character; the text
 * then joins the pending buffer, where canonicalize_provider_line cuts JSON units by their
 * brackets and plain text by newlines. Emitter passes each parsed unit to the agent's parser and
 * converts the resulting events. ProviderStreamState carries what spans chunks: the scan position,
 * redaction state, file-change ids and the last turn failure. Chunks must be fed in order to
 * feed_provider_output, and finish_provider_output comes last to report what is still pending.
 */
#include "run_events/output_framing.h"

#include "agents/agent_facts.h"
#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/codex_parser.h"
#include "run_events/generic_parser.h"
#include "run_events/opencode_parser.h"
#include "run_events/provider_event.h"
#include "run_events/redaction.h"

#include <cstring>

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

constexpr char ESC = 0x1B;
constexpr char BEL = 0x07;
// Enough for the file changes of any one turn; the set starts again past it.
constexpr std::size_t MAX_FILE_CHANGE_ITEMS = 4096;

// Bytes of a UTF-8 character that starts with `lead`, or 0 for a byte that
// cannot start one.
std::size_t utf8_length(unsigned char lead)
{
    // 0xC0, 0xC1 and bytes above 0xF4 never occur in valid UTF-8. ASCII gives 0 here too, so
    // callers must handle it themselves.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The length of an unfinished character at the end of `bytes` that the next
// read may complete, or 0.
std::size_t unfinished_char_length(std::string_view bytes)
{
    // Three bytes back are enough, since a character has at most four. For "a" followed by E2 82,
    // the second byte back is a lead of length 3, and 3 > 2, so 2 bytes are held back; with the
    // third byte present the answer is 0.
    std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        if (is_utf8_continuation(bytes[n - back]))
            continue;
        auto byte = static_cast<unsigned char>(bytes[n - back]);
        std::size_t length = utf8_length(byte);
        return length > back ? back : 0;
    }
    return 0;
}

// The length of the white space (Unicode White_Space) that starts `text`.
std::size_t leading_white_space(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20) {
                ++i;
                continue;
            }
            return i;
        }
        // Rare: let the shared trim judge a non-ASCII character.
        std::size_t length = utf8_length(byte);
        // An invalid or cut-off character is not white space, so the run ends before it.
        if (length == 0 || i + length > text.size())
            return i;
        // trim() leaves nothing of a character that is white space; any remainder means text
        // starts here.
        if (!trim(text.substr(i, length)).empty())
            return i;
        i += length;
    }
    return i;
}

// A compact JSON text of the redacted value longer than a parser line would
// make the parser refuse it; only large values need measuring.
bool fits_parser_line(const json::value& redacted, std::size_t unit_size)
{
    // Redaction at most about doubles a value's text; small units always fit.
    if (unit_size * 3 + 64 <= MAX_PROVIDER_LINE_BYTES)
        return true;
    // The value is measured after redaction, because that is the text the parser limit applies to.
    return compact_json_size(redacted, MAX_PROVIDER_LINE_BYTES) <= MAX_PROVIDER_LINE_BYTES;
}

// Lives for one canonicalize_provider_line call. It writes to the caller's state and output list
// through references and owns neither.
struct Emitter {
    ProviderStreamState& state;
    std::string_view run_id;
    std::string_view occurred_at;
    std::vector<CanonicalEvent>& out;

    // The way out for parsed events, where the state that links them is kept up to date. Callers
    // pass a null line_value when the event must not be judged by the whole line it came from.
    void convert(ProviderEvent event, const json::value& line_value)
    {
        auto converted = convert_provider_event(state.failed, run_id, occurred_at, std::move(event), line_value);
        // Remembers the ids of file changes so that a later tool result with the same id can be
        // titled as one. Clearing at the limit bounds the memory; results of changes seen before
        // that keep their usual title.
        if (converted.kind == CanonicalEventKind::file_change && converted.item_id) {
            if (state.file_change_items.size() >= MAX_FILE_CHANGE_ITEMS)
                state.file_change_items.clear();
            state.file_change_items.insert(*converted.item_id);
        } else if (converted.kind == CanonicalEventKind::tool_result && converted.item_id &&
                   state.file_change_items.contains(*converted.item_id)) {
            converted.title = "File change";
        }
        // A new turn forgets the last failure, so the same message failing again in the next turn
        // is reported again.
        if (converted.kind == CanonicalEventKind::turn_started) {
            state.turn_failure.reset();
        } else if (converted.kind == CanonicalEventKind::turn_failed) {
            // Codex reports one failure twice, as its "error" line and as
            // the "turn.failed" that ends the turn with the same message.
            if (state.turn_failure && *state.turn_failure == converted.text)
                return;
            // Kept for comparison with the next failure: an equal text is dropped above, a
            // different one is reported and replaces it.
            state.turn_failure = converted.text;
        }
        out.push_back(std::move(converted));
    }

    // Goose's own shapes; false when the value is none of them.
    bool goose(const json::value& value)
    {
        json::value r = redact_canonical_value(value);
        auto type = string_member(r, "type");
        static const json::value null_value;
        if (type == std::optional<std::string_view>("complete")) {
            // One "complete" value gives two events, the usage first, so that it arrives before
            // the turn is closed.
            convert(pe::Usage{r}, null_value);
            convert(pe::TurnCompleted{}, null_value);
            return true;
        }
        if (type == std::optional<std::string_view>("notification")) {
            convert(pe::Raw{std::move(r)}, null_value);
            return true;
        }
        // With false the caller goes on to the generic parser, so nothing is lost.
        if (type != std::optional<std::string_view>("message"))
            return false;
        const json::value* m = member(r, "message");
        const json::array* content = m ? array_member(*m, "content") : nullptr;
        // A message without a content array is still Goose's own shape: it counts as handled and
        // gives no event.
        if (!content)
            return true;
        auto item_id = owned(as_text(member(m, "id")));
        // Text is shown only for the assistant role and unless "userVisible" is the boolean false;
        // a missing flag or one of another type counts as visible. Thinking and tool blocks are
        // converted without this test.
        bool visible_text = as_text(member(m, "role")) == std::optional<std::string_view>("assistant") &&
                            !(member(member(m, "metadata"), "userVisible") &&
                              member(member(m, "metadata"), "userVisible")->is_bool() &&
                              !member(member(m, "metadata"), "userVisible")->get_bool());
        for (const auto& block : *content) {
            auto block_type = string_member(block, "type").value_or("");
            if (block_type == "text") {
                if (auto text = string_member(block, "text"); text && visible_text)
                    convert(pe::AgentMessageDelta{std::string(*text), item_id}, null_value);
            } else if (block_type == "thinking") {
                if (auto text = string_member(block, "thinking"))
                    convert(pe::Reasoning{std::string(*text), item_id}, null_value);
            } else if (block_type == "toolRequest") {
                // The call may be wrapped in a "value" member; unwrap it when present, else read
                // the name and arguments directly.
                const json::value* c = member(block, "toolCall");
                if (const json::value* inner = member(c, "value"))
                    c = inner;
                json::object payload{{"type", "tool"},
                                     {"name", c ? copy_of(*c, "name") : json::value(nullptr)},
                                     {"input", c ? copy_of(*c, "arguments") : json::value(nullptr)},
                                     {"status", "inProgress"}};
                convert(pe::ToolStarted{owned(string_member(block, "id")), std::move(payload)}, null_value);
            } else if (block_type == "toolResponse") {
                const json::value* result = member(block, "toolResult");
                // A failure can be marked in three places: the result's status, "isError" inside
                // its value, or "isError" on the result itself. Any one of them is enough.
                bool error = as_text(member(result, "status")) == std::optional<std::string_view>("error") ||
                             is_true(member(member(result, "value"), "isError")) || is_true(member(result, "isError"));
                const json::value* r2 = member(result, "value");
                if (!r2)
                    r2 = result;
                // Prefers the "content" of the unwrapped result and falls back to the whole
                // result. With no result at all the output stays empty and the tool is still
                // reported as ended.
                std::string output;
                if (r2) {
                    const json::value* content_value = member(*r2, "content");
                    output = event_value_text(content_value ? *content_value : *r2);
                }
                json::object payload{{"type", "tool"},
                                     {"output", std::move(output)},
                                     {"status", error ? "failed" : "completed"},
                                     {"isError", error}};
                convert(pe::ToolCompleted{owned(string_member(block, "id")), std::move(payload)}, null_value);
            } else if (block_type == "actionRequired") {
                pe::ApprovalRequested approval{block, std::nullopt};
                if (const json::value* id = member(block, "id"))
                    approval.request_id = *id;
                convert(std::move(approval), null_value);
            }
        }
        return true;
    }

    // Reads one Claude line, which may give several events. Redaction across pieces comes first,
    // then the rule for single values, then the size check and the parser.
    void claude(const json::value& line, std::size_t unit_size)
    {
        // A streamed piece is redacted with the pieces of its block before
        // the line is read.
        std::optional<json::value> rewritten;
        auto line_type = string_member(line, "type").value_or("");
        if (line_type == "stream_event" || line_type.starts_with("content_block") ||
            line_type.starts_with("message_")) {
            // redact_line works in place, so it gets a copy. The copy is kept only if it returns
            // true; otherwise the line is used as it came.
            json::value copy = line;
            if (state.claude_secrets.redact_line(copy))
                rewritten = std::move(copy);
        }
        const json::value& value = rewritten ? *rewritten : line;
        json::value redacted = redact_canonical_value(value);
        if (!fits_parser_line(redacted, unit_size)) {
            out.push_back(malformed_json_event(run_id, occurred_at));
            return;
        }
        bool streamed = string_member(value, "type") == std::optional<std::string_view>("stream_event");
        // The scopes are kept in the state and passed in for each line, so lines must arrive in
        // their original order.
        auto events = parse_claude_stream_value(redacted, state.claude_scopes);
        for (auto& event : events) {
            // A message found inside a stream event is a piece of a reply, so it goes out as a
            // delta with the same item id.
            if (auto* message = std::get_if<pe::AgentMessage>(&event); message && streamed)
                event = pe::AgentMessageDelta{std::move(message->text), std::move(message->item_id)};
            // A failed result reports its usage too: the usage stays a usage
            // event, and only the turn's own event becomes the agent error.
            static const json::value null_value;
            // Must be worked out before the event is moved. With two events from a failed result,
            // the usage gets the null value and the other gets the line; a usage event on its own
            // still gets the line.
            bool usage = std::holds_alternative<pe::Usage>(event) && events.size() > 1;
            convert(std::move(event), usage ? null_value : value);
        }
    }

    // Serves Codex, OpenCode and the generic parser, each of which gives one event here. A value
    // too large for a parser line becomes a failure event instead.
    void general(const json::value& value, std::size_t unit_size, AgentOutputParser parser)
    {
        json::value redacted = redact_canonical_value(value);
        if (!fits_parser_line(redacted, unit_size)) {
            out.push_back(convert_provider_failure(state.failed, run_id, occurred_at, redacted, value));
            return;
        }
        switch (parser) {
        // The usage goes out as an event of its own before the turn's end, with a null line value
        // so that it is not judged by that line.
        case AgentOutputParser::codex:
            // An event-stream turn end carries the turn's token usage.
            if (auto usage = codex_turn_usage(redacted))
                convert(std::move(*usage), json::value());
            // The canonical walker follows the Codex rule, so the value needs
            // no second pass.
            convert(parse_redacted_codex_value(redacted), value);
            break;
        case AgentOutputParser::opencode: convert(parse_opencode_value(redacted).event, value); break;
        default: convert(parse_generic_value(redacted).event, value); break;
        }
    }

    void value(const json::value& value, std::size_t unit_size)
    {
        // Looks at the unredacted value and runs before any parsing, because the conversions below
        // are given this flag.
        if (value.is_object() && looks_like_agent_error(value.get_object()))
            state.failed = true;
        AgentOutputParser parser = provider_parser_for(state.agent);
        // Goose values of another shape fall through to general(), whose default case is the
        // generic parser.
        if (parser == AgentOutputParser::goose && goose(value))
            return;
        if (parser == AgentOutputParser::claude)
            claude(value, unit_size);
        else
            general(value, unit_size, parser);
    }
};

}  // namespace

AgentOutputParser provider_parser_for(AgentKind agent) { return agent_facts(agent).parser; }

bool replies_as_json(AgentKind agent)
{
    // These three write every reply as JSON; a plain line beside it is the
    // program's own complaint (Claude refusing to run as root), never a reply.
    auto parser = provider_parser_for(agent);
    return parser == AgentOutputParser::claude || parser == AgentOutputParser::codex ||
           parser == AgentOutputParser::opencode;
}

// Removes terminal escape sequences and returns valid UTF-8. Both the escape state and an
// unfinished character survive to the next call, so a sequence or character split between two
// reads is handled as if it had come whole.
std::string TerminalTextDecoder::decode(std::string_view raw)
{
    std::string kept = std::move(partial_char);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    partial_char.clear();
    kept.reserve(kept.size() + raw.size());
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        switch (escape) {
        case Escape::none:
            if (c == ESC)
                escape = Escape::escape;
            else
                kept += c;
            break;
        // After ESC, "[" opens a control sequence and "]" an operating system command. Any other
        // byte ends a two-byte sequence and is dropped with it.
        case Escape::escape: escape = c == '[' ? Escape::control : c == ']' ? Escape::command : Escape::none; break;
        case Escape::control:
            // A byte from 0x40 to 0x7E ends the sequence and is dropped too: in ESC[31m the "m" is
            // 0x6D, so nothing of it reaches the text.
            if (byte >= 0x40 && byte <= 0x7E)
                escape = Escape::none;
            break;
        // Ends at BEL or at ESC followed by a backslash. A title's text in between is dropped,
        // however many reads it spans.
        case Escape::command:
            if (c == BEL)
                escape = Escape::none;
            else if (c == ESC)
                escape = Escape::command_escape;
            break;
        case Escape::command_escape:
            // An ESC here may itself start the terminator, so the state stays; any other byte
            // belongs to the command.
            escape = c == '\\' ? Escape::none : c == ESC ? Escape::command_escape : Escape::command;
            break;
        }
    }
    // Done after the escapes are gone, so that a sequence in the middle of a character does not
    // split it. If E2 82 ends one read and AC starts the next, the three bytes come out together.
    std::size_t carried = unfinished_char_length(kept);
    partial_char = kept.substr(kept.size() - carried);
    kept.resize(kept.size() - carried);
    std::string text = is_valid_utf8(kept) ? std::move(kept) : utf8_lossy(kept);
    // Turns CRLF into a plain newline, the only line end the framing looks for.
    std::erase(text, '\r');
    return text;
}

// For the end of the output: the held bytes can no longer be completed, so they are converted as
// broken text and the decoder is ready for a new stream.
std::string TerminalTextDecoder::flush()
{
    std::string text = utf8_lossy(partial_char);
    partial_char.clear();
    escape = Escape::none;
    return text;
}

void ProviderStreamState::append_pending(std::string_view text)
{
    // Drop consumed text once it outweighs what is left, so that appending
    // stays linear in the output's length.
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
        buffer_.erase(0, start_);
        // The scan position counts from the start of the buffer, so it moves along with the text.
        // With no scan under way it is not in use, and subtracting could wrap below zero.
        if (scan_.kind != Scan::none)
            scan_.position -= start_;
        start_ = 0;
    }
    buffer_.append(text);
}

// Also drops a scan in progress, whose position and brackets would refer to text that is gone.
void ProviderStreamState::clear_pending()
{
    buffer_.clear();
    start_ = 0;
    scan_ = ScanState{};
}

// `end` is an index into the whole buffer, not into the pending part. Consumed bytes usually stay
// in place until append_pending drops them; an empty remainder is cleared at once.
void ProviderStreamState::consume_to(std::size_t end)
{
    start_ = end;
    scan_ = ScanState{};
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

// Takes as many complete units from the pending text as there are and returns when the rest is
// unfinished. The scan state stays in place, so the next call goes on where this one stopped
// instead of reading the unit again.
std::vector<CanonicalEvent> canonicalize_provider_line(ProviderStreamState& state, std::string_view run_id,
                                                       std::string_view occurred_at)
{
    using Scan = ProviderStreamState::Scan;
    std::vector<CanonicalEvent> out;
    Emitter emit{state, run_id, occurred_at, out};
    auto& scan = state.scan_;
    while (true) {
        if (scan.kind == Scan::none) {
            std::size_t skipped = leading_white_space(state.pending());
            if (skipped == state.pending_size()) {
                state.consume_to(state.buffer_.size());
                return out;
            }
            state.start_ += skipped;
            char first = state.buffer_[state.start_];
            // The first visible character decides how the unit ends: a bracket means JSON up to
            // its match, anything else means text up to a newline.
            if (first == '{' || first == '[') {
                scan.kind = Scan::json;
                // The opening bracket is already on the stack, so the scan starts after it;
                // starting on it would count it twice.
                scan.open_brackets.assign(1, first);
                scan.position = state.start_ + 1;
            } else {
                scan.kind = Scan::text;
                scan.position = state.start_;
            }
        }
        const std::string& buffer = state.buffer_;
        if (scan.kind == Scan::text) {
            std::size_t newline = buffer.find('\n', scan.position);
            if (newline == std::string::npos) {
                // The searched part holds no newline, so the next call looks only at what was
                // added.
                scan.position = buffer.size();
                return out;
            }
            // Text lines are redacted as one text: a private key's body
            // spans several.
            std::string redacted = state.text_secrets.redact(
                std::string_view(buffer).substr(state.start_, newline + 1 - state.start_));
            std::string_view line = trim(redacted);
            if (!line.empty())
                out.push_back(agent_line_event(run_id, occurred_at, line, replies_as_json(state.agent)));
            state.consume_to(newline + 1);
            continue;
        }
        std::size_t end = std::string::npos;
        std::size_t i = scan.position;
        for (; i < buffer.size(); ++i) {
            char c = buffer[i];
            // Brackets inside a string do not count. The flags are part of the scan state, so a
            // chunk may end inside a string or right after a backslash.
            if (scan.in_string) {
                if (scan.escaped)
                    scan.escaped = false;
                else if (c == '\\')
                    scan.escaped = true;
                else if (c == '"')
                    scan.in_string = false;
                continue;
            }
            if (c == '"') {
                scan.in_string = true;
            } else if (c == '{' || c == '[') {
                scan.open_brackets += c;
            } else if (c == '}' || c == ']') {
                char open = c == '}' ? '{' : '[';
                // The unit ends when its outermost bracket closes or when a closer does not match.
                // For {"a":[1} the "}" meets an open "[", so the unit is cut there, fails to parse
                // and is reported, and scanning goes on after it.
                if (scan.open_brackets.size() == 1 || scan.open_brackets.back() != open) {
                    end = i + 1;
                    break;
                }
                scan.open_brackets.pop_back();
            }
        }
        if (end == std::string::npos) {
            // Every byte has been looked at, so the next call continues behind them with the
            // brackets still open.
            scan.position = i;
            return out;
        }
        // Copies the unit without its newlines. JSON allows no raw newline in a string, so a value
        // broken over two lines, such as "ab" with a break in the middle, is joined again before
        // parsing.
        std::string unit;
        unit.reserve(end - state.start_);
        for (std::size_t k = state.start_; k < end;) {
            const void* found = std::memchr(buffer.data() + k, '\n', end - k);
            std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data()) : end;
            unit.append(buffer, k, stop - k);
            k = stop + 1;
        }
        // Safe to do before parsing because the unit is a copy. The text is thus consumed even
        // when parsing fails, and the loop cannot meet it again.
        state.consume_to(end);
        auto value = parse_json_text(unit);
        if (!value) {
            out.push_back(malformed_json_event(run_id, occurred_at));
            continue;
        }
        emit.value(*value, unit.size());
    }
}

std::vector<CanonicalEvent> feed_provider_output(ProviderStreamState& state, std::string_view raw_chunk,
                                                 std::string_view run_id, std::string_view occurred_at)
{
    state.append_pending(state.decoder.decode(raw_chunk));
    // Counts the unfinished text together with the new chunk. Past the limit all of it is dropped
    // for one malformed event, which bounds the memory an unclosed bracket can use.
    if (state.pending_size() > MAX_PROVIDER_LINE_BYTES) {
        state.clear_pending();
        return {malformed_json_event(run_id, occurred_at)};
    }
    return canonicalize_provider_line(state, run_id, occurred_at);
}

std::vector<CanonicalEvent> finish_provider_output(ProviderStreamState& state, std::string_view run_id,
                                                   std::string_view occurred_at)
{
    // A character cut off by the end of the output joins the text first, so it is part of the last
    // unit.
    state.append_pending(state.decoder.flush());
    std::vector<CanonicalEvent> out;
    if (state.pending_size() > MAX_PROVIDER_LINE_BYTES) {
        state.clear_pending();
        out.push_back(malformed_json_event(run_id, occurred_at));
        return out;
    }
    out = canonicalize_provider_line(state, run_id, occurred_at);
    // What is left has no end: an opening bracket means JSON that was cut off, anything else is a
    // last line without a newline and is still reported. `rest` points into the pending buffer, so
    // that is cleared only afterwards.
    std::string_view rest = trim(state.pending());
    if (!rest.empty()) {
        if (rest.front() == '{' || rest.front() == '[')
            out.push_back(malformed_json_event(run_id, occurred_at));
        else if (auto redacted = state.text_secrets.redact(rest); !trim(redacted).empty())
            out.push_back(agent_line_event(run_id, occurred_at, trim(redacted), replies_as_json(state.agent)));
    }
    state.clear_pending();
    return out;
}

}  // namespace qm

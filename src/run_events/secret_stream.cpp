// The redaction of a text that arrives in pieces.
#include "run_events/redaction_internal.h"

#include <algorithm>

namespace qm {

namespace secret_scan {

namespace {

// The words before a piece that can decide what it holds: a member's key
// (at most MAX_FIELD_KEY_BYTES) with its quotes, colon and blanks.
constexpr std::size_t STREAM_CONTEXT_BYTES = MAX_FIELD_KEY_BYTES + 64;
// An unfinished value is read again with each piece up to this size; past
// it, what follows is dropped to the end of its line.
constexpr std::size_t MAX_OPEN_VALUE_BYTES = 65'536;

// The end of an open value read again with more text, as `quoted_end`
// reports it.
std::size_t open_value_end(std::string_view text, const Open& open)
{
    // A value taken open at its quote's first backslashes, and no more yet.
    const std::string quote = std::string(open.quote_run > 1 ? open.quote_run : open.nested ? 1 : 0, '\\') + '"';
    if (text.size() < quote.size() && std::string_view(quote).starts_with(text))
        return RAN_OUT;
    if (open.quote_run > 1) {
        if (text.starts_with(quote))
            return deep_string_end(text, quote.size(), open.quote_run, NOT_FOUND);
    } else if (is_quote_at(text, 0)) {
        return quoted_end(text, 0);
    }
    if (text[0] == '{' || text[0] == '[')
        return json_container_end(text, 0, open.nested);
    std::size_t end = 0;
    while (end < text.size() && !is_stop_char(text[end]) && text[end] != '\\' && white_space_length(text, end) == 0)
        ++end;
    return end == text.size() ? RAN_OUT : end;
}

// The backslash of an escape that the text's end cuts short (`\`, `\u00`),
// or NOT_FOUND.
std::size_t unfinished_escape_start(std::string_view text)
{
    std::size_t first = text.size() > 6 ? text.size() - 6 : 0;
    for (std::size_t at = text.size(); at-- > first;) {
        if (text[at] != '\\')
            continue;
        std::size_t run = text.find_last_not_of('\\', at);
        std::size_t backslashes = run == NOT_FOUND ? at + 1 : at - run;
        // The last of an odd run of backslashes begins an escape.
        if (backslashes % 2 == 0)
            return NOT_FOUND;
        if (json_escape_at(text, at))
            return NOT_FOUND;
        bool cut = at + 1 == text.size() || (text[at + 1] == 'u' && text.size() - at < 6);
        return cut ? at : NOT_FOUND;
    }
    return NOT_FOUND;
}

std::string closing_quote(const Open& open)
{
    if (open.quote_run > 1)
        return std::string(open.quote_run, '\\') + '"';
    if (open.text.starts_with('\''))
        return "'";
    return open.nested ? "\\\"" : "\"";
}

}  // namespace

}  // namespace secret_scan

std::string SecretStream::redact(std::string_view piece)
{
    using namespace secret_scan;
    using Kind = Open::Kind;
    std::string out;
    std::string combined = context_;
    combined.append(piece);
    std::size_t from = context_.size();
    // What continues an open credential is dropped up to `end`; one that the
    // text's end still leaves unfinished stays open.
    auto continue_at = [&](std::size_t end) {
        from = end;
        if (end < combined.size())
            open_ = Open{};
    };
    switch (open_.kind) {
    case Kind::none: break;
    case Kind::run: {
        // An escape that the last piece cut, and its replacement took, may
        // be a line break that ends the run: it is read whole and kept.
        std::size_t start = unfinished_escape_start(context_);
        if (start == NOT_FOUND || run_end(combined, start) != start)
            start = from;
        continue_at(run_end(combined, start));
        break;
    }
    case Kind::password: continue_at(authority_end(combined, from)); break;
    case Kind::line: {
        std::size_t end = combined.find('\n', from);
        from = end == NOT_FOUND ? combined.size() : end;
        if (end != NOT_FOUND)
            open_ = Open{};
        break;
    }
    case Kind::value: {
        std::string value = open_.text;
        value.append(piece);
        std::size_t end = open_value_end(value, open_);
        if (end == RAN_OUT) {
            from = combined.size();
            open_.text = std::move(value);
            if (open_.text.size() > MAX_OPEN_VALUE_BYTES)
                open_ = Open{Kind::line, {}, false};
            break;
        }
        // A value that a line break or a stray quote ends is dropped up to
        // that character.
        if (!found(end))
            end = std::min(value.find_first_of("\n\"", open_.text.size()), value.size());
        else
            out.append(closing_quote(open_));
        // A value taken open at the backslash of its quote may turn out to
        // end there: nothing of what was replaced comes back.
        from += std::max(end, open_.text.size()) - open_.text.size();
        open_ = Open{};
        break;
    }
    case Kind::private_key: {
        std::size_t start = from - std::min(open_.pending, from);
        std::size_t end = combined.find(KEY_CLOSING, start);
        std::size_t stop = end == NOT_FOUND ? combined.size() : end;
        KeyBodyLines lines{open_.line_redacted};
        std::size_t taken = lines.walk(std::string_view(combined).substr(start, stop - start), out, end == NOT_FOUND);
        if (end == NOT_FOUND) {
            open_.line_redacted = lines.line_redacted;
            open_.pending = stop - start - taken;
            from = combined.size();
            break;
        }
        from = end;
        open_ = Open{};
        break;
    }
    }
    if (from < combined.size()) {
        std::string redacted = redact_output_from(combined, from, &open_);
        std::string_view added = std::string_view(redacted).substr(from);
        out.append(added);
        // A piece that ends in a replacement may be continued by the next.
        if (open_.kind == Kind::none && (added.ends_with(REDACTED) || added.ends_with(std::string(REDACTED) + '"')))
            open_.kind = Kind::run;
    }
    std::size_t keep = std::min(combined.size(), STREAM_CONTEXT_BYTES);
    context_ = combined.substr(combined.size() - keep);
    return out;
}

}  // namespace qm

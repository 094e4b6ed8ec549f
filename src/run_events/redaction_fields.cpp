// The values of JSON members under secret-like keys, found in raw text that
// is not read as JSON (an agent run's output, a tool's output inside a
// string): a member inside a JSON string, a key written with escapes and a
// member coloured with terminal escapes count too.
#include "common/text.h"
#include "run_events/redaction_internal.h"

namespace qm {

namespace secret_scan {

namespace {

// A key as JSON text writes it (\u005f, or \\u005f inside a JSON string),
// decoded so far as the key test needs: other characters than ASCII count
// as none.
std::string decoded_key(std::string_view key)
{
    if (key.find('\\') == NOT_FOUND)
        return std::string(key);
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '\\') {
            out += key[i];
            continue;
        }
        while (i + 1 < key.size() && key[i + 1] == '\\')
            ++i;
        if (i + 1 >= key.size())
            break;
        if (key[i + 1] == 'u' && i + 5 < key.size()) {
            int code = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                int digit = hex_digit_value(key[k]);
                hex = hex && digit >= 0;
                code = code * 16 + std::max(digit, 0);
            }
            if (hex) {
                if (code < 0x80)
                    out += static_cast<char>(code);
                i += 5;
                continue;
            }
        }
        out += key[++i];
    }
    return out;
}

// The end of the member value that starts at `value`, as `json_string_end`
// reports it; NOT_FOUND too for what the rule keeps (counters, usage
// objects). A bare value reaching the end reports RAN_OUT.
std::size_t member_value_end(std::string_view text, std::size_t value, std::size_t run, std::string_view normalized)
{
    const bool nested = run > 0;
    const std::string quote = std::string(run, '\\') + '"';
    if (text.substr(value, quote.size()) == quote)
        return run > 1 ? deep_string_end(text, value + quote.size(), run, NOT_FOUND)
                       : json_string_end(text, value + quote.size(), nested, NOT_FOUND);
    if (text[value] == '{' || text[value] == '[') {
        // Counters and usage objects are no secret, as in the event walkers.
        if (normalized == "tokens" || normalized == "tokenusage")
            return NOT_FOUND;
        return json_container_end(text, value, nested);
    }
    std::size_t end = value;
    while (end < text.size() && !is_stop_char(text[end]) && text[end] != '\\' && white_space_length(text, end) == 0)
        ++end;
    bool number = end > value && (text[value] == '-' || (text[value] >= '0' && text[value] <= '9'));
    if (end == value || (number && is_counter_key(normalized)))
        return NOT_FOUND;
    return end == text.size() ? RAN_OUT : end;
}

}  // namespace

std::string fields_pass(std::string_view text, std::size_t from, Open* open)
{
    if (text.find(':') == NOT_FOUND)
        return std::string(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // A quote as it is, or as a string holds it: \" in a JSON string,
        // \\\" in a string inside that one (the backslashes of each depth).
        std::size_t run = 0;
        if (text[i] == '\\') {
            std::size_t after = text.find_first_not_of('\\', i);
            if (after == NOT_FOUND || text[after] != '"') {
                i = after == NOT_FOUND ? text.size() : after;
                continue;
            }
            run = after - i;
            // Other runs are read as \" at their end.
            if (run < 3 || run % 2 == 0) {
                i = after - 1;
                run = 1;
            }
        } else if (text[i] != '"') {
            ++i;
            continue;
        }
        const bool nested = run > 0;
        const std::size_t mark = run + 1;
        const std::string quote = std::string(run, '\\') + '"';
        std::size_t key_end = run > 1 ? deep_string_end(text, i + mark, run, MAX_FIELD_KEY_BYTES)
                                      : json_string_end(text, i + mark, nested, MAX_FIELD_KEY_BYTES);
        if (!found(key_end)) {
            i += mark;
            continue;
        }
        std::string key = decoded_key(text.substr(i + mark, key_end - mark - i - mark));
        std::size_t colon = skip_blanks(text, key_end);
        if (colon >= text.size() || text[colon] != ':' || !is_sensitive_key(key)) {
            i += mark;
            continue;
        }
        std::size_t value = skip_blanks(text, colon + 1);
        if (value >= text.size())
            break;
        // The text ends inside the value's opening quote (its backslashes):
        // what follows decides, so the value is open.
        bool quote_cut = text.size() - value < mark && quote.starts_with(text.substr(value));
        bool bare = !quote_cut && text.substr(value, mark) != quote && text[value] != '{' && text[value] != '[';
        std::size_t value_end = quote_cut ? RAN_OUT : member_value_end(text, value, run, normalize_secret_key(key));
        if (value < from) {
            i = found(value_end) ? value_end : colon + 1;
            continue;
        }
        if (value_end == RAN_OUT && open) {
            out.append(text.substr(copied, value - copied));
            out.append(quote).append(REDACTED);
            open_at_end(open, Open::Kind::value, text.substr(value), nested, run > 1 ? run : 0);
            copied = text.size();
            break;
        }
        if (value_end == RAN_OUT && bare)
            value_end = text.size();
        if (!found(value_end)) {
            i = colon + 1;
            continue;
        }
        out.append(text.substr(copied, value - copied));
        out.append(quote).append(REDACTED).append(quote);
        copied = value_end;
        i = value_end;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string redact_output_from(std::string_view text, std::size_t from, Open* open)
{
    return markers_pass(fields_pass(text, from, open), from, open);
}

}  // namespace secret_scan

std::string redact_secret_fields(std::string_view text) { return secret_scan::fields_pass(text, 0, nullptr); }

std::string redact_secret_output(std::string_view text) { return secret_scan::redact_output_from(text, 0, nullptr); }

}  // namespace qm

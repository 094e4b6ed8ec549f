/*
 * Guesses a terminal's title from what the user types. The tracker replays the key input on a
 * model of the line being edited, with a cursor, and on Enter passes the line to
 * derive_prompt_title, which rejects commands and short answers and shortens the rest. Escape
 * sequences are gathered across calls and then applied as cursor moves, paste marks or ignored
 * reports. Whatever the model cannot follow, such as history or completion, marks the line dirty,
 * and a dirty line gives no title. The cursor must stay within the typed line, since edits index
 * by it.
 */
#include "terminals/prompt_title.h"

#include "common/ascii.h"
#include "terminals/unicode_text.h"

#include <array>

namespace qm {

namespace {

constexpr std::size_t MAX_TITLE_BYTES = 100;
constexpr std::size_t MAX_TITLE_CHARS = 64;
constexpr std::size_t MAX_ESCAPE_BYTES = 32;
constexpr std::array<std::string_view, 6> CONFIRMATIONS = {"yes",   "trust",    "allow",
                                                           "login", "continue", "yes, proceed"};
// The first match wins and only one prefix is removed, so the longer "can you please " must stand
// before "can you ".
constexpr std::array<std::string_view, 5> POLITE_PREFIXES = {"can you please ", "could you please ", "can you ",
                                                             "could you ", "please "};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> options)
{
    for (auto option : options)
        if (value == option)
            return true;
    return false;
}

}  // namespace

std::optional<std::string> derive_prompt_title(std::u32string_view line)
{
    std::string joined;
    bool in_word = false;
    for (char32_t c : line) {
        if (is_white_space(c)) {
            in_word = false;
            continue;
        }
        // A space is added only before a later word, so runs of white space shrink to one and none
        // is left at either end.
        if (!in_word && !joined.empty())
            joined += ' ';
        in_word = true;
        append_utf8(joined, c);
    }
    // A leading slash is taken as a command to the program, not as a prompt.
    if (joined.empty() || joined.front() == '/')
        return std::nullopt;
    std::size_t letters = 0;
    for (char32_t c : line)
        if (is_alphabetic(c))
            ++letters;
    // Rejects answers such as "ok", "y" or "42", which say nothing about the task.
    if (letters < 3)
        return std::nullopt;
    std::string lowered = ascii_lower(joined);
    for (auto confirmation : CONFIRMATIONS)
        if (lowered == confirmation)
            return std::nullopt;
    std::string_view rest = joined;
    for (auto prefix : POLITE_PREFIXES) {
        if (std::string_view(lowered).substr(0, prefix.size()) == prefix) {
            // ASCII lower-casing keeps the byte length, so a prefix found in the lowered copy can
            // be cut from the original, whose letter case stays: "Could you please fix CI" gives
            // "fix CI".
            rest.remove_prefix(prefix.size());
            break;
        }
    }

    std::string title;
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < rest.size() && chars < MAX_TITLE_CHARS) {
        std::size_t start = pos;
        next_code_point(rest, pos);
        if (title.size() + (pos - start) > MAX_TITLE_BYTES) {
            // Steps back over the character that did not fit, so that pos shows the cut below even
            // when it was the last one. With three-byte characters 33 fit, 99 bytes.
            pos = start;
            break;
        }
        title.append(rest.substr(start, pos - start));
        ++chars;
    }
    if (title.empty())
        return std::nullopt;
    if (pos < rest.size()) {
        // Cuts at the last space unless that would lose half the title or more: in 64 bytes a
        // space at 60 is used, one at 20 is not and the last word stays cut. The ellipsis comes on
        // top of both limits.
        auto space = title.rfind(' ');
        if (space != std::string::npos && space > title.size() / 2)
            title.resize(space);
        title += "\u2026";
    }
    return title;
}

bool has_visible_text(std::string_view data)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (data[pos] == '\x1b' && pos + 1 < data.size() && data[pos + 1] == '[') {
            std::size_t end = pos + 2;
            while (end < data.size() && !(data[end] >= 0x40 && data[end] <= 0x7E))
                ++end;
            // An unfinished sequence runs to the end of the data, so no visible text can follow
            // it.
            if (end >= data.size())
                return false;
            pos = end + 1;
            continue;
        }
        char32_t c = next_code_point(data, pos);
        if (!is_control(c) && !is_white_space(c))
            return true;
    }
    return false;
}

std::optional<std::string> PromptLineTracker::feed(std::string_view data)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(data, pos);
        // Inside a string the characters are no typing; they are skipped until BEL or ESC with a
        // backslash, which may come in a later call.
        if (in_string_) {
            if (c == 0x07 || (c == U'\\' && previous_was_escape_))
                in_string_ = false;
            previous_was_escape_ = c == 0x1B;
            continue;
        }
        if (escape_buffer_) {
            escape_buffer_->append(data.substr(start, pos - start));
            std::size_t n = escape_buffer_->size();
            // The buffer holds the sequence without its ESC. P, ], ^ and _ open a string; O waits
            // for one more character, and [ for a final byte from 0x40 to 0x7E or the size limit.
            // The Delete key thus grows from "[" to "[3" to "[3~" and is then dispatched.
            if (n == 1 && (c == U'P' || c == U']' || c == U'^' || c == U'_')) {
                in_string_ = true;
                previous_was_escape_ = false;
                escape_buffer_.reset();
            } else if (n == 1 && (c == U'O' || c == U'[')) {
            } else if (n > 1 && escape_buffer_->front() == '[' && !(c >= 0x40 && c <= 0x7E) && n < MAX_ESCAPE_BYTES) {
            } else {
                std::string sequence = std::move(*escape_buffer_);
                escape_buffer_.reset();
                dispatch_escape(sequence);
            }
            continue;
        }
        if (auto title = handle(c))
            return title;
    }
    return std::nullopt;
}

std::optional<std::string> PromptLineTracker::handle(char32_t c)
{
    switch (c) {
    case 0x01: cursor_ = 0; return std::nullopt;
    case 0x03:
    case 0x15:
        // An emptied line is known again, whatever happened to it before, so the dirty flag goes
        // too.
        typed_line_.clear();
        cursor_ = 0;
        dirty_line_ = false;
        return std::nullopt;
    case 0x05: cursor_ = typed_line_.size(); return std::nullopt;
    case 0x08:
    case 0x7F:
        if (cursor_ > 0) {
            --cursor_;
            typed_line_.erase(cursor_, 1);
        }
        return std::nullopt;
    case 0x09:
        if (bracketed_paste_)
            insert(U' ');
        else
            dirty_line_ = true;  // completion: the line is no longer known
        return std::nullopt;
    case 0x0A:
    case 0x0D:
        // A line break inside a paste does not submit; the pasted lines become one, parted by
        // spaces.
        if (bracketed_paste_) {
            insert(U' ');
            return std::nullopt;
        }
        return submit();
    case 0x0B: typed_line_.resize(cursor_); return std::nullopt;
    case 0x17:
        // First the white space before the cursor, then the word before that: "fix the " becomes
        // "fix ". Text behind the cursor stays.
        while (cursor_ > 0 && is_white_space(typed_line_[cursor_ - 1]))
            typed_line_.erase(--cursor_, 1);
        while (cursor_ > 0 && !is_white_space(typed_line_[cursor_ - 1]))
            typed_line_.erase(--cursor_, 1);
        return std::nullopt;
    case 0x1B: escape_buffer_.emplace(); return std::nullopt;
    default: break;
    }
    if (c < 0x20 || (c >= 0x80 && c <= 0x9F))
        return std::nullopt;
    insert(c);
    return std::nullopt;
}

void PromptLineTracker::dispatch_escape(std::string_view s)
{
    if (s == "[I" || s == "[O")
        return;
    if (s == "[200~") {
        bracketed_paste_ = true;
        return;
    }
    if (s == "[201~") {
        bracketed_paste_ = false;
        return;
    }
    // Mouse, cursor-position, device-attribute, status and window reports.
    if (s.size() >= 2 && s.front() == '[' && std::string_view("MRcmnt").find(s.back()) != std::string_view::npos)
        return;
    // The paste marks and reports are dealt with above; any other sequence within a paste has an
    // unknown effect on the line.
    if (bracketed_paste_) {
        dirty_line_ = true;
        return;
    }
    if (one_of(s, {"[D", "OD"})) {
        if (cursor_ > 0)
            --cursor_;
    } else if (one_of(s, {"[C", "OC"})) {
        cursor_ = std::min(cursor_ + 1, typed_line_.size());
    } else if (one_of(s, {"[H", "OH", "[1~", "[7~"})) {
        cursor_ = 0;
    } else if (one_of(s, {"[F", "OF", "[4~", "[8~"})) {
        cursor_ = typed_line_.size();
    } else if (s == "[3~") {
        if (cursor_ < typed_line_.size())
            typed_line_.erase(cursor_, 1);
    } else {
        // History, word moves, function keys, over-long or doubled escapes.
        dirty_line_ = true;
    }
}

void PromptLineTracker::insert(char32_t c)
{
    // Past the limit the model would differ from the real line, so it gives up the title instead
    // of using a truncated line.
    if (typed_line_.size() >= MAX_LINE) {
        dirty_line_ = true;
        return;
    }
    typed_line_.insert(cursor_, 1, c);
    ++cursor_;
}

std::optional<std::string> PromptLineTracker::submit()
{
    std::optional<std::string> title;
    if (!dirty_line_)
        title = derive_prompt_title(typed_line_);
    // Reset even when no title came out, so that the next line starts empty and known.
    typed_line_.clear();
    cursor_ = 0;
    dirty_line_ = false;
    return title;
}

}  // namespace qm

/*
 * Keeps a terminal's recent output under running byte offsets and reads signs out of it: Codex
 * titles and marks, prompts that wait for an answer, and update notices. Appending grows one
 * string, and trimming mostly just moves its start. The title tracker is a state machine whose
 * state outlives each call, so a sequence split between chunks is still recognised; a finished
 * string can yield a name for the caller, a pending session-id change, both or neither. The prompt
 * and update checks keep no state and look only at the tail of what they are given.
 */
#include "terminals/output_buffer.h"

#include "common/ascii.h"
#include "common/uuid.h"
#include "terminals/unicode_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qm {

namespace {

constexpr std::size_t SCAN_BYTES = 4'000;
// Bounds collected_ when a string never ends; without it a stray ESC ] would gather all later
// output.
constexpr std::size_t MAX_TITLE_STRING_BYTES = 2'048;
constexpr std::size_t MAX_TITLE_NAME_BYTES = 120;
constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
// These eight bytes and the two of "0;" or "2;" make the 10 that is_codex_title and end_string
// count on; a tail of another length needs both changed.
constexpr std::string_view CODEX_TITLE_TAIL = "codex | ";
constexpr std::string_view TITLE_SEPARATOR = " | ";

// Entries must be lower case, since both checks search lower-cased text. Order matters too:
// entries from index 4 on also count as an update notice and the four before them do not, so an
// insertion there has to move FIRST_UPDATE_WAITING_PHRASE.
constexpr std::array<std::string_view, 20> WAITING_PHRASES = {
    "do you trust the contents of this directory",
    "do you trust the files in this folder",
    "trust this folder",
    "press enter to continue",
    "would you like to update",
    "press enter to update",
    "would you like to run the following command",
    "would you like to make the following edits",
    "do you want to proceed?",
    "do you want to make this edit",
    "allow execution of",
    "allow this command",
    "allow this tool",
    "permission required",
    "waiting for your approval",
    "waiting for user input",
    "enter to select",
    "enter to confirm",
    "[y/n]",
    "(y/n)",
};
// The update phrases are these two and every waiting phrase from "would you
// like to update" on.
constexpr std::size_t FIRST_UPDATE_WAITING_PHRASE = 4;
constexpr std::array<std::string_view, 2> CODEX_UPDATE_PHRASES = {"new version of codex", "new version is ready"};
constexpr std::array<std::string_view, 4> CODEX_UPDATE_SOURCES = {"openai/codex", "brew upgrade codex", "codex update",
                                                                  "github.com/openai/codex/releases/latest"};
constexpr std::string_view UPDATE_AVAILABLE = "update available";

// Compared with the whole string between ESC ] and its terminator, so a mark with anything added
// to it is not recognised.
constexpr std::string_view CODEX_START_MARK = "133;quillmarrow-codex-start";
constexpr std::string_view CODEX_EXIT_MARK = "133;quillmarrow-codex-exit";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool is_codex_title(std::string_view s)
{
    return s.size() >= 10 && (s.substr(0, 2) == "0;" || s.substr(0, 2) == "2;") &&
           s.substr(2, CODEX_TITLE_TAIL.size()) == CODEX_TITLE_TAIL;
}

// Controls, zero-width and direction characters and other invisible format characters, which would
// use up a name's bytes or reorder it on screen without being seen.
bool hidden_in_name(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F);
}

std::string name_from_title(std::string_view text)
{
    std::string name;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        if (hidden_in_name(c))
            continue;
        // Counts whole characters, so the limit does not split one: at 119 bytes a two-byte
        // character ends the name, even if a one-byte character follows it.
        if (name.size() + (pos - start) > MAX_TITLE_NAME_BYTES)
            break;
        name.append(text.substr(start, pos - start));
    }
    return std::string(trim_white_space(name));
}

// Escape sequences removed, controls and non-ASCII runs as single spaces,
// ASCII lower-cased, white space collapsed and trimmed.
std::string normalise_for_update_check(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto byte = static_cast<unsigned char>(s[i]);
        if (byte == 0x1B) {
            // When the text ends inside an escape sequence the scan stops there, so that half a
            // sequence is not taken for words.
            if (i + 1 >= n)
                break;
            char kind = s[i + 1];
            if (kind == '[') {
                std::size_t j = i + 2;
                while (j < n && !(s[j] >= 0x40 && s[j] <= 0x7E))
                    ++j;
                if (j >= n)
                    break;
                i = j + 1;
            } else if (kind == ']') {
                std::size_t j = i + 2;
                bool ended = false;
                // The content of the string is skipped as well, so a window title cannot pass for
                // text on the screen. The terminator is one byte for BEL and two for ESC with a
                // backslash.
                while (j < n) {
                    if (s[j] == BEL) {
                        j += 1;
                        ended = true;
                        break;
                    }
                    if (s[j] == ESC && j + 1 < n && s[j + 1] == '\\') {
                        j += 2;
                        ended = true;
                        break;
                    }
                    ++j;
                }
                if (!ended)
                    break;
                i = j;
            } else {
                i += 2;
            }
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
            ++i;
        } else if (byte >= 0x80) {
            out += ' ';
            while (i < n && static_cast<unsigned char>(s[i]) >= 0x80)
                ++i;
        } else {
            out += ascii_lower(static_cast<char>(byte));
            ++i;
        }
    }
    std::string collapsed;
    collapsed.reserve(out.size());
    for (char c : out) {
        // Drops leading and repeated spaces, so "Update", a line break, two spaces and "available"
        // become "update available" and match across the break.
        if (c == ' ' && (collapsed.empty() || collapsed.back() == ' '))
            continue;
        collapsed += c;
    }
    if (!collapsed.empty() && collapsed.back() == ' ')
        collapsed.pop_back();
    return collapsed;
}

}  // namespace

OutputBuffer::OutputBuffer(std::uint64_t base_offset, std::string_view initial)
    : data_(tail_on_boundary(initial, RETAINED_OUTPUT_BYTES)), base_(base_offset)
{
}

void OutputBuffer::append(std::string_view text, std::size_t retained)
{
    data_.append(text);
    trim(std::clamp(retained, RETAINED_OUTPUT_BYTES, MAX_OUTPUT_READ_BYTES));
}

void OutputBuffer::trim(std::size_t retained)
{
    std::size_t length = size();
    if (length > retained) {
        // start_ and base_ advance by the same cut, which leaves end_offset() unchanged: trimming
        // takes away the oldest text and does not renumber the rest.
        std::size_t cut = next_char_boundary(text(), length - retained);
        start_ += cut;
        base_ += cut;
    }
    // The erase moves size() bytes and waits until at least that many have been dropped, so the
    // cost of moving stays in proportion to the output. Until then the dropped front still
    // occupies memory.
    if (start_ >= std::max(RETAINED_OUTPUT_BYTES, size())) {
        data_.erase(0, start_);
        start_ = 0;
    }
}

std::optional<std::string> recognize_session_id(std::string_view text)
{
    if (parse_uuid(text))
        return std::string(text);
    constexpr std::string_view dots = "...";
    // Without the dots 24 to 35 characters are left. 24 is a UUID up to and including its fourth
    // hyphen, so the padding then supplies the whole last group of 12; it serves the check only
    // and is not returned.
    if (text.size() >= 27 && text.size() <= 38 && text.substr(text.size() - dots.size()) == dots) {
        auto part = text.substr(0, text.size() - dots.size());
        if (part.size() <= 36) {
            std::string padded(part);
            padded.append(36 - part.size(), '0');
            if (parse_uuid(padded))
                return std::string(part);
        }
    }
    return std::nullopt;
}

std::optional<std::string> TitleTracker::feed(std::string_view text, bool name_locked)
{
    std::optional<std::string> candidate;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        // Outside a string only an ESC directly followed by ] matters. The flag is a member, so
        // ESC may end one chunk and ] begin the next.
        if (!collecting_) {
            if (escape_seen_ && c == U']') {
                collecting_ = true;
                collected_.clear();
                escape_seen_ = false;
            } else {
                escape_seen_ = c == U'\x1b';
            }
            continue;
        }
        // An ESC inside a string must be followed by a backslash; any other character abandons the
        // string without evaluating it.
        if (escape_seen_) {
            if (c == U'\\')
                end_string(name_locked, candidate);
            else {
                collecting_ = false;
                escape_seen_ = false;
            }
            continue;
        }
        if (c == U'\x07') {
            end_string(name_locked, candidate);
        } else if (c == U'\x1b') {
            escape_seen_ = true;
        } else if (collected_.size() >= MAX_TITLE_STRING_BYTES) {
            // An over-long string is dropped, not cut, so no name or id comes from half a title;
            // what remains of it is read as ordinary output.
            collecting_ = false;
            escape_seen_ = false;
        } else {
            collected_.append(text.substr(start, pos - start));
        }
    }
    return candidate;
}

void TitleTracker::end_string(bool name_locked, std::optional<std::string>& candidate)
{
    collecting_ = false;
    escape_seen_ = false;
    std::string_view s = collected_;
    if (s == CODEX_START_MARK || s == CODEX_EXIT_MARK) {
        // pending_ holds a single update and the newest wins: a start mark followed by a title
        // with an id leaves only the set.
        pending_ = SessionIdUpdate{SessionIdUpdate::Kind::clear, {}};
        return;
    }
    if (!is_codex_title(s))
        return;
    std::string_view rest = s.substr(10);
    // Done before the name_locked check, so a locked name does not stop the id from being
    // followed. In "0;codex | ID | Fix tests" this looks at ID, and the name below becomes "Fix
    // tests"; with no separator the whole rest is tried.
    auto id = recognize_session_id(rest.substr(0, rest.find(TITLE_SEPARATOR)));
    if (id)
        pending_ = SessionIdUpdate{SessionIdUpdate::Kind::set, std::move(*id)};
    if (name_locked)
        return;
    std::string_view title = trim_white_space(rest);
    auto separator = title.find(TITLE_SEPARATOR);
    if (separator != std::string_view::npos && recognize_session_id(title.substr(0, separator)))
        title = trim_white_space(title.substr(separator + TITLE_SEPARATOR.size()));
    if (title.empty() || recognize_session_id(title))
        return;
    auto name = name_from_title(title);
    if (!name.empty())
        candidate = std::move(name);
}

// Leaves pending_ at none, so a change is handed out once.
SessionIdUpdate TitleTracker::take_session_update() { return std::exchange(pending_, SessionIdUpdate{}); }

TerminalStatus scan_prompt(std::string_view since_input)
{
    std::string scanned = ascii_lower(tail_on_boundary(since_input, SCAN_BYTES));
    for (auto phrase : WAITING_PHRASES)
        if (contains(scanned, phrase))
            return TerminalStatus::waiting_input;
    return TerminalStatus::running;
}

bool codex_update_announced(std::string_view output)
{
    auto text = normalise_for_update_check(tail_on_boundary(output, SCAN_BYTES));
    for (auto phrase : CODEX_UPDATE_PHRASES)
        if (contains(text, phrase))
            return true;
    for (std::size_t i = FIRST_UPDATE_WAITING_PHRASE; i < WAITING_PHRASES.size(); ++i)
        if (contains(text, WAITING_PHRASES[i]))
            return true;
    // The bare words could come from any program, so they count only together with a text that
    // points to Codex.
    if (!contains(text, UPDATE_AVAILABLE))
        return false;
    for (auto source : CODEX_UPDATE_SOURCES)
        if (contains(text, source))
            return true;
    return false;
}

}  // namespace qm

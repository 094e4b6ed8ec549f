/*
 * Replays captured terminal output on a small in-memory terminal and returns the text that would
 * be left on it. The bytes are decoded to code points, and Renderer::run sends each one either to
 * character() or, after an ESC, to escape() and control_sequence(), which end in operation().
 * These change the active one of two screens, primary or alternate, each with its own cursor,
 * saved cursor and scroll region. Only the primary screen gathers scrollback. When the input ends,
 * text() joins scrollback and screen and trims blank space.
 */
#include "companion/terminal_screen.h"

#include "common/text.h"
#include "terminals/unicode_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

namespace qm::companion {

namespace {

using Line = std::u32string;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Sequence parameters can be as large as 64 bits allow, so cursor arithmetic saturates instead of
// wrapping: sub(3, 5) is 0 and add(MAX, 1) is MAX.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > MAX - b ? MAX : a + b; }
std::size_t clamp(std::uint64_t x, std::size_t low, std::size_t high)
{
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(x, low, high));
}

// Invalid UTF-8 is repaired before decoding. One element per character lets the parser look ahead
// by index.
std::u32string decode(std::string_view bytes)
{
    std::string text = is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out += next_code_point(text, pos);
    return out;
}

std::string trimmed_text(const Line& line)
{
    std::size_t end = line.size();
    while (end > 0 && is_white_space(line[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i)
        append_utf8(out, line[i]);
    return out;
}

bool is_blank(const std::string& line)
{
    std::size_t pos = 0;
    while (pos < line.size())
        if (!is_white_space(next_code_point(line, pos)))
            return false;
    return true;
}

// `lines` holds exactly `height` lines of `width` cells, and top <= bottom < height. The row stays
// inside the screen, but the column may equal the width, which means that the line is full and the
// next character wraps.
struct Screen {
    std::deque<Line> lines;
    std::deque<std::string> scrollback;
    std::size_t column = 0, row = 0, saved_column = 0, saved_row = 0, top = 0, bottom = 0;
};

class Renderer {
public:
    // Both sizes must be at least 1, since reset() computes height - 1; render_terminal_screen
    // makes sure of it.
    Renderer(std::size_t width, std::size_t height) : width_(width), height_(height)
    {
        reset(primary_);
        reset(alternate_);
    }

    void run(const std::u32string& text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            char32_t c = text[i];
            if (c != 0x1B) {
                character(c);
                ++i;
                continue;
            }
            // An ESC as the last character has nothing after it to interpret, so rendering ends
            // with the screen as it stands. The same happens when a control sequence is cut off.
            if (i + 1 >= text.size())
                return;
            auto consumed = escape(text, i);
            if (!consumed)
                return;
            i = *consumed;
        }
    }

    std::string text() const
    {
        const Screen& screen = active();
        // Scrollback comes first because its lines left the top of the screen earlier. The
        // alternate screen's scrollback is empty, as scroll_up saves lines only for the primary
        // one.
        std::vector<std::string> lines(screen.scrollback.begin(), screen.scrollback.end());
        for (const auto& line : screen.lines)
            lines.push_back(trimmed_text(line));
        // The limit covers scrollback and screen together, and the oldest lines are the ones
        // dropped.
        if (lines.size() > SCREEN_SCROLLBACK_LINES)
            lines.erase(lines.begin(), lines.end() - SCREEN_SCROLLBACK_LINES);
        std::size_t first = 0, last = lines.size();
        while (first < last && is_blank(lines[first]))
            ++first;
        while (last > first && is_blank(lines[last - 1]))
            --last;
        std::string out;
        std::size_t blanks = 0;
        bool any = false;
        for (std::size_t i = first; i < last; ++i) {
            if (is_blank(lines[i])) {
                // At most two blank lines in a row are kept: a line, four blanks and another line
                // come out with two blanks between them.
                if (++blanks > 2)
                    continue;
            } else {
                blanks = 0;
            }
            if (any)
                out += '\n';
            out += lines[i];
            any = true;
        }
        return out;
    }

private:
    Screen& active() { return alternate_active_ ? alternate_ : primary_; }
    const Screen& active() const { return alternate_active_ ? alternate_ : primary_; }

    Line blank_line() const { return Line(width_, U' '); }

    void reset(Screen& screen)
    {
        screen = Screen{};
        screen.lines.assign(height_, blank_line());
        screen.bottom = height_ - 1;
    }

    void scroll_up(std::uint64_t n)
    {
        Screen& s = active();
        for (std::uint64_t k = 0; k < n; ++k) {
            // The top line is moved out before its slot is erased, because it may still be needed
            // for the scrollback. After the erase the deque is one line shorter, so inserting at
            // `bottom` puts the blank line on the region's last row and leaves the lines below it
            // in place.
            Line removed = std::move(s.lines[s.top]);
            s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(s.top));
            s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(s.bottom), blank_line());
            // Only lines leaving the very top of the primary screen become history. With a region
            // that starts lower, the removed line is lost.
            if (s.top == 0 && !alternate_active_) {
                s.scrollback.push_back(trimmed_text(removed));
                if (s.scrollback.size() > SCREEN_SCROLLBACK_LINES)
                    s.scrollback.pop_front();
            }
        }
    }

    void scroll_down(std::uint64_t n)
    {
        Screen& s = active();
        for (std::uint64_t k = 0; k < n; ++k) {
            // The bottom line is removed before the blank one goes in at the top, which keeps the
            // number of lines constant. Nothing goes to the scrollback.
            s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(s.bottom));
            s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(s.top), blank_line());
        }
    }

    void line_feed()
    {
        Screen& s = active();
        // On the region's last row the content moves up and the cursor stays where it is.
        if (s.row >= s.bottom)
            scroll_up(1);
        else
            ++s.row;
    }

    void put(char32_t c)
    {
        Screen& s = active();
        // Wrapping waits until another character arrives. At width 3, "abc" leaves the column at
        // 3, and only a following "d" moves to the next line, so a line that fits exactly creates
        // no empty line after it.
        if (s.column >= width_) {
            s.column = 0;
            line_feed();
        }
        s.lines[s.row][s.column] = c;
        ++s.column;
    }

    void character(char32_t c)
    {
        Screen& s = active();
        switch (c) {
        case 0x08: s.column = s.column > 0 ? s.column - 1 : 0; return;
        // Tab stops stand at every eighth column: from 3 to 8, from 8 to 16, but not beyond the
        // last column. Cells in between are left untouched.
        case 0x09: s.column = std::min((s.column / 8 + 1) * 8, width_ - 1); return;
        case 0x0A:
        case 0x0B:
        case 0x0C: line_feed(); return;
        case 0x0D: s.column = 0; return;
        default: break;
        }
        if (c < 0x20 || c == 0x7F)
            return;
        put(c);
        // Remembered for the repeat operation; control characters return earlier and do not change
        // it.
        last_ = c;
    }

    // The position after the sequence that starts at the ESC at `i`; none
    // when the text ends inside it.
    std::optional<std::size_t> escape(const std::u32string& text, std::size_t i)
    {
        Screen& s = active();
        char32_t x = text[i + 1];
        switch (x) {
        case U'7': s.saved_column = s.column, s.saved_row = s.row; return i + 2;
        case U'8': s.column = s.saved_column, s.row = s.saved_row; return i + 2;
        case U'D': line_feed(); return i + 2;
        case U'E': s.column = 0, line_feed(); return i + 2;
        case U'M':
            // The reverse of a line feed: on the region's top row the content moves down instead
            // of the cursor moving up.
            if (s.row == s.top)
                scroll_down(1);
            else
                s.row = std::max(s.row > 0 ? s.row - 1 : 0, s.top);
            return i + 2;
        case U'c':
            reset(primary_);
            reset(alternate_);
            alternate_active_ = false;
            return i + 2;
        case U'P':
        case U']':
        case U'^':
        case U'_':
            // These strings carry data such as window titles, not screen text, so they are skipped
            // up to BEL or ESC backslash. Without an end mark the rest of the output is swallowed.
            for (std::size_t k = i + 2; k < text.size(); ++k) {
                if (text[k] == 0x07)
                    return k + 1;
                if (text[k] == 0x1B && k + 1 < text.size() && text[k + 1] == U'\\')
                    return k + 2;
            }
            return text.size();
        case U'[': return control_sequence(text, i + 2);
        case U'(':
        case U')':
        case U'*':
        // A character set selection such as ESC ( B has one more character, which must be skipped
        // or it would be printed. The minimum covers text that ends before it.
        case U'+': return std::min(i + 3, text.size());
        default: return i + 2;
        }
    }

    std::optional<std::size_t> control_sequence(const std::u32string& text, std::size_t start)
    {
        std::size_t end = start;
        // Parameters run up to the final character, which lies between 0x40 and 0x7E and names the
        // operation.
        while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E))
            ++end;
        if (end >= text.size())
            return std::nullopt;
        std::u32string parameters = text.substr(start, end - start);
        bool is_private = !parameters.empty() && parameters.front() == U'?';
        if (is_private)
            parameters.erase(0, 1);
        // Other marker characters are removed so that the numbers behind them can still be read;
        // only a leading "?" is remembered.
        std::erase_if(parameters, [](char32_t c) { return c == U'<' || c == U'=' || c == U'>' || c == U'!'; });
        std::vector<std::uint64_t> values;
        if (!parameters.empty()) {
            std::size_t piece_start = 0;
            // The loop goes one step past the end to store the last piece. "2;10" gives 2 and 10,
            // "5;" gives 5 and 0, and an empty parameter text gives no values at all.
            for (std::size_t k = 0; k <= parameters.size(); ++k)
                if (k == parameters.size() || parameters[k] == U';') {
                    values.push_back(number(parameters.substr(piece_start, k - piece_start)));
                    piece_start = k + 1;
                }
        }
        operation(text[end], values, is_private);
        return end + 1;
    }

    // Anything that is not a plain decimal number reads as 0, which most operations treat as the
    // default.
    static std::uint64_t number(std::u32string_view piece)
    {
        if (!piece.empty() && piece.front() == U'+')
            piece.remove_prefix(1);
        if (piece.empty())
            return 0;
        std::uint64_t value = 0;
        for (char32_t c : piece) {
            if (c < U'0' || c > U'9')
                return 0;
            std::uint64_t digit = c - U'0';
            // Tested before multiplying, because the overflow could not be recognised afterwards.
            // A number too large for 64 bits becomes 0.
            if (value > (MAX - digit) / 10)
                return 0;
            value = value * 10 + digit;
        }
        return value;
    }

    void blank(Line& line, std::size_t from, std::size_t to)
    {
        for (std::size_t k = from; k < to && k < width_; ++k)
            line[k] = U' ';
    }

    void operation(char32_t final, const std::vector<std::uint64_t>& values, bool is_private)
    {
        Screen& s = active();
        std::uint64_t p1 = values.size() > 0 ? values[0] : 0;
        std::uint64_t p2 = values.size() > 1 ? values[1] : 0;
        // A missing or zero count means 1. Erasing, positioning and the scroll region use p1
        // itself, where 0 has its own meaning.
        std::uint64_t n = p1 == 0 ? 1 : p1;
        std::size_t region = s.bottom - s.top + 1;
        Line& line = s.lines[s.row];
        switch (final) {
        case U'@': {
            // The count is limited to the cells right of the cursor, and resize then drops what
            // was pushed out. At width 5, inserting 2 in "abcde" at column 1 gives "a  bc".
            std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, sub(width_, s.column)));
            line.insert(std::min(s.column, line.size()), count, U' ');
            line.resize(width_);
            break;
        }
        case U'A': s.row = clamp(sub(s.row, n), s.top, s.bottom); break;
        case U'B': s.row = clamp(add(s.row, n), s.top, s.bottom); break;
        // The column ends at the last cell at most, so a move also cancels a pending wrap.
        case U'C': s.column = clamp(add(s.column, n), 0, width_ - 1); break;
        case U'D': s.column = clamp(sub(s.column, n), 0, width_ - 1); break;
        case U'E': s.row = clamp(add(s.row, n), s.top, s.bottom), s.column = 0; break;
        case U'F': s.row = clamp(sub(s.row, n), s.top, s.bottom), s.column = 0; break;
        case U'G':
        case U'`': s.column = clamp(n - 1, 0, width_ - 1); break;
        case U'H':
        case U'f':
            // Positions count from 1 and refer to the whole screen, not the region: parameters 3;5
            // give row 2 and column 4, while 0 and 1 both mean the first.
            s.row = clamp(sub(p1, 1), 0, height_ - 1);
            s.column = clamp(sub(p2, 1), 0, width_ - 1);
            break;
        case U'J':
            if (p1 == 1) {
                for (std::size_t r = 0; r < s.row; ++r)
                    s.lines[r] = blank_line();
                // The cursor's own cell is erased too. The minimum handles a full line, where the
                // column stands one past the last cell.
                blank(line, 0, std::min(s.column, width_ - 1) + 1);
            } else if (p1 == 2 || p1 == 3) {
                for (auto& l : s.lines)
                    l = blank_line();
                if (p1 == 3)
                    s.scrollback.clear();
            } else {
                blank(line, s.column, width_);
                for (std::size_t r = s.row + 1; r < height_; ++r)
                    s.lines[r] = blank_line();
            }
            break;
        case U'K':
            if (p1 == 1)
                blank(line, 0, std::min(s.column, width_ - 1) + 1);
            else if (p1 == 2)
                line = blank_line();
            else
                blank(line, s.column, width_);
            break;
        case U'L':
            // More insertions than the region has lines change nothing more.
            if (s.top <= s.row && s.row <= s.bottom)
                for (std::uint64_t k = 0, count = std::min<std::uint64_t>(n, region); k < count; ++k) {
                    // Removing the region's bottom line before inserting at the cursor keeps the
                    // lines below the region where they are.
                    s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(s.bottom));
                    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(s.row), blank_line());
                }
            break;
        case U'M':
            if (s.top <= s.row && s.row <= s.bottom)
                for (std::uint64_t k = 0, count = std::min<std::uint64_t>(n, region); k < count; ++k) {
                    // The order is reversed here: the cursor's line goes, the lines beneath it
                    // move up, and a blank one fills the region's end.
                    s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(s.row));
                    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(s.bottom), blank_line());
                }
            break;
        case U'P': {
            std::size_t from = std::min(s.column, width_);
            // The end is capped at the width, and resize refills the line with spaces. At width 5,
            // deleting 2 from "abcde" at column 1 gives "ade" and two spaces.
            std::size_t to = clamp(add(s.column, n), 0, width_);
            line.erase(from, to - from);
            line.resize(width_, U' ');
            break;
        }
        case U'S':
            // Past the region and the whole scrollback, further scrolls
            // only push blank lines through a blank scrollback.
            scroll_up(std::min<std::uint64_t>(n, region + SCREEN_SCROLLBACK_LINES + 1));
            break;
        case U'T': scroll_down(std::min<std::uint64_t>(n, region)); break;
        case U'X': blank(line, s.column, clamp(add(s.column, n), 0, width_)); break;
        case U'b': repeat_last(n); break;
        case U'd': s.row = clamp(n - 1, 0, height_ - 1); break;
        case U'h':
            if (is_private && switches_screen(values)) {
                // The alternate screen starts empty each time it is entered. The primary keeps its
                // content and cursor, and they are back as soon as the flag is cleared.
                reset(alternate_);
                alternate_active_ = true;
            }
            break;
        case U'l':
            if (is_private && switches_screen(values))
                alternate_active_ = false;
            break;
        case U'r': {
            std::uint64_t b = values.size() > 1 && p2 != 0 ? p2 : height_;
            s.top = clamp(sub(p1, 1), 0, height_ - 1);
            // The bottom cannot lie above the top, so the region has at least one line, which the
            // scrolling code needs. With height 5, parameters 2;4 give rows 1 to 3, and the cursor
            // goes to the start of row 1.
            s.bottom = clamp(sub(b, 1), s.top, height_ - 1);
            s.column = 0;
            s.row = s.top;
            break;
        }
        case U's': s.saved_column = s.column, s.saved_row = s.row; break;
        case U'u': s.column = s.saved_column, s.row = s.saved_row; break;
        default: break;
        }
    }

    // Puts the last printed character n times. Once the screen and the
    // whole scrollback hold nothing but it, each further `width` puts leave
    // everything as it was, so only the remainder is put.
    void repeat_last(std::uint64_t n)
    {
        std::uint64_t filled = static_cast<std::uint64_t>(width_) * (height_ + SCREEN_SCROLLBACK_LINES + 2);
        // Keeping the remainder leaves the column where the full count would have put it: 3 puts
        // more than `filled` plus five whole widths are reduced to `filled` plus 3.
        if (n > filled)
            n = filled + (n - filled) % width_;
        for (std::uint64_t k = 0; k < n; ++k)
            put(last_);
    }

    static bool switches_screen(const std::vector<std::uint64_t>& values)
    {
        // These are the private modes for the alternate screen, and one of them anywhere in the
        // list is enough.
        return std::any_of(values.begin(), values.end(),
                           [](std::uint64_t v) { return v == 47 || v == 1047 || v == 1049; });
    }

    std::size_t width_;
    std::size_t height_;
    Screen primary_;
    Screen alternate_;
    bool alternate_active_ = false;
    // Starts as a space, so a repeat before anything was printed writes blanks.
    char32_t last_ = U' ';
};

}  // namespace

std::string render_terminal_screen(std::string_view output, std::size_t width, std::size_t height)
{
    // A size of 0 is raised to 1, because the renderer computes width - 1 and height - 1 and would
    // wrap around.
    Renderer renderer(std::max<std::size_t>(width, 1), std::max<std::size_t>(height, 1));
    renderer.run(decode(output));
    return renderer.text();
}

}  // namespace qm::companion

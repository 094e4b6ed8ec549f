#pragma once
// Prompt titles: a small model of the line the user types at an agent's
// first prompt, and the title that a submitted request becomes (the
// terminal's name).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The title of a submitted line, or none for slash commands, short answers
// and confirmations.
std::optional<std::string> derive_prompt_title(std::u32string_view line);

// true when `data` holds a character other than controls, white space and
// CSI sequences (something the user typed that shows).
bool has_visible_text(std::string_view data);

class PromptLineTracker {
public:
    static constexpr std::size_t MAX_LINE = 4'096;

    // Follows `data` (valid UTF-8) key by key. When a submitted line yields a
    // title, returns it and examines nothing further; tracking then ends.
    std::optional<std::string> feed(std::string_view data);

    const std::u32string& typed_line() const { return typed_line_; }
    std::size_t cursor() const { return cursor_; }
    bool dirty_line() const { return dirty_line_; }

private:
    // Handles one character; a title when it submitted one.
    std::optional<std::string> handle(char32_t c);
    void dispatch_escape(std::string_view sequence);
    void insert(char32_t c);
    std::optional<std::string> submit();

    std::u32string typed_line_;
    std::size_t cursor_ = 0;
    std::optional<std::string> escape_buffer_;
    bool in_string_ = false;
    bool previous_was_escape_ = false;
    bool bracketed_paste_ = false;
    bool dirty_line_ = false;
};

}  // namespace qm

#pragma once
// The screen a terminal shows now, as plain text: its retained output
// replayed through a small screen model (cursor movement, erasing,
// insertion and deletion, scrolling regions, the alternate screen),
// colours and other attributes dropped, with the lines that scrolled off
// before it. Every character takes one cell, whatever its display width.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::companion {

inline constexpr std::size_t SCREEN_SCROLLBACK_LINES = 320;

// `output` is the terminal's raw output (bytes that are not UTF-8 read as
// U+FFFD); `width` and `height` are at least 1.
std::string render_terminal_screen(std::string_view output, std::size_t width, std::size_t height);

}  // namespace qm::companion

#pragma once
// The dictation shortcut as the interface gives it: a list of key codes
// (16 Shift, 17 Control, 18 Alt, 91 Command, and the codes of ordinary keys).
// A list of modifiers only is watched by the hold monitor with a modifier
// mask; any other becomes the text of a global shortcut.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::voice {

// The default when nothing is stored: Control and Command held together.
inline const std::vector<std::uint32_t> DEFAULT_SHORTCUT_KEYS = {17, 91};
// The global shortcut used when a stored or default list cannot be one.
inline constexpr const char* FALLBACK_SHORTCUT = "CommandOrControl+Shift+Space";

// The modifier mask (platform/keyboard/hold_monitor.h) of a list of 1 to 3
// distinct modifier codes; none for any other list.
std::optional<std::uint32_t> modifier_mask_for_keys(const std::vector<std::uint32_t>& keys);

// The global shortcut's text, such as "Control+Shift+KeyA", or the message
// that says why the list cannot be one.
Result<std::string, std::string> accelerator_for_keys(const std::vector<std::uint32_t>& keys);

}  // namespace qm::voice

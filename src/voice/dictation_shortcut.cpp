/*
 * Turns a list of key codes into a modifier bit mask or into the text of a shortcut. Small lookup
 * tables translate single codes and give none for a code they do not know. Both public functions
 * take one to three codes, and no list satisfies both: the mask needs modifiers alone, the text
 * needs exactly one other key.
 */
#include "voice/dictation_shortcut.h"

#include "platform/keyboard/hold_monitor.h"

#include <algorithm>

namespace qm::voice {

namespace {

std::optional<std::uint32_t> modifier_flag(std::uint32_t code)
{
    switch (code) {
    case 16: return keyboard::SHIFT_MASK;
    case 17: return keyboard::CONTROL_MASK;
    case 18: return keyboard::ALTERNATE_MASK;
    case 91: return keyboard::COMMAND_MASK;
    default: return std::nullopt;
    }
}

// Must know the same codes as modifier_flag, or a list could pass as modifiers in one function and
// as an ordinary key in the other.
std::optional<std::string> modifier_name(std::uint32_t code)
{
    switch (code) {
    case 16: return "Shift";
    case 17: return "Control";
    case 18: return "Alt";
    case 91: return "Command";
    default: return std::nullopt;
    }
}

std::optional<std::string> key_name(std::uint32_t code)
{
    switch (code) {
    case 8: return "Backspace";
    case 9: return "Tab";
    case 13: return "Enter";
    case 32: return "Space";
    case 33: return "PageUp";
    case 34: return "PageDown";
    case 35: return "End";
    case 36: return "Home";
    case 37: return "ArrowLeft";
    case 38: return "ArrowUp";
    case 39: return "ArrowRight";
    case 40: return "ArrowDown";
    case 46: return "Delete";
    default: break;
    }
    if (code >= 48 && code <= 57)
        return "Digit" + std::string(1, static_cast<char>('0' + (code - 48)));
    if (code >= 65 && code <= 90)
        return "Key" + std::string(1, static_cast<char>('A' + (code - 65)));
    // Code 112 gives F1 and code 135 gives F24.
    if (code >= 112 && code <= 135)
        return "F" + std::to_string(code - 111);
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> modifier_mask_for_keys(const std::vector<std::uint32_t>& keys)
{
    if (keys.empty() || keys.size() > 3)
        return std::nullopt;
    std::uint32_t mask = 0;
    for (auto code : keys) {
        auto flag = modifier_flag(code);
        // A repeated modifier finds its bit already set, so {17, 17} is refused while {17, 91}
        // gives the Control and Command bits together.
        if (!flag || (mask & *flag))
            return std::nullopt;
        mask |= *flag;
    }
    return mask;
}

Result<std::string, std::string> accelerator_for_keys(const std::vector<std::uint32_t>& keys)
{
    if (keys.empty() || keys.size() > 3)
        return tl::unexpected(std::string("Choose one key, or up to two modifiers and a key."));
    std::string modifiers;
    std::vector<std::uint32_t> seen;
    std::optional<std::uint32_t> key;
    for (auto code : keys) {
        if (auto name = modifier_name(code)) {
            if (std::find(seen.begin(), seen.end(), code) != seen.end())
                return tl::unexpected(std::string("Choose distinct shortcut keys."));
            seen.push_back(code);
            // Modifiers keep the order of the list, and the key goes last wherever it stood: {65,
            // 17} gives "Control+KeyA", and {16, 17, 65} gives "Shift+Control+KeyA".
            modifiers += *name + "+";
        } else if (key) {
            // An ordinary key listed twice also ends here.
            return tl::unexpected(std::string("Choose only one nonmodifier key."));
        } else {
            key = code;
        }
    }
    if (!key)
        return tl::unexpected(std::string("Choose a nonmodifier key."));
    auto name = key_name(*key);
    if (!name)
        return tl::unexpected(std::string("That key cannot be a global recording shortcut."));
    return modifiers + *name;
}

}  // namespace qm::voice

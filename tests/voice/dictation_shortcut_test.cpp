/*
 * Checks how a list of key codes becomes a recording shortcut. Lists of modifiers alone go through
 * modifier_mask_for_keys, while lists with one ordinary key go through accelerator_for_keys, which
 * gives a text or a message for the user. The last test passes such texts to the keyboard layer's
 * parser, which must accept their spelling.
 */
#include "platform/keyboard/global_shortcut.h"
#include "platform/keyboard/hold_monitor.h"
#include "voice/dictation_shortcut.h"

#include <gtest/gtest.h>

namespace qm::voice {
namespace {

using Keys = std::vector<std::uint32_t>;

TEST(DictationShortcut, ModifierOnlyListsGiveTheirMask)
{
    struct Case {
        Keys keys;
        std::optional<std::uint32_t> mask;
    };
    // One to three distinct modifiers give a mask. An empty list, all four modifiers, a repeat or
    // an ordinary key gives none.
    const Case cases[] = {
        {{17, 91}, keyboard::CONTROL_MASK | keyboard::COMMAND_MASK},
        {{16}, keyboard::SHIFT_MASK},
        {{16, 17, 18}, keyboard::SHIFT_MASK | keyboard::CONTROL_MASK | keyboard::ALTERNATE_MASK},
        {{}, std::nullopt},
        {{16, 17, 18, 91}, std::nullopt},
        {{17, 17}, std::nullopt},
        {{17, 65}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifier_mask_for_keys(c.keys), c.mask) << c.keys.size();
}

TEST(DictationShortcut, OtherListsBecomeShortcutTextsOrSayWhyNot)
{
    struct Case {
        Keys keys;
        std::string expected;
        bool ok;
    };
    // Modifiers keep the order of the list. Codes 112 to 135 span F1 to F24, so 136 is just past
    // the end. Four keys are refused for their number before anything else is said about them.
    const Case cases[] = {
        {{17, 16, 65}, "Control+Shift+KeyA", true},
        {{32}, "Space", true},
        {{91, 57}, "Command+Digit9", true},
        {{18, 135}, "Alt+F24", true},
        {{112}, "F1", true},
        {{40}, "ArrowDown", true},
        {{}, "Choose one key, or up to two modifiers and a key.", false},
        {{16, 17, 18, 65}, "Choose one key, or up to two modifiers and a key.", false},
        {{17, 17, 65}, "Choose distinct shortcut keys.", false},
        {{65, 66}, "Choose only one nonmodifier key.", false},
        {{17, 16}, "Choose a nonmodifier key.", false},
        {{17, 136}, "That key cannot be a global recording shortcut.", false},
        {{187}, "That key cannot be a global recording shortcut.", false},
    };
    for (const auto& c : cases) {
        auto text = accelerator_for_keys(c.keys);
        ASSERT_EQ(text.has_value(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? *text : text.error(), c.expected);
    }
}

// Every text the list form can give is one the X layer can grab.
TEST(DictationShortcut, EveryShortcutTextIsOneTheDesktopCanGrab)
{
    // Codes that give no text, such as 17, which repeats a modifier, are passed over.
    for (std::uint32_t code = 0; code < 256; ++code) {
        auto text = accelerator_for_keys({17, 18, code});
        if (text) {
            EXPECT_TRUE(keyboard::parse_shortcut(*text)) << *text;
        }
    }
    EXPECT_TRUE(keyboard::parse_shortcut(FALLBACK_SHORTCUT));
    EXPECT_FALSE(keyboard::parse_shortcut("Control+Hyper+KeyA"));
    EXPECT_FALSE(keyboard::parse_shortcut("Control+F25"));
    EXPECT_FALSE(keyboard::parse_shortcut("Control+"));
}

}  // namespace
}  // namespace qm::voice

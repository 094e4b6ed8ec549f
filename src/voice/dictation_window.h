#pragma once
// The dictation window: a small floating pill (label "dictation", page
// "dictation.html") that records while the user holds the recording
// shortcut, grows into a panel, and docks into the main window. This is
// the body of `phase_voice_window`: opening and placing the pill, showing,
// hiding, docking, expanding and collapsing it, installing the recording
// shortcut, and what happens when the window moves or is destroyed.
//
// Window calls go through the window shell, so any back end (and the
// headless one in tests) carries them out; the keyboard and the stored
// preferences are given as functions, so tests can stand in for them.

#include "common/result.h"
#include "voice/voice_service.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {
class WindowShell;
}

namespace qm::voice {

inline constexpr const char* DICTATION_LABEL = "dictation";
inline constexpr const char* DICTATION_MAIN_LABEL = "main";
// To the pill: the recording shortcut went down ("pressed") or up
// ("released").
inline constexpr const char* DICTATION_HOLD_EVENT = "dictation-hold";
// To the main window: whether the pill exists, and whether it is docked.
inline constexpr const char* DICTATION_OPEN_EVENT = "dictation-open";
inline constexpr const char* DICTATION_DOCKED_EVENT = "dictation-docked";
inline constexpr double PANEL_WIDTH = 800;
inline constexpr double PANEL_HEIGHT = 560;
inline constexpr double PILL_RADIUS = 20;
inline constexpr double PANEL_RADIUS = 12;

// Reports a shortcut going down (true) and coming up (false).
using HoldReport = std::function<void(bool pressed)>;

struct DictationKeyboard {
    // Watches a set of modifier keys held together (mask as in
    // platform/keyboard/hold_monitor.h).
    std::function<Result<std::unique_ptr<ShortcutHandle>, std::string>(std::uint32_t mask, HoldReport report)>
        start_hold_monitor;
    // Registers a global shortcut by its text ("Control+Shift+KeyA").
    std::function<Result<std::unique_ptr<ShortcutHandle>, std::string>(const std::string& text, HoldReport report)>
        register_shortcut;
};

// The X display's keyboard: the hold monitor and global shortcuts.
DictationKeyboard x11_dictation_keyboard();

// Stored preferences by `runtime_meta` key; errors are the store's text.
struct DictationPreferences {
    std::function<Result<std::optional<std::string>, std::string>(std::string_view key)> read;
    std::function<Result<void, std::string>(std::string_view key, std::string_view value)> write;
};

// An event to the web views of one window.
using DictationEmitter =
    std::function<void(std::string_view label, std::string_view event, boost::json::value payload)>;

// Managed next to the VoiceService.
struct DictationServices {
    DictationPreferences preferences;
    DictationKeyboard keyboard;
    DictationEmitter emit;
};

// Runs one operation of `phase_voice_window`; the error is the message for
// the user interface.
Result<void, std::string> run_dictation_operation(shell::WindowShell& shell, const std::shared_ptr<VoiceService>& voice,
                                                  const std::shared_ptr<const DictationServices>& services,
                                                  std::string_view operation,
                                                  const std::optional<std::vector<std::uint32_t>>& keys);

// Stops the hold monitor and unregisters the global shortcut.
void stop_dictation_shortcuts(VoiceService& voice);

// What the window's destruction does: the shortcuts stop, `docked` is
// cleared, the main window hears that dictation is closed and undocked,
// and the speech worker stops.
void handle_dictation_destroyed(VoiceService& voice, const DictationServices& services);

// The stored pill position ({"x":…,"y":…}, or an array of two integers);
// none for anything else.
std::optional<PillPosition> parse_pill_position(std::string_view text);
// The stored key list (a JSON array of unsigned 32-bit numbers); none for
// anything else.
std::optional<std::vector<std::uint32_t>> parse_shortcut_keys(std::string_view text);

}  // namespace qm::voice

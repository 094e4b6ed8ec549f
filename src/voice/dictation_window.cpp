/*
 * Carries out named operations on a floating window that switches between a small pill and a
 * larger panel. run_dictation_operation checks whether the window exists and passes the work to
 * helpers that drive the window shell. State that outlasts a call, namely the expanded and docked
 * flags, the pill position and the shortcut handles, sits in the VoiceService, and the position
 * and key list are also kept as preferences. A shortcut is stopped by destroying its handle. Where
 * both shortcut locks are held, shortcut_mutex is taken before monitor_mutex.
 */
#include "voice/dictation_window.h"

#include "common/json/json_text.h"
#include "platform/keyboard/global_shortcut.h"
#include "platform/keyboard/hold_monitor.h"
#include "platform/shell/window_shell.h"
#include "storage/runtime_meta.h"
#include "voice/dictation_shortcut.h"
#include "voice/pill_placement.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <limits>

namespace qm::voice {

namespace {

namespace keys_meta = runtime_meta_keys;

constexpr const char* OPEN_FIRST = "Open dictation first.";
constexpr const char* UNKNOWN_ACTION = "Unknown dictation window action.";
constexpr const char* MAIN_UNAVAILABLE = "Quillmarrow window unavailable.";
constexpr const char* SHAPE_FAILED = "Could not shape the Voice window.";

// Hides the concrete keyboard object behind ShortcutHandle. It offers no operations: destroying
// the handle destroys the object, and that is how a shortcut is ended.
template <class Keyboard>
class KeyboardHandle final : public ShortcutHandle {
public:
    explicit KeyboardHandle(std::unique_ptr<Keyboard> keyboard) : keyboard_(std::move(keyboard)) {}

private:
    std::unique_ptr<Keyboard> keyboard_;
};

template <class Keyboard>
Result<std::unique_ptr<ShortcutHandle>, std::string> wrap(Result<std::unique_ptr<Keyboard>, std::string> started)
{
    if (!started)
        return tl::unexpected(started.error());
    return std::unique_ptr<ShortcutHandle>(std::make_unique<KeyboardHandle<Keyboard>>(std::move(*started)));
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are checked against the
// 32-bit range. 2147483648 gives none, and so does a number with a fraction such as 10.5.
std::optional<std::int32_t> int32_of(const boost::json::value& value)
{
    if (value.is_int64()) {
        auto v = value.get_int64();
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(v);
    } else if (value.is_uint64()) {
        auto v = value.get_uint64();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

// The member names must match those parse_pill_position looks up.
std::string pill_position_text(PillPosition position)
{
    return to_json_text(boost::json::object{{"x", position.x}, {"y", position.y}});
}

void emit_to(const DictationServices& services, std::string_view label, std::string_view event,
             boost::json::value payload)
{
    // An unset emitter drops the event silently, and callers carry on as if it had been sent.
    if (services.emit)
        services.emit(label, event, std::move(payload));
}

void emit_hold(const DictationServices& services, bool pressed)
{
    emit_to(services, DICTATION_LABEL, DICTATION_HOLD_EVENT, pressed ? "pressed" : "released");
}

// Turns the shell's plain false into an error text, so that callers can use TRY on it.
Result<void, std::string> window_call(bool done)
{
    if (!done)
        return tl::unexpected("window `" + std::string(DICTATION_LABEL) + "` not found");
    return {};
}

Result<void, std::string> shape(shell::WindowShell& shell, double radius)
{
    if (auto shaped = shell.round_window_corners(DICTATION_LABEL, radius); !shaped) {
        // The shell's own error is passed on only if the window is gone; a window that exists but
        // could not be shaped gives the fixed message.
        if (!shell.has_window(DICTATION_LABEL))
            return tl::unexpected(shaped.error());
        return tl::unexpected(std::string(SHAPE_FAILED));
    }
    return {};
}

// The pill's moves (while it is not the panel) are remembered; its
// destruction ends what it started.
void attach_window_events(shell::WindowShell& shell, const std::shared_ptr<VoiceService>& voice,
                          const std::shared_ptr<const DictationServices>& services)
{
    // The listener does not keep the voice service alive and ignores events once it is gone. The
    // services are captured as a shared pointer and live at least as long as the listener.
    std::weak_ptr<VoiceService> weak_voice = voice;
    auto listened = shell.listen_to_window(DICTATION_LABEL, [weak_voice, services](const shell::WindowEvent& event) {
        auto voice = weak_voice.lock();
        if (!voice)
            return;
        if (event.kind == shell::WindowEvent::Kind::Destroyed)
            return handle_dictation_destroyed(*voice, *services);
        // While the panel is open its position must not replace the pill's, because collapse moves
        // the window back to the remembered one.
        if (voice->expanded.load())
            return;
        PillPosition position{event.position.x, event.position.y};
        voice->set_pill_position(position);
        // A listener has no caller to return an error to, so a failed write is only logged. The
        // position in memory is already updated by then.
        if (auto written = services->preferences.write(keys_meta::DICTATION_PILL_POSITION,
                                                       pill_position_text(position));
            !written)
            std::fprintf(stderr, "Could not save dictation position: %s\n", written.error().c_str());
    });
    if (!listened)
        std::fprintf(stderr, "Could not watch the Voice window: %s\n", listened.error().c_str());
}

Result<void, std::string> create_and_place(shell::WindowShell& shell, const std::shared_ptr<VoiceService>& voice,
                                           const std::shared_ptr<const DictationServices>& services)
{
    shell::WindowConfig config;
    config.label = DICTATION_LABEL;
    config.url = "dictation.html";
    config.title = "Quillmarrow Voice";
    config.width = PILL_WIDTH;
    config.height = PILL_HEIGHT;
    config.resizable = false;
    config.maximizable = false;
    config.decorations = false;
    config.always_on_top = true;
    // The window stays hidden while it is shaped and placed; a later operation such as "ready"
    // shows it.
    config.visible = false;
    config.focus = false;
    config.shadow = false;
    config.transparent = true;
    config.background_color = shell::Rgba{26, 26, 26, 255};
    TRY(shell.create_window(config));
    // Before anything that can fail: however far the rest gets, destroying
    // the window stops what it started.
    attach_window_events(shell, voice, services);
    TRY(shape(shell, PILL_RADIUS));
    // A previous window may have been destroyed as a panel. Were the flag left set, the listener
    // would ignore the new pill's moves.
    voice->expanded.store(false);

    std::optional<PixelPoint> stored;
    // A failed read, a missing value and text that does not parse all leave the stored position
    // empty, and placing goes on without it.
    if (auto text = services->preferences.read(keys_meta::DICTATION_PILL_POSITION); text && *text)
        if (auto position = parse_pill_position(**text))
            stored = PixelPoint{position->x, position->y};

    if (!shell.has_window(DICTATION_MAIN_LABEL))
        return tl::unexpected(std::string(MAIN_UNAVAILABLE));
    // The main window is brought back before its geometry is read, since the pill is placed from
    // that geometry. A state that cannot be read is skipped, but a failed unminimize ends the
    // operation.
    if (auto state = shell.window_state(DICTATION_MAIN_LABEL); state && state->minimized)
        TRY(shell.unminimize_window(DICTATION_MAIN_LABEL));
    auto geometry = shell.window_geometry(DICTATION_MAIN_LABEL);
    if (!geometry)
        return tl::unexpected(geometry.error());
    std::optional<PixelRect> work_area;
    if (geometry->work_area)
        work_area = PixelRect{geometry->work_area->x, geometry->work_area->y, geometry->work_area->width,
                              geometry->work_area->height};
    const auto& inner = geometry->inner;
    auto placed = place_pill(PixelRect{inner.x, inner.y, inner.width, inner.height}, geometry->scale_factor, work_area,
                             stored);
    TRY(shell.set_outer_position(DICTATION_LABEL, shell::PhysicalPoint{placed.x, placed.y}));
    PillPosition position{placed.x, placed.y};
    // The position that place_pill chose replaces the stored one in memory and in the preferences.
    // Unlike in the listener, a failed write here is returned to the caller.
    voice->set_pill_position(position);
    TRY(services->preferences.write(keys_meta::DICTATION_PILL_POSITION, pill_position_text(position)));
    return {};
}

Result<void, std::string> expand(shell::WindowShell& shell, VoiceService& voice)
{
    // Set before the window is resized and centred, so that the listener does not record those
    // moves as the pill's position.
    voice.expanded.store(true);
    // Taken before centring, as the place collapse returns to. If it cannot be read, the
    // remembered one is cleared and collapse leaves the window where it is.
    if (auto position = shell.outer_position(DICTATION_LABEL))
        voice.set_pill_position(PillPosition{position->x, position->y});
    else
        voice.set_pill_position(std::nullopt);
    TRY(shell.set_inner_size(DICTATION_LABEL, PANEL_WIDTH, PANEL_HEIGHT));
    TRY(shell.center_window(DICTATION_LABEL));
    TRY(shell.focus_window(DICTATION_LABEL));
    return shape(shell, PANEL_RADIUS);
}

Result<void, std::string> collapse(shell::WindowShell& shell, VoiceService& voice)
{
    TRY(shell.set_inner_size(DICTATION_LABEL, PILL_WIDTH, PILL_HEIGHT));
    if (auto position = voice.pill_position())
        TRY(shell.set_outer_position(DICTATION_LABEL, shell::PhysicalPoint{position->x, position->y}));
    // Cleared only after the resize and the move, so that moves reported during them are not
    // saved. If either fails, the window still counts as expanded.
    voice.expanded.store(false);
    return shape(shell, PILL_RADIUS);
}

// Picks the key list from the argument, else the stored preference, else the default. Modifiers
// alone start a hold monitor; any other list becomes a global shortcut. The new one is started
// before the old one is released, so a failed start leaves the earlier shortcut working.
Result<void, std::string> install_shortcut(VoiceService& voice,
                                           const std::shared_ptr<const DictationServices>& services,
                                           const std::optional<std::vector<std::uint32_t>>& keys)
{
    std::vector<std::uint32_t> list = DEFAULT_SHORTCUT_KEYS;
    if (keys) {
        list = *keys;
    } else if (auto text = services->preferences.read(keys_meta::DICTATION_SHORTCUT); text && *text) {
        if (auto stored = parse_shortcut_keys(**text))
            list = std::move(*stored);
    }

    auto mask = modifier_mask_for_keys(list);
    std::string accelerator;
    if (!mask) {
        auto text = accelerator_for_keys(list);
        // An unusable list is an error only if the caller gave it. Given {65, 66}, the call fails
        // because there are two ordinary keys; the same list read from the preferences leads to
        // the fallback shortcut.
        if (!text && keys)
            return tl::unexpected(text.error());
        accelerator = text ? *text : std::string(FALLBACK_SHORTCUT);
    }

    // The callback ends up inside a handle, and a weak pointer keeps that handle from prolonging
    // the life of the services. A report that comes after they are gone is dropped.
    std::weak_ptr<const DictationServices> weak_services = services;
    HoldReport report = [weak_services](bool pressed) {
        if (auto services = weak_services.lock())
            emit_hold(*services, pressed);
    };

    // Held to the end of the function, so that two installations cannot interleave. monitor_mutex
    // is held only around the access to the monitor handle.
    std::lock_guard shortcut_lock(voice.shortcut_mutex);
    if (mask) {
        auto monitor = services->keyboard.start_hold_monitor(*mask, report);
        if (!monitor)
            return tl::unexpected(monitor.error());
        std::unique_ptr<ShortcutHandle> replaced;
        {
            std::lock_guard monitor_lock(voice.monitor_mutex);
            replaced = std::exchange(voice.hold_monitor, std::move(*monitor));
        }
        // The old monitor is destroyed after monitor_mutex is released, so its teardown does not
        // run under that lock.
        replaced.reset();
        // Only one kind of shortcut stays active, so a new monitor ends the global shortcut, and a
        // new global shortcut ends the monitor.
        voice.registered_shortcut.reset();
    } else if (!voice.registered_shortcut || voice.registered_shortcut->text != accelerator) {
        // Reached only when the text differs from the registered one. The comparison is literal,
        // so the same modifiers in another order count as a new shortcut.
        auto registered = services->keyboard.register_shortcut(accelerator, report);
        if (!registered)
            return tl::unexpected("Recording shortcut is unavailable: " + registered.error());
        // The earlier shortcut is released after the new one holds.
        auto replaced = std::exchange(voice.registered_shortcut,
                                      RegisteredShortcut{accelerator, std::move(*registered)});
        replaced.reset();
        std::unique_ptr<ShortcutHandle> monitor;
        {
            std::lock_guard monitor_lock(voice.monitor_mutex);
            monitor = std::move(voice.hold_monitor);
        }
    } else {
        // Locals are destroyed in reverse order, so declaring the handle before the lock frees the
        // mutex first and destroys the monitor second.
        std::unique_ptr<ShortcutHandle> monitor;
        std::lock_guard monitor_lock(voice.monitor_mutex);
        monitor = std::move(voice.hold_monitor);
    }

    // Only keys given by the caller are saved, and only once they are installed, so a refused list
    // does not replace the stored one. If the write fails, the call returns an error although the
    // new shortcut is already active.
    if (keys) {
        boost::json::array stored;
        for (auto key : *keys)
            stored.emplace_back(key);
        TRY(services->preferences.write(keys_meta::DICTATION_SHORTCUT, to_json_text(stored)));
    }
    return {};
}

}  // namespace

DictationKeyboard x11_dictation_keyboard()
{
    DictationKeyboard keyboard;
    keyboard.start_hold_monitor = [](std::uint32_t mask, HoldReport report) {
        return wrap(keyboard::HoldMonitor::start(mask, std::move(report)));
    };
    keyboard.register_shortcut = [](const std::string& text, HoldReport report) {
        return wrap(keyboard::GlobalShortcut::start(text, std::move(report)));
    };
    return keyboard;
}

std::optional<PillPosition> parse_pill_position(std::string_view text)
{
    auto value = parse_optional_json(std::string(text));
    if (!value)
        return std::nullopt;
    // Both pointers refer into the parsed value. They stay null for any other JSON shape, so the
    // single check below covers every mismatch, including an object with only one of the members.
    const boost::json::value* x = nullptr;
    const boost::json::value* y = nullptr;
    if (const auto* object = value->if_object()) {
        x = object->if_contains("x");
        y = object->if_contains("y");
    } else if (const auto* array = value->if_array(); array && array->size() == 2) {
        x = &(*array)[0];
        y = &(*array)[1];
    }
    if (!x || !y)
        return std::nullopt;
    auto px = int32_of(*x);
    auto py = int32_of(*y);
    if (!px || !py)
        return std::nullopt;
    return PillPosition{*px, *py};
}

std::optional<std::vector<std::uint32_t>> parse_shortcut_keys(std::string_view text)
{
    auto value = parse_optional_json(std::string(text));
    const auto* array = value ? value->if_array() : nullptr;
    if (!array)
        return std::nullopt;
    std::vector<std::uint32_t> keys;
    // One bad element refuses the whole list: [17, -1] gives none. An empty array gives an empty
    // list, not none, so install_shortcut then uses the fallback shortcut and not the default
    // keys.
    for (const auto& element : *array) {
        std::uint64_t key = 0;
        // The Boost.JSON parser yields the unsigned kind only for numbers too large for a signed
        // 64-bit integer, so ordinary key codes arrive through the signed branch.
        if (element.is_uint64())
            key = element.get_uint64();
        else if (element.is_int64() && element.get_int64() >= 0)
            key = static_cast<std::uint64_t>(element.get_int64());
        else
            return std::nullopt;
        if (key > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        keys.push_back(static_cast<std::uint32_t>(key));
    }
    return keys;
}

void stop_dictation_shortcuts(VoiceService& voice)
{
    // Each handle is moved out under its lock and destroyed after the lock is released. The two
    // locks are never held together here, so the order used in install_shortcut is not at risk.
    std::unique_ptr<ShortcutHandle> monitor;
    {
        std::lock_guard lock(voice.monitor_mutex);
        monitor = std::move(voice.hold_monitor);
    }
    monitor.reset();
    std::optional<RegisteredShortcut> shortcut;
    {
        std::lock_guard lock(voice.shortcut_mutex);
        shortcut = std::move(voice.registered_shortcut);
        // Moving from an optional leaves it engaged. Without the reset, install_shortcut would
        // still see a registered shortcut, one whose handle has been moved away.
        voice.registered_shortcut.reset();
    }
}

void handle_dictation_destroyed(VoiceService& voice, const DictationServices& services)
{
    {
        // Declared outside the locked block, so the shortcut is unregistered after the mutex is
        // free but before the steps below run.
        std::optional<RegisteredShortcut> shortcut;
        {
            std::lock_guard lock(voice.shortcut_mutex);
            shortcut = std::move(voice.registered_shortcut);
            voice.registered_shortcut.reset();
        }
    }
    {
        std::unique_ptr<ShortcutHandle> monitor;
        std::lock_guard lock(voice.monitor_mutex);
        monitor = std::move(voice.hold_monitor);
    }
    // Only docked is cleared here; the expanded flag is reset when the next window is created.
    voice.docked.store(false);
    emit_to(services, DICTATION_MAIN_LABEL, DICTATION_DOCKED_EVENT, false);
    emit_to(services, DICTATION_MAIN_LABEL, DICTATION_OPEN_EVENT, false);
    voice.stop_worker();
}

Result<void, std::string> run_dictation_operation(shell::WindowShell& shell, const std::shared_ptr<VoiceService>& voice,
                                                  const std::shared_ptr<const DictationServices>& services,
                                                  std::string_view operation,
                                                  const std::optional<std::vector<std::uint32_t>>& keys)
{
    bool exists = shell.has_window(DICTATION_LABEL);
    if (operation == "open")
        return exists ? window_call(shell.show_window(DICTATION_LABEL)) : create_and_place(shell, voice, services);
    // Destroying the window does no cleanup at this point; that follows from the Destroyed event
    // the listener receives.
    if (operation == "toggle")
        return exists ? shell.destroy_window(DICTATION_LABEL) : create_and_place(shell, voice, services);
    // Without a window these succeed and do nothing.
    if (operation == "hold-start" || operation == "hold-stop") {
        if (exists)
            emit_hold(*services, operation == "hold-start");
        return {};
    }
    if (operation == "dock-status") {
        emit_to(*services, DICTATION_MAIN_LABEL, DICTATION_OPEN_EVENT, exists);
        emit_to(*services, DICTATION_MAIN_LABEL, DICTATION_DOCKED_EVENT, voice->docked.load());
        return {};
    }

    // Everything below needs the window. Without one, even an unknown operation name gets this
    // message and not the one for unknown actions.
    if (!exists)
        return tl::unexpected(std::string(OPEN_FIRST));
    if (operation == "hide")
        return window_call(shell.hide_window(DICTATION_LABEL));
    if (operation == "ready") {
        TRY(window_call(shell.show_window(DICTATION_LABEL)));
        // Creating the window sends no event, so this is where the main window is told that
        // dictation is open.
        emit_to(*services, DICTATION_MAIN_LABEL, DICTATION_OPEN_EVENT, true);
        return {};
    }
    if (operation == "minimize") {
        TRY(window_call(shell.hide_window(DICTATION_LABEL)));
        // Set only once the window is hidden, so a failed hide does not report it as docked. The
        // "hide" operation leaves the flag alone.
        voice->docked.store(true);
        emit_to(*services, DICTATION_MAIN_LABEL, DICTATION_DOCKED_EVENT, true);
        return {};
    }
    if (operation == "restore") {
        TRY(window_call(shell.show_window(DICTATION_LABEL)));
        voice->docked.store(false);
        emit_to(*services, DICTATION_MAIN_LABEL, DICTATION_DOCKED_EVENT, false);
        return {};
    }
    if (operation == "expand")
        return expand(shell, *voice);
    if (operation == "collapse")
        return collapse(shell, *voice);
    if (operation == "shortcut")
        return install_shortcut(*voice, services, keys);
    // The stored key list is untouched, so a later "shortcut" without keys installs it again.
    if (operation == "shortcut-pause") {
        stop_dictation_shortcuts(*voice);
        return {};
    }
    return tl::unexpected(std::string(UNKNOWN_ACTION));
}

}  // namespace qm::voice

// The dictation window's operations on the headless back end, whose windows
// are records: what was created, where it was moved, how it is shaped. The
// keyboard stands in here as handles that note when they end (the real hold
// monitor and global shortcut are tested on Xvfb in tests/platform/keyboard
// and tests/e2e/dictation_e2e_test.cpp); the preferences are a map.

#include "voice/dictation_window.h"

#include "platform/shell/headless_shell.h"
#include "support/temp_dir.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

namespace qm::voice {
namespace {

using shell::HeadlessShell;
using shell::PhysicalPoint;

// One event sent through the services' emit callback. The payload is kept as serialized JSON, so a
// string payload is compared with its quotation marks.
struct Emitted {
    std::string label;
    std::string event;
    std::string payload;
    bool operator==(const Emitted&) const = default;
};

// Lets GoogleTest print a failed comparison readably, for example main:dictation-open=true.
std::ostream& operator<<(std::ostream& out, const Emitted& e)
{
    return out << e.label << ":" << e.event << "=" << e.payload;
}

// Shared by the fake keyboard's handles: which are alive.
struct KeyboardLog {
    std::mutex mutex;
    std::vector<std::string> started;
    // Handles created and not yet destroyed. A value of 2 would mean that a monitor and a
    // shortcut, or two of a kind, are held at once.
    int alive = 0;
    // While set, register_shortcut fails with this text.
    std::optional<std::string> refuse_shortcut;
    // The callback from the latest successful start; tests call it to play a key press (true) or
    // release (false).
    HoldReport last_report;
};

// Ties the life of a fake registration to the alive count, so a test can tell that a shortcut was
// released without asking the code under test.
class NotedHandle final : public ShortcutHandle {
public:
    explicit NotedHandle(std::shared_ptr<KeyboardLog> log) : log_(std::move(log))
    {
        std::lock_guard lock(log_->mutex);
        ++log_->alive;
    }
    ~NotedHandle() override
    {
        std::lock_guard lock(log_->mutex);
        --log_->alive;
    }

private:
    // Shared because the fixture drops keyboard_ before voice_, which may still own a handle whose
    // destructor needs the log.
    std::shared_ptr<KeyboardLog> log_;
};

// Sends operations through run() with one shell, one voice service and one set of services. The
// service callbacks write into the members at the end of the class and into the keyboard log, and
// the small accessors read those back under the matching mutex.
class DictationWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shell::HeadlessOptions options;
        options.data_dir = dir_.path() / "data";
        shell_ = std::make_unique<HeadlessShell>(options);
        // At scale 1.0 logical and physical pixels are equal, so the expected positions below need
        // no conversion.
        shell_->set_main_display(shell::DisplayArea{1280, 800, 1.0});
        // The pill is placed relative to this window, so opening it fails when this one is
        // missing.
        shell::WindowConfig main;
        main.label = "main";
        main.width = 1000;
        main.height = 700;
        ASSERT_TRUE(shell_->create_window(main));

        auto services = std::make_shared<DictationServices>();
        // A key that was not stored is a successful read of nullopt, not an error.
        services->preferences.read = [this](std::string_view key) -> Result<std::optional<std::string>, std::string> {
            std::lock_guard lock(mutex_);
            auto it = stored_.find(std::string(key));
            return it == stored_.end() ? std::nullopt : std::optional(it->second);
        };
        // A failing write returns before touching the map, so the earlier value stays.
        services->preferences.write = [this](std::string_view key,
                                             std::string_view value) -> Result<void, std::string> {
            std::lock_guard lock(mutex_);
            if (writes_fail_)
                return tl::unexpected(std::string("database is locked"));
            stored_[std::string(key)] = std::string(value);
            return {};
        };
        auto log = keyboard_;
        services->keyboard.start_hold_monitor =
            [log](std::uint32_t mask, HoldReport report) -> Result<std::unique_ptr<ShortcutHandle>, std::string> {
            {
                // The inner block must release this mutex before the handle is made: the
                // NotedHandle constructor locks it again, and std::mutex cannot be locked twice by
                // one thread.
                std::lock_guard lock(log->mutex);
                log->started.push_back("monitor " + std::to_string(mask));
                log->last_report = report;
            }
            return std::make_unique<NotedHandle>(log);
        };
        services->keyboard.register_shortcut =
            [log](const std::string& text, HoldReport report) -> Result<std::unique_ptr<ShortcutHandle>, std::string> {
            {
                // A refusal returns before anything is noted, so it leaves both the list of starts
                // and the last callback as they were.
                std::lock_guard lock(log->mutex);
                if (log->refuse_shortcut)
                    return tl::unexpected(*log->refuse_shortcut);
                log->started.push_back("shortcut " + text);
                log->last_report = report;
            }
            return std::make_unique<NotedHandle>(log);
        };
        services->emit = [this](std::string_view label, std::string_view event, boost::json::value payload) {
            std::lock_guard lock(mutex_);
            emitted_.push_back({std::string(label), std::string(event), boost::json::serialize(payload)});
        };
        // The member points to const, so the services are filled in through the local pointer
        // first.
        services_ = services;
    }

    // No keys and an empty list are different requests: without keys the stored list or the
    // default is used, while an empty list is taken as the user's choice and refused.
    Result<void, std::string> run(std::string_view operation, std::optional<std::vector<std::uint32_t>> keys = {})
    {
        return run_dictation_operation(*shell_, voice_, services_, operation, keys);
    }

    // For operations expected to fail. An unexpected success is reported here and returns an empty
    // text, so the caller's comparison fails too.
    std::string refusal(std::string_view operation, std::optional<std::vector<std::uint32_t>> keys = {})
    {
        auto done = run(operation, std::move(keys));
        EXPECT_FALSE(done) << operation;
        return done ? "" : done.error();
    }

    // Hands over the events and empties the list, so each call shows only what happened since the
    // previous one. Tests also call it just to discard the events of their preparation.
    std::vector<Emitted> take_events()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(emitted_, {});
    }

    std::optional<std::string> stored(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        auto it = stored_.find(key);
        return it == stored_.end() ? std::nullopt : std::optional(it->second);
    }

    void store(const std::string& key, const std::string& value)
    {
        std::lock_guard lock(mutex_);
        stored_[key] = value;
    }

    // Empties the list as it reads it, so a later check sees only new starts.
    std::vector<std::string> started()
    {
        std::lock_guard lock(keyboard_->mutex);
        return std::exchange(keyboard_->started, {});
    }

    int alive()
    {
        std::lock_guard lock(keyboard_->mutex);
        return keyboard_->alive;
    }

    // The dictation window must exist, as the result is dereferenced unchecked.
    PhysicalPoint pill_at() { return *shell_->outer_position(DICTATION_LABEL); }

    // Must stay ahead of voice_, whose initializer builds a path from it.
    testing::TempDir dir_;
    std::unique_ptr<HeadlessShell> shell_;
    std::shared_ptr<VoiceService> voice_ = std::make_shared<VoiceService>(
        dir_.path() / "voice", [](const std::string&) -> Result<void, std::string> { return {}; });
    std::shared_ptr<const DictationServices> services_;
    std::shared_ptr<KeyboardLog> keyboard_ = std::make_shared<KeyboardLog>();
    std::mutex mutex_;
    std::map<std::string, std::string> stored_;
    bool writes_fail_ = false;
    std::vector<Emitted> emitted_;
};

// Centred at the bottom of a 1000 x 700 main window at 0,0: x = 16 + (1000 - 164 - 16 - 16) / 2,
// y = 700 - 40 - 16.
constexpr PhysicalPoint DEFAULT_PILL{418, 644};

TEST_F(DictationWindowTest, OperationsThatNeedTheWindowRefuseWithoutIt)
{
    // Even an unknown action gets this message, because the missing window is noticed before the
    // name is judged. With a window open the same name is refused as unknown.
    for (const char* operation :
         {"hide", "ready", "minimize", "restore", "expand", "collapse", "shortcut", "shortcut-pause", "no-such-action"})
        EXPECT_EQ(refusal(operation), "Open dictation first.") << operation;
    // Holding without a window does nothing; the dock status tells the main window.
    EXPECT_TRUE(run("hold-start"));
    EXPECT_TRUE(run("hold-stop"));
    EXPECT_TRUE(take_events().empty());
    // Set by hand to show that dock-status reports the flag as it stands, without a window and
    // without creating one.
    voice_->docked = true;
    EXPECT_TRUE(run("dock-status"));
    EXPECT_EQ(take_events(),
              (std::vector<Emitted>{{"main", "dictation-open", "false"}, {"main", "dictation-docked", "true"}}));
    EXPECT_FALSE(shell_->has_window(DICTATION_LABEL));
}

TEST_F(DictationWindowTest, OpenMakesAHiddenRoundedPillPlacedAndRememberedAndReadyShowsIt)
{
    // Left set as if by an earlier panel. Opening must clear it, since moves made while expanded
    // are not remembered.
    voice_->expanded = true;
    ASSERT_TRUE(run("open"));
    auto state = shell_->window_state(DICTATION_LABEL);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->visible);
    EXPECT_EQ(shell_->corner_radius(DICTATION_LABEL), std::optional(20.0));
    EXPECT_FALSE(voice_->expanded);
    EXPECT_EQ(pill_at(), DEFAULT_PILL);
    // The computed default is saved at once, before anyone has moved the pill.
    EXPECT_EQ(stored("dictation_pill_position_v1"), std::optional<std::string>(R"({"x":418,"y":644})"));
    ASSERT_TRUE(voice_->pill_position());
    EXPECT_EQ(voice_->pill_position()->x, 418);
    // Creating the window is silent; the main window hears of it only when ready shows it.
    EXPECT_TRUE(take_events().empty());

    ASSERT_TRUE(run("ready"));
    EXPECT_TRUE(shell_->window_state(DICTATION_LABEL)->visible);
    EXPECT_EQ(take_events(), (std::vector<Emitted>{{"main", "dictation-open", "true"}}));
    EXPECT_EQ(refusal("no-such-action"), "Unknown dictation window action.");
}

TEST_F(DictationWindowTest, TheStoredPositionIsReadInEitherFormAndClamped)
{
    struct Case {
        const char* stored;
        PhysicalPoint expected;
    };
    // A position may be an object or a pair. Whole numbers out of reach are clamped: x -5000
    // becomes the margin 16, and y 99999 becomes 700 - 40 - 16 = 644. A fraction, a wrong count,
    // unreadable text or 3000000000, which is above the signed 32-bit limit of 2147483647, gives
    // the default place instead.
    const Case cases[] = {
        {R"({"x":100,"y":200})", {100, 200}},
        {"[120,220]", {120, 220}},
        {R"({"x":-5000,"y":99999})", {16, 644}},
        {R"({"x":1.5,"y":2})", DEFAULT_PILL},
        {R"({"x":3000000000,"y":2})", DEFAULT_PILL},
        {"[1,2,3]", DEFAULT_PILL},
        {"not json", DEFAULT_PILL},
    };
    for (const auto& c : cases) {
        store("dictation_pill_position_v1", c.stored);
        ASSERT_TRUE(run("open")) << c.stored;
        EXPECT_EQ(pill_at(), c.expected) << c.stored;
        // Toggle destroys the open window, so the next case creates a new one and reads the stored
        // position again.
        ASSERT_TRUE(run("toggle"));
        EXPECT_FALSE(shell_->has_window(DICTATION_LABEL));
    }
}

TEST_F(DictationWindowTest, MovesAreRememberedExceptWhileExpandedAndCollapseReturnsToThePill)
{
    ASSERT_TRUE(run("open"));
    // Moving the window through the shell plays the part of the user's drag; the window's own
    // handling then saves the position.
    ASSERT_TRUE(shell_->set_outer_position(DICTATION_LABEL, {300, 310}));
    EXPECT_EQ(stored("dictation_pill_position_v1"), std::optional<std::string>(R"({"x":300,"y":310})"));

    ASSERT_TRUE(run("expand"));
    EXPECT_TRUE(voice_->expanded);
    EXPECT_EQ(shell_->corner_radius(DICTATION_LABEL), std::optional(12.0));
    auto panel = shell_->window_geometry(DICTATION_LABEL);
    ASSERT_TRUE(panel);
    // The panel is centred on the display, not on the main window: x = (1280 - 800) / 2 = 240 and
    // y = (800 - 560) / 2 = 120.
    EXPECT_EQ(panel->inner, (shell::PhysicalRect{(1280 - 800) / 2, (800 - 560) / 2, 800, 560}));
    // The panel's place must not replace the pill's, because collapse goes back to the stored
    // 300,310.
    ASSERT_TRUE(shell_->set_outer_position(DICTATION_LABEL, {10, 10}));
    EXPECT_EQ(stored("dictation_pill_position_v1"), std::optional<std::string>(R"({"x":300,"y":310})"));

    ASSERT_TRUE(run("collapse"));
    EXPECT_FALSE(voice_->expanded);
    EXPECT_EQ(shell_->corner_radius(DICTATION_LABEL), std::optional(20.0));
    auto pill = shell_->window_geometry(DICTATION_LABEL);
    EXPECT_EQ(pill->inner, (shell::PhysicalRect{300, 310, 164, 40}));

    // A move whose position cannot be saved is still made.
    writes_fail_ = true;
    ASSERT_TRUE(shell_->set_outer_position(DICTATION_LABEL, {320, 330}));
    EXPECT_EQ(pill_at(), (PhysicalPoint{320, 330}));
}

TEST_F(DictationWindowTest, DockingTellsTheMainWindowAndOpenDoesNotUndock)
{
    ASSERT_TRUE(run("open"));
    ASSERT_TRUE(run("ready"));
    take_events();
    ASSERT_TRUE(run("minimize"));
    EXPECT_FALSE(shell_->window_state(DICTATION_LABEL)->visible);
    EXPECT_TRUE(voice_->docked);
    // On an existing window open only shows it again. The docked flag stays until restore or hide
    // clears it.
    ASSERT_TRUE(run("open"));
    EXPECT_TRUE(shell_->window_state(DICTATION_LABEL)->visible);
    EXPECT_TRUE(voice_->docked);
    ASSERT_TRUE(run("restore"));
    EXPECT_FALSE(voice_->docked);
    ASSERT_TRUE(run("hide"));
    EXPECT_FALSE(shell_->window_state(DICTATION_LABEL)->visible);
    EXPECT_FALSE(voice_->docked);
    // Three operations follow minimize, yet there is one further event: open leaves the flag
    // alone, restore clears it, and hide then finds nothing to change.
    EXPECT_EQ(take_events(),
              (std::vector<Emitted>{{"main", "dictation-docked", "true"}, {"main", "dictation-docked", "false"}}));
}

TEST_F(DictationWindowTest, TheShortcutIsAHoldMonitorOrAGlobalShortcutNeverBoth)
{
    ASSERT_TRUE(run("open"));
    // Nothing stored: Control and Command held together, nothing written.
    ASSERT_TRUE(run("shortcut"));
    // 1310720 is 262144 + 1048576, one bit for each of the two modifiers.
    EXPECT_EQ(started(), std::vector<std::string>{"monitor 1310720"});
    EXPECT_EQ(alive(), 1);
    EXPECT_FALSE(stored("dictation_shortcut_v1"));

    // Keys with an ordinary key: a global shortcut; the monitor stops; the keys are stored.
    ASSERT_TRUE(run("shortcut", std::vector<std::uint32_t>{17, 16, 65}));
    EXPECT_EQ(started(), std::vector<std::string>{"shortcut Control+Shift+KeyA"});
    // Still one handle, so the monitor was destroyed when the shortcut took over.
    EXPECT_EQ(alive(), 1);
    EXPECT_EQ(stored("dictation_shortcut_v1"), std::optional<std::string>("[17,16,65]"));
    ASSERT_TRUE(voice_->registered_shortcut);
    EXPECT_EQ(voice_->registered_shortcut->text, "Control+Shift+KeyA");

    // The same text is not registered again; the keys are still stored.
    store("dictation_shortcut_v1", "[]");
    // The stored list was emptied just before, so finding the keys there afterwards proves a fresh
    // write.
    ASSERT_TRUE(run("shortcut", std::vector<std::uint32_t>{17, 16, 65}));
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(stored("dictation_shortcut_v1"), std::optional<std::string>("[17,16,65]"));

    // The stored list is used without keys.
    ASSERT_TRUE(run("shortcut-pause"));
    EXPECT_EQ(alive(), 0);
    // Pausing must also forget the registered text; otherwise this equal text would be skipped as
    // already registered and nothing would start.
    ASSERT_TRUE(run("shortcut"));
    EXPECT_EQ(started(), std::vector<std::string>{"shortcut Control+Shift+KeyA"});

    // Modifiers only: the monitor, and the global shortcut is released.
    ASSERT_TRUE(run("shortcut", std::vector<std::uint32_t>{16, 18}));
    // 655360 is 131072 + 524288, again one bit for each modifier.
    EXPECT_EQ(started(), std::vector<std::string>{"monitor 655360"});
    EXPECT_EQ(alive(), 1);
    EXPECT_FALSE(voice_->registered_shortcut);

    // The handler tells the dictation window.
    take_events();
    // The callback works after the operation that installed it has returned. Its events go to the
    // dictation window, unlike the dock and open events, which go to the main one.
    keyboard_->last_report(true);
    keyboard_->last_report(false);
    EXPECT_EQ(take_events(), (std::vector<Emitted>{{"dictation", "dictation-hold", "\"pressed\""},
                                                   {"dictation", "dictation-hold", "\"released\""}}));
}

TEST_F(DictationWindowTest, ShortcutRefusalsAndTheFallback)
{
    ASSERT_TRUE(run("open"));
    struct Case {
        std::vector<std::uint32_t> keys;
        const char* message;
    };
    const Case cases[] = {
        {{17, 17}, "Choose distinct shortcut keys."},
        {{65, 66}, "Choose only one nonmodifier key."},
        {{17, 16, 18, 65}, "Choose one key, or up to two modifiers and a key."},
        {{187}, "That key cannot be a global recording shortcut."},
        {{}, "Choose one key, or up to two modifiers and a key."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("shortcut", c.keys), c.message);
    // The keys are checked before anything is started or stored, so these refusals have no effect
    // on either.
    EXPECT_TRUE(started().empty());
    EXPECT_FALSE(stored("dictation_shortcut_v1"));

    // A stored list that cannot be a shortcut falls back.
    store("dictation_shortcut_v1", "[187]");
    // The list reads as valid numbers, but 187 is no usable key. An unusable stored list leads to
    // the fallback shortcut, whereas an absent one leads to the Control and Command monitor.
    ASSERT_TRUE(run("shortcut"));
    EXPECT_EQ(started(), std::vector<std::string>{"shortcut CommandOrControl+Shift+Space"});

    keyboard_->refuse_shortcut = "the key is held by another program";
    // The keys themselves are acceptable here, so the keyboard's own reason is passed on behind a
    // fixed prefix.
    EXPECT_EQ(refusal("shortcut", std::vector<std::uint32_t>{17, 75}),
              "Recording shortcut is unavailable: the key is held by another program");
    // The earlier registration stays.
    EXPECT_EQ(voice_->registered_shortcut->text, "CommandOrControl+Shift+Space");

    writes_fail_ = true;
    keyboard_->refuse_shortcut.reset();
    // The keyboard accepts these modifiers, so the failure comes from saving them, and its text
    // arrives without the prefix used for keyboard refusals.
    EXPECT_EQ(refusal("shortcut", std::vector<std::uint32_t>{16, 17}), "database is locked");
}

TEST_F(DictationWindowTest, DestroyingTheWindowStopsTheShortcutsAndTellsTheMainWindow)
{
    ASSERT_TRUE(run("open"));
    ASSERT_TRUE(run("ready"));
    ASSERT_TRUE(run("shortcut", std::vector<std::uint32_t>{17, 75}));
    // Docks the pill so that destroying it has a flag to clear and report.
    ASSERT_TRUE(run("minimize"));
    take_events();
    // Toggle goes by whether the window exists, not whether it is visible: the hidden, docked pill
    // is destroyed rather than shown.
    ASSERT_TRUE(run("toggle"));
    EXPECT_FALSE(shell_->has_window(DICTATION_LABEL));
    EXPECT_EQ(alive(), 0);
    EXPECT_FALSE(voice_->registered_shortcut);
    EXPECT_FALSE(voice_->docked);
    // The docked state is withdrawn before the window is reported closed, and the comparison fixes
    // that order.
    EXPECT_EQ(take_events(),
              (std::vector<Emitted>{{"main", "dictation-docked", "false"}, {"main", "dictation-open", "false"}}));
    // Toggled again, a new pill at the remembered place.
    ASSERT_TRUE(run("toggle"));
    EXPECT_EQ(pill_at(), DEFAULT_PILL);
}

// The window's handling is attached before the steps that can fail, so a
// pill left half made by a failure still stops what it started.
TEST_F(DictationWindowTest, APillWhosePlacementFailedStillStopsItsShortcutsWhenDestroyed)
{
    // Without the main window there is nothing to place the pill against, so open fails after the
    // pill has been created.
    ASSERT_TRUE(shell_->destroy_window("main"));
    EXPECT_EQ(refusal("open"), "Quillmarrow window unavailable.");
    ASSERT_TRUE(shell_->has_window(DICTATION_LABEL));
    // The leftover window still counts as open, so a shortcut can be started on it and has to be
    // released with it.
    ASSERT_TRUE(run("shortcut"));
    EXPECT_EQ(alive(), 1);
    ASSERT_TRUE(shell_->destroy_window(DICTATION_LABEL));
    EXPECT_EQ(alive(), 0);
    EXPECT_FALSE(voice_->hold_monitor);
}

TEST_F(DictationWindowTest, CornerRadiiOutsideZeroToAHundredAreRefusedWithoutTouchingTheWindow)
{
    ASSERT_TRUE(run("open"));
    // Both ends of the range are allowed. The 100 set here also serves as the mark that each
    // refused call must leave in place.
    EXPECT_TRUE(shell_->round_window_corners(DICTATION_LABEL, 100));
    // NaN is tried separately because its ordered comparisons are false, so a check for below 0 or
    // above 100 would let it through.
    for (double radius : {100.5, -1.0, std::nan("")}) {
        auto refused = shell_->round_window_corners(DICTATION_LABEL, radius);
        ASSERT_FALSE(refused) << radius;
        EXPECT_EQ(refused.error(), "invalid corner radius");
        EXPECT_EQ(shell_->corner_radius(DICTATION_LABEL), std::optional(100.0));
    }
    EXPECT_TRUE(shell_->round_window_corners(DICTATION_LABEL, 0));
}

TEST(DictationPreferences, StoredKeyLists)
{
    // An empty list is a successful parse, distinct from no result; refusing it as a shortcut is
    // left to a later step.
    EXPECT_EQ(parse_shortcut_keys("[17,91]"), (std::optional<std::vector<std::uint32_t>>{{17, 91}}));
    EXPECT_EQ(parse_shortcut_keys("[]"), (std::optional<std::vector<std::uint32_t>>{std::vector<std::uint32_t>{}}));
    // 4294967296 is 2^32, one more than an unsigned 32-bit key code can hold, and it is refused
    // rather than wrapped to 0.
    for (const char* bad : {"[-1]", "[4294967296]", "[1.5]", "{}", "[\"a\"]", "x"})
        EXPECT_FALSE(parse_shortcut_keys(bad)) << bad;
}

}  // namespace
}  // namespace qm::voice

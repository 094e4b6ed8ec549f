#include "platform/keyboard/global_shortcut.h"
#include "platform/keyboard/hold_monitor.h"
#include "support/missing_tool.h"
#include "support/scoped_variable.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::keyboard {
namespace {

using namespace std::chrono_literals;

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            QM_SKIP_FOR_MISSING_TOOL() << "no display: CTest runs this test under with_display.sh";
    }

    HoldMonitor::Report recorder()
    {
        return [this](bool pressed) {
            std::lock_guard lock(mutex_);
            reports_.push_back(pressed ? "pressed" : "released");
            changed_.notify_all();
        };
    }

    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return reports_.size() >= count; });
        return reports_;
    }

    // xdotool speaks through XTEST, as a keyboard would.
    static void keys(const std::string& arguments)
    {
        ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> reports_;
};

TEST_F(KeyboardTest, ReportsEachChangeOfTheWholeChordOnce)
{
    auto monitor = HoldMonitor::start(CONTROL_MASK | COMMAND_MASK, recorder());
    ASSERT_TRUE(monitor) << monitor.error();

    keys("keydown Control_L");  // part of the chord: nothing
    keys("keydown Super_L");    // the whole chord: pressed
    keys("keydown Shift_L");    // another modifier as well: nothing
    keys("keyup Super_L");      // released
    keys("keydown Super_R");    // the other key of the same modifier: pressed
    EXPECT_EQ(wait_for(3), (std::vector<std::string>{"pressed", "released", "pressed"}));
    keys("keyup Super_R keyup Shift_L keyup Control_L");
    EXPECT_EQ(wait_for(4), (std::vector<std::string>{"pressed", "released", "pressed", "released"}));

    auto began = std::chrono::steady_clock::now();
    monitor->reset();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
}

TEST_F(KeyboardTest, APartOfTheChordAloneReportsNothing)
{
    auto monitor = HoldMonitor::start(CONTROL_MASK | COMMAND_MASK, recorder());
    ASSERT_TRUE(monitor) << monitor.error();
    keys("keydown Control_L keyup Control_L");
    // The next chord's report comes after anything the lone key caused.
    keys("keydown Alt_L keydown Control_L keydown Super_L keyup Super_L keyup Control_L keyup Alt_L");
    EXPECT_EQ(wait_for(2), (std::vector<std::string>{"pressed", "released"}));
}

// A second client of the display that sees the raw keys as the monitor does:
// the server hands an input event to every client that selected it in the
// same pass, so once this one has a key, the monitor's connection has it too.
class KeyObserver {
public:
    KeyObserver() : display_(XOpenDisplay(nullptr))
    {
        if (!display_)
            return;
        int event = 0;
        int error = 0;
        XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask selection{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &selection, 1);
        XSync(display_, False);
    }
    ~KeyObserver()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    KeyObserver(const KeyObserver&) = delete;
    KeyObserver& operator=(const KeyObserver&) = delete;

    // Whether `count` raw keys arrived within `limit`.
    bool wait_for_keys(int count, std::chrono::seconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (display_ && seen_ < count && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display_) == 0) {
                pollfd connection{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&connection, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_)
                ++seen_;
        }
        return seen_ >= count;
    }

private:
    Display* display_;
    int opcode_ = 0;
    int seen_ = 0;
};

// A busy machine hands the monitor several keys at once: each change of the
// chord among them is reported.
TEST_F(KeyboardTest, AChordLetGoAndPressedAgainWithinOneReadIsReported)
{
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    auto record = recorder();
    auto monitor = HoldMonitor::start(CONTROL_MASK | COMMAND_MASK, [&](bool pressed) {
        record(pressed);
        // The first report holds the monitor, so that the keys below wait for its next read together.
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return open; });
    });
    ASSERT_TRUE(monitor) << monitor.error();
    keys("keydown Control_L keydown Super_L");
    ASSERT_EQ(wait_for(1), (std::vector<std::string>{"pressed"}));
    KeyObserver observer;
    keys("keyup Super_L keydown Super_L keyup Super_L keyup Control_L");
    bool arrived = observer.wait_for_keys(4);
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_changed.notify_all();
    ASSERT_TRUE(arrived) << "the four keys never reached the display's clients";
    EXPECT_EQ(wait_for(4), (std::vector<std::string>{"pressed", "released", "pressed", "released"}));
}

TEST_F(KeyboardTest, MasksOutsideTheFourModifiersAreRefused)
{
    for (std::uint32_t mask : {0u, 0x10000u, CONTROL_MASK | 0x10000u, 0x200000u}) {
        auto monitor = HoldMonitor::start(mask, recorder());
        ASSERT_FALSE(monitor) << mask;
        EXPECT_EQ(monitor.error(), INVALID_MODIFIER_SHORTCUT);
    }
}

TEST_F(KeyboardTest, WithoutADisplayItCannotStart)
{
    qm::testing::ScopedVariable display("DISPLAY", std::nullopt);
    auto monitor = HoldMonitor::start(SHIFT_MASK, recorder());
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error(), KEYBOARD_MONITORING_UNAVAILABLE);
}

TEST_F(KeyboardTest, AGlobalShortcutReportsOnePressAndOneRelease)
{
    auto shortcut = GlobalShortcut::start("Control+Shift+KeyK", recorder());
    ASSERT_TRUE(shortcut) << shortcut.error();
    keys("keydown Control_L keydown Shift_L keydown k");
    EXPECT_EQ(wait_for(1), (std::vector<std::string>{"pressed"}));
    // Other keys, and the same key without its modifiers, are not the shortcut.
    keys("keyup k keyup Shift_L keyup Control_L keydown k keyup k");
    keys("keydown Control_L keydown Shift_L keydown k keyup k keyup Shift_L keyup Control_L");
    EXPECT_EQ(wait_for(4), (std::vector<std::string>{"pressed", "released", "pressed", "released"}));
}

TEST_F(KeyboardTest, AShortcutHeldByAnotherClientIsRefused)
{
    auto first = GlobalShortcut::start("Alt+F7", recorder());
    ASSERT_TRUE(first) << first.error();
    auto second = GlobalShortcut::start("Alt+F7", recorder());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another program already uses this shortcut.");
    first->reset();
    // Once let go, it can be had again.
    EXPECT_TRUE(GlobalShortcut::start("Alt+F7", recorder()));
}

}  // namespace
}  // namespace qm::keyboard

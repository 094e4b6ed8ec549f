// The dictation pill in the real executable with its window back end, on
// the X display the test runs under (its own Xvfb, tests/support/
// with_display.sh). The X tools look at it as a person would: xdotool finds
// and moves it, xwininfo reads where it is, the X shape extension tells its
// rounded corners, xclip reads what the page copied.
//
// The speech worker runs on Debian's Python against the fake sounddevice
// and faster_whisper modules of tests/voice/fakes: the speech packages, the
// model and a sound card cannot exist here. The fake microphone plays
// `fake-audio.f32`; the fake model answers "heard N samples of float32".

#include "platform/keyboard/global_shortcut.h"
#include "support/app_process.h"
#include "support/missing_tool.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/window_ids.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: a loaded machine starts a web engine slowly.
constexpr auto DEADLINE = 90s;

// What a program wrote (standard error merged in).
std::string run(const std::vector<std::string>& command) { return run_program(command).output; }

// Waits on a condition, polling every 100 ms until the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = DEADLINE)
{
    return wait_until(condition, deadline, 100ms);
}

// The one visible window whose title is `title`, or empty.
std::string visible_window(const std::string& title)
{
    return first_window_id(run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
}

struct Geometry {
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g)
{
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

Geometry geometry_of(const std::string& id)
{
    // Without a valid id xwininfo waits for a click on a window.
    if (!is_window_id(id))
        return {};
    auto text = run({"xwininfo", "-id", id});
    auto field = [&](const std::string& name) {
        std::smatch match;
        std::regex pattern(name + ":\\s+(-?\\d+)");
        return std::regex_search(text, match, pattern) ? std::stoi(match[1]) : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// Whether the point (window coordinates) is inside the window's X shape.
bool shape_covers(const std::string& id, int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, static_cast<Window>(std::stoul(id)), ShapeBounding, &count,
                                                 &ordering);
    bool inside = false;
    for (int i = 0; i < count; ++i) {
        const auto& r = rectangles[i];
        inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
    }
    if (rectangles)
        XFree(rectangles);
    XCloseDisplay(display);
    return inside;
}

// Threads of a process by name.
bool has_thread(pid_t pid, const std::string& name)
{
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name)
            return true;
    }
    return false;
}

// The speech worker: the child of `parent` that runs worker.py; 0 when none.
pid_t worker_of(pid_t parent)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto text = proc_file_text(entry.path() / "stat");
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == 'Z')
            continue;
        auto command = proc_file_text(entry.path() / "cmdline");
        if (command.find("worker.py") != std::string::npos)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// The stored preference, read from the application's store.
std::optional<std::string> stored_preference(const fs::path& data, const std::string& key)
{
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open_v2((data / "quillmarrow.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM runtime_meta WHERE key = ?", -1, &statement, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

class DictationWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            QM_SKIP_FOR_MISSING_TOOL() << "no display: CTest runs these tests on an Xvfb of their own";
        // The voice runtime as setup leaves it: its python (Debian's here)
        // and the model file; one second of audio for the fake microphone.
        auto voice = data_.path() / "voice";
        fs::create_directories(voice / "runtime" / "bin");
        fs::create_symlink("/usr/bin/python3", voice / "runtime" / "bin" / "python");
        fs::create_directories(voice / "models" / "whisper-base.en");
        std::ofstream(voice / "models" / "whisper-base.en" / "model.bin") << "weights";
        std::ofstream audio(voice / "fake-audio.f32", std::ios::binary);
        const float sample = 0.1f;
        for (int i = 0; i < 48000; ++i)
            audio.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }

    std::unique_ptr<AppProcess> start()
    {
        return std::make_unique<AppProcess>(data_.path(), std::map<std::string, std::string>{
                                                              {"QUILLMARROW_HEADLESS", "0"},
                                                              {"NO_AT_BRIDGE", "1"},
                                                              {"HOME", (data_.path() / "home").string()},
                                                              {"PYTHONPATH", QM_VOICE_FAKES},
                                                          });
    }

    static std::string window_operation(AppProcess& app, const std::string& arguments)
    {
        auto reply = app.invoke("phase_voice_window", arguments);
        return std::to_string(reply.status) + " " + reply.body;
    }

    // Opens the pill; the page shows it when it has loaded ("ready").
    static std::string open_pill(AppProcess& app)
    {
        EXPECT_EQ(window_operation(app, R"({"operation":"open"})"), "200 null");
        std::string pill;
        EXPECT_TRUE(eventually([&] { return !(pill = visible_window("Quillmarrow Voice")).empty(); }));
        return pill;
    }

    static double captured_seconds(AppProcess& app)
    {
        auto [status, level] = app.call("phase_voice_request", R"({"request":{"operation":"level"}})");
        if (status != 200 || !level.is_object())
            return -1;
        return level.at("seconds").to_number<double>();
    }

    // The page records while the hold lasts and copies the transcript when
    // it ends: one second at 48 kHz reaches the model as 16,000 samples.
    static void dictate_through_the_page(AppProcess& app)
    {
        // xclip stays behind to serve the selection: its output must not be
        // the pipe that run_program reads to the end.
        run({"sh", "-c", "printf cleared | xclip -selection clipboard >/dev/null 2>&1"});
        ASSERT_EQ(window_operation(app, R"({"operation":"hold-start"})"), "200 null");
        ASSERT_TRUE(eventually([&] { return captured_seconds(app) == 1.0; }));
        ASSERT_EQ(window_operation(app, R"({"operation":"hold-stop"})"), "200 null");
        EXPECT_TRUE(eventually([] {
            return run({"xclip", "-o", "-selection", "clipboard"}) == "heard 16000 samples of float32";
        }));
    }

    TempDir data_;
};

TEST_F(DictationWindowTest, ThePillIsPlacedRoundedMovesHidesAndKeepsItsPlaceAcrossARestart)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    std::string main;
    ASSERT_TRUE(eventually([&] { return !(main = visible_window("Quillmarrow")).empty(); }));
    auto inner = geometry_of(main);

    auto pill = open_pill(*app);
    ASSERT_FALSE(pill.empty());
    // Centred at the bottom of the main window (within the 1280 x 800
    // screen), 16 pixels from its edges.
    int left = std::max(inner.x, 0);
    int right = std::min(inner.x + inner.width, 1280);
    int bottom = std::min(inner.y + inner.height, 800);
    Geometry expected{left + 16 + (right - 164 - 16 - (left + 16)) / 2, bottom - 40 - 16, 164, 40};
    EXPECT_TRUE(eventually([&] { return geometry_of(pill) == expected; }, 10s)) << geometry_of(pill) << " " << expected;
    EXPECT_EQ(stored_preference(data_.path(), "dictation_pill_position_v1"),
              "{\"x\":" + std::to_string(expected.x) + ",\"y\":" + std::to_string(expected.y) + "}");

    // Rounded by 20 pixels: the corners are outside the shape, the edges' middles inside. The
    // shape is set once the window has its size, which may come after it is placed.
    EXPECT_TRUE(eventually([&] { return !shape_covers(pill, 0, 0) && shape_covers(pill, 82, 20); }, 10s));
    EXPECT_FALSE(shape_covers(pill, 0, 0));
    EXPECT_FALSE(shape_covers(pill, 163, 39));
    EXPECT_FALSE(shape_covers(pill, 3, 3));
    EXPECT_TRUE(shape_covers(pill, 82, 0));
    EXPECT_TRUE(shape_covers(pill, 0, 20));
    EXPECT_TRUE(shape_covers(pill, 82, 20));
    EXPECT_TRUE(shape_covers(pill, 20, 20));

    // Expanded: the panel, centred on the screen; collapsed: back to the pill.
    ASSERT_EQ(window_operation(*app, R"({"operation":"expand"})"), "200 null");
    EXPECT_TRUE(eventually(
        [&] {
            return geometry_of(pill) == Geometry{240, 120, 800, 560};
        },
        10s))
        << geometry_of(pill);
    // The shape follows the new size a moment after the geometry.
    EXPECT_TRUE(eventually([&] { return shape_covers(pill, 799, 300) && !shape_covers(pill, 799, 559); }, 10s));
    ASSERT_EQ(window_operation(*app, R"({"operation":"collapse"})"), "200 null");
    EXPECT_TRUE(eventually([&] { return geometry_of(pill) == expected; }, 10s)) << geometry_of(pill);

    // Moved by the user: remembered.
    run({"xdotool", "windowmove", pill, "200", "300"});
    EXPECT_TRUE(eventually([&] { return geometry_of(pill) == Geometry{200, 300, 164, 40}; }, 10s)) << geometry_of(pill);
    EXPECT_TRUE(eventually(
        [&] { return stored_preference(data_.path(), "dictation_pill_position_v1") == R"({"x":200,"y":300})"; }, 10s));

    ASSERT_EQ(window_operation(*app, R"({"operation":"hide"})"), "200 null");
    EXPECT_TRUE(eventually([] { return visible_window("Quillmarrow Voice").empty(); }, 10s));
    ASSERT_EQ(window_operation(*app, R"({"operation":"minimize"})"), "200 null");
    ASSERT_EQ(window_operation(*app, R"({"operation":"restore"})"), "200 null");
    EXPECT_TRUE(eventually([] { return !visible_window("Quillmarrow Voice").empty(); }, 10s));

    ASSERT_EQ(app->action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app->wait_exit(60s), std::optional<int>(0));

    auto again = start();
    ASSERT_TRUE(again->started());
    ASSERT_TRUE(eventually([&] { return !visible_window("Quillmarrow").empty(); }));
    auto reopened = open_pill(*again);
    EXPECT_TRUE(eventually(
        [&] {
            return geometry_of(reopened) == Geometry{200, 300, 164, 40};
        },
        10s))
        << geometry_of(reopened);
}

TEST_F(DictationWindowTest, DictationEventsReachThePageAndDestroyingItMidDictationLeavesTheServiceSound)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(eventually([&] { return !visible_window("Quillmarrow").empty(); }));
    open_pill(*app);
    // The page installs the default shortcut when it is ready: Control and
    // Command held together, watched by the hold monitor.
    ASSERT_TRUE(eventually([&] { return has_thread(app->pid(), "qm-hold-keys"); }));
    dictate_through_the_page(*app);

    // A global shortcut in place of the monitor: the key is grabbed.
    ASSERT_EQ(window_operation(*app, R"({"operation":"shortcut","keys":[17,16,75]})"), "200 null");
    EXPECT_TRUE(eventually([&] { return !has_thread(app->pid(), "qm-hold-keys"); }, 10s));
    EXPECT_FALSE(keyboard::GlobalShortcut::start("Control+Shift+KeyK", [](bool) {}));

    // Mid-dictation, the window goes.
    ASSERT_EQ(window_operation(*app, R"({"operation":"hold-start"})"), "200 null");
    ASSERT_TRUE(eventually([&] { return captured_seconds(*app) == 1.0; }));
    pid_t worker = worker_of(app->pid());
    ASSERT_GT(worker, 0);
    ASSERT_EQ(window_operation(*app, R"({"operation":"toggle"})"), "200 null");
    EXPECT_TRUE(visible_window("Quillmarrow Voice").empty());
    EXPECT_EQ(worker_of(app->pid()), 0);
    EXPECT_NE(::kill(worker, 0), 0);
    {
        // The grab is released.
        auto shortcut = keyboard::GlobalShortcut::start("Control+Shift+KeyK", [](bool) {});
        EXPECT_TRUE(shortcut) << (shortcut ? "" : shortcut.error());
    }
    EXPECT_EQ(window_operation(*app, R"({"operation":"hide"})"), R"(400 "Open dictation first.")");

    // The service carries on: a new pill, a new worker, the stored shortcut.
    auto [status, reply] = app->call("phase_voice_request", R"({"request":{"operation":"status"}})");
    EXPECT_EQ(status, 200) << boost::json::serialize(reply);
    open_pill(*app);
    dictate_through_the_page(*app);
    EXPECT_TRUE(eventually([] { return !keyboard::GlobalShortcut::start("Control+Shift+KeyK", [](bool) {}); }, 10s));

    ASSERT_EQ(app->action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app->wait_exit(60s), std::optional<int>(0));
}

// The page's text as a person copies it: select all, copy, read the
// clipboard.
std::string copied_page_text(const std::string& window)
{
    run({"sh", "-c", "printf cleared | xclip -selection clipboard >/dev/null 2>&1"});
    run({"xdotool", "windowfocus", "--sync", window, "key", "ctrl+a", "ctrl+c"});
    return run({"xclip", "-o", "-selection", "clipboard"});
}

// Keyboard only: the expand button of a pill that shows a failure opens the
// panel with the whole message; a setup that fails says why in the panel,
// and the status refresh after it leaves that there.
TEST_F(DictationWindowTest, AFailureIsReadInFullInThePanelAndSetupSaysWhyItFailed)
{
    // Nothing installed, and a uv that cannot run: setup fails at once and
    // offline, whichever of its checks comes first.
    auto voice = data_.path() / "voice";
    fs::remove_all(voice / "runtime");
    fs::create_directories(voice / "tools");
    std::ofstream(voice / "tools" / "uv") << "#!/bin/sh\nexit 3\n";
    fs::permissions(voice / "tools" / "uv", fs::perms::owner_all);

    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(eventually([&] { return !visible_window("Quillmarrow").empty(); }));
    auto pill = open_pill(*app);
    // Recording fails: the message is longer than the pill can show.
    ASSERT_EQ(window_operation(*app, R"({"operation":"hold-start"})"), "200 null");
    ASSERT_EQ(window_operation(*app, R"({"operation":"hold-stop"})"), "200 null");

    // Record, expand: the panel opens with the message.
    run({"xdotool", "windowfocus", "--sync", pill, "key", "Tab", "Tab", "Return"});
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = copied_page_text(pill);
        return text.find("Install local voice components first.") != std::string::npos;
    })) << text;

    // Why setup fails here, as the command says it.
    auto [status, refusal] = app->call("phase_voice_request", R"({"request":{"operation":"setup"}})");
    ASSERT_EQ(status, 400);
    ASSERT_TRUE(refusal.is_string()) << boost::json::serialize(refusal);
    const std::string failure(refusal.as_string());

    // From the message on: the transcript, Copy, Install.
    run({"xdotool", "windowfocus", "--sync", pill, "key", "Tab", "Tab", "Tab", "Return"});
    EXPECT_TRUE(eventually([&] {
        text = copied_page_text(pill);
        return text.find(failure) != std::string::npos &&
               text.find("Voice components are not installed yet.") != std::string::npos;
    })) << text;
}

}  // namespace
}  // namespace qm::testing

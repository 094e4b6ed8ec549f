// The real executable with its window back end, on the X display the tests
// run under (CTest starts them with xvfb-run and a private session bus).
// What a person would do is done with the X tools: xdotool types and
// presses keys, xclip reads the clipboard, ImageMagick's import takes
// screenshots, and the tray is driven over D-Bus as a panel would.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/event_socket.h"
#include "support/missing_tool.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/window_ids.h"
#include "support/xembed_tray.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine starts a web engine slowly.
constexpr auto DEADLINE = 90s;

struct Output {
    int status = -1;
    std::string text;
};

// Runs a shell command line of the test's own making (fixed tools, paths of
// its temporary folder).
Output run(const std::string& command)
{
    Output output;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return output;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.text.append(buffer.data(), n);
    int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = DEADLINE)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The id of the visible main window, or empty.
std::string visible_main_window()
{
    return first_window_id(run("xdotool search --onlyvisible --name '^Quillmarrow$'").text);
}

// ImageMagick's mean of a screenshot of the window, after `filter`.
double mean_of_window(const std::string& id, const std::filesystem::path& file, const std::string& filter = "")
{
    if (run("import -window " + id + " '" + file.string() + "'").status != 0)
        return -1;
    auto mean = run("convert '" + file.string() + "' " + filter + " -format '%[fx:mean]' info:");
    try {
        return std::stod(mean.text);
    } catch (...) {
        return -1;
    }
}

// The share of the window that text and lines cover: the smaller of its
// light and dark parts, whichever theme the page shows.
double ink_of_window(const std::string& id, const std::filesystem::path& file)
{
    double light = mean_of_window(id, file, "-colorspace Gray -threshold 60%");
    return light < 0 ? -1 : std::min(light, 1 - light);
}

// The page as the interface paints it: text on a plain background, where an
// empty window is one colour.
bool shows_the_interface(const std::string& id, const std::filesystem::path& file)
{
    return ink_of_window(id, file) > 0.0005;
}

// The TCP ports on which process `pid` listens, from its network
// namespace's socket tables and its own descriptors.
std::set<int> listening_ports(pid_t pid)
{
    std::set<std::string> own;
    for (const auto& descriptor : open_descriptors(pid))
        if (descriptor.target.starts_with("socket:["))
            own.insert(descriptor.target.substr(8, descriptor.target.size() - 9));
    std::set<int> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(proc_file_text("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            constexpr const char* LISTEN = "0A";
            if (state == LISTEN && own.contains(inode))
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// The processes descended from `ancestor`, as /proc shows them now.
std::vector<pid_t> descendants_of(pid_t ancestor)
{
    std::map<pid_t, pid_t> parents;
    for (pid_t pid : processes_whose("stat", [](const std::string& text) { return !text.empty(); })) {
        auto stat = proc_file_text("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent)
            parents[pid] = parent;
    }
    std::vector<pid_t> found{ancestor};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i])
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            QM_SKIP_FOR_MISSING_TOOL() << "no display: CTest runs these tests under xvfb-run";
    }

    std::unique_ptr<AppProcess> start(std::vector<std::string> arguments = {},
                                      std::map<std::string, std::string> environment = {})
    {
        environment.insert({
            {"QUILLMARROW_HEADLESS", "0"},
            // No accessibility bus in tests.
            {"NO_AT_BRIDGE", "1"},
            {"HOME", (data_.path() / "home").string()},
        });
        return std::make_unique<AppProcess>(data_.path(), std::move(environment), std::move(arguments));
    }

    TempDir data_;
    TempDir scratch_;
};

TEST_F(WindowTest, TheMainWindowShowsTheInterfaceAndItsPageCallsCommandsAndReceivesEvents)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = visible_main_window()).empty(); }));
    // Fitted to the screen's work area less 32 points (the screen is 1280 by 800).
    auto geometry = run("xwininfo -id " + window);
    EXPECT_NE(geometry.text.find("Width: 1248"), std::string::npos) << geometry.text;
    EXPECT_NE(geometry.text.find("Height: 768"), std::string::npos) << geometry.text;
    ASSERT_TRUE(eventually([&] { return shows_the_interface(window, scratch_.path() / "main.png"); }));

    // A close request goes to the page as an event; the page asks, and its
    // "Quit Quillmarrow" button (focused) answers with a command that quits.
    auto close = http_request(app->port(), "POST", "/ipc/plugin:window%7Cclose",
                              {{"Authorization", "Bearer " + app->token()}, {"X-Quillmarrow-Window", "main"}}, "{}");
    EXPECT_EQ(close.status, 200);
    std::optional<int> status;
    EXPECT_TRUE(eventually([&] {
        run("xdotool windowfocus " + window + " key Return");
        status = app->wait_exit(1s);
        return status.has_value();
    }));
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "bridge.json"));
}

TEST_F(WindowTest, CopiedTextIsOnTheClipboardAndTheScaleZoomsThePage)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = visible_main_window()).empty(); }));
    ASSERT_TRUE(eventually([&] { return shows_the_interface(window, scratch_.path() / "before.png"); }));

    auto [copied, copy_reply] = app->call("phase_three_copy_text", R"({"request":{"text":"quill \u00e9 marrow"}})");
    EXPECT_EQ(copied, 200);
    EXPECT_TRUE(copy_reply.is_null());
    EXPECT_TRUE(eventually([] { return run("xclip -o -selection clipboard").text == "quill \xc3\xa9 marrow"; }));

    double before = ink_of_window(window, scratch_.path() / "ink.png");
    auto [scaled, scale_reply] = app->call("phase_three_set_ui_scale", R"({"request":{"factor":1.5}})");
    EXPECT_EQ(scaled, 200);
    EXPECT_TRUE(scale_reply.is_null());
    // Text 1.5 times as large covers about 2.25 times the pixels.
    EXPECT_TRUE(eventually([&] { return ink_of_window(window, scratch_.path() / "ink.png") > before * 1.6; }))
        << before;

    auto [refused, refusal] = app->call("phase_three_set_ui_scale", R"({"request":{"factor":2}})");
    EXPECT_EQ(refused, 400);
    EXPECT_EQ(boost::json::serialize(refusal),
              R"({"code":"scaleOutOfBounds","message":"UI scale must be finite and between 0.9 and 1.5."})");
}

// The dialog titled `title` once it has the keyboard: keys sent before the
// focus moved would reach the main window.
std::string focused_dialog(const std::string& title)
{
    std::string dialog;
    if (!eventually([&] {
            dialog = first_window_id(run("xdotool search --onlyvisible --name '^" + title + "$'").text);
            if (dialog.empty() || dialog.find('\n') != std::string::npos)
                return false;
            run("xdotool windowfocus --sync " + dialog);
            return run("xdotool getwindowfocus").text == dialog + "\n";
        }))
        return {};
    return dialog;
}

// Types a full path into the save dialog titled `title` and confirms it;
// without a path, confirms the name and folder the dialog opened with.
bool answer_save_dialog(const std::string& title, const std::optional<std::filesystem::path>& target = std::nullopt)
{
    if (focused_dialog(title).empty())
        return false;
    if (target)
        run("xdotool key ctrl+a type --delay 10 '" + target->string() + "'");
    run("xdotool key Return");
    return true;
}

TEST_F(WindowTest, AScriptedSaveDialogWritesTheExport)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    const std::string theme = R"({"format":"quillmarrow-theme","version":1,"theme":{"accent":"#c96"},"name":"Dusk"})";
    boost::json::object request{{"request", boost::json::object{{"text", theme}}}};
    auto reply = std::async(std::launch::async,
                            [&] { return app->call("phase_three_export_theme", boost::json::serialize(request)); });

    // The name field has the focus: the default name is replaced by a full path.
    auto target = scratch_.path() / "exported.json";
    ASSERT_TRUE(answer_save_dialog("Export Quillmarrow theme", target));
    ASSERT_EQ(reply.wait_for(DEADLINE), std::future_status::ready);
    auto [status, written] = reply.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(written, boost::json::value(true));
    std::ifstream file(target);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), theme);
}

// The reply of a command called with {"request": request}.
std::pair<int, boost::json::value> call_request(AppProcess& app, const std::string& command,
                                                const boost::json::value& request)
{
    return app.call(command, boost::json::serialize(boost::json::object{{"request", request}}));
}

// Types a full path into the save dialog titled `title` and confirms it.
// Replacing a file asks for confirmation, whose default answer is "Replace":
// Return is pressed until the command has answered.
template <class Reply>
bool confirm_until_answered(std::future<Reply>& reply)
{
    return eventually([&] {
        if (reply.wait_for(500ms) == std::future_status::ready)
            return true;
        run("xdotool key Return");
        return false;
    });
}

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST_F(WindowTest, TerminalTextReachesTheClipboardAndSaveAsReplacesTheFileWholeOrNotAtAll)
{
    namespace fs = std::filesystem;
    const auto folder = scratch_.path() / "project";
    fs::create_directories(folder / "locked");
    {
        std::ofstream(folder / "notes.txt") << "earlier notes\n";
    }
    {
        std::ofstream(folder / "locked" / "kept.txt") << "kept\n";
    }
    auto app = start();
    ASSERT_TRUE(app->started());
    const std::string workspace = Bridge(*app).create_workspace(folder, "Files");

    // Terminal text reaches the clipboard once the preference allows it.
    auto [refused_status, refused] = call_request(*app, "phase_ten_write_terminal_clipboard",
                                                  boost::json::object{{"text", "ls -la"}});
    EXPECT_NE(refused_status, 200);
    auto [snapshot_status, snapshot] = call_request(*app, "phase_five_snapshot", boost::json::object{});
    ASSERT_EQ(snapshot_status, 200);
    auto preferences = snapshot.at("preferences");
    preferences.at("terminal").as_object()["osc52ClipboardWrite"] = true;
    ASSERT_EQ(call_request(*app, "phase_ten_update_runtime_preferences", preferences).first, 200);
    auto [copied_status, copied] = call_request(*app, "phase_ten_write_terminal_clipboard",
                                                boost::json::object{{"text", "git log -1 \u00e9"}});
    EXPECT_EQ(copied_status, 200) << copied;
    EXPECT_TRUE(eventually([] { return run("xclip -o -selection clipboard").text == "git log -1 \xc3\xa9"; }));

    // Save-as over an existing file replaces it whole: a reader that had it
    // open keeps the earlier content, and no temporary file stays behind.
    std::ifstream earlier_reader(folder / "notes.txt");
    auto save_as = [&](const std::string& content) {
        return std::async(std::launch::async, [&app, &workspace, content] {
            return call_request(*app, "phase_ten_save_workspace_file_as",
                                boost::json::object{{"content", content},
                                                    {"suggestedRelativePath", "notes.txt"},
                                                    {"workspaceId", workspace}});
        });
    };
    // The dialog opens in the workspace's folder with the suggested name.
    auto saved = save_as("new notes\n");
    ASSERT_TRUE(answer_save_dialog("Save workspace file as"));
    ASSERT_TRUE(confirm_until_answered(saved));
    auto [saved_status, saved_file] = saved.get();
    EXPECT_EQ(saved_status, 200) << saved_file;
    EXPECT_EQ(saved_file.at("relativePath"), "notes.txt");
    EXPECT_EQ(file_text(folder / "notes.txt"), "new notes\n");
    std::stringstream held;
    held << earlier_reader.rdbuf();
    EXPECT_EQ(held.str(), "earlier notes\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"locked", "notes.txt"}));

    // A folder that cannot be written: the save fails and the earlier file
    // stays. Root writes through permission bits, so as root the folder is
    // made immutable instead.
    const bool as_root = ::geteuid() == 0;
    const auto locked = folder / "locked";
    // A file system without the immutable flag (tmpfs and overlay on some
    // kernels) leaves root no way to refuse the write: the step is skipped.
    if (as_root) {
        if (run("chattr +i '" + locked.string() + "' && echo ok").text != "ok\n")
            GTEST_SKIP() << "running as root on a file system without the immutable flag: the failed save "
                            "cannot be provoked here";
    } else
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    struct Unlock {
        fs::path folder;
        bool as_root;
        ~Unlock()
        {
            if (as_root)
                run("chattr -i '" + folder.string() + "'");
            else
                fs::permissions(folder, fs::perms::owner_all);
        }
    } unlock{locked, as_root};
    auto failed = save_as("lost\n");
    ASSERT_TRUE(answer_save_dialog("Save workspace file as", locked / "kept.txt"));
    ASSERT_TRUE(confirm_until_answered(failed));
    auto [failed_status, failure] = failed.get();
    EXPECT_NE(failed_status, 200);
    EXPECT_EQ(failure.at("code"), "FILE_OPERATION_FAILED") << failure;
    EXPECT_EQ(file_text(folder / "locked" / "kept.txt"), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "locked"), fs::directory_iterator()), 1);
}

// The app's unique name on the session bus, found by its process id.
std::string bus_name_of(pid_t pid)
{
    auto names = run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.ListNames");
    std::regex unique("'(:[0-9.]+)'");
    for (std::sregex_iterator it(names.text.begin(), names.text.end(), unique), end; it != end; ++it) {
        auto owner = run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
                         (*it)[1].str());
        if (owner.text.find("uint32 " + std::to_string(pid) + ",") != std::string::npos)
            return (*it)[1].str();
    }
    return {};
}

const char* TRAY_ITEM = "/org/ayatana/NotificationItem/quillmarrow_main";
const char* TRAY_MENU = "/org/ayatana/NotificationItem/quillmarrow_main/Menu";

// The id of a tray menu item by its text, from the menu's layout.
std::string tray_item(const std::string& bus_name, const std::string& text)
{
    auto layout = run("gdbus call --session --dest " + bus_name + " --object-path " + TRAY_MENU +
                      " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch match;
    std::regex item("\\((\\d+), \\{'label': <'" + text + "'>");
    return std::regex_search(layout.text, match, item) ? match[1].str() : "";
}

// A string property of the tray's StatusNotifierItem, as a panel reads it.
std::string tray_property(const std::string& bus_name, const std::string& name)
{
    auto answer = run("gdbus call --session --dest " + bus_name + " --object-path " + TRAY_ITEM +
                      " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + name);
    std::smatch match;
    std::regex text("\\(<'([^']*)'>,\\)");
    return std::regex_search(answer.text, match, text) ? match[1].str() : "";
}

bool click_tray_item(const std::string& bus_name, const std::string& id)
{
    return run("gdbus call --session --dest " + bus_name + " --object-path " + TRAY_MENU +
               " --method com.canonical.dbusmenu.Event -- " + id + " clicked '<0>' 0")
               .status == 0;
}

// The visible X window of the browser view `id`, or empty.
std::string visible_view_window(const std::string& id)
{
    return first_window_id(run("xdotool search --onlyvisible --name '^phase9-browser-" + id + "$'").text);
}

// Where a window is and how large, as xwininfo tells it.
std::string placement_of(const std::string& window)
{
    std::istringstream lines(run("xwininfo -id " + window).text);
    std::string placement;
    for (std::string line; std::getline(lines, line);)
        if (line.find("Absolute upper-left") != std::string::npos || line.find("Width:") != std::string::npos ||
            line.find("Height:") != std::string::npos)
            placement += line + "\n";
    return placement;
}

TEST_F(WindowTest, OnlyTheWindowsOwnPagePlacesTheViewsOverTheWindow)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(eventually([&] { return !visible_main_window().empty(); }));
    Bridge bridge(*app);
    std::filesystem::create_directories(scratch_.path() / "site");
    auto created = bridge.ok("phase_five_create_workspace",
                             R"({"name":"Site","path":)" +
                                 boost::json::serialize(boost::json::value((scratch_.path() / "site").string())) +
                                 R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false})");
    ASSERT_TRUE(created.is_object() && created.as_object().contains("workspace")) << boost::json::serialize(created);
    auto workspace = boost::json::serialize(created.at("workspace").at("id"));

    // The window's page shows the workspace's one browser tab and places its view.
    const std::string tab = "3f2b8c4e-9a1d-4e6f-8b2a-5c7d9e0f1a2b";
    bridge.ok("phase_five_update_workspace_tabs", R"({"workspaceId":)" + workspace + R"(,"activeTabId":")" + tab +
                                                      R"(","tabs":[{"type":"browser","id":")" + tab +
                                                      R"(","name":"Browser","url":"about:blank"}]})");
    std::string shown;
    ASSERT_TRUE(eventually([&] { return !(shown = visible_view_window(tab)).empty(); }));
    std::string placed;
    ASSERT_TRUE(eventually([&] {
        auto before = placement_of(shown);
        return !before.empty() && (placed = placement_of(shown)) == before;
    }));

    // A browser page on the same tab, as that page would hide it and place it
    // elsewhere: answered, and the window keeps the view where its page put it.
    auto bounds = [&](const std::string& id, bool visible) {
        return R"({"id":")" + id + R"(","bounds":{"x":0,"y":0,"width":120,"height":80,"visible":)" +
               (visible ? "true" : "false") + "}}";
    };
    EXPECT_TRUE(bridge.ok("phase_nine_set_browser_view_bounds", bounds(tab, false)).is_null());
    EXPECT_EQ(visible_view_window(tab), shown);
    EXPECT_TRUE(bridge.ok("phase_nine_set_browser_view_bounds", bounds(tab, true)).is_null());
    EXPECT_EQ(placement_of(shown), placed);

    // A view that only the browser page made and showed stays off the window.
    const std::string other = "6a1e2d3c-4b5f-4a7e-9c8d-0e1f2a3b4c5d";
    bridge.ok("phase_nine_create_browser_view", R"({"id":")" + other + R"(","url":"about:blank"})");
    EXPECT_TRUE(bridge.ok("phase_nine_set_browser_view_bounds", bounds(other, true)).is_null());
    EXPECT_TRUE(visible_view_window(other).empty());
}

TEST_F(WindowTest, TheTrayOpensTheWindowOfABackgroundStartAndQuits)
{
    {
        // A first start makes the store; the background runner is then on.
        auto first = start();
        ASSERT_TRUE(first->started());
    }
    ASSERT_EQ(run("sqlite3 '" + (data_.path() / "quillmarrow.sqlite").string() +
                  "' \"INSERT OR REPLACE INTO runtime_meta(key, value) VALUES('background_runner_enabled', 'true')\"")
                  .status,
              0);

    auto app = start({"--background"});
    ASSERT_TRUE(app->started());
    std::string bus_name;
    std::string open_item;
    ASSERT_TRUE(eventually([&] {
        if (bus_name.empty())
            bus_name = bus_name_of(app->pid());
        return !bus_name.empty() && !(open_item = tray_item(bus_name, "Open Quillmarrow")).empty();
    }));
    auto quit_item = tray_item(bus_name, "Quit Quillmarrow");
    ASSERT_FALSE(quit_item.empty());
    // The tray shows the application's icon, not a generic one: a PNG of it
    // in the folder the item names as its icon theme.
    auto icon_name = tray_property(bus_name, "IconName");
    auto icon_folder = tray_property(bus_name, "IconThemePath");
    EXPECT_NE(icon_name, "application-x-executable");
    auto icon_file = std::filesystem::path(icon_folder) / (icon_name + ".png");
    EXPECT_EQ(run("identify -format '%wx%h' '" + icon_file.string() + "'").text, "64x64") << icon_file;
    // The window exists, hidden.
    auto exists = http_request(app->port(), "POST", "/ipc/plugin:window%7Cis_maximized",
                               {{"Authorization", "Bearer " + app->token()}}, R"({"label":"main"})");
    EXPECT_EQ(exists.status, 200);
    EXPECT_TRUE(visible_main_window().empty());

    ASSERT_TRUE(click_tray_item(bus_name, open_item));
    std::string window;
    EXPECT_TRUE(eventually([&] { return !(window = visible_main_window()).empty(); }));
    // So does the window, for the window manager's title bar and switcher.
    auto window_icon = run("xprop -id " + window + " _NET_WM_ICON").text;
    // xprop writes the icon's size as numbers, or, in newer versions, as a heading above a picture.
    EXPECT_TRUE(std::regex_search(window_icon,
                                  std::regex("^_NET_WM_ICON\\(CARDINAL\\) = (128, 128,|\\s*Icon \\(128 x 128\\))")))
        << window_icon.substr(0, 200);

    ASSERT_TRUE(click_tray_item(bus_name, quit_item));
    EXPECT_EQ(app->wait_exit(DEADLINE), std::optional<int>(0));
}

TEST_F(WindowTest, ASecondStartBringsTheHiddenWindowForwardAndEnds)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(eventually([&] { return !visible_main_window().empty(); }));
    EXPECT_EQ(app->invoke("resolve_main_window_close", R"({"request":{"action":"background"}})").status, 200);
    ASSERT_TRUE(eventually([&] { return visible_main_window().empty(); }));

    auto second = start();
    EXPECT_FALSE(second->started());
    EXPECT_EQ(second->wait_exit(DEADLINE), std::optional<int>(0));
    EXPECT_NE(second->output().find("its window was brought forward."), std::string::npos) << second->output();
    EXPECT_TRUE(eventually([&] { return !visible_main_window().empty(); }));
}

TEST_F(WindowTest, TheCloseRequestSaysWhetherATrayHostShowsTheTray)
{
    auto app = start();
    ASSERT_TRUE(app->started());
    EventSocket events(app->port(), app->token());
    auto request_close = [&] {
        return http_request(app->port(), "POST", "/ipc/plugin:window%7Cclose",
                            {{"Authorization", "Bearer " + app->token()}, {"X-Quillmarrow-Window", "main"}}, "{}")
            .status;
    };
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = visible_main_window()).empty(); }));
    // The page's text as a person copies it.
    auto page_text = [&] {
        run("printf cleared | xclip -selection clipboard >/dev/null 2>&1");
        run("xdotool windowfocus --sync " + window + " key ctrl+a ctrl+c");
        return run("xclip -o -selection clipboard").text;
    };
    std::string text;
    // The page listens for events once it is connected.
    ASSERT_TRUE(eventually([&] { return (text = page_text()).find("Connected") != std::string::npos; })) << text;

    // The test's display and session bus have no tray host: the page offers
    // only to quit.
    EXPECT_EQ(request_close(), 200);
    EXPECT_EQ(boost::json::serialize(events.next("main-window-close-requested")), R"({"trayAvailable":false})");
    EXPECT_TRUE(eventually([&] { return (text = page_text()).find("Quit Quillmarrow") != std::string::npos; })) << text;
    EXPECT_EQ(text.find("Keep running in the tray"), std::string::npos) << text;

    XembedTray tray;
    ASSERT_TRUE(tray.owned());
    EXPECT_EQ(request_close(), 200);
    EXPECT_EQ(boost::json::serialize(events.next("main-window-close-requested")), R"({"trayAvailable":true})");
    EXPECT_TRUE(eventually([&] { return (text = page_text()).find("Keep running in the tray") != std::string::npos; }))
        << text;
}

// WebKit opens an inspector port, through which every local account could
// script the window, when its inspector variables are set; a start that is
// not for WebDriver drops them, for itself and for every process it starts.
TEST_F(WindowTest, AStartWithWebKitsInspectorVariablesSetOpensNoInspectorPortAndPassesThemToNoChild)
{
    constexpr int SERVER_PORT = 42871;
    constexpr int HTTP_SERVER_PORT = 42872;
    auto app = start({}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(SERVER_PORT)},
                          {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(HTTP_SERVER_PORT)}});
    ASSERT_TRUE(app->started());
    // The page shows: the web engine and its processes run.
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = visible_main_window();
        return !window.empty() && shows_the_interface(window, scratch_.path() / "main.png");
    }));

    auto ports = listening_ports(app->pid());
    EXPECT_TRUE(ports.contains(app->port())) << "the bridge's port is where the table says";
    EXPECT_FALSE(ports.contains(SERVER_PORT));
    EXPECT_FALSE(ports.contains(HTTP_SERVER_PORT));

    auto children = descendants_of(app->pid());
    ASSERT_FALSE(children.empty()) << "the web engine's processes, at least";
    for (pid_t child : children) {
        auto environment = proc_file_text("/proc/" + std::to_string(child) + "/environ");
        EXPECT_EQ(environment.find("WEBKIT_INSPECTOR_"), std::string::npos)
            << proc_file_text("/proc/" + std::to_string(child) + "/cmdline");
    }
}

}  // namespace
}  // namespace qm::testing

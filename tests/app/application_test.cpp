/*
 * Checks the decisions made at application start as plain functions: the window's size for a
 * display, the background switch, window or headless, and whether automation is allowed. Command
 * line, environment and network check are passed in as values or callbacks, so no test changes the
 * process environment or opens a window. Most tests walk a table of cases, and a case's row holds
 * both the input and the expected outcome.
 */
#include "app/application.h"
#include "platform/shell/app_context.h"
#include "platform/shell/window_shell.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::app {
namespace {

TEST(SetupHook, MainWindowIsLimitedToTheMainDisplay)
{
    struct Case {
        std::optional<shell::DisplayArea> display;
        double width, height, min_width, min_height;
    };
    // The display size is divided by its scale and then loses 32 in each direction, which caps the
    // configured size: 1440 gives 1408, and 3840 at scale 2 gives 1920 - 32 = 1888, so the
    // configured 1600 stands. A minimum may not exceed the fitted size, hence 992 on the 1024
    // display. For the 10 by 10 display the subtraction goes below zero and the result is held at
    // 1. Without a display the configuration stays as it is.
    const Case cases[] = {
        {shell::DisplayArea{1440, 875, 1}, 1408, 843, 1080, 700},
        {shell::DisplayArea{1024, 745, 1}, 992, 713, 992, 700},
        {shell::DisplayArea{1280, 775, 1}, 1248, 743, 1080, 700},
        {shell::DisplayArea{3840, 2160, 2}, 1600, 1048, 1080, 700},
        {shell::DisplayArea{10, 10, 1}, 1, 1, 1, 1},
        {std::nullopt, 1600, 1080, 1080, 700},
    };
    shell::WindowConfig configured;
    configured.width = 1600;
    configured.height = 1080;
    configured.min_width = 1080;
    configured.min_height = 700;
    for (const auto& c : cases) {
        auto fitted = fit_window_to_display(configured, c.display);
        EXPECT_DOUBLE_EQ(fitted.width, c.width);
        EXPECT_DOUBLE_EQ(fitted.height, c.height);
        EXPECT_DOUBLE_EQ(*fitted.min_width, c.min_width);
        EXPECT_DOUBLE_EQ(*fitted.min_height, c.min_height);
    }
}

TEST(SetupHook, BackgroundArgumentMustMatchWholly)
{
    EXPECT_TRUE(has_background_argument({"/usr/bin/quillmarrow", "--background"}));
    // The first element counts here as well, unlike with --headless and --automation, where the
    // program path is passed over.
    EXPECT_TRUE(has_background_argument({"--background"}));
    EXPECT_FALSE(has_background_argument({"/usr/bin/quillmarrow", "--background=1", "--Background"}));
    EXPECT_FALSE(has_background_argument({}));
}

TEST(ShellBackEnd, TheWindowWhenADisplayExistsAndHeadlessWasNotAsked)
{
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        ShellBackEnd expected;
    };
    const std::string exe = "/usr/bin/quillmarrow";
    // A variable that is set but empty counts as no display. Either a display or Wayland is enough
    // for the window, while the switch and QUILLMARROW_HEADLESS=1 override both; the value "0"
    // does not ask for headless.
    const Case cases[] = {
        {{exe}, {{"DISPLAY", ":0"}}, ShellBackEnd::window},
        {{exe}, {{"WAYLAND_DISPLAY", "wayland-0"}}, ShellBackEnd::window},
        {{exe}, {}, ShellBackEnd::headless},
        {{exe}, {{"DISPLAY", ""}}, ShellBackEnd::headless},
        {{exe, "--headless"}, {{"DISPLAY", ":0"}}, ShellBackEnd::headless},
        {{exe, "--headless=1"}, {{"DISPLAY", ":0"}}, ShellBackEnd::window},
        // The program path itself is no switch.
        {{"--headless"}, {{"DISPLAY", ":0"}}, ShellBackEnd::window},
        {{exe}, {{"DISPLAY", ":0"}, {"QUILLMARROW_HEADLESS", "1"}}, ShellBackEnd::headless},
        {{exe}, {{"DISPLAY", ":0"}, {"QUILLMARROW_HEADLESS", "0"}}, ShellBackEnd::window},
    };
    for (const auto& c : cases) {
        // Answers as getenv does, with null for an unset name, so that unset and empty stay
        // distinct. The returned pointer lives in the case's own map and stays valid during the
        // call.
        auto environment = [&c](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(choose_shell_back_end(c.arguments, environment), c.expected)
            << c.arguments.back() << " with " << c.environment.size() << " variables";
    }
}

TEST(Automation, OnlyAStartForADriverOnItsLoopbackInspectorInTheWindowOfAPrivateNetwork)
{
    // The outcome has three values: true allows automation, false is an ordinary start without it,
    // and none means the start is refused with an error.
    struct Case {
        std::vector<std::string> arguments;
        ShellBackEnd back_end;
        const char* inspector;
        std::optional<bool> allowed;  // none: refused
        // Why the network namespace is not private; none when it is.
        const char* shared_network = nullptr;
    };
    const std::string exe = "/usr/bin/quillmarrow";
    // Once --automation is given, every condition has to hold, and a failed one refuses the start
    // instead of quietly going on without automation. The address must be a loopback one with a
    // numeric port: all of 127.x.x.x and [::1] pass, while "localhost.example.com" shows that a
    // familiar beginning is not enough.
    const Case cases[] = {
        // A person's start: never, whatever the environment says.
        {{exe}, ShellBackEnd::window, nullptr, false},
        {{exe}, ShellBackEnd::window, "127.0.0.1:4444", false},
        {{exe, "--background"}, ShellBackEnd::window, "127.0.0.1:4444", false},
        // The program path itself is no switch.
        {{"--automation"}, ShellBackEnd::window, "127.0.0.1:4444", false},
        {{exe, "--automation"}, ShellBackEnd::window, "127.0.0.1:4444", true},
        {{exe, "--automation"}, ShellBackEnd::window, "127.1.2.3:4444", true},
        {{exe, "--automation"}, ShellBackEnd::window, "[::1]:4444", true},
        // Headless there is no window to drive.
        {{exe, "--automation"}, ShellBackEnd::headless, "127.0.0.1:4444", std::nullopt},
        // Without the driver's inspector address, or with one that other computers reach.
        {{exe, "--automation"}, ShellBackEnd::window, nullptr, std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "0.0.0.0:4444", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "192.168.1.2:4444", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "[::]:4444", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "localhost.example.com:4444", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "127.0.0.1", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "127.0.0.1:", std::nullopt},
        {{exe, "--automation"}, ShellBackEnd::window, "127.0.0.1:44x", std::nullopt},
        // Every account of a shared network namespace reaches its loopback.
        {{exe, "--automation"}, ShellBackEnd::window, "127.0.0.1:4444", std::nullopt, "it shares it"},
        // A person's start does not depend on the namespace.
        {{exe}, ShellBackEnd::window, nullptr, false, "it shares it"},
    };
    for (const auto& c : cases) {
        auto environment = [&c](const char* name) -> const char* {
            return std::string_view(name) == "WEBKIT_INSPECTOR_SERVER" ? c.inspector : nullptr;
        };
        // Success is an empty result, and the error carries the reason that the network is not
        // private.
        auto private_network = [&c]() -> Result<void, std::string> {
            if (c.shared_network)
                return tl::unexpected(std::string(c.shared_network));
            return {};
        };
        auto allowed = automation_for_start(c.arguments, c.back_end, environment, private_network);
        std::string what = c.arguments.back() + " with " + (c.inspector ? c.inspector : "no inspector") +
                           (c.shared_network ? " in a shared network" : "");
        if (c.allowed) {
            // The assertion evaluates its streamed message only when it fails, so error() is not
            // read from a result that holds a value.
            ASSERT_TRUE(allowed.has_value()) << what << ": " << allowed.error();
            EXPECT_EQ(*allowed, *c.allowed) << what;
        } else {
            ASSERT_FALSE(allowed.has_value()) << what;
            // The message has to open with the switch it is about. For a shared network it also
            // has to end with the reason the callback gave, so that text must be passed on
            // unchanged.
            EXPECT_TRUE(allowed.error().starts_with("--automation ")) << allowed.error();
            if (c.shared_network) {
                EXPECT_TRUE(allowed.error().ends_with(c.shared_network)) << allowed.error();
            }
        }
    }
}

}  // namespace
}  // namespace qm::app

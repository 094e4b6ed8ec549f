/*
 * Loads a page in a WebKit view with no display in the environment, on the loop that the code
 * under test starts by itself. The test's thread posts the widget work to the loop's thread and
 * waits on a future, which the script callback there fulfils through a shared Probe. The view's
 * window and context are ended on the loop before the loop itself is, and only then does the test
 * check that the display variable and the cookie file are gone.
 */
#include "platform/gtk/gtk_loop.h"
#include "platform/xvfb/private_display.h"
#include "support/missing_tool.h"
#include "support/scoped_variable.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace qm::gtk {
namespace {

using namespace std::chrono_literals;

bool accepts_clients(const std::string& display)
{
    // The display name is put between single quotes for the shell, so it must not contain one
    // itself.
    std::string command = "xdpyinfo -display '" + display + "' >/dev/null 2>&1";
    // Zero needs xdpyinfo to run and connect. If it is not installed the shell exits with 127,
    // which counts as a refusal too.
    return std::system(command.c_str()) == 0;
}

struct Probe {
    // A promise takes one value only. The page is loaded once, and each path through the script
    // callback sets the value once.
    std::promise<std::string> answer;
    GtkWidget* window = nullptr;
    WebKitWebContext* context = nullptr;
};

// Without any display of its own, a process gets a web engine on a private
// Xvfb: a page loads and runs script there, and the display ends with it.
TEST(WebEngineLoopTest, HeadlessWebViewsRunOnAPrivateDisplayThatEndsWithTheLoop)
{
    if (!xvfb::find_xvfb())
        QM_SKIP_FOR_MISSING_TOOL() << "Xvfb is not installed (scripts/setup.sh installs it)";
    qm::testing::ScopedVariable display("DISPLAY", std::nullopt);
    qm::testing::ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    qm::testing::ScopedVariable authority("XAUTHORITY", std::nullopt);

    auto loop = detail::module_web_engine_loop();
    ASSERT_TRUE(loop) << loop.error().message;
    auto name = (*loop)->display_name();
    ASSERT_FALSE(name.empty());
    // The web engine's processes find the display and its cookie here.
    ASSERT_NE(std::getenv("XAUTHORITY"), nullptr);
    // Copied, because the pointer from getenv may not outlive a change to the environment, and the
    // path is needed after the loop has ended.
    std::string cookie = std::getenv("XAUTHORITY");
    EXPECT_TRUE(accepts_clients(name));
    // Later callers share the same loop.
    auto again = detail::module_web_engine_loop();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loop);

    Probe probe;
    auto answered = probe.answer.get_future();
    (*loop)->post([&probe] {
        probe.window = gtk_offscreen_window_new();
        // A context of its own, as browser views have, ended on this thread
        // (WebKit's default context would be ended by the process's exit on
        // another thread, which WebKit does not allow).
        probe.context = webkit_web_context_new_ephemeral();
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", probe.context, nullptr));
        gtk_container_add(GTK_CONTAINER(probe.window), GTK_WIDGET(view));
        gtk_widget_show_all(probe.window);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                             if (event != WEBKIT_LOAD_FINISHED)
                                 return;
                             // Run only once the load has finished, so that the title is parsed.
                             // The result joins the title to 6 * 7, giving "Quillmarrow 42", which
                             // needs both the page and the script engine to work.
                             webkit_web_view_evaluate_javascript(
                                 view, "document.title + ' ' + (6 * 7)", -1, nullptr, nullptr, nullptr,
                                 +[](GObject* view, GAsyncResult* result, gpointer data) {
                                     auto* probe = static_cast<Probe*>(data);
                                     GError* error = nullptr;
                                     JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                                                  result, &error);
                                     if (!value) {
                                         // A failed script still answers, so the test shows the
                                         // message at once instead of waiting out its 120 seconds.
                                         probe->answer.set_value(std::string("error: ") + error->message);
                                         g_error_free(error);
                                         return;
                                     }
                                     gchar* text = jsc_value_to_string(value);
                                     probe->answer.set_value(text);
                                     g_free(text);
                                     g_object_unref(value);
                                 },
                                 data);
                         }),
                         &probe);
        // Loaded last, with the handler already connected, so the finished event cannot be missed.
        webkit_web_view_load_html(view, "<title>Quillmarrow</title><p>probe</p>", "about:blank");
    });
    ASSERT_EQ(answered.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(answered.get(), "Quillmarrow 42");

    auto closed = shell::call_on_loop((*loop)->calls(), [&probe] {
        gtk_widget_destroy(probe.window);
        g_object_unref(probe.context);
    });
    EXPECT_TRUE(closed);

    detail::module_end_web_engine_loop();
    EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(cookie));
}

}  // namespace
}  // namespace qm::gtk

// The window back end's web view and its page channel, in a real GTK window
// on the test's own X display (tests/support/with_display.sh). The window
// loads its page from an asset table made here; the pages of another origin
// come from an HTTP server of the test on 127.0.0.1, which also records
// whether anything asked it for one.

#include "platform/gtk/gtk_shell.h"

#include "common/guarded.h"
#include "common/log_capture.h"
#include "platform/shell/test_asset_table.h"
#include "support/http_test_server.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qm::gtk {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine starts a web engine slowly.
constexpr auto DEADLINE = 90s;
constexpr const char* OWN_PAGE = "quillmarrow://localhost/index.html";
constexpr const char* REFUSED_NAVIGATION = "refused to leave the application's pages";

bool eventually(const std::function<bool()>& condition) { return testing::wait_until(condition, DEADLINE, 50ms); }

// Both pages listen for events and call a command as soon as they load; the
// answer becomes the title. The application's own page has two links over
// its two halves: one to a web page, one to a mail address in a new window.
std::string own_page(const std::string& web_link)
{
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>loading</title>
<style>body { margin: 0 } a { position: fixed; top: 0; width: 50vw; height: 100vh; display: block }</style></head>
<body><a style="left: 0" href=")" +
           web_link + R"(">web</a><a style="left: 50vw" href="mailto:someone@example.com" target="_blank">mail</a>
<script>
window.__quillmarrowEvent = (event) => { window.heard = event.event; };
window.webkit.messageHandlers.quillmarrow.postMessage(JSON.stringify({ command: "own_page_probe" }))
  .then((answer) => { document.title = "own " + answer; });
</script></body></html>)";
}

constexpr const char* FOREIGN_PAGE = R"(<!doctype html><html><head><title>loading</title></head><body><script>
window.__quillmarrowEvent = (event) => { window.heard = event.event; };
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmarrow;
if (!channel)
  document.title = "foreign without a channel";
else
  channel.postMessage(JSON.stringify({ command: "foreign_page_probe" }))
    .then((answer) => { document.title = "foreign " + answer; });
</script></body></html>)";

// The window shell with one window, "main", on a thread of its own; the
// commands its pages called and the links it handed on are recorded.
class App {
public:
    App()
    {
        testing::HttpReply page{200, FOREIGN_PAGE, {{"Content-Type", "text/html"}}};
        server_.set("GET", "/foreign.html", page);
        server_.set("GET", "/aliases",
                    testing::HttpReply{200,
                                       "alias ll='ls -l'\n",
                                       {{"Content-Type", "application/octet-stream"},
                                        {"Content-Disposition", "attachment; filename=\".bash_aliases\""}}});
        assets_ = std::make_unique<shell::fixtures::TestAssetTable>(
            std::vector<shell::fixtures::TestFile>{{"/index.html", own_page(server_.base() + "/clicked")}});

        shell::HeadlessOptions options;
        options.data_dir = data_.path();
        options.port = 0;
        options.announce = &announce_;
        shell_ = std::make_unique<GtkShell>(std::move(options));
        shell_->set_command_handler([this](shell::CommandInvocation invocation) {
            commands_.lock()->push_back(invocation.command);
            if (invocation.command == "form_probe")
                invocation.responder.resolve(invocation.document_form == DocumentForm::page ? "page" : "whole");
            else
                invocation.responder.resolve("seen");
            return true;
        });
        shell_->set_external_link_handler(
            [this](shell::WindowShell&, std::string url) { links_.lock()->push_back(std::move(url)); });
        shell_->set_setup_hook([](shell::WindowShell& shell) {
            shell::WindowConfig config;
            config.label = "main";
            config.title = "Origin probe";
            return shell.create_window(config);
        });
    }

    // Runs the window shell's loop on this thread (the process's main
    // thread: WebKit's default context ends with the process, on that
    // thread) until `request_exit`.
    void run()
    {
        shell::ApplicationContext context;
        context.assets = &assets_->table();
        auto status = shell_->run(std::move(context));
        if (!status)
            std::fprintf(stderr, "the window shell did not run: %s\n", status.error().message.c_str());
    }

    template <class F>
    auto on_loop(F work)
    {
        auto result = shell::call_on_loop(shell_->loop_calls(), std::move(work));
        EXPECT_TRUE(result) << "the loop has ended";
        if constexpr (!std::is_void_v<std::invoke_result_t<F>>)
            return result ? std::move(*result) : std::invoke_result_t<F>{};
    }

    // Loop thread: the main window's GTK window and web view.
    static GtkWidget* main_window()
    {
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* item = windows; item && !found; item = item->next) {
            const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
            if (role && std::string_view(role) == "main")
                found = GTK_WIDGET(item->data);
        }
        g_list_free(windows);
        return found;
    }
    static WebKitWebView* main_view()
    {
        GtkWidget* window = main_window();
        return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
    }

    std::string title()
    {
        return on_loop([]() -> std::string {
            auto* view = main_view();
            const char* title = view ? webkit_web_view_get_title(view) : nullptr;
            return title ? title : "";
        });
    }
    std::string uri()
    {
        return on_loop([]() -> std::string {
            auto* view = main_view();
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            return uri ? uri : "";
        });
    }

    // Runs `script` in the page of the main view; its value as text.
    std::string evaluate(const std::string& script)
    {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        on_loop([script, answer] {
            auto* holder = new std::shared_ptr<std::promise<std::string>>(answer);
            webkit_web_view_evaluate_javascript(
                main_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                +[](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<std::promise<std::string>>> holder(
                        static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                    if (!value) {
                        (*holder)->set_value(std::string("error: ") + error->message);
                        g_error_free(error);
                        return;
                    }
                    gchar* text = jsc_value_to_string(value);
                    (*holder)->set_value(text ? text : "");
                    g_free(text);
                    g_object_unref(value);
                },
                holder);
        });
        if (future.wait_for(DEADLINE) != std::future_status::ready)
            return "<no answer>";
        return future.get();
    }

    void load(const std::string& uri)
    {
        on_loop([uri] { webkit_web_view_load_uri(main_view(), uri.c_str()); });
    }

    // Shows the application's own page afresh; true once its call was answered.
    bool show_own_page()
    {
        if (!eventually([&] { return on_loop([] { return main_view() != nullptr; }); }))
            return false;
        load(OWN_PAGE);
        return eventually([&] { return uri() == OWN_PAGE && title() == R"(own {"ok":true,"value":"seen"})"; });
    }

    std::string window_id()
    {
        return on_loop([] {
            GtkWidget* window = main_window();
            GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
            return gdk ? std::to_string(gdk_x11_window_get_xid(gdk)) : std::string();
        });
    }

    bool requested(const std::string& path)
    {
        for (const auto& seen : server_.requests())
            if (seen.path == path)
                return true;
        return false;
    }
    std::size_t logged(std::string_view text) const
    {
        std::size_t count = 0;
        for (const auto& line : log_.lines())
            if (line.text.find(text) != std::string::npos)
                ++count;
        return count;
    }
    std::size_t refused_navigations() const { return logged(REFUSED_NAVIGATION); }

    // One entry of a right-click menu as the window shows it.
    struct MenuEntry {
        std::string label;
        WebKitContextMenuAction action;
    };
    // From now on, the entries of each menu the main view shows, as the
    // window's own handler (connected before this one) left them.
    void watch_menus()
    {
        on_loop([this] {
            g_signal_connect(
                main_view(), "context-menu",
                G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer data) -> gboolean {
                    std::vector<MenuEntry> entries;
                    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
                        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
                        if (webkit_context_menu_item_is_separator(entry))
                            continue;
                        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                        GtkAction* action = webkit_context_menu_item_get_action(entry);
                        const char* label = action ? gtk_action_get_label(action) : nullptr;
                        G_GNUC_END_IGNORE_DEPRECATIONS
                        entries.push_back({label ? label : "", webkit_context_menu_item_get_stock_action(entry)});
                    }
                    static_cast<App*>(data)->menus_.lock()->push_back(std::move(entries));
                    return FALSE;
                }),
                this);
        });
    }
    std::vector<std::vector<MenuEntry>> menus() { return *menus_.lock(); }

    std::vector<std::string> commands() { return *commands_.lock(); }
    std::vector<std::string> links() { return *links_.lock(); }
    shell::WindowShell& shell() { return *shell_; }
    std::string base() const { return server_.base(); }

private:
    log::LineCapture log_;
    testing::HttpTestServer server_;
    testing::TempDir data_;
    std::ostringstream announce_;
    std::unique_ptr<shell::fixtures::TestAssetTable> assets_;
    std::unique_ptr<GtkShell> shell_;
    Guarded<std::vector<std::string>> commands_;
    Guarded<std::vector<std::string>> links_;
    Guarded<std::vector<std::vector<MenuEntry>>> menus_;
};

// The running application of these tests; none without a display.
App* app_ = nullptr;

class PageOriginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!app_)
            QM_SKIP_FOR_MISSING_TOOL() << "no display: CTest runs these tests on an Xvfb of their own";
        ASSERT_TRUE(app_->show_own_page()) << app_->uri() << " " << app_->title();
    }
};

TEST_F(PageOriginTest, TheOwnPageCallsCommandsAndHearsEvents)
{
    auto commands = app_->commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "own_page_probe"), commands.end());
    app_->shell().emit("probe-event", boost::json::object());
    EXPECT_TRUE(eventually([] { return app_->evaluate("String(window.heard)") == "probe-event"; }));
}

// An event's payload reaches the page as it was sent, whatever its text
// holds; a byte of a program's output that is not UTF-8 reads as U+FFFD.
TEST_F(PageOriginTest, AnEventsPayloadReachesThePageUnchanged)
{
    const std::string awkward = "quote \" backslash \\ line\nseparator \u2028 </script> ${x} \U0001F600";
    for (const auto& [sent, read] :
         std::vector<std::pair<std::string, std::string>>{{awkward, awkward}, {"a\xff b", "a\uFFFD b"}}) {
        // The page reads the event after it is delivered: the read goes to the page after it.
        EXPECT_TRUE(eventually([&] {
            app_->evaluate("window.__quillmarrowEvent = (event) => { window.heardText = event.payload.text; }; 'set'");
            app_->shell().emit("probe-event", boost::json::object{{"text", sent}});
            return app_->evaluate("typeof window.heardText === 'string' ? window.heardText : '(none)'") == read;
        })) << app_->evaluate("String(window.heardText)");
        app_->evaluate("delete window.heardText; 'reset'");
    }
    app_->evaluate("window.__quillmarrowEvent = (event) => { window.heard = event.event; }; 'restored'");
}

// Events emitted one after another reach the page each once and in order;
// one whose listener throws keeps none of the others from it.
TEST_F(PageOriginTest, EventsEmittedInARowReachThePageInOrder)
{
    std::string expected;
    for (int n = 0; n < 50; ++n)
        expected += (n ? "," : "") + std::to_string(n);
    const std::string listen = R"(if (window.heardNumbers) 'kept'; else {
  window.heardNumbers = [];
  window.__quillmarrowEvent = (event) => {
    window.heardNumbers.push(event.payload.n);
    if (event.payload.n === 2) throw new Error("a listener that fails");
  };
  'set';
})";
    // Listened for and sent again by a page loaded afresh meanwhile (the
    // set-up's load may still land after this test's first look).
    EXPECT_TRUE(eventually([&] {
        if (app_->evaluate(listen) == "set")
            for (int n = 0; n < 50; ++n)
                app_->shell().emit("probe-event", boost::json::object{{"n", n}});
        return app_->evaluate("String(window.heardNumbers && window.heardNumbers.join())") == expected;
    })) << app_->evaluate("String(window.heardNumbers && window.heardNumbers.join())");
    app_->evaluate(
        "delete window.heardNumbers; window.__quillmarrowEvent = (event) => { window.heard = event.event; }; 'restored'");
}

// A stream of events from another thread reaches the page whole and in
// order, in hand-overs that follow the window's frames (at most one each
// 16 ms), not its events: thousands of them cost the loop a few dozen calls.
// The page counts a hand-over as the events it takes before its next
// microtask checkpoint, which ends each call into it.
TEST_F(PageOriginTest, AStreamOfEventsReachesThePageInOrderInAHandOverAFrame)
{
    constexpr int EVENTS = 3000;
    const std::string listen = R"(if (window.streamed) 'kept'; else {
  window.streamed = { next: 0, disorder: 0, handOvers: 0, open: false };
  window.__quillmarrowEvent = (event) => {
    const streamed = window.streamed;
    if (event.payload.n !== streamed.next) streamed.disorder += 1;
    streamed.next = event.payload.n + 1;
    if (!streamed.open) {
      streamed.open = true;
      streamed.handOvers += 1;
      queueMicrotask(() => { streamed.open = false; });
    }
  };
  'set';
})";
    // What the page took, as "next disorder hand-overs", read at once.
    const auto read = [] {
        return app_->evaluate(
            "window.streamed ? [window.streamed.next, window.streamed.disorder, window.streamed.handOvers].join(' ') "
            ": 'none'");
    };
    const std::string done = std::to_string(EVENTS) + " 0 ";
    std::string taken;
    auto started = std::chrono::steady_clock::now();
    // Sent again to a page loaded afresh meanwhile (the set-up's load may
    // still land after this test's first look).
    EXPECT_TRUE(eventually([&] {
        if (app_->evaluate(listen) == "set") {
            started = std::chrono::steady_clock::now();
            std::thread([] {
                for (int n = 0; n < EVENTS; ++n)
                    app_->shell().emit_to("main", "probe-event", boost::json::object{{"n", n}});
            }).join();
        }
        taken = read();
        return taken.starts_with(done);
    })) << taken;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto hand_overs = taken.starts_with(done) ? std::atoi(taken.c_str() + done.size()) : 0;
    EXPECT_GE(hand_overs, 1) << taken;
    EXPECT_LE(hand_overs, elapsed.count() / 16 + 2) << "over " << elapsed.count() << " ms";
    app_->evaluate(
        "delete window.streamed; window.__quillmarrowEvent = (event) => { window.heard = event.event; }; 'restored'");
}

// A page still running a hand-over is handed nothing more: what is emitted
// meanwhile waits in the outbox, where each newer revision replaces the
// older, so the page hears the newest once it is done, not each one it
// missed. The page runs its first revision for a while; the revisions after
// it are emitted in that while (checked against the page's clock, and tried
// again with a longer while when a loaded machine was slower).
TEST_F(PageOriginTest, APageBusyWithAHandOverHearsOnlyTheNewestRevisionAfterIt)
{
    constexpr int REVISIONS = 100;
    app_->shell().merge_page_events("probe-revision", {shell::PageEventMerge::Kind::newest, {}});
    std::string heard;
    bool emitted_in_time = false;
    for (int busy_ms = 1000; !emitted_in_time && busy_ms <= 16'000; busy_ms *= 2) {
        const std::string listen = R"(window.revisions = []; window.busyUntil = 0;
window.__quillmarrowEvent = (event) => {
  if (event.event !== "probe-revision") return;
  window.revisions.push(event.payload.revision);
  if (window.revisions.length === 1) {
    const end = performance.now() + )" +
                                   std::to_string(busy_ms) +
                                   R"(;
    while (performance.now() < end) {}
    window.busyUntil = Date.now();
  }
};
'set')";
        if (app_->evaluate(listen) != "set")
            continue;
        std::int64_t last_emitted = 0;
        std::thread([&] {
            for (int n = 1; n <= REVISIONS; ++n) {
                app_->shell().emit_to("main", "probe-revision", boost::json::object{{"revision", n}});
                std::this_thread::sleep_for(2ms);
            }
            last_emitted = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        }).join();
        // A page loaded afresh meanwhile (the set-up's load may still land)
        // has no revisions at all: tried again.
        std::string last;
        eventually([&] {
            last = app_->evaluate("window.revisions ? String(window.revisions.at(-1)) : 'gone'");
            return last == "100" || last == "gone";
        });
        if (last != "100")
            continue;
        heard = app_->evaluate("window.revisions.join()");
        emitted_in_time = heard != "100" &&
                          last_emitted < std::atoll(app_->evaluate("String(window.busyUntil)").c_str());
    }
    ASSERT_TRUE(emitted_in_time) << "the revisions were never all emitted while the page was busy: " << heard;
    // The first (taken alone, at once) and the newest.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ','), 1) << heard;
    EXPECT_TRUE(heard.ends_with(",100")) << heard;
    app_->evaluate("delete window.revisions; delete window.busyUntil; "
                   "window.__quillmarrowEvent = (event) => { window.heard = event.event; }; 'restored'");
}

TEST_F(PageOriginTest, AMessageNamesTheFormOfTheDocumentItsCommandReads)
{
    // Sent again by a page loaded afresh meanwhile (the set-up's load may
    // still land after this test's first look).
    const std::string probe = R"(if (!window.forms) {
  window.forms = [];
  ["page", "whole", undefined, 1].forEach((form, i) =>
    window.webkit.messageHandlers.quillmarrow.postMessage(JSON.stringify({ command: "form_probe", document: form }))
      .then((answer) => { window.forms[i] = JSON.parse(answer).value; }));
}
window.forms.join())";
    EXPECT_TRUE(eventually([&] { return app_->evaluate(probe) == "page,whole,whole,whole"; })) << app_->evaluate(probe);
}

TEST_F(PageOriginTest, TheViewStaysOnItsOwnPagesWhateverAsksItToLeave)
{
    struct Case {
        std::string what;
        std::string path;
        std::function<void(const std::string& url)> go;
    };
    std::vector<Case> cases = {
        // A page dropped on the window reaches the view as a load of its address.
        {"a load from outside the page", "/dropped", [](const std::string& url) { app_->load(url); }},
        {"the page's own script", "/navigated",
         [](const std::string& url) { app_->evaluate("location.href = '" + url + "'; 'sent'"); }},
        {"a frame in the page", "/framed",
         [](const std::string& url) {
             app_->evaluate("const frame = document.createElement('iframe'); frame.src = '" + url +
                            "'; document.body.appendChild(frame); 'sent'");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = app_->refused_navigations();
        c.go(app_->base() + c.path);
        ASSERT_TRUE(eventually([&] { return app_->refused_navigations() > before || app_->requested(c.path); }));
        EXPECT_FALSE(app_->requested(c.path));
        EXPECT_EQ(app_->evaluate("location.href"), OWN_PAGE);
        EXPECT_EQ(app_->evaluate("document.querySelectorAll('iframe').length + ' ' + typeof window.__quillmarrowEvent"),
                  c.path == "/framed" ? "1 function" : "0 function");
    }
}

// The own page's two links: the web link over the left half of the window
// (800 points wide), the mail link (to a new window) over the right half.
struct LinkCase {
    int x;
    std::string link;
};
std::vector<LinkCase> link_cases() { return {{200, app_->base() + "/clicked"}, {600, "mailto:someone@example.com"}}; }

void click_link(const LinkCase& c, int button)
{
    auto window = app_->window_id();
    ASSERT_FALSE(window.empty());
    auto command = "xdotool mousemove --sync --window " + window + " " + std::to_string(c.x) + " 300 click " +
                   std::to_string(button);
    ASSERT_EQ(std::system(command.c_str()), 0) << "xdotool is needed";
}

// The link reached the system's opener, and the view stayed on its page.
void expect_opened_outside(const LinkCase& c)
{
    ASSERT_TRUE(eventually([&] {
        auto links = app_->links();
        return std::find(links.begin(), links.end(), c.link) != links.end() || app_->requested("/clicked");
    }));
    EXPECT_FALSE(app_->requested("/clicked"));
    EXPECT_EQ(app_->evaluate("location.href"), OWN_PAGE);
}

TEST_F(PageOriginTest, ALinkAPersonClicksOpensOutsideAndTheViewStays)
{
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.link);
        click_link(c, 1);
        expect_opened_outside(c);
    }
}

TEST_F(PageOriginTest, TheLinkMenuOpensLinksOutsideAndOffersNoWindowOrDownload)
{
    app_->watch_menus();
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.link);
        auto shown = app_->menus().size();
        click_link(c, 3);
        ASSERT_TRUE(eventually([&] { return app_->menus().size() > shown; }));
        auto menu = app_->menus().back();
        ASSERT_FALSE(menu.empty());
        EXPECT_EQ(menu.front().label, "Open Link");
        for (const auto& entry : menu) {
            EXPECT_EQ(entry.label.find("Window"), std::string::npos) << entry.label;
            EXPECT_EQ(entry.label.find("Download"), std::string::npos) << entry.label;
            EXPECT_NE(entry.action, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK);
            EXPECT_NE(entry.action, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW);
        }

        // The first entry of the open menu: the link goes to the opener.
        ASSERT_EQ(std::system("xdotool key --delay 50 Down Return"), 0);
        expect_opened_outside(c);
    }
}

TEST_F(PageOriginTest, TheWindowDownloadsNothing)
{
    constexpr const char* REFUSED_DOWNLOAD = "the window refused a download";
    auto saved = [] {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(g_get_home_dir(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->path().filename().string().find("bash_aliases") != std::string::npos)
                return true;
        return false;
    };
    struct Case {
        std::string what;
        std::function<void()> start;
    };
    std::vector<Case> cases = {
        // What the engine's own "Download Linked File" did with a link.
        {"a download of a link",
         [] {
             auto url = app_->base() + "/aliases";
             app_->on_loop([url] { g_object_unref(webkit_web_view_download_uri(App::main_view(), url.c_str())); });
         }},
        // A name with a leading dot, as a person's own settings file has.
        {"the page's link with a download name",
         [] {
             app_->evaluate("const link = document.createElement('a'); link.href = 'index.html'; link.download = "
                            "'.bash_aliases'; document.body.appendChild(link); link.click(); 'sent'");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = app_->logged(REFUSED_DOWNLOAD);
        c.start();
        ASSERT_TRUE(eventually([&] { return app_->logged(REFUSED_DOWNLOAD) > before || saved(); }));
        EXPECT_FALSE(saved());
        EXPECT_EQ(app_->evaluate("location.href"), OWN_PAGE);
    }
}

// A window of the test that a link can be dragged from, as from a browser's
// address bar. Loop-thread state, but for the flags.
struct DragSource {
    std::string uri;
    GtkWidget* window = nullptr;
    GdkDragContext* drag = nullptr;
    std::atomic<bool> begun{false};
};

// Runs an xdotool command line of the test's own making.
bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

TEST_F(PageOriginTest, ALinkDroppedOnTheWindowLeavesThePageInPlace)
{
    auto source = std::make_shared<DragSource>();
    source->uri = app_->base() + "/dropped";
    auto source_id = app_->on_loop([source] {
        source->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(source->window), "Drag source");
        gtk_window_set_default_size(GTK_WINDOW(source->window), 150, 150);
        gtk_window_move(GTK_WINDOW(source->window), 1000, 100);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source->window), box);
        GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
        auto begin = +[](GtkWidget*, GdkDragContext* drag, gpointer data) {
            auto* source = static_cast<DragSource*>(data);
            source->drag = drag;
            source->begun = true;
        };
        g_signal_connect(box, "drag-begin", G_CALLBACK(begin), source.get());
        auto give_uri = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
            auto* source = static_cast<DragSource*>(data);
            gchar* uris[] = {const_cast<gchar*>(source->uri.c_str()), nullptr};
            gtk_selection_data_set_uris(selection, uris);
        };
        g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), source.get());
        gtk_widget_show_all(source->window);
        return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(source->window)));
    });
    auto destroy_source = [source] { app_->on_loop([source] { gtk_widget_destroy(source->window); }); };
    auto window = app_->window_id();
    auto before = app_->refused_navigations();

    // Pressed on the source and moved: the drag begins.
    ASSERT_TRUE(xdotool("mousemove --sync --window " + source_id + " 75 75 mousedown 1"));
    ASSERT_TRUE(eventually([&] {
        xdotool("mousemove_relative --sync 3 3");
        return source->begun.load();
    }));
    // Over the page until the view takes the drop.
    ASSERT_TRUE(eventually([&] {
        xdotool("mousemove --sync --window " + window + " 400 300");
        xdotool("mousemove_relative --sync 1 1");
        return app_->on_loop([source] { return gdk_drag_context_get_selected_action(source->drag) != 0; });
    }));
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(eventually([&] { return app_->refused_navigations() > before || app_->requested("/dropped"); }));
    EXPECT_FALSE(app_->requested("/dropped"));
    EXPECT_EQ(app_->evaluate("location.href"), OWN_PAGE);
    EXPECT_EQ(app_->evaluate("typeof window.__quillmarrowEvent"), "function");
    destroy_source();
}

TEST_F(PageOriginTest, AForeignPageLoadedAnywayCallsNoCommandAndHearsNoEvent)
{
    // Past the view's own refusal, as any other path that loaded it would be.
    auto foreign = app_->base() + "/foreign.html";
    auto blocked = app_->on_loop([foreign] {
        auto* view = App::main_view();
        std::vector<gulong> handlers;
        auto signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        auto unblocked = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
        while (gulong handler = g_signal_handler_find(view, unblocked, signal, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_block(view, handler);
            handlers.push_back(handler);
        }
        webkit_web_view_load_uri(view, foreign.c_str());
        return handlers;
    });
    std::string title;
    EXPECT_TRUE(eventually([&] { return (title = app_->title()).starts_with("foreign"); })) << title;
    app_->on_loop([blocked] {
        for (auto handler : blocked)
            g_signal_handler_unblock(App::main_view(), handler);
    });
    EXPECT_EQ(app_->evaluate("location.href"), foreign);
    EXPECT_EQ(title, R"(foreign {"ok":false,"value":"a page of another origin may call no command"})");
    auto commands = app_->commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "foreign_page_probe"), commands.end());

    // An event posted before the check below would have run before it.
    app_->shell().emit("probe-event", boost::json::object());
    EXPECT_EQ(app_->evaluate("String(window.heard)"), "undefined");
}

}  // namespace
}  // namespace qm::gtk

// The tests run on a thread of their own while the window shell's loop runs
// on the main thread, as it does in the application.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return RUN_ALL_TESTS();
    // No accessibility bus in tests.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // A home of the test's own, where a download would land.
    qm::testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    qm::gtk::App app;
    qm::gtk::app_ = &app;
    int status = 1;
    std::thread tests([&] {
        status = RUN_ALL_TESTS();
        app.shell().request_exit(0);
    });
    app.run();
    tests.join();
    qm::gtk::app_ = nullptr;
    return status;
}

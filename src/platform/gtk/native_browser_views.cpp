/*
 * Runs WebKitGTK pages, each in a host window of its own with a web context that keeps its data in
 * memory, and drives them by method names with JSON parameters and replies. Views are kept by id
 * and looked up on the loop thread; on other threads a lookup finds nothing. Scripts and captures
 * finish later: a heap record carries the caller's answer through WebKit's callback, which replies
 * and frees it. Input is made of GDK events given straight to the web view. Captures compare two
 * drawn frames or ask the web process for a fresh painting.
 */
#include "platform/gtk/native_browser_views.h"

#include "common/base64.h"
#include "common/json/json_member.h"
#include "common/log.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtk/gtk.h>
#include <turbojpeg.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::gtk {

namespace {

namespace json = boost::json;

// Callers have to give this exact text: `create_isolated_world` turns it into id 1, and `evaluate`
// turns id 1 back into the name. DESIGN_WORLD works the same way with id 2.
constexpr const char* AGENT_WORLD = "quillmarrow-agent-1493";
constexpr const char* DESIGN_WORLD = "quillmarrow-design-1492";
// Counted on the serialized text; a reply of exactly this size still passes.
constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
// Counted before base64, which adds a third: 8 MiB of JPEG becomes about 10.7 MiB of text and
// still fits within MAX_REPLY_BYTES.
constexpr std::size_t MAX_JPEG_BYTES = 8 * 1024 * 1024;
// A world of its own for the capture's wait on the page.
constexpr const char* CAPTURE_WORLD = "quillmarrow-capture";
// Resolves once the page's next rendering update has gone to the view (the
// task after the update that runs the animation frame callback), so the view
// then presents every change made before the capture was asked for. False
// when the page is not visible (it has no rendering updates then) or none
// comes within a second: the view is painted afresh instead.
constexpr const char* PRESENTED_SCRIPT = R"JS(
if (document.visibilityState !== 'visible') return false;
return await new Promise((resolve) => {
  const done = (presented) => {
    document.removeEventListener('visibilitychange', hidden);
    clearTimeout(timer);
    resolve(presented);
  };
  const hidden = () => done(false);
  const timer = setTimeout(hidden, 1000);
  document.addEventListener('visibilitychange', hidden);
  requestAnimationFrame(() => setTimeout(() => done(true), 0));
});)JS";
// WebKit turns one unit of a smooth-scroll delta into the scroll step of
// GTK's own scrolled windows: the page size (in pixels) to the power 2/3,
// in whole pixels.
double pixels_per_scroll_unit(int page_size)
{
    // Never below 1, so `mouse_event` can divide by it even when the widget has no size yet. A
    // height of 600 gives about 71.1, so 71.
    return std::max(1.0, std::floor(std::pow(std::max(1, page_size), 2.0 / 3.0)));
}

// One page with its host window. The view holds references to the web view, the context and the
// data manager until `close` releases them. Its address is the user data of the signal handlers,
// so the object must not move or be freed while they are connected. For a preview, x and y are
// relative to the main window's content.
struct NativeView {
    NativeViewId id = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    bool agent = false;
    bool secured = false;
    int x = 0;
    int y = 0;
    std::function<bool(const std::string&)> navigation_allowed;
    std::function<void(const std::string&, bool)> page_load;
    std::function<void()> process_ended;
};

// One answer of `call`: written once, to the callback given.
struct Answer {
    NativeBrowserViews::Callback callback;
    std::uint64_t context;

    // An oversized reply is replaced by a short error, so the callback still gets complete JSON.
    // The text belongs to this call: a callback that needs it longer has to copy it.
    void send(const json::value& reply) const
    {
        std::string text = json::serialize(reply);
        if (text.size() >= MAX_REPLY_BYTES + 1)
            text = R"({"error":"invalid_response"})";
        callback(context, text.c_str());
    }
    void error(const char* code) const { send(json::object{{"error", code}}); }
};

// The text of a JavaScript value as JSON (null for undefined and for values
// JSON cannot express).
json::value js_value_to_json(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text)
        return nullptr;
    // With an error code given, parsing reports failure without throwing, and text that does not
    // parse ends as null.
    boost::system::error_code error;
    json::value parsed = json::parse(text, error);
    g_free(text);
    if (error)
        return nullptr;
    return parsed;
}

// Boost.JSON keeps 5 as a signed integer, 5.5 as a double and very large whole numbers as
// unsigned, so all three kinds are read. A missing member or another type counts as 0, which
// callers cannot tell from a real 0.
double number_member(const json::object& params, const char* name)
{
    const json::value* value = params.if_contains(name);
    if (!value)
        return 0;
    if (value->is_double())
        return value->get_double();
    if (value->is_int64())
        return static_cast<double>(value->get_int64());
    if (value->is_uint64())
        return static_cast<double>(value->get_uint64());
    return 0;
}

// The keys that are not one character of text.
struct NamedKey {
    const char* name;
    guint keyval;
};
// Names are compared exactly, including case: `enter` is not in the table and would be typed as
// five letters.
constexpr NamedKey NAMED_KEYS[] = {
    {"ArrowDown", GDK_KEY_Down}, {"ArrowLeft", GDK_KEY_Left},      {"ArrowRight", GDK_KEY_Right},
    {"ArrowUp", GDK_KEY_Up},     {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
    {"End", GDK_KEY_End},        {"Enter", GDK_KEY_Return},        {"Escape", GDK_KEY_Escape},
    {"Home", GDK_KEY_Home},      {"PageDown", GDK_KEY_Page_Down},  {"PageUp", GDK_KEY_Page_Up},
    {"Tab", GDK_KEY_Tab},
};

// Synthesized events carry the time of the clock X events use.
guint32 event_time() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

// Turns a key's name or a piece of text into key values: `Enter` gives one, `Hi` gives two, for H
// and i. Empty text and invalid UTF-8 give none, so `key_event` then sends nothing.
std::vector<guint> keyvals_of(const std::string& key)
{
    for (const auto& named : NAMED_KEYS)
        if (key == named.name)
            return {named.keyval};
    // Any other text: one key per character.
    std::vector<guint> keyvals;
    const char* text = key.c_str();
    if (!g_utf8_validate(text, -1, nullptr))
        return keyvals;
    for (const char* p = text; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        keyvals.push_back(c == '\n' || c == '\r' ? GDK_KEY_Return : gdk_unicode_to_keyval(c));
    }
    return keyvals;
}

// The set of views of one loop. GTK and WebKit objects are touched on the loop thread alone, which
// is why the methods check the thread themselves or through `find`. A call from elsewhere fails at
// once and is not passed on to the loop.
class WebKitBrowserViews final : public NativeBrowserViews {
public:
    explicit WebKitBrowserViews(GtkLoop& loop) : loop_(loop) {}

    GtkLoop& loop() override { return loop_; }

    NativeViewId open(const NativeViewOptions& options) override
    {
        // 0 stands for failure; real ids start at 1.
        if (!loop_.calls().on_loop_thread())
            return 0;
        auto view = std::make_unique<NativeView>();
        view->id = next_id_++;
        view->agent = options.agent;
        view->x = options.x;
        view->y = options.y;
        view->navigation_allowed = options.navigation_allowed;
        view->page_load = options.page_load;
        view->process_ended = options.process_ended;

        std::string data = (options.profile_folder / "data").string();
        std::string cache = (options.profile_folder / "cache").string();
        // Being ephemeral, the manager keeps site data in memory. `secure` later tests this same
        // property.
        view->data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
                         cache.c_str(), "is-ephemeral", TRUE, nullptr));
        view->context = webkit_web_context_new_with_website_data_manager(view->data_manager);
        webkit_web_context_set_cache_model(view->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Any download the context starts is cancelled here, including those that do not come from
        // a response refused in `on_decide_policy`.
        g_signal_connect(view->context, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             webkit_download_cancel(download);
                         }),
                         nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Added before the web view exists, so it already runs for the first page. It goes into
        // the top frame alone, before the page's own scripts, and the null lists put no limit on
        // the addresses.
        if (!options.init_script.empty()) {
            WebKitUserScript* script = webkit_user_script_new(options.init_script.c_str(),
                                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                              nullptr);
            // The content manager takes its own reference, so ours can go at once.
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        WebKitSettings* settings = webkit_settings_new();
        // Without scroll animation a wheel event takes the page to its new place in one step, so a
        // capture after it does not show a position halfway.
        webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view->context,
                                                      "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        // A new widget has a floating reference that its first container would take. Sinking it
        // here makes it the view's own, so the web view survives its window's destruction until
        // `close` lets go of it.
        g_object_ref_sink(view->web_view);

        // An agent's host window is an off-screen window: never on any
        // monitor, so it takes no focus, input or taskbar entry, and the
        // web engine never sees it obscured (an X window moved off every
        // monitor is, and its page would then stop rendering and scrolling).
        view->window = options.agent ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_role(GTK_WINDOW(view->window), options.label.c_str());
        gtk_window_set_title(GTK_WINDOW(view->window), options.label.c_str());
        gtk_window_set_decorated(GTK_WINDOW(view->window), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(view->window), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(view->window), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(view->window), TRUE);
        gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));
        // Sizes of zero or less become 1, as GTK needs a positive size.
        int width = std::max(1, options.width);
        int height = std::max(1, options.height);
        gtk_window_set_default_size(GTK_WINDOW(view->window), width, height);
        gtk_widget_set_size_request(GTK_WIDGET(view->web_view), 1, 1);
        if (options.agent) {
            gtk_window_set_accept_focus(GTK_WINDOW(view->window), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(view->window), FALSE);
            gtk_window_move(GTK_WINDOW(view->window), options.x, options.y);
        } else if (GtkWindow* main = main_window()) {
            // Being transient for the main window keeps a preview above it. Without a main window
            // the preview stands alone.
            gtk_window_set_transient_for(GTK_WINDOW(view->window), main);
        }

        NativeViewId id = view->id;
        // The handlers receive the NativeView's address. Moving the unique_ptr into the map does
        // not move the object, so the address stays valid.
        connect_view_signals(*view);
        views_.emplace(id, std::move(view));
        NativeView& placed = *views_.at(id);
        if (placed.agent) {
            // Agent views are drawn (and so can be captured) from the start,
            // off every monitor.
            gtk_widget_show_all(placed.window);
            gtk_window_move(GTK_WINDOW(placed.window), options.x, options.y);
        } else {
            // The web view is marked visible but its window stays hidden until `set_visible`; the
            // position is set beforehand.
            gtk_widget_show(GTK_WIDGET(placed.web_view));
            place_preview(placed);
        }
        // Gives the view a page from the start, so scripts can run before a first real load. It
        // raises the same signals as later loads, so `page_load` may report it.
        webkit_web_view_load_uri(placed.web_view, "about:blank");
        return id;
    }

    void close(NativeViewId id) override
    {
        if (!loop_.calls().on_loop_thread())
            return;
        auto found = views_.find(id);
        if (found == views_.end())
            return;
        // Taken out of the map before anything is torn down, so `find` no longer returns the view
        // to calls or callbacks that arrive afterwards.
        std::unique_ptr<NativeView> view = std::move(found->second);
        views_.erase(found);
        // Disconnected before the load is stopped, so that stopping does not call back into a view
        // on its way out. The match is by user data, so a handler connected with anything but the
        // view's address would stay behind.
        g_signal_handlers_disconnect_by_data(view->web_view, view.get());
        webkit_web_view_stop_loading(view->web_view);
        // Destroying the window drops the container's reference to the web view; the view's own
        // reference, released next, keeps the pointer valid until then.
        if (view->window)
            gtk_widget_destroy(view->window);
        g_object_unref(view->web_view);
        // The web context and its data manager end here, on this thread.
        g_object_unref(view->context);
        g_object_unref(view->data_manager);
    }

    bool secure(NativeViewId id) override
    {
        NativeView* view = find(id);
        if (!view)
            return false;
        if (!webkit_website_data_manager_is_ephemeral(view->data_manager))
            return false;
        view->secured = true;
        return true;
    }

    // Makes the window one that takes neither focus nor pointer input and puts it left of all
    // monitors. It can be called repeatedly, and `resize` does so after each change, because a
    // wider window has to lie further left. True means the window is not the active one.
    bool harden(NativeViewId id) override
    {
        NativeView* view = find(id);
        if (!view || !view->window)
            return false;
        GtkWindow* window = GTK_WINDOW(view->window);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_window_set_keep_below(window, TRUE);
        int min_x = 0;
        MonitorLayout layout = monitors();
        for (auto [x, y] : layout.origins)
            min_x = std::min(min_x, x);
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        // The right edge ends 100 pixels left of the leftmost origin. With origins at 0 and -1920
        // and a width of 800, x is -1920 - 800 - 100 = -2820.
        view->x = min_x - width - 100;
        view->y = 0;
        gtk_window_move(window, view->x, view->y);
        // An empty input region lets pointer events pass to whatever lies beneath. It is set on
        // the GdkWindow, which exists once the window is realized; before that this step is left
        // out.
        if (GdkWindow* gdk = gtk_widget_get_window(view->window)) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
            gdk_window_lower(gdk);
        }
        return !gtk_window_is_active(window);
    }

    // Meant for views that stay off the screen: it ends in `harden`, so a preview resized here
    // would leave the monitors. `set_size` changes the size and leaves the position alone.
    bool resize(NativeViewId id, double width, double height) override
    {
        NativeView* view = find(id);
        if (!view || !view->window)
            return false;
        // The finite test is needed because NaN would slip through the comparisons and has no
        // defined value as an int. The limits are 1 × 1 and 3840 × 2160; fractions are cut off, so
        // 800.9 becomes 800.
        if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || width > 3840 || height < 1 || height > 2160)
            return false;
        int w = static_cast<int>(width);
        int h = static_cast<int>(height);
        // An off-screen window takes the size its web view asks for.
        gtk_widget_set_size_request(GTK_WIDGET(view->web_view), w, h);
        gtk_window_set_default_size(GTK_WINDOW(view->window), w, h);
        gtk_window_resize(GTK_WINDOW(view->window), w, h);
        return harden(id);
    }

    // An agent's view stores the new position but stays where it is, because `place_preview`
    // returns early for it; the result is still true.
    bool move(NativeViewId id, int x, int y) override
    {
        NativeView* view = find(id);
        if (!view || !view->window)
            return false;
        view->x = x;
        view->y = y;
        place_preview(*view);
        return true;
    }

    bool set_size(NativeViewId id, int width, int height) override
    {
        NativeView* view = find(id);
        if (!view || !view->window || width < 1 || height < 1)
            return false;
        gtk_window_resize(GTK_WINDOW(view->window), width, height);
        return true;
    }

    bool set_visible(NativeViewId id, bool visible) override
    {
        NativeView* view = find(id);
        if (!view || !view->window)
            return false;
        if (visible) {
            gtk_widget_show_all(view->window);
            // Placed again on each showing, since the main window may have moved in the meantime.
            place_preview(*view);
        } else {
            gtk_widget_hide(view->window);
        }
        return true;
    }

    // True means the load was started. How it goes is reported through `page_load`, and
    // `navigation_allowed` may still refuse it.
    bool load(NativeViewId id, const std::string& url) override
    {
        NativeView* view = find(id);
        if (!view || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
            return false;
        webkit_web_view_load_uri(view->web_view, url.c_str());
        return true;
    }

    // Answers through the callback, either before returning or, for scripts and captures, later
    // from the loop. An unknown id and a call from another thread both give `invalid_view`, and
    // this is checked before the parameters.
    void call(NativeViewId id, const char* method, const char* params_text, Callback callback,
              std::uint64_t context) override
    {
        Answer answer{callback, context};
        NativeView* view = find(id);
        if (!view) {
            answer.error("invalid_view");
            return;
        }
        boost::system::error_code error;
        // Null parameters become empty text, which is not JSON, so they give `invalid_params`. A
        // method that needs no parameters still has to be sent `{}`.
        json::value params = json::parse(params_text ? params_text : "", error);
        if (error || !params.is_object()) {
            answer.error("invalid_params");
            return;
        }
        const json::object& p = params.get_object();
        std::string m = method ? method : "";
        if (m == "Runtime.evaluate")
            evaluate(*view, p, answer);
        else if (m == "Page.getFrameTree")
            answer.send(json::object{{"frameTree", json::object{{"frame", json::object{{"id", "main"}}}}}});
        else if (m == "Page.createIsolatedWorld")
            create_isolated_world(p, answer);
        else if (m == "Page.getNavigationHistory")
            answer.send(navigation_history(*view));
        else if (m == "Page.navigate")
            navigate(*view, p, answer);
        else if (m == "Page.stopLoading") {
            // Like reloading and navigating, this is answered once WebKit has been asked, not when
            // the page has settled.
            webkit_web_view_stop_loading(view->web_view);
            answer.send(json::object{});
        } else if (m == "Page.reload") {
            webkit_web_view_reload(view->web_view);
            answer.send(json::object{});
        } else if (m == "Page.captureScreenshot")
            capture(*view, p, answer);
        else if (m == "Input.dispatchMouseEvent") {
            mouse_event(*view, p);
            answer.send(json::object{});
        } else if (m == "Input.dispatchKeyEvent") {
            key_event(*view, p);
            answer.send(json::object{});
        } else
            answer.error("unsupported_operation");
    }

    MonitorLayout main_window_layout() override
    {
        if (!loop_.calls().on_loop_thread())
            return {};
        return monitors();
    }

private:
    // The pointer is good until `close` is called for the id, so anything that waits keeps the id
    // and looks the view up again.
    NativeView* find(NativeViewId id)
    {
        if (!loop_.calls().on_loop_thread())
            return nullptr;
        auto found = views_.find(id);
        return found == views_.end() ? nullptr : found->second.get();
    }

    // The window back end's main window (its role is its label), if any.
    static GtkWindow* main_window()
    {
        // The caller owns the list but not the windows in it, so only the list is freed.
        GList* windows = gtk_window_list_toplevels();
        GtkWindow* main = nullptr;
        for (GList* item = windows; item; item = item->next) {
            const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
            if (role && std::string_view(role) == "main") {
                main = GTK_WINDOW(item->data);
                break;
            }
        }
        g_list_free(windows);
        return main;
    }

    // Origins are the monitors' logical positions times each one's own scale: x = 1920 at scale 2
    // is given as 3840. `read` stays false when there is no display, which tells that case from a
    // display without monitors.
    MonitorLayout monitors()
    {
        MonitorLayout layout;
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return layout;
        GtkWindow* main = main_window();
        if (main)
            layout.scale = gtk_widget_get_scale_factor(GTK_WIDGET(main));
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            layout.origins.emplace_back(area.x * scale, area.y * scale);
        }
        layout.read = true;
        return layout;
    }

    // A preview view lies at its position inside the main window's content
    // (on the private display, where there is no main window, at the
    // position itself).
    static void place_preview(NativeView& view)
    {
        // Keeps agents' host windows where they were put, whichever method asks for a placement.
        if (view.agent || !view.window)
            return;
        int x = view.x;
        int y = view.y;
        if (GtkWindow* main = main_window()) {
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main))) {
                int origin_x = 0;
                int origin_y = 0;
                // With the main window's content at (100, 80), a view at (20, 30) goes to (120,
                // 110). A main window that is not realized has no origin yet, so the plain
                // position is used.
                gdk_window_get_origin(gdk, &origin_x, &origin_y);
                x += origin_x;
                y += origin_y;
            }
        }
        gtk_window_move(GTK_WINDOW(view.window), x, y);
    }

    // Every connection passes the view's address as its data, even where the handler ignores it,
    // because `close` finds the connections by that address.
    void connect_view_signals(NativeView& view)
    {
        // Returning null refuses the new window a page asks for.
        g_signal_connect(view.web_view, "create",
                         G_CALLBACK(
                             +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                         &view);
        g_signal_connect(view.web_view, "script-dialog", G_CALLBACK(&WebKitBrowserViews::on_script_dialog), &view);
        // TRUE tells WebKit that the request is settled, so no default handler answers it after
        // the denial. The file chooser below follows the same pattern.
        g_signal_connect(view.web_view, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }),
                         &view);
        g_signal_connect(view.web_view, "run-file-chooser",
                         G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer) -> gboolean {
                             webkit_file_chooser_request_cancel(request);
                             return TRUE;
                         }),
                         &view);
        g_signal_connect(view.web_view, "decide-policy", G_CALLBACK(&WebKitBrowserViews::on_decide_policy), &view);
        g_signal_connect(view.web_view, "load-changed", G_CALLBACK(&WebKitBrowserViews::on_load_changed), &view);
        g_signal_connect(view.web_view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                             auto* view = static_cast<NativeView*>(data);
                             if (view->process_ended)
                                 view->process_ended();
                         }),
                         &view);
    }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
    {
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            // An unconfirmed question before unloading keeps the current page, so the navigation
            // that raised it does not happen.
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        default:
            // An alert returns at once; a prompt without a text set answers
            // null, as a cancelled one.
            break;
        }
        // Stops WebKit from showing a dialog of its own, which nobody could answer in an
        // off-screen window and which would hold up the page's script.
        return TRUE;
    }

    // TRUE means the decision was made here; FALSE leaves it to WebKit, which goes ahead by
    // default. New windows are refused outright, responses are judged by their type, and what
    // remains is a navigation, judged by its address.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
    {
        auto* view = static_cast<NativeView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What the view cannot show would be a download: refused.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // Without a `navigation_allowed` function every navigation passes. A missing address is
        // handed over as empty text.
        if (view->navigation_allowed && !view->navigation_allowed(uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // Reports the start (false) and the end (true) of a load and skips the stages between. WebKit
    // also sends the finished event after a failed load, so true does not mean the page arrived.
    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data)
    {
        auto* view = static_cast<NativeView*>(data);
        if (!view->page_load)
            return;
        const char* uri = webkit_web_view_get_uri(web_view);
        if (event == WEBKIT_LOAD_STARTED)
            view->page_load(uri ? uri : "", false);
        else if (event == WEBKIT_LOAD_FINISHED)
            view->page_load(uri ? uri : "", true);
    }

    // Carries one request through a WebKit call; the finishing callback deletes it. The answer is
    // a copy, so the reply can be sent even if the view has been closed in the meantime.
    struct Pending {
        WebKitBrowserViews* owner;
        NativeViewId view;
        Answer answer;
        int quality = 0;
    };

    // Without `contextId` the script runs in the page's own world, which a null name selects; ids
    // 1 and 2 select the separate worlds. The checks all come before the record is allocated, so
    // an early refusal leaves nothing to free.
    void evaluate(NativeView& view, const json::object& params, const Answer& answer)
    {
        const char* world = nullptr;
        if (const json::value* context = params.if_contains("contextId")) {
            std::int64_t id = context->is_int64() ? context->get_int64()
                              : context->is_uint64() && context->get_uint64() < 3
                                  ? static_cast<std::int64_t>(context->get_uint64())
                                  : 0;
            // Some senders write whole numbers as doubles: 2.0 counts as 2, while 1.5 leaves the
            // id at 0 and is refused.
            if (context->is_double() && context->get_double() == std::floor(context->get_double()))
                id = static_cast<std::int64_t>(context->get_double());
            if (id == 1)
                world = AGENT_WORLD;
            else if (id == 2)
                world = DESIGN_WORLD;
            else {
                answer.error("invalid_world");
                return;
            }
        }
        const json::value* expression = params.if_contains("expression");
        if (!expression || !expression->is_string()) {
            answer.error("invalid_script");
            return;
        }
        const json::value* await_promise = params.if_contains("awaitPromise");
        bool awaiting = await_promise && await_promise->is_bool() && await_promise->get_bool();
        auto* pending = new Pending{this, view.id, answer};
        if (awaiting) {
            // The function form waits for a returned promise, which plain evaluation does not.
            // `load()` becomes `return (load());`. The brackets keep a line break at the start of
            // the expression from ending the return statement; they also mean that a list of
            // statements is not accepted here.
            std::string body = "return (" + std::string(expression->get_string()) + ");";
            webkit_web_view_call_async_javascript_function(view.web_view, body.c_str(), -1, nullptr, world, nullptr,
                                                           nullptr, &WebKitBrowserViews::on_async_function, pending);
        } else {
            std::string script(expression->get_string());
            webkit_web_view_evaluate_javascript(view.web_view, script.c_str(), -1, world, nullptr, nullptr,
                                                &WebKitBrowserViews::on_evaluated, pending);
        }
    }

    // Takes over the record, the value and the error, and frees each of them. A script that throws
    // arrives without a value and gives `evaluation_failed`; one that yields undefined succeeds
    // with a null value.
    static void finish_evaluation(Pending* pending, JSCValue* value, GError* error)
    {
        std::unique_ptr<Pending> owned(pending);
        if (!value) {
            if (error)
                g_error_free(error);
            owned->answer.error("evaluation_failed");
            return;
        }
        json::value result = js_value_to_json(value);
        g_object_unref(value);
        owned->answer.send(json::object{{"result", json::object{{"value", std::move(result)}}}});
    }

    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        finish_evaluation(static_cast<Pending*>(data), value, error);
    }

    static void on_async_function(GObject* source, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        finish_evaluation(static_cast<Pending*>(data), value, error);
    }

    // Checks the names and gives back a fixed id without making anything: the world is first used
    // when `evaluate` passes its name to WebKit. `main` is the one frame id, the same that
    // `Page.getFrameTree` reports.
    static void create_isolated_world(const json::object& params, const Answer& answer)
    {
        if (string_member_text(params, "frameId") != "main") {
            answer.error("invalid_frame");
            return;
        }
        std::string name = string_member_text(params, "worldName");
        if (name == AGENT_WORLD)
            answer.send(json::object{{"executionContextId", 1}});
        else if (name == DESIGN_WORLD)
            answer.send(json::object{{"executionContextId", 2}});
        else
            answer.error("invalid_world");
    }

    static json::value navigation_history(NativeView& view)
    {
        WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view.web_view);
        json::array entries;
        auto add = [&entries](WebKitBackForwardListItem* item) {
            const char* uri = webkit_back_forward_list_item_get_uri(item);
            std::string text = uri && *uri ? uri : "about:blank";
            // The id is the entry's position in this reply, so it may stand for another page in a
            // later one.
            json::object entry{{"id", static_cast<std::int64_t>(entries.size())},
                               {"url", text},
                               {"userTypedURL", text}};
            entries.push_back(std::move(entry));
        };
        GList* back = webkit_back_forward_list_get_back_list(list);
        // Nearest first as WebKit gives them; the history reads oldest first.
        back = g_list_reverse(back);
        for (GList* item = back; item; item = item->next)
            add(WEBKIT_BACK_FORWARD_LIST_ITEM(item->data));
        // Counted after the back entries and before the current one is added, which makes it the
        // current entry's position.
        std::int64_t current_index = static_cast<std::int64_t>(entries.size());
        g_list_free(back);
        if (WebKitBackForwardListItem* current = webkit_back_forward_list_get_current_item(list))
            add(current);
        GList* forward = webkit_back_forward_list_get_forward_list(list);
        for (GList* item = forward; item; item = item->next)
            add(WEBKIT_BACK_FORWARD_LIST_ITEM(item->data));
        g_list_free(forward);
        return json::object{{"currentIndex", current_index}, {"entries", std::move(entries)}};
    }

    // A bad address is answered with a normal reply holding `errorText`, not with an `error`
    // member, so callers have to look for both.
    static void navigate(NativeView& view, const json::object& params, const Answer& answer)
    {
        std::string url = string_member_text(params, "url");
        if (url.empty() || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
            answer.send(json::object{{"errorText", "invalid_url"}});
            return;
        }
        webkit_web_view_load_uri(view.web_view, url.c_str());
        answer.send(json::object{{"frameId", "main"}});
    }

    // A capture shows the page with every change made before it was asked
    // for. The view's presented frame is drawn at once and encoded while the
    // page finishes the rendering update it may have pending; when that
    // update has reached the view, the frame is drawn again and, if it
    // changed, that one is encoded instead. A view that presents no frame
    // (never shown, hidden, or whose page is not visible) is painted afresh
    // by the web process.
    void capture(NativeView& view, const json::object& params, const Answer& answer)
    {
        // A quality of 80 stays 80, and values above 100 come down to 100. A missing one counts as
        // 0 and is raised to 1, the lowest the encoder takes.
        double factor = std::clamp(number_member(params, "quality") / 100.0, 0.0, 1.0);
        int quality = std::max(1, static_cast<int>(std::lround(factor * 100)));
        if (!gtk_widget_is_drawable(GTK_WIDGET(view.web_view))) {
            paint_afresh(view, quality, answer);
            return;
        }
        // Shared by the page's callback and the idle task, which may finish in either order;
        // whichever lets go last frees the job and its frame.
        auto job = std::make_shared<CaptureJob>(this, view.id, answer, quality);
        // Asked first, so that the page is on its way while the frame is drawn.
        webkit_web_view_call_async_javascript_function(view.web_view, PRESENTED_SCRIPT, -1, nullptr, CAPTURE_WORLD,
                                                       nullptr, nullptr, &WebKitBrowserViews::on_presented,
                                                       new std::shared_ptr<CaptureJob>(job));
        // Drawn before control returns to the loop, so `on_presented` cannot run until `shown` is
        // set.
        job->shown = draw_view(view);
        if (job->shown)
            // After the calls already waiting on this thread (the page script
            // of a snapshot goes to the page before the encoding starts).
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &WebKitBrowserViews::encode_shown,
                            new std::shared_ptr<CaptureJob>(job),
                            [](gpointer data) { delete static_cast<std::shared_ptr<CaptureJob>*>(data); });
    }

    // The state of one capture. It owns the first frame and is used on the loop thread alone, so
    // its fields need no lock. `answered` tells a late idle task that its encoding is no longer
    // wanted.
    struct CaptureJob {
        CaptureJob(WebKitBrowserViews* owner, NativeViewId view, Answer answer, int quality)
            : owner(owner), view(view), answer(answer), quality(quality)
        {
        }
        ~CaptureJob()
        {
            if (shown)
                cairo_surface_destroy(shown);
        }
        CaptureJob(const CaptureJob&) = delete;
        CaptureJob& operator=(const CaptureJob&) = delete;

        WebKitBrowserViews* owner;
        NativeViewId view;
        Answer answer;
        int quality;
        // The frame the view showed when the capture was asked for, and its JPEG.
        cairo_surface_t* shown = nullptr;
        std::optional<std::string> jpeg;
        bool answered = false;
    };

    // Encodes ahead while the page is still busy. It does nothing if the reply has already gone
    // out, and it runs once: removing the source also deletes its share of the job.
    static gboolean encode_shown(gpointer data)
    {
        CaptureJob& job = **static_cast<std::shared_ptr<CaptureJob>*>(data);
        if (!job.answered && !job.jpeg)
            job.jpeg = encode_jpeg(job.shown, job.quality);
        return G_SOURCE_REMOVE;
    }

    static void on_presented(GObject* source, GAsyncResult* result, gpointer data)
    {
        // Takes over this callback's share of the job, so it is released on every way out.
        std::unique_ptr<std::shared_ptr<CaptureJob>> holder(static_cast<std::shared_ptr<CaptureJob>*>(data));
        CaptureJob& job = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        // An error, a script that never finished and a page that answered false all count as not
        // presented and lead to `paint_afresh`.
        bool presented = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value)
            g_object_unref(value);
        if (error)
            g_error_free(error);
        job.answered = true;
        // Looked up by id because the view may have been closed while the page was waiting.
        NativeView* view = job.owner->find(job.view);
        if (!view) {
            job.answer.error("capture_failed");
            return;
        }
        cairo_surface_t* now = presented ? draw_view(*view) : nullptr;
        if (!now) {
            job.owner->paint_afresh(*view, job.quality, job.answer);
            return;
        }
        // If nothing changed, the JPEG made in the idle task is sent, or is made now if that task
        // has not had its turn. If something changed, the early JPEG is dropped and the newer
        // frame is encoded.
        if (job.shown && same_pixels(job.shown, now)) {
            if (!job.jpeg)
                job.jpeg = encode_jpeg(job.shown, job.quality);
            send_jpeg(job.answer, job.jpeg);
        } else {
            send_jpeg(job.answer, encode_jpeg(now, job.quality));
        }
        cairo_surface_destroy(now);
    }

    // The frame the view presents now, in device pixels; null when it has
    // none to draw.
    static cairo_surface_t* draw_view(NativeView& view)
    {
        GtkWidget* widget = GTK_WIDGET(view.web_view);
        if (!gtk_widget_is_drawable(widget))
            return nullptr;
        int width = gtk_widget_get_allocated_width(widget);
        int height = gtk_widget_get_allocated_height(widget);
        int scale = std::max(1, gtk_widget_get_scale_factor(widget));
        if (width < 1 || height < 1)
            return nullptr;
        // In device pixels: 400 × 300 at scale 2 makes a surface of 800 × 600. The device scale
        // set below lets the widget go on drawing in logical units.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_surface_set_device_scale(surface, scale, scale);
        cairo_t* painter = cairo_create(surface);
        gtk_widget_draw(widget, painter);
        cairo_destroy(painter);
        cairo_surface_flush(surface);
        return surface;
    }

    // Size and stride have to agree first, because the comparison reads stride × height bytes from
    // both surfaces.
    static bool same_pixels(cairo_surface_t* a, cairo_surface_t* b)
    {
        int width = cairo_image_surface_get_width(a);
        int height = cairo_image_surface_get_height(a);
        int stride = cairo_image_surface_get_stride(a);
        if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b) ||
            stride != cairo_image_surface_get_stride(b))
            return false;
        const unsigned char* pa = cairo_image_surface_get_data(a);
        const unsigned char* pb = cairo_image_surface_get_data(b);
        return pa && pb && std::memcmp(pa, pb, static_cast<std::size_t>(stride) * height) == 0;
    }

    // The web process paints the view for this capture alone. A view that
    // was never shown has no size yet: it takes its window's (its bounds).
    void paint_afresh(NativeView& view, int quality, const Answer& answer)
    {
        GtkWidget* web_view = GTK_WIDGET(view.web_view);
        if (view.window && !gtk_widget_get_visible(view.window) && gtk_widget_get_allocated_width(web_view) <= 1 &&
            gtk_widget_get_allocated_height(web_view) <= 1) {
            int width = 1;
            int height = 1;
            gtk_window_get_size(GTK_WINDOW(view.window), &width, &height);
            GtkRequisition natural;
            // The result is not used: GTK expects a widget's size to be asked for before it is
            // given an allocation, and warns otherwise.
            gtk_widget_get_preferred_size(view.window, nullptr, &natural);
            GtkAllocation allocation{0, 0, std::max(1, width), std::max(1, height)};
            // Gives the hidden window and its web view a real size, so that the visible region
            // asked for below is not empty.
            gtk_widget_size_allocate(view.window, &allocation);
        }
        // Answers later, from `on_snapshot`, which deletes the record. `on_presented` therefore
        // returns right after calling this and sends nothing itself.
        auto* pending = new Pending{this, view.id, answer, quality};
        webkit_web_view_get_snapshot(view.web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, &WebKitBrowserViews::on_snapshot, pending);
    }

    // The surface belongs to this callback and is released once encoded. WebKit may give neither a
    // surface nor an error, so both are tested before the message is read.
    static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
            log::warnf("the web view gave no snapshot: {}", error ? error->message : "no reason given");
            if (error)
                g_error_free(error);
            pending->answer.error("capture_failed");
            return;
        }
        auto jpeg = encode_jpeg(surface, pending->quality);
        cairo_surface_destroy(surface);
        send_jpeg(pending->answer, jpeg);
    }

    static void send_jpeg(const Answer& answer, const std::optional<std::string>& jpeg)
    {
        // A missing JPEG means the encoding failed; an empty one or one above MAX_JPEG_BYTES is
        // reported as too large. Exactly 8 MiB still passes.
        if (!jpeg) {
            answer.error("capture_failed");
            return;
        }
        if (jpeg->empty() || jpeg->size() >= MAX_JPEG_BYTES + 1) {
            answer.error("capture_too_large");
            return;
        }
        answer.send(json::object{{"data", base64::encode(*jpeg)}});
    }

    // Gives back the JPEG's bytes, or nothing when there are no pixels or the encoder fails. The
    // caller keeps its surface.
    static std::optional<std::string> encode_jpeg(cairo_surface_t* surface, int quality)
    {
        int width = 0;
        int height = 0;
        cairo_surface_t* image = nullptr;
        if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            // The extra reference lets the single destroy at the end serve both branches, whether
            // `image` is the caller's surface or a copy.
            image = cairo_surface_reference(surface);
        } else {
            double x1, y1, x2, y2;
            cairo_t* probe = cairo_create(surface);
            // A surface that is not an image has no size to ask for, so its clip region gives the
            // bounds: extents from (0, 0) to (800, 600) make an 800 × 600 copy.
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1),
                                               static_cast<int>(y2 - y1));
            cairo_t* painter = cairo_create(image);
            // Shifts the source so that its top left corner (x1, y1) falls on (0, 0) of the copy.
            cairo_set_source_surface(painter, surface, -x1, -y1);
            cairo_paint(painter);
            cairo_destroy(painter);
        }
        cairo_surface_flush(image);
        width = cairo_image_surface_get_width(image);
        height = cairo_image_surface_get_height(image);
        unsigned char* pixels = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        std::optional<std::string> encoded;
        if (pixels && width > 0 && height > 0) {
            tjhandle compressor = tjInitCompress();
            unsigned char* out = nullptr;
            unsigned long size = 0;
            // Cairo's ARGB32 is B, G, R, A in memory on little-endian machines.
            int pixel_format = G_BYTE_ORDER == G_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;
            // TurboJPEG allocates the output itself because `out` starts as null, so it has to be
            // freed with `tjFree`. The stride is passed on since rows may be longer than width × 4
            // bytes. The X in the pixel formats means the alpha byte is ignored.
            if (compressor && tjCompress2(compressor, pixels, width, stride, height, pixel_format, &out, &size,
                                          TJSAMP_420, quality, TJFLAG_FASTDCT) == 0)
                encoded = std::string(reinterpret_cast<const char*>(out), size);
            if (out)
                tjFree(out);
            if (compressor)
                tjDestroy(compressor);
        }
        cairo_surface_destroy(image);
        return encoded;
    }

    // Null when the display has no seat; the events are then sent without a device.
    static GdkDevice* pointer_device()
    {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        return seat ? gdk_seat_get_pointer(seat) : nullptr;
    }

    static GdkDevice* keyboard_device()
    {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        return seat ? gdk_seat_get_keyboard(seat) : nullptr;
    }

    // Coordinates are the web view's own, in logical pixels. Presses and releases are those of the
    // left button, and any type other than wheel, press or release is treated as a movement.
    // Before the widget is realized the event is dropped, though the caller still gets its empty
    // reply.
    static void mouse_event(NativeView& view, const json::object& params)
    {
        GtkWidget* widget = GTK_WIDGET(view.web_view);
        GdkWindow* window = gtk_widget_get_window(widget);
        if (!window)
            return;
        std::string type = string_member_text(params, "type");
        double x = number_member(params, "x");
        double y = number_member(params, "y");
        GdkEvent* event = nullptr;
        if (type == "mouseWheel") {
            event = gdk_event_new(GDK_SCROLL);
            event->scroll.direction = GDK_SCROLL_SMOOTH;
            // Whole pixels, as the page sees them.
            double dx = std::trunc(number_member(params, "deltaX"));
            double dy = std::trunc(number_member(params, "deltaY"));
            // Undoes the multiplication WebKit will do, so the page scrolls by the pixels asked
            // for: 142 pixels at a height of 600 are 142 / 71 = 2 units.
            event->scroll.delta_x = dx / pixels_per_scroll_unit(gtk_widget_get_allocated_width(widget));
            event->scroll.delta_y = dy / pixels_per_scroll_unit(gtk_widget_get_allocated_height(widget));
            event->scroll.x = x;
            event->scroll.y = y;
            event->scroll.time = event_time();
        } else if (type == "mousePressed" || type == "mouseReleased") {
            event = gdk_event_new(type == "mousePressed" ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
            event->button.button = 1;
            event->button.x = x;
            event->button.y = y;
            event->button.time = event_time();
            // An event's state describes the moment before it, so a release still shows the button
            // as held.
            if (type == "mouseReleased")
                event->button.state = GDK_BUTTON1_MASK;
            // A real click would move the focus to the page; keys sent afterwards depend on it.
            if (type == "mousePressed")
                gtk_widget_grab_focus(widget);
        } else {
            event = gdk_event_new(GDK_MOTION_NOTIFY);
            event->motion.x = x;
            event->motion.y = y;
            event->motion.time = event_time();
        }
        // `gdk_event_free` drops a reference to the window, so the event has to hold one of its
        // own.
        event->any.window = GDK_WINDOW(g_object_ref(window));
        event->any.send_event = TRUE;
        if (GdkDevice* device = pointer_device()) {
            gdk_event_set_device(event, device);
            gdk_event_set_source_device(event, device);
        }
        // Handed to the widget directly and not through the display server, so it also reaches
        // windows that refuse real input and leaves the user's pointer alone.
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }

    // `keyDown` presses and every other type releases, so a full stroke takes two calls. Text of
    // several characters sends one event for each: `Hi` with `keyDown` is two presses in order.
    static void key_event(NativeView& view, const json::object& params)
    {
        GtkWidget* widget = GTK_WIDGET(view.web_view);
        GdkWindow* window = gtk_widget_get_window(widget);
        if (!window)
            return;
        bool down = string_member_text(params, "type") == "keyDown";
        if (!gtk_widget_has_focus(widget))
            gtk_widget_grab_focus(widget);
        GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
        for (guint keyval : keyvals_of(string_member_text(params, "key"))) {
            GdkEvent* event = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
            event->key.window = GDK_WINDOW(g_object_ref(window));
            event->key.send_event = TRUE;
            event->key.time = event_time();
            event->key.keyval = keyval;
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            // Looks for a physical key that makes this value in the current layouts and takes the
            // first match. Level 1 is the shifted one, as for `A` on common layouts, so Shift is
            // marked as held. A character that no layout has keeps key code 0 and works by its
            // value alone.
            if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0) {
                event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
                event->key.group = static_cast<guint8>(keys[0].group);
                if (keys[0].level == 1)
                    event->key.state = GDK_SHIFT_MASK;
            }
            g_free(keys);
            gunichar c = gdk_keyval_to_unicode(keyval);
            char text[8] = {};
            // Control characters get no text, so the page sees a key and not a typed character.
            // Eight bytes hold the longest sequence GLib writes and the closing zero.
            if (c >= 0x20 && c != 0x7f)
                g_unichar_to_utf8(c, text);
            // Allocated with GLib because `gdk_event_free` frees it along with the event.
            event->key.string = g_strdup(text);
            event->key.length = static_cast<gint>(std::strlen(text));
            if (GdkDevice* device = keyboard_device())
                gdk_event_set_device(event, device);
            gtk_widget_event(widget, event);
            gdk_event_free(event);
        }
    }

    GtkLoop& loop_;
    // Counts upward and is not set back when views close, so an old id does not come to mean a
    // newer view.
    NativeViewId next_id_ = 1;
    std::map<NativeViewId, std::unique_ptr<NativeView>> views_;
};

}  // namespace

namespace detail {

// The set is never deleted, which keeps the owner pointers in pending captures valid however late
// WebKit answers. Another loop gets a new set of its own.
NativeBrowserViews* module_native_browser_views(GtkLoop& loop)
{
    // One set of views per loop; the loop lives until the process ends.
    static WebKitBrowserViews* views = nullptr;
    static GtkLoop* owner = nullptr;
    if (!views || owner != &loop) {
        views = new WebKitBrowserViews(loop);
        owner = &loop;
    }
    return views;
}

}  // namespace detail

}  // namespace qm::gtk

// C linkage gives the function a plain symbol name. A null loop gives null, and repeated calls
// with one loop give the same object, which the caller must not delete.
extern "C" qm::gtk::NativeBrowserViews* quillmarrow_native_browser_views(qm::gtk::GtkLoop* loop)
{
    return loop ? qm::gtk::detail::module_native_browser_views(*loop) : nullptr;
}

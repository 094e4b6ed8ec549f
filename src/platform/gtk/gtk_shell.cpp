#include "platform/gtk/gtk_shell.h"

#include "common/base64.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_file_dialogs.h"
#include "platform/gtk/gtk_loop.h"
#include "platform/gtk/gtk_pixbuf.h"
#include "platform/gtk/gtk_signals.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/tray_host.h"
#include "platform/gtk/window_link_menu.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge_rules.h"
#include "platform/shell/bridge_server.h"
#include "platform/shell/page_courier.h"
#include "platform/shell/page_outbox.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>

namespace qm::gtk {

namespace {

using shell::call_on_loop;

constexpr const char* SCHEME = "quillmarrow";
constexpr const char* ORIGIN = "quillmarrow://localhost";
// The page's side of the channel (ui/assets/bridge.js) posts to this name.
constexpr const char* CHANNEL = "quillmarrow";

// What the pages are to be told goes to them at most once a frame, after
// input and painting.
constexpr std::chrono::microseconds HAND_OVER_INTERVAL{16'000};
constexpr int HAND_OVER_PRIORITY = GDK_PRIORITY_REDRAW + 1;

// True for an address of the application's own origin.
bool is_own_page(const char* uri)
{
    if (!uri)
        return false;
    std::string_view address(uri);
    std::string_view origin(ORIGIN);
    if (!address.starts_with(origin))
        return false;
    // "quillmarrow://localhost.example/" or "…localhost:80/" is another origin.
    return address.size() == origin.size() || address[origin.size()] == '/' || address[origin.size()] == '?' ||
           address[origin.size()] == '#';
}

std::string window_not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

std::string loop_ended() { return "the event loop has ended"; }

// Reports the first paint of each window on standard error when asked
// (the start benchmark reads it); off by default.
bool report_first_paint()
{
    const char* value = std::getenv("QUILLMARROW_REPORT_FIRST_PAINT");
    return value && std::string_view(value) == "1";
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool painted = false;
    bool loaded = false;
    // The document the view shows is one of the application's own: only
    // such a page may call commands or hear events, as the channel is the
    // whole application. Set at each commit, from the committed address (the
    // view's address between two commits may name a load only asked for).
    bool shows_own_page = false;
};

}  // namespace

struct GtkShell::Impl : GtkLoop {
    Impl(GtkShell& owner, shell::HeadlessOptions options, WindowOptions window_options)
        : shell(owner), automation(window_options.automation)
    {
        options.handle_signals = false;
        shell::BridgeHost host;
        host.route_invocation = [this](shell::CommandInvocation invocation, const shell::Caller& caller,
                                       std::function<void()> not_found) {
            shell.post([this, invocation = std::move(invocation), caller, not_found]() mutable {
                if (route(std::move(invocation), caller) == Route::NotFound)
                    not_found();
            });
        };
        host.invoke_action = [this](std::string name, std::function<void(bool)> done) {
            shell.post([this, name, done] { done(shell.invoke_action(name)); }, [done] { done(false); });
        };
        host.context = [this]() -> const shell::ApplicationContext& { return shell.context(); };
        bridge = std::make_unique<shell::BridgeServer>(std::move(host), std::move(options));
    }

    enum class Route { Taken, NotFound };
    Route route(shell::CommandInvocation invocation, const shell::Caller& caller)
    {
        return shell.route_invocation(std::move(invocation), caller) == WindowShell::Route::Taken ? Route::Taken
                                                                                                  : Route::NotFound;
    }

    shell::LoopCalls& calls() override { return shell.loop_calls(); }
    std::string display_name() const override
    {
        GdkDisplay* display = gdk_display_get_default();
        return display ? gdk_display_get_name(display) : "";
    }

    GtkShell& shell;
    const bool automation;
    std::unique_ptr<shell::BridgeServer> bridge;
    GMainLoop* loop = nullptr;
    bool ready = false;
    bool exiting = false;
    std::optional<std::optional<int>> exit_before_ready;
    int exit_code = 0;
    std::optional<shell::StartError> start_error;
    WebKitWebContext* web_context = nullptr;

    // Loop-thread state: the GTK objects.
    std::map<std::string, Window, std::less<>> windows;
    GtkTray tray;
    // Dialogs still open, each answered "cancelled" at the exit so that the
    // worker that waits for it ends.
    GtkFileDialogs dialogs;

    // What the pages are to be told: written out by the courier's thread
    // once a frame at most and delivered on the loop (`deliver`). The
    // delivery's source reaches the shell through `outlet`, which the
    // shell's end empties.
    shell::PageOutbox outbox;
    struct Outlet {
        std::atomic<Impl*> impl;
    };
    std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>(this);
    shell::PageCourier courier{outbox, HAND_OVER_INTERVAL, [outlet = outlet] { ask_delivery(outlet); }};
    static void ask_delivery(const std::shared_ptr<Outlet>& outlet);
    void deliver(const std::vector<shell::PageMessage>& messages);
    struct HandOver;
    static void page_ran_hand_over(GObject* view, GAsyncResult* result, gpointer data);

    // What other threads read: the windows' states.
    mutable std::mutex records_mutex;
    std::map<std::string, shell::WindowState, std::less<>> records;

    void update_record(std::string_view label, const std::function<void(shell::WindowState&)>& change)
    {
        std::lock_guard lock(records_mutex);
        if (auto it = records.find(label); it != records.end())
            change(it->second);
    }

    Window* find(std::string_view label)
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    // Runs `work` on the loop thread and waits; the loop's end is an error.
    template <class F>
    Result<void, std::string> on_loop(F&& work)
    {
        auto result = call_on_loop(shell.loop_calls(), std::forward<F>(work));
        if (!result)
            return tl::unexpected(loop_ended());
        return *result;
    }

    void start();
    void begin_exit(std::optional<int> code);
    void register_scheme();
    void allow_automation();
    WebKitWebView* automated_view();
    void serve_asset(WebKitURISchemeRequest* request);
    void on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean on_policy_decision(std::string_view label, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
};

namespace {

void reply_text_to_page(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text)
{
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
}

// An answer as the page reads it: {"ok":…,"value":…}.
std::string answer_text(bool ok, const boost::json::value& value)
{
    boost::json::object answer;
    answer["ok"] = ok;
    answer["value"] = value;
    return to_json_text(answer);
}

void reply_to_page(JSCContext* context, WebKitScriptMessageReply* reply, bool ok, const boost::json::value& value)
{
    reply_text_to_page(context, reply, answer_text(ok, value));
}

// A resolved answer that is already JSON text, as the page reads it:
// {"ok":true,"value":…}.
std::string resolved_text(const std::string& value)
{
    std::string text;
    text.reserve(value.size() + 32);
    text += R"({"ok":true,"value":)";
    text += value;
    text += '}';
    return text;
}

// The form of the document the message asks for (its "document" member).
DocumentForm message_document_form(const boost::json::object& message)
{
    const auto* form = message.if_contains("document");
    return form && form->is_string() ? document_form_named(form->get_string()) : DocumentForm::whole;
}

// A byte payload travels as base64 text from the page (`btoa`: the standard
// alphabet with its padding); anything else is refused, not guessed at.
std::optional<std::vector<std::uint8_t>> decode_page_bytes(std::string_view text)
{
    auto decoded = base64::decode(text);
    if (!decoded)
        return std::nullopt;
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace

void GtkShell::Impl::on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    JSCContext* context = jsc_value_get_context(value);
    // The view is held on its own origin, but a message is checked on its
    // own account: a page of any other origin is granted nothing.
    if (!window.shows_own_page) {
        log::warn("window", "a page of another origin in window `" + window.label + "` called a command: refused");
        return reply_to_page(context, reply, false, "a page of another origin may call no command");
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    boost::json::value message;
    try {
        message = boost::json::parse(text);
    } catch (const std::exception&) {
        return reply_to_page(context, reply, false, "the page sent a message that is not JSON");
    }
    const auto* object = message.if_object();
    const auto* command = object ? object->if_contains("command") : nullptr;
    if (!command || !command->is_string())
        return reply_to_page(context, reply, false, "the page sent a message without a command");

    shell::CommandInvocation invocation;
    invocation.command = std::string(command->get_string());
    invocation.window_label = window.label;
    invocation.from_window_page = true;
    invocation.document_form = message_document_form(*object);
    if (const auto* bytes = object->if_contains("bytes"); bytes && bytes->is_string()) {
        auto decoded = decode_page_bytes(bytes->get_string());
        if (!decoded)
            return reply_to_page(context, reply, false, "the page sent bytes that are not base64");
        invocation.payload = std::move(*decoded);
    } else if (const auto* payload = object->if_contains("payload")) {
        invocation.payload = *payload;
    } else {
        invocation.payload = boost::json::object();
    }

    // The answer may come from any thread; the page is answered on this one.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    struct Pending {
        JSCContext* context;
        WebKitScriptMessageReply* reply;
        std::string command;
        GtkShell::Impl* impl;
        std::atomic<bool> answered{false};
        // Answers the page on the main thread and lets go of its reply.
        void send(std::string text)
        {
            auto* raw_context = context;
            auto* raw_reply = reply;
            impl->shell.post(
                [raw_impl = impl, raw_context, raw_reply, text = std::move(text)] {
                    // Events emitted before the answer reach the page before it.
                    raw_impl->deliver(raw_impl->courier.collect(shell::PageCourier::Collect::everything));
                    reply_text_to_page(raw_context, raw_reply, text);
                    webkit_script_message_reply_unref(raw_reply);
                    g_object_unref(raw_context);
                },
                [] {});
        }
        ~Pending()
        {
            // Dropped by its handler: the page still gets an answer.
            if (!answered.load())
                send(answer_text(false, boost::json::string("Command " + command + " ended without an answer")));
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->context = context;
    pending->reply = reply;
    pending->command = invocation.command;
    pending->impl = this;
    // A text answer (the snapshot) goes as it is.
    auto text_sink = [pending](std::shared_ptr<const std::string> text) {
        if (pending->answered.exchange(true))
            return;
        pending->send(resolved_text(*text));
    };
    invocation.responder = shell::Responder(
        [pending](bool resolved, boost::json::value body) {
            if (!pending->answered.exchange(true))
                pending->send(answer_text(resolved, body));
        },
        std::move(text_sink));
    auto responder = invocation.responder;
    shell::Caller caller{shell::ExecutionContext::Local, std::string(ORIGIN) + "/", window.label, window.label};
    if (route(std::move(invocation), caller) == Route::NotFound)
        responder.reject(boost::json::string(shell::command_not_found_text(pending->command)));
}

gboolean GtkShell::Impl::on_policy_decision(std::string_view label, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    // The view never leaves the application's own pages: no navigation,
    // no new window, and no page dropped onto it (WebKit loads a dropped
    // link as a navigation). Subframes are held to the same rule, since the
    // channel cannot tell which frame posted a message. A link a person
    // clicked opens in the system's browser or mail program instead.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        is_outside_link(uri)) {
        shell.open_external_link(uri);
        return TRUE;
    }
    // The address itself stays out of the log: it may carry a token.
    log::warn("window", "window `" + std::string(label) + "` refused to leave the application's pages");
    return TRUE;
}

// The loop's turn comes after input and painting, and at most once a
// frame: a page's events then cost the loop one call per window and frame,
// however many were emitted meanwhile.
void GtkShell::Impl::ask_delivery(const std::shared_ptr<Outlet>& outlet)
{
    g_idle_add_full(
        HAND_OVER_PRIORITY,
        [](gpointer data) -> gboolean {
            if (auto* impl = static_cast<std::shared_ptr<Outlet>*>(data)->get()->impl.load())
                impl->deliver(impl->courier.collect(shell::PageCourier::Collect::taken));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Outlet>(outlet), [](gpointer data) { delete static_cast<std::shared_ptr<Outlet>*>(data); });
}

// One hand-over on its way into the pages: the courier hears of it once
// the last window's page has run its part (or failed to: a page gone or
// reloaded still ends its call).
struct GtkShell::Impl::HandOver {
    std::shared_ptr<Outlet> outlet;
    int calls = 0;
};

void GtkShell::Impl::page_ran_hand_over(GObject* view, GAsyncResult* result, gpointer data)
{
    auto* hand_over = static_cast<HandOver*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error)
        g_error_free(error);
    if (--hand_over->calls > 0)
        return;
    if (auto* impl = hand_over->outlet->impl.load())
        impl->courier.delivered();
    delete hand_over;
}

void GtkShell::Impl::deliver(const std::vector<shell::PageMessage>& messages)
{
    if (messages.empty())
        return;
    // The batch goes as an argument, read with JSON.parse: the function's
    // text is the same each time, and the engine keeps it compiled, where a
    // script with the batch written in it (a run's update carries tens of
    // kilobytes) would be parsed and compiled anew for each. A listener that
    // throws keeps no later event from the page.
    static constexpr std::string_view DELIVER =
        "for (const message of JSON.parse(messages)) {"
        "  try { window.__quillmarrowEvent && window.__quillmarrowEvent(message); }"
        "  catch (error) { console.error(error); }"
        "}";
    auto* hand_over = new HandOver{outlet, 0};
    // Held until every call is made: a call that ends at once cannot close it early.
    hand_over->calls = 1;
    for (auto& [window_label, window] : windows) {
        // Events carry the application's data: never to a page of another origin.
        if (!window.shows_own_page)
            continue;
        auto batch = shell::PageOutbox::batch_for(messages, window_label);
        if (batch.empty())
            continue;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "messages",
                                    g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
        GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
        hand_over->calls += 1;
        webkit_web_view_call_async_javascript_function(window.view, DELIVER.data(), static_cast<gssize>(DELIVER.size()),
                                                       arguments, nullptr, nullptr, nullptr, page_ran_hand_over,
                                                       hand_over);
        g_variant_unref(arguments);
    }
    if (--hand_over->calls == 0) {
        courier.delivered();
        delete hand_over;
    }
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request)
{
    static constexpr shell::AssetTable empty_table{};
    const auto& context = shell.context();
    const auto& security = context.config.security;
    shell::AssetPolicy policy{security.csp ? &*security.csp : nullptr, &security.csp_modification_exempt,
                              &security.headers};
    auto asset = shell::resolve_asset(webkit_uri_scheme_request_get_uri(request),
                                      context.assets ? *context.assets : empty_table, policy, ORIGIN);
    auto* body = new std::string(std::move(asset.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset.headers) {
        if (qm::shell::bridge::equals_ignoring_case(name, "Content-Type"))
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::Impl::register_scheme()
{
    web_context = webkit_web_context_get_default();
    // The pages are the application's own, from memory: no page cache or
    // large memory cache is worth keeping for them.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        web_context, SCHEME,
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve_asset(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    refuse_downloads(web_context);
    if (automation)
        allow_automation();
}

// Only a start for WebDriver gets here: the engine's inspector server (on
// the loopback address the driver chose) may then open a session, and the
// session's browsing context is the main window as a person sees it, with
// the same page, scheme and command channel.
void GtkShell::Impl::allow_automation()
{
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     to_callback([](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // The driver matches the session's browser name against what its client asked for.
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, impl->shell.context().config.product_name.c_str());
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view",
                                          to_callback([](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                              return static_cast<Impl*>(data)->automated_view();
                                          }),
                                          data);
                         log::info("window", "a WebDriver session started on the main window");
                     }),
                     this);
    log::info("window", "automation is on: a WebDriver session may drive the main window");
    // The engine has read its inspector server's address (only a start for
    // WebDriver still has it): the processes that this one starts from now
    // on, the engine's own and every terminal and agent, do not get it.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
}

// The one browsing context a session gets, new tabs and windows included:
// the application has no other page to offer.
WebKitWebView* GtkShell::Impl::automated_view()
{
    auto* main = find("main");
    if (!main) {
        log::warn("window", "a WebDriver session asked for a browsing context before the main window was made");
        return nullptr;
    }
    return main->view;
}

void GtkShell::Impl::start()
{
    if (auto setup = shell.run_setup_hook(); !setup) {
        start_error = shell::StartError{shell::StartError::Stage::Setup, setup.error()};
        g_main_loop_quit(loop);
        return;
    }
    if (auto serving = bridge->serve_in_background(); !serving) {
        start_error = serving.error();
        g_main_loop_quit(loop);
        return;
    }
    ready = true;
    shell::RunEvent event;
    event.kind = shell::RunEventKind::Ready;
    shell.deliver_run_event(event);
    if (exit_before_ready)
        begin_exit(*exit_before_ready);
}

void GtkShell::Impl::begin_exit(std::optional<int> code)
{
    if (exiting)
        return;
    if (!ready) {
        exit_before_ready = code;
        return;
    }
    shell::RunEvent requested;
    requested.kind = shell::RunEventKind::ExitRequested;
    requested.exit_code = code;
    shell.deliver_run_event(requested);
    if (requested.exit_prevented)
        return;
    exiting = true;
    exit_code = code.value_or(0);
    dialogs.cancel_all();
    shell::RunEvent exit;
    exit.kind = shell::RunEventKind::Exit;
    shell.deliver_run_event(exit);
    bridge->shutdown();
    g_main_loop_quit(loop);
}

GtkShell::GtkShell(shell::HeadlessOptions bridge_options, WindowOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(bridge_options), options))
{
    install_loop_calls([this] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->loop_calls().run_pending();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    });
}

GtkShell::~GtkShell()
{
    impl_->outlet->impl = nullptr;
    // The services end first, while the shell is whole: a thread of theirs
    // may deliver one more event through it as it stops.
    states().clear();
    loop_calls().close();
    impl_->bridge->shutdown();
    detail::set_window_loop(nullptr);
    for (auto& [label, window] : impl_->windows)
        gtk_widget_destroy(window.window);
    impl_->windows.clear();
    if (impl_->loop)
        g_main_loop_unref(impl_->loop);
}

bool GtkShell::display_available() { return gtk_init_check(nullptr, nullptr); }

Result<int, shell::StartError> GtkShell::run(shell::ApplicationContext context)
{
    if (impl_->loop)
        return tl::unexpected(shell::StartError{shell::StartError::Stage::Start, "the window shell has already run"});
    set_context(std::move(context));
    mark_loop_thread();
    if (!gtk_init_check(nullptr, nullptr))
        return tl::unexpected(shell::StartError{shell::StartError::Stage::Start, "GTK cannot open the display"});
    TRY(impl_->bridge->open());
    // Every window shows the application's icon (title bar, task switcher).
    if (const auto& icon = this->context().default_window_icon) {
        if (GdkPixbuf* pixbuf = pixbuf_of(*icon)) {
            gtk_window_set_default_icon(pixbuf);
            g_object_unref(pixbuf);
        }
    }
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->register_scheme();
    detail::set_window_loop(impl_.get());

    for (int signal : {SIGINT, SIGTERM})
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    g_main_loop_run(impl_->loop);

    // The loop runs nothing more: a worker still waiting for it is answered.
    loop_calls().close();
    detail::set_window_loop(nullptr);
    impl_->bridge->shutdown();
    if (impl_->start_error)
        return tl::unexpected(*impl_->start_error);
    return impl_->exit_code;
}

void GtkShell::emit(std::string_view event, boost::json::value payload)
{
    impl_->courier.add(std::nullopt, event, payload);
    impl_->bridge->broadcast(std::nullopt, event, std::move(payload));
}

void GtkShell::emit_to(std::string_view window_label, std::string_view event, boost::json::value payload)
{
    impl_->courier.add(std::string(window_label), event, payload);
    impl_->bridge->broadcast(std::string(window_label), event, std::move(payload));
}

void GtkShell::merge_page_events(std::string event, shell::PageEventMerge merge)
{
    impl_->outbox.set_merge(std::move(event), std::move(merge));
}

void GtkShell::request_exit(int code)
{
    // Not through the posted closures: they close at the exit event, and a
    // second request must still find the loop.
    auto* request = new std::pair<GtkShell*, int>(this, code);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* request = static_cast<std::pair<GtkShell*, int>*>(data);
            request->first->impl_->begin_exit(request->second);
            return G_SOURCE_REMOVE;
        },
        request, [](gpointer data) { delete static_cast<std::pair<GtkShell*, int>*>(data); });
}

void GtkShell::request_exit_without_code()
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->impl_->begin_exit(std::nullopt);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

namespace {

struct PageSignals {
    GtkShell::Impl* impl;
    std::string label;
};

}  // namespace

Result<void, std::string> GtkShell::create_window(const shell::WindowConfig& config)
{
    if (!qm::shell::bridge::is_valid_label(config.label))
        return tl::unexpected("invalid window label `" + config.label + "`");
    return impl_->on_loop([this, config]() -> Result<void, std::string> {
        auto& impl = *impl_;
        if (impl.windows.contains(config.label))
            return tl::unexpected("a window with the label `" + config.label + "` already exists");

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                    static_cast<int>(config.height));
        if (config.min_width || config.min_height)
            gtk_widget_set_size_request(window, static_cast<int>(config.min_width.value_or(-1)),
                                        static_cast<int>(config.min_height.value_or(-1)));
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
        gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
        if (config.center)
            gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
        auto* signals = new PageSignals{&impl, config.label};
        g_signal_connect_data(
            content, "script-message-with-reply-received::quillmarrow",
            to_callback([](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) -> gboolean {
                auto* page = static_cast<PageSignals*>(data);
                if (auto* window = page->impl->find(page->label))
                    page->impl->on_page_message(*window, value, reply);
                return TRUE;
            }),
            signals, [](gpointer data, GClosure*) { delete static_cast<PageSignals*>(data); }, GConnectFlags(0));
        // Automation may drive the main window only; the construct-only
        // mark is what lets a session take the view.
        gboolean automated = impl.automation && config.label == "main";
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                                  "user-content-manager", content, "is-controlled-by-automation",
                                                  automated, nullptr));
        g_object_unref(content);
        auto* policy_page = new PageSignals{&impl, config.label};
        g_signal_connect_data(
            view, "decide-policy",
            to_callback([](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) -> gboolean {
                auto* page = static_cast<PageSignals*>(data);
                return page->impl->on_policy_decision(page->label, decision, type);
            }),
            policy_page, [](gpointer data, GClosure*) { delete static_cast<PageSignals*>(data); }, GConnectFlags(0));
        use_window_link_menu(view, [&impl](std::string url) { impl.shell.open_external_link(std::move(url)); });
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
        webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
        // Composited rendering doubles the web process's memory (measured
        // with bench/window_start.py) for pages that gain nothing from it.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        watch_window(window, view, config);

        auto* page = new PageSignals{&impl, config.label};
        g_signal_connect_data(
            window, "delete-event", to_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                auto* page = static_cast<PageSignals*>(data);
                // The close goes through the close decision; the window
                // stays until it says so.
                (void)page->impl->shell.close_window(page->label);
                return TRUE;
            }),
            page, [](gpointer data, GClosure*) { delete static_cast<PageSignals*>(data); }, GConnectFlags(0));
        auto* state_page = new PageSignals{&impl, config.label};
        g_signal_connect_data(
            window, "window-state-event",
            to_callback([](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                auto* page = static_cast<PageSignals*>(data);
                auto flags = event->new_window_state;
                page->impl->update_record(page->label, [flags](shell::WindowState& state) {
                    state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
                    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
                    state.focused = flags & GDK_WINDOW_STATE_FOCUSED;
                });
                return FALSE;
            }),
            state_page, [](gpointer data, GClosure*) { delete static_cast<PageSignals*>(data); }, GConnectFlags(0));
        auto* load_page = new PageSignals{&impl, config.label};
        g_signal_connect_data(
            view, "load-changed", to_callback([](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                auto* page = static_cast<PageSignals*>(data);
                if (event == WEBKIT_LOAD_COMMITTED) {
                    if (auto* window = page->impl->find(page->label))
                        window->shows_own_page = is_own_page(webkit_web_view_get_uri(view));
                    return;
                }
                if (event != WEBKIT_LOAD_FINISHED || !report_first_paint())
                    return;
                // The frame after the load is the first one that shows the page.
                gtk_widget_add_tick_callback(
                    GTK_WIDGET(view),
                    +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
                        auto* page = static_cast<PageSignals*>(data);
                        auto* window = page->impl->find(page->label);
                        if (window && !window->painted) {
                            window->painted = true;
                            std::fprintf(stderr, "first paint of window `%s`\n", page->label.c_str());
                            std::fflush(stderr);
                        }
                        return G_SOURCE_REMOVE;
                    },
                    new PageSignals{page->impl, page->label},
                    [](gpointer data) { delete static_cast<PageSignals*>(data); });
            }),
            load_page, [](gpointer data, GClosure*) { delete static_cast<PageSignals*>(data); }, GConnectFlags(0));

        auto url = std::string(ORIGIN) + "/" + (config.url.starts_with("/") ? config.url.substr(1) : config.url);
        webkit_web_view_load_uri(view, url.c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (config.maximized)
            gtk_window_maximize(GTK_WINDOW(window));
        if (!config.focus)
            gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);

        impl.windows.emplace(config.label, Window{config.label, window, view});
        {
            std::lock_guard lock(impl.records_mutex);
            shell::WindowState state;
            state.visible = config.visible;
            state.maximized = config.maximized;
            impl.records[config.label] = state;
        }
        if (config.visible)
            gtk_widget_show(window);
        return {};
    });
}

bool GtkShell::has_window(std::string_view label) const
{
    std::lock_guard lock(impl_->records_mutex);
    return impl_->records.contains(label);
}

std::vector<std::string> GtkShell::window_labels() const
{
    std::lock_guard lock(impl_->records_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, state] : impl_->records)
        labels.push_back(label);
    return labels;
}

std::optional<shell::WindowState> GtkShell::window_state(std::string_view label) const
{
    std::lock_guard lock(impl_->records_mutex);
    auto it = impl_->records.find(label);
    if (it == impl_->records.end())
        return std::nullopt;
    return it->second;
}

namespace {

// Runs `change` on the window's GTK objects, on the loop thread.
template <class F>
Result<void, std::string> with_window(GtkShell::Impl& impl, std::string_view label, F change)
{
    return impl.on_loop([&impl, label = std::string(label), change]() -> Result<void, std::string> {
        auto* window = impl.find(label);
        if (!window)
            return tl::unexpected(window_not_found(label));
        return change(*window);
    });
}

}  // namespace

bool GtkShell::show_window(std::string_view label)
{
    return with_window(*impl_, label,
                       [this](Window& window) -> Result<void, std::string> {
                           gtk_widget_show(window.window);
                           impl_->update_record(window.label, [](shell::WindowState& state) { state.visible = true; });
                           return {};
                       })
        .has_value();
}

bool GtkShell::hide_window(std::string_view label)
{
    return with_window(*impl_, label,
                       [this](Window& window) -> Result<void, std::string> {
                           gtk_widget_hide(window.window);
                           impl_->update_record(window.label, [](shell::WindowState& state) {
                               state.visible = false;
                               state.focused = false;
                           });
                           return {};
                       })
        .has_value();
}

Result<void, std::string> GtkShell::minimize_window(std::string_view label)
{
    return with_window(*impl_, label, [this](Window& window) -> Result<void, std::string> {
        gtk_window_iconify(GTK_WINDOW(window.window));
        impl_->update_record(window.label, [](shell::WindowState& state) { state.minimized = true; });
        return {};
    });
}

Result<void, std::string> GtkShell::unminimize_window(std::string_view label)
{
    return with_window(*impl_, label, [this](Window& window) -> Result<void, std::string> {
        gtk_window_deiconify(GTK_WINDOW(window.window));
        impl_->update_record(window.label, [](shell::WindowState& state) { state.minimized = false; });
        return {};
    });
}

Result<void, std::string> GtkShell::set_window_maximized(std::string_view label, bool maximized)
{
    return with_window(*impl_, label, [this, maximized](Window& window) -> Result<void, std::string> {
        if (maximized)
            gtk_window_maximize(GTK_WINDOW(window.window));
        else
            gtk_window_unmaximize(GTK_WINDOW(window.window));
        impl_->update_record(window.label, [maximized](shell::WindowState& state) { state.maximized = maximized; });
        return {};
    });
}

Result<void, std::string> GtkShell::focus_window(std::string_view label)
{
    return with_window(*impl_, label, [](Window& window) -> Result<void, std::string> {
        gtk_window_present(GTK_WINDOW(window.window));
        return {};
    });
}

Result<void, std::string> GtkShell::start_dragging(std::string_view label)
{
    return with_window(*impl_, label, [](Window& window) -> Result<void, std::string> {
        GdkDisplay* display = gtk_widget_get_display(window.window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return tl::unexpected(std::string("no pointer to drag with"));
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window.window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    });
}

Result<void, std::string> GtkShell::set_zoom(std::string_view label, double factor)
{
    if (!(factor > 0) || factor > 1e6)
        return tl::unexpected(std::string("invalid zoom factor"));
    return with_window(*impl_, label, [this, factor](Window& window) -> Result<void, std::string> {
        webkit_web_view_set_zoom_level(window.view, factor);
        impl_->update_record(window.label, [factor](shell::WindowState& state) { state.zoom = factor; });
        return {};
    });
}

Result<void, std::string> GtkShell::destroy_window(std::string_view label)
{
    TRY(impl_->on_loop([this, label = std::string(label)]() -> Result<void, std::string> {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end())
            return tl::unexpected(window_not_found(label));
        GtkWidget* window = it->second.window;
        impl_->windows.erase(it);
        {
            std::lock_guard lock(impl_->records_mutex);
            impl_->records.erase(label);
        }
        gtk_widget_destroy(window);
        return {};
    }));
    notify_window_event(label, shell::WindowEvent{shell::WindowEvent::Kind::Destroyed, {}});
    shell::RunEvent destroyed;
    destroyed.kind = shell::RunEventKind::WindowEvent;
    destroyed.window_label = label;
    destroyed.window_event = "destroyed";
    post([this, destroyed]() mutable { deliver_run_event(destroyed); });
    return {};
}

std::optional<shell::DisplayArea> GtkShell::main_display() const
{
    auto area = call_on_loop(impl_->shell.loop_calls(), []() -> std::optional<shell::DisplayArea> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return std::nullopt;
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        int scale = gdk_monitor_get_scale_factor(monitor);
        // GDK speaks in logical pixels; the rule takes physical ones.
        return shell::DisplayArea{static_cast<double>(work.width) * scale, static_cast<double>(work.height) * scale,
                                  static_cast<double>(scale)};
    });
    return area ? *area : std::nullopt;
}

Result<void, std::string> GtkShell::create_tray(const shell::TrayConfig& config, TrayMenuHandler handler)
{
    TRY(impl_->on_loop([this, config]() -> Result<void, std::string> {
        return impl_->tray.create(config, [this](const std::string& id) { invoke_action(id); });
    }));
    // Each item is also an action of its own id, as in the headless back end,
    // so that scripts can choose it through the bridge.
    for (const auto& item : config.items)
        register_action(item.id, [handler, id = item.id](WindowShell& shell) { handler(shell, id); });
    return {};
}

bool GtkShell::tray_host_present()
{
    auto present = call_on_loop(loop_calls(), [this] { return impl_->tray.exists() && gtk::tray_host_present(); });
    return present && *present;
}

Result<void, std::string> GtkShell::write_clipboard_text(const std::string& text)
{
    return impl_->on_loop([text] { return set_clipboard_text(text); });
}

namespace {

struct DialogWait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<desktop::DialogChoice> choice;
};

}  // namespace

Result<std::optional<desktop::DialogChoice>, std::string> GtkShell::show_file_dialog(
    desktop::DialogKind kind, const desktop::FileDialogOptions& options)
{
    if (is_loop_thread())
        return tl::unexpected(std::string("a dialog is awaited off the event-loop thread"));
    auto wait = std::make_shared<DialogWait>();
    auto finish = [wait](std::optional<desktop::DialogChoice> choice) {
        std::lock_guard lock(wait->mutex);
        wait->choice = std::move(choice);
        wait->finished = true;
        wait->done.notify_all();
    };
    // Shown without blocking the loop; the answer arrives as its response.
    bool posted = post(
        [this, kind, options, finish] {
            GtkWindow* parent = nullptr;
            if (auto* main = impl_->find("main"); main && gtk_widget_get_visible(main->window))
                parent = GTK_WINDOW(main->window);
            impl_->dialogs.show(parent, kind, options, finish);
        },
        [finish] { finish(std::nullopt); });
    if (!posted)
        return tl::unexpected(loop_ended());
    std::unique_lock lock(wait->mutex);
    wait->done.wait(lock, [&] { return wait->finished; });
    return wait->choice;
}

void* GtkShell::native_window(std::string_view label) const
{
    auto* window = impl_->find(label);
    return window ? window->window : nullptr;
}

}  // namespace qm::gtk

// The context of this build. The updater's endpoint and public key come from
// the build's deployment settings (QUILLMARROW_UPDATE_ENDPOINT and
// QUILLMARROW_UPDATE_PUBKEY, compile definitions of this file only).

#include "platform/shell/app_context.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#ifndef QUILLMARROW_UPDATE_ENDPOINT
#error "QUILLMARROW_UPDATE_ENDPOINT must be defined by the build"
#endif
#ifndef QUILLMARROW_UPDATE_PUBKEY
#error "QUILLMARROW_UPDATE_PUBKEY must be defined by the build"
#endif

namespace qm::shell {

namespace {

// The window title, the configuration and the package all take their name from here, so the three
// cannot differ.
constexpr const char* PRODUCT_NAME = "Quillmarrow";
constexpr const char* DEV_URL = "http://127.0.0.1:1420/";

// Fills both csp and dev_csp, so a source added here is allowed under either. base-uri,
// form-action and frame-ancestors are spelled out because browsers do not fall back to default-src
// for them.
CspMap content_security_policy()
{
    return {
        {"base-uri", "'self'"},
        {"connect-src",
         "'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'self'"},
        {"frame-ancestors", "'none'"},
        {"frame-src", "http: https:"},
        {"img-src", "'self' data:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"worker-src", "'self' blob:"},
    };
}

// The label ties this window to the grants of resolved_access, which name main, so renaming it
// needs the same change there. Sizes are logical: at a display scale of 1.5 the headless shell
// reports 1600 by 1080 as 2400 by 1620.
WindowConfig main_window()
{
    WindowConfig window;
    window.label = "main";
    window.create = false;  // the setup hook opens it
    window.url = "index.html";
    window.drag_drop_enabled = true;
    window.center = true;
    window.width = 1600;
    window.height = 1080;
    window.min_width = 1080;
    window.min_height = 700;
    window.resizable = true;
    window.maximizable = true;
    window.minimizable = true;
    window.closable = true;
    window.title = PRODUCT_NAME;
    window.fullscreen = false;
    window.focus = true;
    window.transparent = false;
    window.maximized = false;
    window.visible = true;
    window.decorations = true;
    window.always_on_top = false;
    window.skip_taskbar = false;
    window.title_bar_style = TitleBarStyle::Visible;
    window.hidden_title = false;
    window.accept_first_mouse = false;
    window.shadow = true;
    window.incognito = false;
    window.zoom_hotkeys_enabled = false;
    window.background_color = Rgba{26, 26, 26, 255};
    window.javascript_disabled = false;
    window.allow_link_preview = true;
    window.general_autofill_enabled = true;
    return window;
}

// The capability "main-window" resolved: each of its permissions allows one
// command, from the application's own documents only, to the web views
// labelled dictation and main; the rows of a run only to main, the one page
// that shows runs.
Authority resolved_access()
{
    // These strings become keys of the authority's map, so each is the full command name, plugin
    // prefix included. A command listed here is granted to both labels; one meant for a single
    // page needs its own call below.
    static constexpr const char* granted[] = {
        "plugin:event|emit_to",         "plugin:event|listen",           "plugin:event|unlisten",
        "plugin:window|close",          "plugin:window|is_maximized",    "plugin:window|minimize",
        "plugin:window|start_dragging", "plugin:window|toggle_maximize",
    };
    Authority authority;
    // Appends to the command's list, which the map creates on first use, so a second grant for a
    // command adds to the first and does not replace it. The eight core commands and the rows give
    // nine keys with one grant each.
    auto grant = [&](const char* command, std::vector<std::string> webviews) {
        Grant grant;
        grant.context = ExecutionContext::Local;
        grant.webview_patterns = std::move(webviews);
        authority.allowed[command].push_back(std::move(grant));
    };
    for (const char* command : granted)
        grant(command, {"dictation", "main"});
    grant("plugin:document|run_rows", {"main"});
    return authority;
}

}  // namespace

// Builds a new context on each call. It fails with a message when the development address does not
// parse or the version is not a semantic one; the half-filled context is then dropped.
Result<ApplicationContext, std::string> generated_context()
{
    ApplicationContext context;
    auto& config = context.config;
    config.identifier = "com.quillmarrow.desktop";
    config.product_name = PRODUCT_NAME;
    config.version = std::string(APPLICATION_VERSION);
    auto dev_url = boost::urls::parse_absolute_uri(DEV_URL);
    if (!dev_url)
        return unexpected(std::string("invalid development server address `") + DEV_URL + "`");
    // The parse result is only a view of the characters, so they are copied into a string.
    config.dev_url = std::string(dev_url->buffer());
    config.frontend_dist = "ui";
    config.windows.push_back(main_window());
    config.security.csp = content_security_policy();
    config.security.dev_csp = content_security_policy();
    config.security.capabilities = {"main-window"};
    config.bundle_icons = {"icons/icon.icns", "icons/quillmarrow-icon.png"};
    config.plugins = boost::json::object{
        {"updater", boost::json::object{{"endpoints", boost::json::array{QUILLMARROW_UPDATE_ENDPOINT}},
                                        {"pubkey", QUILLMARROW_UPDATE_PUBKEY}}},
    };

    // Only the address is stored: the context does not own the assets, so they must outlive it.
    context.assets = &embedded_assets();
    context.default_window_icon = application_icon();
    context.package.name = PRODUCT_NAME;
    // The configuration keeps the version as text; here the same constant is parsed, and TRY
    // returns a parse error to the caller.
    context.package.version = TRY(parse_semantic_version(APPLICATION_VERSION));
    context.package.authors = "Quillmarrow";
    context.package.description = "Quillmarrow desktop shell";
    context.package.package_name = "quillmarrow-desktop";
    context.authority = resolved_access();
    return context;
}

}  // namespace qm::shell

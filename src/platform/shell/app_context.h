#pragma once
// The application context: everything the window shell needs to build the
// running application, fixed when the program is built. `generated_context`
// assembles it from constants without reading any file or setting.

#include "common/result.h"
#include "platform/shell/assets.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly (no leading zeros, no
// blanks); the error names the text that did not parse.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One configured window. Sizes are logical points.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url = "index.html";
    bool drag_drop_enabled = true;
    bool center = false;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    std::optional<std::string> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool shadow = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<bool> devtools;
    std::optional<Rgba> background_color;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
};

// Directive name → its sources as one blank-separated text. Directive order
// carries no meaning.
using CspMap = CspDirectives;

struct SecurityConfig {
    std::optional<CspMap> csp;
    std::optional<CspMap> dev_csp;
    bool freeze_prototype = false;
    // Directives that the HTML rewriting must leave as configured.
    std::vector<std::string> csp_modification_exempt;
    bool asset_protocol_enabled = false;
    std::vector<std::string> capabilities;
    // Extra response headers of every asset answer.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::optional<std::string> main_binary_name;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool macos_private_api = false;
    bool with_global_script_object = false;
    bool gtk_application_id = false;
    std::vector<std::string> bundle_icons;
    // Plugin name → its settings as JSON (only `updater` in this build).
    boost::json::value plugins;

    const WindowConfig* window(std::string_view label) const;
};

// The version of this build, as the package and `--version` give it.
inline constexpr std::string_view APPLICATION_VERSION = "0.1.0";

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Where a calling page comes from: the application's own documents, or a
// remote address.
enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    // Glob over the caller's URL; used by remote grants only.
    std::string remote_url_pattern;
    std::vector<std::string> window_patterns;   // sorted globs
    std::vector<std::string> webview_patterns;  // sorted globs
    std::optional<std::size_t> scope;
};

// Which plugin commands ("plugin:<name>|<command>") a web view may call.
struct Authority {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

struct Caller {
    ExecutionContext context = ExecutionContext::Local;
    std::string url;
    std::string window_label;
    std::string webview_label;
};

// True when some allowed grant of `command` matches the caller and no denied
// one does.
bool is_command_allowed(const Authority& authority, std::string_view command, const Caller& caller);

// Glob match with `*` (any run, also empty) and `?` (one byte).
bool glob_matches(std::string_view pattern, std::string_view text);

struct RgbaImage {
    const std::uint8_t* pixels = nullptr;  // width * height * 4 bytes, static data
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The application's icon (resources/icons/quillmarrow.svg, drawn when the
// program was built).
RgbaImage application_icon();

struct ApplicationContext {
    AppConfig config;
    // Static data of the executable; never copied.
    const AssetTable* assets = nullptr;
    std::optional<RgbaImage> default_window_icon;
    PackageInfo package;
    Authority authority;
};

// The context of this build. Fails only when one of its own constants does
// not parse (the version, the development address, a window pattern).
Result<ApplicationContext, std::string> generated_context();

// Replaces the updater's endpoint and public key when a value is given and
// not empty; the address and key belong to the deployment.
void apply_updater_overrides(ApplicationContext& context, std::optional<std::string_view> endpoint,
                             std::optional<std::string_view> pubkey);

// The same from QUILLMARROW_UPDATE_ENDPOINT and QUILLMARROW_UPDATE_PUBKEY.
void apply_updater_overrides_from_environment(ApplicationContext& context);

}  // namespace qm::shell

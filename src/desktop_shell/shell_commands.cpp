/*
 * Checks what the page sends and only then lets it reach a file, the system's opener, the
 * clipboard or the zoom of a web view. Theme text passes check_theme_document before the export
 * dialog appears. A followed link is either handled here as a mail address or passed on to
 * open_external_url, so web links from both entry points meet the same checks.
 * set_ui_scale_command is the layer above set_ui_scale that finds the services, checks the calling
 * window and reads the argument.
 */
#include "desktop_shell/shell_commands.h"

#include "commands/command_row.h"
#include "common/ascii.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/web_url.h"
#include "desktop_shell/chosen_path.h"
#include "desktop_shell/in_place_write.h"
#include "desktop_shell/shell_errors.h"

#include <boost/json/parse.hpp>

#include <cmath>

namespace qm {

namespace {

// This limit, like those for URLs and the clipboard, counts bytes; the theme name's limit counts
// characters.
constexpr std::size_t THEME_TEXT_LIMIT = 32768;
constexpr std::size_t THEME_NAME_LIMIT = 60;
constexpr std::size_t URL_LIMIT = 4096;
constexpr std::size_t CLIPBOARD_LIMIT = 50000;
constexpr double SCALE_MIN = 0.9;
constexpr double SCALE_MAX = 1.5;
// Themes nest their settings; deeper than the parser's default of 32.
constexpr std::size_t THEME_MAX_DEPTH = 128;

DesktopShellError unsafe_url(std::string_view message)
{
    return new_desktop_shell_error(desktop_shell_codes::UNSAFE_URL, message);
}

// Accepts the null that if_contains gives for a missing member. The trimmed copy serves only the
// blank test, so surrounding spaces count towards the 60 characters: a name of 58 letters with two
// spaces on each side has 62 and is refused.
bool is_theme_name(const boost::json::value* name)
{
    if (!name || !name->is_string())
        return false;
    std::string_view text(name->get_string().data(), name->get_string().size());
    return !trim(text).empty() && utf8_character_count(text) <= THEME_NAME_LIMIT && has_no_control_characters(text);
}

}  // namespace

// Checks the envelope only: format, version, name, and that theme is an object. What stands inside
// theme is not examined, nor are further members refused.
std::optional<DesktopShellError> check_theme_document(std::string_view text)
{
    // Tested before parsing, so the parser's work is bounded by 32,768 bytes.
    if (text.size() > THEME_TEXT_LIMIT)
        return invalid_argument("The theme file is too large.");
    boost::json::parse_options options;
    options.max_depth = THEME_MAX_DEPTH;
    std::error_code error;
    // Nesting beyond the depth limit is also a parse error and gets the same message as malformed
    // JSON.
    auto document = boost::json::parse(text, error, {}, options);
    if (error)
        return invalid_argument("The theme file must be valid JSON.");
    // Null when the document is valid JSON but not an object, such as an array. The lambdas below
    // dereference it without a test, so they may run only after the null check in the condition
    // that calls them.
    const auto* object = document.if_object();
    auto is_format = [&] {
        const auto* format = object->if_contains("format");
        return format && format->is_string() && format->get_string() == "quillmarrow-theme";
    };
    // The version must be the integer 1. The parser reads 1.0 as a double and "1" as a string, and
    // both are refused.
    auto is_version = [&] {
        const auto* version = object->if_contains("version");
        return version && ((version->is_int64() && version->get_int64() == 1) ||
                           (version->is_uint64() && version->get_uint64() == 1));
    };
    auto is_theme = [&] {
        const auto* theme = object->if_contains("theme");
        return theme && theme->is_object();
    };
    if (!object || !is_format() || !is_version() || !is_theme() || !is_theme_name(object->if_contains("name")))
        return invalid_argument("The theme file format is invalid.");
    return std::nullopt;
}

Result<bool, DesktopShellError> export_theme(DesktopServices& services, const TextRequest& request)
{
    // Refused text never opens a dialog, so the user is not asked to choose a place for a file
    // that cannot be written.
    if (auto refusal = check_theme_document(request.text))
        return unexpected(std::move(*refusal));
    desktop::FileDialogOptions options;
    options.title = "Export Quillmarrow theme";
    options.default_name = "custom.quillmarrow-theme.json";
    options.filters.push_back(desktop::FileFilter{"Quillmarrow theme", {"json"}});
    auto answer = services.platform->show_file_dialog(desktop::DialogKind::save_file, options);
    if (!answer)
        return unexpected(os_operation_failed());
    // The outer result tells whether the dialog worked, the inner one whether the user chose
    // anything; a cancel is a success with the value false.
    if (!*answer)
        return false;
    std::filesystem::path target;
    // The dialog may answer with a URL instead of a path. It must name a local file, since the
    // write below works on paths only.
    if ((*answer)->kind == desktop::DialogChoice::Kind::url) {
        auto local = local_file_path((*answer)->text);
        if (!local)
            return unexpected(path_unavailable());
        target = std::move(*local);
    } else {
        target = (*answer)->text;
    }
    // Writes the text exactly as sent, not a form rebuilt from the parsed document.
    if (!write_file_in_place(target, request.text))
        return unexpected(os_operation_failed());
    return true;
}

Result<std::monostate, DesktopShellError> open_external_url(DesktopServices& services, const UrlRequest& request)
{
    const auto& text = request.url;
    // A browser reads these as an address without a host and guesses one.
    if (starts_with_ignoring_ascii_case(text, "http:///") || starts_with_ignoring_ascii_case(text, "https:///") ||
        text.empty() || text.size() > URL_LIMIT || !has_no_control_characters(text))
        return unexpected(unsafe_url("Only a bounded HTTP or HTTPS URL can be opened."));
    auto url = parse_absolute_url(text);
    if (!url)
        return unexpected(unsafe_url("Only a bounded HTTP or HTTPS URL can be opened."));
    // Other schemes can parse well, so this is what keeps "file" or "ftp" from the opener.
    if (url->scheme != "http" && url->scheme != "https")
        return unexpected(unsafe_url("Only HTTP and HTTPS URLs can be opened."));
    // An absent host and an empty one are both refused, and either a user name or a password alone
    // is enough for refusal.
    if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty())
        return unexpected(unsafe_url("URLs containing credentials or an invalid host cannot be opened."));
    // The checked form goes to the opener, so that the opener cannot read the
    // text differently from the checks.
    if (!services.platform->open_url(url->href))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

Result<std::monostate, DesktopShellError> open_followed_link(DesktopServices& services, const std::string& url)
{
    // The prefix only chooses the route. Anything else, including empty text, goes on to
    // open_external_url and is refused there unless it is a web address.
    if (!starts_with_ignoring_ascii_case(url, "mailto:"))
        return open_external_url(services, UrlRequest{url});
    auto refusal = [] { return unexpected(unsafe_url("Only a bounded mail address can be opened.")); };
    if (url.size() > URL_LIMIT || !has_no_control_characters(url))
        return refusal();
    auto parsed = parse_absolute_url(url);
    // The parser must agree with the prefix test about the scheme. There is no host test here, as
    // a mail address has none in its URL.
    if (!parsed || parsed->scheme != "mailto")
        return refusal();
    if (!services.platform->open_url(parsed->href))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

Result<std::monostate, DesktopShellError> copy_text(DesktopServices& services, const TextRequest& request)
{
    // Exactly 50,000 bytes still pass, and so does empty text. Apart from NUL, control characters
    // such as tabs and line breaks are allowed.
    if (request.text.size() > CLIPBOARD_LIMIT)
        return unexpected(invalid_argument("Clipboard text exceeds the 50,000-byte limit."));
    if (request.text.find('\0') != std::string::npos)
        return unexpected(invalid_argument("Clipboard text contains an unsupported NUL character."));
    if (!services.platform->write_clipboard_text(request.text))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

Result<std::monostate, DesktopShellError> set_ui_scale(DesktopServices& services, std::string_view window_label,
                                                       const ScaleRequest& request)
{
    double factor = request.factor;
    // Both bounds are allowed. NaN needs the isfinite test, because NaN < 0.9 and NaN > 1.5 are
    // both false and it would otherwise pass. The request's default factor of 0 is refused as too
    // small.
    if (!std::isfinite(factor) || factor < SCALE_MIN || factor > SCALE_MAX)
        return unexpected(new_desktop_shell_error(desktop_shell_codes::SCALE_OUT_OF_BOUNDS,
                                                  "UI scale must be finite and between 0.9 and 1.5."));
    if (!services.platform->set_zoom(window_label, factor))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

void set_ui_scale_command(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto services = app::detail::find_state<DesktopServices>(invocation);
    if (!services)
        return;
    // This rejection is a bare string, whereas the errors of set_ui_scale carry a code and go out
    // through answer.
    if (!services->platform->is_single_webview_window(invocation.window_label))
        return invocation.responder.reject(boost::json::value("current webview is not a WebviewWindow"));
    auto request = app::read_argument<ScaleRequest>(invocation, "request");
    if (!request)
        return invocation.responder.reject(boost::json::value(request.error()));
    app::detail::answer(invocation.responder, set_ui_scale(*services, invocation.window_label, *request));
}

}  // namespace qm

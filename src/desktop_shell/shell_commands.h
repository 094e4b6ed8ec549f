#pragma once
// Theme export, opening web links, the clipboard and the UI scale.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>

#include <string>
#include <variant>

namespace qm::app {
struct CommandContext;
}
namespace qm::shell {
struct CommandInvocation;
}

namespace qm {

struct TextRequest {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(TextRequest, (), (text))

struct UrlRequest {
    std::string url;
};
BOOST_DESCRIBE_STRUCT(UrlRequest, (), (url))

struct ScaleRequest {
    double factor = 0;
};
BOOST_DESCRIBE_STRUCT(ScaleRequest, (), (factor))

// The theme document's own refusal, or none when `text` is a theme this
// application can read back.
std::optional<DesktopShellError> check_theme_document(std::string_view text);

// True when the user picked a file and it was written; false when the user
// cancelled.
Result<bool, DesktopShellError> export_theme(DesktopServices& services, const TextRequest& request);
// The opener receives the parsed, normalised URL, never the text as sent.
Result<std::monostate, DesktopShellError> open_external_url(DesktopServices& services, const UrlRequest& request);
// A link a person followed in one of the application's pages: a web address
// takes the checks of phase_three_open_external_url, a mail address (which
// no command opens) is bounded and free of control characters; either goes
// to the opener in its normalised form.
Result<std::monostate, DesktopShellError> open_followed_link(DesktopServices& services, const std::string& url);
Result<std::monostate, DesktopShellError> copy_text(DesktopServices& services, const TextRequest& request);
// Zooms the web view of `window_label`.
Result<std::monostate, DesktopShellError> set_ui_scale(DesktopServices& services, std::string_view window_label,
                                                       const ScaleRequest& request);

// The synchronous row: the calling window must hold one web view of its
// own ("current webview is not a WebviewWindow" otherwise) before the
// request is read.
void set_ui_scale_command(shell::CommandInvocation& invocation, app::CommandContext& context);

}  // namespace qm

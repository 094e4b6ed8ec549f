/*
 * Carries out the desktop operations by passing each to one of three helpers. Windows, events and
 * the exit go to the shell handle, paths and URLs go to the system opener, and dialogs go to a
 * responder that can be swapped at run time. What none of them can do either fails with a fixed
 * text or succeeds without effect.
 */
#include "platform/desktop/shell_desktop_platform.h"

#include "platform/desktop/relaunch.h"
#include "platform/shell/shell_handle.h"

namespace qm::desktop {

namespace {

// The name opens the message, so "web-view zoom" gives "web-view zoom is not available without a
// window toolkit".
PlatformResult unsupported(const char* what)
{
    return unexpected(PlatformError{std::string(what) + " is not available without a window toolkit"});
}

}  // namespace

ShellDesktopPlatform::ShellDesktopPlatform(shell::ShellHandle& shell, SystemOpener::Options opener)
    : shell_(shell), opener_(std::move(opener))
{
}

void ShellDesktopPlatform::set_dialog_responder(DialogResponder responder)
{
    *responder_.lock() = std::move(responder);
}

bool ShellDesktopPlatform::has_dialog_responder() { return static_cast<bool>(*responder_.lock()); }

Result<std::optional<DialogChoice>, PlatformError> ShellDesktopPlatform::show_file_dialog(
    DialogKind kind, const FileDialogOptions& options)
{
    // The responder is copied so that the lock is released before it runs: it may block for long,
    // and it may itself set another responder.
    DialogResponder responder = *responder_.lock();
    if (!responder)
        return std::optional<DialogChoice>{};
    return responder(kind, options);
}

PlatformResult ShellDesktopPlatform::open_path(const std::string& path) { return opener_.open(path); }

PlatformResult ShellDesktopPlatform::open_url(const std::string& url) { return opener_.open(url); }

PlatformResult ShellDesktopPlatform::write_clipboard_text(const std::string&) { return unsupported("the clipboard"); }

bool ShellDesktopPlatform::has_window(std::string_view label) { return shell_.has_window(label); }

PlatformResult ShellDesktopPlatform::show_window(std::string_view label)
{
    // The shell answers only yes or no here, so the error carries a fixed text instead of a cause.
    if (!shell_.show_window(label))
        return unexpected(PlatformError{"the window could not be shown"});
    return {};
}

PlatformResult ShellDesktopPlatform::focus_window(std::string_view) { return unsupported("window focus"); }

PlatformResult ShellDesktopPlatform::set_maximizable(std::string_view, bool) { return {}; }

Result<bool, PlatformError> ShellDesktopPlatform::is_maximized(std::string_view) { return false; }

PlatformResult ShellDesktopPlatform::maximize(std::string_view) { return {}; }

// An unknown label gives false, as there is no such window.
bool ShellDesktopPlatform::is_single_webview_window(std::string_view label) { return shell_.has_window(label); }

PlatformResult ShellDesktopPlatform::set_zoom(std::string_view, double) { return unsupported("web-view zoom"); }

void ShellDesktopPlatform::emit(std::string_view event, boost::json::value payload)
{
    shell_.emit(event, std::move(payload));
}

void ShellDesktopPlatform::emit_to(std::string_view label, std::string_view event, boost::json::value payload)
{
    shell_.emit_to(label, event, std::move(payload));
}

void ShellDesktopPlatform::restart(const std::filesystem::path& executable)
{
    // Stored before the exit is requested, since the event loop may act on the request at once and
    // the path must be there by then.
    set_pending_relaunch(executable);
    shell_.request_exit(RESTART_EXIT_CODE);
}

}  // namespace qm::desktop

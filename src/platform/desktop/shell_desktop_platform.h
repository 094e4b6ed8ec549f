#pragma once
// The desktop platform on top of the window shell. Opening paths and URLs
// goes through the system opener; events, windows and the exit go through
// the shell handle. The operations below that a back end without a window
// toolkit cannot perform are virtual: a back end with real windows (GTK)
// derives from this class and overrides them.

#include "common/guarded.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/system_opener.h"

#include <functional>
#include <memory>

namespace qm::shell {
class ShellHandle;
}

namespace qm::desktop {

// Answers a dialog in place of the user (tests and scripted runs).
using DialogResponder =
    std::function<Result<std::optional<DialogChoice>, PlatformError>(DialogKind, const FileDialogOptions&)>;

class ShellDesktopPlatform : public DesktopPlatform {
public:
    // `shell` outlives this object.
    ShellDesktopPlatform(shell::ShellHandle& shell, SystemOpener::Options opener = {});

    // Without a responder, a dialog of a back end without windows answers
    // "cancelled".
    void set_dialog_responder(DialogResponder responder);

    Result<std::optional<DialogChoice>, PlatformError> show_file_dialog(DialogKind kind,
                                                                        const FileDialogOptions& options) override;
    PlatformResult open_path(const std::string& path) override;
    PlatformResult open_url(const std::string& url) override;

    // Without windows there is no clipboard: it fails.
    PlatformResult write_clipboard_text(const std::string& text) override;

    bool has_window(std::string_view label) override;
    PlatformResult show_window(std::string_view label) override;
    // Without windows focus cannot be given: it fails (callers ignore it).
    PlatformResult focus_window(std::string_view label) override;
    // A window without a frame has nothing to maximize: these succeed and
    // change nothing, and the window never reports itself maximized.
    PlatformResult set_maximizable(std::string_view label, bool maximizable) override;
    Result<bool, PlatformError> is_maximized(std::string_view label) override;
    PlatformResult maximize(std::string_view label) override;
    // Every window of a back end without a toolkit holds one web view.
    bool is_single_webview_window(std::string_view label) override;
    // There is no web view of our own to zoom: it fails.
    PlatformResult set_zoom(std::string_view label, double factor) override;

    void emit(std::string_view event, boost::json::value payload) override;
    void emit_to(std::string_view label, std::string_view event, boost::json::value payload) override;
    // Remembers the executable for the entry's relaunch and asks the event
    // loop to exit with RESTART_EXIT_CODE.
    void restart(const std::filesystem::path& executable) override;

protected:
    shell::ShellHandle& shell() { return shell_; }
    bool has_dialog_responder();

private:
    shell::ShellHandle& shell_;
    SystemOpener opener_;
    Guarded<DialogResponder> responder_;
};

}  // namespace qm::desktop

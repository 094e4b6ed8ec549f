#pragma once
// What the desktop shell commands need of the window shell and the desktop:
// dialogs, opening paths and URLs, the clipboard, window state, zoom, events
// and the restart after an update. Commands call this interface only, so
// tests give them a fake and each window-shell back end gives its own.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

// The cause of a failed platform call. It is for the log only: commands
// answer with their fixed messages.
struct PlatformError {
    std::string detail;
};

using PlatformResult = Result<void, PlatformError>;

struct FileFilter {
    std::string name;
    // Without dots.
    std::vector<std::string> extensions;
};

// Options that are not given keep the dialog's defaults.
struct FileDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_name;
    // The folder the dialog opens in.
    std::optional<std::string> starting_folder;
    std::vector<FileFilter> filters;
};

// What a dialog reports as the user's choice: a file-system path, or a URL
// (a file URL where the platform speaks in URLs).
struct DialogChoice {
    enum class Kind { path, url };
    Kind kind = Kind::path;
    std::string text;
};

enum class DialogKind { save_file, pick_folder };

class DesktopPlatform {
public:
    virtual ~DesktopPlatform() = default;

    // Shows the dialog and blocks until the user answers; none when the user
    // cancelled. Called from a blocking worker, never the main thread.
    virtual Result<std::optional<DialogChoice>, PlatformError> show_file_dialog(DialogKind kind,
                                                                                const FileDialogOptions& options) = 0;

    // Opens an absolute path, or an http(s) URL, with the system's default
    // application for it, and reports whether the system's opener succeeded.
    virtual PlatformResult open_path(const std::string& path) = 0;
    virtual PlatformResult open_url(const std::string& url) = 0;

    // Replaces the clipboard's contents with plain text.
    virtual PlatformResult write_clipboard_text(const std::string& text) = 0;

    // Windows by label.
    virtual bool has_window(std::string_view label) = 0;
    virtual PlatformResult show_window(std::string_view label) = 0;
    virtual PlatformResult focus_window(std::string_view label) = 0;
    virtual PlatformResult set_maximizable(std::string_view label, bool maximizable) = 0;
    virtual Result<bool, PlatformError> is_maximized(std::string_view label) = 0;
    virtual PlatformResult maximize(std::string_view label) = 0;
    // True when every web view of the window bears the window's own label,
    // as a window made with one web view of its own does.
    virtual bool is_single_webview_window(std::string_view label) = 0;
    virtual PlatformResult set_zoom(std::string_view label, double factor) = 0;

    // Events to the web views: of every window, or of one window label.
    virtual void emit(std::string_view event, boost::json::value payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, boost::json::value payload) = 0;

    // Ends the application through the event loop (the shut-down runs) and
    // starts `executable` in its place. Returns once the request is made.
    virtual void restart(const std::filesystem::path& executable) = 0;
};

}  // namespace qm::desktop

#pragma once
// The window back end of the window shell: GTK 3 with WebKitGTK. The GTK
// main loop runs on the thread that calls `run` (the main thread); each
// window holds one web view that loads the embedded user interface from the
// application's own scheme, "quillmarrow://localhost/", answered from the
// asset table, never from disk. Pages call commands through a script-message
// channel of their web view and receive events from the shell. A window's
// view never leaves that origin, and a page of any other origin gets no
// command and no event; a link a person follows to a web or mail address
// goes to the external-link handler. The command bridge on 127.0.0.1 and its
// bridge.json stay as in the headless back end, for scripts, tests and the
// companion.
//
// No GTK or WebKit type appears here; they stay in the .cpp files.

#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/shell_desktop_platform.h"
#include "platform/gtk/window_options.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/window_shell.h"

#include <memory>

namespace qm::gtk {

class GtkShell final : public shell::WindowShell {
public:
    // The bridge's options (data folder, port, the start line); its own
    // signal handling is replaced by the GTK loop's. With automation the web
    // context accepts a WebDriver session, whose browsing context is the
    // main window's view.
    explicit GtkShell(shell::HeadlessOptions bridge_options, WindowOptions options = {});
    ~GtkShell() override;

    // False when GTK cannot open the display of this process.
    static bool display_available();

    Result<int, shell::StartError> run(shell::ApplicationContext context) override;

    void emit(std::string_view event, boost::json::value payload) override;
    void emit_to(std::string_view window_label, std::string_view event, boost::json::value payload) override;
    void merge_page_events(std::string event, shell::PageEventMerge merge) override;
    void request_exit(int code) override;

    // Window, tray and desktop calls may come from any thread: off the loop
    // they are carried to it and waited for (dropped once the loop ends).
    Result<void, std::string> create_window(const shell::WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<shell::WindowState> window_state(std::string_view label) const override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    Result<void, std::string> minimize_window(std::string_view label) override;
    Result<void, std::string> unminimize_window(std::string_view label) override;
    Result<void, std::string> set_window_maximized(std::string_view label, bool maximized) override;
    Result<void, std::string> focus_window(std::string_view label) override;
    Result<void, std::string> start_dragging(std::string_view label) override;
    Result<void, std::string> set_zoom(std::string_view label, double factor) override;
    Result<void, std::string> destroy_window(std::string_view label) override;
    std::optional<shell::DisplayArea> main_display() const override;
    // The indicator and its menu (gtk_tray.h).
    Result<void, std::string> create_tray(const shell::TrayConfig& config, TrayMenuHandler handler) override;
    // The tray's host on the session bus or the X display (tray_host.h).
    bool tray_host_present() override;
    // Placement and shape (gtk_window_geometry.cpp). Rounded corners are an
    // X shape of the window, kept as the window changes size.
    Result<shell::WindowGeometry, std::string> window_geometry(std::string_view label) const override;
    Result<shell::PhysicalPoint, std::string> outer_position(std::string_view label) const override;
    Result<void, std::string> set_outer_position(std::string_view label, shell::PhysicalPoint position) override;
    Result<void, std::string> set_inner_size(std::string_view label, double width, double height) override;
    Result<void, std::string> center_window(std::string_view label) override;
    Result<void, std::string> round_window_corners(std::string_view label, double radius) override;

    // The desktop services of this back end (gtk_clipboard.h,
    // gtk_file_dialogs.h). A dialog is awaited off the loop thread.
    Result<void, std::string> write_clipboard_text(const std::string& text);
    Result<std::optional<desktop::DialogChoice>, std::string> show_file_dialog(
        desktop::DialogKind kind, const desktop::FileDialogOptions& options);

    // Defined in the .cpp file only.
    struct Impl;

protected:
    void request_exit_without_code() override;

private:
    // Loop thread: the GtkWindow of `label` (null when there is none), and
    // the geometry signals and background of a new window.
    void* native_window(std::string_view label) const;
    void watch_window(void* window, void* view, const shell::WindowConfig& config);

    std::unique_ptr<Impl> impl_;
};

// The desktop platform of the shell commands on this back end: clipboard,
// dialogs, focus, maximizing and zoom through GTK; opening paths and URLs
// through the system opener. A dialog responder set on it (tests, scripted
// runs) answers in place of the user.
std::shared_ptr<desktop::ShellDesktopPlatform> make_gtk_desktop_platform(GtkShell& shell);

}  // namespace qm::gtk

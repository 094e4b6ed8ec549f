/*
 * Carries the desktop platform's dialog, clipboard and window requests to one GtkShell, which does
 * the GTK work on its loop thread. Window state is read from the shell's locked records, so those
 * queries do not wait for the loop; changes run on the loop while the caller waits. Errors that
 * the shell returns as strings leave here as PlatformError.
 */
#include "platform/gtk/gtk_shell.h"

namespace qm::gtk {

namespace {

desktop::PlatformResult as_platform_result(const Result<void, std::string>& result)
{
    if (!result)
        return unexpected(desktop::PlatformError{result.error()});
    return {};
}

class GtkDesktopPlatform final : public desktop::ShellDesktopPlatform {
public:
    explicit GtkDesktopPlatform(GtkShell& shell) : ShellDesktopPlatform(shell), shell_(shell) {}

    Result<std::optional<desktop::DialogChoice>, desktop::PlatformError> show_file_dialog(
        desktop::DialogKind kind, const desktop::FileDialogOptions& options) override
    {
        if (has_dialog_responder())
            return ShellDesktopPlatform::show_file_dialog(kind, options);
        // Blocks the calling thread until the dialog is answered. The shell refuses this on the
        // loop thread, which would be waiting for a response that it must deliver itself.
        auto choice = shell_.show_file_dialog(kind, options);
        if (!choice)
            return unexpected(desktop::PlatformError{choice.error()});
        // Only the Result is unwrapped: a cancelled dialog is a success holding nullopt, not an
        // error.
        return *choice;
    }

    desktop::PlatformResult write_clipboard_text(const std::string& text) override
    {
        return as_platform_result(shell_.write_clipboard_text(text));
    }

    desktop::PlatformResult focus_window(std::string_view label) override
    {
        return as_platform_result(shell_.focus_window(label));
    }

    // GTK 3 has no separate switch for the maximize button: a resizable
    // window can be maximized, so the request has nothing left to change.
    desktop::PlatformResult set_maximizable(std::string_view label, bool) override
    {
        if (!shell_.has_window(label))
            return unexpected(desktop::PlatformError{"window `" + std::string(label) + "` not found"});
        return {};
    }

    Result<bool, desktop::PlatformError> is_maximized(std::string_view label) override
    {
        // A copy of the shell's record, which set_window_maximized also writes, so this can say
        // true just after `maximize`, before the window manager has acted.
        auto state = shell_.window_state(label);
        if (!state)
            return unexpected(desktop::PlatformError{"window `" + std::string(label) + "` not found"});
        return state->maximized;
    }

    desktop::PlatformResult maximize(std::string_view label) override
    {
        return as_platform_result(shell_.set_window_maximized(label, true));
    }

    desktop::PlatformResult set_zoom(std::string_view label, double factor) override
    {
        return as_platform_result(shell_.set_zoom(label, factor));
    }

private:
    // Not owned: the shell must outlive this object, whose shared_ptr may have several holders.
    GtkShell& shell_;
};

}  // namespace

std::shared_ptr<desktop::ShellDesktopPlatform> make_gtk_desktop_platform(GtkShell& shell)
{
    return std::make_shared<GtkDesktopPlatform>(shell);
}

}  // namespace qm::gtk

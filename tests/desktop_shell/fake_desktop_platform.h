/*
 * Stands in for the desktop so that tests can script answers and inspect requests. Commands call
 * the overridden methods, which append to the public record vectors and answer from the scripted
 * fields. Clipboard and open requests go through record, most window operations through step, and
 * each has its own failure switch. One mutex covers scripts and records, so a test that reads a
 * field directly while commands may be running must hold it.
 */
#pragma once
// A desktop platform that records what commands ask of it and answers as a
// test scripts it.

#include "platform/desktop/desktop_platform.h"

#include <boost/json/value.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

class FakeDesktopPlatform : public desktop::DesktopPlatform {
public:
    struct DialogCall {
        desktop::DialogKind kind;
        desktop::FileDialogOptions options;
    };
    struct Event {
        std::string label;  // empty for every window
        std::string name;
        boost::json::value payload;
    };

    Result<std::optional<desktop::DialogChoice>, desktop::PlatformError> show_file_dialog(
        desktop::DialogKind kind, const desktop::FileDialogOptions& options) override
    {
        std::lock_guard lock(mutex);
        // Recorded before the failure check, so a failed dialog still shows up in dialogs.
        dialogs.push_back({kind, options});
        if (fail_dialog)
            return unexpected(desktop::PlatformError{"dialog failed"});
        // The same answer serves each call until a test changes it; left unset, it means a
        // cancelled dialog.
        return dialog_answer;
    }
    desktop::PlatformResult open_path(const std::string& path) override { return record(opened_paths, path); }
    desktop::PlatformResult open_url(const std::string& url) override { return record(opened_urls, url); }
    desktop::PlatformResult write_clipboard_text(const std::string& text) override { return record(clipboard, text); }

    bool has_window(std::string_view label) override
    {
        std::lock_guard lock(mutex);
        return windows.count(std::string(label)) > 0;
    }
    desktop::PlatformResult show_window(std::string_view label) override { return step("show " + std::string(label)); }
    desktop::PlatformResult focus_window(std::string_view label) override
    {
        return step("focus " + std::string(label));
    }
    // The flag is not recorded: true and false both leave the step "maximizable main".
    desktop::PlatformResult set_maximizable(std::string_view label, bool) override
    {
        return step("maximizable " + std::string(label));
    }
    Result<bool, desktop::PlatformError> is_maximized(std::string_view label) override
    {
        // step takes and releases the mutex itself, so it must run before the lock below;
        // std::mutex can't be locked twice by one thread.
        if (auto done = step("is-maximized " + std::string(label)); !done)
            return unexpected(done.error());
        std::lock_guard lock(mutex);
        return maximized;
    }
    desktop::PlatformResult maximize(std::string_view label) override { return step("maximize " + std::string(label)); }
    bool is_single_webview_window(std::string_view label) override
    {
        std::lock_guard lock(mutex);
        // The window must exist and not be listed in child_webviews; an unknown label gives false.
        return windows.count(std::string(label)) > 0 && child_webviews.count(std::string(label)) == 0;
    }
    desktop::PlatformResult set_zoom(std::string_view label, double factor) override
    {
        std::lock_guard lock(mutex);
        // Unlike record, a failing zoom leaves no entry in zooms.
        if (fail_platform)
            return unexpected(desktop::PlatformError{"zoom failed"});
        zooms.emplace_back(std::string(label), factor);
        return {};
    }
    void emit(std::string_view event, boost::json::value payload) override
    {
        std::lock_guard lock(mutex);
        events.push_back({"", std::string(event), std::move(payload)});
    }
    void emit_to(std::string_view label, std::string_view event, boost::json::value payload) override
    {
        std::lock_guard lock(mutex);
        events.push_back({std::string(label), std::string(event), std::move(payload)});
    }
    void restart(const std::filesystem::path& executable) override
    {
        std::lock_guard lock(mutex);
        restarts.push_back(executable);
    }

    // Copies under the lock, so a test can poll events while a worker or poster thread adds more.
    std::vector<Event> events_copy()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    // Scripted answers.
    std::optional<desktop::DialogChoice> dialog_answer;
    bool fail_dialog = false;
    // Fails opening, clipboard and zoom requests. Window steps ignore it and look at failing_step
    // instead.
    bool fail_platform = false;
    // A window step that fails ("maximize main", …).
    std::string failing_step;
    bool maximized = false;
    // The main window exists by default; clear the set to test its absence.
    std::set<std::string> windows{"main"};
    std::set<std::string> child_webviews;
    // What was asked.
    std::vector<DialogCall> dialogs;
    std::vector<std::string> opened_paths;
    std::vector<std::string> opened_urls;
    std::vector<std::string> clipboard;
    std::vector<std::string> window_steps;
    std::vector<std::pair<std::string, double>> zooms;
    std::vector<Event> events;
    std::vector<std::filesystem::path> restarts;

private:
    // Keeps the value even when the call then fails, so tests can see what was attempted.
    desktop::PlatformResult record(std::vector<std::string>& calls, const std::string& value)
    {
        std::lock_guard lock(mutex);
        calls.push_back(value);
        if (fail_platform)
            return unexpected(desktop::PlatformError{"platform failed"});
        return {};
    }
    desktop::PlatformResult step(std::string name)
    {
        std::lock_guard lock(mutex);
        window_steps.push_back(name);
        // The whole text must match: "maximize main" fails that step but not "is-maximized main"
        // or "maximizable main". The empty default matches no step.
        if (name == failing_step)
            return unexpected(desktop::PlatformError{"window step failed"});
        return {};
    }
};

}  // namespace qm::testing

/*
 * Records what commands ask of the shell instead of doing it: events, hidden windows and the exit
 * code land in public fields for a test to read back, and windows and refuse_hide, set beforehand,
 * steer the answers.
 */
#pragma once
// A shell without windows on screen, for driving commands in tests.

#include "platform/shell/shell_handle.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qm::testing {

class FakeShell : public shell::ShellHandle {
public:
    void emit(std::string_view event, boost::json::value payload) override
    {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    // The window label is dropped, so an entry in events doesn't tell which window it was meant
    // for.
    void emit_to(std::string_view, std::string_view event, boost::json::value payload) override
    {
        emit(event, std::move(payload));
    }
    void request_exit(int code) override { exit_code = code; }
    bool has_window(std::string_view label) const override { return windows.count(std::string(label)) > 0; }
    bool hide_window(std::string_view label) override
    {
        if (!has_window(label) || refuse_hide)
            return false;
        hidden.insert(std::string(label));
        return true;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, boost::json::value>> events;
    // Holds -1 until request_exit stores a code.
    std::atomic<int> exit_code{-1};
    std::set<std::string> windows{"main"};
    std::set<std::string> hidden;
    bool refuse_hide = false;
};

}  // namespace qm::testing

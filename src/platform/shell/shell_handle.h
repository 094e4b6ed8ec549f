#pragma once
// The running application as commands and services see it: managed states,
// events to the web views, and the exit request. Back ends (headless, GTK)
// implement the virtual members; nothing here is specific to one back end.

#include <boost/json/value.hpp>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

namespace qm::shell {

class WindowShell;

// Managed states, found by type. Registered once each; read from any thread.
class StateRegistry {
public:
    // Returns false (and keeps the first) when a state of this type exists.
    template <class T>
    bool manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::any(std::move(state))).second;
    }

    // The registered state, or null when none of this type was registered.
    template <class T>
    std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // Releases every state (outside the lock, since their destructors may
    // stop threads that use the registry). The shell calls it while it is
    // still whole: a state's thread may deliver one more event through it.
    void clear()
    {
        std::map<std::type_index, std::any> released;
        {
            std::lock_guard lock(mutex_);
            released.swap(states_);
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

class ShellHandle {
public:
    virtual ~ShellHandle() = default;

    StateRegistry& states() { return states_; }

    // Delivers `{event, payload}` to every web view.
    virtual void emit(std::string_view event, boost::json::value payload) = 0;
    // Delivers the event to the web views of one window label only.
    virtual void emit_to(std::string_view window_label, std::string_view event, boost::json::value payload) = 0;
    // Asks the event loop to end; the process exits with `code` once the
    // exit handling has run.
    virtual void request_exit(int code) = 0;
    // The windows, tray and plugins of the running application, when this
    // handle is a window shell (null for handles without windows).
    virtual WindowShell* window_shell() { return nullptr; }

    // Windows by label. A back end without windows answers false.
    virtual bool has_window(std::string_view /*label*/) const { return false; }
    virtual bool hide_window(std::string_view /*label*/) { return false; }
    virtual bool show_window(std::string_view /*label*/) { return false; }

private:
    StateRegistry states_;
};

}  // namespace qm::shell

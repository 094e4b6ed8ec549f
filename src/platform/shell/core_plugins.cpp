/*
 * Registers the shell's built-in "event" and "window" plugin commands, through which pages listen
 * for events, send them and control windows. Each handler reads its arguments from the call's JSON
 * payload, acts on the shell or on the listener registry, and answers through the invocation's
 * responder exactly once. The two listener commands share one registry that they own together. The
 * other handlers hold the shell by reference, so it must outlive the commands registered here.
 */
#include "platform/shell/core_plugins.h"

#include "platform/shell/window_shell.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qm::shell {

namespace {

// Null when the payload is raw bytes or JSON other than an object. The pointer leads into the
// invocation and is valid only as long as that is.
const boost::json::object* payload_object(const CommandInvocation& invocation)
{
    const auto* value = std::get_if<boost::json::value>(&invocation.payload);
    return value ? value->if_object() : nullptr;
}

// An absent key and a value that is not a string both give none. The view borrows from the
// payload, so whatever outlives the invocation needs a copy.
std::optional<std::string_view> string_argument(const CommandInvocation& invocation, std::string_view key)
{
    const auto* object = payload_object(invocation);
    if (!object)
        return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->value().is_string())
        return std::nullopt;
    return std::string_view(it->value().get_string());
}

// Event names travel in URLs and policy-free texts of the pages; keep them to
// the characters the event names of this application use.
bool is_valid_event_name(std::string_view name)
{
    // Explicit ASCII ranges keep the test independent of the locale: "doc:saved/1" passes, while
    // "doc saved", "doc.saved" and an empty name do not.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

struct Listener {
    std::string event;
    std::string window_label;
};

// The pages' listener registrations. Delivery itself goes to every page of
// the target; the registry lets a page drop its registrations by id.
struct Listeners {
    // Guards next_id and entries, which listen and unlisten both change.
    std::mutex mutex;
    // The first registration gets 1, the next 2; unlisten does not hand an id back for reuse.
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, Listener> entries;
};

// Turns a shell result into the call's one answer: null for success, the error text as a JSON
// string for failure.
void answer(const CommandInvocation& invocation, const Result<void, std::string>& result)
{
    if (result)
        invocation.responder.resolve(nullptr);
    else
        invocation.responder.reject(boost::json::string(result.error()));
}

void register_event_plugin(WindowShell& shell)
{
    // Owned by the two handlers that capture it, so it lives as long as either is registered.
    auto listeners = std::make_shared<Listeners>();

    shell.register_plugin_command("event", "listen", [listeners](CommandInvocation invocation) {
        auto event = string_argument(invocation, "event");
        if (!event || !is_valid_event_name(*event)) {
            invocation.responder.reject("invalid event name");
            return;
        }
        std::lock_guard lock(listeners->mutex);
        auto id = listeners->next_id++;
        // The name is copied because the view points into an invocation that ends with this call.
        listeners->entries.emplace(id, Listener{std::string(*event), invocation.window_label});
        invocation.responder.resolve(id);
    });

    shell.register_plugin_command("event", "unlisten", [listeners](CommandInvocation invocation) {
        const auto* object = payload_object(invocation);
        const boost::json::value* id = object ? object->if_contains("eventId") : nullptr;
        if (!id || !id->is_number()) {
            invocation.responder.reject("missing eventId");
            return;
        }
        std::error_code ec;
        auto number = id->to_number<std::uint32_t>(ec);
        // A number that does not fit 32 unsigned bits, such as -1, 1.5 or 5000000000, cannot be an
        // id given out by listen. It is treated like an unknown id: nothing is erased and the call
        // still succeeds, so dropping a listener twice is no error.
        if (!ec) {
            std::lock_guard lock(listeners->mutex);
            listeners->entries.erase(number);
        }
        invocation.responder.resolve(nullptr);
    });

    shell.register_plugin_command("event", "emit_to", [&shell](CommandInvocation invocation) {
        auto event = string_argument(invocation, "event");
        if (!event || !is_valid_event_name(*event)) {
            invocation.responder.reject("invalid event name");
            return;
        }
        // Not null here: string_argument found the event name in this same object.
        const auto* object = payload_object(invocation);
        // An event sent without a payload carries null.
        boost::json::value payload = nullptr;
        if (const auto* value = object->if_contains("payload"))
            payload = *value;
        // A target is a label, or an object with a `label`, or {"kind": "Any"}.
        const boost::json::value* target = object->if_contains("target");
        if (target && target->is_string()) {
            shell.emit_to(target->get_string(), *event, std::move(payload));
        } else if (const auto* target_object = target ? target->if_object() : nullptr) {
            // A string label wins over the kind: {"kind": "Any", "label": "main"} reaches only
            // "main". The broadcast to all needs "Any" without a string label.
            const auto* label = target_object->if_contains("label");
            const auto* kind = target_object->if_contains("kind");
            if (label && label->is_string())
                shell.emit_to(label->get_string(), *event, std::move(payload));
            else if (kind && kind->is_string() && kind->get_string() == "Any")
                shell.emit(*event, std::move(payload));
            else {
                invocation.responder.reject("invalid event target");
                return;
            }
        } else {
            invocation.responder.reject("invalid event target");
            return;
        }
        invocation.responder.resolve(nullptr);
    });
}

// The window a window command acts on: the payload's `label`, else the
// caller's own window.
std::string target_window(const CommandInvocation& invocation)
{
    // A label that is not a string counts as absent, so {"label": 5} means the caller's own
    // window.
    if (auto label = string_argument(invocation, "label"))
        return std::string(*label);
    return invocation.window_label;
}

// When this returns none the call has already been rejected, so the caller must not answer it
// again.
std::optional<WindowState> window_state_or_reject(WindowShell& shell, const CommandInvocation& invocation)
{
    auto label = target_window(invocation);
    auto state = shell.window_state(label);
    if (!state)
        invocation.responder.reject(boost::json::string("window `" + label + "` not found"));
    return state;
}

void register_window_plugin(WindowShell& shell)
{
    shell.register_plugin_command("window", "close", [&shell](CommandInvocation invocation) {
        answer(invocation, shell.close_window(target_window(invocation)));
    });
    shell.register_plugin_command("window", "minimize", [&shell](CommandInvocation invocation) {
        answer(invocation, shell.minimize_window(target_window(invocation)));
    });
    shell.register_plugin_command("window", "start_dragging", [&shell](CommandInvocation invocation) {
        answer(invocation, shell.start_dragging(target_window(invocation)));
    });
    shell.register_plugin_command("window", "is_maximized", [&shell](CommandInvocation invocation) {
        if (auto state = window_state_or_reject(shell, invocation))
            invocation.responder.resolve(state->maximized);
    });
    shell.register_plugin_command("window", "toggle_maximize", [&shell](CommandInvocation invocation) {
        // Sets the opposite of the state just read. The target is worked out again from the same
        // invocation, so both steps concern the same window.
        if (auto state = window_state_or_reject(shell, invocation))
            answer(invocation, shell.set_window_maximized(target_window(invocation), !state->maximized));
    });
}

}  // namespace

void register_core_plugins(WindowShell& shell)
{
    register_event_plugin(shell);
    register_window_plugin(shell);
}

}  // namespace qm::shell

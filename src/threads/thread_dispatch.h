#pragma once
// The seam between the thread commands and the thread runtimes. The runtimes
// own the registry of running agents and implement this interface; the
// thread commands only hand over turns and control messages through it, so
// that this library never depends on the runtimes' own.
//
// An implementation is registered as a managed state of its own type
// (std::shared_ptr<ThreadTurnDispatcher>); until one is, turns are refused
// with THREAD_RUNTIME_FAILED and control messages reach no runtime.

#include "common/result.h"
#include "threads/thread_records.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// Editor actions that ask for a read-only turn.
enum class ThreadEditorAction : std::uint8_t { ask, plan, inline_edit, agent, review };
BOOST_DESCRIBE_ENUM(ThreadEditorAction, ask, plan, inline_edit, agent, review)
template <>
struct EnumTraits<ThreadEditorAction> {
    static constexpr NameStyle style = NameStyle::kebab;
};

// One turn for a thread's runtime.
struct ThreadTurn {
    // The thread as loaded (and retitled) by the submitting command.
    WorkspaceThread thread;
    // The resolved path of the agent's executable.
    std::string agent_program;
    // The full turn text: the message followed by the assigned skills.
    std::string prompt;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    // Present only for editor turns that must not write.
    std::optional<ThreadEditorAction> read_only;
};

struct ThreadSettingsChange {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<ThreadPermissionMode> permission_mode;
};
struct ThreadInterrupt {};
struct ThreadApprovalDecision {
    std::string request_id;
    // "accept", "accept-for-session", "decline" or "cancel".
    std::string decision;
};
using ThreadControl = std::variant<ThreadSettingsChange, ThreadInterrupt, ThreadApprovalDecision>;

enum class ThreadDelivery : std::uint8_t {
    delivered,
    // No runtime is registered for the thread, or its channel has closed (the
    // entry is then dropped).
    not_delivered,
};

class ThreadTurnDispatcher {
public:
    virtual ~ThreadTurnDispatcher() = default;

    // Hands the turn to the thread's runtime, starting one when none runs or
    // the registered one has ended (once). An error text when the turn
    // reached no runtime.
    virtual Result<void, std::string> dispatch_thread_turn(ThreadTurn turn) = 0;

    // Sends a control message to the thread's registered runtime without
    // starting one. An error text when the registry cannot be used.
    virtual Result<ThreadDelivery, std::string> send_thread_control(const std::string& thread_id,
                                                                    ThreadControl control) = 0;

    // Removes the thread's runtime from the registry and asks it to shut
    // down; nothing happens when none is registered.
    virtual void retire_thread_runtime(const std::string& thread_id) = 0;

    // Asks the thread's running runtime to let go of its agent so that the
    // next turn reads the thread's skills and plugins anew, and waits up to
    // `limit` for its confirmation. Success when none runs; an error text
    // when it cannot be told or does not confirm in time.
    virtual Result<void, std::string> reload_thread_capabilities(const std::string& thread_id,
                                                                 std::chrono::milliseconds limit) = 0;
};

}  // namespace qm

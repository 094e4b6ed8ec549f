#pragma once
// The messages on a thread runtime's command channel and what a runtime is
// given when it starts.

#include "common/channel.h"
#include "thread_runtimes/runtime_services.h"
#include "threads/thread_dispatch.h"

#include <optional>
#include <string>
#include <variant>

namespace qm {

struct RuntimeTurn {
    std::string prompt;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    // Present only for editor turns that must not write.
    std::optional<ThreadEditorAction> read_only;
};

// Answered (with no value) once the runtime has let go of what it loaded.
struct RuntimeReloadCapabilities {
    Channel<std::monostate>::Producer reply;
};
struct RuntimeShutdown {};

using ThreadRuntimeCommand = std::variant<RuntimeTurn, ThreadSettingsChange, ThreadInterrupt, ThreadApprovalDecision,
                                          RuntimeReloadCapabilities, RuntimeShutdown>;
using ThreadCommandChannel = Channel<ThreadRuntimeCommand>;

struct ThreadRuntimeInputs {
    ThreadRuntimeServices services;
    ThreadCommandChannel::Consumer commands;
    // The thread as it was when the runtime was made.
    WorkspaceThread thread;
    // The agent's executable as the submitting command resolved it.
    std::string agent_program;
};

// The body of a runtime thread: picks the driver by the thread's agent.
void run_thread_runtime(ThreadRuntimeInputs inputs);

void run_codex_thread_runtime(ThreadRuntimeInputs& inputs);
void run_generic_thread_runtime(ThreadRuntimeInputs& inputs);

}  // namespace qm

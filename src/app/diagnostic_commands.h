#pragma once
// The readiness probe and the main window's close decision: two synchronous
// commands that answer failures with plain strings.

#include "commands/dispatch.h"
#include "common/json/record.h"

#include <boost/describe/class.hpp>

#include <string>
#include <string_view>

namespace qm {

// The close decision's request: the action the user chose.
struct CloseResolutionRequest {
    std::string action;
};
BOOST_DESCRIBE_STRUCT(CloseResolutionRequest, (), (action))

// The probe's answer: the shell is ready, behind this renderer and runtime.
struct DiagnosticProbeReply {
    std::string probe_id;
    std::string renderer;
    bool ready = false;
    std::string runtime;
};
BOOST_DESCRIBE_STRUCT(DiagnosticProbeReply, (), (probe_id, renderer, ready, runtime))

template <>
struct RecordTraits<CloseResolutionRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

}  // namespace qm

namespace qm::app {

// Shared with the user interface, which sends it with every probe.
inline constexpr std::string_view RENDERER_IDENTIFIER = "quillmarrow-webui1";
inline constexpr std::string_view RUNTIME_NAME = "beast";

void diagnostic_command(shell::CommandInvocation& invocation, CommandContext& context);
void resolve_main_window_close(shell::CommandInvocation& invocation, CommandContext& context);

}  // namespace qm::app

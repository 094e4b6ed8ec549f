#include "thread_runtimes/event_recording.h"
#include "thread_runtimes/runtime_commands.h"

namespace qm {

void run_generic_thread_runtime(ThreadRuntimeInputs& inputs)
{
    fail_workspace_thread(inputs.services, inputs.thread.id, "This agent does not support workspace threads yet.");
}

}  // namespace qm

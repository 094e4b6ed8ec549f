/*
 * Builds up a set of companion callbacks one entry at a time. Each function takes a set by value,
 * replaces a single handler through the shared `install` helper and returns the result, so calls
 * can be chained in whatever order suits; installing the same entry twice keeps the later handler.
 */
#include "companion/companion_callbacks.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qm::companion {

namespace {

// `entry` is a pointer to the member to replace, so one template serves all handler types, and a
// handler of the wrong type for the entry does not compile.
template <class Handler>
CompanionCallbacks install(CompanionCallbacks callbacks, std::shared_ptr<const Handler> CompanionCallbacks::*entry,
                           Handler handler)
{
    // Puts a new object in place and leaves the old one untouched, so copies of the set made
    // earlier keep their previous handler.
    callbacks.*entry = std::make_shared<const Handler>(std::move(handler));
    return callbacks;
}

}  // namespace

CompanionCallbacks with_agents_handler(CompanionCallbacks callbacks, AgentsHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::agents, std::move(handler));
}
CompanionCallbacks with_snapshot_handler(CompanionCallbacks callbacks, SnapshotHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::snapshot, std::move(handler));
}
CompanionCallbacks with_task_handler(CompanionCallbacks callbacks, ItemHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::task, std::move(handler));
}
CompanionCallbacks with_terminal_handler(CompanionCallbacks callbacks, ItemHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::terminal, std::move(handler));
}
CompanionCallbacks with_team_run_handler(CompanionCallbacks callbacks, ItemHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::team_run, std::move(handler));
}
CompanionCallbacks with_thread_handler(CompanionCallbacks callbacks, ItemHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::thread, std::move(handler));
}
CompanionCallbacks with_thread_message_handler(CompanionCallbacks callbacks, ItemTextHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::thread_message, std::move(handler));
}
CompanionCallbacks with_plan_approval_handler(CompanionCallbacks callbacks, ItemHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::plan_approval, std::move(handler));
}
CompanionCallbacks with_plan_revision_handler(CompanionCallbacks callbacks, ItemTextHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::plan_revision, std::move(handler));
}
// Separate from the `terminal` entry: installing one leaves the other as it was.
CompanionCallbacks with_terminal_input_handler(CompanionCallbacks callbacks, ItemTextHandler handler)
{
    return install(std::move(callbacks), &CompanionCallbacks::terminal_input, std::move(handler));
}

}  // namespace qm::companion

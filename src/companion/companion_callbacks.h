#pragma once
// The handlers through which the companion router reaches the rest of the
// application. The application fills them once at start-up; an empty entry
// makes its routes answer 503. A handler returns a JSON value or an error
// text and never chooses a status: the router does. For the entries that
// read one item, the JSON value null means "not found".

#include "common/result.h"

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qm::companion {

using CompanionReply = Result<boost::json::value, std::string>;

// (operation, agent or group id, request body object)
using AgentsHandler =
    std::function<CompanionReply(const std::string& operation, const std::string& id, const boost::json::object& body)>;
using SnapshotHandler = std::function<CompanionReply()>;
// (item id)
using ItemHandler = std::function<CompanionReply(const std::string& id)>;
// (item id, text): a thread message, plan feedback or terminal input.
using ItemTextHandler = std::function<CompanionReply(const std::string& id, const std::string& text)>;

struct CompanionCallbacks {
    std::shared_ptr<const AgentsHandler> agents;
    std::shared_ptr<const SnapshotHandler> snapshot;
    std::shared_ptr<const ItemHandler> task;
    std::shared_ptr<const ItemHandler> terminal;
    std::shared_ptr<const ItemHandler> team_run;
    std::shared_ptr<const ItemHandler> thread;
    std::shared_ptr<const ItemTextHandler> thread_message;
    std::shared_ptr<const ItemHandler> plan_approval;
    std::shared_ptr<const ItemTextHandler> plan_revision;
    std::shared_ptr<const ItemTextHandler> terminal_input;
};

// Builders: each stores its handler in its entry (releasing the one there
// before) and returns the set.
CompanionCallbacks with_agents_handler(CompanionCallbacks callbacks, AgentsHandler handler);
CompanionCallbacks with_snapshot_handler(CompanionCallbacks callbacks, SnapshotHandler handler);
CompanionCallbacks with_task_handler(CompanionCallbacks callbacks, ItemHandler handler);
CompanionCallbacks with_terminal_handler(CompanionCallbacks callbacks, ItemHandler handler);
CompanionCallbacks with_team_run_handler(CompanionCallbacks callbacks, ItemHandler handler);
CompanionCallbacks with_thread_handler(CompanionCallbacks callbacks, ItemHandler handler);
CompanionCallbacks with_thread_message_handler(CompanionCallbacks callbacks, ItemTextHandler handler);
CompanionCallbacks with_plan_approval_handler(CompanionCallbacks callbacks, ItemHandler handler);
CompanionCallbacks with_plan_revision_handler(CompanionCallbacks callbacks, ItemTextHandler handler);
CompanionCallbacks with_terminal_input_handler(CompanionCallbacks callbacks, ItemTextHandler handler);

}  // namespace qm::companion

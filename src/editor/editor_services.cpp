/*
 * Creates the search and watcher registries beside the application state and stops both in
 * shutdown, which the destructor calls again after an explicit call at exit.
 */
#include "editor/editor_services.h"

#include "editor/workspace_search_sessions.h"
#include "editor/workspace_watcher_registry.h"

namespace qm {

EditorServices::EditorServices(ApplicationState state)
    : state_(std::move(state)), searches_(std::make_unique<WorkspaceSearchService>()),
      watchers_(std::make_unique<WorkspaceWatcherRegistry>())
{
}

EditorServices::~EditorServices() { shutdown(); }

void EditorServices::shutdown() const
{
    watchers_->shutdown();
    searches_->shutdown();
}

}  // namespace qm

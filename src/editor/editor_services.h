#pragma once
// What the editor's commands take from the application: the store, the data
// directory (for drafts) and the registries of search sessions and file
// watchers, which live as long as the application.

#include "app_state/application_state.h"

#include <filesystem>
#include <memory>

namespace qm {

class Database;
class WorkspaceSearchService;
class WorkspaceWatcherRegistry;

class EditorServices {
public:
    explicit EditorServices(ApplicationState state);
    ~EditorServices();
    EditorServices(const EditorServices&) = delete;
    EditorServices& operator=(const EditorServices&) = delete;

    Database& database() const { return state_.database(); }
    const std::filesystem::path& data_directory() const { return state_.data_directory(); }
    WorkspaceSearchService& searches() const { return *searches_; }
    WorkspaceWatcherRegistry& watchers() const { return *watchers_; }

    // At application exit: stops every watcher and cancels every search.
    void shutdown() const;

private:
    ApplicationState state_;
    std::unique_ptr<WorkspaceSearchService> searches_;
    std::unique_ptr<WorkspaceWatcherRegistry> watchers_;
};

}  // namespace qm

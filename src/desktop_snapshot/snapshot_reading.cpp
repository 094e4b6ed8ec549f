/*
 * Builds the snapshot members that need no query and picks the workspace shown in front. The JSON
 * builders keep no state and write fixed zeros for figures that are not measured, so their results
 * vary only with their arguments. The id that most_recently_opened returns has the form
 * workspace_in_front takes as its fallback.
 */
#include "desktop_snapshot/snapshot_reading.h"

#include "desktop_snapshot/desktop_snapshot.h"

namespace qm {

boost::json::object resources_object(std::int64_t pid, const std::string& sampled_at, boost::json::array terminals)
{
    boost::json::object app;
    app.emplace("cpuPercent", 0.0);
    app.emplace("memoryBytes", 0);
    app.emplace("processCount", 1);
    boost::json::object memory;
    memory.emplace("freeBytes", 0);
    memory.emplace("percent", 0.0);
    memory.emplace("totalBytes", 0);
    memory.emplace("usedBytes", 0);
    boost::json::object runtime;
    runtime.emplace("pid", pid);
    runtime.emplace("rssBytes", 0);
    boost::json::object resources;
    resources.emplace("app", std::move(app));
    resources.emplace("memory", std::move(memory));
    resources.emplace("quillmarrowCpuPercent", 0.0);
    resources.emplace("runtime", std::move(runtime));
    resources.emplace("sampledAt", sampled_at);
    resources.emplace("terminals", std::move(terminals));
    return resources;
}

boost::json::object runtime_object(std::int64_t pid)
{
    boost::json::object runtime;
    runtime.emplace("pid", pid);
    runtime.emplace("protocolVersion", SNAPSHOT_PROTOCOL_VERSION);
    runtime.emplace("state", "connected");
    return runtime;
}

boost::json::object usage_limits_object(const std::string& updated_at)
{
    boost::json::object limits;
    limits.emplace("providers", boost::json::array());
    limits.emplace("updatedAt", updated_at);
    return limits;
}

std::optional<std::string> most_recently_opened(const std::vector<StoredWorkspaceRow>& rows)
{
    const StoredWorkspaceRow* latest = nullptr;
    // The >= lets a later row replace an equal one: times 5, 9, 9 pick the third row. An empty
    // list leaves the pointer null.
    for (const auto& row : rows)
        if (!latest || row.last_opened_at >= latest->last_opened_at)
            latest = &row;
    if (!latest)
        return std::nullopt;
    return latest->id;
}

std::optional<WorkspaceSummary> workspace_in_front(const std::vector<WorkspaceSummary>& workspaces,
                                                   const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& latest)
{
    // Returns a pointer into `workspaces`, or null for an unlisted id; callers copy the summary
    // out.
    auto find = [&](const std::string& id) -> const WorkspaceSummary* {
        for (const auto& workspace : workspaces)
            if (workspace.id == id)
                return &workspace;
        return nullptr;
    };
    // An unlisted requested id is no error; the choice falls through to the one opened last.
    if (requested)
        if (const auto* found = find(*requested))
            return *found;
    // The first listed workspace stands in only when `latest` names one that is not listed.
    // Without `latest` the result is none, even if the list has entries.
    if (latest) {
        if (const auto* found = find(*latest))
            return *found;
        if (!workspaces.empty())
            return workspaces.front();
    }
    return std::nullopt;
}

}  // namespace qm

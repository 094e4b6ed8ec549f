#include "connectors_snapshot/connectors_snapshot.h"

#include "app_state/application_state.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "storage/storage_error.h"

#include <boost/json.hpp>

namespace qm {

namespace {

boost::json::value optional_text(const std::optional<std::string>& text)
{
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::array texts(const std::vector<std::string>& list)
{
    boost::json::array array;
    for (const auto& text : list)
        array.emplace_back(text);
    return array;
}

// Health as the snapshot shows it: each rule that applies and fails gives
// "error"; cheap tests come before any keychain read.
std::string shown_health(const Keychain& keychain, const PluginConnection& connection)
{
    const bool has_mode = connection.configuration.contains("authMode");
    const auto mode = has_mode ? plugin_auth_mode(connection) : std::string();
    bool failed = false;
    if (mode == "bearer" && !bearer_token_stored(keychain, connection))
        failed = true;
    if (!failed && connection.plugin_id == "youtube" && !youtube_connection_ready(keychain, connection))
        failed = true;
    if (!failed && connection.plugin_id == "gmail" && !gmail_connection_ready(keychain, connection))
        failed = true;
    if (!failed && connection.transport == "http" && mode == "quillmarrow-oauth" &&
        !remote_oauth_connection_ready(keychain, connection))
        failed = true;
    return failed ? std::string("error") : connection.health;
}

}  // namespace

Result<ConnectorsSnapshot, std::string> load_connectors_snapshot(Database& database, const Keychain& keychain)
{
    auto message = [](const StorageError& error) { return storage_failure_sentence(error, "connectors"); };
    ConnectorsSnapshot snapshot;
    snapshot.plugins = TRY(load_plugin_connections(database).map_error(message));
    for (auto& connection : snapshot.plugins)
        connection.health = shown_health(keychain, connection);
    snapshot.skills = TRY(load_skills(database).map_error(message));
    snapshot.bindings = TRY(load_capability_bindings(database).map_error(message));
    snapshot.selections = TRY(load_capability_selections(database).map_error(message));
    snapshot.routines = TRY(load_routines(database).map_error(message));
    snapshot.routine_runs = TRY(load_routine_runs(database, std::nullopt).map_error(message));
    snapshot.background_runner_enabled = read_background_runner_enabled(database);
    return snapshot;
}

boost::json::value serialize_connectors_snapshot(const ConnectorsSnapshot& snapshot)
{
    boost::json::array plugins;
    for (const auto& plugin : snapshot.plugins)
        plugins.emplace_back(boost::json::object{
            {"id", plugin.id},
            {"pluginId", plugin.plugin_id},
            {"name", plugin.name},
            {"description", plugin.description},
            {"transport", plugin.transport},
            {"configuration", plugin.configuration},
            {"connected", plugin.connected},
            {"enabled", plugin.enabled},
            {"health", plugin.health},
            {"toolPolicy", plugin.tool_policy},
            {"createdAt", plugin.created_at},
            {"updatedAt", plugin.updated_at},
        });
    boost::json::array skills;
    for (const auto& skill : snapshot.skills)
        skills.emplace_back(boost::json::object{
            {"id", skill.id},
            {"slug", skill.slug},
            {"name", skill.name},
            {"description", skill.description},
            {"sourceKind", skill.source_kind},
            {"sourcePath", optional_text(skill.source_path)},
            {"version", skill.version},
            {"contentDigest", skill.content_digest},
            {"skillMarkdown", skill.skill_markdown},
            {"enabled", skill.enabled},
            {"assignmentCount", skill.assignment_count},
            {"createdAt", skill.created_at},
            {"updatedAt", skill.updated_at},
        });
    boost::json::array bindings;
    for (const auto& binding : snapshot.bindings)
        bindings.emplace_back(boost::json::object{
            {"id", binding.id},
            {"capabilityKind", binding.capability_kind},
            {"capabilityId", binding.capability_id},
            {"targetKind", binding.target_kind},
            {"targetId", binding.target_id},
            {"mode", binding.mode},
            {"enabled", binding.enabled},
            {"createdAt", binding.created_at},
        });
    boost::json::array selections;
    for (const auto& selection : snapshot.selections)
        selections.emplace_back(boost::json::object{
            {"targetKind", selection.target_kind},
            {"targetId", selection.target_id},
            {"updatedAt", selection.updated_at},
        });
    boost::json::array routines;
    for (const auto& routine : snapshot.routines)
        routines.emplace_back(boost::json::object{
            {"id", routine.id},
            {"name", routine.name},
            {"prompt", routine.prompt},
            {"workspaceId", routine.workspace_id},
            {"agent", routine.agent},
            {"model", optional_text(routine.model)},
            {"effort", optional_text(routine.effort)},
            {"executionMode", routine.execution_mode},
            {"threadFolderId", optional_text(routine.thread_folder_id)},
            {"scheduleKind", routine.schedule_kind},
            {"scheduleValue", routine.schedule_value},
            {"timezone", routine.timezone},
            {"permissionMode", routine.permission_mode},
            {"overlapPolicy", routine.overlap_policy},
            {"catchupPolicy", routine.catchup_policy},
            {"enabled", routine.enabled},
            {"nextFireAt", optional_text(routine.next_fire_at)},
            {"lastFireAt", optional_text(routine.last_fire_at)},
            {"consecutiveFailures", routine.consecutive_failures},
            {"skillIds", texts(routine.skill_ids)},
            {"pluginIds", texts(routine.plugin_ids)},
            {"createdAt", routine.created_at},
            {"updatedAt", routine.updated_at},
        });
    boost::json::array runs;
    for (const auto& run : snapshot.routine_runs)
        runs.emplace_back(boost::json::object{
            {"id", run.id},
            {"routineId", run.routine_id},
            {"scheduledAt", run.scheduled_at},
            {"startedAt", optional_text(run.started_at)},
            {"finishedAt", optional_text(run.finished_at)},
            {"status", run.status},
            {"triggerReason", run.trigger_reason},
            {"taskId", optional_text(run.task_id)},
            {"terminalId", optional_text(run.terminal_id)},
            {"threadId", optional_text(run.thread_id)},
            {"error", optional_text(run.error)},
            {"snapshot", run.snapshot},
            {"createdAt", run.created_at},
        });
    return boost::json::object{
        {"plugins", std::move(plugins)},
        {"skills", std::move(skills)},
        {"bindings", std::move(bindings)},
        {"selections", std::move(selections)},
        {"routines", std::move(routines)},
        {"routineRuns", std::move(runs)},
        {"backgroundRunnerEnabled", snapshot.background_runner_enabled},
    };
}

ConnectorReply connectors_snapshot_reply(Database& database, const Keychain& keychain)
{
    return serialize_connectors_snapshot(TRY(load_connectors_snapshot(database, keychain)));
}

ConnectorReply connectors_snapshot_reply(const ApplicationState& state)
{
    return connectors_snapshot_reply(state.database(), keychain_in(state.data_directory()));
}

}  // namespace qm

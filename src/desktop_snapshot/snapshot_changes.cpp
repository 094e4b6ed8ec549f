#include "desktop_snapshot/snapshot_changes.h"

#include "agents/agent_catalog.h"
#include "agents/agent_detection.h"
#include "common/json/json_text.h"
#include "common/time.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "desktop_snapshot/snapshot_reading.h"
#include "preferences/preferences.h"
#include "run_records/agent_usage.h"
#include "run_records/lifecycle_text.h"
#include "storage/snapshot_revision.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/object.hpp>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qm {

namespace {

using namespace snapshot_parts;

// The members that changed after `since`, written as the document's text
// at `revision`. `changed` names the counted parts changed meanwhile.
Result<std::string, CommandError> write_changes(const WorkspaceServices& services, std::int64_t since,
                                                std::int64_t revision, const std::vector<std::string>& changed)
{
    auto& database = services.database();
    const auto& sources = services.snapshot_sources();
    auto has = [&](std::string_view part) { return std::find(changed.begin(), changed.end(), part) != changed.end(); };

    // The members in the document's order; the tasks' text is written as it
    // was read, in the place of its null.
    boost::json::object members;
    // Room for every member first: the places kept below stay put.
    members.reserve(24);
    std::optional<std::string> tasks;
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        members.emplace("agentUsage",
                        TRY(recent_agent_usage_values(services.application().shared_database(), *guard,
                                                      std::chrono::system_clock::now() - AGENT_USAGE_DAYS_KEPT)
                                .map_error(to_command_error)));
    }
    members.emplace("checks", boost::json::array());
    if (has(EVENTS))
        members.emplace("events",
                        snapshot_event_values(TRY(load_snapshot_events(database).map_error(to_command_error))));
    auto paused_at = has(RUNNING_WORKSPACE_IDS) ? members.emplace("pausedWorkspaceIds", nullptr).first : nullptr;
    if (has(PREFERENCES))
        members.emplace("preferences", TRY(load_effective_runtime_preferences(database).map_error(to_command_error)));
    if (has(PROJECTS)) {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        boost::json::array projects;
        for (const auto& project : TRY(list_projects_in_order(*guard).map_error(to_command_error)))
            projects.push_back(project_summary_to_json(project));
        members.emplace("projects", std::move(projects));
    }
    auto resources_at = members.emplace("resources", nullptr).first;
    members.emplace("revision", revision);
    auto pid = static_cast<std::int64_t>(::getpid());
    members.emplace("runtime", runtime_object(pid));
    auto running_at = has(RUNNING_WORKSPACE_IDS) ? members.emplace("runningWorkspaceIds", nullptr).first : nullptr;
    members.emplace("since", since);
    if (has(TEAM_RUNS))
        members.emplace(
            "teamRuns",
            TRY(list_recent_team_runs(database, SNAPSHOT_TEAM_RUN_LIMIT, sources).map_error(to_command_error)));
    if (has(TEAMS) || has(TEAM_BOARDS)) {
        auto teams = TRY(list_teams(database, sources).map_error(to_command_error));
        if (has(TEAM_BOARDS))
            members.emplace("teamBoards",
                            TRY(load_snapshot_team_boards(database, teams, sources).map_error(to_command_error)));
        if (has(TEAMS))
            members.emplace("teams", std::move(teams));
    }
    if (has(TASKS)) {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        tasks = TRY(task_lifecycle_page_json(*guard).map_error(to_command_error));
        members.emplace("tasks", nullptr);
    }
    auto detection = cached_agent_detection();
    members.emplace("terminalProfiles", agent_cli_catalog(detection->agents));
    auto terminals_at = has(TERMINALS) ? members.emplace("terminals", nullptr).first : nullptr;
    auto sampled_at = now_rfc3339();
    members.emplace("usageLimits", usage_limits_object(sampled_at));
    if (has(WORKSPACES) || has(WORKSPACE)) {
        auto rows = TRY(list_visible_workspaces(database).map_error(to_command_error));
        auto latest = most_recently_opened(rows);
        std::vector<WorkspaceSummary> workspaces;
        workspaces.reserve(rows.size());
        for (auto& row : rows)
            workspaces.push_back(TRY(decode_workspace_summary(std::move(row))));
        auto front = workspace_in_front(workspaces, std::nullopt, latest);
        members.emplace("workspace", front ? boost::json::value(workspace_summary_to_json(*front)) : nullptr);
        if (has(WORKSPACES)) {
            boost::json::array listed;
            listed.reserve(workspaces.size());
            for (const auto& workspace : workspaces)
                listed.push_back(workspace_summary_to_json(workspace));
            members.emplace("workspaces", std::move(listed));
        }
    }

    // The registry is read after the store lock was released: the two are
    // never held together.
    auto terminals = services.terminals().snapshot_terminals_for_desktop();
    resources_at->value() = resources_object(pid, sampled_at, terminal_resource_entries(terminals));
    if (terminals_at)
        terminals_at->value() = TRY(terminal_snapshot_values(terminals));
    if (running_at)
        running_at->value() = id_array(without_global_terminal(services.terminals().running_terminal_workspace_ids()));
    if (paused_at)
        paused_at->value() = id_array(services.terminals().paused_workspace_ids());

    std::string out = "{";
    append_json_string(out, "agents");
    out += ':';
    append_json_text(out, sources.agent_capability_catalog ? sources.agent_capability_catalog() : detection->catalog);
    for (const auto& member : members) {
        out += ',';
        append_json_string(out, member.key());
        out += ':';
        if (member.key() == "tasks")
            out += *tasks;
        else
            append_json_text(out, member.value());
    }
    out += '}';
    return out;
}

}  // namespace

Result<JsonReplyText, CommandError> desktop_snapshot_changes_text(const WorkspaceServices& services, std::int64_t since)
{
    auto& database = services.database();
    for (int attempt = 1;; ++attempt) {
        ReadStart start;
        bool one_commit = false;
        std::optional<std::string> text;
        {
            // One read transaction beside the writer: the revision, the
            // parts changed before it and the members read see one commit.
            ReadingScope reading(database);
            one_commit = reading.sees_one_commit();
            start = TRY(read_start(database));
            if (since <= start.revision) {
                std::vector<std::string> changed;
                {
                    auto guard = TRY(lock_storage(database).map_error(to_command_error));
                    changed = TRY(read_parts_changed_since(*guard, since).map_error(to_command_error));
                }
                text = TRY(write_changes(services, since, start.revision, changed));
            }
        }
        if (!text)
            return shared_desktop_snapshot_reply_text(services, std::nullopt, DocumentForm::page);
        if (attempt == SNAPSHOT_READ_TRIES || TRY(read_unchanged_since(database, start, one_commit)))
            return JsonReplyText{std::make_shared<const std::string>(std::move(*text))};
    }
}

}  // namespace qm

/*
 * Reads the stored parts of the desktop snapshot and turns events, ids and live terminals into its
 * JSON arrays. The store readers work on the caller's connection and pass the first failure up
 * through TRY, so a part is either whole or an error. Teams, boards and team runs are built by the
 * loaders in SnapshotSources; where a loader is not set, that part is an empty array. Boards are
 * loaded from the teams array, so teams must be read first. The terminal functions use only the
 * terminals they are given and do not touch the store. Objects keep the order of insertion, so
 * each one here is filled with its keys ascending.
 */
#include "desktop_snapshot/snapshot_queries.h"

#include "common/json/json_text.h"
#include "common/text_characters.h"

#include "storage/database.h"
#include "storage/statement_rows.h"
#include "team_run_store/team_run_store.h"
#include "workspaces/workspace_listings.h"

#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {

namespace {

// Teams without a workspace are left out. Names sort without regard to ASCII case ("alpha" before
// "Beta"), and equal names by creation time.
const std::string TEAM_IDS_SQL =
    "SELECT id FROM teams WHERE workspace_id IS NOT NULL ORDER BY name COLLATE NOCASE, created_at";
// Descending order makes the limit keep the latest events: with sequences 1 to 5 and a limit of 3,
// the rows are 5, 4, 3.
const std::string EVENTS_SQL =
    "SELECT id,workspace_id,sequence,occurred_at,type,source,summary,payload_json FROM events "
    "ORDER BY sequence DESC LIMIT ?";

boost::json::value optional_json(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    return boost::json::string(*text);
}

template <class T>
boost::json::value optional_number(const std::optional<T>& number)
{
    if (!number)
        return nullptr;
    return boost::json::value(*number);
}

// Both prefixes are needed: "agent-run-preview:7" does not start with "agent-run:", because a
// hyphen stands where the colon would be.
bool keeps_output(std::string_view workspace_key)
{
    return workspace_key.starts_with("agent-run:") || workspace_key.starts_with("agent-run-preview:");
}

}  // namespace

Result<boost::json::array, StorageError> list_teams(Connection& connection, const SnapshotSources& sources)
{
    auto statement = TRY(connection.prepare_cached(TEAM_IDS_SQL));
    auto ids = TRY(first_column_texts(statement));
    if (ids.empty() || !sources.load_teams_by_ids)
        return boost::json::array();
    return sources.load_teams_by_ids(connection, ids);
}

Result<boost::json::array, StorageError> load_snapshot_team_boards(Connection& connection,
                                                                   const boost::json::array& teams,
                                                                   const SnapshotSources& sources)
{
    if (teams.empty() || !sources.load_team_boards)
        return boost::json::array();
    return sources.load_team_boards(connection, teams);
}

Result<boost::json::array, StorageError> list_recent_team_runs(Connection& connection, std::int64_t limit,
                                                               const SnapshotSources& sources)
{
    // The ids are read before the loader is checked, so a failing query is reported even when no
    // loader is set.
    auto ids = TRY(recent_team_run_ids(connection, limit));
    boost::json::array runs;
    if (!sources.load_team_run)
        return runs;
    runs.reserve(ids.size());
    for (const auto& id : ids) {
        auto run = TRY(sources.load_team_run(connection, id));
        // An id whose run cannot be loaded fails the whole list instead of being skipped.
        if (!run)
            return unexpected(StorageError::validation());
        runs.push_back(std::move(*run));
    }
    return runs;
}

Result<std::vector<TimelineEvent>, StorageError> load_snapshot_events(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached(EVENTS_SQL));
    statement.bind(1, SNAPSHOT_EVENT_LIMIT);
    std::vector<TimelineEvent> events;
    while (TRY(statement.step()))
        events.push_back(TRY(map_timeline_event_row(statement)));
    return events;
}

boost::json::array snapshot_event_values(const std::vector<TimelineEvent>& events)
{
    boost::json::array values;
    values.reserve(events.size());
    for (const auto& event : events) {
        boost::json::object object;
        object.emplace("id", event.id);
        object.emplace("occurredAt", event.occurred_at);
        object.emplace("payload", event.payload);
        object.emplace("sequence", event.sequence);
        object.emplace("source", event.source);
        object.emplace("summary", event.summary);
        object.emplace("type", event.type);
        object.emplace("workspaceId", optional_json(event.workspace_id));
        values.push_back(std::move(object));
    }
    return values;
}

// Takes the list by value, so the caller's own stays as it was; the remaining ids keep their
// order.
std::vector<std::string> without_global_terminal(std::vector<std::string> workspace_ids)
{
    std::erase(workspace_ids, std::string(GLOBAL_TERMINAL_KEY));
    return workspace_ids;
}

boost::json::array id_array(std::vector<std::string> ids)
{
    boost::json::array array;
    array.reserve(ids.size());
    for (auto& id : ids)
        array.emplace_back(std::move(id));
    return array;
}

// Gives the fields of RuntimeTerminalSample. All six keys are present in each entry, with a null
// pid when the terminal has none.
boost::json::array terminal_resource_entries(const std::vector<TerminalSnapshot>& terminals)
{
    boost::json::array entries;
    entries.reserve(terminals.size());
    for (const auto& terminal : terminals) {
        boost::json::object entry;
        entry.emplace("id", terminal.id);
        entry.emplace("kind", terminal.kind);
        entry.emplace("name", terminal.name);
        entry.emplace("pid", optional_number(terminal.pid));
        entry.emplace("status", terminal_status_text(terminal.status));
        entry.emplace("workspaceId", terminal.workspace_id);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Two ways of saying "none" are used: exitCode and pid are written as null, while the other
// optional members are left out.
Result<boost::json::array, CommandError> terminal_snapshot_values(const std::vector<TerminalSnapshot>& terminals)
{
    boost::json::array values;
    values.reserve(terminals.size());
    for (const auto& terminal : terminals) {
        // Stays empty for terminals outside agent runs and their previews, whose output member is
        // then "" but still present.
        std::string_view output;
        if (keeps_output(terminal.workspace_id))
            output = utf8_suffix(terminal.output, DESKTOP_OUTPUT_BYTES);
        boost::json::object object;
        if (terminal.agent_session_id)
            object.emplace("agentSessionId", *terminal.agent_session_id);
        // Written only when true, as is hasUserInput below, so a reader must take a missing key as
        // false.
        if (terminal.codex_update_available)
            object.emplace("codexUpdateAvailable", true);
        if (terminal.effort)
            object.emplace("effort", *terminal.effort);
        object.emplace("exitCode", optional_number(terminal.exit_code));
        if (terminal.has_user_input)
            object.emplace("hasUserInput", true);
        object.emplace("id", terminal.id);
        object.emplace("kind", terminal.kind);
        if (terminal.model)
            object.emplace("model", *terminal.model);
        object.emplace("name", terminal.name);
        object.emplace("output", output);
        if (terminal.permission_mode)
            object.emplace("permissionMode", *terminal.permission_mode);
        object.emplace("pid", optional_number(terminal.pid));
        // The profile id is a plain string, so here the empty one stands for no profile.
        if (!terminal.profile_id.empty())
            object.emplace("profileId", terminal.profile_id);
        object.emplace("status", terminal_status_text(terminal.status));
        object.emplace("tabId", terminal.tab_id);
        object.emplace("workspaceId", terminal.workspace_id);
        values.push_back(std::move(object));
    }
    return values;
}

}  // namespace qm

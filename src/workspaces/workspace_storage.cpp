/*
 * Turns `workspaces` rows into summaries and summaries back into rows. Loading checks the
 * identifier, reads the row, refuses a hidden one, then decodes tabs and layout and drops
 * terminals that can no longer run. Saving builds a complete row stamped with the current time and
 * passes it to the upsert. The Database overloads get their own access to the store, while the
 * Connection overloads work on the connection they are given.
 */
#include "workspaces/workspace_storage.h"

#include "common/command_error.h"
#include "common/text.h"
#include "common/time.h"
#include "git/git.h"
#include "storage/database.h"
#include "workspaces/workspace_errors.h"

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t MAX_IDENTIFIER_BYTES = 256;

// Drops the terminals that can no longer be run; a tab that lost one also
// loses its saved grid, which no longer matches its terminals.
Result<void, CommandError> drop_retired_terminals(TerminalTab& tab)
{
    auto before = tab.terminals.size();
    std::erase_if(tab.terminals, [](const TerminalProfile& p) { return is_retired_terminal_kind(p.kind); });
    // A tab that lost nothing keeps its grid and its active identifier exactly as stored.
    if (tab.terminals.size() == before)
        return {};
    tab.sizes.reset();
    if (tab.terminals.empty()) {
        // No terminal is left to point at, so a fresh identifier replaces the one that named a
        // dropped terminal.
        tab.active_terminal_id = TRY(new_workspace_identifier());
        return {};
    }
    bool active_remains = std::any_of(tab.terminals.begin(), tab.terminals.end(),
                                      [&](const TerminalProfile& p) { return p.id == tab.active_terminal_id; });
    // With terminals a, b and c and a active, dropping a makes b active; dropping c leaves a
    // active.
    if (!active_remains)
        tab.active_terminal_id = tab.terminals.front().id;
    return {};
}

// Writes the summary to JSON once and lifts the tabs and layout out of it, so both columns hold
// the same form as the summary's own JSON.
StoredWorkspaceRow stored_row(const WorkspaceSummary& summary)
{
    auto written = workspace_summary_to_json(summary);
    StoredWorkspaceRow row;
    row.id = summary.id;
    row.path = summary.path;
    row.name = summary.name;
    row.branch = summary.branch;
    row.head_commit = summary.head_commit;
    row.dirty_files = summary.dirty_files;
    row.is_git_repository = summary.is_git_repository;
    row.repository_path = summary.repository_path;
    row.project_id = summary.project_id;
    row.active_tab_id = summary.active_tab_id;
    row.tabs = std::move(written["tabs"]);
    // A summary without a layout leaves this empty, and the upsert then replaces any layout stored
    // earlier.
    if (auto* layout = written.if_contains("paneLayout"))
        row.pane_layout = std::move(*layout);
    row.last_opened_at = now_rfc3339();
    row.is_visible = true;
    return row;
}

}  // namespace

bool valid_identifier(std::string_view text)
{
    if (text.empty() || text.size() > MAX_IDENTIFIER_BYTES)
        return false;
    if (text.find_first_of("/\\") != std::string_view::npos)
        return false;
    return has_no_control_characters(text);
}

Result<StoredWorkspaceRow, CommandError> load_visible_workspace_record(Database& database, std::string_view id)
{
    // Without taking a connection for an identifier that cannot be found.
    if (!valid_identifier(id))
        return unexpected(INVALID_DESKTOP_REQUEST);
    // One statement on a reader: it sees every commit made before, without
    // waiting in line for the writer behind streaming runs.
    auto guard = TRY(read_storage(database).map_error(to_command_error));
    return load_visible_workspace_record(*guard, id);
}

Result<StoredWorkspaceRow, CommandError> load_visible_workspace_record(Connection& connection, std::string_view id)
{
    // Checked here as well, because callers with their own connection do not pass through the
    // overload above.
    if (!valid_identifier(id))
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto row = TRY(load_workspace_row(connection, id).map_error(to_command_error));
    // The lookup returns hidden rows too, so visibility has to be tested here.
    if (!row || !row->is_visible)
        return unexpected(WORKSPACE_NOT_FOUND);
    return std::move(*row);
}

Result<WorkspaceSummary, CommandError> decode_workspace_summary(StoredWorkspaceRow row)
{
    // The same reading rules as visit_workspace_summary over the row's
    // members, without building the intermediate object.
    if (!row.active_tab_id)
        return unexpected(STORAGE_DATA_INVALID);
    WorkspaceSummary summary;
    auto tabs = read_workspace_tabs(row.tabs);
    if (!tabs)
        return unexpected(STORAGE_DATA_INVALID);
    // No layout is fine, but one that is valid JSON of the wrong shape fails the whole workspace.
    if (row.pane_layout) {
        auto layout = pane_layout_from_json(*row.pane_layout);
        if (!layout)
            return unexpected(STORAGE_DATA_INVALID);
        summary.pane_layout = std::move(*layout);
    }
    summary.active_tab_id = std::move(*row.active_tab_id);
    summary.branch = std::move(row.branch);
    summary.dirty_files = row.dirty_files;
    summary.head_commit = std::move(row.head_commit);
    summary.id = std::move(row.id);
    summary.is_git_repository = row.is_git_repository;
    summary.name = std::move(row.name);
    summary.path = std::move(row.path);
    summary.project_id = std::move(row.project_id);
    summary.repository_path = std::move(row.repository_path);
    summary.tabs = std::move(*tabs);
    // Changes only the summary: the table keeps the dropped terminals until a summary is saved
    // back. A failure to make a new identifier fails the decoding.
    for (auto& tab : summary.tabs)
        if (auto* terminal_tab = std::get_if<TerminalTab>(&tab))
            TRY(drop_retired_terminals(*terminal_tab));
    return summary;
}

Result<WorkspaceSummary, CommandError> load_workspace_summary(Database& database, std::string_view id)
{
    return decode_workspace_summary(TRY(load_visible_workspace_record(database, id)));
}

Result<void, CommandError> save_workspace_summary(Database& database, const WorkspaceSummary& summary)
{
    return upsert_workspace_row(database, stored_row(summary)).map_error(to_command_error);
}

Result<void, StorageError> save_workspace_summary(Connection& connection, const WorkspaceSummary& summary)
{
    return upsert_workspace_row(connection, stored_row(summary));
}

}  // namespace qm

/*
 * Replaces a workspace's tabs with a complete new set and makes its terminals follow.
 * update_workspace_tabs drives the work: it reads the request into a WorkspaceTabsUpdate, checks
 * it as a whole, lays it over the stored summary, saves that, and reconciles the running terminals
 * with what was saved. Nothing is stored or started until the checks have passed. If the
 * reconciliation fails, the previous summary goes through the same save and reconcile steps again.
 * Terminal ids tie a profile in a tab to its running snapshot throughout.
 */
#include "workspace_commands/workspace_tabs_update.h"

#include "agents/agent_catalog.h"
#include "common/command_error.h"
#include "common/folders.h"
#include "common/uuid.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "git/git.h"
#include "storage/database.h"
#include "terminals/terminal_errors.h"
#include "thread_store/thread_store.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>
#include <set>

namespace qm {

namespace {

// The first limit is for the whole update, the second for each Terminal tab, so one update can
// name at most 24 * 9 = 216 terminals.
constexpr std::size_t MAX_TABS = 24;
constexpr std::size_t MAX_TAB_TERMINALS = 9;

// An absent value passes, since nothing is then given that could read as an option.
bool reads_as_option(const std::optional<std::string>& value) { return value && qm::reads_as_option(*value); }

bool valid_terminal(const TerminalProfile& terminal)
{
    // The whole set is checked on every update, so a tab with a retired kind is refused even if it
    // was stored earlier.
    if (is_retired_terminal_kind(terminal.kind) || !is_uuid_text(terminal.id))
        return false;
    if (terminal.profile_id && !find_built_in_terminal_profile(*terminal.profile_id))
        return false;
    return !reads_as_option(terminal.model) && !reads_as_option(terminal.effort);
}

bool valid_terminal_tab(const TerminalTab& tab)
{
    if (tab.terminals.size() > MAX_TAB_TERMINALS)
        return false;
    // Holds views of the ids in tab.terminals, so it must not outlive them. A repeated id shows as
    // a failed insert.
    std::set<std::string_view> ids;
    for (const auto& terminal : tab.terminals)
        if (!valid_terminal(terminal) || !ids.insert(terminal.id).second)
            return false;
    // With no terminals the active id is not looked at; otherwise it must name one of them.
    if (!tab.terminals.empty() && !ids.contains(tab.active_terminal_id))
        return false;
    return !tab.sizes || valid_terminal_grid_sizes(*tab.sizes);
}

bool valid_browser_tab(const BrowserTab& tab)
{
    // The prefixes are compared byte for byte, so a scheme written in capitals is refused.
    return tab.url == "about:blank" || tab.url.starts_with("http://") || tab.url.starts_with("https://");
}

bool valid_editor_tab(const EditorTab& tab)
{
    if (tab.relative_path.empty())
        return false;
    // Backslashes count as separators here, so "a\..\b" is checked as a, .. and b. Only this copy
    // is changed; the tab keeps the path as it was sent.
    std::string path = tab.relative_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with('/'))
        return false;
    std::string_view rest(path);
    // Takes one segment at a time: "src/../x" passes "src" and is refused at "..", while "..x" is
    // an ordinary name because the whole segment must match. The last segment has no slash after
    // it, so substr takes the rest and the loop ends once that is checked.
    while (true) {
        auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return !tab.source_thread_id || is_uuid_text(*tab.source_thread_id);
}

bool valid_result_tab(const ResultTab& tab)
{
    // The last branch takes the routine reference, whose run id may be absent. A new reference
    // type would land there too and not compile without the same fields.
    return std::visit(
        [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, TaskReference>)
                return is_uuid_text(r.task_id);
            else if constexpr (std::is_same_v<R, ThreadReference>)
                return is_uuid_text(r.thread_id);
            else if constexpr (std::is_same_v<R, TeamRunReference>)
                return is_uuid_text(r.team_run_id);
            else
                return is_uuid_text(r.routine_id) && (!r.routine_run_id || is_uuid_text(*r.routine_run_id));
        },
        tab.reference);
}

bool valid_tab(const WorkspaceTab& tab)
{
    return std::visit(
        [](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, TerminalTab>)
                return valid_terminal_tab(t);
            else if constexpr (std::is_same_v<T, BrowserTab>)
                return valid_browser_tab(t);
            else if constexpr (std::is_same_v<T, EditorTab>)
                return valid_editor_tab(t);
            else
                return valid_result_tab(t);
        },
        tab);
}

// The pointers lead into summary.tabs, so they hold only while that summary lives and its tabs
// stay unchanged. The order is that of the tabs, then of the terminals within each, and launches
// follow it.
std::vector<std::pair<const TerminalTab*, const TerminalProfile*>> all_terminals(const WorkspaceSummary& summary)
{
    std::vector<std::pair<const TerminalTab*, const TerminalProfile*>> terminals;
    for (const auto& tab : summary.tabs)
        if (const auto* terminal_tab = std::get_if<TerminalTab>(&tab))
            for (const auto& terminal : terminal_tab->terminals)
                terminals.emplace_back(terminal_tab, &terminal);
    return terminals;
}

// The launch settings a running terminal must share with its profile to be
// left running; its name is not among them.
bool same_launch(const TerminalSnapshot& running, const std::string& workspace_id, const TerminalTab& tab,
                 const TerminalProfile& profile)
{
    // A profile without a profile id is compared as if its id were the name of its kind.
    auto kind = terminal_kind_name(profile.kind);
    auto profile_id = profile.profile_id.value_or(std::string(kind));
    std::optional<std::string> mode;
    if (profile.permission_mode)
        mode = std::string(permission_mode_name(*profile.permission_mode));
    // The tab id counts as a launch setting, so moving a terminal to another tab restarts it.
    return running.workspace_id == workspace_id && running.tab_id == tab.id && running.kind == kind &&
           running.profile_id == profile_id && running.model == profile.model && running.effort == profile.effort &&
           running.permission_mode == mode;
}

// A tab that shows a thread carries the thread's title as its name. A rename
// of the thread renames its stored tabs; a page that wrote its tabs before it
// saw that rename would carry the old name back, so the names are taken from
// the stored titles in the transaction that saves the tabs.
Result<void, CommandError> save_tabs_named_after_threads(Database& database, WorkspaceSummary& summary)
{
    auto storage = TRY(lock_storage(database).map_error(to_command_error));
    // The names are written into the caller's summary as well as the stored one, so the steps
    // after the save see them too.
    return with_transaction(*storage,
                            [&](Connection& connection) -> Result<void, StorageError> {
                                for (auto& tab : summary.tabs) {
                                    auto* result = std::get_if<ResultTab>(&tab);
                                    const auto* shown = result ? std::get_if<ThreadReference>(&result->reference)
                                                               : nullptr;
                                    // Other tabs, and results that show something other than a
                                    // thread, keep the name they came with.
                                    if (!shown)
                                        continue;
                                    // When no thread is found under the id, the tab keeps its
                                    // name.
                                    if (auto thread = TRY(load_workspace_thread(connection, shown->thread_id)))
                                        result->name = thread->title;
                                }
                                return save_workspace_summary(connection, summary);
                            })
        .map_error(to_command_error);
}

// Running terminals whose name the user changed take the new name.
void pass_names_on(const WorkspaceServices& services, const WorkspaceSummary& previous, const WorkspaceSummary& next)
{
    auto before = all_terminals(previous);
    for (const auto& [tab, terminal] : all_terminals(next)) {
        if (terminal->name_source == TerminalNameSource::automatic)
            continue;
        // A terminal that was not in the previous tabs has no old name to compare with; if it was
        // started, its profile already carried the name.
        auto found = std::find_if(before.begin(), before.end(),
                                  [&](const auto& entry) { return entry.second->id == terminal->id; });
        if (found == before.end())
            continue;
        const auto& old = *found->second;
        // A change of source alone counts as well: the text may be the same, but the name is now
        // one the user chose.
        if (old.name != terminal->name || old.name_source != terminal->name_source)
            services.terminals().rename_terminal(terminal->id, terminal->name);
    }
}

}  // namespace

namespace record {

template <>
Result<RequestedTab, Error> read<RequestedTab>(const boost::json::value& value)
{
    return RequestedTab{value};
}

}  // namespace record

Result<WorkspaceTabsUpdate, CommandError> read_workspace_tabs_update(const UpdateWorkspaceTabsRequest& request)
{
    WorkspaceTabsUpdate update;
    update.workspace_id = request.workspace_id;
    update.active_tab_id = request.active_tab_id;
    update.tabs.reserve(request.tabs.size());
    for (const auto& requested : request.tabs) {
        auto tab = read_workspace_tab(requested.value);
        // The reader's own error is dropped, so every unreadable tab gets the same refusal.
        if (!tab)
            return unexpected(INVALID_DESKTOP_REQUEST);
        update.tabs.push_back(std::move(*tab));
    }
    // A layout that was not sent stays unset, and update_workspace_tabs then keeps the stored one.
    if (request.pane_layout) {
        auto layout = pane_layout_from_json(*request.pane_layout);
        if (!layout)
            return unexpected(INVALID_DESKTOP_REQUEST);
        update.pane_layout = std::move(*layout);
    }
    return update;
}

bool valid_workspace_tabs_update(const WorkspaceTabsUpdate& update)
{
    if (!valid_identifier(update.workspace_id) || !is_uuid_text(update.active_tab_id))
        return false;
    if (update.tabs.empty() || update.tabs.size() > MAX_TABS)
        return false;
    // Serves twice: to catch repeated ids, and to tell valid_pane_layout which tabs exist. That is
    // why the layout is checked last, when the list is complete.
    std::vector<std::string> tab_ids;
    for (const auto& tab : update.tabs) {
        const auto& id = workspace_tab_id(tab);
        if (!valid_tab(tab) || !is_uuid_text(id))
            return false;
        if (std::find(tab_ids.begin(), tab_ids.end(), id) != tab_ids.end())
            return false;
        tab_ids.push_back(id);
    }
    if (std::find(tab_ids.begin(), tab_ids.end(), update.active_tab_id) == tab_ids.end())
        return false;
    return !update.pane_layout || valid_pane_layout(*update.pane_layout, tab_ids);
}

Result<void, CommandError> reconcile_workspace_terminals(const WorkspaceServices& services,
                                                         const WorkspaceSummary& summary, bool had_live_terminals)
{
    // A workspace with nothing running stays that way: changing its tabs starts no terminal.
    if (!had_live_terminals)
        return {};
    // Held until the return, so that the snapshot, the discards and the launches count as one step
    // for others who take this workspace's lock.
    auto runtime = services.workspace_runtime_locks().lock(summary.id);
    // Resolved before any terminal is touched, so a folder that cannot be resolved fails with
    // everything still running.
    auto folder = canonical_path(summary.path);
    if (!folder)
        return unexpected(INVALID_TERMINAL_REQUEST);
    auto& terminals = services.terminals();

    // Taken once and not updated below. What the first loop discards is in no tab, so the second
    // loop never looks it up here.
    std::vector<TerminalSnapshot> running;
    for (auto& terminal : terminals.snapshot_all_terminals())
        if (terminal.workspace_id == summary.id)
            running.push_back(std::move(terminal));
    auto wanted = all_terminals(summary);

    // Terminals that no tab holds any more go first, without a saved transcript.
    for (const auto& terminal : running) {
        bool kept = std::any_of(wanted.begin(), wanted.end(),
                                [&](const auto& entry) { return entry.second->id == terminal.id; });
        if (kept)
            continue;
        terminals.release_terminal_browser_binding(terminal.id);
        terminals.discard_terminal(terminal.id);
    }

    // A wanted terminal that is not running is launched; one running with the same settings is
    // left alone; one running with other settings is ended and launched again under the same id.
    for (const auto& [tab, profile] : wanted) {
        auto found = std::find_if(running.begin(), running.end(),
                                  [&](const TerminalSnapshot& terminal) { return terminal.id == profile->id; });
        if (found != running.end()) {
            if (same_launch(*found, summary.id, *tab, *profile))
                continue;
            // The terminal comes back under this id, so its transcript is saved before the old one
            // is discarded.
            terminals.save_terminal_transcript(*found);
            terminals.release_terminal_browser_binding(found->id);
            terminals.discard_terminal(found->id);
        }
        // Looks across all tabs and compares the kind only: two terminals of one kind both get
        // true, a single one gets false.
        bool other_of_kind = std::any_of(wanted.begin(), wanted.end(), [&](const auto& entry) {
            return entry.second->kind == profile->kind && entry.second->id != profile->id;
        });
        // The first failed launch ends the function, leaving earlier discards and launches in
        // place; the caller then reconciles back to the previous tabs.
        TRY(terminals.launch_workspace_terminal(
            WorkspaceTerminalStart{summary.id, tab->id, *profile, path_text(*folder), other_of_kind}));
    }
    return {};
}

Result<boost::json::value, CommandError> update_workspace_tabs(const WorkspaceServices& services,
                                                               const UpdateWorkspaceTabsRequest& request)
{
    auto update = TRY(read_workspace_tabs_update(request));
    // The pane sizes are used only after the save, but are checked here so that bad ones refuse
    // the request before anything is stored.
    if (!valid_workspace_tabs_update(update) || (request.terminal_sizes && !valid_pane_sizes(*request.terminal_sizes)))
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto& database = services.database();
    auto previous = TRY(load_workspace_summary(database, update.workspace_id));
    // Asked once, before anything changes, and used for both reconciliations. Asked again after a
    // failure, it could say that nothing is running, and the discarded terminals would not be
    // brought back.
    auto running = services.terminals().running_terminal_workspace_ids();
    bool had_live = std::find(running.begin(), running.end(), previous.id) != running.end();

    // Starting from the stored summary keeps what the request does not carry, such as the path.
    auto next = previous;
    next.active_tab_id = update.active_tab_id;
    next.tabs = std::move(update.tabs);
    if (update.pane_layout)
        next.pane_layout = std::move(update.pane_layout);
    TRY(save_tabs_named_after_threads(database, next));
    // Must come before the reconciliation, which is where new terminals start and need their
    // pane's size.
    if (request.terminal_sizes)
        services.terminals().remember_pane_sizes(*request.terminal_sizes);

    // The stored tabs are put back first, then the terminals. If that save fails, its error is
    // returned; an error of the second reconciliation is dropped, so the caller learns why the
    // first one failed.
    if (auto reconciled = reconcile_workspace_terminals(services, next, had_live); !reconciled) {
        TRY(save_tabs_named_after_threads(database, previous));
        (void)reconcile_workspace_terminals(services, previous, had_live);
        return unexpected(reconciled.error());
    }
    // Done only after a successful reconciliation, so names from an update that was put back never
    // reach a terminal.
    pass_names_on(services, previous, next);
    return workspace_runtime_response(services, next.id);
}

Result<boost::json::value, CommandError> workspace_runtime_response(const WorkspaceServices& services,
                                                                    const std::string& workspace_id)
{
    return workspace_runtime_document(TRY(load_desktop_snapshot_without_tasks(services, workspace_id)));
}

}  // namespace qm

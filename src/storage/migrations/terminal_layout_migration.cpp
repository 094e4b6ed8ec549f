/*
 * Repairs the tab list, active tab and pane layout stored in each workspace row.
 * migrate_terminal_layouts loads all rows, normalises a row's tabs, and only then checks the
 * layout against the resulting tab ids, because dropping or wrapping tabs changes which ids a
 * layout may name. A layout that fails a check is replaced whole, not patched.
 * apply_terminal_grid_default is a separate pass over the same tabs, guarded by a row in
 * runtime_meta. JSON that does not parse counts as absent, while database and identifier errors
 * end the pass at once.
 */
#include "storage/migrations/terminal_layout_migration.h"

#include "common/json/json_member.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "storage/identifiers.h"
#include "storage/runtime_meta.h"
#include "storage/stored_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace json = boost::json;

namespace {

// Applies to a leaf checked as part of a split layout: 24 tabs pass, a 25th makes the whole layout
// invalid.
constexpr std::size_t MAX_TAB_IDS_PER_PANE = 24;

struct WorkspaceLayoutRow {
    std::string id;
    std::optional<std::string> tabs_json;
    std::optional<std::string> active_tab_id;
    std::optional<std::string> pane_layout_json;
};

std::optional<json::value> parse_json(std::string_view text)
{
    boost::system::error_code ec;
    json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec)
        return std::nullopt;
    return value;
}

std::optional<std::string_view> element_type(const json::value& element) { return string_member(element, "type"); }
std::optional<std::string_view> element_id(const json::value& element) { return string_member(element, "id"); }

bool is_tab_type(std::string_view type)
{
    return type == "terminal" || type == "browser" || type == "editor" || type == "result";
}

json::object default_terminal_profile(const std::string& id)
{
    return json::object{{"id", id}, {"kind", "powershell"}, {"name", "PowerShell 1"}};
}

json::object terminals_tab(const std::string& id, const char* layout, json::array terminals,
                           const std::string& active_terminal_id)
{
    return json::object{
        {"activeTerminalId", active_terminal_id}, {"id", id},          {"layout", layout}, {"name", "Terminals"},
        {"terminals", std::move(terminals)},      {"type", "terminal"}};
}

// Null, unreadable and non-array text all give an empty list, which normalise_tabs then fills with
// a default terminal tab.
json::array parse_tab_list(const std::optional<std::string>& text)
{
    if (!text)
        return {};
    auto value = parse_json(*text);
    if (!value || !value->is_array())
        return {};
    return std::move(value->get_array());
}

// Normalises the tab list and the active tab of one workspace in place.
Result<void, StorageError> normalise_tabs(json::array& tabs, std::optional<std::string>& active_tab)
{
    bool has_task_tabs = false;
    for (const auto& element : tabs)
        has_task_tabs = has_task_tabs || element_type(element) == "tasks";
    if (has_task_tabs) {
        json::array kept;
        for (auto& element : tabs) {
            if (element_type(element) != "tasks")
                kept.push_back(std::move(element));
        }
        tabs = std::move(kept);
        // A list of nothing but tasks tabs would otherwise fall through to the legacy branch
        // below; the tab made here already has the current shape and passes the check that
        // follows.
        if (tabs.empty()) {
            std::string profile_id = TRY(new_row_identifier());
            std::string tab_id = TRY(new_row_identifier());
            tabs.push_back(
                terminals_tab(tab_id, "grid", json::array{default_terminal_profile(profile_id)}, profile_id));
            active_tab = tab_id;
        }
    }

    // The first element alone decides: a known type there marks a current tab list, while a legacy
    // profile holding just id, kind and name has no type and gets wrapped.
    bool is_tab_list = !tabs.empty() && element_type(tabs.front()) && is_tab_type(*element_type(tabs.front()));
    if (is_tab_list) {
        if (active_tab) {
            for (const auto& element : tabs) {
                if (element_id(element) == std::string_view(*active_tab))
                    return {};
            }
        }
        // Reached when the active tab is unset or names a tab that is gone, such as a dropped
        // tasks tab; the first tab takes over, or none if it has no id.
        auto first_id = element_id(tabs.front());
        active_tab = first_id ? std::optional<std::string>(std::string(*first_id)) : std::nullopt;
        return {};
    }

    // A legacy list of terminal profiles (or a list that did not read).
    std::optional<std::string_view> first_id = tabs.empty() ? std::nullopt : element_id(tabs.front());
    std::string active_terminal;
    // Copied to a string because the view reads from the tab list, which is moved into the new tab
    // below.
    if (first_id) {
        active_terminal = std::string(*first_id);
    } else {
        active_terminal = TRY(new_row_identifier());
        if (tabs.empty())
            tabs.push_back(default_terminal_profile(active_terminal));
    }
    std::string tab_id = TRY(new_row_identifier());
    // Example: the profiles a and b become one terminal tab with both in `terminals` and a as
    // `activeTerminalId`; the new tab's id then replaces whatever the workspace had as its active
    // tab.
    json::object tab = terminals_tab(tab_id, "tabs", std::move(tabs), active_terminal);
    tabs = json::array{std::move(tab)};
    active_tab = tab_id;
    return {};
}

// State of one walk over a pane tree. The sets grow as nodes are visited, even if the walk then
// fails, so each layout needs a fresh one; `tab_ids` is borrowed and must outlive it.
struct PaneCheck {
    const std::vector<std::string>& tab_ids;
    std::set<std::string> node_ids;
    std::set<std::string> leaf_ids;
};

bool is_current_tab(const std::vector<std::string>& tab_ids, std::string_view id)
{
    for (const auto& tab_id : tab_ids) {
        if (tab_id == id)
            return true;
    }
    return false;
}

// Whether `node` has the stored shape of a pane node and keeps the layout
// rules the tab-update command checks, against the workspace's current tabs.
bool valid_pane_node(const json::value& node, PaneCheck& check)
{
    auto type = element_type(node);
    auto id = element_id(node);
    // The set spans the whole tree, so an id used twice is rejected wherever the two nodes lie.
    if (!type || !id || !parse_uuid(*id) || !check.node_ids.emplace(*id).second)
        return false;
    const auto& object = node.get_object();
    if (*type == "leaf") {
        const auto* tab_ids = object.if_contains("tabIds");
        if (!tab_ids || !tab_ids->is_array() || tab_ids->get_array().size() > MAX_TAB_IDS_PER_PANE)
            return false;
        // Unlike the node ids, this set is per leaf: a tab listed twice in one leaf fails, the
        // same tab in two leaves does not.
        std::set<std::string_view> seen;
        for (const auto& tab_id : tab_ids->get_array()) {
            if (!tab_id.is_string())
                return false;
            std::string_view text(tab_id.get_string().data(), tab_id.get_string().size());
            if (!is_current_tab(check.tab_ids, text) || !seen.insert(text).second)
                return false;
        }
        const auto* active = object.if_contains("activeTabId");
        // An empty leaf must have no active tab, and a leaf with tabs must name one of its own.
        if (!active || active->is_null()) {
            if (!seen.empty())
                return false;
        } else if (!active->is_string() ||
                   !seen.count(std::string_view(active->get_string().data(), active->get_string().size()))) {
            return false;
        }
        check.leaf_ids.emplace(*id);
        return true;
    }
    if (*type != "split")
        return false;
    auto direction = string_member(node, "direction");
    if (!direction || (*direction != "horizontal" && *direction != "vertical"))
        return false;
    const auto* ratio = object.if_contains("ratio");
    if (!ratio || !ratio->is_number())
        return false;
    // Integers are converted as well, and both ends are excluded: 0 and 1 fail, 0.5 passes.
    double value = ratio->to_number<double>();
    if (!std::isfinite(value) || value <= 0.0 || value >= 1.0)
        return false;
    const auto* children = object.if_contains("children");
    if (!children || !children->is_array() || children->get_array().size() != 2)
        return false;
    return valid_pane_node(children->get_array()[0], check) && valid_pane_node(children->get_array()[1], check);
}

// A split arrangement the user made stays as long as it is still valid and
// names only tabs the workspace still has.
bool keeps_split_layout(const json::value& layout, const std::vector<std::string>& tab_ids)
{
    auto active_pane = string_member(layout, "activePaneId");
    if (!active_pane)
        return false;
    PaneCheck check{tab_ids, {}, {}};
    // `at` relies on keeps_stored_layout having found `root`; for a layout lacking it, this would
    // throw.
    if (!valid_pane_node(layout.get_object().at("root"), check))
        return false;
    // Naming a split node is not enough: the active pane has to be a leaf.
    return check.leaf_ids.count(std::string(*active_pane)) == 1;
}

// A lone leaf must list exactly the workspace's tab ids in the same order: for tabs a and b, a
// stored b, a is refused. Entries that are not strings are passed over before the comparison.
bool keeps_leaf_layout(const json::value& layout, const std::vector<std::string>& tab_ids,
                       const std::optional<std::string>& active_tab)
{
    const auto& root = layout.get_object().at("root");
    const auto* stored_tab_ids = root.get_object().if_contains("tabIds");
    if (!stored_tab_ids || !stored_tab_ids->is_array() || element_type(root) != "leaf" ||
        !string_member(layout, "activePaneId"))
        return false;
    std::vector<std::string_view> listed;
    for (const auto& tab_id : stored_tab_ids->get_array()) {
        if (tab_id.is_string())
            listed.emplace_back(tab_id.get_string().data(), tab_id.get_string().size());
    }
    if (listed.size() != tab_ids.size())
        return false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i] != tab_ids[i])
            return false;
    }
    auto leaf_active = string_member(root, "activeTabId");
    // The leaf's active tab may be missing or differ from the workspace's; it only has to be one
    // that still exists.
    return !leaf_active || (active_tab && *leaf_active == *active_tab) || is_current_tab(tab_ids, *leaf_active);
}

// The gate for the two checks above: `root` is proved to be an object here, before they read it
// without asking. A root of any type but split is judged as a leaf.
bool keeps_stored_layout(const std::optional<std::string>& text, const std::vector<std::string>& tab_ids,
                         const std::optional<std::string>& active_tab)
{
    if (!text)
        return false;
    auto layout = parse_json(*text);
    if (!layout || !layout->is_object())
        return false;
    const auto* root = layout->get_object().if_contains("root");
    if (!root || !root->is_object())
        return false;
    if (element_type(*root) == "split")
        return keeps_split_layout(*layout, tab_ids);
    return keeps_leaf_layout(*layout, tab_ids, active_tab);
}

// One new id serves as both the leaf's id and `activePaneId`, so they agree. The front tab is the
// active one, else the first listed, else JSON null for a workspace without tab ids.
Result<json::value, StorageError> single_pane_layout(const std::vector<std::string>& tab_ids,
                                                     const std::optional<std::string>& active_tab)
{
    std::string pane_id = TRY(new_row_identifier());
    json::array listed;
    for (const auto& tab_id : tab_ids)
        listed.emplace_back(tab_id);
    json::value front = nullptr;
    if (active_tab)
        front = json::string(*active_tab);
    else if (!tab_ids.empty())
        front = json::string(tab_ids.front());
    return json::value(json::object{
        {"activePaneId", pane_id},
        {"root",
         json::object{{"activeTabId", front}, {"id", pane_id}, {"tabIds", std::move(listed)}, {"type", "leaf"}}},
    });
}

Result<std::vector<WorkspaceLayoutRow>, StorageError> load_layout_rows(Connection& connection)
{
    auto statement = TRY(
        connection.prepare("SELECT id, terminal_profiles_json, active_tab_id, pane_layout_json FROM workspaces"));
    std::vector<WorkspaceLayoutRow> rows;
    while (TRY(statement.step())) {
        rows.push_back(WorkspaceLayoutRow{TRY(statement.text(0)), TRY(statement.optional_text(1)),
                                          TRY(statement.optional_text(2)), TRY(statement.optional_text(3))});
    }
    return rows;
}

}  // namespace

Result<void, StorageError> migrate_terminal_layouts(Connection& connection)
{
    auto rows = TRY(load_layout_rows(connection));
    auto write_tabs = TRY(
        connection.prepare("UPDATE workspaces SET terminal_profiles_json = ?, active_tab_id = ? WHERE id = ?"));
    auto write_layout = TRY(connection.prepare("UPDATE workspaces SET pane_layout_json = ? WHERE id = ?"));
    for (auto& row : rows) {
        json::array tabs = parse_tab_list(row.tabs_json);
        std::optional<std::string> active_tab = row.active_tab_id;
        TRY(normalise_tabs(tabs, active_tab));

        // A row that already reads as normalised is left untouched: a write
        // of the same values still counts as a change of the stored state.
        auto tabs_text = to_stored_json_text(tabs);
        // Text is compared, not JSON values, so a null column or the same tabs in a different
        // spelling also cause a write.
        if (tabs_text != row.tabs_json || active_tab != row.active_tab_id) {
            write_tabs.reset();
            write_tabs.bind(1, tabs_text).bind(2, active_tab).bind(3, row.id);
            TRY(write_tabs.run());
        }

        // Taken after normalising, so a layout naming a dropped tasks tab no longer fits. A tab
        // without an id cannot be listed in a pane and is left out.
        std::vector<std::string> tab_ids;
        for (const auto& element : tabs) {
            if (auto id = element_id(element))
                tab_ids.emplace_back(*id);
        }
        if (keeps_stored_layout(row.pane_layout_json, tab_ids, active_tab))
            continue;
        write_layout.reset();
        write_layout.bind(1, to_stored_json_text(TRY(single_pane_layout(tab_ids, active_tab)))).bind(2, row.id);
        TRY(write_layout.run());
    }
    return {};
}

Result<void, StorageError> apply_terminal_grid_default(Connection& connection)
{
    auto marker = TRY(connection.prepare("SELECT 1 FROM runtime_meta WHERE key = ?"));
    marker.bind(1, runtime_meta_keys::TERMINAL_GRID_DEFAULT);
    // The key's presence is what counts, not its value.
    if (TRY(marker.step()))
        return {};

    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    {
        auto statement = TRY(connection.prepare("SELECT id, terminal_profiles_json FROM workspaces"));
        while (TRY(statement.step()))
            rows.emplace_back(TRY(statement.text(0)), TRY(statement.optional_text(1)));
    }
    auto write_tabs = TRY(connection.prepare("UPDATE workspaces SET terminal_profiles_json = ? WHERE id = ?"));
    for (const auto& [id, text] : rows) {
        if (!text)
            continue;
        auto tabs = parse_json(*text);
        if (!tabs || !tabs->is_array())
            continue;
        bool changed = false;
        for (auto& element : tabs->get_array()) {
            if (element_type(element) == "terminal" && string_member(element, "layout") == "tabs") {
                element.get_object()["layout"] = "grid";
                changed = true;
            }
        }
        if (!changed)
            continue;
        write_tabs.reset();
        write_tabs.bind(1, to_stored_json_text(*tabs)).bind(2, id);
        TRY(write_tabs.run());
    }

    // Written last, after every update has succeeded and also when none was needed. From then on
    // the pass returns early, so a terminal tab set to `tabs` later keeps that choice.
    auto insert = TRY(connection.prepare("INSERT INTO runtime_meta (key, value) VALUES (?, ?)"));
    insert.bind(1, runtime_meta_keys::TERMINAL_GRID_DEFAULT).bind(2, "complete");
    return insert.run();
}

}  // namespace qm

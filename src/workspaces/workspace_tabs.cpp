#include "workspaces/workspace_tabs.h"

#include "workspaces/json_fields.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>

namespace qm {

namespace {

using json_fields::Field;
using Read = Result<void, std::string>;

constexpr std::array<std::string_view, 4> TAB_TYPES{"terminal", "browser", "editor", "result"};
constexpr std::array<std::string_view, 4> REFERENCE_KINDS{"task", "thread", "swarm", "routine"};
constexpr std::array<std::string_view, 4> LAYOUT_NAMES{"tabs", "split-horizontal", "split-vertical", "grid"};
constexpr std::array<std::string_view, 2> TERMINAL_VIEW_NAMES{"terminals", "threads"};
constexpr std::array<std::string_view, 4> VIEWPORT_NAMES{"responsive", "desktop", "tablet", "mobile"};
constexpr std::array<std::string_view, 3> EDITOR_VIEW_NAMES{"source", "preview", "split"};
constexpr std::array<std::string_view, 6> PANEL_NAMES{"overview", "output", "changes", "files", "terminal", "thread"};

using json_fields::into_enum;
using json_fields::into_optional_enum;
using json_fields::into_optional_text;
using json_fields::into_text;

// Tabs and references accept no members beyond their own, in either form.
Read read_variant_fields(const boost::json::value& value, std::span<Field> fields, std::string_view tag_key,
                         std::string_view expected)
{
    if (value.is_array())
        return json_fields::read_positional(value.get_array(), 1, fields, expected);
    return json_fields::read_object(value.get_object(), fields, true, tag_key);
}

// The tag of a tagged object (member `key`) or of its positional form
// (element 0); none when it is missing.
const boost::json::value* find_tag(const boost::json::value& value, std::string_view key)
{
    if (value.is_object())
        return value.get_object().if_contains(key);
    if (value.is_array() && !value.get_array().empty())
        return &value.get_array()[0];
    return nullptr;
}

Result<WorkspaceResultReference, std::string> read_reference(const boost::json::value& value)
{
    if (!value.is_object() && !value.is_array())
        return unexpected(json_fields::invalid_type(value, "internally tagged enum WorkspaceResultReference"));
    const auto* tag = find_tag(value, "kind");
    if (!tag)
        return unexpected(json_fields::missing_field("kind"));
    std::size_t kind = 0;
    if (tag->is_int64() || tag->is_uint64()) {
        bool in_range = tag->is_int64() && tag->get_int64() >= 0 && tag->get_int64() < 4;
        if (!in_range) {
            auto number = tag->is_int64() ? std::to_string(tag->get_int64()) : std::to_string(tag->get_uint64());
            return unexpected("invalid value: integer `" + number + "`, expected variant index 0 <= i < 4");
        }
        kind = static_cast<std::size_t>(tag->get_int64());
    } else if (tag->is_string()) {
        std::string_view name(tag->get_string().data(), tag->get_string().size());
        kind = REFERENCE_KINDS.size();
        for (std::size_t index = 0; index < REFERENCE_KINDS.size(); ++index)
            if (REFERENCE_KINDS[index] == name)
                kind = index;
        if (kind == REFERENCE_KINDS.size())
            return unexpected(json_fields::unknown_variant(name, REFERENCE_KINDS));
    } else {
        return unexpected(json_fields::invalid_type(*tag, "variant identifier"));
    }
    switch (kind) {
    case 0: {
        TaskReference reference;
        std::array<Field, 1> fields{{{"taskId", true, into_text(reference.task_id)}}};
        TRY(read_variant_fields(value, fields, "kind", "struct variant Task with 1 element"));
        return reference;
    }
    case 1: {
        ThreadReference reference;
        std::array<Field, 1> fields{{{"threadId", true, into_text(reference.thread_id)}}};
        TRY(read_variant_fields(value, fields, "kind", "struct variant Thread with 1 element"));
        return reference;
    }
    case 2: {
        SwarmReference reference;
        std::array<Field, 1> fields{{{"teamRunId", true, into_text(reference.team_run_id)}}};
        TRY(read_variant_fields(value, fields, "kind", "struct variant Swarm with 1 element"));
        return reference;
    }
    default: {
        RoutineReference reference;
        std::array<Field, 2> fields{{
            {"routineId", true, into_text(reference.routine_id)},
            {"routineRunId", false, into_optional_text(reference.routine_run_id)},
        }};
        TRY(read_variant_fields(value, fields, "kind", "struct variant Routine with 2 elements"));
        return reference;
    }
    }
}

Result<WorkspaceTab, std::string> read_terminal_tab(const boost::json::value& value)
{
    TerminalTab tab;
    std::array<Field, 7> fields{{
        {"activeTerminalId", true, into_text(tab.active_terminal_id)},
        {"id", true, into_text(tab.id)},
        {"layout", true, into_enum(tab.layout, LAYOUT_NAMES)},
        {"name", true, into_text(tab.name)},
        {"terminals", true, [&](const auto& v) -> Read {
             tab.terminals = TRY(read_terminal_profiles(v));
             return {};
         }},
        {"sizes", false, [&](const auto& v) -> Read {
             if (v.is_null())
                 tab.sizes.reset();
             else
                 tab.sizes = TRY(read_terminal_grid_sizes(v));
             return {};
         }},
        {"viewMode", false, into_optional_enum(tab.view_mode, TERMINAL_VIEW_NAMES)},
    }};
    TRY(read_variant_fields(value, fields, "type", "struct variant Terminal with 7 elements"));
    return tab;
}

Result<WorkspaceTab, std::string> read_browser_tab(const boost::json::value& value)
{
    BrowserTab tab;
    std::array<Field, 4> fields{{
        {"id", true, into_text(tab.id)},
        {"name", true, into_text(tab.name)},
        {"url", true, into_text(tab.url)},
        {"viewport", false, into_optional_enum(tab.viewport, VIEWPORT_NAMES)},
    }};
    TRY(read_variant_fields(value, fields, "type", "struct variant Browser with 4 elements"));
    return tab;
}

Result<WorkspaceTab, std::string> read_editor_tab(const boost::json::value& value)
{
    EditorTab tab;
    // In the positional form every position up to the required viewMode must
    // be filled, so sourceThreadId counts as given there.
    bool positional = value.is_array();
    std::array<Field, 5> fields{{
        {"id", true, into_text(tab.id)},
        {"name", true, into_text(tab.name)},
        {"relativePath", true, into_text(tab.relative_path)},
        {"sourceThreadId", positional, into_optional_text(tab.source_thread_id)},
        {"viewMode", true, into_enum(tab.view_mode, EDITOR_VIEW_NAMES)},
    }};
    TRY(read_variant_fields(value, fields, "type", "struct variant Editor with 5 elements"));
    return tab;
}

Result<WorkspaceTab, std::string> read_result_tab(const boost::json::value& value)
{
    ResultTab tab;
    std::array<Field, 4> fields{{
        {"id", true, into_text(tab.id)},
        {"name", true, into_text(tab.name)},
        {"panel", true, into_enum(tab.panel, PANEL_NAMES)},
        {"reference", true, [&](const auto& v) -> Read {
             tab.reference = TRY(read_reference(v));
             return {};
         }},
    }};
    TRY(read_variant_fields(value, fields, "type", "struct variant Result with 4 elements"));
    return tab;
}

boost::json::object reference_to_json(const WorkspaceResultReference& reference)
{
    boost::json::object object;
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, TaskReference>) {
                object.emplace("kind", "task");
                object.emplace("taskId", r.task_id);
            } else if constexpr (std::is_same_v<R, ThreadReference>) {
                object.emplace("kind", "thread");
                object.emplace("threadId", r.thread_id);
            } else if constexpr (std::is_same_v<R, SwarmReference>) {
                object.emplace("kind", "swarm");
                object.emplace("teamRunId", r.team_run_id);
            } else {
                object.emplace("kind", "routine");
                object.emplace("routineId", r.routine_id);
                if (r.routine_run_id)
                    object.emplace("routineRunId", *r.routine_run_id);
            }
        },
        reference);
    return object;
}

boost::json::object tab_to_json(const WorkspaceTab& tab)
{
    boost::json::object object;
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, TerminalTab>) {
                object.emplace("type", "terminal");
                object.emplace("activeTerminalId", t.active_terminal_id);
                object.emplace("id", t.id);
                object.emplace("layout", LAYOUT_NAMES[static_cast<std::size_t>(t.layout)]);
                object.emplace("name", t.name);
                terminal_profiles_to_json(object, t.terminals);
                if (t.sizes)
                    terminal_grid_sizes_to_json(object, *t.sizes);
                if (t.view_mode)
                    object.emplace("viewMode", TERMINAL_VIEW_NAMES[static_cast<std::size_t>(*t.view_mode)]);
            } else if constexpr (std::is_same_v<T, BrowserTab>) {
                object.emplace("type", "browser");
                object.emplace("id", t.id);
                object.emplace("name", t.name);
                object.emplace("url", t.url);
                if (t.viewport)
                    object.emplace("viewport", VIEWPORT_NAMES[static_cast<std::size_t>(*t.viewport)]);
            } else if constexpr (std::is_same_v<T, EditorTab>) {
                object.emplace("type", "editor");
                object.emplace("id", t.id);
                object.emplace("name", t.name);
                object.emplace("relativePath", t.relative_path);
                if (t.source_thread_id)
                    object.emplace("sourceThreadId", *t.source_thread_id);
                object.emplace("viewMode", EDITOR_VIEW_NAMES[static_cast<std::size_t>(t.view_mode)]);
            } else {
                object.emplace("type", "result");
                object.emplace("id", t.id);
                object.emplace("name", t.name);
                object.emplace("panel", PANEL_NAMES[static_cast<std::size_t>(t.panel)]);
                object.emplace("reference", reference_to_json(t.reference));
            }
        },
        tab);
    return object;
}

}  // namespace

const std::string& workspace_tab_id(const WorkspaceTab& tab)
{
    return std::visit([](const auto& t) -> const std::string& { return t.id; }, tab);
}

Result<WorkspaceTab, std::string> read_workspace_tab(const boost::json::value& value)
{
    if (!value.is_object() && !value.is_array())
        return unexpected(json_fields::invalid_type(value, "internally tagged enum WorkspaceTab"));
    const auto* tag = find_tag(value, "type");
    if (!tag)
        return unexpected(json_fields::missing_field("type"));
    if (!tag->is_string())
        return unexpected(json_fields::invalid_type(*tag, "variant identifier"));
    std::string_view type(tag->get_string().data(), tag->get_string().size());
    if (type == "terminal")
        return read_terminal_tab(value);
    if (type == "browser")
        return read_browser_tab(value);
    if (type == "editor")
        return read_editor_tab(value);
    if (type == "result")
        return read_result_tab(value);
    return unexpected(json_fields::unknown_variant(type, TAB_TYPES));
}

Result<std::vector<WorkspaceTab>, std::string> read_workspace_tabs(const boost::json::value& value)
{
    if (!value.is_array())
        return unexpected(json_fields::invalid_type(value, "a sequence"));
    std::vector<WorkspaceTab> tabs;
    tabs.reserve(value.get_array().size());
    for (const auto& element : value.get_array())
        tabs.push_back(TRY(read_workspace_tab(element)));
    return tabs;
}

boost::json::array workspace_tabs_to_json(const std::vector<WorkspaceTab>& tabs)
{
    boost::json::array array;
    array.reserve(tabs.size());
    for (const auto& tab : tabs)
        array.push_back(tab_to_json(tab));
    return array;
}

}  // namespace qm

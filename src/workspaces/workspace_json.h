/*
 * Describes the workspace records to the shared reader and writer at compile time. The describe
 * macros list members, RecordTraits marks those with a default, those left out when empty and
 * records closed to unknown fields, and TaggedTraits pairs the alternatives of a variant with
 * their tags. The descriptions nest: a summary holds tabs and a pane layout, a result tab holds a
 * reference, and a pane split holds two further nodes. Traits name members by string, so a renamed
 * member needs its string changed too; the compiler does not notice a mismatch.
 */
#pragma once
// How the workspace records travel as JSON: their descriptions for the shared
// record reader and writer. Included only by the files that read or write
// these records, so the rest of the tree does not pay for the templates.

#include "common/json/record.h"
#include "workspaces/pane_layout.h"
#include "workspaces/terminal_profiles.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_tabs.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <array>
#include <span>
#include <string_view>

namespace qm {

// The terminal kinds' names come from the agent table, not from the
// enumerator identifiers.
std::span<const std::string_view> terminal_kind_names();

// The identifiers themselves serve as the JSON text unless an EnumTraits below says otherwise, so
// renaming an enumerator changes the format.
BOOST_DESCRIBE_ENUM(TerminalNameSource, automatic, manual)
BOOST_DESCRIBE_ENUM(PermissionMode, standard, yolo)
BOOST_DESCRIBE_ENUM(TerminalLayout, tabs, split_horizontal, split_vertical, grid)
BOOST_DESCRIBE_ENUM(TerminalViewMode, terminals, threads)
BOOST_DESCRIBE_ENUM(BrowserViewport, responsive, desktop, tablet, mobile)
BOOST_DESCRIBE_ENUM(EditorViewMode, source, preview, split)
BOOST_DESCRIBE_ENUM(ResultPanel, overview, output, changes, files, terminal, thread)
BOOST_DESCRIBE_ENUM(SplitDirection, horizontal, vertical)

template <>
struct EnumTraits<TerminalKind> {
    static std::span<const std::string_view> names() { return terminal_kind_names(); }
};
template <>
struct EnumTraits<TerminalLayout> {
    // Turns underscores into hyphens: split_horizontal travels as split-horizontal, while tabs and
    // grid stay as they are.
    static constexpr NameStyle style = NameStyle::kebab;
};

// The order of a member list is also the order of values in a record's array form, so swapping two
// members changes what such an array means.
BOOST_DESCRIBE_STRUCT(TerminalProfile, (), (name_source, effort, id, kind, model, name, permission_mode, profile_id))
BOOST_DESCRIBE_STRUCT(TerminalPaneBounds, (), (terminal_id, x, y, width, height))
BOOST_DESCRIBE_STRUCT(TerminalGridSizes, (), (columns, rows, panes))

template <>
struct RecordTraits<TerminalProfile> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member)
    {
        // Leaves id, kind and name as the required members of a profile.
        return member == "name_source" || member == "effort" || member == "model" || member == "permission_mode" ||
               member == "profile_id";
    }
    // Tied to has_default, so whatever the writer leaves out is something the reader can fill in
    // again.
    static constexpr bool omit_when_empty(std::string_view member) { return has_default(member); }
};
template <>
struct RecordTraits<TerminalPaneBounds> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<TerminalGridSizes> : DefaultRecordTraits {
    // A size record needs columns and rows; one without panes is still accepted, and empty panes
    // are not written.
    static constexpr bool has_default(std::string_view member) { return member == "panes"; }
    static constexpr bool omit_when_empty(std::string_view member) { return member == "panes"; }
};

// Tabs and result references accept no members beyond their own.
BOOST_DESCRIBE_STRUCT(TerminalTab, (), (active_terminal_id, id, layout, name, terminals, sizes, view_mode))
BOOST_DESCRIBE_STRUCT(BrowserTab, (), (id, name, url, viewport))
BOOST_DESCRIBE_STRUCT(EditorTab, (), (id, name, relative_path, source_thread_id, view_mode))
BOOST_DESCRIBE_STRUCT(ResultTab, (), (id, name, panel, reference))
BOOST_DESCRIBE_STRUCT(TaskReference, (), (task_id))
BOOST_DESCRIBE_STRUCT(ThreadReference, (), (thread_id))
BOOST_DESCRIBE_STRUCT(TeamRunReference, (), (team_run_id))
BOOST_DESCRIBE_STRUCT(RoutineReference, (), (routine_id, routine_run_id))

struct ClosedRecordTraits : DefaultRecordTraits {
    // Shared base for the tabs and references below. A specialization with an empty body takes
    // only this refusal of unknown fields and adds no defaults or omissions of its own.
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<TerminalTab> : ClosedRecordTraits {
    // The remaining five members, among them the terminals list, must be present.
    static constexpr bool has_default(std::string_view member) { return member == "sizes" || member == "view_mode"; }
    static constexpr bool omit_when_empty(std::string_view member) { return has_default(member); }
};
template <>
struct RecordTraits<BrowserTab> : ClosedRecordTraits {
    static constexpr bool has_default(std::string_view member) { return member == "viewport"; }
    static constexpr bool omit_when_empty(std::string_view member) { return has_default(member); }
};
// In the array form every position up to the required viewMode is filled, so
// sourceThreadId has no default there.
template <>
struct RecordTraits<EditorTab> : ClosedRecordTraits {
    static constexpr bool omit_when_empty(std::string_view member) { return member == "source_thread_id"; }
};
template <>
struct RecordTraits<ResultTab> : ClosedRecordTraits {
};
template <>
struct RecordTraits<TaskReference> : ClosedRecordTraits {
};
template <>
struct RecordTraits<ThreadReference> : ClosedRecordTraits {
};
template <>
struct RecordTraits<TeamRunReference> : ClosedRecordTraits {
    // Replaces the C++ type name with the word that the swarm tag below uses for the same
    // alternative.
    static constexpr std::string_view name = "SwarmReference";
};
template <>
struct RecordTraits<RoutineReference> : ClosedRecordTraits {
    // A reference may name a routine without naming one of its runs.
    static constexpr bool has_default(std::string_view member) { return member == "routine_run_id"; }
    static constexpr bool omit_when_empty(std::string_view member) { return has_default(member); }
};

template <>
struct TaggedTraits<WorkspaceTab> {
    static constexpr std::string_view name = "WorkspaceTab";
    static constexpr std::string_view tag = "type";
    static constexpr TagForm tag_form = TagForm::name;
    using variants = boost::mp11::mp_list<TerminalTab, BrowserTab, EditorTab, ResultTab>;
    // Parallel to variants and variant_names by position: "browser" at index 1 belongs to
    // BrowserTab and "Browser". A new kind of tab must be added at the same place in all three
    // lists, and both array sizes raised.
    static constexpr std::array<std::string_view, 4> tags{"terminal", "browser", "editor", "result"};
    static constexpr std::array<std::string_view, 4> variant_names{"Terminal", "Browser", "Editor", "Result"};
};

template <>
struct TaggedTraits<WorkspaceResultReference> {
    static constexpr std::string_view name = "WorkspaceResultReference";
    static constexpr std::string_view tag = "kind";
    static constexpr TagForm tag_form = TagForm::name_or_index;
    using variants = boost::mp11::mp_list<TaskReference, ThreadReference, TeamRunReference, RoutineReference>;
    // Same pairing by position as for the tabs. TeamRunReference stands third and so travels as
    // "swarm"; the C++ name never appears as a tag.
    static constexpr std::array<std::string_view, 4> tags{"task", "thread", "swarm", "routine"};
    static constexpr std::array<std::string_view, 4> variant_names{"Task", "Thread", "Swarm", "Routine"};
};

// A split as it travels: its two children in one array. The in-memory split
// owns them through pointers, since a node cannot hold itself.
struct PaneSplitRecord {
    // The fixed size means a split with one child or three cannot be represented, so code that
    // receives this record need not check the count.
    std::array<WorkspacePaneNode, 2> children;
    SplitDirection direction = SplitDirection::horizontal;
    std::string id;
    double ratio = 0;
};
BOOST_DESCRIBE_STRUCT(PaneLeaf, (), (active_tab_id, id, tab_ids))
BOOST_DESCRIBE_STRUCT(PaneSplitRecord, (), (children, direction, id, ratio))
BOOST_DESCRIBE_STRUCT(WorkspacePaneLayout, (), (active_pane_id, root))

template <>
struct RecordTraits<PaneLeaf> : DefaultRecordTraits {
    // Reading accepts a leaf without this member, but it is not listed as omitted when empty, so
    // the writer keeps its key.
    static constexpr bool has_default(std::string_view member) { return member == "active_tab_id"; }
};

template <>
struct TaggedTraits<WorkspacePaneNode> {
    static constexpr std::string_view name = "WorkspacePaneNode";
    static constexpr std::string_view tag = "type";
    static constexpr TagForm tag_form = TagForm::unit_enum;
    using variants = boost::mp11::mp_list<PaneLeaf, PaneSplitRecord>;
    static constexpr std::array<std::string_view, 2> tags{"leaf", "split"};
    static constexpr std::array<std::string_view, 2> variant_names{"Leaf", "Split"};
    // Deeper trees are refused rather than read by ever deeper recursion; the
    // user interface never nests splits anywhere near this.
    static constexpr std::size_t max_depth = 128;

    // The reader's result becomes a node through one of these two overloads. A leaf is stored as
    // it is; a split record first has to be changed into the form that owns its children through
    // pointers.
    static WorkspacePaneNode make(PaneLeaf&& leaf) { return WorkspacePaneNode{std::move(leaf)}; }
    static WorkspacePaneNode make(PaneSplitRecord&& split);
    template <class Visitor>
    static void alternative(const WorkspacePaneNode& node, Visitor&& visitor)
    {
        // The writer's way in, the reverse of make. A leaf is passed by reference to the stored
        // one, but a split is converted into a temporary record that lives only for the visitor's
        // call, so the visitor must not keep a reference to it.
        if (const auto* leaf = std::get_if<PaneLeaf>(&node.node))
            visitor(*leaf);
        else
            visitor(split_record(std::get<PaneSplit>(node.node)));
    }
    static PaneSplitRecord split_record(const PaneSplit& split);
};

// Twelve members, the number that visit_workspace_summary checks an array against; adding one here
// means raising MEMBERS there.
BOOST_DESCRIBE_STRUCT(WorkspaceSummary, (),
                      (active_tab_id, branch, dirty_files, head_commit, id, is_git_repository, name, pane_layout, path,
                       project_id, repository_path, tabs))
template <>
struct RecordTraits<WorkspaceSummary> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member)
    {
        return member == "pane_layout" || member == "project_id" || member == "repository_path";
    }
    static constexpr bool omit_when_empty(std::string_view member)
    {
        // Deliberately narrower than has_default: repository_path may be absent on reading, yet
        // its key is written even when there is no value.
        return member == "pane_layout" || member == "project_id";
    }
};

}  // namespace qm

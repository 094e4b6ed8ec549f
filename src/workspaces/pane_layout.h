#pragma once
// The pane tree of a workspace: two-way splits down to leaf panes that each
// show a stack of the workspace's tabs, with the focused pane.

#include "common/result.h"

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

struct WorkspacePaneNode;

enum class SplitDirection : std::uint8_t { horizontal, vertical };

struct PaneLeaf {
    std::optional<std::string> active_tab_id;
    std::string id;
    std::vector<std::string> tab_ids;

    friend bool operator==(const PaneLeaf&, const PaneLeaf&) = default;
};

// A split owns its two children, each its own allocation; copies are deep.
struct PaneSplit {
    PaneSplit();
    PaneSplit(WorkspacePaneNode first, WorkspacePaneNode second, SplitDirection direction, std::string id,
              double ratio);
    PaneSplit(const PaneSplit& other);
    PaneSplit& operator=(const PaneSplit& other);
    PaneSplit(PaneSplit&&) noexcept = default;
    PaneSplit& operator=(PaneSplit&&) noexcept = default;
    ~PaneSplit();

    std::unique_ptr<WorkspacePaneNode> first;
    std::unique_ptr<WorkspacePaneNode> second;
    SplitDirection direction = SplitDirection::horizontal;
    std::string id;
    double ratio = 0.5;

    friend bool operator==(const PaneSplit& a, const PaneSplit& b);
};

struct WorkspacePaneNode {
    std::variant<PaneLeaf, PaneSplit> node;

    friend bool operator==(const WorkspacePaneNode&, const WorkspacePaneNode&) = default;
};

struct WorkspacePaneLayout {
    std::string active_pane_id;
    WorkspacePaneNode root;

    friend bool operator==(const WorkspacePaneLayout&, const WorkspacePaneLayout&) = default;
};

// Null gives none; otherwise the layout or the reader's refusal text.
Result<std::optional<WorkspacePaneLayout>, std::string> pane_layout_from_json(const boost::json::value& value);

// One node with `type` first and then its members in declared order.
boost::json::object pane_node_to_json(const WorkspacePaneNode& node);
// Adds `paneLayout` to a workspace object under construction.
void pane_layout_to_json(boost::json::object& record, const WorkspacePaneLayout& layout);
// Adds the one-leaf `paneLayout` of a new workspace: pane `pane_id` showing
// the single tab `tab_id`.
void initial_pane_layout_to_json(boost::json::object& record, std::string_view pane_id, std::string_view tab_id);

// The rules a submitted layout must keep: UUID node ids, unique in the tree;
// split ratios strictly between 0 and 1; leaves of at most 24 distinct ids of
// `tab_ids`, whose active tab is one of them (none only when empty); and the
// active pane a leaf.
bool valid_pane_layout(const WorkspacePaneLayout& layout, const std::vector<std::string>& tab_ids);

}  // namespace qm

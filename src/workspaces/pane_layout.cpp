/*
 * Copies, compares, converts and checks the pane tree. JSON goes through the shared record reader
 * and writer, for which TaggedTraits translates between a PaneSplit with separately allocated
 * children and a PaneSplitRecord that holds them by value. Checking is a step of its own:
 * valid_pane_layout walks a finished tree with one LayoutCheck, because the rules depend on the
 * workspace's tab ids.
 */
#include "workspaces/pane_layout.h"

#include "common/uuid.h"
#include "workspaces/workspace_json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace qm {

namespace {

constexpr std::size_t MAX_LEAF_TABS = 24;

// The state of one walk over one tree. The id sets keep growing, so a second walk with the same
// object would refuse every id as a duplicate. tab_ids is a reference and must outlive the check.
struct LayoutCheck {
    const std::vector<std::string>& tab_ids;
    std::set<std::string> node_ids;
    std::set<std::string> leaf_ids;

    bool node(const WorkspacePaneNode& node)
    {
        if (const auto* leaf = std::get_if<PaneLeaf>(&node.node))
            return this->leaf(*leaf);
        const auto& split = std::get<PaneSplit>(node.node);
        // Splits and leaves share node_ids, so a leaf cannot reuse the id of a split either.
        if (!parse_uuid(split.id) || !node_ids.insert(split.id).second)
            return false;
        // NaN would slip through both comparisons, hence the separate finiteness test.
        if (!std::isfinite(split.ratio) || split.ratio <= 0 || split.ratio >= 1)
            return false;
        // Both children must be set; a default-constructed split has none.
        return this->node(*split.first) && this->node(*split.second);
    }

    bool leaf(const PaneLeaf& leaf)
    {
        if (!parse_uuid(leaf.id) || !node_ids.insert(leaf.id).second)
            return false;
        leaf_ids.insert(leaf.id);
        if (leaf.tab_ids.size() > MAX_LEAF_TABS)
            return false;
        // Local to this leaf: a tab may not repeat within one pane, while its presence in other
        // panes is not compared.
        std::set<std::string_view> shown;
        for (const auto& tab_id : leaf.tab_ids) {
            if (std::find(tab_ids.begin(), tab_ids.end(), tab_id) == tab_ids.end())
                return false;
            if (!shown.insert(tab_id).second)
                return false;
        }
        if (!leaf.active_tab_id)
            return leaf.tab_ids.empty();
        // An empty leaf that names an active tab fails here, since nothing was shown.
        return shown.contains(*leaf.active_tab_id);
    }
};

}  // namespace

// Defined here, where WorkspacePaneNode is complete, because unique_ptr needs the full type to
// delete a child.
PaneSplit::PaneSplit() = default;
PaneSplit::~PaneSplit() = default;

PaneSplit::PaneSplit(WorkspacePaneNode first_node, WorkspacePaneNode second_node, SplitDirection split_direction,
                     std::string split_id, double split_ratio)
    : first(std::make_unique<WorkspacePaneNode>(std::move(first_node))),
      second(std::make_unique<WorkspacePaneNode>(std::move(second_node))), direction(split_direction),
      id(std::move(split_id)), ratio(split_ratio)
{
}

// Copying a child node copies its own splits in turn, so the whole subtree is duplicated. A null
// child stays null.
PaneSplit::PaneSplit(const PaneSplit& other)
    : first(other.first ? std::make_unique<WorkspacePaneNode>(*other.first) : nullptr),
      second(other.second ? std::make_unique<WorkspacePaneNode>(*other.second) : nullptr), direction(other.direction),
      id(other.id), ratio(other.ratio)
{
}

PaneSplit& PaneSplit::operator=(const PaneSplit& other)
{
    // The copy is finished before the old children are released, so a split can even be assigned
    // from a node of its own subtree.
    if (this != &other)
        *this = PaneSplit(other);
    return *this;
}

bool operator==(const PaneSplit& a, const PaneSplit& b)
{
    // Children are equal by content, not by address; two null children also match.
    auto same_child = [](const std::unique_ptr<WorkspacePaneNode>& x, const std::unique_ptr<WorkspacePaneNode>& y) {
        return (!x && !y) || (x && y && *x == *y);
    };
    return a.direction == b.direction && a.id == b.id && a.ratio == b.ratio && same_child(a.first, b.first) &&
           same_child(a.second, b.second);
}

WorkspacePaneNode TaggedTraits<WorkspacePaneNode>::make(PaneSplitRecord&& split)
{
    return WorkspacePaneNode{PaneSplit(std::move(split.children[0]), std::move(split.children[1]), split.direction,
                                       std::move(split.id), split.ratio)};
}

PaneSplitRecord TaggedTraits<WorkspacePaneNode>::split_record(const PaneSplit& split)
{
    // Copies both subtrees and needs both children set.
    return PaneSplitRecord{{*split.first, *split.second}, split.direction, split.id, split.ratio};
}

Result<std::optional<WorkspacePaneLayout>, std::string> pane_layout_from_json(const boost::json::value& value)
{
    return record::read<std::optional<WorkspacePaneLayout>>(value);
}

boost::json::object pane_node_to_json(const WorkspacePaneNode& node)
{
    return std::move(record::write(node).as_object());
}

void pane_layout_to_json(boost::json::object& workspace, const WorkspacePaneLayout& layout)
{
    workspace.insert_or_assign("paneLayout", record::write(layout));
}

void initial_pane_layout_to_json(boost::json::object& record, std::string_view pane_id, std::string_view tab_id)
{
    // Members keep this insertion order when written, with the type first.
    boost::json::object leaf;
    leaf.emplace("type", "leaf");
    leaf.emplace("activeTabId", tab_id);
    leaf.emplace("id", pane_id);
    leaf.emplace("tabIds", boost::json::array{boost::json::string(tab_id)});
    boost::json::object object;
    object.emplace("activePaneId", pane_id);
    object.emplace("root", std::move(leaf));
    record.insert_or_assign("paneLayout", std::move(object));
}

bool valid_pane_layout(const WorkspacePaneLayout& layout, const std::vector<std::string>& tab_ids)
{
    LayoutCheck check{tab_ids, {}, {}};
    // The walk must come first, as it fills leaf_ids. An active pane id that names a split fails
    // because only leaves are collected there.
    return check.node(layout.root) && check.leaf_ids.contains(layout.active_pane_id);
}

}  // namespace qm

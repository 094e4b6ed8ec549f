#include "workspaces/pane_layout.h"

#include "common/uuid.h"
#include "workspaces/json_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace qm {

namespace {

using json_fields::Field;

constexpr std::array<std::string_view, 2> NODE_TAGS{"leaf", "split"};
constexpr std::array<std::string_view, 2> DIRECTION_NAMES{"horizontal", "vertical"};
constexpr std::size_t MAX_LEAF_TABS = 24;
// Deeper trees are refused rather than read by ever deeper recursion; the
// user interface never nests splits anywhere near this.
constexpr std::size_t MAX_TREE_DEPTH = 128;

Result<WorkspacePaneNode, std::string> read_node(const boost::json::value& value, std::size_t depth);

Result<WorkspacePaneNode, std::string> read_leaf(const boost::json::value& value, std::size_t offset)
{
    PaneLeaf leaf;
    std::array<Field, 3> fields{{
        {"activeTabId", false, json_fields::into_optional_text(leaf.active_tab_id)},
        {"id", true, json_fields::into_text(leaf.id)},
        {"tabIds", true, [&](const auto& v) -> Result<void, std::string> {
             leaf.tab_ids = TRY(json_fields::read_texts(v));
             return {};
         }},
    }};
    if (value.is_array())
        TRY(json_fields::read_positional(value.get_array(), offset, fields, "struct variant Leaf with 3 elements"));
    else
        TRY(json_fields::read_object(value.get_object(), fields, false, "type"));
    return WorkspacePaneNode{std::move(leaf)};
}

Result<std::pair<WorkspacePaneNode, WorkspacePaneNode>, std::string> read_children(const boost::json::value& value,
                                                                                     std::size_t depth)
{
    if (!value.is_array())
        return unexpected(json_fields::invalid_type(value, "an array of length 2"));
    const auto& array = value.get_array();
    if (array.size() != 2)
        return unexpected("invalid length " + std::to_string(array.size()) + ", expected an array of length 2");
    auto first = TRY(read_node(array[0], depth + 1));
    auto second = TRY(read_node(array[1], depth + 1));
    return std::pair(std::move(first), std::move(second));
}

Result<WorkspacePaneNode, std::string> read_split(const boost::json::value& value, std::size_t offset,
                                                  std::size_t depth)
{
    std::optional<std::pair<WorkspacePaneNode, WorkspacePaneNode>> children;
    SplitDirection direction = SplitDirection::horizontal;
    std::string id;
    double ratio = 0;
    std::array<Field, 4> fields{{
        {"children", true, [&](const auto& v) -> Result<void, std::string> {
             children = TRY(read_children(v, depth));
             return {};
         }},
        {"direction", true, json_fields::into_enum(direction, DIRECTION_NAMES)},
        {"id", true, json_fields::into_text(id)},
        {"ratio", true, json_fields::into_number(ratio)},
    }};
    if (value.is_array())
        TRY(json_fields::read_positional(value.get_array(), offset, fields, "struct variant Split with 4 elements"));
    else
        TRY(json_fields::read_object(value.get_object(), fields, false, "type"));
    return WorkspacePaneNode{PaneSplit(std::move(children->first), std::move(children->second), direction,
                                       std::move(id), ratio)};
}

Result<WorkspacePaneNode, std::string> read_node(const boost::json::value& value, std::size_t depth)
{
    if (depth > MAX_TREE_DEPTH)
        return unexpected(std::string("recursion limit exceeded"));
    const boost::json::value* tag = nullptr;
    if (value.is_object()) {
        tag = value.get_object().if_contains("type");
    } else if (value.is_array()) {
        if (!value.get_array().empty())
            tag = &value.get_array()[0];
    } else {
        return unexpected(json_fields::invalid_type(value, "internally tagged enum WorkspacePaneNode"));
    }
    if (!tag)
        return unexpected(json_fields::missing_field("type"));
    auto variant = TRY(json_fields::read_enum(*tag, NODE_TAGS));
    return variant == 0 ? read_leaf(value, 1) : read_split(value, 1, depth);
}

struct LayoutCheck {
    const std::vector<std::string>& tab_ids;
    std::set<std::string> node_ids;
    std::set<std::string> leaf_ids;

    bool node(const WorkspacePaneNode& node)
    {
        if (const auto* leaf = std::get_if<PaneLeaf>(&node.node))
            return this->leaf(*leaf);
        const auto& split = std::get<PaneSplit>(node.node);
        if (!parse_uuid(split.id) || !node_ids.insert(split.id).second)
            return false;
        if (!std::isfinite(split.ratio) || split.ratio <= 0 || split.ratio >= 1)
            return false;
        return this->node(*split.first) && this->node(*split.second);
    }

    bool leaf(const PaneLeaf& leaf)
    {
        if (!parse_uuid(leaf.id) || !node_ids.insert(leaf.id).second)
            return false;
        leaf_ids.insert(leaf.id);
        if (leaf.tab_ids.size() > MAX_LEAF_TABS)
            return false;
        std::set<std::string_view> shown;
        for (const auto& tab_id : leaf.tab_ids) {
            if (std::find(tab_ids.begin(), tab_ids.end(), tab_id) == tab_ids.end())
                return false;
            if (!shown.insert(tab_id).second)
                return false;
        }
        if (!leaf.active_tab_id)
            return leaf.tab_ids.empty();
        return shown.contains(*leaf.active_tab_id);
    }
};

}  // namespace

PaneSplit::PaneSplit() = default;
PaneSplit::~PaneSplit() = default;

PaneSplit::PaneSplit(WorkspacePaneNode first_node, WorkspacePaneNode second_node, SplitDirection split_direction,
                     std::string split_id, double split_ratio)
    : first(std::make_unique<WorkspacePaneNode>(std::move(first_node))),
      second(std::make_unique<WorkspacePaneNode>(std::move(second_node))),
      direction(split_direction),
      id(std::move(split_id)),
      ratio(split_ratio)
{
}

PaneSplit::PaneSplit(const PaneSplit& other)
    : first(other.first ? std::make_unique<WorkspacePaneNode>(*other.first) : nullptr),
      second(other.second ? std::make_unique<WorkspacePaneNode>(*other.second) : nullptr),
      direction(other.direction),
      id(other.id),
      ratio(other.ratio)
{
}

PaneSplit& PaneSplit::operator=(const PaneSplit& other)
{
    if (this != &other)
        *this = PaneSplit(other);
    return *this;
}

bool operator==(const PaneSplit& a, const PaneSplit& b)
{
    auto same_child = [](const std::unique_ptr<WorkspacePaneNode>& x, const std::unique_ptr<WorkspacePaneNode>& y) {
        return (!x && !y) || (x && y && *x == *y);
    };
    return a.direction == b.direction && a.id == b.id && a.ratio == b.ratio && same_child(a.first, b.first) &&
           same_child(a.second, b.second);
}

Result<std::optional<WorkspacePaneLayout>, std::string> pane_layout_from_json(const boost::json::value& value)
{
    if (value.is_null())
        return std::optional<WorkspacePaneLayout>();
    WorkspacePaneLayout layout;
    std::array<Field, 2> fields{{
        {"activePaneId", true, json_fields::into_text(layout.active_pane_id)},
        {"root", true, [&](const auto& v) -> Result<void, std::string> {
             layout.root = TRY(read_node(v, 0));
             return {};
         }},
    }};
    TRY(json_fields::read_record(value, fields, false, "WorkspacePaneLayout"));
    return std::optional<WorkspacePaneLayout>(std::move(layout));
}

boost::json::object pane_node_to_json(const WorkspacePaneNode& node)
{
    boost::json::object object;
    if (const auto* leaf = std::get_if<PaneLeaf>(&node.node)) {
        object.emplace("type", "leaf");
        if (leaf->active_tab_id)
            object.emplace("activeTabId", *leaf->active_tab_id);
        else
            object.emplace("activeTabId", nullptr);
        object.emplace("id", leaf->id);
        boost::json::array tabs;
        for (const auto& tab_id : leaf->tab_ids)
            tabs.emplace_back(tab_id);
        object.emplace("tabIds", std::move(tabs));
        return object;
    }
    const auto& split = std::get<PaneSplit>(node.node);
    object.emplace("type", "split");
    boost::json::array children;
    children.push_back(pane_node_to_json(*split.first));
    children.push_back(pane_node_to_json(*split.second));
    object.emplace("children", std::move(children));
    object.emplace("direction", split.direction == SplitDirection::vertical ? "vertical" : "horizontal");
    object.emplace("id", split.id);
    object.emplace("ratio", json_fields::number_value(split.ratio));
    return object;
}

void pane_layout_to_json(boost::json::object& record, const WorkspacePaneLayout& layout)
{
    boost::json::object object;
    object.emplace("activePaneId", layout.active_pane_id);
    object.emplace("root", pane_node_to_json(layout.root));
    record.insert_or_assign("paneLayout", std::move(object));
}

void initial_pane_layout_to_json(boost::json::object& record, std::string_view pane_id, std::string_view tab_id)
{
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
    return check.node(layout.root) && check.leaf_ids.contains(layout.active_pane_id);
}

}  // namespace qm

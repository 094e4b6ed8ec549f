/*
 * Turns a language server's raw JSON answer into a size-limited object, and applies protocol text
 * changes to a document. shape_lsp_feature_result picks a shaper by feature name; the shapers read
 * ranges, edits and markup through shared helpers and hand file URIs to
 * workspace_relative_path_from_uri. One `truncated` flag per result is passed down by reference,
 * so a cut deep inside an edit still shows at the top. Some malformed input fails the whole result
 * while other input is dropped or becomes null, as each shaper decides. The text-change path
 * shares only the range checks, and turns line and character into byte offsets before it replaces
 * anything.
 */
#include "lsp/shaping.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "lsp/paths.h"
#include "lsp/server_io.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace qm::lsp {

namespace {

// Applies to each list on its own: completion items, locations, code actions, and the files of one
// workspace edit. A code action result may thus hold 100 actions with up to 100 files each, and
// only RESULT_LIMIT bounds the product.
constexpr std::size_t MAX_ITEMS = 100;
constexpr std::size_t MAX_EDITS = 1000;
constexpr std::size_t LABEL_LIMIT = 512;
constexpr std::size_t DETAIL_LIMIT = 8192;
constexpr std::size_t DOCUMENTATION_LIMIT = 16384;
constexpr std::size_t KIND_LIMIT = 256;
// Counted per edit, in bytes. It equals RESULT_LIMIT, and the surrounding JSON counts towards that
// one, so a text that fills this limit cannot pass the final size check.
constexpr std::size_t NEW_TEXT_LIMIT = 2'097'152;
constexpr std::size_t RESULT_LIMIT = 2'097'152;

using Failure = tl::unexpected<std::string>;

Failure shaping_fail(const char* text) { return Failure(std::string(text)); }

// Cuts `text` to `limit` bytes and notes the cut.
std::string bounded(std::string_view text, std::size_t limit, bool& truncated)
{
    // The flag is only ever raised here, never reset, so many calls can share it. A text of
    // exactly `limit` bytes is not a cut.
    if (text.size() > limit)
        truncated = true;
    return truncate_at_char_boundary(text, limit);
}

std::optional<std::uint32_t> read_u32(const boost::json::value* value)
{
    if (!value)
        return std::nullopt;
    // Boost.JSON holds integers as signed or unsigned 64-bit values: its parser gives a small
    // number as signed, while a value built from an unsigned integer is unsigned. Both kinds are
    // therefore tried. A number written as 3.0 is a double and gives nothing.
    if (value->is_uint64() && value->get_uint64() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value->get_uint64());
    if (value->is_int64() && value->get_int64() >= 0 && value->get_int64() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value->get_int64());
    return std::nullopt;
}

struct TextEdit {
    LspRange range;
    std::string new_text;
};

// Gives nothing unless there is a valid `range` and a string `newText`. The caller decides what
// that means: read_edits drops the edit, shape_completion writes null and keeps the item.
std::optional<TextEdit> read_text_edit(const boost::json::value& value, bool& truncated)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    const auto* range_value = object->if_contains("range");
    const auto* new_text = object->if_contains("newText");
    if (!range_value || !new_text || !new_text->is_string())
        return std::nullopt;
    auto range = read_lsp_range(*range_value);
    if (!range)
        return std::nullopt;
    return TextEdit{*range, bounded(new_text->get_string(), NEW_TEXT_LIMIT, truncated)};
}

// Members are added in alphabetical order, as in the other builders here; a Boost.JSON object
// keeps its insertion order, so this is the order the result carries.
boost::json::value text_edit_json(const TextEdit& edit)
{
    boost::json::object object;
    object["newText"] = edit.new_text;
    object["range"] = lsp_range_to_json(edit.range);
    return object;
}

boost::json::array read_edits(const boost::json::array& values, bool& truncated)
{
    boost::json::array edits;
    if (values.size() > MAX_EDITS)
        truncated = true;
    // The cap counts elements read, not edits kept: a malformed edit among the first 1000 uses up
    // a place, is left out, and does not raise `truncated`.
    for (std::size_t i = 0; i < values.size() && i < MAX_EDITS; ++i) {
        if (auto edit = read_text_edit(values[i], truncated))
            edits.push_back(text_edit_json(*edit));
    }
    return edits;
}

// Turns the protocol's map from file URI to edits into an array of objects with `relativePath` and
// `edits`. `outside` is the failure text, so that rename and code actions can each name
// themselves.
Result<boost::json::array, std::string> workspace_changes(const boost::json::object& changes,
                                                          const std::filesystem::path& root, const char* outside,
                                                          bool& truncated)
{
    // Holds views of the keys and pointers to the values, not copies, so `changes` must stay
    // unmodified while `members` is in use.
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& member : changes)
        members.emplace_back(std::string_view(member.key().data(), member.key().size()), &member.value());
    // Sorting by URI makes both the output order and the choice of which 100 files survive the cap
    // independent of the order the server sent.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (members.size() > MAX_ITEMS)
        truncated = true;
    boost::json::array result;
    for (std::size_t i = 0; i < members.size() && i < MAX_ITEMS; ++i) {
        // One URI without a workspace path fails the whole result instead of dropping that file,
        // because a rename applied to only some of its files would leave the code inconsistent.
        // Files beyond the cap are not looked at.
        auto path = workspace_relative_path_from_uri(root, members[i].first);
        if (!path)
            return shaping_fail(outside);
        boost::json::object change;
        // A file whose value is not an array stays in the result with no edits.
        change["edits"] = members[i].second->is_array() ? read_edits(members[i].second->get_array(), truncated)
                                                        : boost::json::array();
        change["relativePath"] = *path;
        result.push_back(std::move(change));
    }
    return result;
}

// Has no failure of its own: a null or unexpected answer gives empty contents and a null range.
Result<ShapedResult, std::string> shape_hover(const boost::json::value& raw)
{
    ShapedResult shaped;
    std::vector<std::string> texts;
    std::optional<LspRange> range;
    if (const auto* object = raw.if_object()) {
        if (const auto* contents = object->if_contains("contents")) {
            // The contents may be a single piece of markup or an array of them. Array elements
            // without readable text are skipped.
            if (contents->is_array()) {
                for (const auto& element : contents->get_array()) {
                    if (auto text = lsp_markup_text(element))
                        texts.push_back(std::move(*text));
                }
            } else if (auto text = lsp_markup_text(*contents)) {
                texts.push_back(std::move(*text));
            }
        }
        if (const auto* value = object->if_contains("range"))
            range = read_lsp_range(*value);
    }
    std::string joined;
    // Puts a blank line between parts, so "a" and "b" become "a\n\nb" and stay separate Markdown
    // paragraphs.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            joined += "\n\n";
        joined += texts[i];
    }
    boost::json::object object;
    // Cut after joining, so the limit covers all parts together and not each one.
    object["contents"] = bounded(joined, DOCUMENTATION_LIMIT, shaped.truncated);
    object["feature"] = "hover";
    object["format"] = "markdown";
    object["range"] = range ? lsp_range_to_json(*range) : boost::json::value(nullptr);
    shaped.value = std::move(object);
    return shaped;
}

// Accepts a bare array or an object with an `items` array; any other answer, null included, gives
// an empty list. An item that is not an object, or has no string label, fails the whole result.
Result<ShapedResult, std::string> shape_completion(const boost::json::value& raw)
{
    ShapedResult shaped;
    const boost::json::array* list = raw.if_array();
    if (!list) {
        if (const auto* object = raw.if_object()) {
            if (const auto* items = object->if_contains("items"))
                list = items->if_array();
        }
    }
    boost::json::array items;
    if (list) {
        if (list->size() > MAX_ITEMS)
            shaped.truncated = true;
        for (std::size_t i = 0; i < list->size() && i < MAX_ITEMS; ++i) {
            const auto* item = (*list)[i].if_object();
            if (!item)
                return shaping_fail("malformed completion item");
            const auto* label = item->if_contains("label");
            if (!label || !label->is_string())
                return shaping_fail("completion item label is missing");
            // A label of nothing but blanks leaves nothing to show, so the item is skipped, though
            // it still counts towards the 100 examined.
            auto trimmed = trim(std::string_view(label->get_string().data(), label->get_string().size()));
            if (trimmed.empty())
                continue;
            // Reads a member that may be a plain string or a markup object. Missing or unreadable
            // text becomes null, so the key is present in every item.
            auto markup = [&](std::string_view key, std::size_t limit) -> boost::json::value {
                const auto* member = item->if_contains(key);
                auto text = member ? lsp_markup_text(*member) : std::nullopt;
                return text ? boost::json::value(bounded(*text, limit, shaped.truncated)) : boost::json::value(nullptr);
            };
            boost::json::object out;
            out["detail"] = markup("detail", DETAIL_LIMIT);
            out["documentation"] = markup("documentation", DOCUMENTATION_LIMIT);
            const auto* insert = item->if_contains("insertText");
            out["insertText"] = insert && insert->is_string()
                                    ? boost::json::value(bounded(insert->get_string(), DETAIL_LIMIT, shaped.truncated))
                                    : boost::json::value(nullptr);
            out["label"] = bounded(trimmed, LABEL_LIMIT, shaped.truncated);
            const auto* edit_value = item->if_contains("textEdit");
            auto edit = edit_value ? read_text_edit(*edit_value, shaped.truncated) : std::nullopt;
            out["textEdit"] = edit ? text_edit_json(*edit) : boost::json::value(nullptr);
            items.push_back(std::move(out));
        }
    }
    boost::json::object object;
    object["feature"] = "completion";
    object["items"] = std::move(items);
    shaped.value = std::move(object);
    return shaped;
}

// Serves both definition and references. It takes an array or a single object; any other answer
// gives an empty list. Among the first 100 entries, one that is malformed or outside the workspace
// fails the whole result.
Result<ShapedResult, std::string> shape_locations(std::string_view feature, const boost::json::value& raw,
                                                  const std::filesystem::path& root)
{
    ShapedResult shaped;
    // Pointers into `raw`, so that a single object and an array go through the same loop below.
    std::vector<const boost::json::value*> entries;
    if (const auto* array = raw.if_array()) {
        for (const auto& entry : *array)
            entries.push_back(&entry);
    } else if (raw.is_object()) {
        entries.push_back(&raw);
    }
    if (entries.size() > MAX_ITEMS)
        shaped.truncated = true;
    boost::json::array locations;
    for (std::size_t i = 0; i < entries.size() && i < MAX_ITEMS; ++i) {
        const auto* entry = entries[i]->if_object();
        if (!entry)
            return shaping_fail("malformed LSP location");
        // The protocol has two shapes: a location with `uri` and `range`, and a link with
        // `targetUri` and `targetSelectionRange`. The plain names are tried first.
        const boost::json::string* uri = nullptr;
        if (const auto* value = entry->if_contains("uri"); value && value->is_string())
            uri = &value->get_string();
        else if (const auto* target = entry->if_contains("targetUri"); target && target->is_string())
            uri = &target->get_string();
        if (!uri)
            return shaping_fail("LSP location URI is missing");
        // The fallback is used only when `range` is absent. A `range` that is present but
        // malformed fails further down, even if the other member would be valid.
        const auto* range_value = entry->if_contains("range");
        if (!range_value)
            range_value = entry->if_contains("targetSelectionRange");
        if (!range_value)
            return shaping_fail("LSP location range is missing");
        auto range = read_lsp_range(*range_value);
        if (!range)
            return shaping_fail("malformed LSP location range");
        auto path = workspace_relative_path_from_uri(root, std::string_view(uri->data(), uri->size()));
        if (!path)
            return shaping_fail("LSP location is outside the workspace");
        boost::json::object location;
        location["range"] = lsp_range_to_json(*range);
        location["relativePath"] = *path;
        locations.push_back(std::move(location));
    }
    boost::json::object object;
    object["feature"] = feature;
    object["locations"] = std::move(locations);
    shaped.value = std::move(object);
    return shaped;
}

// Reads the `changes` member alone. Without such an object the result is a success with an empty
// list.
Result<ShapedResult, std::string> shape_rename(const boost::json::value& raw, const std::filesystem::path& root)
{
    ShapedResult shaped;
    boost::json::array changes;
    if (const auto* object = raw.if_object()) {
        if (const auto* value = object->if_contains("changes"); value && value->is_object())
            changes = TRY(workspace_changes(value->get_object(), root, "LSP rename edit is outside the workspace",
                                            shaped.truncated));
    }
    boost::json::object object;
    object["changes"] = std::move(changes);
    object["feature"] = "rename";
    shaped.value = std::move(object);
    return shaped;
}

// Unlike hover or rename, this needs an array: a null answer is a failure, and an empty array
// means no edits. Malformed edits are dropped by read_edits.
Result<ShapedResult, std::string> shape_formatting(const boost::json::value& raw)
{
    ShapedResult shaped;
    const auto* array = raw.if_array();
    if (!array)
        return shaping_fail("malformed formatting result");
    boost::json::object object;
    object["edits"] = read_edits(*array, shaped.truncated);
    object["feature"] = "formatting";
    shaped.value = std::move(object);
    return shaped;
}

Result<ShapedResult, std::string> shape_code_actions(const boost::json::value& raw, const std::filesystem::path& root)
{
    ShapedResult shaped;
    const auto* array = raw.if_array();
    if (!array)
        return shaping_fail("malformed code action result");
    if (array->size() > MAX_ITEMS)
        shaped.truncated = true;
    boost::json::array actions;
    for (std::size_t i = 0; i < array->size() && i < MAX_ITEMS; ++i) {
        const auto* element = (*array)[i].if_object();
        if (!element)
            return shaping_fail("malformed code action");
        const auto* title = element->if_contains("title");
        if (!title || !title->is_string())
            return shaping_fail("code action title is missing");
        // Stays empty for an action without an edit; the action is still listed by its title.
        boost::json::array changes;
        if (const auto* edit = element->if_contains("edit"); edit && edit->is_object()) {
            if (const auto* value = edit->get_object().if_contains("changes"); value && value->is_object())
                changes = TRY(workspace_changes(value->get_object(), root,
                                                "LSP code action edit is outside the workspace", shaped.truncated));
        }
        boost::json::object action;
        action["changes"] = std::move(changes);
        const auto* preferred = element->if_contains("isPreferred");
        // Only a JSON true counts; a missing member or another type gives false.
        action["isPreferred"] = preferred && preferred->is_bool() && preferred->get_bool();
        const auto* kind = element->if_contains("kind");
        // Calls the cutting function directly, so a shortened kind leaves `truncated` as it was,
        // unlike a shortened title.
        action["kind"] = kind && kind->is_string()
                             ? boost::json::value(truncate_at_char_boundary(kind->get_string(), KIND_LIMIT))
                             : boost::json::value(nullptr);
        action["title"] = bounded(title->get_string(), DETAIL_LIMIT, shaped.truncated);
        actions.push_back(std::move(action));
    }
    boost::json::object object;
    object["actions"] = std::move(actions);
    object["feature"] = "code-actions";
    shaped.value = std::move(object);
    return shaped;
}

}  // namespace

Result<void, std::string> validate_lsp_position(const LspPosition& position)
{
    // The limit itself is allowed: 1,000,000 passes and 1,000,001 does not.
    if (position.line > MAX_POSITION || position.character > MAX_POSITION)
        return tl::unexpected(std::string("LSP position is out of bounds"));
    return {};
}

Result<void, std::string> validate_lsp_range(const LspRange& range)
{
    TRY(validate_lsp_position(range.start));
    TRY(validate_lsp_position(range.end));
    // Characters matter only on the same line: 2:5 to 3:0 is in order, 2:5 to 2:5 is an empty
    // range and allowed, 2:5 to 2:4 is refused.
    bool ordered = range.start.line < range.end.line ||
                   (range.start.line == range.end.line && range.start.character <= range.end.character);
    if (!ordered)
        return tl::unexpected(std::string("LSP range is invalid"));
    return {};
}

namespace {

// The byte offset of `position` in `text`, or nothing when the position is
// not in it.
std::optional<std::size_t> byte_offset_of(std::string_view text, const LspPosition& position)
{
    std::size_t at = 0;
    for (std::uint32_t line = 0; line < position.line; ++line) {
        auto end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            return std::nullopt;
        // A \r\n pair is one line end and takes two bytes; a lone \r or \n takes one.
        at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    std::uint32_t units = 0;
    // Stopping at the line end or the end of the text makes a too large character mean the end of
    // its line.
    while (units < position.character && at < text.size() && text[at] != '\n' && text[at] != '\r') {
        auto next = at;
        // Code points above 0xFFFF take two UTF-16 units. In "a😀b", character 1 is byte 1,
        // character 2 gives nothing, and character 3 is byte 5, since the emoji has four UTF-8
        // bytes.
        std::uint32_t width = next_code_point(text, next) > 0xFFFF ? 2 : 1;
        // The position falls between the two halves of one character.
        if (units + width > position.character)
            return std::nullopt;
        units += width;
        at = next;
    }
    return at;
}

}  // namespace

Result<std::string, std::string> apply_lsp_text_changes(std::string text, const std::vector<LspTextChange>& changes)
{
    for (const auto& change : changes) {
        TRY(validate_lsp_range(change.range));
        // Offsets are worked out anew for each change, since the earlier replacements may have
        // moved them. Both must be taken before the replace below.
        auto from = byte_offset_of(text, change.range.start);
        auto to = byte_offset_of(text, change.range.end);
        // The order test keeps the unsigned subtraction below from wrapping around. A failure here
        // returns no text at all, even when earlier changes had already been applied.
        if (!from || !to || *to < *from)
            return tl::unexpected(std::string("LSP change range is outside the document"));
        text.replace(*from, *to - *from, change.text);
    }
    return text;
}

boost::json::value lsp_position_to_json(const LspPosition& position)
{
    boost::json::object object;
    object["character"] = position.character;
    object["line"] = position.line;
    return object;
}

boost::json::value lsp_range_to_json(const LspRange& range)
{
    boost::json::object object;
    object["end"] = lsp_position_to_json(range.end);
    object["start"] = lsp_position_to_json(range.start);
    return object;
}

// Takes a plain string or an object with a string `value`, and ignores the object's other members.
// An empty string is still a text, not nothing.
std::optional<std::string> lsp_markup_text(const boost::json::value& value)
{
    if (value.is_string())
        return std::string(value.get_string());
    if (const auto* object = value.if_object()) {
        if (const auto* inner = object->if_contains("value"); inner && inner->is_string())
            return std::string(inner->get_string());
    }
    return std::nullopt;
}

std::optional<LspPosition> read_lsp_position(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    auto line = read_u32(object->if_contains("line"));
    auto character = read_u32(object->if_contains("character"));
    if (!line || !character)
        return std::nullopt;
    // LspPosition declares `character` before `line`. Both have the same type, so swapping them
    // would compile and silently exchange the two.
    return LspPosition{*character, *line};
}

std::optional<LspRange> read_lsp_range(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    const auto* start = object->if_contains("start");
    const auto* end = object->if_contains("end");
    if (!start || !end)
        return std::nullopt;
    auto first = read_lsp_position(*start);
    auto last = read_lsp_position(*end);
    if (!first || !last)
        return std::nullopt;
    // LspRange declares `end` first, hence `last` before `first`. The check that follows means a
    // range returned from here is within bounds and in order.
    LspRange range{*last, *first};
    if (!validate_lsp_range(range))
        return std::nullopt;
    return range;
}

Result<ShapedResult, std::string> shape_lsp_feature_result(std::string_view feature, const boost::json::value& raw,
                                                           const std::filesystem::path& workspace_root)
{
    // Starts as the failure, so a feature name that matches no branch falls through with it.
    Result<ShapedResult, std::string> shaped = shaping_fail("unsupported LSP feature");
    if (feature == "hover")
        shaped = shape_hover(raw);
    else if (feature == "completion")
        shaped = shape_completion(raw);
    else if (feature == "definition" || feature == "references")
        shaped = shape_locations(feature, raw, workspace_root);
    else if (feature == "rename")
        shaped = shape_rename(raw, workspace_root);
    else if (feature == "formatting")
        shaped = shape_formatting(raw);
    else if (feature == "code-actions")
        shaped = shape_code_actions(raw, workspace_root);
    // The limits on single fields do not bound the total: 100 completion items with full
    // documentation and detail hold 100 * (16384 + 8192) = 2,457,600 bytes, over the 2,097,152
    // allowed. The serialized size is therefore measured last, and too large a result fails
    // instead of being cut.
    if (shaped && to_json_text(shaped->value).size() > RESULT_LIMIT)
        return shaping_fail("language server feature result exceeds the 2MiB limit");
    return shaped;
}

}  // namespace qm::lsp

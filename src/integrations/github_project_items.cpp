/*
 * Turns one JSON item of a GitHub project into a board card. Both parse_github_project_item
 * overloads hand read_project_item a function that maps a status text to a column, and share the
 * rest of the reading. A missing id or title rejects the item, while other missing fields do not.
 * No state is kept between calls, and unusable input shows up as an empty result, not as an error.
 */
#include "integrations/github_project_items.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

constexpr std::size_t MAX_ITEM_ID_BYTES = 200;
constexpr std::size_t MAX_TITLE_BYTES = 1000;
constexpr std::size_t MAX_BODY_CHARS = 65'536;
constexpr std::size_t MAX_NAMES = 100;

std::optional<std::string> text_of(const boost::json::value* value)
{
    if (value && value->is_string())
        return std::string(value->get_string());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> json_id_field(const boost::json::value& value)
{
    return text_of(json_access::member(value, "id"));
}

std::optional<std::string> run_marker_id(std::string_view body)
{
    // Just the first marker counts. In "see quillmarrow-run:r42; thanks" the rest is "r42;
    // thanks", the stop character is the semicolon and the id is "r42". In "quillmarrow-run: r42"
    // the stop comes at once, so the id is empty and none is returned.
    constexpr std::string_view MARKER = "quillmarrow-run:";
    auto found = body.find(MARKER);
    if (found == std::string_view::npos)
        return std::nullopt;
    auto rest = body.substr(found + MARKER.size());
    auto end = rest.find_first_of(" \t\n\r\f\v;>");
    auto id = trim(rest.substr(0, end));
    if (id.empty() || id.size() > 200)
        return std::nullopt;
    return std::string(id);
}

std::vector<std::string> json_name_list(const boost::json::value* value)
{
    std::vector<std::string> names;
    if (!value || !value->is_array())
        return names;
    for (const auto& element : value->get_array()) {
        // Skipped elements do not count, since the limit is checked against the names kept so far.
        if (names.size() == MAX_NAMES)
            break;
        auto name = text_of(&element);
        if (!name)
            name = text_of(json_access::member(element, "name"));
        if (!name)
            name = text_of(json_access::member(element, "login"));
        if (name)
            names.push_back(std::move(*name));
    }
    return names;
}

namespace {

template <class PlaceStatus>
std::optional<TeamBoardItem> read_project_item(const boost::json::value& item, PlaceStatus place)
{
    if (!item.is_object())
        return std::nullopt;
    const auto* content = json_access::member(item, "content");
    // Content that is not an object is treated as absent and the item itself takes its place. The
    // item was checked above, so get_object below is called on an object either way.
    if (content && !content->is_object())
        content = nullptr;
    if (!content)
        content = &item;
    auto id = text_of(json_access::member(item, "id"));
    auto title = text_of(json_access::member(content, "title"));
    if (!title)
        title = text_of(json_access::member(item, "title"));
    // These byte limits reject the whole item, whereas a long body is cut further down.
    if (!id || !title || id->size() > MAX_ITEM_ID_BYTES || title->size() > MAX_TITLE_BYTES)
        return std::nullopt;

    TeamBoardItem card;
    card.id = std::move(*id);
    card.title = std::move(*title);
    // The content's labels win as soon as the key is there, even with an unusable value; the
    // item's own labels serve when the key is absent.
    const auto* labels = content->get_object().if_contains("labels");
    card.labels = json_name_list(labels ? labels : json_access::member(item, "labels"));
    if (auto body = text_of(json_access::member(content, "body")))
        card.body = first_characters(*body, MAX_BODY_CHARS);
    if (const auto* repository = json_access::member(content, "repository")) {
        if (auto name = text_of(repository))
            card.repository = std::move(name);
        else
            card.repository = text_of(json_access::member(repository, "nameWithOwner"));
    }
    auto status = text_of(json_access::member(item, "status"));
    if (!status)
        status = text_of(json_access::member(item, "Status"));
    card.column = place(trim(status.value_or("")));
    if (auto assignees = json_name_list(json_access::member(content, "assignees")); !assignees.empty())
        card.assignee = std::move(assignees.front());
    card.github_updated_at = text_of(json_access::member(content, "updatedAt"));
    if (const auto* number = json_access::member(content, "number")) {
        // A value above INT64_MAX, or a number with a fraction, leaves issue_number untouched
        // instead of wrapping to a negative.
        if (number->is_int64())
            card.issue_number = number->get_int64();
        else if (number->is_uint64() && number->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            card.issue_number = static_cast<std::int64_t>(number->get_uint64());
    }
    card.url = text_of(json_access::member(content, "url"));
    bool ours = std::find(card.labels.begin(), card.labels.end(), "quillmarrow") != card.labels.end();
    card.source = ours ? TeamBoardItemSource::quillmarrow : TeamBoardItemSource::github;
    // Reads the body after the cut, so a marker beyond MAX_BODY_CHARS is not found.
    card.run_id = run_marker_id(card.body);
    card.pending_sync = false;
    return card;
}

}  // namespace

std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, TeamBoardColumn>& status_mapping,
                                                       const boost::json::value& item)
{
    return read_project_item(item, [&](std::string_view status) {
        // Keys "Done" and "done" both match the same status; std::map sorts uppercase first, so
        // "Done" decides.
        for (const auto& [name, column] : status_mapping)
            if (equal_ignoring_ascii_case(name, status))
                return column;
        return TeamBoardColumn::backlog;
    });
}

std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, std::string>& status_names,
                                                       const boost::json::value& item)
{
    return read_project_item(item, [&](std::string_view status) {
        // Goes by the order of ALL_BOARD_COLUMNS, not of the map: if two columns name the same
        // project status, the earlier column gets the item.
        for (auto column : ALL_BOARD_COLUMNS) {
            auto name = status_names.find(board_column_text(column));
            if (name != status_names.end() && equal_ignoring_ascii_case(name->second, status))
                return column;
        }
        return TeamBoardColumn::backlog;
    });
}

}  // namespace qm

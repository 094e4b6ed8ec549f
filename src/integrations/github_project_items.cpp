#include "integrations/github_project_items.h"

#include "common/text.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

constexpr std::size_t MAX_ITEM_ID_BYTES = 200;
constexpr std::size_t MAX_TITLE_BYTES = 1000;
constexpr std::size_t MAX_BODY_CHARS = 65'536;

bool is_repository_part(std::string_view part)
{
    return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

std::optional<std::string> owner_and_name(std::string_view path)
{
    if (path.ends_with(".git"))
        path.remove_suffix(4);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto owner = path.substr(0, slash);
    auto name = path.substr(slash + 1);
    if (!is_repository_part(owner) || !is_repository_part(name))
        return std::nullopt;
    return std::string(owner) + "/" + std::string(name);
}

const boost::json::value* member(const boost::json::value* value, std::string_view key)
{
    const auto* object = value ? value->if_object() : nullptr;
    return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> text_of(const boost::json::value* value)
{
    if (value && value->is_string())
        return std::string(value->get_string());
    return std::nullopt;
}

std::string first_chars(std::string_view text, std::size_t limit)
{
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < text.size(); ++count)
        next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> parse_github_repository(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > 2048 || has_nul_or_line_break(trimmed))
        return std::nullopt;
    for (std::string_view prefix : {"https://github.com/", "ssh://git@github.com/", "git@github.com:"})
        if (trimmed.starts_with(prefix))
            return owner_and_name(trimmed.substr(prefix.size()));
    if (trimmed.find(':') != std::string_view::npos)
        return std::nullopt;
    return owner_and_name(trimmed);
}

std::optional<std::string> first_github_url(std::string_view output)
{
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with(GITHUB_WEB_PREFIX))
            return std::string(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> json_id_field(const boost::json::value& value)
{
    return text_of(member(&value, "id"));
}

std::optional<std::string> run_marker_id(std::string_view body)
{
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

std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, std::string>& status_names,
                                                       const boost::json::value& item)
{
    if (!item.is_object())
        return std::nullopt;
    const auto* content = member(&item, "content");
    auto id = text_of(member(&item, "id"));
    auto title = text_of(member(content, "title"));
    if (!title)
        title = text_of(member(&item, "title"));
    if (!id || !title || id->size() > MAX_ITEM_ID_BYTES || title->size() > MAX_TITLE_BYTES)
        return std::nullopt;

    TeamBoardItem card;
    card.id = std::move(*id);
    card.title = std::move(*title);
    const auto* labels = member(content, "labels");
    if (!labels)
        labels = member(&item, "labels");
    if (labels && labels->is_array())
        for (const auto& label : labels->get_array())
            if (label.is_string())
                card.labels.emplace_back(label.get_string());
    if (auto body = text_of(member(content, "body")))
        card.body = first_chars(*body, MAX_BODY_CHARS);
    if (const auto* repository = member(content, "repository")) {
        if (auto name = text_of(repository))
            card.repository = std::move(name);
        else
            card.repository = text_of(member(repository, "nameWithOwner"));
    }
    auto status = text_of(member(&item, "status"));
    if (!status)
        status = text_of(member(&item, "Status"));
    card.column = TeamBoardColumn::backlog;
    if (status) {
        auto wanted = trim(*status);
        for (auto column : ALL_BOARD_COLUMNS) {
            auto name = status_names.find(board_column_text(column));
            if (name != status_names.end() && equal_ignoring_ascii_case(name->second, wanted)) {
                card.column = column;
                break;
            }
        }
    }
    if (const auto* assignees = member(content, "assignees"); assignees && assignees->is_array() &&
                                                              !assignees->get_array().empty())
        card.assignee = text_of(&assignees->get_array().front());
    card.github_updated_at = text_of(member(content, "updatedAt"));
    if (const auto* number = member(content, "number")) {
        if (number->is_int64() && number->get_int64() >= 0)
            card.issue_number = number->get_int64();
        else if (number->is_uint64() && number->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            card.issue_number = static_cast<std::int64_t>(number->get_uint64());
    }
    card.url = text_of(member(content, "url"));
    bool ours = std::find(card.labels.begin(), card.labels.end(), "quillmarrow") != card.labels.end();
    card.source = ours ? TeamBoardItemSource::quillmarrow : TeamBoardItemSource::github;
    card.run_id = run_marker_id(card.body);
    card.pending_sync = false;
    return card;
}

}  // namespace qm

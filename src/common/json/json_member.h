#pragma once
// The one reader of a string member of a JSON object: its text when the
// value is an object whose member `key` is a string, nothing otherwise (a
// missing member, another type, or a value that is not an object).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline std::optional<std::string_view> string_member(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    const auto* text = member ? member->if_string() : nullptr;
    return text ? std::optional<std::string_view>(std::string_view(*text)) : std::nullopt;
}

inline std::optional<std::string_view> string_member(const boost::json::value& value, std::string_view key)
{
    const auto* object = value.if_object();
    return object ? string_member(*object, key) : std::nullopt;
}

// The text points into the value: a temporary would leave it dangling.
std::optional<std::string_view> string_member(boost::json::object&&, std::string_view) = delete;
std::optional<std::string_view> string_member(boost::json::value&&, std::string_view) = delete;

// The member's text as a copy, empty where string_member finds none.
inline std::string string_member_text(const boost::json::object& object, std::string_view key)
{
    return std::string(string_member(object, key).value_or(std::string_view()));
}

}  // namespace qm

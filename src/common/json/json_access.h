#pragma once
// Small readers over JSON values that every parser here shares: a member of
// an object (nothing when the value is not an object), the first text among
// several keys, integers that fit 64 bits, and members in key order.

#include "common/ascii.h"
#include "common/json/json_member.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json_access {

using boost::json::array;
using boost::json::object;
using boost::json::value;

inline const value* member(const value& v, std::string_view key)
{
    const object* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

inline const value* member(const object& o, std::string_view key) { return o.if_contains(key); }

// Results point into the value: a temporary (such as an object converted
// to a value) would leave them dangling.
const value* member(value&&, std::string_view) = delete;
const object* object_member(value&&, std::string_view) = delete;
const array* array_member(value&&, std::string_view) = delete;
std::optional<std::string_view> first_string(value&&, std::initializer_list<std::string_view>) = delete;

inline const value* member(const value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

inline const object* object_member(const value& v, std::string_view key)
{
    const value* m = member(v, key);
    return m ? m->if_object() : nullptr;
}

inline const object* object_member(const object& o, std::string_view key)
{
    const value* m = o.if_contains(key);
    return m ? m->if_object() : nullptr;
}

inline const array* array_member(const value& v, std::string_view key)
{
    const value* m = member(v, key);
    return m ? m->if_array() : nullptr;
}

inline std::optional<std::string_view> as_text(const value* v)
{
    if (!v)
        return std::nullopt;
    if (const auto* s = v->if_string())
        return std::string_view(*s);
    return std::nullopt;
}

using ::qm::string_member;

// The first listed key whose value is a text; keys holding other types are skipped.
inline std::optional<std::string_view> first_string(const value& v, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (auto text = string_member(v, key))
            return text;
    return std::nullopt;
}

inline std::optional<std::string> owned(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

inline bool is_true(const value* v) { return v && v->is_bool() && v->get_bool(); }

// A whole number that fits a signed 64-bit integer (fractions never count).
inline std::optional<std::int64_t> as_int64(const value* v)
{
    if (!v)
        return std::nullopt;
    if (v->is_int64())
        return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

inline bool is_number(const value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

inline double as_double(const value& v)
{
    if (v.is_int64())
        return static_cast<double>(v.get_int64());
    if (v.is_uint64())
        return static_cast<double>(v.get_uint64());
    return v.get_double();
}

// The members of an object in ascending byte order of their keys: the order
// of the stored JSON model, which Boost keeps as insertion order.
inline std::vector<const boost::json::key_value_pair*> sorted_members(const object& o)
{
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& m : o)
        members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return members;
}

// A copy of a member, or null when absent.
inline value copy_of(const value& v, std::string_view key)
{
    const value* m = member(v, key);
    return m ? *m : value(nullptr);
}

// An event type or method compared loosely: ASCII lower case without "/",
// ".", "_" and "-" (step_start, step.start and StepStart all read
// "stepstart").
inline std::string compact_name(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '/' && c != '.' && c != '_' && c != '-')
            out += ascii_lower(c);
    return out;
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace qm::json_access

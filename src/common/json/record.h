#pragma once
// The shared record reader and writer.
//
// Request and reply records are plain structs described once with
// BOOST_DESCRIBE_STRUCT; members are snake_case and their JSON keys are the
// camelCase form. Reading produces the exact refusal texts the command layer
// answers with ("missing field `x`", "invalid type: …, expected …", …);
// a record can also be read from a JSON array, by position.
//
// Per-record options live in RecordTraits<T> (specialise it next to the
// record): deny unknown fields, take missing members from the record's
// defaults, rename a key. Enums described with BOOST_DESCRIBE_ENUM travel as
// their enumerator names in the style that EnumTraits<E> gives.

#include "common/result.h"

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

// A member that is left out of the written JSON when empty (plain
// std::optional members are written as null). Reads like std::optional.
template <class T>
struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    Omittable& operator=(T value)
    {
        std::optional<T>::operator=(std::move(value));
        return *this;
    }
};

struct DefaultRecordTraits {
    // Refuse keys that are not members ("unknown field `x`, expected …").
    static constexpr bool deny_unknown_fields = false;
    // Members missing from the JSON keep their default-initialised value
    // instead of failing with "missing field".
    static constexpr bool defaults_for_missing = false;
    // A key other than the camelCase form of `member`; empty keeps it.
    static constexpr std::string_view rename(std::string_view /*member*/) { return {}; }
    // A member that keeps its default-initialised value when its key is
    // missing, or when the array form ends before it; an explicit null is
    // still read by the member's type.
    static constexpr bool has_default(std::string_view /*member*/) { return false; }
};

// Specialise as `template <> struct RecordTraits<X> : DefaultRecordTraits { … };`
// overriding only what differs.
template <class T>
struct RecordTraits : DefaultRecordTraits {};

// A value read without a tag: the alternatives are tried in order and the
// first that reads is taken. Specialise as
//   template <> struct UntaggedTraits<X> {
//       using alternatives = boost::mp11::mp_list<std::string, X>;
//       static constexpr std::string_view name = "X";
//       static X make(std::string&&);   // one per alternative other than X
//   };
// An alternative may be X itself, read as its described struct. When none
// fits: "data did not match any variant of untagged enum X".
template <class T>
struct UntaggedTraits;

enum class NameStyle { as_is, camel, kebab, upper_snake };

template <class E>
struct EnumTraits {
    static constexpr NameStyle style = NameStyle::as_is;
};

namespace record {

std::string snake_to_camel(std::string_view name);
std::string convert_name(std::string_view name, NameStyle style);

// serde-style descriptions of an unexpected JSON value: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe_unexpected(const boost::json::value& value);
std::string invalid_type(const boost::json::value& value, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& names);

// The unqualified name of T, from the compiler's signature text.
template <class T>
constexpr std::string_view type_name()
{
    std::string_view text = __PRETTY_FUNCTION__;
    auto start = text.find("T = ");
    if (start == std::string_view::npos)
        return "record";
    start += 4;
    auto end = text.find_first_of(";]", start);
    auto full = text.substr(start, end - start);
    auto template_start = full.find('<');
    auto base = template_start == std::string_view::npos ? full : full.substr(0, template_start);
    auto colon = base.rfind("::");
    return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

using Error = std::string;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Omittable<T>> : std::true_type {};

template <class T>
struct is_omittable : std::false_type {};
template <class T>
struct is_omittable<Omittable<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T, class = void>
struct is_untagged : std::false_type {};
template <class T>
struct is_untagged<T, std::void_t<typename UntaggedTraits<T>::alternatives>> : std::true_type {};

template <class T>
inline constexpr bool is_described_struct = boost::describe::has_describe_members<T>::value;
template <class T>
inline constexpr bool is_described_enum = boost::describe::has_describe_enumerators<T>::value;

template <class T>
std::string expected_text()
{
    if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, double>)
        return "f64";
    else if constexpr (std::is_same_v<T, float>)
        return "f32";
    else if constexpr (std::is_integral_v<T>)
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    else if constexpr (is_optional<T>::value)
        return expected_text<typename T::value_type>();
    else if constexpr (is_vector<T>::value)
        return "a sequence";
    else if constexpr (is_string_map<T>::value)
        return "a map";
    else if constexpr (is_described_struct<T>)
        return "struct " + std::string(type_name<T>());
    else if constexpr (is_described_enum<T>)
        return "string or map";
    else
        return "any value";
}

template <class T>
Result<T, Error> read(const boost::json::value& value);

template <class E>
std::vector<std::string> enum_names()
{
    std::vector<std::string> names;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
        [&](auto d) { names.push_back(convert_name(d.name, EnumTraits<E>::style)); });
    return names;
}

template <class E>
std::string enum_name(E value)
{
    std::string name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (d.value == value)
            name = convert_name(d.name, EnumTraits<E>::style);
    });
    return name;
}

template <class T>
std::string key_of(std::string_view member)
{
    auto renamed = RecordTraits<T>::rename(member);
    return renamed.empty() ? snake_to_camel(member) : std::string(renamed);
}

template <class T>
Result<T, Error> read_integer(const boost::json::value& value)
{
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    auto out_of_range = [&](auto v) {
        return "invalid value: integer `" + std::to_string(v) + "`, expected " + expected_text<T>();
    };
    if (value.is_int64()) {
        auto v = value.get_int64();
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi))
                return tl::unexpected(out_of_range(v));
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(hi))
                return tl::unexpected(out_of_range(v));
        }
        return static_cast<T>(v);
    }
    if (value.is_uint64()) {
        auto v = value.get_uint64();
        if (v > static_cast<std::uint64_t>(hi))
            return tl::unexpected(out_of_range(v));
        return static_cast<T>(v);
    }
    return tl::unexpected(invalid_type(value, expected_text<T>()));
}

template <class T>
Result<T, Error> read_struct(const boost::json::value& value)
{
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    T out{};
    std::optional<Error> error;

    if (value.is_array()) {
        const auto& array = value.get_array();
        std::size_t index = 0;
        constexpr std::size_t count = boost::mp11::mp_size<Members>::value;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (error)
                return;
            if (index >= array.size()) {
                if (RecordTraits<T>::has_default(d.name)) {
                    ++index;
                    return;
                }
                error = "invalid length " + std::to_string(index) + ", expected struct " +
                        std::string(type_name<T>()) + " with " + std::to_string(count) +
                        (count == 1 ? " element" : " elements");
                return;
            }
            using Member = std::remove_cvref_t<decltype(out.*d.pointer)>;
            auto member = read<Member>(array[index]);
            if (!member)
                error = std::move(member).error();
            else
                out.*d.pointer = std::move(*member);
            ++index;
        });
        if (error)
            return tl::unexpected(*error);
        if (array.size() > count)
            return tl::unexpected("invalid length " + std::to_string(array.size()) +
                                  ", expected fewer elements in array");
        return out;
    }
    if (!value.is_object())
        return tl::unexpected(invalid_type(value, expected_text<T>()));

    const auto& object = value.get_object();
    std::vector<std::string> keys;
    boost::mp11::mp_for_each<Members>([&](auto d) { keys.push_back(key_of<T>(d.name)); });
    std::vector<bool> seen(keys.size(), false);

    // Entries in document order: the first bad entry is the one reported.
    for (const auto& entry : object) {
        std::string_view key(entry.key().data(), entry.key().size());
        std::size_t index = 0;
        bool matched = false;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (matched || error) {
                ++index;
                return;
            }
            if (keys[index] == key) {
                matched = true;
                if (seen[index]) {
                    error = "duplicate field `" + keys[index] + "`";
                    return;
                }
                seen[index] = true;
                using Member = std::remove_cvref_t<decltype(out.*d.pointer)>;
                auto member = read<Member>(entry.value());
                if (!member)
                    error = std::move(member).error();
                else
                    out.*d.pointer = std::move(*member);
            }
            ++index;
        });
        if (error)
            return tl::unexpected(*error);
        if (!matched && RecordTraits<T>::deny_unknown_fields) {
            if (keys.empty())
                return tl::unexpected("unknown field `" + std::string(key) + "`, there are no fields");
            return tl::unexpected("unknown field `" + std::string(key) + "`, expected " + one_of(keys));
        }
    }

    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
        using Member = std::remove_cvref_t<decltype(out.*d.pointer)>;
        if (!error && !seen[index] && !is_optional<Member>::value && !RecordTraits<T>::defaults_for_missing &&
            !RecordTraits<T>::has_default(d.name))
            error = "missing field `" + keys[index] + "`";
        ++index;
    });
    if (error)
        return tl::unexpected(*error);
    return out;
}

template <class T>
Result<T, Error> read_untagged(const boost::json::value& value)
{
    std::optional<T> found;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity,
                                                       typename UntaggedTraits<T>::alternatives>>([&](auto type) {
        using Alternative = typename decltype(type)::type;
        if (found)
            return;
        if constexpr (std::is_same_v<Alternative, T>) {
            if (auto read_value = read_struct<T>(value))
                found = std::move(*read_value);
        } else {
            if (auto read_value = read<Alternative>(value))
                found = UntaggedTraits<T>::make(std::move(*read_value));
        }
    });
    if (!found)
        return tl::unexpected("data did not match any variant of untagged enum " +
                              std::string(UntaggedTraits<T>::name));
    return std::move(*found);
}

template <class T>
Result<T, Error> read(const boost::json::value& value)
{
    if constexpr (std::is_same_v<T, boost::json::value>) {
        return value;
    } else if constexpr (is_untagged<T>::value) {
        return read_untagged<T>(value);
    } else if constexpr (is_optional<T>::value) {
        if (value.is_null())
            return T{};
        auto inner = read<typename T::value_type>(value);
        if (!inner)
            return tl::unexpected(std::move(inner).error());
        return T(std::move(*inner));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_bool())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return value.get_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return std::string(value.get_string());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (value.is_double())
            return static_cast<T>(value.get_double());
        if (value.is_int64())
            return static_cast<T>(value.get_int64());
        if (value.is_uint64())
            return static_cast<T>(value.get_uint64());
        return tl::unexpected(invalid_type(value, expected_text<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer<T>(value);
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        T out;
        out.reserve(value.get_array().size());
        for (const auto& item : value.get_array()) {
            auto element = read<typename T::value_type>(item);
            if (!element)
                return tl::unexpected(std::move(element).error());
            out.push_back(std::move(*element));
        }
        return out;
    } else if constexpr (is_string_map<T>::value) {
        if (!value.is_object())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        T out;
        for (const auto& entry : value.get_object()) {
            auto element = read<typename T::mapped_type>(entry.value());
            if (!element)
                return tl::unexpected(std::move(element).error());
            out.insert_or_assign(std::string(entry.key()), std::move(*element));
        }
        return out;
    } else if constexpr (is_described_enum<T>) {
        if (!value.is_string())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        std::string_view text(value.get_string().data(), value.get_string().size());
        std::optional<T> found;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto d) {
            if (!found && convert_name(d.name, EnumTraits<T>::style) == text)
                found = d.value;
        });
        if (!found)
            return tl::unexpected("unknown variant `" + std::string(text) + "`, expected " +
                                  one_of(enum_names<T>()));
        return *found;
    } else if constexpr (is_described_struct<T>) {
        return read_struct<T>(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

template <class T>
boost::json::value write(const T& value);

template <class T>
boost::json::value write_struct(const T& value)
{
    boost::json::object object;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        using Member = std::remove_cvref_t<decltype(value.*d.pointer)>;
        const auto& member = value.*d.pointer;
        if constexpr (is_omittable<Member>::value) {
            if (!member.has_value())
                return;
        }
        object.emplace(key_of<T>(d.name), write(member));
    });
    return object;
}

template <class T>
boost::json::value write(const T& value)
{
    if constexpr (std::is_same_v<T, boost::json::value>) {
        return value;
    } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>) {
        return boost::json::value(value);
    } else if constexpr (is_optional<T>::value) {
        if (!value.has_value())
            return nullptr;
        return write(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return boost::json::string(value);
    } else if constexpr (std::is_same_v<T, const char*>) {
        return boost::json::string(value);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value;
    } else if constexpr (is_vector<T>::value) {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& item : value)
            array.push_back(write(item));
        return array;
    } else if constexpr (is_string_map<T>::value) {
        boost::json::object object;
        for (const auto& [key, item] : value)
            object.emplace(key, write(item));
        return object;
    } else if constexpr (is_described_enum<T>) {
        return boost::json::string(enum_name(value));
    } else if constexpr (is_described_struct<T>) {
        return write_struct(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

}  // namespace record
}  // namespace qm

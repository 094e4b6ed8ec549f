#pragma once
// Reading the workspace records from parsed JSON values: members by key or by
// position, enumerations by name, and the reader's refusal texts. The shared
// record reader serves flat request records; the workspace records need tags
// inside objects, enumerations given as one-key objects and per-record rules
// for unknown keys, so they are read field by field with these helpers.

#include "common/result.h"

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json_fields {

using ReadError = std::string;

// One member of a record: its key, whether it must be given, and how its
// value is read into the record under construction.
struct Field {
    std::string_view key;
    bool required = true;
    std::function<Result<void, ReadError>(const boost::json::value&)> read;
};

// Reads the members of `object` in document order. `skip_key` (the tag of a
// tagged record) is passed over; other keys that name no field are skipped,
// or refused when `deny_unknown` is set. Then the first required field that
// was not given is reported.
Result<void, ReadError> read_object(const boost::json::object& object, std::span<Field> fields, bool deny_unknown,
                                    std::string_view skip_key = {});

// Reads `array[offset…]` as the fields in declared order. Trailing optional
// fields may be left off; a shorter or a longer array is refused with an
// invalid-length text naming `expected` ("struct X with N elements").
Result<void, ReadError> read_positional(const boost::json::array& array, std::size_t offset,
                                        std::span<Field> fields, std::string_view expected);

// A record given as an object (read_object) or as an array of its fields in
// order (read_positional); any other value is refused as not "struct `name`".
Result<void, ReadError> read_record(const boost::json::value& value, std::span<Field> fields, bool deny_unknown,
                                    std::string_view name);

Result<std::string, ReadError> read_text(const boost::json::value& value);
// Null gives none.
Result<std::optional<std::string>, ReadError> read_optional_text(const boost::json::value& value);
Result<std::vector<std::string>, ReadError> read_texts(const boost::json::value& value);
Result<bool, ReadError> read_bool(const boost::json::value& value);
Result<std::int64_t, ReadError> read_int64(const boost::json::value& value);
// Any JSON number, as a 64-bit float.
Result<double, ReadError> read_number(const boost::json::value& value);
Result<std::vector<double>, ReadError> read_numbers(const boost::json::value& value);

// An enumerated value given as a string naming one of `names` exactly, or as
// an object with one member whose key names it and whose value is null or an
// empty object. Gives the index of the name.
Result<std::size_t, ReadError> read_enum(const boost::json::value& value, std::span<const std::string_view> names);

// Field readers that store the value they read into a member.
inline auto into_text(std::string& out)
{
    return [&out](const boost::json::value& v) -> Result<void, ReadError> {
        out = TRY(read_text(v));
        return {};
    };
}

inline auto into_optional_text(std::optional<std::string>& out)
{
    return [&out](const boost::json::value& v) -> Result<void, ReadError> {
        out = TRY(read_optional_text(v));
        return {};
    };
}

inline auto into_number(double& out)
{
    return [&out](const boost::json::value& v) -> Result<void, ReadError> {
        out = TRY(read_number(v));
        return {};
    };
}

template <class E, std::size_t N>
auto into_enum(E& out, const std::array<std::string_view, N>& names)
{
    return [&out, &names](const boost::json::value& v) -> Result<void, ReadError> {
        out = static_cast<E>(TRY(read_enum(v, names)));
        return {};
    };
}

// Null gives none.
template <class E, std::size_t N>
auto into_optional_enum(std::optional<E>& out, const std::array<std::string_view, N>& names)
{
    return [&out, &names](const boost::json::value& v) -> Result<void, ReadError> {
        if (v.is_null())
            out.reset();
        else
            out = static_cast<E>(TRY(read_enum(v, names)));
        return {};
    };
}

// A finite number as itself; NaN and the infinities as null.
boost::json::value number_value(double number);

// A copy whose objects, at every depth, hold their members in ascending byte
// order of their keys: the order in which JSON values are sent.
boost::json::value with_sorted_keys(const boost::json::value& value);

// "invalid type: <what the value is>, expected <expected>".
ReadError invalid_type(const boost::json::value& value, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace qm::json_fields

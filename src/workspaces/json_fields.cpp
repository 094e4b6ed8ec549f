/*
 * Turns parsed JSON values into record members, or into the text that explains why a value was
 * refused. read_record chooses read_object or read_positional by the shape of the value, and both
 * hand each value to the callback of its Field, which stores it in the record being built. The
 * first refusal ends the reading and is passed up through TRY, so a refused record may already be
 * partly filled and should be dropped. The functions keep no state between calls. number_value and
 * with_sorted_keys serve the opposite direction, preparing values to be sent.
 */
#include "workspaces/json_fields.h"

#include "common/json/record.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::json_fields {

namespace {

// record::one_of is handed owned strings, so the views are copied first.
std::string quoted_names(std::span<const std::string_view> names)
{
    return record::one_of(std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace

ReadError invalid_type(const boost::json::value& value, std::string_view expected)
{
    return record::invalid_type(value, expected);
}

boost::json::value number_value(double number)
{
    // JSON has no notation for NaN or an infinity.
    if (!std::isfinite(number))
        return nullptr;
    return number;
}

// Works recursively: arrays keep the order of their elements, objects are rebuilt and scalars are
// copied. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
boost::json::value with_sorted_keys(const boost::json::value& value)
{
    if (value.is_array()) {
        boost::json::array array;
        array.reserve(value.get_array().size());
        for (const auto& element : value.get_array())
            array.push_back(with_sorted_keys(element));
        return array;
    }
    if (!value.is_object())
        return value;
    // Pointers are sorted instead of members, so each value is copied just once, when the new
    // object is filled. They stay valid because the source is not changed meanwhile.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : value.get_object())
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // A Boost.JSON object iterates in insertion order, so adding the members in sorted order is
    // what fixes the order of the result.
    boost::json::object object;
    object.reserve(members.size());
    for (const auto* member : members)
        object.emplace(member->key(), with_sorted_keys(member->value()));
    return object;
}

ReadError missing_field(std::string_view key)
{
    return "missing field `" + std::string(key) + "`";
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names)
{
    return "unknown variant `" + std::string(name) + "`, expected " + quoted_names(names);
}

Result<void, ReadError> read_object(const boost::json::object& object, std::span<Field> fields, bool deny_unknown,
                                    std::string_view skip_key)
{
    // Marks by field index which fields were given; the check for missing fields after the loop
    // relies on it.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& entry : object) {
        std::string_view key(entry.key().data(), entry.key().size());
        // The tag has no Field, so with deny_unknown set it would be refused as unknown if it were
        // not passed over here.
        if (!skip_key.empty() && key == skip_key)
            continue;
        // An index that ends at fields.size() means that no field has this key.
        std::size_t index = 0;
        while (index < fields.size() && fields[index].key != key)
            ++index;
        if (index == fields.size()) {
            if (!deny_unknown)
                continue;
            // The refusal lists the accepted keys in declared order, and the skipped tag is not
            // among them.
            std::vector<std::string_view> keys;
            for (const auto& field : fields)
                keys.push_back(field.key);
            return unexpected("unknown field `" + std::string(key) + "`, expected " + quoted_names(keys));
        }
        if (seen[index])
            return unexpected("duplicate field `" + std::string(key) + "`");
        seen[index] = true;
        TRY(fields[index].read(entry.value()));
    }
    // Runs only after every given member was read, so a member of the wrong type is reported ahead
    // of a missing one. Among several missing fields the first in declared order is named.
    for (std::size_t index = 0; index < fields.size(); ++index)
        if (fields[index].required && !seen[index])
            return unexpected(missing_field(fields[index].key));
    return {};
}

Result<void, ReadError> read_positional(const boost::json::array& array, std::size_t offset, std::span<Field> fields,
                                        std::string_view expected)
{
    // The sizes are unsigned, so an offset past the end must give 0 instead of wrapping round. An
    // array of 3 with offset 1 gives 2.
    std::size_t given = array.size() > offset ? array.size() - offset : 0;
    // Checked before any field is read, so an array that is too long stores nothing.
    if (given > fields.size())
        return unexpected("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (index >= given) {
            // The length reported is that of the whole array, including the elements before the
            // offset.
            if (fields[index].required)
                return unexpected("invalid length " + std::to_string(array.size()) + ", expected " +
                                  std::string(expected));
            // The loop goes on because a required field may still follow an optional one. A
            // skipped field keeps the value it had.
            continue;
        }
        TRY(fields[index].read(array[offset + index]));
    }
    return {};
}

Result<void, ReadError> read_record(const boost::json::value& value, std::span<Field> fields, bool deny_unknown,
                                    std::string_view name)
{
    // deny_unknown has no part here: array elements carry no keys, and surplus elements are
    // refused in either case.
    if (value.is_array())
        return read_positional(value.get_array(), 0, fields,
                               "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements");
    if (value.is_object())
        return read_object(value.get_object(), fields, deny_unknown);
    return unexpected(invalid_type(value, "struct " + std::string(name)));
}

Result<std::string, ReadError> read_text(const boost::json::value& value)
{
    if (!value.is_string())
        return unexpected(invalid_type(value, "a string"));
    return std::string(value.get_string());
}

Result<std::optional<std::string>, ReadError> read_optional_text(const boost::json::value& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_text(value)));
}

Result<std::vector<std::string>, ReadError> read_texts(const boost::json::value& value)
{
    if (!value.is_array())
        return unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.get_array().size());
    // One element that is not a string refuses the whole list.
    for (const auto& element : value.get_array())
        texts.push_back(TRY(read_text(element)));
    return texts;
}

Result<bool, ReadError> read_bool(const boost::json::value& value)
{
    if (!value.is_bool())
        return unexpected(invalid_type(value, "a boolean"));
    return value.get_bool();
}

Result<std::int64_t, ReadError> read_int64(const boost::json::value& value)
{
    if (value.is_int64())
        return value.get_int64();
    // An unsigned value is accepted when it fits: 9223372036854775807 passes, 9223372036854775808
    // is refused.
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return unexpected("invalid value: integer `" + std::to_string(value.get_uint64()) + "`, expected i64");
        return static_cast<std::int64_t>(value.get_uint64());
    }
    // Floating-point values end here too, even whole ones such as 1.0.
    return unexpected(invalid_type(value, "i64"));
}

Result<double, ReadError> read_number(const boost::json::value& value)
{
    if (value.is_double())
        return value.get_double();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (value.is_int64())
        return static_cast<double>(value.get_int64());
    if (value.is_uint64())
        return static_cast<double>(value.get_uint64());
    return unexpected(invalid_type(value, "f64"));
}

Result<std::vector<double>, ReadError> read_numbers(const boost::json::value& value)
{
    if (!value.is_array())
        return unexpected(invalid_type(value, "a sequence"));
    std::vector<double> numbers;
    numbers.reserve(value.get_array().size());
    for (const auto& element : value.get_array())
        numbers.push_back(TRY(read_number(element)));
    return numbers;
}

Result<std::size_t, ReadError> read_enum(const boost::json::value& value, std::span<const std::string_view> names)
{
    std::string_view name;
    if (value.is_string()) {
        name = std::string_view(value.get_string().data(), value.get_string().size());
    } else if (value.is_object() && value.get_object().size() == 1) {
        const auto& only = *value.get_object().begin();
        const auto& inner = only.value();
        // {"zsh":null} and {"zsh":{}} pass, {"zsh":1} does not. The inner value is judged before
        // the name, so its refusal wins when both are wrong.
        if (!(inner.is_null() || (inner.is_object() && inner.get_object().empty())))
            return unexpected(invalid_type(inner, "unit variant"));
        name = std::string_view(only.key().data(), only.key().size());
    } else {
        return unexpected(invalid_type(value, "string or map"));
    }
    // The position found is the result, and into_enum casts it to the enumeration. The names must
    // therefore stand in the order of the enumerators.
    for (std::size_t index = 0; index < names.size(); ++index)
        if (names[index] == name)
            return index;
    return unexpected(unknown_variant(name, names));
}

}  // namespace qm::json_fields

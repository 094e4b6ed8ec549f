/*
 * Turns JSON values into described records and words the refusal when one does not fit. The
 * templates in the header build a table of keys and member functions for a record type, and
 * read_members walks an object or array against that table, calling back into the typed readers
 * for the member values. A thread-local path grows and shrinks with the FieldScope objects on the
 * call stack, so a type error raised deep inside can name its field. Enumerators and variant tags
 * are resolved to an index by exact name. Refusals travel back as plain strings, and the first one
 * ends the read.
 */
#include "common/json/record.h"

#include "common/text_characters.h"

#include <boost/container/small_vector.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm::record {

// Underscores are dropped and the ASCII letter after one is raised: "tab_index" gives "tabIndex",
// "a__b" gives "aB", and "a_1" gives "a1" because a digit has no upper form.
std::string snake_to_camel(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    bool upper_next = false;
    for (char c : name) {
        if (c == '_') {
            // A leading underscore must not raise the first letter: "_id" gives "id", not "Id".
            upper_next = !out.empty();
            continue;
        }
        if (upper_next && c >= 'a' && c <= 'z')
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        else
            out.push_back(c);
        upper_next = false;
    }
    return out;
}

std::string convert_name(std::string_view name, NameStyle style)
{
    switch (style) {
    case NameStyle::as_is: return std::string(name);
    case NameStyle::camel: return snake_to_camel(name);
    case NameStyle::kebab: {
        std::string out(name);
        for (auto& c : out)
            if (c == '_')
                c = '-';
        return out;
    }
    case NameStyle::upper_snake: {
        std::string out(name);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    }
    // Reached only when `style` holds a value outside the enumeration; the name then stays as it
    // is.
    return std::string(name);
}

namespace {

// Floats are shown the way the reader's users expect: always with a
// fractional part or an exponent, so 1 reads as "1.0".
std::string float_text(double value)
{
    // NaN has to leave here: it compares unequal to itself, so the round-trip test below could not
    // succeed for it.
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // Use the shortest text that reads back to the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        // One significant digit is tried first, then more. For 1.5 the first try prints "2", which
        // reads back differently, and the second prints "1.5" and stops. Seventeen digits are
        // enough for any finite double, so the loop ends with an exact text.
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value)
            break;
    }
    std::string text(buffer);
    // "-0" becomes "-0.0", while "0.5" and "1e+21" already show that they are floats and stay
    // unchanged.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// Rust's Debug form of a string: quotes, and escapes for quotes, backslashes
// and control characters.
std::string debug_string(std::string_view text)
{
    std::string out = "\"";
    // The bytes are taken as unsigned so that those of a multi-byte UTF-8 character, 0x80 and up,
    // do not turn negative and fall under the control character test; they are copied through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

// A rejected text is echoed in the refusal only so far: a request may carry
// megabytes where a short value was expected, and the refusal must not.
constexpr std::size_t MAX_ECHOED_CHARACTERS = 100;

std::string echoed(std::string_view text)
{
    // A text of exactly 100 characters is returned whole; one of 101 keeps its first 100 and gains
    // the ellipsis.
    if (utf8_character_count(text) <= MAX_ECHOED_CHARACTERS)
        return std::string(text);
    return first_characters(text, MAX_ECHOED_CHARACTERS) + "…";
}

}  // namespace

std::string describe_unexpected(const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: return "floating point `" + float_text(value.get_double()) + "`";
    case boost::json::kind::string:
        // The text is cut before it is escaped, so the cut cannot fall inside an escape sequence,
        // though the escaped form may be longer than the limit.
        return "string " + debug_string(echoed(std::string_view(value.get_string().data(), value.get_string().size())));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    }
    return "value";
}

namespace {

// The field being read on this thread: "", "name", "tabs[0].kind".
thread_local std::string field_path;

}  // namespace

// The length before the append is all that is needed to undo it. With the path at "tabs[0]", the
// key "kind" stores 7 and makes the path "tabs[0].kind". Scopes must therefore end in the reverse
// order of their creation, on the thread that made them, as local variables do.
FieldScope::FieldScope(std::string_view key) : restore_(field_path.size())
{
    if (!field_path.empty())
        field_path += '.';
    field_path += key;
}

// An index attaches without a dot: "tabs" becomes "tabs[0]".
FieldScope::FieldScope(std::size_t index) : restore_(field_path.size())
{
    field_path += '[' + std::to_string(index) + ']';
}

// Cutting back to the stored length also covers early returns, so a refused read leaves no stale
// path for the next one on this thread.
FieldScope::~FieldScope() { field_path.resize(restore_); }

// The path is copied into the text at the moment of the call, so this has to run while the scopes
// of the offending value are still alive. At the top level the path is empty and no field is
// named.
std::string invalid_type(const boost::json::value& value, std::string_view expected)
{
    auto text = "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
    if (!field_path.empty())
        text += " at field `" + field_path + "`";
    return text;
}

std::string one_of(const std::vector<std::string>& names)
{
    if (names.empty())
        return "nothing";
    if (names.size() == 1)
        return "`" + names[0] + "`";
    if (names.size() == 2)
        return "`" + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + names[i] + "`";
    }
    return out;
}

// Zero counts as plural: "struct X with 0 elements".
std::string elements_text(std::string_view what, std::size_t count, bool always_plural)
{
    return std::string(what) + " with " + std::to_string(count) +
           (count == 1 && !always_plural ? " element" : " elements");
}

// Gives nullopt on success. `reader.keys` and `reader.members` run in parallel, so one index
// serves both. On a refusal, members read earlier have already been stored in the record;
// read_struct discards that record and returns only the error.
std::optional<Error> read_members(const boost::json::value& value, const StructShape& shape, const StructReader& reader,
                                  void* record)
{
    const auto count = reader.members.size();
    if (value.is_array()) {
        const auto& array = value.get_array();
        // `index` is a position in the array, not in the member table. For a tagged variant the
        // offset is 1: with two members and the array ["a", 5], the first member reads element 1,
        // and the second finds index 2 past the end and is refused with "invalid length 2".
        std::size_t index = shape.offset;
        for (const auto& member : reader.members) {
            if (index >= array.size()) {
                // Only a member's own default excuses a short array. Neither being optional nor
                // `defaults_for_missing` counts here, unlike in the object form.
                if (member.has_default) {
                    ++index;
                    continue;
                }
                return "invalid length " + std::to_string(index) + ", expected " +
                       (shape.expected.empty() ? elements_text(reader.name, count, reader.plural_element_count)
                                               : shape.expected);
            }
            const FieldScope field(reader.keys[index - shape.offset]);
            if (auto error = member.read(record, array[index]))
                return error;
            ++index;
        }
        // Surplus elements are refused whatever `deny_unknown_fields` says. With offset 1 and two
        // members, three elements fit and a fourth gives "invalid length 4".
        if (array.size() > shape.offset + count)
            return "invalid length " + std::to_string(array.size()) + ", expected fewer elements in array";
        return std::nullopt;
    }
    if (!value.is_object())
        return invalid_type(value, reader.name);

    // On the stack for any usual record: every command reads one per call.
    boost::container::small_vector<bool, 64> seen(count, false);
    // Entries in document order: the first bad entry is the one reported.
    for (const auto& entry : value.get_object()) {
        std::string_view key(entry.key().data(), entry.key().size());
        // The tag of a tagged variant has been read by the caller. Passing over it before the
        // lookup keeps a record that denies unknown fields from refusing its own tag.
        if (!shape.skip_key.empty() && key == shape.skip_key)
            continue;
        auto found = std::find(reader.keys.begin(), reader.keys.end(), key);
        if (found == reader.keys.end()) {
            // The value under an ignored key is not examined, so nothing in it can cause a
            // refusal.
            if (!reader.deny_unknown_fields)
                continue;
            if (reader.keys.empty())
                return "unknown field `" + echoed(key) + "`, there are no fields";
            return "unknown field `" + echoed(key) + "`, expected " + one_of(reader.keys);
        }
        auto index = static_cast<std::size_t>(found - reader.keys.begin());
        if (seen[index])
            return "duplicate field `" + reader.keys[index] + "`";
        // Presence is noted whatever the value is: an explicit null goes to the member's reader
        // and is not replaced by a default below.
        seen[index] = true;
        const FieldScope field(reader.keys[index]);
        if (auto error = reader.members[index].read(record, entry.value()))
            return error;
    }

    // Runs after all entries have been read, so a bad entry is reported ahead of a missing one,
    // and among missing members the first in declared order is named. An excused member keeps the
    // value the record was initialised with.
    for (std::size_t index = 0; index < count; ++index) {
        const auto& member = reader.members[index];
        if (!seen[index] && !member.optional && !reader.defaults_for_missing && !member.has_default)
            return "missing field `" + reader.keys[index] + "`";
    }
    return std::nullopt;
}

// The result views characters inside `value`, which must outlive it. Both {"a": null} and {"a":
// {}} give "a", while {"a": 5} is refused as an integer where a unit variant was expected.
Result<std::string_view, Error> unit_variant_name(const boost::json::value& value)
{
    if (value.is_string())
        return std::string_view(value.get_string().data(), value.get_string().size());
    if (value.is_object() && value.get_object().size() == 1) {
        const auto& only = *value.get_object().begin();
        const auto& inner = only.value();
        if (!(inner.is_null() || (inner.is_object() && inner.get_object().empty())))
            return tl::unexpected(invalid_type(inner, "unit variant"));
        return std::string_view(only.key().data(), only.key().size());
    }
    return tl::unexpected(invalid_type(value, "string or map"));
}

// The comparison is exact, including case. The order of `names` matters to callers: read_enum may
// cast the index to the enumerator, and read_tagged uses it to pick the variant type.
Result<std::size_t, Error> variant_index(std::string_view name, const std::vector<std::string>& names)
{
    for (std::size_t index = 0; index < names.size(); ++index)
        if (names[index] == name)
            return index;
    return tl::unexpected(unknown_variant(name, names));
}

Error unknown_variant(std::string_view name, const std::vector<std::string>& names)
{
    return "unknown variant `" + echoed(name) + "`, expected " + one_of(names);
}

Result<std::size_t, Error> read_tag(const boost::json::value& tag, TagForm form, const std::vector<std::string>& names)
{
    // This is the only form that accepts an object as the tag.
    if (form == TagForm::unit_enum)
        return variant_index(TRY(unit_variant_name(tag)), names);
    if (tag.is_string())
        return variant_index(std::string_view(tag.get_string().data(), tag.get_string().size()), names);
    if (form == TagForm::name_or_index && (tag.is_int64() || tag.is_uint64())) {
        // With two names, 0 and 1 are taken, and 2 or -1 is refused with "0 <= i < 2". Boost's
        // parser uses uint64 only for integers above the int64 range, so a parsed number of that
        // kind cannot be an index.
        if (tag.is_int64() && tag.get_int64() >= 0 && static_cast<std::uint64_t>(tag.get_int64()) < names.size())
            return static_cast<std::size_t>(tag.get_int64());
        auto number = tag.is_int64() ? std::to_string(tag.get_int64()) : std::to_string(tag.get_uint64());
        return tl::unexpected("invalid value: integer `" + number + "`, expected variant index 0 <= i < " +
                              std::to_string(names.size()));
    }
    // A number also ends here when the form is `name`, since indexes are not accepted then.
    return tl::unexpected(invalid_type(tag, "variant identifier"));
}

// Each instantiation here backs an `extern template` line in the header, which stops other units
// from making their own. A line added there without its partner here leaves those units with an
// unresolved symbol at link time.
template Result<bool, Error> read<bool>(const boost::json::value&);
template Result<double, Error> read<double>(const boost::json::value&);
template Result<std::int32_t, Error> read<std::int32_t>(const boost::json::value&);
template Result<std::uint32_t, Error> read<std::uint32_t>(const boost::json::value&);
template Result<std::int64_t, Error> read<std::int64_t>(const boost::json::value&);
template Result<std::uint64_t, Error> read<std::uint64_t>(const boost::json::value&);
template Result<std::string, Error> read<std::string>(const boost::json::value&);
template Result<std::optional<bool>, Error> read<std::optional<bool>>(const boost::json::value&);
template Result<std::optional<std::int64_t>, Error> read<std::optional<std::int64_t>>(const boost::json::value&);
template Result<std::optional<std::uint64_t>, Error> read<std::optional<std::uint64_t>>(const boost::json::value&);
template Result<std::optional<std::string>, Error> read<std::optional<std::string>>(const boost::json::value&);
template Result<Omittable<std::string>, Error> read<Omittable<std::string>>(const boost::json::value&);
template Result<std::vector<std::string>, Error> read<std::vector<std::string>>(const boost::json::value&);
template Result<std::optional<std::vector<std::string>>, Error> read<std::optional<std::vector<std::string>>>(
    const boost::json::value&);
template Result<std::map<std::string, std::string>, Error> read<std::map<std::string, std::string>>(
    const boost::json::value&);
// The writers are paired with the header in the same way. An empty Omittable passed to `write`
// still gives null; leaving it out is decided in write_member, before `write` is called.
template boost::json::value write<bool>(const bool&);
template boost::json::value write<double>(const double&);
template boost::json::value write<std::int32_t>(const std::int32_t&);
template boost::json::value write<std::uint32_t>(const std::uint32_t&);
template boost::json::value write<std::int64_t>(const std::int64_t&);
template boost::json::value write<std::uint64_t>(const std::uint64_t&);
template boost::json::value write<std::string>(const std::string&);
template boost::json::value write<std::optional<bool>>(const std::optional<bool>&);
template boost::json::value write<std::optional<std::int64_t>>(const std::optional<std::int64_t>&);
template boost::json::value write<std::optional<std::uint64_t>>(const std::optional<std::uint64_t>&);
template boost::json::value write<std::optional<std::string>>(const std::optional<std::string>&);
template boost::json::value write<Omittable<std::string>>(const Omittable<std::string>&);
template boost::json::value write<std::vector<std::string>>(const std::vector<std::string>&);
template boost::json::value write<std::optional<std::vector<std::string>>>(
    const std::optional<std::vector<std::string>>&);
template boost::json::value write<std::map<std::string, std::string>>(const std::map<std::string, std::string>&);

}  // namespace qm::record

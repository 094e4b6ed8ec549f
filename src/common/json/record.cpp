#include "common/json/record.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdio>

namespace qm::record {

std::string snake_to_camel(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    bool upper_next = false;
    for (char c : name) {
        if (c == '_') {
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
    case NameStyle::as_is:
        return std::string(name);
    case NameStyle::camel:
        return snake_to_camel(name);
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
    return std::string(name);
}

namespace {

// Floats are shown the way the reader's users expect: always with a
// fractional part or an exponent, so 1 reads as "1.0".
std::string float_text(double value)
{
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // Use the shortest text that reads back to the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value)
            break;
    }
    std::string text(buffer);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// Rust's Debug form of a string: quotes, and escapes for quotes, backslashes
// and control characters.
std::string debug_string(std::string_view text)
{
    std::string out = "\"";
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

}  // namespace

std::string describe_unexpected(const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
        return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64:
        return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_:
        return "floating point `" + float_text(value.get_double()) + "`";
    case boost::json::kind::string:
        return "string " + debug_string(std::string_view(value.get_string().data(), value.get_string().size()));
    case boost::json::kind::array:
        return "sequence";
    case boost::json::kind::object:
        return "map";
    }
    return "value";
}

std::string invalid_type(const boost::json::value& value, std::string_view expected)
{
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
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

std::string elements_text(std::string_view what, std::size_t count)
{
    return std::string(what) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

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

Result<std::size_t, Error> variant_index(std::string_view name, const std::vector<std::string>& names)
{
    for (std::size_t index = 0; index < names.size(); ++index)
        if (names[index] == name)
            return index;
    return tl::unexpected("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

Result<std::size_t, Error> read_tag(const boost::json::value& tag, TagForm form, const std::vector<std::string>& names)
{
    if (form == TagForm::unit_enum)
        return variant_index(TRY(unit_variant_name(tag)), names);
    if (tag.is_string())
        return variant_index(std::string_view(tag.get_string().data(), tag.get_string().size()), names);
    if (form == TagForm::name_or_index && (tag.is_int64() || tag.is_uint64())) {
        if (tag.is_int64() && tag.get_int64() >= 0 && static_cast<std::uint64_t>(tag.get_int64()) < names.size())
            return static_cast<std::size_t>(tag.get_int64());
        auto number = tag.is_int64() ? std::to_string(tag.get_int64()) : std::to_string(tag.get_uint64());
        return tl::unexpected("invalid value: integer `" + number + "`, expected variant index 0 <= i < " +
                              std::to_string(names.size()));
    }
    return tl::unexpected(invalid_type(tag, "variant identifier"));
}

}  // namespace qm::record

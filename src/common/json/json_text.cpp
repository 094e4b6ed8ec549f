#include "common/json/json_text.h"
#include "common/json/json_append.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace qm {

namespace {

void write_double(std::string& out, double number)
{
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // Exponents without a plus sign ("1e21"), and a fraction on whole
    // numbers ("0.0"), as JavaScript readers and our stored texts expect.
    for (char c : text)
        if (c != '+')
            out += c;
    if (text.find_first_of(".eE") == std::string_view::npos)
        out += ".0";
}

bool needs_escape(unsigned char byte)
{
    return byte < 0x20 || byte == '"' || byte == '\\';
}

void write_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (!needs_escape(byte))
            continue;
        // Runs of bytes that need no escape go in with one append.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0x0F]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer number)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

// `level` is the nesting depth when indenting by two spaces a level, none
// for compact text.
void write_ordered(std::string& out, const boost::json::value& value, JsonKeyOrder order,
                   std::optional<int> level = std::nullopt)
{
    auto new_line = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    auto deeper = level ? std::optional<int>(*level + 1) : std::nullopt;
    switch (value.kind()) {
    case boost::json::kind::object: {
        out += '{';
        const auto& object = value.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object)
            members.push_back(&member);
        if (order == JsonKeyOrder::sorted)
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
        bool first = true;
        for (const auto* member : members) {
            if (!first)
                out += ',';
            first = false;
            if (level)
                new_line(*deeper);
            write_string(out, member->key());
            out += level ? ": " : ":";
            write_ordered(out, member->value(), order, deeper);
        }
        if (level && !members.empty())
            new_line(*level);
        out += '}';
        return;
    }
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first)
                out += ',';
            first = false;
            if (level)
                new_line(*deeper);
            write_ordered(out, element, order, deeper);
        }
        if (level && !value.get_array().empty())
            new_line(*level);
        out += ']';
        return;
    }
    case boost::json::kind::double_:
        write_double(out, value.get_double());
        return;
    case boost::json::kind::string:
        write_string(out, value.get_string());
        return;
    case boost::json::kind::int64:
        write_integer(out, value.get_int64());
        return;
    case boost::json::kind::uint64:
        write_integer(out, value.get_uint64());
        return;
    case boost::json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        return;
    case boost::json::kind::null:
        out += "null";
        return;
    }
}

}  // namespace

void append_json_text(std::string& out, const boost::json::value& value)
{
    write_ordered(out, value, JsonKeyOrder::as_stored);
}

void append_json_string(std::string& out, std::string_view text)
{
    write_string(out, text);
}

std::string to_json_text(const boost::json::value& value, JsonKeyOrder order)
{
    std::string out;
    write_ordered(out, value, order);
    return out;
}

Result<std::string, JsonTextFailure> bounded_json_text(const boost::json::value& value, std::size_t limit,
                                                       JsonKeyOrder order)
{
    std::string text;
    try {
        text = to_json_text(value, order);
    } catch (...) {
        return tl::unexpected(JsonTextFailure::unencodable);
    }
    if (text.size() > limit)
        return tl::unexpected(JsonTextFailure::too_long);
    return text;
}

std::string to_indented_json_text(const boost::json::value& value, JsonKeyOrder order)
{
    std::string out;
    write_ordered(out, value, order, 0);
    return out;
}

std::optional<boost::json::value> parse_optional_json(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error)
        return std::nullopt;
    return value;
}

std::optional<boost::json::value> parse_json_text(std::string_view text)
{
    boost::json::parse_options options;
    options.max_depth = 128;
    boost::system::error_code error;
    auto value = boost::json::parse(text, error, {}, options);
    if (error)
        return std::nullopt;
    return value;
}

bool optional_string_member(const boost::json::object& object, std::string_view key, std::optional<std::string>& out)
{
    const auto* value = object.if_contains(key);
    if (!value || value->is_null())
        return true;
    if (!value->is_string())
        return false;
    out = std::string(value->get_string());
    return true;
}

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
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : value.get_object())
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object object;
    object.reserve(members.size());
    for (const auto* member : members)
        object.emplace(member->key(), with_sorted_keys(member->value()));
    return object;
}

}  // namespace qm

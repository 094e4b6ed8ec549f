/*
 * Writes JSON values and strings as configuration text. Values come out either as stored JSON text
 * with a size limit or as indented text with sorted keys. Strings become quoted literals that both
 * JSON and TOML can read, and the list and table builders put every value through that same
 * quoting.
 */
#include "agent_launch/config_json.h"

#include "storage/stored_json.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

namespace {

// The pointers refer into the object, so it must outlive them unchanged. Keys sort by byte, "B"
// before "a", which makes the output independent of insertion order.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object)
{
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return members;
}

// Starts writing at the current position, as the caller has already indented the line; indent is
// the level of the closing bracket. At level 0, {"b":[1],"a":{}} puts "a": {} first at two spaces,
// then "b": [ with 1 at four spaces and ] back at two.
void write_pretty(std::string& out, const boost::json::value& value, int indent)
{
    auto line = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    if (const auto* object = value.if_object()) {
        if (object->empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto* member : sorted_members(*object)) {
            if (!first)
                out += ',';
            first = false;
            line(indent + 1);
            out += boost::json::serialize(boost::json::string(member->key()));
            out += ": ";
            write_pretty(out, member->value(), indent + 1);
        }
        line(indent);
        out += '}';
    } else if (const auto* array = value.if_array()) {
        if (array->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : *array) {
            if (!first)
                out += ',';
            first = false;
            line(indent + 1);
            write_pretty(out, item, indent + 1);
        }
        line(indent);
        out += ']';
    } else {
        out += boost::json::serialize(value);
    }
}

}  // namespace

std::optional<std::string> config_json_text(const boost::json::value& value)
{
    auto text = to_stored_json_text(value);
    // Text of exactly MAX_CONFIG_TEXT bytes still passes.
    if (text.size() > MAX_CONFIG_TEXT)
        return std::nullopt;
    return text;
}

std::string pretty_config_json(const boost::json::value& value)
{
    std::string text;
    write_pretty(text, value, 0);
    return text;
}

std::string quote_config_string(std::string_view text)
{
    // TOML, which reads these literals too, refuses a raw DEL character;
    // JSON reads its escape the same.
    auto quoted = boost::json::serialize(boost::json::string(text));
    // The search resumes where the escape was put in, and the escape holds no DEL itself, so the
    // loop ends.
    for (auto at = quoted.find('\x7f'); at != std::string::npos; at = quoted.find('\x7f', at))
        quoted.replace(at, 1, "\\u007f");
    return quoted;
}

std::string quote_config_strings(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const auto& text : texts) {
        // Works as the test for the first item because even an empty text is quoted to two
        // characters: {"a", ""} gives "a","". No brackets are added, and an empty list gives an
        // empty string.
        if (!joined.empty())
            joined += ',';
        joined += quote_config_string(text);
    }
    return joined;
}

std::string toml_inline_env_table(const std::map<std::string, std::string>& variables)
{
    std::string table = "{";
    bool first = true;
    for (const auto& [name, value] : variables) {
        if (!first)
            table += ',';
        first = false;
        // Names go in unquoted, so they must be valid TOML bare keys. A=1 and B=x y give
        // {A="1",B="x y"}, in the map's key order; no variables give {}.
        table += name;
        table += '=';
        table += quote_config_string(value);
    }
    return table + "}";
}

}  // namespace qm

#include "storage/stored_json.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace qm {

namespace {

void write_double(std::string& out, double number)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc() || !std::isfinite(number)) {
        out += "null";
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // Keep a fraction so the text reads back as a floating-point number.
    if (text.find_first_of(".eE") == std::string_view::npos)
        out += ".0";
}

void write_value(std::string& out, const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::object: {
        const auto& object = value.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object)
            members.push_back(&member);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first)
                out += ',';
            first = false;
            out += boost::json::serialize(boost::json::string_view(member->key()));
            out += ':';
            write_value(out, member->value());
        }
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
            write_value(out, element);
        }
        out += ']';
        return;
    }
    case boost::json::kind::double_:
        write_double(out, value.get_double());
        return;
    default:
        out += boost::json::serialize(value);
        return;
    }
}

}  // namespace

std::string to_stored_json_text(const boost::json::value& value)
{
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace qm

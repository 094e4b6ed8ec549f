// The walkers that copy a JSON value with its secrets replaced, and the
// measure of a value's compact JSON text.
#include "common/json/json_access.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/canonical_event.h"
#include "run_events/redaction_internal.h"

namespace qm {

namespace {

namespace json = boost::json;
using namespace json_access;

enum class StringCut { none, generic, opencode };

json::value walk_string(std::string_view text, StringCut cut)
{
    std::string_view kept = text;
    std::string redacted;
    // A text may hold JSON of its own (a tool's output), whose secret
    // members the walk cannot see as members.
    if (text.find('"') != std::string_view::npos) {
        redacted = redact_secret_fields(text);
        kept = redacted;
    }
    if (has_secret_text(kept)) {
        redacted = redact_secret_text(kept);
        kept = redacted;
    }
    if (cut == StringCut::generic)
        kept = utf8_prefix(kept, MAX_EVENT_TEXT_BYTES);
    else if (cut == StringCut::opencode)
        kept = utf8_prefix(kept, 65'536);
    return json::value(kept);
}

struct WalkRule {
    StringCut cut;
    // Arrays and objects keep at most this many entries (0: all).
    std::size_t max_entries;
};

json::value walk(const json::value& value, const WalkRule& rule);

// The one member rule of every walker. Counters are numbers and no secret,
// so a number under a key naming tokens in the plural ("input_tokens",
// "max_tokens") is kept, and so are the usage objects "tokens" and
// "tokenUsage"; everything else under a secret-like key is replaced.
json::value walk_member(std::string_view key, const json::value& value, const WalkRule& rule)
{
    if (!is_sensitive_key(key))
        return walk(value, rule);
    std::string normalized = normalize_secret_key(key);
    if (is_number(value) && secret_scan::is_counter_key(normalized))
        return value;
    if ((value.is_object() || value.is_array()) && (normalized == "tokens" || normalized == "tokenusage"))
        return walk(value, rule);
    return json::value(REDACTED);
}

json::value walk(const json::value& value, const WalkRule& rule)
{
    switch (value.kind()) {
    case json::kind::string: return walk_string(value.get_string(), rule.cut);
    case json::kind::array: {
        const auto& in = value.get_array();
        std::size_t count = rule.max_entries ? std::min(in.size(), rule.max_entries) : in.size();
        json::array out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(walk(in[i], rule));
        return out;
    }
    case json::kind::object: {
        const auto& in = value.get_object();
        json::object out;
        if (rule.max_entries && in.size() > rule.max_entries) {
            auto members = sorted_members(in);
            members.resize(rule.max_entries);
            out.reserve(members.size());
            for (const auto* m : members)
                out.emplace(m->key(), walk_member(m->key(), m->value(), rule));
        } else {
            out.reserve(in.size());
            for (const auto& m : in)
                out.emplace(m.key(), walk_member(m.key(), m.value(), rule));
        }
        return out;
    }
    default: return value;
    }
}

std::size_t string_size(std::string_view text)
{
    std::size_t size = 2;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (byte < 0x20)
            size += 6;
        else
            size += 1;
    }
    return size;
}

void add_size(const json::value& value, std::size_t limit, std::size_t& size)
{
    if (size > limit)
        return;
    switch (value.kind()) {
    case json::kind::null: size += 4; break;
    case json::kind::bool_: size += value.get_bool() ? 4 : 5; break;
    case json::kind::string: size += string_size(value.get_string()); break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: size += to_json_text(value).size(); break;
    case json::kind::array: {
        const auto& a = value.get_array();
        size += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const auto& e : a)
            add_size(e, limit, size);
        break;
    }
    case json::kind::object: {
        const auto& o = value.get_object();
        size += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& m : o) {
            size += string_size(m.key()) + 1;
            add_size(m.value(), limit, size);
        }
        break;
    }
    }
}

}  // namespace

json::value redact_canonical_value(const json::value& value) { return walk(value, WalkRule{StringCut::none, 0}); }

json::value redact_secret_values(const json::value& value) { return walk(value, WalkRule{StringCut::none, 0}); }

json::value redact_generic_value(const json::value& value) { return walk(value, WalkRule{StringCut::generic, 96}); }

json::value redact_claude_value(const json::value& value) { return walk(value, WalkRule{StringCut::generic, 0}); }

json::value sanitize_opencode_value(const json::value& value) { return walk(value, WalkRule{StringCut::opencode, 96}); }

std::size_t compact_json_size(const json::value& value, std::size_t limit)
{
    std::size_t size = 0;
    add_size(value, limit, size);
    return size > limit ? limit + 1 : size;
}

json::value cap_claude_value(json::value value)
{
    if (compact_json_size(value, CLAUDE_VALUE_CAP_BYTES) <= CLAUDE_VALUE_CAP_BYTES)
        return value;
    std::string text = to_json_text(value, JsonKeyOrder::sorted);
    return json::value(utf8_lossy(std::string_view(text).substr(0, CLAUDE_VALUE_CAP_BYTES)));
}

}  // namespace qm

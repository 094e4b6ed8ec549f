/*
 * Holds the rules that work on the application context: parsing its version, deciding whether a
 * page may call a command, finding a window's settings and overriding the updater's. A permission
 * check goes from the command name to its grants, then compares each grant's context, address and
 * labels with the caller through one glob matcher. Version parsing cuts the text from the back,
 * build metadata first, so that each remaining piece has a simple form. Only the updater overrides
 * change the context, and only its plugin settings.
 */
#include "platform/shell/app_context.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>

namespace qm::shell {

namespace {

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_numeric_identifier(std::string_view text)
{
    // "0" is accepted, "01" and an empty text are not.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether the next step would pass UINT64_MAX without computing it. With
        // 1844674407370955161 so far, a digit 5 just fits and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release
// carry no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('.', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return false;
        if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0')
            return false;
        if (end == std::string_view::npos)
            return true;
        // After a trailing dot `start` equals the text's size, so the next part is empty and "a."
        // is refused.
        start = end + 1;
    }
}

}  // namespace

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    auto error = [&] { return unexpected("invalid semantic version `" + std::string(text) + "`"); };
    SemanticVersion version;
    std::string_view rest = text;
    // Build metadata may contain hyphens, so it has to come off before the search for "-".
    // "1.2.3-rc.1+b-5" splits into "b-5", then "rc.1", then "1.2.3"; in the other order
    // "1.2.3+b-5" would be cut inside its metadata.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build_metadata = rest.substr(plus + 1);
        if (!valid_identifiers(version.build_metadata, false))
            return error();
        rest = rest.substr(0, plus);
    }
    // The first hyphen splits, so later ones stay part of the pre-release.
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        version.pre_release = rest.substr(minus + 1);
        if (!valid_identifiers(version.pre_release, true))
            return error();
        rest = rest.substr(0, minus);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return error();
        auto number = parse_numeric_identifier(rest.substr(0, dot));
        if (!number)
            return error();
        *parts[i] = *number;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return version;
}

bool glob_matches(std::string_view pattern, std::string_view text)
{
    // Iterative match with one backtrack point for the last `*`.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The `*` starts out covering nothing; its place and the text position are kept for a
            // retry.
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last `*` takes one more byte and matching resumes just after it.
            // For "a*c" against "abcc" it grows from nothing to "b" and then "bc", after which the
            // final "c" matches.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern may only be `*`, which matches the empty
    // rest.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const Grant& grant, const Caller& caller)
{
    // A local grant never serves a remote caller, nor a remote grant a local one.
    if (grant.context != caller.context)
        return false;
    if (grant.context == ExecutionContext::Remote && !glob_matches(grant.remote_url_pattern, caller.url))
        return false;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& pattern) { return glob_matches(pattern, label); });
    };
    // Either label is enough: a grant naming only windows covers every web view inside them. An
    // empty pattern list matches nothing, so a grant with both lists empty applies to no one.
    return any(grant.window_patterns, caller.window_label) || any(grant.webview_patterns, caller.webview_label);
}

bool some_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& grants, std::string_view command,
                        const Caller& caller)
{
    // The map's transparent comparison lets a string_view be looked up without building a string.
    auto it = grants.find(command);
    if (it == grants.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Grant& grant) { return grant_matches(grant, caller); });
}

}  // namespace

bool is_command_allowed(const Authority& authority, std::string_view command, const Caller& caller)
{
    // A command missing from the allowed map is refused, while one missing from the denied map is
    // simply not denied. A matching denial wins over any number of allowed grants.
    return some_grant_matches(authority.allowed, command, caller) &&
           !some_grant_matches(authority.denied, command, caller);
}

const WindowConfig* AppConfig::window(std::string_view label) const
{
    // The first entry with the label wins. The pointer refers into `windows` and holds only while
    // that vector is unchanged.
    for (const auto& entry : windows)
        if (entry.label == label)
            return &entry;
    return nullptr;
}

void apply_updater_overrides(ApplicationContext& context, std::optional<std::string_view> endpoint,
                             std::optional<std::string_view> pubkey)
{
    // Plugin settings that are not a JSON object are left alone, and the overrides are then
    // dropped.
    auto* plugins = context.config.plugins.if_object();
    if (!plugins)
        return;
    // Indexing inserts a null when "updater" is missing; that, like any other value that is not an
    // object, is replaced by an empty object so the settings can be stored.
    auto& updater = (*plugins)["updater"];
    if (!updater.is_object())
        updater = boost::json::object();
    auto& settings = updater.as_object();
    if (endpoint && !endpoint->empty())
        settings["endpoints"] = boost::json::array{boost::json::string(*endpoint)};
    if (pubkey && !pubkey->empty())
        settings["pubkey"] = boost::json::string(*pubkey);
}

void apply_updater_overrides_from_environment(ApplicationContext& context)
{
    auto read = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        // The view points into the environment itself, which is enough because the values are
        // copied into the JSON before the call below returns.
        return std::string_view(value);
    };
    apply_updater_overrides(context, read("QUILLMARROW_UPDATE_ENDPOINT"), read("QUILLMARROW_UPDATE_PUBKEY"));
}

}  // namespace qm::shell

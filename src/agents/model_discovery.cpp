/*
 * Finds out which models an agent program offers and always answers with a catalog, even if it is
 * an empty one. An agent with a probe is asked first through a short message exchange; if that
 * yields nothing, its listing command is run, stripped of terminal escapes, split into lines and
 * parsed by the shape the agent's facts name. Candidates from both routes pass through
 * normalize_model_ids, which trims, checks, removes duplicates and caps. When neither route
 * delivers, the catalog's state and detail text tell the user why.
 */
#include "agents/model_discovery.h"
#include "common/json/json_access.h"

#include "agents/agent_detection.h"
#include "agents/agent_facts.h"
#include "agents/agent_probe.h"
#include "agents/cli_output.h"
#include "common/ascii.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "process/process.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace qm {

namespace {

constexpr std::size_t MAX_MODEL_ID_BYTES = 200;
constexpr std::size_t MAX_DETAIL_CHARACTERS = 2000;
constexpr std::size_t MAX_LISTING_CHARACTERS = 4 * 1024 * 1024;
// With 200 models asked for per page this allows 32 * 200 = 6,400 entries, above the cap of 4,096
// models.
constexpr std::size_t MAX_CODEX_PAGES = 32;

constexpr std::string_view NOT_LOADED_DETAIL =
    "The CLI model catalog could not be loaded. Check CLI sign-in and version, then refresh. You can still enter a "
    "model ID or use CLI default.";
constexpr std::string_view MANUAL_DETAIL =
    "This CLI accepts a model ID but does not expose a stable machine-readable model catalog.";
constexpr std::string_view CONFIGURED_DETAIL = "This adapter uses the model configured inside the CLI.";

// An absent "hidden", or one that is not a boolean, counts as visible.
bool is_hidden(const boost::json::object& object)
{
    const auto* hidden = object.if_contains("hidden");
    return hidden && hidden->is_bool() && hidden->get_bool();
}

// The candidates that `candidate` takes from the first 4,096 objects of an
// array, normalised.
template <class Candidate>
std::vector<std::string> listed_model_ids(const boost::json::value& items, Candidate candidate)
{
    const auto* array = items.if_array();
    if (!array)
        return {};
    std::vector<std::string> candidates;
    // The cap counts array slots, so entries that are skipped use it up as well.
    auto count = std::min(array->size(), MAX_MODELS);
    for (std::size_t index = 0; index < count; ++index)
        if (const auto* object = (*array)[index].if_object())
            if (auto text = candidate(*object))
                candidates.push_back(std::move(*text));
    return normalize_model_ids(candidates);
}

bool has_white_space(std::string_view text)
{
    // The call in the condition sets `size` before the loop's increment uses it; `size` must not
    // be read earlier.
    for (std::size_t index = 0, size = 0; index < text.size(); index += size)
        if (is_unicode_white_space(decode_code_point(text, index, size)))
            return true;
    return false;
}

// Splits at any run of Unicode white space: " a\tb  c" gives "a", "b" and "c". The parts are views
// into `line` and last no longer than its text.
std::vector<std::string_view> tokens(std::string_view line)
{
    std::vector<std::string_view> parts;
    std::size_t index = 0;
    while (index < line.size()) {
        std::size_t size = 0;
        while (index < line.size() && is_unicode_white_space(decode_code_point(line, index, size)))
            index += size;
        auto start = index;
        while (index < line.size() && !is_unicode_white_space(decode_code_point(line, index, size)))
            index += size;
        // Trailing white space leaves an empty range here, which must not become a token.
        if (index > start)
            parts.push_back(line.substr(start, index - start));
    }
    return parts;
}

// Normalises the candidates itself, so callers may pass raw ones, and marks the result as ready.
// The list can still be empty.
ModelCatalog catalog_from_cli(AgentKind agent, std::string_view detail, const std::vector<std::string>& candidates,
                              std::string refreshed_at)
{
    return ModelCatalog{agent,
                        std::string(first_characters(detail, MAX_DETAIL_CHARACTERS)),
                        normalize_model_ids(candidates),
                        std::move(refreshed_at),
                        ModelCatalogSource::cli,
                        ModelCatalogState::ready};
}

// The caller chooses the state, which separates a failed lookup from an agent whose models are
// typed in by hand.
ModelCatalog catalog_without_models(AgentKind agent, std::string_view detail, std::string refreshed_at,
                                    ModelCatalogState state)
{
    return ModelCatalog{agent,
                        std::string(first_characters(detail, MAX_DETAIL_CHARACTERS)),
                        {},
                        std::move(refreshed_at),
                        ModelCatalogSource::manual,
                        state};
}

boost::json::object client_info() { return boost::json::object{{"name", "quillmarrow-models"}, {"version", "1.0"}}; }

// Opens with a handshake and then pages through the list. Any broken step gives no result at all
// instead of a partial list, so that the caller can fall back to the listing command.
std::optional<std::vector<std::string>> codex_conversation(AgentProbeSession& session)
{
    if (!send_probe_request(session, 1, "initialize", boost::json::object{{"clientInfo", client_info()}}))
        return std::nullopt;
    // A notification without an id, so no answer is awaited. It has to follow the answer to
    // "initialize" and precede the first list request.
    if (!write_probe_message(session,
                             boost::json::object{{"method", "initialized"}, {"params", boost::json::object{}}}))
        return std::nullopt;
    std::vector<std::string> models;
    std::set<std::string> used_cursors;
    // A null cursor asks for the first page.
    boost::json::value cursor = nullptr;
    // Id 1 belongs to "initialize", so the pages use 2 to 33, a new id for each request.
    for (std::uint64_t id = 2; id < 2 + MAX_CODEX_PAGES; ++id) {
        boost::json::object params{{"limit", 200}, {"includeHidden", false}, {"cursor", cursor}};
        auto result = send_probe_request(session, id, "model/list", std::move(params));
        if (!result)
            return std::nullopt;
        const auto* data = json_access::array_member(*result, "data");
        if (!data)
            return std::nullopt;
        auto page = collect_model_ids(*data, "model", false);
        models.insert(models.end(), page.begin(), page.end());
        const auto* next = result->get_object().if_contains("nextCursor");
        // The regular end: no further cursor. Pages are normalised together, which also removes a
        // model repeated across pages.
        if (!next || next->is_null())
            return normalize_model_ids(models);
        if (!next->is_string())
            return std::nullopt;
        std::string text(next->get_string());
        // A cursor seen before would send the loop round the same pages, so it ends the
        // conversation.
        if (!used_cursors.insert(text).second)
            return std::nullopt;
        cursor = boost::json::value(text);
    }
    // Reached when the last permitted page still names a next one; the list is then incomplete and
    // not used.
    return std::nullopt;
}

// Uses one control request; the models arrive as part of the answer to its "initialize".
std::optional<std::vector<std::string>> claude_conversation(AgentProbeSession& session)
{
    boost::json::object request{{"subtype", "initialize"},
                                {"hooks", boost::json::object{}},
                                {"agents", boost::json::object{}}};
    boost::json::object message{{"type", "control_request"}, {"request_id", "models"}, {"request", std::move(request)}};
    if (!write_probe_message(session, message))
        return std::nullopt;
    // Waits for the id sent above as "request_id"; the two strings must stay equal.
    auto response = await_probe_response(session, boost::json::value("models"), ProbeMatch::control);
    if (!response)
        return std::nullopt;
    const auto* models = json_access::array_member(*response, "models");
    if (!models)
        return std::nullopt;
    return claude_model_ids(*models);
}

// Needs no handshake: the first request already asks for the models.
std::optional<std::vector<std::string>> copilot_conversation(AgentProbeSession& session)
{
    auto result = send_probe_request(session, 1, "models.list", boost::json::object{});
    if (!result)
        return std::nullopt;
    const auto* models = json_access::array_member(*result, "models");
    if (!models)
        return std::nullopt;
    return collect_model_ids(*models, "id", false);
}

// The models come with the answer to "session/new", so a session has to be opened in `directory`
// just to read them.
std::optional<std::vector<std::string>> cline_conversation(AgentProbeSession& session,
                                                           const std::filesystem::path& directory)
{
    boost::json::object initialize{{"protocolVersion", 1},
                                   {"clientCapabilities", boost::json::object{}},
                                   {"clientInfo", client_info()}};
    if (!send_probe_request(session, 1, "initialize", std::move(initialize)))
        return std::nullopt;
    auto cwd = directory.string();
    // A path can hold arbitrary bytes, but a JSON string has to be valid UTF-8.
    if (!is_valid_utf8(cwd))
        return std::nullopt;
    auto result = send_probe_request(session, 2, "session/new",
                                     boost::json::object{{"cwd", cwd}, {"mcpServers", boost::json::array{}}});
    if (!result || !result->is_object())
        return std::nullopt;
    const auto* models = result->get_object().if_contains("models");
    if (!models)
        return std::nullopt;
    const auto* available = json_access::array_member(*models, "availableModels");
    if (!available)
        return std::nullopt;
    return collect_model_ids(*available, "modelId", false);
}

std::vector<std::string> listing_arguments(AgentKind agent, bool refresh)
{
    const auto& discovery = agent_facts(agent).discovery;
    return fill_template(refresh ? discovery.refresh_listing : discovery.listing, {});
}

// Takes lines that consist of a single id with a slash in it; headings and prose fall out because
// they contain white space or no slash.
std::vector<std::string> path_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> candidates;
    for (const auto& raw : lines) {
        auto line = trim(raw);
        // Three bytes is the shortest useful form, as in "a/b".
        if (line.size() < 3 || line.size() > MAX_MODEL_ID_BYTES || line.find('/') == std::string_view::npos ||
            has_white_space(line) || !is_valid_model_id(line))
            continue;
        // Duplicates are dropped here so that the cap counts distinct ids.
        if (std::find(candidates.begin(), candidates.end(), line) != candidates.end())
            continue;
        candidates.emplace_back(line);
        if (candidates.size() == MAX_MODELS)
            break;
    }
    // Sorted after the cap, so it is the first ids in output order that are kept, not the first in
    // the alphabet.
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

// Skips lines that are not JSON objects, such as log output. The first object with a "models"
// member decides, even if it yields no ids. An entry with provider "a" and id "b" becomes "a/b".
std::vector<std::string> json_lines(const std::vector<std::string>& lines)
{
    for (const auto& raw : lines) {
        boost::system::error_code error;
        auto value = boost::json::parse(trim(raw), error);
        if (error || !value.is_object())
            continue;
        if (const auto* models = value.get_object().if_contains("models"))
            return collect_model_ids(*models, "id", true);
    }
    return {};
}

// Reads the listings that need a heading or columns to tell models from other text. The result is
// raw: it can hold duplicates and invalid ids, which normalize_model_ids removes later.
std::vector<std::string> section_lines(ModelListingParser shape, const std::vector<std::string>& lines)
{
    std::vector<std::string> candidates;
    bool in_list = false;
    for (const auto& raw : lines) {
        auto line = trim(raw);
        auto lowered = ascii_lower(line);
        // This line follows the models in the two-space shape, and its words must not be read as
        // columns.
        if (shape == ModelListingParser::two_space_columns && lowered.starts_with("pass the full id"))
            break;
        if (lowered.starts_with("available models")) {
            in_list = true;
            continue;
        }
        // In this shape the table's header row can open the list as well; it is skipped so that it
        // does not become a model.
        if (shape == ModelListingParser::provider_columns && lowered.starts_with("provider") &&
            lowered.find("model") != std::string::npos) {
            in_list = true;
            continue;
        }
        auto parts = tokens(line);
        std::optional<std::string> candidate;
        switch (shape) {
        case ModelListingParser::dash_described:
            if (in_list)
                if (auto dash = line.find(" - "); dash != std::string_view::npos)
                    candidate = std::string(line.substr(0, dash));
            break;
        case ModelListingParser::bulleted:
            // Takes the word after the bullet: "* m-1 (default)" gives "m-1".
            if (in_list && parts.size() >= 2 && (parts[0] == "-" || parts[0] == "*"))
                candidate = std::string(parts[1]);
            break;
        case ModelListingParser::tab_separated:
            // The tab alone marks a model line, so no heading is required: "m-1\tFast" gives
            // "m-1".
            if (auto tab = line.find('\t'); tab != std::string_view::npos)
                candidate = std::string(line.substr(0, tab));
            break;
        case ModelListingParser::two_space_columns:
            // Two spaces after the first word tell a column from a sentence: "m-1  Fast" is taken,
            // "Use m-1" is not.
            if (in_list && parts.size() >= 2 && line.substr(parts[0].size()).starts_with("  "))
                candidate = std::string(parts[0]);
            break;
        case ModelListingParser::provider_columns:
            // Needs at least four columns and joins the first two: "acme m-1 128K yes" gives
            // "acme/m-1".
            if (in_list && parts.size() >= 4)
                candidate = std::string(parts[0]) + "/" + std::string(parts[1]);
            break;
        default: break;
        }
        if (candidate) {
            candidates.push_back(std::move(*candidate));
            // Counts raw candidates, so duplicates use up the cap in this parser.
            if (candidates.size() == MAX_MODELS)
                break;
        }
    }
    return candidates;
}

// Collects the first word of each line below the heading. Text before it is ignored, and the
// heading has to match exactly, including case and colon.
std::vector<std::string> help_section(const std::vector<std::string>& lines)
{
    std::vector<std::string> candidates;
    bool in_list = false;
    for (const auto& raw : lines) {
        auto line = trim(raw);
        if (!in_list) {
            in_list = line == "Available Models:";
            continue;
        }
        if (line.empty())
            continue;
        // Another line ending in a colon closes the list only once a model has been found; "Model
        // details:" closes it at once.
        if (line == "Model details:" || (!candidates.empty() && line.ends_with(':')))
            break;
        auto parts = tokens(line);
        if (parts.empty() || !is_valid_model_id(parts[0]))
            continue;
        if (std::find(candidates.begin(), candidates.end(), parts[0]) != candidates.end())
            continue;
        candidates.emplace_back(parts[0]);
        if (candidates.size() == MAX_MODELS)
            break;
    }
    return candidates;
}

// Cuts the output to its limit before stripping and splitting, which bounds the work. The result
// always has at least one line, and text that ends with a newline gives a last empty one.
std::vector<std::string> listing_lines(std::string_view output)
{
    auto text = strip_terminal_escapes(first_characters(output, MAX_LISTING_CHARACTERS));
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (true) {
        auto newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        // The carriage return goes only when it stands before a newline: "a\r\nb" gives "a" and
        // "b", while one at the very end of the text stays.
        if (newline != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (newline == std::string_view::npos)
            return lines;
        rest.remove_prefix(newline + 1);
    }
}

}  // namespace

// Gives none both when the program cannot be started and when the run fails.
std::optional<std::string> run_model_listing_command(const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& directory)
{
    auto run = run_agent_program(executable, arguments, directory, MODEL_LISTING_TIMEOUT, MODEL_LISTING_CAPTURE_LIMIT);
    if (!run)
        return std::nullopt;
    auto& output = *run;
    // Truncated output is refused, since it could end in the middle of an id or lack models.
    if (!output || output->truncated)
        return std::nullopt;
    return std::move(output->stdout_text);
}

// Judges the trimmed text, so surrounding white space is allowed here and callers have to trim
// before they store the id. The limit counts bytes, not characters.
bool is_valid_model_id(std::string_view text)
{
    auto id = trim(text);
    return !id.empty() && id.size() <= MAX_MODEL_ID_BYTES && !has_white_space(id) && has_no_control_characters(id);
}

// Keeps the order of first appearance: " a ", "b c", "a" gives just "a", as the second holds a
// space and the third is a duplicate.
std::vector<std::string> normalize_model_ids(const std::vector<std::string>& candidates)
{
    std::vector<std::string> models;
    std::set<std::string_view> seen;
    for (const auto& candidate : candidates) {
        auto id = trim(candidate);
        if (!is_valid_model_id(id) || seen.contains(id))
            continue;
        // The set must view the candidates' text, which stays put during the loop; strings in
        // `models` can move when the vector grows and would leave dangling views.
        seen.insert(id);
        models.emplace_back(id);
        if (models.size() == MAX_MODELS)
            break;
    }
    return models;
}

// Takes the string under `key` from each visible entry; entries of another form are skipped
// without failing the whole list.
std::vector<std::string> collect_model_ids(const boost::json::value& items, std::string_view key, bool provider_prefix)
{
    return listed_model_ids(items, [&](const boost::json::object& object) -> std::optional<std::string> {
        if (is_hidden(object))
            return std::nullopt;
        const auto* value = object.if_contains(key);
        if (!value || !value->is_string())
            return std::nullopt;
        if (!provider_prefix)
            return std::string(value->get_string());
        const auto* provider = object.if_contains("provider");
        // With a prefix required, an entry without a provider is left out instead of being listed
        // under its bare id.
        if (!provider || !provider->is_string())
            return std::nullopt;
        return std::string(provider->get_string()) + "/" + std::string(value->get_string());
    });
}

std::vector<std::string> claude_model_ids(const boost::json::value& items)
{
    return listed_model_ids(items, [](const boost::json::object& object) -> std::optional<std::string> {
        const auto* value = object.if_contains("value");
        // The "default" entry is a choice the CLI makes, not a model id, so it is not listed.
        if (!value || !value->is_string() || value->get_string() == "default" || is_hidden(object))
            return std::nullopt;
        std::string text(value->get_string());
        const auto* resolved = object.if_contains("resolvedModel");
        // A plain value gives way to the model it resolves to: "x" with resolvedModel "x-1" is
        // listed as "x-1". A value with a bracket, such as "x[y]", is kept as written.
        if (text.find('[') == std::string::npos && resolved && resolved->is_string())
            return std::string(resolved->get_string());
        return text;
    });
}

// Copies the text without its escape sequences, whole characters at a time where something is
// dropped, so valid UTF-8 stays valid.
std::string strip_terminal_escapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        if (text[index] != '\x1b') {
            out.push_back(text[index++]);
            continue;
        }
        ++index;
        // An escape character at the very end has nothing after it and is simply dropped.
        if (index >= text.size())
            break;
        if (text[index] == '[') {
            // The bracket itself (0x5B) lies in the range of closing characters below, so it must
            // be stepped over first or every sequence would end at once.
            ++index;
            while (index < text.size()) {
                std::size_t size = 0;
                auto c = decode_code_point(text, index, size);
                index += size;
                // Parameters come before a closing character from 0x40 to 0x7E: in "\x1b[1;32mok"
                // the "m" ends the sequence and "ok" remains. A sequence that never closes takes
                // the rest of the text with it.
                if (c >= 0x40 && c <= 0x7E)
                    break;
            }
            continue;
        }
        std::size_t size = 0;
        // Other escapes lose the one character that follows. Decoding it finds its full length, so
        // no stray continuation bytes are left.
        decode_code_point(text, index, size);
        index += size;
    }
    return out;
}

std::vector<std::string> parse_model_listing(AgentKind agent, const std::vector<std::string>& lines)
{
    const auto shape = agent_facts(agent).discovery.parser;
    switch (shape) {
    case ModelListingParser::path_lines: return path_lines(lines);
    case ModelListingParser::json_lines: return json_lines(lines);
    case ModelListingParser::help_section: return help_section(lines);
    // The remaining shapes share one parser, which needs to know which of them it reads; a shape
    // it does not handle yields no candidates.
    default: return section_lines(shape, lines);
    }
}

// `refresh` changes the listing command's arguments and the detail text only; the probe runs the
// same way either way. `refreshed_at` is moved only in statements that return, so it is still
// intact when one route falls through to the next.
ModelCatalog discover_agent_models(AgentKind agent, const std::optional<std::string>& executable,
                                   const std::filesystem::path& directory, bool refresh, std::string refreshed_at,
                                   std::chrono::milliseconds probe_deadline)
{
    const auto& discovery = agent_facts(agent).discovery;
    if (executable) {
        if (discovery.probe != ModelProbe::none) {
            auto framing = discovery.content_length_framing ? ProbeFraming::content_length : ProbeFraming::lines;
            if (auto command = agent_program_command(*executable, fill_template(discovery.probe_arguments, {}))) {
                if (auto session = start_agent_probe(*command, directory, framing, probe_deadline)) {
                    std::optional<std::vector<std::string>> models;
                    switch (discovery.probe) {
                    case ModelProbe::codex_app_server: models = codex_conversation(*session); break;
                    case ModelProbe::claude_stream: models = claude_conversation(*session); break;
                    case ModelProbe::copilot_rpc: models = copilot_conversation(*session); break;
                    default: models = cline_conversation(*session, directory); break;
                    }
                    // Stopped before the result is looked at, so the program is ended after a
                    // failed conversation as well.
                    stop_agent_probe(std::move(session));
                    // An answer with no models still counts here and gives a ready but empty
                    // catalog. A failed conversation goes on to the listing command.
                    if (models)
                        return catalog_from_cli(agent, discovery.listing_detail, *models, std::move(refreshed_at));
                }
            }
        }
        if (discovery.parser != ModelListingParser::none) {
            if (auto output = run_model_listing_command(*executable, listing_arguments(agent, refresh), directory)) {
                auto candidates = parse_model_listing(agent, listing_lines(*output));
                // Tested after normalising, since candidates may all be invalid. Unlike a probe, a
                // listing without a usable id counts as not loaded.
                if (!normalize_model_ids(candidates).empty())
                    return catalog_from_cli(agent, refresh ? discovery.refresh_detail : discovery.listing_detail,
                                            candidates, std::move(refreshed_at));
            }
        }
    }
    // Comes before the other fallbacks because for such an agent typing in a model would have no
    // effect, whether or not the program was found.
    if (!agent_cli_capabilities(agent).model_selection)
        return catalog_without_models(agent, CONFIGURED_DETAIL, std::move(refreshed_at),
                                      ModelCatalogState::unavailable);
    // A program was given but delivered no list, so the user is told to check it. Without a
    // program nothing was tried, and the answer below just leaves the id to be entered by hand.
    if (executable)
        return catalog_without_models(agent, NOT_LOADED_DETAIL, std::move(refreshed_at),
                                      ModelCatalogState::unavailable);
    return catalog_without_models(agent, MANUAL_DETAIL, std::move(refreshed_at), ModelCatalogState::manual);
}

}  // namespace qm

/*
 * Asks the configured model servers which models they serve and merges the answers with the user's
 * own lists. diagnose_providers refuses an overlong request; diagnose_local_providers then takes
 * the providers one after another through diagnose_provider, which looks up the key, requests the
 * model list and, for Ollama, sends further requests for context sizes. A provider that fails
 * still yields an entry, marked unavailable and carrying the configured models, so the result has
 * one entry per provider in the order of the request. No state is kept between calls.
 */
#include "integrations/provider_diagnostics.h"

#include "common/ascii.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "integrations/integration_errors.h"
#include "integrations/integration_services.h"
#include "integrations/usage_limits.h"
#include "platform/http/http_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

namespace qm {

namespace {

constexpr std::size_t PROVIDER_LIMIT = 16;
constexpr std::size_t LIST_ELEMENT_LIMIT = 128;
constexpr std::size_t CONFIGURED_MODEL_LIMIT = 128;
// An Ollama model costs a request of its own, sent one after another, so this bounds how many a
// single provider can cause. Models past the limit keep what the model list said about them.
constexpr std::size_t SHOW_REQUEST_LIMIT = 24;
constexpr std::size_t DETAIL_LIMIT = 240;

struct KeyState {
    std::string state;
    std::optional<std::string> key;
};

// A blank or absent name gives "not-required"; a name that is refused, unset, empty or not valid
// UTF-8 in its value gives "missing". Neither stops the diagnosis: the request then goes out
// without a key.
KeyState api_key_state(const std::optional<std::string>& variable)
{
    auto name = variable ? trim(*variable) : std::string_view();
    if (name.empty())
        return {"not-required", std::nullopt};
    // Only a variable that looks like a provider key is read: the request
    // must not be able to send any other part of the environment away.
    if (!is_provider_key_variable(name))
        return {"missing", std::nullopt};
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value || !is_valid_utf8(value))
        return {"missing", std::nullopt};
    return {"available", std::string(value)};
}

// Boost.JSON parses an integer to int64 when it fits and to uint64 above that, so both are looked
// at. Zero, negative numbers and doubles give none: 8192 is taken, 8192.0 is not.
std::optional<std::int64_t> positive_whole_number(const boost::json::value* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_int64() && value->get_int64() > 0)
        return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) && value->get_uint64() > 0)
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

std::optional<std::int64_t> whole_number(const boost::json::value& value)
{
    if (value.is_int64())
        return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    return std::nullopt;
}

// Builds and sends one request. When the key is withheld because the address is neither https nor
// loopback, the request still goes out without it, so a server that insists on a key shows up
// through its status code.
Result<HttpResponse, HttpFailure> send(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& body, const KeyState& key,
                                       const IntegrationSettings& settings)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.ca_bundle = settings.ca_bundle;
    if (body) {
        request.body = body;
        request.headers.emplace_back("content-type", "application/json");
    }
    // A key goes only where no one on the way can read it.
    if (key.key && (ascii_lower(url.substr(0, 8)) == "https://" || is_loopback_url(url)))
        request.headers.emplace_back("Authorization", "Bearer " + *key.key);
    return send_http_request(request);
}

// Reads "models" for Ollama and "data" otherwise. A body that is not JSON or lacks the list gives
// an empty result, which the caller does not treat as a failure. Collecting in a map drops
// repeated ids, the first one winning, and returns the models in id order.
std::vector<ProviderModelDiagnostic> reported_models(const std::string& body, bool ollama)
{
    boost::system::error_code error;
    auto parsed = boost::json::parse(body, error);
    std::map<std::string, ProviderModelDiagnostic> by_id;
    const auto* object = error ? nullptr : parsed.if_object();
    const auto* list = object ? object->if_contains(ollama ? "models" : "data") : nullptr;
    if (!list || !list->is_array())
        return {};
    // Counts elements before they are checked, so malformed ones use up the limit too.
    std::size_t seen = 0;
    for (const auto& element : list->get_array()) {
        if (seen++ == LIST_ELEMENT_LIMIT)
            break;
        const auto* model = element.if_object();
        if (!model)
            continue;
        const boost::json::value* id_value = nullptr;
        if (ollama) {
            id_value = model->if_contains("name");
            if (!id_value)
                id_value = model->if_contains("model");
        } else {
            id_value = model->if_contains("id");
        }
        if (!id_value || !id_value->is_string())
            continue;
        auto id = std::string(trim(std::string_view(id_value->get_string())));
        if (id.empty() || by_id.contains(id))
            continue;
        ProviderModelDiagnostic entry;
        entry.id = id;
        const auto* context = model->if_contains("context_window");
        if (!context)
            context = model->if_contains("context_length");
        entry.context_window = positive_whole_number(context);
        const auto* name = model->if_contains("name");
        entry.name = !ollama && name && name->is_string() ? std::string(name->get_string()) : id;
        entry.capabilities = {"chat"};
        by_id.emplace(std::move(id), std::move(entry));
    }
    std::vector<ProviderModelDiagnostic> models;
    for (auto& [id, model] : by_id)
        models.push_back(std::move(model));
    return models;
}

// The largest "…context_length" of the model's information, or none.
void read_ollama_context(ProviderModelDiagnostic& model, const std::string& base, const KeyState& key,
                         const IntegrationSettings& settings)
{
    boost::json::object body;
    body["model"] = model.id;
    // A failed or unreadable answer returns early and leaves the model as the list described it; a
    // missing context size does not fail the provider.
    auto response = read_usage_http_response(send("POST", base + "/api/show", boost::json::serialize(body), key,
                                                  settings),
                                             std::chrono::system_clock::now());
    if (!response || response->status < 200 || response->status > 299)
        return;
    boost::system::error_code error;
    auto parsed = boost::json::parse(response->body, error);
    const auto* object = error ? nullptr : parsed.if_object();
    const auto* info = object ? object->if_contains("model_info") : nullptr;
    if (!info || !info->is_object())
        return;
    // The member name begins with the model's architecture, as in "llama.context_length", so the
    // ending is matched. With 4096 and 8192 present, 8192 is kept.
    std::optional<std::int64_t> largest;
    for (const auto& member : info->get_object())
        if (std::string_view(member.key()).ends_with("context_length"))
            if (auto number = whole_number(member.value()); number && (!largest || *number > *largest))
                largest = number;
    // Replaces what the model list gave, with none if no member matched.
    model.context_window = largest;
}

ProviderDiagnostic diagnose_provider(const LocalProviderConfig& provider, const IntegrationSettings& settings)
{
    ProviderDiagnostic entry;
    entry.checked_at = now_rfc3339();
    // Steady, so that a change of the wall clock cannot distort the latency, which includes the
    // extra Ollama requests.
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    auto key = api_key_state(provider.api_key_environment);
    entry.api_key_state = key.state;
    entry.id = provider.id;
    entry.kind = provider.kind;
    entry.name = provider.name;
    // Finishes the entry for an early return. The configured models stand in for the served ones,
    // so the user's list does not vanish while the server is down.
    auto failed = [&](std::string detail) {
        entry.state = "unavailable";
        entry.detail = diagnostic_detail_text(detail);
        entry.model_details = provider.models;
        entry.models.clear();
        for (const auto& model : provider.models)
            entry.models.push_back(model.id);
        entry.latency_ms = elapsed();
        return entry;
    };

    std::string base(trim(provider.base_url));
    auto scheme = ascii_lower(base.substr(0, 8));
    if (!scheme.starts_with("https://") && !scheme.starts_with("http://"))
        return failed("Provider URL must use http or https.");
    bool ollama = provider.kind == "ollama";
    // The path is appended to the address as given, so for the OpenAI style a version part must
    // already be in it: "/v1" leads to "/v1/models".
    auto response = read_usage_http_response(send("GET", base + (ollama ? "/api/tags" : "/models"), std::nullopt, key,
                                                  settings),
                                             std::chrono::system_clock::now());
    if (!response)
        return failed("Provider could not be reached.");
    if (response->status < 200 || response->status > 299)
        return failed("Provider returned HTTP " + std::to_string(response->status) + ".");

    auto models = reported_models(response->body, ollama);
    if (ollama)
        for (std::size_t i = 0; i < models.size() && i < SHOW_REQUEST_LIMIT; ++i)
            read_ollama_context(models[i], base, key, settings);
    // A reported model wins over a configured one with the same id. The search covers the growing
    // list, so an id configured twice is added once. Models already known count towards the limit
    // as well.
    std::size_t configured = 0;
    for (const auto& model : provider.models) {
        if (configured++ == CONFIGURED_MODEL_LIMIT)
            break;
        bool known = std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.id == model.id; });
        if (!known)
            models.push_back(model);
    }
    // The configured models were appended behind the reported ones. Sorting before the ids are
    // copied keeps entry.models and entry.model_details in the same order.
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& model : models)
        entry.models.push_back(model.id);
    entry.state = "ready";
    // Still reads models, so it has to come before the move below.
    entry.detail = diagnostic_detail_text(models.empty() ? "Connected, but no models were returned."
                                                         : "Provider is ready.");
    entry.model_details = std::move(models);
    entry.latency_ms = elapsed();
    return entry;
}

}  // namespace

bool is_provider_key_variable(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name.starts_with("QUILLMARROW_"))
        return false;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
        return false;
    return name.ends_with("_KEY") || name.ends_with("_TOKEN");
}

bool is_loopback_url(std::string_view url)
{
    // The URL is parsed rather than searched, so a user part such as "localhost@" before another
    // host does not count as the host. Text that does not parse is not loopback, and over plain
    // http the key then stays back.
    auto parsed = boost::urls::parse_absolute_uri(url);
    // Boost.URL 1.81 reads "http://127.0.0.1.example.com" as the host
    // 127.0.0.1 and the path ".example.com"; a path must start with "/".
    if (!parsed || (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')))
        return false;
    auto host = ascii_lower(std::string(parsed->encoded_host()));
    if (host == "localhost" || host == "[::1]")
        return true;
    // Exactly four decimal parts, the first 127.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // "127.1" has two parts and is refused. The checks for emptiness, length and digits come
    // before std::stoi, which throws on text without a number.
    return parts.size() == 4 && parts[0] == "127" && std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
               return !p.empty() && p.size() <= 3 &&
                      std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      std::stoi(p) <= 255;
           });
}

std::string diagnostic_detail_text(std::string_view text)
{
    std::string detail(text);
    std::replace_if(
        detail.begin(), detail.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    detail.resize(utf8_prefix(detail, DETAIL_LIMIT).size());
    return detail;
}

std::vector<ProviderDiagnostic> diagnose_local_providers(const std::vector<LocalProviderConfig>& providers,
                                                         const IntegrationSettings& settings)
{
    std::vector<ProviderDiagnostic> entries;
    for (const auto& provider : providers)
        entries.push_back(diagnose_provider(provider, settings));
    return entries;
}

// Exactly 16 providers are accepted; 17 refuse the whole request before anything is sent. The
// limit is enforced here, not in diagnose_local_providers.
Result<std::vector<ProviderDiagnostic>, CommandError> diagnose_providers(IntegrationServices& services,
                                                                         const DiagnoseProvidersRequest& request)
{
    if (request.providers.size() > PROVIDER_LIMIT)
        return tl::unexpected(INTEGRATION_INVALID_ARGUMENT);
    return diagnose_local_providers(request.providers, services.settings());
}

}  // namespace qm

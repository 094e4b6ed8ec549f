#pragma once
// Checks the local or self-hosted model providers the user configured (an
// Ollama server, or any server with an OpenAI-style model list): whether
// each answers, how long it took, whether its key is present, and which
// models it serves merged with the configured ones.

#include "common/command_error.h"
#include "common/result.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class IntegrationServices;
struct IntegrationSettings;

struct ProviderModelDiagnostic {
    std::vector<std::string> capabilities;
    std::optional<std::int64_t> context_window;
    std::string id;
    std::string name;
    friend bool operator==(const ProviderModelDiagnostic&, const ProviderModelDiagnostic&) = default;
};
BOOST_DESCRIBE_STRUCT(ProviderModelDiagnostic, (), (capabilities, context_window, id, name))

struct LocalProviderConfig {
    std::optional<std::string> api_key_environment;
    std::string base_url;
    bool enabled = false;
    std::string id;
    std::string kind;
    std::vector<ProviderModelDiagnostic> models;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(LocalProviderConfig, (), (api_key_environment, base_url, enabled, id, kind, models, name))

struct DiagnoseProvidersRequest {
    std::vector<LocalProviderConfig> providers;
};
BOOST_DESCRIBE_STRUCT(DiagnoseProvidersRequest, (), (providers))

struct ProviderDiagnostic {
    std::string api_key_state;
    std::string checked_at;
    std::string detail;
    std::string id;
    std::string kind;
    std::uint64_t latency_ms = 0;
    std::vector<ProviderModelDiagnostic> model_details;
    std::vector<std::string> models;
    std::string name;
    std::string state;
};
BOOST_DESCRIBE_STRUCT(ProviderDiagnostic, (),
                      (api_key_state, checked_at, detail, id, kind, latency_ms, model_details, models, name, state))

// A variable name that may hold a provider's key: upper-case ASCII letters,
// digits and "_", ending in "_KEY" or "_TOKEN", and none of the
// application's own QUILLMARROW_ settings.
bool is_provider_key_variable(std::string_view name);

// Whether a URL's host is the loopback interface (127.0.0.0/8, ::1,
// localhost).
bool is_loopback_url(std::string_view url);

// Carriage returns, line feeds and tabs as spaces; at most 240 bytes, cut
// on a character boundary.
std::string diagnostic_detail_text(std::string_view text);

std::vector<ProviderDiagnostic> diagnose_local_providers(const std::vector<LocalProviderConfig>& providers,
                                                         const IntegrationSettings& settings);

Result<std::vector<ProviderDiagnostic>, CommandError> diagnose_providers(IntegrationServices& services,
                                                                         const DiagnoseProvidersRequest& request);

}  // namespace qm

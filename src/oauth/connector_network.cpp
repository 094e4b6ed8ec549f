// Where connector requests may go besides the public internet: nowhere in
// the application; in a test build (QM_CONNECTOR_TEST_HOOKS) a loopback
// server with a test CA. This file alone is compiled twice, so that no
// other code differs between the two builds.
#include "oauth/connector_http.h"

#ifdef QM_CONNECTOR_TEST_HOOKS
#include <cstdlib>
#endif

namespace qm {

ConnectorNetworkOverrides connector_network_overrides()
{
    ConnectorNetworkOverrides overrides;
#ifdef QM_CONNECTOR_TEST_HOOKS
    if (const char* ca = std::getenv("QUILLMARROW_TEST_CONNECTOR_CA"); ca && *ca)
        overrides.ca_bundle = ca;
    auto entries = [](const char* name, std::vector<std::string>& out) {
        const char* text = std::getenv(name);
        std::string_view rest(text ? text : "");
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (auto entry = rest.substr(0, comma); !entry.empty())
                out.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    };
    entries("QUILLMARROW_TEST_CONNECTOR_RESOLVE", overrides.resolve);
    entries("QUILLMARROW_TEST_CONNECTOR_CONNECT_TO", overrides.connect_to);
#endif
    return overrides;
}

}  // namespace qm

#pragma once
// Connecting a remote plugin with OAuth run by the application, and removing
// a plugin connection with the revocation of its tokens. Both fail with the
// message itself and answer with the connectors snapshot.

#include "common/json/record.h"
#include "common/result.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "platform/keychain/keychain.h"
#include "plugins/command_checks.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qm {

class ApplicationState;
class Database;

struct ConnectRemotePluginOAuthRequest {
    std::string id;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
};
BOOST_DESCRIBE_STRUCT(ConnectRemotePluginOAuthRequest, (), (id, client_id, client_secret))
template <>
struct RecordTraits<ConnectRemotePluginOAuthRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// Opens the authorization page in the user's browser; false when it could
// not be opened.
using OpenPage = std::function<bool(const std::string& url)>;

// The whole flow: discovery, registration when no client id was given, the
// browser and the loopback redirect (up to 300 s), the code exchange, the
// keychain item and the row.
Result<ConnectorsSnapshot, std::string> connect_remote_plugin_oauth(Database& database, const Keychain& keychain,
                                                                    const ConnectRemotePluginOAuthRequest& request,
                                                                    const OpenPage& open_page);

// Revokes what can be revoked (best effort), deletes the keychain item, then
// the bindings and the row.
Result<ConnectorsSnapshot, std::string> remove_plugin_connection(Database& database, const Keychain& keychain,
                                                                 const IdRequest& request);

Result<ConnectorsSnapshot, std::string> connect_remote_plugin_oauth_command(
    ApplicationState& state, const ConnectRemotePluginOAuthRequest& request);
Result<ConnectorsSnapshot, std::string> remove_plugin(ApplicationState& state, const IdRequest& request);

}  // namespace qm

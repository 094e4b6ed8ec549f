/*
 * Gathers the stored connectors data into one value that commands can answer with. The lists are
 * read from the database one after another, and the first failure ends the load with its message.
 * On the way, each plugin connection gets its health worked out again from the keychain and a note
 * from its own data. The two reply functions are wrappers round that load, one of them taking the
 * database and keychain from the application state.
 */
#include "connectors_snapshot/connectors_snapshot.h"

#include "app_state/application_state.h"
#include "common/json/record.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_servers.h"
#include "plugins/plugin_store.h"
#include "storage/storage_error.h"

#include <boost/json/value.hpp>

namespace qm {

namespace {

// Health as the snapshot shows it: each rule that applies and fails gives
// "error"; cheap tests come before any keychain read.
std::string shown_health(const Keychain& keychain, const PluginConnection& connection)
{
    // Without an "authMode" entry the mode stays empty and matches neither mode rule below.
    const bool has_mode = connection.configuration.contains("authMode");
    const auto mode = has_mode ? plugin_auth_mode(connection) : std::string();
    bool failed = false;
    if (mode == "bearer" && !bearer_token_stored(keychain, connection))
        failed = true;
    // Once a rule has failed, the later ones are skipped along with their readiness checks. If
    // none fails, the stored health is shown unchanged.
    if (!failed && connection.plugin_id == "youtube" && !youtube_connection_ready(keychain, connection))
        failed = true;
    if (!failed && connection.plugin_id == "gmail" && !gmail_connection_ready(keychain, connection))
        failed = true;
    if (!failed && connection.transport == "http" && mode == "quillmarrow-oauth" &&
        !remote_oauth_connection_ready(keychain, connection))
        failed = true;
    return failed ? std::string("error") : connection.health;
}

}  // namespace

Result<ConnectorsSnapshot, std::string> load_connectors_snapshot(Database& database, const Keychain& keychain)
{
    auto message = [](const StorageError& error) { return storage_failure_sentence(error, "connectors"); };
    ConnectorsSnapshot snapshot;
    snapshot.plugins = TRY(load_plugin_connections(database).map_error(message));
    for (auto& connection : snapshot.plugins) {
        // Changes only the copy inside the snapshot; nothing is written back to the database.
        connection.health = shown_health(keychain, connection);
        connection.left_out_note = connector_left_out_note(connection);
    }
    snapshot.skills = TRY(load_skills(database).map_error(message));
    snapshot.bindings = TRY(load_capability_bindings(database).map_error(message));
    snapshot.selections = TRY(load_capability_selections(database).map_error(message));
    snapshot.routines = TRY(load_routines(database).map_error(message));
    snapshot.routine_runs = TRY(load_routine_runs(database, std::nullopt).map_error(message));
    // This read gives a plain value and has no failure to pass on, unlike the lists above.
    snapshot.background_runner_enabled = read_background_runner_enabled(database);
    return snapshot;
}

ConnectorReply connectors_snapshot_reply(Database& database, const Keychain& keychain)
{
    return load_connectors_snapshot(database, keychain);
}

ConnectorReply connectors_snapshot_reply(const ApplicationState& state)
{
    return connectors_snapshot_reply(state.database(), keychain_in(state.data_directory()));
}

}  // namespace qm

/*
 * Checks and stores changes to plugin connections, the chosen YouTube channel, launch at login and
 * capability bindings, and answers each with a connectors snapshot taken after the change. A
 * request is checked first, then compared with stored rows where the change depends on them.
 * Credentials and the login item are changed before the database is written, while a thread's
 * runtime is reloaded after it. TRY leaves a handler at the first failure, with storage and
 * keychain errors already turned into the sentence the caller gets.
 */
#include "connector_commands/connector_commands.h"

#include "app_state/application_state.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "platform/autostart/autostart.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"
#include "runs/run_records.h"
#include "storage/runtime_meta.h"
#include "storage/storage_error.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace qm {

namespace {

// Also the opening of the refusal that configuration_refusal builds, where the trouble with a
// remote address may follow it.
constexpr const char* PLUGIN_CONFIGURATION_INVALID = "The plugin configuration is invalid.";
constexpr const char* PLUGIN_CREDENTIAL_INVALID = "The plugin credential is invalid.";
constexpr const char* BEARER_TOKEN_REQUIRED = "Enter the API key or bearer token required by this provider.";
constexpr const char* CHANNEL_SELECTION_INVALID = "The YouTube channel selection is invalid.";
constexpr const char* YOUTUBE_CONNECTION_GONE = "The YouTube connection no longer exists.";
constexpr const char* CHANNEL_SELECTION_UNAVAILABLE = "The YouTube channel selection is unavailable.";
constexpr const char* CHANNEL_UNAVAILABLE = "The selected YouTube channel is unavailable.";
constexpr const char* STARTUP_ADD_FAILED = "Quillmarrow could not be added to startup.";
constexpr const char* STARTUP_REMOVE_FAILED = "Quillmarrow could not be removed from startup.";
constexpr const char* ASSIGNMENT_INVALID = "The capability assignment is invalid.";
constexpr const char* THREAD_ASSIGNMENT_INVALID = "The thread capability assignment is invalid.";
constexpr const char* THREAD_GONE = "The thread no longer exists.";
constexpr const char* THREAD_TURN_ACTIVE =
    "Wait for the active thread turn to finish or stop it before changing skills and plugins.";
constexpr const char* THREAD_RELOAD_FAILED = "The thread runtime could not reload its skills and plugins.";
constexpr const char* CAPABILITIES_NOT_LOADED = "Capabilities could not be loaded.";

// Counted in bytes on the credential as sent, before any trimming: 2,048 pass and 2,049 are
// refused.
constexpr std::size_t MAX_SAVED_CREDENTIAL = 2'048;
constexpr auto RELOAD_LIMIT = std::chrono::seconds(5);

// The size is written out, so keep it equal to the number of kinds: a spare element would be an
// empty string, and an empty target_kind would then be accepted.
constexpr std::array<std::string_view, 7> TARGET_KINDS{"task",    "agent",    "swarm",           "thread",
                                                       "routine", "terminal", "workspace-preset"};

std::string storage_message(const StorageError& error) { return storage_failure_sentence(error, "connectors"); }

// Gives a storage result the string error the handlers return, so TRY can pass it straight on; a
// loaded value goes through unchanged.
template <class T>
Result<T, std::string> from_storage(Result<T, StorageError> result)
{
    return std::move(result).map_error(storage_message);
}

Keychain keychain_of(const ApplicationState& state) { return keychain_in(state.data_directory()); }

// The match is exact and case-sensitive: "ask" passes, "Ask" does not.
bool is_tool_policy(std::string_view policy) { return policy == "allow" || policy == "ask" || policy == "deny"; }

// The configuration rules of each transport.
bool valid_configuration(const std::string& transport, const boost::json::value& value)
{
    // save_plugin later calls get_object() on this same value without asking again, so anything
    // but an object has to be refused here.
    if (!value.is_object())
        return false;
    const auto& configuration = value.get_object();
    // Refuses keys outside the list but does not ask for those in it; required keys are tested
    // separately.
    auto only = [&](std::initializer_list<std::string_view> keys) {
        return std::all_of(configuration.begin(), configuration.end(), [&](const auto& member) {
            return std::find(keys.begin(), keys.end(), std::string_view(member.key())) != keys.end();
        });
    };
    if (transport == "stdio") {
        const auto* command = configuration.if_contains("command");
        if (!only({"command", "args"}) || !command || !command->is_string() ||
            !valid_text_field(command->get_string(), 1, 4'096))
            return false;
        // args must be present even when there are none: a command with "args": [] passes, the
        // command alone fails. Up to 128 arguments are taken, and one may be an empty string.
        const auto* args = configuration.if_contains("args");
        if (!args || !args->is_array() || args->get_array().size() > 128)
            return false;
        return std::all_of(args->get_array().begin(), args->get_array().end(), [](const boost::json::value& arg) {
            return arg.is_string() && arg.get_string().size() <= 4'096 && !has_nul_or_line_break(arg.get_string());
        });
    }
    if (transport == "http") {
        const auto* url = configuration.if_contains("url");
        if (!url || !url->is_string() || !only({"url", "authMode"}))
            return false;
        // authMode may be left out, but once present it must be one of these strings; a null is
        // refused.
        if (const auto* mode = configuration.if_contains("authMode")) {
            static constexpr std::string_view MODES[] = {"none", "oauth", "bearer", "quillmarrow-oauth"};
            if (!mode->is_string() ||
                std::find(std::begin(MODES), std::end(MODES), std::string_view(mode->get_string())) == std::end(MODES))
                return false;
        }
        return is_valid_connection_url(url->get_string());
    }
    // save_plugin lets only "builtin" get this far, and it takes no settings: {} passes, any key
    // fails.
    return configuration.empty();
}

// The refusal of a save; a remote server's address says what is wrong with it.
std::string configuration_refusal(const SavePluginRequest& request)
{
    // save_plugin returns this for whichever of its first checks failed, a bad name included. The
    // address problem is added only when an http request has one, so a bad name with a good
    // address gets the bare sentence.
    std::string refusal = PLUGIN_CONFIGURATION_INVALID;
    // The configuration may be refused just because it is no object, hence if_object() and the
    // null checks.
    const auto* configuration = request.configuration.if_object();
    const auto* url = configuration ? configuration->if_contains("url") : nullptr;
    if (request.transport == "http" && url && url->is_string())
        if (auto problem = connection_url_problem(url->get_string()))
            refusal += " " + *problem;
    return refusal;
}

}  // namespace

ConnectorReply connector_snapshot_command(ApplicationState& state)
{
    // An exception from the snapshot ends here: its text goes to the log and the caller gets one
    // fixed sentence.
    try {
        return connectors_snapshot_reply(state);
    } catch (...) {
        log::error("plugins", "the connectors snapshot failed: " + log::current_exception_text());
        return tl::unexpected(std::string(CAPABILITIES_NOT_LOADED));
    }
}

ConnectorReply save_plugin(ApplicationState& state, const SavePluginRequest& request)
{
    auto fail = [](const char* message) -> ConnectorReply { return tl::unexpected(std::string(message)); };
    // The transport is checked before valid_configuration, which treats every name other than
    // "stdio" and "http" as builtin; in the other order an unknown transport with {} would get
    // through that call.
    if ((request.id && !is_uuid_text(*request.id)) || !valid_text_field(request.plugin_id, 1, 120) ||
        !valid_text_field(request.name, 1, 100) ||
        (request.transport != "http" && request.transport != "stdio" && request.transport != "builtin") ||
        !is_tool_policy(request.tool_policy) || request.description.size() > 500 ||
        !valid_configuration(request.transport, request.configuration))
        return tl::unexpected(configuration_refusal(request));
    if (request.credential) {
        // The interface shows the one sentence as it comes; why is logged.
        if (request.credential->size() > MAX_SAVED_CREDENTIAL) {
            log::warnf("a plugin credential of {} bytes was refused: at most {} are kept", request.credential->size(),
                       MAX_SAVED_CREDENTIAL);
            return fail(PLUGIN_CREDENTIAL_INVALID);
        }
        // A credential that is sent is checked whatever the mode, even if the mode then stores
        // none. Trimming serves only this test for blanks; the text is stored as it came.
        if (trim(*request.credential).empty() || has_nul_or_line_break(*request.credential))
            return fail(PLUGIN_CREDENTIAL_INVALID);
    }
    PluginConnection connection;
    // The configuration has to be in place before plugin_auth_mode reads the connection; the other
    // fields are filled in further down.
    connection.configuration = request.configuration.get_object();
    const auto mode = plugin_auth_mode(connection);
    // Taken once, so a new row has the same created_at and updated_at.
    const auto now = capability_timestamp();

    auto connections = TRY(from_storage(load_plugin_connections(state.database())));
    // Stays empty for a new connection and also for an id with no stored row. In the second case
    // the row is saved as new under the id that was sent.
    std::optional<PluginConnection> existing;
    if (request.id)
        for (auto& stored : connections)
            if (stored.id == *request.id)
                existing = std::move(stored);
    if (request.id) {
        connection.id = *request.id;
    } else {
        // The id is settled before the keychain is touched, because the credential is filed under
        // it.
        auto id = new_uuid_v4();
        if (!id)
            return fail(CREDENTIAL_STORAGE_ERROR);
        connection.id = id->hyphenated();
    }

    const auto keychain = keychain_of(state);
    auto credential_message = [](const CredentialError& error) { return error.message; };
    // The keychain follows the mode before the row is written: a save cut
    // off between the two leaves the earlier row without the token the user
    // took away (it asks for one again), never a token that a later bearer
    // save would silently bring back.
    if (mode == "bearer") {
        if (request.credential) {
            TRY(write_plugin_credential(keychain, connection.id, *request.credential).map_error(credential_message));
        } else {
            // Without a new token, a bearer save is accepted only if the connection exists and the
            // keychain still holds its token. The value read below is not used; only its presence
            // counts.
            if (!existing)
                return fail(BEARER_TOKEN_REQUIRED);
            auto stored = TRY(read_plugin_credential(keychain, connection.id).map_error(credential_message));
            if (!stored)
                return fail(BEARER_TOKEN_REQUIRED);
        }
    } else if (auth_mode_keeps_no_credential(mode)) {
        // Modes that are neither bearer nor in this group leave the keychain as it is, and a
        // credential sent with them is not stored.
        TRY(delete_plugin_credential(keychain, connection.id).map_error(credential_message));
    }

    // The row is built from the request, not merged with the stored one: an edit carries over only
    // the id and created_at, and the configuration is replaced whole.
    connection.plugin_id = request.plugin_id;
    connection.name = std::string(trim(request.name));
    connection.description = std::string(trim(request.description));
    connection.transport = request.transport;
    connection.connected = request.connected;
    connection.enabled = request.enabled;
    connection.health = request.connected ? "configured" : "disconnected";
    connection.tool_policy = request.tool_policy;
    connection.created_at = existing ? existing->created_at : now;
    connection.updated_at = now;
    TRY(from_storage(save_plugin_connection(state.database(), connection)));
    return connectors_snapshot_reply(state);
}

ConnectorReply select_youtube_channel(ApplicationState& state, const SelectChannelRequest& request)
{
    auto fail = [](const char* message) -> ConnectorReply { return tl::unexpected(std::string(message)); };
    if (!is_uuid_text(request.id) || !valid_youtube_channel_id(request.channel_id) ||
        !is_tool_policy(request.tool_policy))
        return fail(CHANNEL_SELECTION_INVALID);
    auto connections = TRY(from_storage(load_plugin_connections(state.database())));
    // Both the id and the plugin must match, so the id of another plugin's connection is answered
    // as a missing YouTube connection.
    auto found = std::find_if(connections.begin(), connections.end(), [&](const PluginConnection& connection) {
        return connection.id == request.id && connection.plugin_id == "youtube";
    });
    if (found == connections.end())
        return fail(YOUTUBE_CONNECTION_GONE);
    auto& connection = *found;
    // The choice is limited to the channels already stored with the connection; the request brings
    // only an id to look up among them.
    const auto* channels = connection.configuration.if_contains("channels");
    if (!channels || !channels->is_array())
        return fail(CHANNEL_SELECTION_UNAVAILABLE);
    const boost::json::object* chosen = nullptr;
    for (const auto& channel : channels->get_array()) {
        // Entries that are not objects or have no string id are passed over, and the first match
        // wins.
        const auto* object = channel.if_object();
        const auto* id = object ? object->if_contains("id") : nullptr;
        if (id && id->is_string() && id->get_string() == request.channel_id) {
            chosen = object;
            break;
        }
    }
    if (!chosen)
        return fail(CHANNEL_UNAVAILABLE);
    // A missing key becomes null instead of being skipped. Switching from a channel with a handle
    // to one without therefore stores a null channelHandle, not the earlier channel's.
    auto member = [&](const char* key) {
        const auto* value = chosen->if_contains(key);
        return value ? *value : boost::json::value(nullptr);
    };
    // All four values are copied before the configuration is written, because chosen points inside
    // that same configuration.
    boost::json::value id = member("id"), title = member("title"), handle = member("handle"),
                       thumbnail = member("thumbnailUrl");
    connection.configuration["channelId"] = std::move(id);
    connection.configuration["channelTitle"] = std::move(title);
    connection.configuration["channelHandle"] = std::move(handle);
    connection.configuration["channelThumbnailUrl"] = std::move(thumbnail);
    connection.tool_policy = request.tool_policy;
    connection.updated_at = capability_timestamp();
    TRY(from_storage(save_plugin_connection(state.database(), connection)));
    return connectors_snapshot_reply(state);
}

ConnectorReply set_background_runner(ApplicationState& state, const BackgroundRequest& request)
{
    const auto environment = xdg::current_xdg_environment();
    // The two are opposites: for enabled = true, change adds the login item and undo removes it.
    auto change = request.enabled ? &enable_launch_at_login : &disable_launch_at_login;
    auto undo = request.enabled ? &disable_launch_at_login : &enable_launch_at_login;
    if (auto changed = change(environment); !changed) {
        log::warn("plugins", "the login item could not be changed: " + changed.error());
        return tl::unexpected(std::string(request.enabled ? STARTUP_ADD_FAILED : STARTUP_REMOVE_FAILED));
    }
    auto stored = write_runtime_meta(state.database(), runtime_meta_keys::BACKGROUND_RUNNER_ENABLED,
                                     request.enabled ? "true" : "false");
    if (!stored) {
        // The setting was not stored, so the login item is turned back to keep the two in step. If
        // that fails too it is only logged, and the caller still gets the storage error.
        if (auto undone = undo(environment); !undone)
            log::warn("plugins", "the login item could not be restored: " + undone.error());
        return tl::unexpected(storage_message(stored.error()));
    }
    // Set last, so the flag in memory changes only after the login item and the stored setting
    // both have.
    state.set_background_runner_enabled(request.enabled);
    return connectors_snapshot_reply(state);
}

ConnectorReply save_bindings(ThreadServices& threads, const SaveBindingsRequest& request)
{
    auto fail = [](const char* message) -> ConnectorReply { return tl::unexpected(std::string(message)); };
    if (std::find(TARGET_KINDS.begin(), TARGET_KINDS.end(), request.target_kind) == TARGET_KINDS.end() ||
        !valid_text_field(request.target_id, 1, 200) || !valid_id_list(request.skill_ids) ||
        !valid_id_list(request.plugin_ids))
        return fail(ASSIGNMENT_INVALID);
    const bool thread = request.target_kind == "thread";
    if (thread) {
        // Other kinds take any valid text of up to 200 as their id, but a thread's must be a UUID,
        // as it is looked up next.
        if (!is_uuid_text(request.target_id))
            return fail(THREAD_ASSIGNMENT_INVALID);
        // TRY handles a failed read; an empty result means the read worked and there is no such
        // thread.
        auto loaded = TRY(from_storage(load_workspace_thread(threads.database(), request.target_id)));
        if (!loaded)
            return fail(THREAD_GONE);
        // These three states count as an active turn. The test comes before the write, so a
        // refused request leaves the bindings untouched.
        auto status = loaded->status;
        if (status == WorkspaceThreadStatus::starting || status == WorkspaceThreadStatus::running ||
            status == WorkspaceThreadStatus::waiting_input)
            return fail(THREAD_TURN_ACTIVE);
    }
    TRY(from_storage(save_capability_bindings(threads.database(), request.target_kind, request.target_id,
                                              request.skill_ids, request.plugin_ids)));
    if (thread) {
        // With no dispatcher there is nothing to reload and the save succeeds. When a reload
        // fails, the error is returned but the bindings written above stay stored.
        if (auto dispatcher = threads.dispatcher()) {
            if (auto reloaded = dispatcher->reload_thread_capabilities(request.target_id, RELOAD_LIMIT); !reloaded) {
                log::warn("plugins", "a thread runtime did not reload its capabilities: " + reloaded.error());
                return fail(THREAD_RELOAD_FAILED);
            }
        }
    }
    return connectors_snapshot_reply(threads.application());
}

}  // namespace qm

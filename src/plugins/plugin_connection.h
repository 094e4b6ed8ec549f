#pragma once
// A plugin connection: one tool server the user added (a local program, a
// remote HTTP server, or the built-in Gmail or YouTube connector), as stored
// in `plugin_connections`. Its secrets live in its keychain item, never here.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct PluginConnection {
    // A UUID text; the keychain item is named after it.
    std::string id;
    // The tool server's package id; "gmail" and "youtube" for the built-ins.
    std::string plugin_id;
    std::string name;
    std::string description;
    // "stdio", "http" or "builtin".
    std::string transport;
    // The stored configuration object (`authMode`, `url`, `command`, `args`,
    // `permissionPack`, `channelId`, …); stored text that is not a JSON
    // object reads as an empty one.
    boost::json::object configuration;
    bool connected = false;
    bool enabled = true;
    // "disconnected", "configured", "connected" or "ready"; "error" only ever
    // shows in the connectors snapshot.
    std::string health = "disconnected";
    // "allow", "ask" or "deny".
    std::string tool_policy = "ask";
    std::string created_at;
    std::string updated_at;
    // Why agents are never offered it (connector_left_out_note); only ever
    // set in the connectors snapshot, never stored.
    std::optional<std::string> left_out_note;
};
BOOST_DESCRIBE_STRUCT(PluginConnection, (),
                      (id, plugin_id, name, description, transport, configuration, connected, enabled, health,
                       tool_policy, created_at, updated_at, left_out_note))

// The configuration's `authMode` when it is a string, else "none".
std::string plugin_auth_mode(const PluginConnection& connection);

// Modes "none" and "oauth": a connection in them keeps no keychain item (a
// save deletes it), so an item found for it is a leftover.
bool auth_mode_keeps_no_credential(std::string_view mode);

}  // namespace qm

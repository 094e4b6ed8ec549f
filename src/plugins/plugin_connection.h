#pragma once
// A stored connector: a plugin connection row as the agents read it.

#include <boost/json/object.hpp>

#include <string>

namespace qm {

struct PluginConnection {
    std::string id;
    // Sanitized into the connector's tool-server name.
    std::string plugin_id;
    std::string name;
    // "stdio" or "http".
    std::string transport;
    // The stored configuration object: `authMode`, `url`, ….
    boost::json::object configuration;
    bool connected = false;
    bool enabled = false;
    // "allow", "ask" or "deny".
    std::string tool_policy;
};

}  // namespace qm

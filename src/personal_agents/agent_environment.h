#pragma once
// What the personal-agent operations take from the rest of the application
// besides their service: the data directory, the user's skills and
// connectors, the application's own executable and the browser broker.
// Each is a small interface so that the stores behind it can change.

#include "common/result.h"
#include "plugins/plugin_connection.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Database;

struct AgentSkill {
    std::string id;
    std::string name;
    std::string description;
    std::int64_t version = 0;
    // The current version's Markdown.
    std::string content;
    bool enabled = false;
};

// The skills and connectors an agent may be given.
class CapabilityCatalog {
public:
    virtual ~CapabilityCatalog() = default;
    // Every skill, by name without regard to case; the error is for the log.
    virtual Result<std::vector<AgentSkill>, std::string> load_skills() = 0;
    // Every connection, by name without regard to case.
    virtual Result<std::vector<PluginConnection>, std::string> load_plugin_connections() = 0;
};

// The catalogue over the application's store.
std::shared_ptr<CapabilityCatalog> stored_capability_catalog(std::shared_ptr<Database> database);

// What an agent's browser view shows: its address and a JPEG of it.
struct AgentBrowserView {
    std::string url;
    std::string image_base64;
};

struct AgentEnvironment {
    std::filesystem::path data_directory;
    std::shared_ptr<CapabilityCatalog> capabilities;
    // The application's own executable, which the runtimes start as the
    // browser and agent tool servers.
    std::function<std::optional<std::filesystem::path>()> executable;
    // Set while a browser broker runs: registers a session rooted at the
    // folder (an error text on failure), and closes it again.
    std::function<Result<void, std::string>(const std::string& session_id, const std::filesystem::path& root)>
        register_browser_session;
    std::function<void(const std::string& session_id)> close_browser_session;
    // Set while browser views exist: what the live view of a browser session
    // shows, none when the session has no live view; the error is a
    // sentence for the user.
    std::function<Result<std::optional<AgentBrowserView>, std::string>(const std::string& session_id)>
        capture_browser_view;
};

}  // namespace qm

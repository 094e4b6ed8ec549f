#pragma once
// The tool servers that a side-mode process runs. Each belongs to the
// subsystem of its feature; until that subsystem provides it, the function
// here ends the server at once without serving (see the .cpp), so an agent
// that starts one sees its input closed instead of a hung process.

#include "browser/browser_tool_server.h"
#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

struct YoutubeToolServerOptions {
    std::string connection_id;    // the argument's text, not a reformatted UUID
    std::string channel_id;
    std::string permission_pack;  // "upload", "manage", "revenue" or "analytics"
    std::filesystem::path root;   // canonical, an existing directory

    friend bool operator==(const YoutubeToolServerOptions&, const YoutubeToolServerOptions&) = default;
};

// Personal agents' tools, relayed to the running application.
void run_personal_agent_tool_server();
// The tools of one connected YouTube channel.
void run_youtube_tool_server(const YoutubeToolServerOptions& options);
// Gmail's tools for one connection; an error text for standard error.
Result<void, std::string> run_gmail_mcp_server(const std::string& connection, const std::string& permission);
// Relays a remote tool server; `endpoint` is present for the bearer variant.
Result<void, std::string> run_remote_mcp_proxy(const std::string& connection,
                                               const std::optional<std::string>& endpoint);

}  // namespace qm

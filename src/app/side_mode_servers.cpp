// Stand-ins for the tool servers of later subsystems. When a subsystem
// provides its server, it removes the matching function here.

#include "app/side_mode_servers.h"

namespace qm {

void run_browser_tool_server() {}

void run_youtube_tool_server(const YoutubeToolServerOptions&) {}

Result<void, std::string> run_gmail_mcp_server(const std::string&, const std::string&)
{
    return unexpected(std::string("This build does not include the Gmail tool server."));
}

Result<void, std::string> run_remote_mcp_proxy(const std::string&, const std::optional<std::string>&)
{
    return unexpected(std::string("This build does not include the remote tool-server proxy."));
}

}  // namespace qm

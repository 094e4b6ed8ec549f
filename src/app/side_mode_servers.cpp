// Stand-ins for the tool servers of later subsystems. When a subsystem
// provides its server, it removes the matching function here.

#include "app/side_mode_servers.h"

#include "common/log.h"
#include "platform/paths/data_directory.h"
#include "platform/xdg/application_directories.h"
#include "plugins/remote_relay.h"

#include <cstdio>

namespace qm {


void run_youtube_tool_server(const YoutubeToolServerOptions&) {}

Result<void, std::string> run_gmail_mcp_server(const std::string&, const std::string&)
{
    return unexpected(std::string("This build does not include the Gmail tool server."));
}

Result<void, std::string> run_remote_mcp_proxy(const std::string& connection,
                                               const std::optional<std::string>& endpoint)
{
    // Standard error carries only the final failure line; causes go to the
    // log file.
    if (auto directory = xdg::application_log_directory(xdg::current_xdg_environment()))
        (void)log::open_log_file(*directory);
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return unexpected(std::string("Quillmarrow could not access secure credential storage."));
    if (!endpoint)
        return run_remote_oauth_relay({connection, *data_directory}, stdin, stdout);
    return run_remote_bearer_relay({connection, *endpoint, *data_directory}, stdin, stdout);
}

}  // namespace qm

// Stand-ins for the tool servers of later subsystems. When a subsystem
// provides its server, it removes the matching function here.

#include "app/side_mode_servers.h"

#include "common/log.h"
#include "google/gmail_relay.h"
#include "google/youtube_tool_server.h"
#include "platform/paths/data_directory.h"
#include "platform/xdg/application_directories.h"
#include "plugins/remote_relay.h"

#include <cstdio>
#include <unistd.h>

namespace qm {

void run_youtube_tool_server(const YoutubeToolServerOptions& options)
{
    // Nothing is written anywhere when start-up fails: the agent sees the
    // server end.
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return;
    run_youtube_mcp_server({options.connection_id, options.channel_id, options.permission_pack, options.root},
                           *data_directory, STDIN_FILENO, STDOUT_FILENO);
}

Result<void, std::string> run_gmail_mcp_server(const std::string& connection, const std::string& permission)
{
    if (auto directory = xdg::application_log_directory(xdg::current_xdg_environment()))
        (void)log::open_log_file(*directory);
    auto data_directory = choose_data_directory(current_data_directory_environment());
    if (!data_directory)
        return unexpected(std::string("Quillmarrow could not access secure credential storage."));
    return run_gmail_mcp_relay({connection, permission, *data_directory}, stdin, stdout);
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

// The remote relays of a test build: the side modes' argument shapes, and
// the connector test hooks that let them reach a loopback server with a
// test CA. Never part of the application's executable.
#include "common/log.h"
#include "plugins/connector_arguments.h"
#include "plugins/remote_relay.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* data = std::getenv("QUILLMARROW_DATA_DIR");
    if (!data || argc < 4 || std::string(argv[2]) != "--connection")
        return 0;
    // As in the application: standard error carries only the final line.
    (void)qm::log::open_log_file(std::filesystem::path(data) / "logs");
    qm::Result<void, std::string> relayed;
    if (argc == 4 && std::string(argv[1]) == "--quillmarrow-remote-oauth-mcp") {
        relayed = qm::run_remote_oauth_relay({argv[3], data}, stdin, stdout);
    } else if (argc == 6 && std::string(argv[1]) == "--quillmarrow-remote-bearer-mcp" &&
               std::string(argv[4]) == "--endpoint") {
        auto endpoint = qm::parse_public_https_url(argv[5]);
        if (!endpoint)
            return 0;
        relayed = qm::run_remote_bearer_relay({argv[3], *endpoint, data}, stdin, stdout);
    } else {
        return 0;
    }
    if (!relayed)
        std::fprintf(stderr, "Quillmarrow remote OAuth MCP: %s\n", relayed.error().c_str());
    return 0;
}

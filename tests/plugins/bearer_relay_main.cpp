// The bearer relay of a test build: the side mode's argument shape, and
// test hooks that let it reach a loopback server with a test CA. Never part
// of the application's executable.
#include "plugins/connector_arguments.h"
#include "plugins/remote_relay.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6 || std::string(argv[1]) != "--quillmarrow-remote-bearer-mcp" ||
        std::string(argv[2]) != "--connection" || std::string(argv[4]) != "--endpoint")
        return 0;
    auto endpoint = qm::parse_public_https_url(argv[5]);
    const char* data = std::getenv("QUILLMARROW_DATA_DIR");
    if (!endpoint || !data)
        return 0;
    auto relayed = qm::run_remote_bearer_relay({argv[3], *endpoint, data}, stdin, stdout);
    if (!relayed)
        std::fprintf(stderr, "Quillmarrow remote OAuth MCP: %s\n", relayed.error().c_str());
    return 0;
}

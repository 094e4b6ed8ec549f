#pragma once
// A machine with fake Hermes Agent and Goose programs. Neither runtime can
// be installed here (Hermes Agent is a Python package with model providers,
// Goose a native program that needs a provider sign-in), so both are the
// ACP agent of tests/fixtures/personal_agents/fake_acp_agent.mjs, written
// with the official ACP SDK and run with the machine's node. The SDK comes
// from the npm cache that scripts/setup-npm.sh fills.

#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qm::testing {

inline std::filesystem::path acp_sdk_modules()
{
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    std::filesystem::path base = configured ? std::filesystem::path(configured)
                                            : std::filesystem::path(std::getenv("HOME")) / ".cache" / "quillmarrow-npm";
    return base / "acp-sdk" / "node_modules";
}

// The MCP SDK package, whose client the fake runtime uses to call the tools.
inline std::filesystem::path mcp_sdk_package()
{
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    std::filesystem::path base = configured ? std::filesystem::path(configured)
                                            : std::filesystem::path(std::getenv("HOME")) / ".cache" / "quillmarrow-npm";
    return base / "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
}

inline std::filesystem::path find_on_path(const std::string& name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        auto entry = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entry.empty() && std::filesystem::exists(std::filesystem::path(entry) / name))
            return std::filesystem::path(entry) / name;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return name;
}

struct FakeRuntimes {
    TempDir root;
    std::filesystem::path bin = root / "bin";
    std::filesystem::path home = root / "home";
    std::filesystem::path agent = root / "agent";
    // Read before a test replaces HOME.
    std::string mcp_sdk = mcp_sdk_package().string();

    FakeRuntimes()
    {
        namespace fs = std::filesystem;
        fs::create_directories(bin);
        fs::create_directories(home);
        fs::create_directories(agent);
        // Node resolves the SDK from the script's own folder.
        fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "personal_agents" / "fake_acp_agent.mjs",
                      agent / "fake_acp_agent.mjs");
        fs::create_directory_symlink(acp_sdk_modules(), agent / "node_modules");
        auto node = find_on_path("node");
        for (const char* name : {"hermes", "goose"}) {
            auto program = bin / name;
            std::ofstream(program) << "#!/bin/sh\nexec " << node.string() << " "
                                   << (agent / "fake_acp_agent.mjs").string() << " \"$@\"\n";
            ::chmod(program.c_str(), 0755);
        }
    }

    // PATH with the fakes first, a HOME of their own, and where the MCP SDK is.
    std::map<std::string, std::string> environment() const
    {
        return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}, {"QM_MCP_SDK_DIR", mcp_sdk}};
    }
};

}  // namespace qm::testing

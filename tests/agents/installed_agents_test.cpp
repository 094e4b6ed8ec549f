// Our version and help parsing against the real agent programs, where they
// are installed: on PATH, or in the folder named by
// QUILLMARROW_REAL_AGENTS_DIR (for example an npm prefix's node_modules/.bin).
// Skipped for every program that is absent; only --version and the help are
// run, nothing that needs an account or the network.

#include "agents/agent_detection.h"
#include "agents/agent_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

std::optional<std::string> installed(const AgentCliAdapter& adapter)
{
    if (const char* folder = std::getenv("QUILLMARROW_REAL_AGENTS_DIR")) {
        auto path = std::filesystem::path(folder) / std::string(adapter.executable);
        if (std::filesystem::exists(path))
            return path.string();
    }
    return find_executable_on_path(adapter.executable);
}

class InstalledAgent : public ::testing::TestWithParam<AgentKind> {};

TEST_P(InstalledAgent, VersionAndHelpReadAsTheAdapterExpects)
{
    const auto& adapter = agent_cli_adapter(GetParam());
    auto executable = installed(adapter);
    if (!executable)
        GTEST_SKIP() << adapter.display_name << " is not installed";
    auto directory = std::filesystem::temp_directory_path();
    auto version_output = run_cli_probe(*executable, {"--version"}, directory);
    std::vector<std::string> help_arguments(adapter.help_arguments.begin(), adapter.help_arguments.end());
    auto help_output = run_cli_probe(*executable, help_arguments, directory);
    ASSERT_TRUE(version_output && help_output);

    auto version = parse_cli_version(clean_cli_output(*version_output));
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->find_first_of("0123456789") != std::string::npos) << *version;
    auto diagnostic = diagnose_agent(adapter, "2026-01-01T00:00:00.000Z", true, version_output, help_output);
    RecordProperty("version", *version);
    RecordProperty("detail", diagnostic.detail);
    EXPECT_EQ(diagnostic.compatibility,
              adapter.support == AdapterSupport::supported ? AgentCompatibility::ready : AgentCompatibility::unknown)
        << diagnostic.detail;
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledAgent,
                         ::testing::Values(AgentKind::codex, AgentKind::claude, AgentKind::opencode, AgentKind::copilot,
                                           AgentKind::goose, AgentKind::cline, AgentKind::amp, AgentKind::cursor,
                                           AgentKind::droid, AgentKind::grok, AgentKind::omp, AgentKind::command_code,
                                           AgentKind::pi, AgentKind::kilo),
                         [](const auto& info) {
                             std::string id(agent_kind_id(info.param));
                             std::erase(id, '-');
                             return id;
                         });

}  // namespace
}  // namespace qm

/*
 * Keeps one fixed table of terminal profiles and answers lookups and the snapshot's catalogue from
 * it. The table is filled on first use: the two shells are written out here, and the agent rows
 * take their names and executables from the agent table. Lookups hand out pointers and spans into
 * that table, which is not changed after it is built. The catalogue joins it with a detection by
 * comparing agent ids.
 */
#include "agents/agent_catalog.h"

#include "agents/agent_detection.h"
#include "agents/agent_kind.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace qm {

namespace {

// The order in which the snapshot lists the profiles; the agents' names and
// programs come from the agent table.
constexpr std::array<std::string_view, 17> PROFILE_ORDER{
    "zsh",     "bash",  "codex", "omp", "command-code", "pi",    "kilo", "claude",      "opencode",
    "copilot", "goose", "cline", "amp", "cursor",       "droid", "grok", "antigravity",
};

std::array<BuiltInTerminalProfile, 17> build_profiles()
{
    std::array<BuiltInTerminalProfile, 17> profiles{};
    std::transform(PROFILE_ORDER.begin(), PROFILE_ORDER.end(), profiles.begin(), [](std::string_view id) {
        if (id == "zsh")
            return BuiltInTerminalProfile{id, "zsh", "/bin/zsh", false};
        if (id == "bash")
            return BuiltInTerminalProfile{id, "Bash", "/bin/bash", false};
        // The lookup is dereferenced untested, so an id added to PROFILE_ORDER that is not a shell
        // must also be known to the agent table.
        const auto& adapter = *find_agent_cli_adapter(id);
        return BuiltInTerminalProfile{id, agent_terminal_names(adapter.kind).profile_name, adapter.executable, true};
    });
    return profiles;
}

const std::array<BuiltInTerminalProfile, 17>& profiles()
{
    // Built by the first caller; initialization of a local static is thread-safe, and the
    // reference stays valid until the program exits.
    static const auto table = build_profiles();
    return table;
}

}  // namespace

std::span<const BuiltInTerminalProfile> built_in_terminal_profiles() { return profiles(); }

const BuiltInTerminalProfile* find_built_in_terminal_profile(std::string_view id)
{
    for (const auto& profile : profiles())
        if (profile.id == id)
            return &profile;
    return nullptr;
}

std::optional<std::string_view> agent_cli_executable(std::string_view id)
{
    const auto* profile = find_built_in_terminal_profile(id);
    // A shell has a profile but is no agent, so "zsh" gives none just as an unknown id does.
    if (!profile || !profile->agent)
        return std::nullopt;
    return profile->command;
}

boost::json::array agent_cli_catalog(const std::vector<DetectedAgentCli>& detected)
{
    boost::json::array entries;
    for (const auto& profile : built_in_terminal_profiles()) {
        std::optional<std::string> executable;
        // Shells skip this search, so they end up "available" with a null executablePath. An agent
        // is "missing" both when `detected` lacks it and when its entry has no path.
        if (profile.agent)
            for (const auto& agent : detected)
                if (agent_kind_id(agent.kind) == profile.id)
                    executable = agent.executable_path;
        boost::json::object entry;
        entry.emplace("args", boost::json::array());
        entry.emplace("availability", profile.agent && !executable ? "missing" : "available");
        entry.emplace("builtIn", true);
        entry.emplace("command", profile.command);
        entry.emplace("environment", boost::json::object());
        entry.emplace("executablePath", executable ? boost::json::value(*executable) : boost::json::value(nullptr));
        entry.emplace("icon", profile.agent ? "robot" : "terminal");
        entry.emplace("id", profile.id);
        entry.emplace("kind", profile.id);
        entry.emplace("name", profile.name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace qm

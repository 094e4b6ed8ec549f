#pragma once
// Whether each installed agent program can be used: its version, and whether
// its help names every flag and word of the non-interactive interface the
// application relies on.

#include "agents/agent_kind.h"
#include "agents/agent_kind_record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class AgentCompatibility { ready, incompatible, unknown, missing };
BOOST_DESCRIBE_ENUM(AgentCompatibility, ready, incompatible, unknown, missing)

struct AgentDiagnostic {
    AgentKind agent = AgentKind::codex;
    std::string checked_at;
    AgentCompatibility compatibility = AgentCompatibility::missing;
    std::string detail;
    // The stored runs that hibernation freed; nothing is hibernated here, so
    // both stay zero.
    std::int64_t hibernated_bytes = 0;
    std::int64_t hibernated_runs = 0;
    std::optional<std::string> remediation;
    std::optional<std::string> version;
};
BOOST_DESCRIBE_STRUCT(AgentDiagnostic, (),
                      (agent, checked_at, compatibility, detail, hibernated_bytes, hibernated_runs, remediation,
                       version))

inline constexpr std::chrono::seconds CLI_PROBE_TIMEOUT{15};
inline constexpr std::size_t CLI_PROBE_CAPTURE_LIMIT = 4 * 1024 * 1024;

// Runs the program once with NO_COLOR=1 (15 s, 4 MiB per stream) and gives
// its standard output, a line feed and its standard error, whatever its exit
// status; none when it cannot be started.
std::optional<std::string> run_cli_probe(const std::string& executable, const std::vector<std::string>& arguments,
                                         const std::filesystem::path& directory);

// Escape sequences and control characters (but line breaks) removed,
// stopped past 65,535 bytes, trimmed and cut to 65,536 characters.
std::string clean_cli_output(std::string_view text);

// The first token that looks like a version (digits, "." or "-", a digit),
// else the first non-empty line of at most 80 bytes.
std::optional<std::string> parse_cli_version(std::string_view text);

// The required entries that no token of the help names, in their order.
std::vector<std::string> missing_interface_entries(std::string_view help, std::span<const std::string_view> entries);

// Whether the program file at `executable` is the agent's own. Agents whose
// program name no other published program shares need no look; for the
// others the program's help (the adapter's help arguments, run in
// `directory`) must name every identity entry of the agent table. The answer
// is kept per file (path, size and modification time), so each program is
// asked once.
bool is_agent_program(AgentKind agent, const std::string& executable, const std::filesystem::path& directory);

// The diagnostic of one agent from its probes' outputs (none: no program).
AgentDiagnostic diagnose_agent(const AgentCliAdapter& adapter, const std::string& checked_at, bool installed,
                               const std::optional<std::string>& version_output,
                               const std::optional<std::string>& help_output);

// Every agent of the manifest, after emptying the discovery cache; fails
// only when the current working directory cannot be read.
Result<std::vector<AgentDiagnostic>, std::string> diagnose_agent_clis();

}  // namespace qm

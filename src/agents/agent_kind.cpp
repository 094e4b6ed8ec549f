#include "agents/agent_kind.h"

#include "agents/agent_facts.h"

#include <algorithm>

namespace qm {

namespace {

using sv = std::string_view;
using FA = FullAccessControl;
using AS = AdapterSupport;
using CS = ContinuationSupport;
using MD = ModelDiscoverySupport;

constexpr std::array<sv, 18> AGENT_IDS = {
    "codex", "claude", "opencode", "gemini", "copilot", "aider",       "goose", "cline",        "amp",
    "cursor", "droid", "deepseek", "grok",   "antigravity", "omp", "command-code", "pi", "kilo",
};

constexpr std::array<sv, 1> HELP = {"--help"};
constexpr std::array<sv, 2> EXEC_HELP_ARGS = {"exec", "--help"};
constexpr std::array<sv, 2> RUN_HELP = {"run", "--help"};

constexpr std::array<sv, 2> CODEX_ENTRIES = {"exec", "--json"};
constexpr std::array<sv, 3> CLAUDE_ENTRIES = {"-p", "--output-format", "--permission-mode"};
constexpr std::array<sv, 2> OPENCODE_ENTRIES = {"run", "--format"};
constexpr std::array<sv, 4> COPILOT_ENTRIES = {"--prompt", "--output-format", "--allow-all", "--model"};
constexpr std::array<sv, 5> GOOSE_ENTRIES = {"run", "--output-format", "--text", "--with-extension",
                                             "--with-streamable-http-extension"};
constexpr std::array<sv, 4> CLINE_ENTRIES = {"--json", "--auto-approve", "--thinking", "--model"};
constexpr std::array<sv, 4> AMP_ENTRIES = {"--execute", "--stream-json", "--mcp-config", "amp.dangerouslyAllowAll"};
constexpr std::array<sv, 7> CURSOR_ENTRIES = {"--print", "--output-format", "--model", "--resume",
                                              "--force", "--sandbox",       "--auto-review"};
constexpr std::array<sv, 8> DROID_ENTRIES = {"exec",      "--output-format",           "stream-json",  "--auto",
                                             "--skip-permissions-unsafe", "--session-id", "--model",
                                             "--reasoning-effort"};
constexpr std::array<sv, 6> GROK_ENTRIES = {"-p",       "--output-format",  "--model",
                                            "--resume", "--always-approve", "--reasoning-effort"};
constexpr std::array<sv, 7> ANTIGRAVITY_ENTRIES = {"--print",  "--output-format", "--mode",
                                                   "--conversation", "--effort", "--dangerously-skip-permissions",
                                                   "--sandbox"};
constexpr std::array<sv, 3> OMP_ENTRIES = {"--mode", "--print", "--resume"};
constexpr std::array<sv, 3> COMMAND_CODE_ENTRIES = {"--output-format", "--print", "--yolo"};
constexpr std::array<sv, 3> PI_ENTRIES = {"--mode", "--print", "--session"};
constexpr std::array<sv, 2> KILO_ENTRIES = {"--format", "--session"};
constexpr std::array<sv, 2> UNSUPPORTED_ENTRIES = {"--profile", "--patch"};

// Capability columns, in the order of AgentCliCapabilities: authentication
// (cli-managed?), cancellation, continuation, effort, model discovery, model,
// needs input (heuristic?), output (text?), plugins, read-only, skills,
// swarm, task, thread, routine.
constexpr AgentCliCapabilities caps(bool cli_managed, CS continuation, bool effort, MD discovery, bool model,
                                    bool text_output, bool read_only, bool task, bool thread, bool routine,
                                    bool swarm, bool skills, bool plugins)
{
    return AgentCliCapabilities{cli_managed, true,  continuation, effort, discovery, model,   true,
                                text_output, plugins, read_only, skills, swarm,    task,     thread, routine};
}

constexpr std::array<AgentCliAdapter, 15> MANIFEST = {{
    {"Codex", "codex", "codex", EXEC_HELP_ARGS, CODEX_ENTRIES, "--json", AS::supported, AgentKind::codex, FA::flag, true,
     caps(false, CS::native, true, MD::native, true, false, true, true, true, true, true, true, true)},
    {"Claude Code", "claude", "claude", HELP, CLAUDE_ENTRIES, "--output-format", AS::supported, AgentKind::claude,
     FA::flag, true, caps(false, CS::native, true, MD::native, true, false, true, true, true, true, true, true, true)},
    {"OpenCode", "opencode", "opencode", RUN_HELP, OPENCODE_ENTRIES, "--format", AS::supported, AgentKind::opencode,
     FA::flag, false,
     caps(false, CS::native, true, MD::native, true, false, false, true, true, true, true, true, true)},
    {"GitHub Copilot CLI", "copilot", "copilot", HELP, COPILOT_ENTRIES, "--output-format", AS::supported,
     AgentKind::copilot, FA::flag, false,
     caps(true, CS::native, false, MD::native, true, true, false, true, false, false, true, true, true)},
    {"Goose", "goose", "goose", RUN_HELP, GOOSE_ENTRIES, "--output-format", AS::supported, AgentKind::goose,
     FA::goose, false,
     caps(true, CS::native, false, MD::unsupported, false, false, false, true, false, false, true, true, true)},
    {"Cline CLI", "cline", "cline", HELP, CLINE_ENTRIES, "--json", AS::supported, AgentKind::cline, FA::flag, true,
     caps(true, CS::context_replay, true, MD::native, true, false, true, true, false, false, true, true, true)},
    {"Amp", "amp", "amp", HELP, AMP_ENTRIES, "--stream-json", AS::supported, AgentKind::amp, FA::flag, false,
     caps(true, CS::context_replay, false, MD::unsupported, false, false, false, true, false, false, true, true,
          true)},
    {"Cursor Agent", "cursor-agent", "cursor", HELP, CURSOR_ENTRIES, "--output-format", AS::supported,
     AgentKind::cursor, FA::flag, false,
     caps(true, CS::native, false, MD::native, true, false, false, true, true, true, true, false, true)},
    {"Droid", "droid", "droid", EXEC_HELP_ARGS, DROID_ENTRIES, "stream-json", AS::supported, AgentKind::droid, FA::flag,
     false, caps(true, CS::context_replay, true, MD::native, true, false, false, true, true, true, true, true, true)},
    {"Grok Build", "grok", "grok", HELP, GROK_ENTRIES, "--output-format", AS::supported, AgentKind::grok, FA::flag,
     false, caps(true, CS::native, true, MD::native, true, false, false, true, true, true, true, true, true)},
    {"Antigravity", "agy", "antigravity", HELP, ANTIGRAVITY_ENTRIES, "--conversation", AS::supported,
     AgentKind::antigravity, FA::flag, true,
     caps(true, CS::native, true, MD::native, true, false, true, true, true, true, true, true, true)},
    {"Oh My Pi", "omp", "omp", HELP, OMP_ENTRIES, "--mode", AS::conditionally_supported, AgentKind::omp, FA::flag,
     false, caps(true, CS::native, true, MD::native, true, false, false, true, true, false, true, false, false)},
    {"Command Code", "command-code", "command-code", HELP, COMMAND_CODE_ENTRIES, "--output-format",
     AS::conditionally_supported, AgentKind::command_code, FA::flag, false,
     caps(true, CS::native, true, MD::native, true, false, false, true, true, false, true, false, false)},
    {"Pi", "pi", "pi", HELP, PI_ENTRIES, "--mode", AS::conditionally_supported, AgentKind::pi, FA::none, false,
     caps(true, CS::native, true, MD::native, true, false, false, true, true, false, true, false, false)},
    {"Kilo Code", "kilo", "kilo", RUN_HELP, KILO_ENTRIES, "--format", AS::conditionally_supported, AgentKind::kilo,
     FA::flag, false,
     caps(true, CS::native, false, MD::native, true, false, false, true, true, false, true, false, false)},
}};

constexpr AgentCliAdapter UNSUPPORTED{
    "Unsupported CLI", "", "", HELP, UNSUPPORTED_ENTRIES, "--profile", AS::experimental, AgentKind::deepseek,
    FA::unsupported, false,
    caps(true, CS::context_replay, false, MD::unsupported, false, true, false, false, false, false, false, false,
         false)};

constexpr std::array<AgentTerminalNames, 18> TERMINAL_NAMES = {{
    {AgentKind::codex, "Codex", {}},
    {AgentKind::claude, "Claude Code", {"Claude"}},
    {AgentKind::opencode, "OpenCode", {}},
    {AgentKind::gemini, "Gemini CLI", {"Gemini"}},
    {AgentKind::copilot, "GitHub Copilot CLI", {"Copilot", "GitHub Copilot"}},
    {AgentKind::aider, "Aider", {}},
    {AgentKind::goose, "Goose", {}},
    {AgentKind::cline, "Cline CLI", {"Cline"}},
    {AgentKind::amp, "Amp", {}},
    {AgentKind::cursor, "Cursor Agent", {"Cursor"}},
    {AgentKind::droid, "Droid", {}},
    {AgentKind::deepseek, "", {}},
    {AgentKind::grok, "Grok Build", {}},
    {AgentKind::antigravity, "Antigravity", {}},
    {AgentKind::omp, "Oh My Pi", {}},
    {AgentKind::command_code, "Command Code", {}},
    {AgentKind::pi, "Pi", {}},
    {AgentKind::kilo, "Kilo Code", {}},
}};

}  // namespace

const AgentLaunchFlags& agent_launch_flags(AgentKind kind, AgentLaunchMode mode)
{
    const auto& facts = agent_facts(kind);
    return mode == AgentLaunchMode::interactive ? facts.terminal.flags : facts.run.flags;
}

bool refuses_full_access_as_root(AgentKind kind) { return agent_facts(kind).refuses_full_access_as_root; }

std::span<const std::string_view> agent_identity_entries(AgentKind kind) { return agent_facts(kind).identity_entries; }

std::string_view agent_kind_id(AgentKind kind) { return AGENT_IDS[static_cast<std::size_t>(kind)]; }

std::optional<AgentKind> agent_kind_from_id(std::string_view id)
{
    auto found = std::find(AGENT_IDS.begin(), AGENT_IDS.end(), id);
    if (found == AGENT_IDS.end())
        return std::nullopt;
    return static_cast<AgentKind>(found - AGENT_IDS.begin());
}

bool is_unsupported_agent(AgentKind kind) { return agent_facts(kind).run.line.empty(); }

const AgentCliAdapter& agent_cli_adapter(AgentKind kind)
{
    for (const auto& entry : MANIFEST)
        if (entry.kind == kind)
            return entry;
    return UNSUPPORTED;
}

const AgentCliAdapter* find_agent_cli_adapter(std::string_view id)
{
    auto kind = agent_kind_from_id(id);
    return kind ? &agent_cli_adapter(*kind) : nullptr;
}

const AgentCliCapabilities& agent_cli_capabilities(AgentKind kind) { return agent_cli_adapter(kind).capabilities; }

std::span<const AgentCliAdapter> agent_cli_manifest() { return MANIFEST; }

const AgentTerminalNames& agent_terminal_names(AgentKind kind)
{
    return TERMINAL_NAMES[static_cast<std::size_t>(kind)];
}

}  // namespace qm

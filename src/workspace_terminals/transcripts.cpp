/*
 * Turns a terminal snapshot into a stored transcript row and settles which agent session id goes
 * with it. A save runs in a fixed order: unstored workspaces are turned away, a shortened id is
 * completed, a closing terminal's session is looked up, and a placeholder is chosen if no id was
 * found. Ids completed here or found through an index are also written back to the terminal
 * registry, so the live terminal and its row agree. Lookup and storage failures lead to a weaker
 * id or no row, not to an error for the caller.
 */
#include "workspace_terminals/transcripts.h"

#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "terminals/session_resume.h"
#include "workspace_terminals/session_discovery.h"
#include "workspace_terminals/workspace_terminal_services.h"
#include "workspaces/workspace_storage.h"

#include <chrono>

namespace qm {

namespace {

// Terminals that belong to no stored workspace keep no transcript.
bool keeps_transcript(std::string_view workspace_key)
{
    return workspace_key != GLOBAL_TERMINAL_KEY && !workspace_key.starts_with("agent-run:") &&
           !workspace_key.starts_with("agent-run-preview:");
}

// True when no exact conversation is known, which is when a lookup at closing can improve on the
// id; a concrete id or the fresh marker is left alone.
bool is_latest_or_none(const std::optional<std::string>& session) { return !session || *session == LATEST_SESSION_ID; }

// A session id an agent's own store or history reported, kept only when it
// is one that a later start will accept.
std::optional<std::string> checked(std::optional<std::string> session)
{
    if (session && !is_valid_agent_session_id(*session))
        return std::nullopt;
    return session;
}

std::optional<std::string> workspace_path(WorkspaceTerminalServices& services, std::string_view workspace_id)
{
    auto database = services.shared_database();
    auto summary = load_workspace_summary(*database, workspace_id);
    if (!summary)
        return std::nullopt;
    return summary->path;
}

}  // namespace

std::optional<std::string> transcript_agent_name(const TerminalSnapshot& snapshot)
{
    // A powershell terminal counts as an agent only through its session id, so without one it gets
    // no agent name and later no placeholder id either.
    if (snapshot.kind == "powershell")
        return snapshot.agent_session_id ? std::optional<std::string>("codex") : std::nullopt;
    if (auto name = resumable_agent_name(snapshot.kind))
        return std::string(*name);
    return std::nullopt;
}

TerminalTranscript transcript_of(const TerminalSnapshot& snapshot, std::optional<std::string> agent_session_id)
{
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return TerminalTranscript{snapshot.workspace_id,
                              snapshot.id,
                              snapshot.output,
                              transcript_agent_name(snapshot),
                              std::move(agent_session_id),
                              snapshot.has_user_input,
                              format_rfc3339(SystemTime(now), FractionDigits::AsNeeded, UtcSuffix::Offset)};
}

void persist_terminal_transcript(WorkspaceTerminalServices& services, const TerminalSnapshot& snapshot, bool closing)
{
    if (!keeps_transcript(snapshot.workspace_id))
        return;
    auto& registry = services.terminal_registry();
    const auto agent = transcript_agent_name(snapshot);
    auto session = snapshot.agent_session_id;

    // An id that does not parse as a full UUID is treated as a prefix and matched against the
    // codex sessions of the workspace's folder. If nothing matches, the short id is kept as it is.
    if (closing && (snapshot.kind == "codex" || snapshot.kind == "powershell") && session && !parse_uuid(*session)) {
        if (auto path = workspace_path(services, snapshot.workspace_id))
            if (auto full = resolve_session_prefix(*session, discover_agent_sessions("codex", *path))) {
                (void)set_terminal_session_id(registry, snapshot.id, *full);
                session = std::move(full);
            }
    }

    // With another terminal of the same kind in the workspace, "latest session" could mean the
    // other one's conversation, so it must not be guessed.
    bool other = false;
    for (const auto& terminal : registry.snapshot_all_terminals())
        if (terminal.id != snapshot.id && terminal.workspace_id == snapshot.workspace_id &&
            terminal.kind == snapshot.kind)
            other = true;

    if (snapshot.has_user_input) {
        const auto discovery = session_discovery(snapshot.kind);
        if (closing && discovery == SessionDiscovery::history_command && is_latest_or_none(session)) {
            // The process ids tie the lookup to this terminal, so this branch does not need to
            // exclude others of its kind. The snapshot's own pid serves when the registry has no
            // list.
            std::vector<std::uint32_t> pids;
            if (auto found = terminal_process_ids(registry, snapshot.id))
                pids = std::move(*found);
            else if (snapshot.pid)
                pids = {*snapshot.pid};
            auto directory = workspace_path(services, snapshot.workspace_id).value_or(".");
            session = checked(discover_cline_session(pids, directory));
        } else if (closing &&
                   (discovery == SessionDiscovery::folder_index || discovery == SessionDiscovery::entries_index) &&
                   !other && is_latest_or_none(session)) {
            auto directory = workspace_path(services, snapshot.workspace_id).value_or(".");
            session = checked(discover_indexed_session(snapshot.kind, directory));
            if (session)
                (void)set_terminal_session_id(registry, snapshot.id, *session);
        }
        // For example, an agent terminal with input and no id is stored as latest when it is
        // alone, but as fresh when a second one of its kind is open.
        if (agent && !session)
            session = std::string(other ? FRESH_SESSION_ID : LATEST_SESSION_ID);
    }

    auto database = services.shared_database();
    (void)upsert_terminal_transcript(*database, transcript_of(snapshot, std::move(session)));
}

}  // namespace qm

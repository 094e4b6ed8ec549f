/*
 * Connects the workspace commands to the live terminals. Most calls pass straight to the registry,
 * while transcripts, browser sessions and launches go through the hooks given at construction,
 * each of which may be empty. WorkspaceServices then bundles these terminals with the application
 * state and the snapshot loaders for the command handlers.
 */
#include "workspaces/workspace_services.h"

#include "common/uuid.h"

namespace qm {

RegistryWorkspaceTerminals::RegistryWorkspaceTerminals(TerminalRegistry registry, WorkspaceTerminalHooks hooks)
    : registry_(std::move(registry)), hooks_(std::move(hooks))
{
}

// Gives close_workspace_terminals a writer that can be called even when the hook is empty: a
// function that does nothing stands in, and closing goes on without saving.
TranscriptWriter RegistryWorkspaceTerminals::transcript_writer() const
{
    if (hooks_.write_transcript)
        return hooks_.write_transcript;
    return [](const TerminalSnapshot&) {};
}

std::vector<TerminalSnapshot> RegistryWorkspaceTerminals::snapshot_terminals_for_desktop()
{
    return registry_.snapshot_terminals_for_desktop();
}

std::vector<TerminalSnapshot> RegistryWorkspaceTerminals::snapshot_all_terminals()
{
    return registry_.snapshot_all_terminals();
}

std::vector<std::string> RegistryWorkspaceTerminals::running_terminal_workspace_ids()
{
    return registry_.running_terminal_workspace_ids();
}

std::vector<std::string> RegistryWorkspaceTerminals::paused_workspace_ids() { return registry_.paused_workspace_ids(); }

void RegistryWorkspaceTerminals::close_workspace_terminals(std::string_view workspace_key)
{
    registry_.close_workspace_terminals(workspace_key, transcript_writer(), hooks_.close_browser_session);
}

Result<void, CommandError> RegistryWorkspaceTerminals::start_workspace_terminals(const std::string& workspace_id)
{
    if (!hooks_.start_workspace_terminals)
        return unexpected(TERMINAL_OPERATION_FAILED);
    return hooks_.start_workspace_terminals(workspace_id);
}

void RegistryWorkspaceTerminals::discard_terminal(std::string_view terminal_id)
{
    registry_.discard_terminal(terminal_id);
}

void RegistryWorkspaceTerminals::save_terminal_transcript(const TerminalSnapshot& snapshot)
{
    // Without a writer the registry is not called at all, so no do-nothing function is needed
    // here.
    if (hooks_.write_transcript)
        registry_.save_terminal_transcript(snapshot, hooks_.write_transcript);
}

void RegistryWorkspaceTerminals::release_terminal_browser_binding(std::string_view terminal_id)
{
    // Text that does not parse as a UUID is passed over silently. The parse is only a test; the
    // hook receives the identifier as it was given.
    if (hooks_.close_browser_session && parse_uuid(terminal_id))
        hooks_.close_browser_session(terminal_id);
}

Result<void, CommandError> RegistryWorkspaceTerminals::launch_workspace_terminal(const WorkspaceTerminalStart& start)
{
    if (!hooks_.launch_workspace_terminal)
        return unexpected(TERMINAL_OPERATION_FAILED);
    return hooks_.launch_workspace_terminal(start);
}

void RegistryWorkspaceTerminals::remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes)
{
    registry_.remember_pane_sizes(sizes);
}

void RegistryWorkspaceTerminals::rename_terminal(std::string_view terminal_id, const std::string& name)
{
    registry_.rename_terminal(terminal_id, name);
}

// A null sources is replaced by a SnapshotSources with empty loaders, so snapshot_sources() can
// dereference it. There is no such replacement for terminals, which must not be null when
// terminals() is called.
WorkspaceServices::WorkspaceServices(ApplicationState application, std::shared_ptr<WorkspaceTerminals> terminals,
                                     std::shared_ptr<const SnapshotSources> sources)
    : application_(std::move(application)), terminals_(std::move(terminals)),
      sources_(sources ? std::move(sources) : std::make_shared<const SnapshotSources>())
{
}

}  // namespace qm

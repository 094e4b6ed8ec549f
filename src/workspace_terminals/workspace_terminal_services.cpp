/*
 * Backs the terminal services with the application's state: its registry, locks, database, data
 * directory and browser broker. Snapshots need the workspace services, which arrive through a
 * separate attach call after construction, and snapshot requests fail until then. The broker's
 * running core is fetched anew on each call, so the answers follow the broker as it starts and
 * stops. Assigned skills and connectors are read from the database by terminal id and converted to
 * the forms that agent launches use.
 */
#include "workspace_terminals/workspace_terminal_services.h"

#include "common/command_error.h"

#include "browser/browser_broker.h"
#include "common/uuid.h"
#include "platform/keychain/keychain.h"
#include "plugins/assigned_plugins.h"
#include "plugins/plugin_servers.h"
#include "skills/skill_store.h"

namespace qm {

ApplicationTerminalServices::ApplicationTerminalServices(ApplicationState state) : state_(std::move(state)) {}

// Must run before the first snapshot request. It is separate from the constructor because the
// workspace services are themselves built with hooks from this object.
void ApplicationTerminalServices::attach_workspace_services(std::shared_ptr<const WorkspaceServices> workspaces)
{
    workspaces_ = std::move(workspaces);
}

TerminalRegistry& ApplicationTerminalServices::terminal_registry() { return state_.terminal_registry(); }

std::shared_ptr<void> ApplicationTerminalServices::lock_workspace_runtime(std::string_view workspace_key)
{
    return state_.workspace_runtime_locks().lock(workspace_key);
}

Result<boost::json::value, CommandError> ApplicationTerminalServices::load_desktop_snapshot(DocumentForm form)
{
    if (!workspaces_)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    // The qualified name reaches the free function, which the member of the same name would
    // otherwise hide.
    return desktop_snapshot_document(TRY(qm::load_desktop_snapshot(*workspaces_, std::nullopt, form)));
}

void ApplicationTerminalServices::close_browser_session(std::string_view terminal_id)
{
    // Does nothing when the broker is not running or the id is no UUID, so callers may close a
    // terminal that never had a browser session.
    auto core = state_.browser_broker().running_core();
    auto session = parse_uuid(terminal_id);
    if (core && session)
        qm::close_browser_session(*core, *session);
}

bool ApplicationTerminalServices::bind_terminal_to_browser_broker(std::string_view terminal_id,
                                                                  const std::string& workspace_path)
{
    auto core = state_.browser_broker().running_core();
    auto session = parse_uuid(terminal_id);
    // Only a version 4 UUID of the standard variant can name a browser session, so a terminal with
    // another form of id is refused here.
    if (!core || !session || session->version() != 4 || !session->is_standard_variant())
        return false;
    std::error_code error;
    // Resolves symbolic links and relative parts, so the session is registered with the real
    // folder; a missing path or a plain file ends in false instead of an exception.
    auto root = std::filesystem::canonical(workspace_path, error);
    if (error || !std::filesystem::is_directory(root, error) || error)
        return false;
    return register_browser_session(*core, *session, root, true).has_value();
}

std::shared_ptr<Database> ApplicationTerminalServices::shared_database() { return state_.shared_database(); }

std::filesystem::path ApplicationTerminalServices::data_directory() { return state_.data_directory(); }

Result<DesktopSnapshot, CommandError> ApplicationTerminalServices::load_runtime_snapshot_for(
    const std::string& workspace_id)
{
    if (!workspaces_)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return qm::load_desktop_snapshot_without_tasks(*workspaces_, workspace_id);
}

bool ApplicationTerminalServices::browser_broker_available()
{
    return state_.browser_broker().running_core() != nullptr;
}

Result<std::vector<AssignedSkill>, StorageError> ApplicationTerminalServices::load_assigned_skills(
    std::string_view terminal_id)
{
    auto skills = TRY(qm::load_assigned_skills(state_.database(), "terminal", std::string(terminal_id)));
    std::vector<AssignedSkill> assigned;
    // The store's rows carry no flag that is consulted here: each assigned skill is passed on as
    // enabled.
    for (auto& skill : skills)
        assigned.push_back({std::move(skill.slug), std::move(skill.markdown), true, std::move(skill.name),
                            std::move(skill.description)});
    return assigned;
}

// A terminal's agent may approve its connectors' tools itself, as a thread's
// may; a connector's secret stays with the side mode that the entry starts.
Result<std::vector<PluginMcpServer>, StorageError> ApplicationTerminalServices::load_assigned_plugins(
    std::string_view terminal_id, const std::string& executable, const std::string& root)
{
    auto plugins = TRY(qm::load_assigned_plugins(state_.database(), "terminal", std::string(terminal_id)));
    return connector_server_entries(plugins, keychain_in(state_.data_directory()), {executable, root, true, false});
}

}  // namespace qm

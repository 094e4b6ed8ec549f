/*
 * Sets up the state the integration commands share and provides their common checks. The services
 * object keeps the workspace services alive and reaches the application and database through them,
 * while it owns the GitHub login, the usage cache and the CPU samplers. Handlers look up their
 * workspace here before acting on it.
 */
#include "integrations/integration_services.h"

#include "app_state/application_state.h"
#include "common/log.h"
#include "integrations/github_sign_in.h"
#include "integrations/integration_errors.h"
#include "integrations/usage_limits.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <cstdlib>

namespace qm {

namespace {

// A workspace id is 1 to 256 bytes; the lookup accepts every one of them.
constexpr std::size_t WORKSPACE_ID_LIMIT = 256;

}  // namespace

IntegrationSettings integration_settings_from_environment()
{
    IntegrationSettings settings;
    // A variable that is set but empty counts as not set.
    if (const char* feedback = std::getenv("QUILLMARROW_FEEDBACK_ENDPOINT"); feedback && *feedback)
        settings.feedback_base = feedback;
    return settings;
}

// The two samplers are separate objects, each with its own lock, so they share no readings.
IntegrationServices::IntegrationServices(std::shared_ptr<const WorkspaceServices> workspaces,
                                         IntegrationSettings settings)
    : workspaces_(std::move(workspaces)), settings_(std::move(settings)), github_(new_github_login_state()),
      claude_cache_(std::make_unique<ClaudeUsageCache>()),
      application_sampler_(std::make_unique<Guarded<CpuSampler>>()),
      process_group_sampler_(std::make_unique<Guarded<CpuSampler>>())
{
}

// Destroying the GitHub service stops a running device login and waits for its thread.
IntegrationServices::~IntegrationServices() = default;

const ApplicationState& IntegrationServices::application() const { return workspaces_->application(); }

Database& IntegrationServices::database() const { return workspaces_->database(); }

Result<StoredWorkspaceRow, CommandError> resolve_integration_workspace(Database& database,
                                                                       std::string_view workspace_id)
{
    if (workspace_id.empty() || workspace_id.size() > WORKSPACE_ID_LIMIT)
        return tl::unexpected(INTEGRATION_INVALID_ARGUMENT);
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a row was found.
    auto row = load_workspace_row(database, workspace_id);
    if (!row) {
        log::error("integration workspace", "the workspace could not be read: " + row.error().debug_string());
        return tl::unexpected(INTEGRATION_OPERATION_FAILED);
    }
    // A hidden workspace gets the same answer as an unknown one.
    if (!*row || !(*row)->is_visible)
        return tl::unexpected(INTEGRATION_INVALID_ARGUMENT);
    return std::move(**row);
}

// The reason goes to the log only; the caller receives the general error.
tl::unexpected<CommandError> integration_failure(std::string_view area, std::string_view what)
{
    log::warn(area, what);
    return tl::unexpected(INTEGRATION_OPERATION_FAILED);
}

bool is_existing_directory(const std::filesystem::path& path)
{
    // With an error code, a path that cannot be examined gives false instead of throwing.
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace qm

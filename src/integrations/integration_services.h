#pragma once
// What the integration commands share: the managed IntegrationServices, the
// two errors of their commands, the workspace lookup of the GitHub commands
// and the settings of their HTTP requests.

#include "common/command_error.h"
#include "common/guarded.h"
#include "common/result.h"

#include <boost/json/fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class ApplicationState;
class Database;
class GitHubCliService;
class WorkspaceServices;
struct ClaudeUsageCache;
struct StoredWorkspaceRow;

// The CPU time measured at the previous sample of one sampler.
struct CpuSampler {
    std::optional<std::chrono::steady_clock::time_point> previous_at;
    double previous_cpu_seconds = 0;
};

struct IntegrationSettings {
    // The feedback service's base address (https); none: not configured.
    std::optional<std::string> feedback_base;
    // The host the Claude usage request (which carries the user's Claude
    // token) goes to. Fixed in the application; only tests construct
    // services with another one.
    std::string anthropic_api_base = "https://api.anthropic.com";
    // Trusted certificate authorities in place of the system's (tests).
    std::optional<std::filesystem::path> ca_bundle;
};

// The deployment's settings: the feedback address from
// QUILLMARROW_FEEDBACK_ENDPOINT when set and not empty.
IntegrationSettings integration_settings_from_environment();

class IntegrationServices {
public:
    IntegrationServices(std::shared_ptr<const WorkspaceServices> workspaces, IntegrationSettings settings);
    ~IntegrationServices();
    IntegrationServices(const IntegrationServices&) = delete;
    IntegrationServices& operator=(const IntegrationServices&) = delete;

    const WorkspaceServices& workspaces() const { return *workspaces_; }
    const ApplicationState& application() const;
    Database& database() const;
    GitHubCliService& github() const { return *github_; }
    ClaudeUsageCache& claude_usage_cache() const { return *claude_cache_; }
    Guarded<CpuSampler>& application_sampler() const { return *application_sampler_; }
    Guarded<CpuSampler>& process_group_sampler() const { return *process_group_sampler_; }
    const IntegrationSettings& settings() const { return settings_; }

    // The agent catalogue the usage refresh finds Codex in; tests replace it.
    std::function<boost::json::array()> agent_catalog;

private:
    std::shared_ptr<const WorkspaceServices> workspaces_;
    IntegrationSettings settings_;
    std::unique_ptr<GitHubCliService> github_;
    std::unique_ptr<ClaudeUsageCache> claude_cache_;
    std::unique_ptr<Guarded<CpuSampler>> application_sampler_;
    std::unique_ptr<Guarded<CpuSampler>> process_group_sampler_;
};

// The stored record of a visible workspace: INVALID_ARGUMENT for an id that
// is empty or longer than a workspace id may be, or a missing or hidden
// workspace; OPERATION_FAILED for a storage failure.
Result<StoredWorkspaceRow, CommandError> resolve_integration_workspace(Database& database,
                                                                       std::string_view workspace_id);

// OPERATION_FAILED, with `what` logged under `area` (never a token or a
// request body).
tl::unexpected<CommandError> integration_failure(std::string_view area, std::string_view what);

// Whether the path names an existing directory.
bool is_existing_directory(const std::filesystem::path& path);

}  // namespace qm

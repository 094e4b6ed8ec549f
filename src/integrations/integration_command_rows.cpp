/*
 * Builds the table that ties the names of the integration commands to their handler functions. It
 * holds no logic of its own: each request is checked and carried out in the handler the row points
 * to.
 */
#include "integrations/integration_command_rows.h"

#include "commands/command_row.h"
#include "integrations/feedback.h"
#include "integrations/github_projects.h"
#include "integrations/github_pull_requests.h"
#include "integrations/github_repositories.h"
#include "integrations/github_sign_in.h"
#include "integrations/integration_services.h"
#include "integrations/provider_diagnostics.h"
#include "integrations/runtime_resources.h"
#include "integrations/usage_limits.h"

namespace qm {

// The rows are built anew on each call and returned by value, so the caller owns them. A new
// integration command needs its handler's header included above and a row here.
std::vector<app::CommandRow> integration_command_rows()
{
    using namespace app;
    // Every row is asynchronous and uses the integration form of errors; the shown sign-in
    // handlers, for example, run gh and may wait on it for seconds. The three repository commands
    // are wrapped in answers_snapshot because their handlers return the desktop snapshot document,
    // while the sign-in commands return a GitHubStatus. The names are plain strings, so the
    // compiler does not notice when one no longer matches what a caller sends.
    return {
        command("phase_eight_github_status", Mode::Async, ErrorForm::IntegrationCommand, &github_status),
        command("phase_eight_github_login", Mode::Async, ErrorForm::IntegrationCommand, &github_login),
        command("phase_eight_github_projects_authorize", Mode::Async, ErrorForm::IntegrationCommand,
                &github_projects_authorize),
        answers_snapshot(command("phase_eight_github_repository_clone", Mode::Async, ErrorForm::IntegrationCommand,
                                 &github_repository_clone)),
        answers_snapshot(command("phase_eight_github_repository_create", Mode::Async, ErrorForm::IntegrationCommand,
                                 &github_repository_create)),
        answers_snapshot(command("phase_eight_github_repository_connect", Mode::Async, ErrorForm::IntegrationCommand,
                                 &github_repository_connect)),
        command("phase_eight_github_pull_request_create", Mode::Async, ErrorForm::IntegrationCommand,
                &github_pull_request_create),
        command("phase_eight_github_pull_requests_list", Mode::Async, ErrorForm::IntegrationCommand,
                &github_pull_requests_list),
        command("phase_eight_github_projects_catalog", Mode::Async, ErrorForm::IntegrationCommand,
                &github_projects_catalog),
        command("phase_eight_github_projects_configure", Mode::Async, ErrorForm::IntegrationCommand,
                &github_projects_configure),
        command("phase_eight_github_projects_create", Mode::Async, ErrorForm::IntegrationCommand,
                &github_projects_create),
        command("phase_eight_read_runtime_resources", Mode::Async, ErrorForm::IntegrationCommand,
                &read_runtime_resources_command),
        command("phase_eight_submit_feedback", Mode::Async, ErrorForm::IntegrationCommand, &submit_feedback),
        command("phase_eight_refresh_usage_limits", Mode::Async, ErrorForm::IntegrationCommand,
                &refresh_usage_limits_command),
        command("phase_eight_diagnose_providers", Mode::Async, ErrorForm::IntegrationCommand, &diagnose_providers),
    };
}

}  // namespace qm

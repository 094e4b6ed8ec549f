#pragma once
// Signing in to GitHub is `gh`'s own device flow: a worker thread runs
// `gh auth login` (or `gh auth refresh` for the Projects scopes), the
// one-time code that `gh` prints is shown through the status, and the
// signed-in account is asked of `gh` on every status. No GitHub credential
// is kept by the application.

#include "common/command_error.h"
#include "common/guarded.h"
#include "common/json/empty_request.h"
#include "common/result.h"
#include "process/process.h"

#include <boost/describe/class.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

class IntegrationServices;

struct DeviceLoginWorker {
    CancelFlag stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
};

struct GitHubLoginState {
    std::optional<std::string> one_time_code;
    std::string status_text;
    std::optional<DeviceLoginWorker> login_worker;
    bool in_progress = false;
};

struct GitHubStatus {
    bool auth_in_progress = false;
    bool authenticated = false;
    bool available = false;
    std::string checked_at;
    std::string detail;
    std::optional<std::string> executable_path;
    std::optional<std::string> user;
    std::optional<std::uint64_t> user_id;
};
BOOST_DESCRIBE_STRUCT(GitHubStatus, (),
                      (auth_in_progress, authenticated, available, checked_at, detail, executable_path, user, user_id))

using GitHubLoginCell = Guarded<GitHubLoginState>;

// The login state with the token a running worker keeps alive; stopping a
// running login when the service goes away.
class GitHubCliService {
public:
    GitHubCliService();
    ~GitHubCliService();
    GitHubCliService(const GitHubCliService&) = delete;
    GitHubCliService& operator=(const GitHubCliService&) = delete;

    const std::shared_ptr<GitHubLoginCell>& login_state() const { return state_; }
    const std::shared_ptr<void>& token() const { return token_; }

private:
    std::shared_ptr<void> token_;
    std::shared_ptr<GitHubLoginCell> state_;
};

std::unique_ptr<GitHubCliService> new_github_login_state();

// The account `gh api user` printed ("login\tid"), when login and id are
// GitHub's; none otherwise.
std::optional<std::pair<std::string, std::uint64_t>> read_github_user(std::string_view output);

// The first "XXXX-XXXX" code on a line that mentions "one-time code".
std::optional<std::string> find_one_time_code(std::string_view text);

GitHubStatus probe_github_status(GitHubLoginCell& state);

GitHubStatus start_github_device_login(GitHubCliService& service, std::vector<std::string> arguments,
                                       std::string start_message, std::string success_message,
                                       std::string failure_message);

void stop_github_device_login(GitHubLoginCell& state);

Result<GitHubStatus, CommandError> github_status(IntegrationServices& services, const EmptyRequest& request);
Result<GitHubStatus, CommandError> github_login(IntegrationServices& services, const EmptyRequest& request);
Result<GitHubStatus, CommandError> github_projects_authorize(IntegrationServices& services,
                                                             const EmptyRequest& request);

}  // namespace qm

/*
 * Runs gh's device login on a worker thread and reports its progress together with the account gh
 * is signed in to. A start call marks the shared login cell as busy and launches the worker; the
 * worker feeds gh's output to a watcher that stores the one-time code in the cell, and finally
 * writes the outcome there. Status calls copy the cell and then ask gh for the account. The cell's
 * lock must not be held while joining a worker, because the worker takes the same lock to finish.
 */
#include "integrations/github_sign_in.h"

#include "common/ascii.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "git/github_cli.h"
#include "integrations/github_addresses.h"
#include "integrations/integration_services.h"

#include <algorithm>
#include <charconv>

namespace qm {

namespace {

constexpr int USER_PROBE_SECONDS = 15;
constexpr int DEVICE_LOGIN_SECONDS = 300;
// Applies to each output stream separately; output beyond it is not searched for a code.
constexpr std::size_t WATCHED_STREAM_BYTES = 16384;
// Up to this value every whole number is exact in a double, which is how JavaScript reads JSON
// numbers.
constexpr std::uint64_t LARGEST_USER_ID = 9'007'199'254'740'991ULL;  // 2^53 - 1

bool is_ascii_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts "some-login" but not "-some", "some-" or "some--login", nor anything over 39 bytes.
bool is_github_account_login(std::string_view login)
{
    return validate_github_login(login) && login.size() <= 39 && !login.starts_with('-') && !login.ends_with('-') &&
           login.find("--") == std::string_view::npos &&
           std::all_of(login.begin(), login.end(), [](char c) { return is_ascii_letter_or_digit(c) || c == '-'; });
}

// "42" and "+42" give 42; "", "0", "-1" and "12x" give none. The digit check comes first, and
// from_chars then reports a number too large for 64 bits as an error.
std::optional<std::uint64_t> read_user_id(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id < 1 || id > LARGEST_USER_ID)
        return std::nullopt;
    return id;
}

// Takes a finished worker out of the state and joins it, outside the lock.
void reap_finished_worker(GitHubLoginCell& cell)
{
    std::optional<DeviceLoginWorker> finished;
    {
        auto state = cell.lock();
        // A worker that is still running stays in the cell. Once the flag is set the worker has
        // nothing left to do but return, so the join is short.
        if (state->login_worker && state->login_worker->thread.joinable() && state->login_worker->finished->load()) {
            finished = std::move(state->login_worker);
            // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
            state->login_worker.reset();
        }
    }
    if (finished)
        finished->thread.join();
}

std::string device_page() { return "https://" + std::string(GITHUB_HOST) + "/login/device"; }

// Receives `gh`'s output while it runs and stores the first one-time code.
class OneTimeCodeWatcher {
public:
    explicit OneTimeCodeWatcher(std::shared_ptr<GitHubLoginCell> state) : state_(std::move(state)) {}

    // A code can be split over two chunks, such as "AB12-" and "CD34", so each stream's text is
    // collected and searched again from its start. The two streams are kept apart so that their
    // output cannot mix within a line.
    void receive(OutputStream stream, std::string_view chunk)
    {
        std::optional<std::string> code;
        {
            auto texts = texts_.lock();
            auto& text = stream == OutputStream::standard_output ? texts->first : texts->second;
            // The inner min keeps the unsigned subtraction from wrapping. With 16000 bytes held
            // there is room for 384 more, and the rest of the chunk is dropped.
            auto room = WATCHED_STREAM_BYTES - std::min(WATCHED_STREAM_BYTES, text.size());
            text.append(chunk.substr(0, std::min(room, chunk.size())));
            code = find_one_time_code(utf8_lossy(text));
        }
        // The lock on the texts is already released here, so the two locks are never held
        // together.
        if (code)
            state_->lock()->one_time_code = std::move(code);
    }

private:
    std::shared_ptr<GitHubLoginCell> state_;
    Guarded<std::pair<std::string, std::string>> texts_;
};

// The worker's body. It owns copies or shared handles of everything it uses, so it does not depend
// on the caller's stack. The token is not read; holding it is its whole use.
void run_device_login(std::shared_ptr<void> token, std::shared_ptr<GitHubLoginCell> state,
                      std::vector<std::string> arguments, CancelFlag stop, std::string success_message,
                      std::string failure_message, std::shared_ptr<std::atomic<bool>> finished)
{
    auto watcher = std::make_shared<OneTimeCodeWatcher>(state);
    auto observer = std::make_shared<std::function<void(OutputStream, std::string_view)>>(
        [watcher](OutputStream stream, std::string_view chunk) { watcher->receive(stream, chunk); });
    auto outcome = run_gh_command(arguments, ".", DEVICE_LOGIN_SECONDS, stop, observer);
    if (!outcome)
        log::warn("GitHub device login", "gh ended without signing in");
    {
        // All three fields change under one lock, so a status cannot show a finished login with
        // its old code.
        auto locked = state->lock();
        locked->in_progress = false;
        locked->one_time_code.reset();
        locked->status_text = outcome ? success_message : failure_message;
    }
    // Must come last and after the lock is released: reap_finished_worker takes this flag as leave
    // to join.
    finished->store(true);
}

}  // namespace

GitHubCliService::GitHubCliService() : token_(std::make_shared<int>(0)), state_(std::make_shared<GitHubLoginCell>()) {}

// Stops and joins the worker while the members still exist.
GitHubCliService::~GitHubCliService() { stop_github_device_login(*state_); }

std::unique_ptr<GitHubCliService> new_github_login_state() { return std::make_unique<GitHubCliService>(); }

// "some-login\t42\n" gives the pair "some-login" and 42. Trimming matters because the id reader
// would refuse the line break.
std::optional<std::pair<std::string, std::uint64_t>> read_github_user(std::string_view output)
{
    auto text = trim(output);
    auto tab = text.find('\t');
    if (tab == std::string_view::npos)
        return std::nullopt;
    auto login = text.substr(0, tab);
    auto id = read_user_id(text.substr(tab + 1));
    if (!is_github_account_login(login) || !id)
        return std::nullopt;
    return std::pair{std::string(login), *id};
}

std::optional<std::string> find_one_time_code(std::string_view text)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The phrase is matched without regard to case, but the code itself must be in capitals.
        if (ascii_lower(line).find("one-time code") != std::string::npos) {
            std::size_t at = 0;
            while (at < line.size()) {
                // Takes the longest stretch of letters, digits and dashes, so a code-like piece
                // inside a longer word is not cut out. In "one-time code: AB12-CD34" the stretches
                // "one-time" and "code" fail the length test and "AB12-CD34" is returned.
                auto run_end = at;
                while (run_end < line.size() && (is_ascii_letter_or_digit(line[run_end]) || line[run_end] == '-'))
                    ++run_end;
                auto run = line.substr(at, run_end - at);
                // The single dash must be the fifth character: "A-12-CD34" has the right length
                // but two dashes.
                if (run.size() == 9 && run[4] == '-' &&
                    std::all_of(run.begin(), run.end(),
                                [](char c) { return c == '-' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }) &&
                    std::count(run.begin(), run.end(), '-') == 1)
                    return std::string(run);
                // Steps over the separator, which also moves the scan on when the stretch was
                // empty.
                at = run_end + 1;
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

// Copies the login fields under one lock and runs gh without it, so the worker can go on storing
// its code during the probe.
GitHubStatus probe_github_status(GitHubLoginCell& cell)
{
    reap_finished_worker(cell);
    GitHubStatus status;
    status.checked_at = now_rfc3339();
    std::optional<std::string> code;
    std::string status_text;
    {
        auto state = cell.lock();
        status.auth_in_progress = state->in_progress;
        status_text = state->status_text;
        code = state->one_time_code;
    }
    auto gh = resolve_gh_executable();
    if (!gh) {
        status.detail = "Install GitHub CLI to enable repository and pull-request workflows.";
        return status;
    }
    status.available = true;
    status.executable_path = utf8_lossy(gh->string());
    std::optional<std::pair<std::string, std::uint64_t>> user;
    // The filter prints login and id separated by a tab, the form read_github_user takes. A failed
    // probe is no error here; it leaves the account unset and the status unauthenticated.
    if (auto probe = run_gh_command({"api", "user", "--jq", "[.login, (.id|tostring)] | @tsv"}, ".", USER_PROBE_SECONDS,
                                    new_cancel_flag()))
        user = read_github_user(probe->stdout_text);
    // The order decides what is shown: a pending code first, then the text of the latest login,
    // which remains after that login ends. The account line appears only while that text is empty.
    if (code && status.auth_in_progress)
        status.detail = "Enter one-time code " + *code + " at " + device_page() +
                        " to finish authorization. You can type it manually if the clipboard did not work.";
    else if (!status_text.empty())
        status.detail = status_text;
    else if (!user)
        status.detail = "Run GitHub device login to connect an account.";
    else
        status.detail = "Signed in as " + user->first + ".";
    status.authenticated = user.has_value();
    if (user) {
        status.user = user->first;
        status.user_id = user->second;
    }
    return status;
}

// Returns without waiting for the login, though the status probe at the end still runs gh. When a
// login is already in progress, the arguments and messages are unused and only the status is
// returned.
GitHubStatus start_github_device_login(GitHubCliService& service, std::vector<std::string> arguments,
                                       std::string start_message, std::string success_message,
                                       std::string failure_message)
{
    auto& cell = *service.login_state();
    reap_finished_worker(cell);
    if (!resolve_gh_executable())
        return probe_github_status(cell);
    auto stop = new_cancel_flag();
    {
        auto state = cell.lock();
        if (state->in_progress) {
            // One device login or projects authorization at a time.
        } else {
            // Set under the lock that the worker needs to clear it, so even a worker that ends at
            // once cannot do so before its handle is stored below.
            state->in_progress = true;
            state->status_text = start_message;
            state->one_time_code.reset();
            auto finished = std::make_shared<std::atomic<bool>>(false);
            try {
                // failure_message is copied, not moved, because the catch block needs it if the
                // thread cannot start.
                std::thread thread(run_device_login, service.token(), service.login_state(), std::move(arguments), stop,
                                   std::move(success_message), failure_message, finished);
                // A handle left from an earlier login is released without a join.
                if (state->login_worker && state->login_worker->thread.joinable())
                    state->login_worker->thread.detach();
                // Assigning over a joinable std::thread would end the program, hence the detach
                // above. An earlier worker can still be there when it has cleared in_progress but
                // not yet set its finished flag.
                state->login_worker = DeviceLoginWorker{stop, finished, std::move(thread)};
            } catch (const std::system_error&) {
                log::error("GitHub device login", "the login thread could not be started");
                // Undone so that a later login can start.
                state->in_progress = false;
                state->status_text = failure_message;
            }
        }
    }
    return probe_github_status(cell);
}

// Blocks until a running worker has ended. The worker is taken out under the lock but joined
// outside it; joining under the lock would deadlock with the worker's last state update.
void stop_github_device_login(GitHubLoginCell& cell)
{
    reap_finished_worker(cell);
    std::optional<DeviceLoginWorker> worker;
    {
        auto state = cell.lock();
        worker = std::move(state->login_worker);
        state->login_worker.reset();
    }
    if (worker) {
        worker->stop->store(true);
        if (worker->thread.joinable())
            worker->thread.join();
    }
    // Written after the join, so this text replaces the outcome the worker itself recorded.
    auto state = cell.lock();
    state->in_progress = false;
    state->status_text = "GitHub device login stopped.";
    state->one_time_code.reset();
}

Result<GitHubStatus, CommandError> github_status(IntegrationServices& services, const EmptyRequest&)
{
    return probe_github_status(*services.github().login_state());
}

Result<GitHubStatus, CommandError> github_login(IntegrationServices& services, const EmptyRequest&)
{
    // With "--clipboard" gh also copies the code, which is why the status text speaks of typing it
    // manually.
    return start_github_device_login(services.github(),
                                     {"auth", "login", "--hostname", std::string(GITHUB_HOST), "--web", "--clipboard",
                                      "--git-protocol", "https"},
                                     "Opening GitHub device login\u2026", "GitHub device login finished.",
                                     "GitHub device login could not be completed.");
}

Result<GitHubStatus, CommandError> github_projects_authorize(IntegrationServices& services, const EmptyRequest&)
{
    // Widens the scopes of an existing sign-in and uses the same worker slot as github_login, so
    // the two cannot run side by side.
    return start_github_device_login(services.github(),
                                     {"auth", "refresh", "--hostname", std::string(GITHUB_HOST), "--scopes",
                                      "read:project,project", "--clipboard"},
                                     "Finish GitHub Projects authorization in your browser.",
                                     "GitHub Projects authorization finished.",
                                     "GitHub Projects authorization could not be completed.");
}

}  // namespace qm

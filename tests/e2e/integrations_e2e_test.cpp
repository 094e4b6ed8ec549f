// The integration commands over the bridge of the real executable, with the
// recording fake `gh` (GitHub cannot be reached from tests), the fake Codex
// app server as `codex`, and local model servers on 127.0.0.1.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the integration commands against local substitutes, so that the answers are known
// beforehand. The fake programs are linked into a directory that comes first in the application's
// PATH, and their replies come from files and environment variables prepared before the start. A
// local HTTP server plays the model provider. One workspace on a real git repository serves the
// repository, pull request and project commands. The device login comes last, because quitting the
// application is what ends it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Tries the condition every 20 ms for up to 30 seconds and returns at the first success. The last
// call after the deadline gives a condition that came true during the final sleep one more chance.
bool eventually_true(const std::function<bool()>& condition)
{
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(IntegrationsOverTheBridge, EveryCommandAnswers)
{
    TempDir data;
    TempDir root;
    auto bin = root / "bin";
    auto gh = root / "gh";
    fs::create_directories(bin);
    fs::create_directories(gh);
    // The links carry the plain names gh and codex, since the application finds these programs by
    // name through PATH.
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "teams" / "fake-gh", bin / "gh");
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "thread_runtimes" / "fake-codex", bin / "codex");
    // Both values come back in the status answer, as user and userId.
    write(gh / "user.json", R"({"login": "dev-user", "id": 4217})");
    write(gh / "login-output", "! First copy your one-time code: QWER-7890\n");
    // Pull requests and projects start out empty, so the single entry that each shows later is the
    // one created through the bridge.
    write(gh / "pulls.json", "[]");
    write(gh / "projects.json", "[]");
    write(gh / "views.json",
          R"({"data": {"node": {"views": {"nodes": [{"id": "V1", "layout": "TABLE_LAYOUT", "name": "View 1"}]}}}})");
    auto repo = fs::canonical(root.path()) / "repo";
    fs::create_directories(repo);
    // The command goes through a shell, hence the quotes around the path. A failed assertion
    // leaves only this lambda, not the test, and prints the arguments to show which call failed.
    auto git = [&](const std::string& arguments) {
        ASSERT_EQ(std::system(("git -C '" + repo.string() + "' " + arguments + " >/dev/null 2>&1").c_str()), 0)
            << arguments;
    };
    git("init -q -b main");
    // The identity is given on the command line so that the commit does not depend on the git
    // settings of the machine, and --allow-empty permits a commit without files.
    git("-c user.name=T -c user.email=t@example.invalid commit -q --allow-empty -m first");

    HttpTestServer ollama;
    ollama.set("GET", "/api/tags", {200, R"({"models": [{"name": "qwen3:8b"}]})"});
    // The context length given here must reappear as contextWindow in the diagnosis further down.
    ollama.set("POST", "/api/show", {200, R"({"model_info": {"qwen3.context_length": 40960}})"});

    // Besides putting the fakes first, the environment keeps the user's own setup out: HOME lies
    // in the temporary directory and the global git configuration is empty.
    AppProcess app(data.path(), {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                 {"HOME", (root / "home").string()},
                                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                 {"FAKE_GH_DIR", gh.string()},
                                 {"FAKE_CODEX_RATE_LIMITS",
                                  R"({"rateLimits": {"planType": "plus", "primary": {"usedPercent": 7}}})"}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(repo, "Repo");
    // A bare member without braces, so that it can stand alone in an object or follow other fields
    // after a comma.
    const std::string ids = R"("workspaceId":")" + workspace + R"(")";

    auto status = bridge.ok("phase_eight_github_status", "{}");
    EXPECT_EQ(status.at("user"), "dev-user");
    EXPECT_EQ(status.at("userId"), 4217);
    // 5 is valid JSON but not an object, so the request already fails at the HTTP level with
    // status 400.
    EXPECT_EQ(bridge.call("phase_eight_github_status", "5").first, 400);

    // The short owner/name form is accepted as a remote URL, while the free text in the next
    // request is refused.
    auto connected = bridge.ok("phase_eight_github_repository_connect",
                               R"({"remoteName":"origin","remoteUrl":"acme/repo",)" + ids + "}");
    EXPECT_TRUE(connected.is_object());
    EXPECT_EQ(bridge.refused("phase_eight_github_repository_connect",
                             R"({"remoteName":"up","remoteUrl":"not a repo",)" + ids + "}"),
              "INVALID_ARGUMENT");
    EXPECT_EQ(bridge.refused("phase_eight_github_repository_create",
                             R"({"description":"","name":"repo","visibility":{"public":null},"workspaceId":"gone"})"),
              "INVALID_ARGUMENT");
    // A relative target path is reported as OPERATION_FAILED, not as INVALID_ARGUMENT like the two
    // refusals before it.
    EXPECT_EQ(bridge.refused("phase_eight_github_repository_clone",
                             R"({"name":"x","path":"relative","repository":"acme/repo","terminals":[]})"),
              "OPERATION_FAILED");

    auto created = bridge.ok("phase_eight_github_pull_request_create",
                             R"({"body":"","draft":true,"title":"Add login",)" + ids + "}");
    EXPECT_EQ(created.at("checksStatus"), "none");
    EXPECT_EQ(created.at("isDraft"), true);
    auto listed = bridge.ok("phase_eight_github_pull_requests_list", "{" + ids + "}");
    EXPECT_EQ(listed.as_array().size(), 1u);

    auto catalog = bridge.ok("phase_eight_github_projects_catalog", "{" + ids + "}");
    EXPECT_EQ(catalog.at("owners"), boost::json::array{"dev-user"});
    EXPECT_EQ(catalog.at("scopesReady"), true);
    auto project = bridge.ok("phase_eight_github_projects_create",
                             R"({"owner":"dev-user","title":"Board",)" + ids + "}");
    EXPECT_EQ(project.at("projects").as_array().size(), 1u);
    EXPECT_EQ(bridge.refused("phase_eight_github_projects_configure", R"({"projectId":"",)" + ids + "}"),
              "OPERATION_FAILED");

    auto resources = bridge.ok("phase_eight_read_runtime_resources", "[]");
    // Matching the process id of the started executable shows that the figures belong to the
    // application itself.
    EXPECT_EQ(resources.at("runtime").at("pid"), app.pid());
    EXPECT_EQ(bridge.refused("phase_eight_submit_feedback",
                             R"({"category":"bug","message":"It crashes on start.","subject":"Crash",)"
                             R"("submissionId":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"})"),
              "FEEDBACK_NOT_CONFIGURED");

    auto usage = bridge.ok("phase_eight_refresh_usage_limits", "{}");
    const auto& providers = usage.at("providers").as_array();
    // The order matters, as the entries are read by position: first the plan from the fake Codex,
    // then Claude, for which the temporary HOME holds no credentials.
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].at("planType"), "plus");
    EXPECT_EQ(providers[1].at("message"), "Claude credentials were not found.");

    auto diagnosed = bridge.ok("phase_eight_diagnose_providers",
                               R"({"providers":[{"baseUrl":")" + ollama.base() +
                                   R"(","enabled":true,"id":"local","kind":"ollama","models":[],"name":"Ollama"}]})");
    EXPECT_EQ(diagnosed.at(0).at("modelDetails").at(0).at("contextWindow"), 40960);
    // Builds a list of 17 equal entries, with a comma before each one except the first. The
    // request is refused as a whole although every entry is disabled.
    std::string seventeen = R"({"providers":[)";
    for (int i = 0; i < 17; ++i)
        seventeen += std::string(i ? "," : "") +
                     R"({"baseUrl":"x","enabled":false,"id":"p","kind":"openai","models":[],"name":"P"})";
    EXPECT_EQ(bridge.refused("phase_eight_diagnose_providers", seventeen + "]}"), "INVALID_ARGUMENT");

    // A device login runs until the application exits, which ends it.
    auto login = bridge.ok("phase_eight_github_login", "{}");
    EXPECT_EQ(login.at("authInProgress"), true);
    // The login call answers before the code is necessarily there, so the status is polled until
    // its detail contains the code from the login-output file.
    ASSERT_TRUE(eventually_true([&] {
        return bridge.ok("phase_eight_github_status", "{}").at("detail").as_string().find("QWER-7890") !=
               boost::json::string::npos;
    }));
    EXPECT_EQ(bridge.ok("phase_eight_github_projects_authorize", "{}").at("authInProgress"), true);
    // The process id has to be read while the login still runs. If the file cannot be read, pid
    // stays 0 and the assertion stops the test; kill with 0 would address the test's own process
    // group.
    int pid = 0;
    std::ifstream(gh / "login.pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(60s), 0);
    // Signal 0 delivers nothing and only asks whether the process exists. The check comes after
    // the application has exited, so an error here means that the login process did not outlive
    // it.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace qm::testing

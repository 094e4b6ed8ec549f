// The phone companion of the real executable: pairing, the TLS server
// checked with openssl s_client and curl on 127.0.0.1, revoking, a restart
// and the stop command; what a paired phone reads and does. Personal agents
// run the SDK-built ACP agent of the personal-agent tests in place of their
// runtimes, which cannot be installed here.

#include "personal_agents/fake_runtime.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

namespace qm::testing {
namespace {

namespace json = boost::json;

const std::map<std::string, std::string> COMPANION_ENVIRONMENT{
    {"QUILLMARROW_COMPANION_HOST", "127.0.0.1"},
    {"QUILLMARROW_COMPANION_PORT", "0"},
    {"QUILLMARROW_COMPANION_ADDRESSES", "192.168.50.2,10.9.9.9"},
};

// The three parts of a pairing URL, kept as text because they are pasted into paths, JSON and
// command lines. They are all empty when the URL did not have the expected form, so an empty port
// marks a failed parse.
struct PairingUrl {
    std::string port;
    std::string code;
    std::string fingerprint;
};

// Expects a status taken while a pairing window is open: otherwise `pairingUrl` is null and
// as_string() throws. The port, the one-time code and the certificate fingerprint are cut out by
// the three groups of the expression.
PairingUrl parse_pairing_url(const json::value& status)
{
    std::smatch match;
    // A named copy is needed here: the match holds iterators into this string, so it must live
    // until the groups have been copied into the result.
    std::string url(status.at("pairingUrl").as_string());
    std::regex form("^https://192\\.168\\.50\\.2:([0-9]+)/#pair=([A-Za-z0-9_-]{43})&cert=([0-9a-f]{64})$");
    EXPECT_TRUE(std::regex_match(url, match, form)) << url;
    // A successful match has four entries, the whole URL and the three groups; a failed one has
    // none and gives an empty PairingUrl. The failure is already recorded above, so the caller may
    // go on or stop.
    return match.size() == 4 ? PairingUrl{match[1], match[2], match[3]} : PairingUrl{};
}

// curl against the companion, trusting only its certificate; the status
// code and the body.
std::pair<int, std::string> curl(const std::string& certificate, const std::string& port, const std::string& method,
                                 const std::string& path, const std::string& token = {}, const std::string& body = {})
{
    std::vector<std::string> command{"curl",
                                     "-s",
                                     "--cacert",
                                     certificate,
                                     "-X",
                                     method,
                                     "-w",
                                     "\n%{http_code}",
                                     "https://127.0.0.1:" + port + path};
    // An empty token sends no Authorization header at all, which is how callers make a request
    // without credentials.
    if (!token.empty())
        command.insert(command.end(), {"-H", "Authorization: Bearer " + token});
    // An empty body likewise sends neither data nor content type. curl reads a file when the data
    // begins with `@`, so bodies must not start with that character; the JSON objects used here
    // begin with a brace.
    if (!body.empty())
        command.insert(command.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    auto result = run_program(command);
    // Without -f, curl exits with 0 for replies such as 401 or 404 too. A failure here therefore
    // means that the exchange itself broke down, for instance over the connection or the
    // certificate.
    EXPECT_EQ(result.status, 0) << result.output;
    // Searches from the end because a body may contain newlines of its own: `{"a":1}` followed by
    // a newline and `201` splits into 201 and the JSON text.
    auto newline = result.output.rfind('\n');
    // Status 0 is no HTTP status, so a caller's comparison with the expected code fails and the
    // output is still there to print.
    if (newline == std::string::npos)
        return {0, result.output};
    return {std::stoi(result.output.substr(newline + 1)), result.output.substr(0, newline)};
}

// Opens a pairing window, saves the server's certificate into `folder` and
// pairs a phone; the certificate, the port and the phone's token.
struct PairedPhone {
    // The path of the saved PEM file, not its content; curl() takes it in this form. The file lies
    // in the folder given to pair_phone, so that folder must outlive the phone.
    std::string certificate;
    std::string port;
    // Stays empty when pairing failed at some step, which is what callers check before they use
    // the phone.
    std::string token;
};

// Works in a fixed order: open the window, which also brings up the server and yields port and
// code, fetch the certificate, then spend the code. The one-time code is used up by this call, so
// a second phone needs a second window.
PairedPhone pair_phone(Bridge& bridge, const std::filesystem::path& folder)
{
    auto url = parse_pairing_url(bridge.ok("phase_eight_companion_begin_pairing", "{}"));
    // s_client prints the certificate and by default carries on when it cannot verify it. That
    // makes it usable here, before there is a saved certificate for curl to trust.
    auto shown = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + url.port});
    auto begin = shown.output.find("-----BEGIN CERTIFICATE-----");
    auto end = shown.output.find("-----END CERTIFICATE-----");
    // Path and port are filled in before the certificate is looked for, so an early return still
    // gives a well-formed value whose empty token marks the failure.
    PairedPhone phone{(folder / "companion.pem").string(), url.port, {}};
    if (begin == std::string::npos || end == std::string::npos)
        return phone;
    // 25 is the length of the end marker, so the cut includes it. The stream is a temporary that
    // closes at the end of the statement; the file is therefore written out before curl opens it
    // below.
    std::ofstream(phone.certificate) << shown.output.substr(begin, end + 25 - begin) << "\n";
    auto [status, body] = curl(phone.certificate, url.port, "POST", "/api/pair", "",
                               R"({"pairingToken":")" + url.code + R"("})");
    EXPECT_EQ(status, 201) << body;
    // Only a 201 reply is parsed for a token. After a refusal the body is printed by the
    // expectation above and the token remains empty.
    if (status == 201)
        phone.token = std::string(json::parse(body).at("deviceToken").as_string());
    return phone;
}

TEST(CompanionOverTls, PhonesPairCallRevokeAndSurviveARestart)
{
    // Both folders and the two strings outlive the inner block, because the second process needs
    // what the first one left: the application data, the saved certificate, and the token and id
    // of Phone B.
    TempDir data;
    TempDir scratch;
    std::string device_b;
    std::string id_b;
    {
        // Process and bridge are local to this block, so both are destroyed at its closing brace,
        // before the second process is started on the same data folder.
        AppProcess app(data.path(), COMPANION_ENVIRONMENT);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);

        auto idle = bridge.ok("phase_eight_companion_status", "{}");
        // Asking for the status must not start the server: the port is null and the state is
        // stopped until a pairing window is opened.
        EXPECT_EQ(json::serialize(idle), R"({"devices":[],"connectedDevices":0,"error":null,"pairingExpiresAt":null,)"
                                         R"("pairingUrl":null,"pairingUrls":[],"port":null,"state":"stopped"})");
        // The id `x` names no device, yet the answer is about the extra field: the arguments are
        // checked for unknown fields before the device is looked up.
        EXPECT_EQ(bridge.refusal("phase_eight_companion_revoke_device", R"({"deviceId":"x","other":1})").as_string(),
                  "invalid args `request` for command `phase_eight_companion_revoke_device`: unknown field `other`, "
                  "expected `deviceId`");

        auto pairing = bridge.ok("phase_eight_companion_begin_pairing", "{}");
        EXPECT_EQ(pairing.at("state"), "pairing");
        // One URL for each of the two configured addresses.
        ASSERT_EQ(pairing.at("pairingUrls").as_array().size(), 2u);
        auto url = parse_pairing_url(pairing);
        // Everything that follows connects to this port, so the test stops here when the URL could
        // not be parsed.
        ASSERT_FALSE(url.port.empty());

        // The certificate the server presents: P-256, and the fingerprint of the URL.
        auto shown = run_program(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-servername", "localhost"});
        auto begin = shown.output.find("-----BEGIN CERTIFICATE-----");
        auto end = shown.output.find("-----END CERTIFICATE-----");
        // Without this check the position would be npos and substr() below would throw, hiding
        // what openssl had printed.
        ASSERT_NE(begin, std::string::npos) << shown.output;
        std::string pem = shown.output.substr(begin, end + 25 - begin) + "\n";
        auto certificate = (scratch.path() / "companion.pem").string();
        std::ofstream(certificate) << pem;
        // The PEM text is passed as the program's input: openssl x509 reads standard input when no
        // -in file is given.
        auto text = run_program({"openssl", "x509", "-noout", "-text"}, pem).output;
        EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
        EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
        auto digest = run_program({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, pem).output;
        std::string hex;
        // openssl prints a label, `=`, and upper-case byte pairs with colons between them; the URL
        // carries plain lower-case hex. Skipping past the `=` matters because the label holds hex
        // characters too, such as those of `sha256`. A value of `AB:0C` becomes `ab0c`.
        for (char c : digest.substr(digest.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex, url.fingerprint);

        // TLS 1.1 is refused by the server (the client allows it here); 1.2 is spoken.
        auto old = run_program(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        EXPECT_NE(old.status, 0) << old.output;
        auto tls12 = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-tls1_2"});
        // Serves as the control for the refusal above: the same port and tool succeed with TLS
        // 1.2, so the failure is down to the protocol version and not to an unreachable server.
        EXPECT_EQ(tls12.status, 0) << tls12.output;

        // Loaded without a token: a phone that is not paired yet must be able to open the page,
        // whereas the snapshot below demands one.
        auto [page_status, page] = curl(certificate, url.port, "GET", "/");
        EXPECT_EQ(page_status, 200);
        EXPECT_NE(page.find("<title>Quillmarrow Companion</title>"), std::string::npos);

        auto [paired_status, paired] = curl(certificate, url.port, "POST", "/api/pair", "",
                                            R"({"pairingToken":")" + url.code + R"(","deviceName":"Phone A"})");
        ASSERT_EQ(paired_status, 201) << paired;
        std::string device_a(json::parse(paired).at("deviceToken").as_string());
        // A pairing code works once. Sending the spent one again gives 410, even though it was
        // right a moment ago.
        auto [again_status, again] = curl(certificate, url.port, "POST", "/api/pair", "",
                                          R"({"pairingToken":")" + url.code + R"("})");
        EXPECT_EQ(again_status, 410) << again;

        // Opening another window keeps the running server and its port and hands out a new code,
        // so the certificate saved above is still the right one for Phone B.
        auto second = parse_pairing_url(bridge.ok("phase_eight_companion_begin_pairing", "{}"));
        EXPECT_EQ(second.port, url.port);
        auto [b_status, b] = curl(certificate, url.port, "POST", "/api/pair", "",
                                  R"({"pairingToken":")" + second.code + R"(","deviceName":"Phone B"})");
        ASSERT_EQ(b_status, 201) << b;
        device_b = std::string(json::parse(b).at("deviceToken").as_string());

        // No token is passed, so this is the request of a phone that has not identified itself.
        EXPECT_EQ(curl(certificate, url.port, "GET", "/api/snapshot").first, 401);
        auto [snapshot_status, snapshot] = curl(certificate, url.port, "GET", "/api/snapshot", device_a);
        EXPECT_EQ(snapshot_status, 200) << snapshot;
        EXPECT_EQ(json::parse(snapshot).at("protocolVersion"), 1);

        auto status = bridge.ok("phase_eight_companion_status", "{}");
        EXPECT_EQ(status.at("state"), "connected");
        // Phone B has done nothing but pair, and both curl processes have ended. So a pairing
        // alone is enough to count as connected, and no open connection is needed.
        EXPECT_EQ(status.at("connectedDevices"), 2);
        auto devices = status.at("devices").as_array();
        ASSERT_EQ(devices.size(), 2u);
        // The status goes to the desktop's interface and must not carry a phone's bearer token.
        EXPECT_EQ(json::serialize(status).find(device_a), std::string::npos);
        std::string id_a;
        // The conditional yields one of the two strings itself, so the id is assigned to whichever
        // matches. It does not depend on the order of the list; a name other than `Phone A` ends
        // up in `id_b`.
        for (const auto& device : devices)
            (device.at("name") == "Phone A" ? id_a : id_b) = std::string(device.at("id").as_string());
        ASSERT_FALSE(id_a.empty());

        auto revoked = bridge.ok("phase_eight_companion_revoke_device", R"({"deviceId":")" + id_a + R"("})");
        EXPECT_EQ(revoked.at("devices").as_array().size(), 1u);
        // Phone B remains, so the state is still connected after Phone A is removed.
        EXPECT_EQ(revoked.at("state"), "connected");
        // The same token got 200 before the revocation, so this shows that it takes effect on the
        // running server, without a restart.
        EXPECT_EQ(curl(certificate, url.port, "GET", "/api/snapshot", device_a).first, 401);
        // The device is gone by now. bridge.call is used because a refusal is expected here, and
        // its status and error body are both examined.
        auto refused = bridge.call("phase_eight_companion_revoke_device", R"({"deviceId":")" + id_a + R"("})");
        EXPECT_EQ(refused.first, 400);
        EXPECT_EQ(json::serialize(refused.second),
                  R"({"code":"OPERATION_FAILED","message":"The integration operation could not be completed."})");
    }

    // After a restart the remaining phone is still paired.
    AppProcess app(data.path(), COMPANION_ENVIRONMENT);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto status = bridge.ok("phase_eight_companion_status", "{}");
    // The list of devices survives a restart but the running server does not: it waits for the
    // next pairing window. The single entry also shows that the revocation of Phone A was stored.
    EXPECT_EQ(status.at("state"), "stopped");
    ASSERT_EQ(status.at("devices").as_array().size(), 1u);
    EXPECT_EQ(status.at("devices").at(0).at("id"), id_b.c_str());
    EXPECT_EQ(status.at("devices").at(0).at("name"), "Phone B");
    // Phone B counted as connected in the first process, so this flag is not carried over to the
    // next one.
    EXPECT_EQ(status.at("devices").at(0).at("connected"), false);

    // Opens a window only to bring the server up; its code is not used. The port is read again
    // because the system may have chosen another one.
    auto url = parse_pairing_url(bridge.ok("phase_eight_companion_begin_pairing", "{}"));
    auto certificate = (scratch.path() / "companion.pem").string();  // the same identity
    // Two things have to hold for a 200: curl accepts the server with the certificate saved before
    // the restart, so the identity was kept, and Phone B's old token is still valid.
    EXPECT_EQ(curl(certificate, url.port, "GET", "/api/snapshot", device_b).first, 200);

    // Stopping is more than ending the server: it also forgets the paired phones. Compare the
    // restart above, after which Phone B was still listed. The second query checks that the list
    // stays empty outside the command's own reply.
    auto stopped = bridge.ok("phase_eight_companion_stop", "{}");
    EXPECT_EQ(stopped.at("state"), "stopped");
    EXPECT_TRUE(stopped.at("devices").as_array().empty());
    EXPECT_TRUE(stopped.at("port").is_null());
    EXPECT_TRUE(bridge.ok("phase_eight_companion_status", "{}").at("devices").as_array().empty());
}

// Fixed ids, so that the plan written for the fake orchestrator can name a member of the team
// created further down. Both are also in the lower-case form of a UUID.
const std::string ORCHESTRATOR = "11111111-1111-4111-8111-111111111111";
const std::string WORKER = "22222222-2222-4222-8222-222222222222";

// The reply of the fake orchestrator: one work item without dependencies, assigned to WORKER. The
// summary is what tells a first plan from a revised one. It is inserted without escaping, so it
// must not contain quotes, backslashes or line breaks.
std::string plan(const std::string& summary)
{
    return R"({"summary":")" + summary +
           R"(","items":[{"id":"work-1","title":"Parser","instructions":"Write the )"
           R"(parser","completionCriteria":["Tests pass"],"userReviewCriteria":[],"dependsOn":[],)"
           R"("fileHints":["/home/me/repo/src/parser.rs"],"assigneeMemberId":")" +
           WORKER + R"("}]})";
}

// One entry of a team's `members` array. All arguments are pasted in unescaped, so they must be
// plain text. The members share sort order 0 and have no instructions of their own.
std::string member(const std::string& id, const std::string& agent, const std::string& role, const std::string& preset,
                   const std::string& name)
{
    return R"({"agent":")" + agent + R"(","enabled":true,"id":")" + id + R"(","instructions":"","name":")" + name +
           R"(","role":")" + role + R"(","rolePreset":")" + preset + R"(","sortOrder":0})";
}

// GETs `path` until `done` holds for the reply (or 60 s pass).
json::value poll(const PairedPhone& phone, const std::string& path, const std::function<bool(const json::value&)>& done)
{
    // Holds the latest reply with status 200, for the return value and for the failure message.
    // Replies with another status are skipped, so a resource that is not there yet just costs
    // another round.
    json::value last;
    // The monotonic clock keeps the limit right when the system time is changed during the run.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        auto [status, body] = curl(phone.certificate, phone.port, "GET", path, phone.token);
        if (status == 200) {
            last = json::parse(body);
            if (done(last))
                return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Records a failure without ending the test. The caller gets the last reply, or null if no
    // request succeeded; looking up a field in that null throws, so such a test does not run on
    // with made-up values.
    ADD_FAILURE() << path << " never reached the state: " << json::serialize(last);
    return last;
}

TEST(CompanionOverTls, APhoneReadsTheDesktopTypesIntoATerminalAndDecidesAPlan)
{
    namespace fs = std::filesystem;
    TempDir data;
    TempDir root;
    auto bin = root / "bin";
    auto orchestrator = root / "orchestrator";
    auto repo = fs::canonical(root.path()) / "repo";
    fs::create_directories(bin);
    fs::create_directories(orchestrator);
    fs::create_directories(repo);
    // The fixture is linked under the name `codex`, and its folder is put first in PATH below, so
    // looking up that command finds the fake agent and not an installed one.
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "teams" / "fake-orchestrator", bin / "codex");
    ASSERT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo));
    // The identity is given on the command line so that the commit does not depend on the git
    // settings of the machine; --allow-empty allows a first commit without files.
    ASSERT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                  "--allow-empty", "-m", "first"},
                                 repo));
    // A copy, since the shared map is constant. insert() does not replace keys that are already
    // present, but the ones added here are new. HOME and the two git variables keep the user's own
    // configuration out of the process under test.
    auto environment = COMPANION_ENVIRONMENT;
    environment.insert({{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                        {"HOME", (root / "home").string()},
                        {"FAKE_TEAM_DIR", orchestrator.string()},
                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}});
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto created = bridge.ok("phase_five_create_workspace", R"({"name":"Phone","path":)" + json_text(repo.string()) +
                                                                R"(,"terminals":["bash"],"initializeGit":false})");
    auto workspace = created.at("workspace");
    std::string workspace_id(workspace.at("id").as_string());
    // Taken from the creation reply, before the workspace is started; the phone must later show
    // the running shell under this same id.
    std::string shell_id(workspace.at("tabs").at(0).at("terminals").at(0).at("id").as_string());
    bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
    auto thread_page = bridge.ok("phase_eleven_create_workspace_thread",
                                 R"({"workspaceId":")" + workspace_id + R"(","tabId":")" +
                                     std::string(workspace.at("tabs").at(0).at("id").as_string()) +
                                     R"(","agent":"codex"})");
    std::string thread_id(thread_page.at("thread").at("id").as_string());

    auto phone = pair_phone(bridge, root.path());
    ASSERT_FALSE(phone.token.empty());

    // The home snapshot: the workspace with its running shell and its thread.
    auto snapshot = poll(phone, "/api/snapshot", [&](const json::value& value) {
        auto terminals = value.at("workspaces").at(0).at("terminals").as_array();
        return !terminals.empty() && terminals[0].at("status") == "running";
    });
    // The poll has made sure that the shell is running, so the remaining fields can be checked on
    // that one reply without further waiting.
    EXPECT_EQ(snapshot.at("workspaces").at(0).at("name"), "Phone");
    EXPECT_EQ(snapshot.at("workspaces").at(0).at("running"), true);
    EXPECT_EQ(snapshot.at("workspaces").at(0).at("terminals").at(0).at("id"), shell_id.c_str());
    ASSERT_EQ(snapshot.at("threads").as_array().size(), 1u);
    EXPECT_EQ(snapshot.at("threads").at(0).at("id"), thread_id.c_str());
    EXPECT_EQ(snapshot.at("summary").at("runningWorkspaces"), 1);

    // Typing into the shell: the next screen shows what it printed.
    auto [typed_status, typed] = curl(phone.certificate, phone.port, "POST", "/api/terminals/" + shell_id + "/input",
                                      phone.token, R"x({"text":"echo typed-$((6*7))"})x");
    // 202 says no more than that the text was accepted; what the shell prints arrives later, which
    // is why the screen is polled.
    EXPECT_EQ(typed_status, 202) << typed;
    // Looks for the result and not for the typed text. The echoed command line shows
    // `typed-$((6*7))`, while `typed-42` can only appear once the shell has evaluated the command.
    auto screen = poll(phone, "/api/terminals/" + shell_id, [](const json::value& value) {
        return std::string_view(value.at("output").as_string()).find("typed-42") != std::string_view::npos;
    });
    EXPECT_EQ(screen.at("tabName"), "Terminals");
    EXPECT_EQ(screen.at("status"), "running");
    auto [missing_status, missing] = curl(phone.certificate, phone.port, "GET", "/api/terminals/global-terminal",
                                          phone.token);
    EXPECT_EQ(missing_status, 404);
    EXPECT_EQ(json::parse(missing).at("error"), "That terminal is no longer available.");

    // The thread as the phone reads it.
    auto thread = poll(phone, "/api/threads/" + thread_id, [](const json::value&) { return true; });
    EXPECT_EQ(thread.at("thread").at("workspaceName"), "Phone");

    // A team run planned by the real planner (a fake orchestrator agent):
    // revised once and approved from the phone.
    auto team =
        bridge.ok("phase_seven_create_team",
                  R"({"description":"","github":null,"members":[)" +
                      member(ORCHESTRATOR, "codex", "orchestrator", "orchestrator", "Lead") + "," +
                      member(WORKER, "claude", "worker", "backend", "Backend") +
                      R"(],"name":"Builders","policy":{"autoDispatchValidPlans":false,"maxConcurrentWorkers":1,)"
                      R"("maxRevisionRounds":1,"maxWorkItems":5},"workspaceId":")" +
                      workspace_id + R"("})");
    std::string team_id(team.at("teams").at(0).at("id").as_string());
    // Both replies are on disk before the run starts, because the planner may call the agent at
    // once. The first plan comes from `reply-1`, and the turn after the revision gets `reply-2`.
    std::ofstream(orchestrator / "reply-1") << plan("First plan");
    std::ofstream(orchestrator / "reply-2") << plan("Revised plan");
    auto started = bridge.ok("phase_seven_start_team_run", R"({"teamId":")" + team_id +
                                                               R"(","prompt":"Build the parser","workspaceId":")" +
                                                               workspace_id + R"("})");
    std::string run_id(started.at("teamRuns").at(0).at("id").as_string());
    // The team was created with `autoDispatchValidPlans` off, so a valid plan stops here and waits
    // for a decision.
    auto waiting = poll(phone, "/api/swarm/runs/" + run_id,
                        [](const json::value& value) { return value.at("needsApproval") == true; });
    EXPECT_EQ(waiting.at("plan").at("summary"), "First plan");
    // The plan holds `/home/me/repo/src/parser.rs`, so the absolute path has been shortened by the
    // time the phone reads it.
    EXPECT_EQ(waiting.at("plan").at("items").at(0).at("fileHints").at(0), "src/parser.rs");
    EXPECT_EQ(waiting.at("teamName"), "Builders");
    EXPECT_EQ(waiting.at("members").as_array().size(), 2u);

    auto [revise_status, revised] = curl(phone.certificate, phone.port, "POST", "/api/swarm/runs/" + run_id + "/revise",
                                         phone.token, R"({"message":"  Split the parser  "})");
    EXPECT_EQ(revise_status, 200) << revised;
    // Both conditions are needed. `needsApproval` alone could still be the first plan's, and the
    // round alone could be reported while the orchestrator is still working on the second.
    auto replanned = poll(phone, "/api/swarm/runs/" + run_id, [](const json::value& value) {
        return value.at("revisionRound") == 1 && value.at("needsApproval") == true;
    });
    EXPECT_EQ(replanned.at("plan").at("summary"), "Revised plan");

    // The orchestrator's task as the phone reads it.
    auto home = poll(phone, "/api/snapshot",
                     [](const json::value& value) { return !value.at("tasks").as_array().empty(); });
    std::string task_id(home.at("tasks").at(0).at("id").as_string());
    auto [task_status, task] = curl(phone.certificate, phone.port, "GET", "/api/tasks/" + task_id, phone.token);
    ASSERT_EQ(task_status, 200) << task;
    auto task_value = json::parse(task);
    EXPECT_EQ(task_value.at("title"), "Plan and coordinate: Build the parser");
    EXPECT_EQ(task_value.at("teamName"), "Builders");
    EXPECT_EQ(task_value.at("workspaceName"), "Phone");

    // Approving is tried again for up to 30 seconds, as an attempt may still be refused although
    // the plan is already shown. The deadline is tested after the request, so at least one attempt
    // is made, and the expectations look only at the last one. The loop has no condition of its
    // own; the break is its way out.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        auto [approve_status, approved] = curl(phone.certificate, phone.port, "POST",
                                               "/api/swarm/runs/" + run_id + "/approve", phone.token, "{}");
        if (approve_status == 200 || std::chrono::steady_clock::now() > deadline) {
            EXPECT_EQ(approve_status, 200) << approved;
            EXPECT_NE(json::parse(approved).at("status"), "awaiting-approval");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The plan was approved above, so a second approval is a conflict and answers 409 in words.
    auto [again_status, again] = curl(phone.certificate, phone.port, "POST", "/api/swarm/runs/" + run_id + "/approve",
                                      phone.token, "{}");
    EXPECT_EQ(again_status, 409);
    EXPECT_EQ(json::parse(again).at("error"), "The team plan could not be approved.");

    // A message to the thread, sent once and trimmed (last: its turn starts
    // the fake agent, which would answer the planner's turns otherwise).
    auto [message_status, message] = curl(phone.certificate, phone.port, "POST",
                                          "/api/threads/" + thread_id + "/message", phone.token,
                                          R"({"message":"  hello from the phone  "})");
    ASSERT_EQ(message_status, 202) << message;
    auto events = json::parse(message).at("events").as_array();
    // The fresh thread holds exactly one event, so the message was stored once. Its text below has
    // lost the blanks around it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("kind"), "user-message");
    EXPECT_EQ(events[0].at("text"), "hello from the phone");
}

// Polls an agent's (or group's) detail until `done` holds for its messages
// and its turn has ended (the answer is written before the turn is gone).
json::value poll_messages(const PairedPhone& phone, const std::string& path,
                          const std::function<bool(const json::array&)>& done)
{
    // A status of `waiting` passes this test as well, since only `working` is ruled out. The
    // lambda captures `done` by reference, which is fine because poll() calls it before returning.
    return poll(phone, path, [&](const json::value& value) {
        return done(value.at("messages").as_array()) && value.at("agent").at("status") != "working";
    });
}

// Counts finished messages of one role. Messages still marked as streaming are left out, so a
// half-written answer cannot end a poll too soon. An empty `text` means any text and therefore
// cannot be used to look for empty messages.
std::size_t count_role(const json::array& messages, std::string_view role, std::string_view text = {})
{
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const json::value& message) {
        return message.at("role").as_string() == role && message.at("streaming") == false &&
               (text.empty() || message.at("text").as_string() == text);
    }));
}

TEST(CompanionOverTls, APhoneTalksToPersonalAgentsAndTheirGroup)
{
    // Declared before the process, so it is destroyed after it: the runtimes and their folder
    // exist for as long as the application may use them.
    FakeRuntimes machine;
    TempDir data;
    auto environment = COMPANION_ENVIRONMENT;
    // Assigning through the index replaces keys that are already present, unlike insert() in the
    // other tests, so the values of the fake runtimes win.
    for (const auto& [key, value] : machine.environment())
        environment[key] = value;
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // One bridge command serves all agent operations; the `operation` field selects what it does.
    auto agents = [&](const json::object& request) {
        return bridge.ok("phase_agents_request", json::serialize(request));
    };
    // The draft carries no id. The desktop assigns one, and it is taken from the reply.
    auto save = [&](const std::string& name) {
        json::object face{{"locked", false}, {"color", "#12ab34"}, {"shape", "round"}, {"eyes", "dots"}};
        json::object draft{{"name", name}, {"runtime", "hermes"}};
        draft["face"] = face;
        json::object request{{"operation", "save"}};
        request["draft"] = draft;
        return std::string(agents(request).at("id").as_string());
    };
    auto ada = save("Ada");
    auto bo = save("Bo");
    json::object pair{{"operation", "save-group"}, {"name", "Pair"}};
    pair["memberIds"] = json::array{json::value(ada), json::value(bo)};
    auto group = agents(pair);
    std::string group_id(group.at("id").as_string());
    // Members answer in the group's stored order.
    std::string first(group.at("memberIds").at(0).as_string());
    // Lets the checks below find a member's name from its id, whichever of the two the group
    // stores first.
    std::map<std::string, std::string> names{{ada, "Ada"}, {bo, "Bo"}};

    auto phone = pair_phone(bridge, machine.root.path());
    ASSERT_FALSE(phone.token.empty());

    // The list: both agents and the group with its members.
    auto [list_status, list_body] = curl(phone.certificate, phone.port, "GET", "/api/agents", phone.token);
    ASSERT_EQ(list_status, 200) << list_body;
    auto listed = json::parse(list_body).at("agents").as_array();
    ASSERT_EQ(listed.size(), 3u) << list_body;
    // Indexed by id so that the order of the list does not matter. Looking up an id that is
    // missing would insert null, and the field access after it would throw and fail the test.
    std::map<std::string, json::value> by_id;
    for (const auto& entry : listed)
        by_id[std::string(entry.at("id").as_string())] = entry;
    EXPECT_EQ(by_id[ada].at("kind"), "agent");
    EXPECT_EQ(by_id[ada].at("name"), "Ada");
    EXPECT_EQ(by_id[ada].at("runtime"), "hermes");
    EXPECT_EQ(by_id[ada].at("status"), "idle");
    EXPECT_EQ(by_id[ada].at("color"), "#12ab34");
    EXPECT_EQ(by_id[group_id].at("kind"), "group");
    EXPECT_EQ(by_id[group_id].at("runtime"), nullptr);
    ASSERT_EQ(by_id[group_id].at("members").as_array().size(), 2u);
    EXPECT_EQ(by_id[group_id].at("members").at(0).at("id"), first.c_str());
    EXPECT_EQ(by_id[group_id].at("members").at(0).at("name"), names[first].c_str());

    // A message from the phone: stored once, trimmed, and answered by the
    // runtime. The id may come in any accepted form.
    std::string upper = ada;
    // Only the letters a to f of the id are affected. The message goes to the upper-case form and
    // the answer is read under the original one, so both must lead to the same agent.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto [sent_status, sent] = curl(phone.certificate, phone.port, "POST", "/api/agents/" + upper + "/message",
                                    phone.token, R"({"message":"  please stream  "})");
    ASSERT_EQ(sent_status, 200) << sent;
    // Compared as parsed values, so the order of the fields in the reply plays no part.
    EXPECT_EQ(json::parse(sent), json::parse(R"({"accepted":true,"protocolVersion":1})"));
    auto answered = poll_messages(phone, "/api/agents/" + ada,
                                  [](const json::array& messages) { return count_role(messages, "assistant") == 1; });
    auto messages = answered.at("messages").as_array();
    // The pair of counts belongs together: one message has the trimmed text, and there is no other
    // user message, so neither a duplicate nor the version with blanks was stored.
    EXPECT_EQ(count_role(messages, "user", "please stream"), 1u);
    EXPECT_EQ(count_role(messages, "user"), 1u);
    EXPECT_EQ(count_role(messages, "assistant", "Hello, I amstreaming."), 1u);
    EXPECT_EQ(answered.at("agent").at("status"), "idle");
    EXPECT_EQ(answered.at("historyTruncated"), false);

    // A permission request answered from the phone; a stale answer is refused.
    auto [asked_status, asked] = curl(phone.certificate, phone.port, "POST", "/api/agents/" + ada + "/message",
                                      phone.token, R"({"message":"permission please"})");
    ASSERT_EQ(asked_status, 200) << asked;
    // Uses poll() itself because the turn has not ended: it is held up until the request is
    // answered, and no assistant message can be waited for yet.
    auto waiting = poll(phone, "/api/agents/" + ada,
                        [](const json::value& value) { return !value.at("approvals").as_array().empty(); });
    EXPECT_EQ(waiting.at("agent").at("status"), "waiting");
    auto approval = waiting.at("approvals").at(0);
    EXPECT_EQ(approval.at("agentId"), ada.c_str());
    EXPECT_EQ(approval.at("agentName"), "Ada");
    EXPECT_EQ(approval.at("canRespond"), true);
    ASSERT_EQ(approval.at("options").as_array().size(), 2u);
    EXPECT_EQ(approval.at("options").at(0).at("optionId"), "allow");
    std::string request_id(approval.at("id").as_string());
    // Returns the status and body of one decision. The agent is named twice, in the path and in
    // the body.
    auto answer = [&](const std::string& request, const std::string& option) {
        return curl(phone.certificate, phone.port, "POST", "/api/agents/" + ada + "/approval", phone.token,
                    json::serialize(json::object{{"agentId", ada}, {"requestId", request}, {"optionId", option}}));
    };
    // An option that was not offered is refused, and the request stays open: the valid answer that
    // follows uses the same request id and succeeds.
    auto [wrong_status, wrong] = answer(request_id, "delete-everything");
    EXPECT_EQ(wrong_status, 409);
    EXPECT_EQ(json::parse(wrong).at("error"),
              "This approval is no longer available in this conversation. Refresh and try again.");
    auto [approved_status, approved] = answer(request_id, "allow");
    ASSERT_EQ(approved_status, 200) << approved;
    // The runtime's own text names the chosen option, so this shows that the decision reached it
    // and was not merely accepted by the server.
    poll_messages(phone, "/api/agents/" + ada, [](const json::array& messages) {
        return count_role(messages, "assistant", "Permission: allow.") == 1;
    });
    // The request is settled now, so repeating even the right answer gives 409.
    EXPECT_EQ(answer(request_id, "allow").first, 409);

    // A turn that does not end by itself is stopped from the phone.
    ASSERT_EQ(curl(phone.certificate, phone.port, "POST", "/api/agents/" + bo + "/message", phone.token,
                   R"({"message":"hang"})")
                  .first,
              200);
    // Waits until the turn is under way, so that the stop request has something to end.
    poll(phone, "/api/agents/" + bo,
         [](const json::value& value) { return value.at("agent").at("status") == "working"; });
    auto [stop_status, stopped] = curl(phone.certificate, phone.port, "POST", "/api/agents/" + bo + "/stop",
                                       phone.token, "{}");
    ASSERT_EQ(stop_status, 200) << stopped;
    // Also clears the way for the next part: this agent is a member of the group and has to be
    // free to answer there.
    poll(phone, "/api/agents/" + bo,
         [](const json::value& value) { return value.at("agent").at("status") != "working"; });

    // The group: the phone's message goes to its conversation once, and
    // each member answers in order.
    auto [group_status, group_sent] = curl(phone.certificate, phone.port, "POST",
                                           "/api/agent-groups/" + group_id + "/message", phone.token,
                                           R"({"message":" hello both "})");
    ASSERT_EQ(group_status, 200) << group_sent;
    // Two finished answers are expected, one from each member.
    auto group_detail = poll_messages(phone, "/api/agent-groups/" + group_id, [](const json::array& messages) {
        return count_role(messages, "assistant") == 2;
    });
    auto group_messages = group_detail.at("messages").as_array();
    // One user message and two answers. Had the phone's message been stored once for each member,
    // there would be four.
    ASSERT_EQ(group_messages.size(), 3u) << json::serialize(group_messages);
    EXPECT_EQ(group_messages[0].at("role"), "user");
    EXPECT_EQ(group_messages[0].at("text"), "hello both");
    EXPECT_EQ(group_messages[1].at("authorName"), names[first].c_str());
    // With two members, the second author is whichever one is not `first`.
    EXPECT_EQ(group_messages[2].at("authorName"), names[first == ada ? bo : ada].c_str());
    EXPECT_EQ(group_detail.at("agent").at("kind"), "group");
    EXPECT_EQ(group_detail.at("agent").at("members").as_array().size(), 2u);

    // Refusals: an identifier that is not an agent's; a stale link to an
    // agent or a group that does not exist answers 404 in words.
    auto [invalid_status, invalid] = curl(phone.certificate, phone.port, "GET", "/api/agents/not-an-id", phone.token);
    EXPECT_EQ(invalid_status, 400) << invalid;
    const std::string UNKNOWN = "33333333-3333-4333-8333-333333333333";
    // One request to something that does not exist, with the words expected in the reply. An empty
    // body sends none, as for the GET entries.
    struct Stale {
        const char* method;
        std::string path;
        const char* body;
        const char* error;
    };
    const Stale stale[] = {
        {"GET", "/api/agents/" + UNKNOWN, "", "That agent no longer exists."},
        {"POST", "/api/agents/" + UNKNOWN + "/message", R"({"message":"Still there?"})",
         "That agent no longer exists."},
        {"POST", "/api/agents/" + UNKNOWN + "/stop", "{}", "That agent no longer exists."},
        {"GET", "/api/agent-groups/" + UNKNOWN, "", "That agent group no longer exists."},
    };
    for (const auto& link : stale) {
        auto [status, body] = curl(phone.certificate, phone.port, link.method, link.path, phone.token, link.body);
        // Status and body are joined into one text, so a single comparison covers both, including
        // the exact bytes of the body.
        EXPECT_EQ(std::to_string(status) + " " + body,
                  std::string(R"(404 {"error":")") + link.error + R"(","protocolVersion":1})")
            << link.path;
    }
}

// A reply's bytes with what changes from one start to the next written as
// placeholders: identifiers, times, process ids, the screen, and each run's
// output chunks as their joined text (chunk borders follow the reads).
std::string masked(const std::string& body, const std::string& workspace_id)
{
    // The steps depend on their order. The body is parsed while it is still valid JSON; the text
    // replacements come afterwards, and the last one puts an unquoted placeholder where the pid
    // was, after which the text can no longer be parsed.
    std::string text = body;
    if (auto value = json::parse(text, {}); value.is_object()) {
        auto& object = value.as_object();
        // This form belongs to a terminal, whose output is a single string. Replacing the value of
        // an existing key leaves its position among the fields unchanged, so the order is still
        // compared.
        if (object.contains("output") && object.at("output").is_string())
            object["output"] = "<screen>";
        if (auto* runs = object.if_contains("runs"); runs && runs->is_array())
            for (auto& run : runs->as_array()) {
                // The chunks `do` and `ne` become `done`, the same result as if the text had
                // arrived in one read.
                std::string joined;
                for (const auto& chunk : run.at("output").as_array())
                    joined += chunk.at("text").as_string();
                run.as_object()["output"] = joined;
            }
        text = json::serialize(value);
    }
    // Done before the general id pattern, which would otherwise turn this id into `<id>` too and
    // hide whether a reply names the right workspace. The id must not be empty: an empty text is
    // found on each pass and the loop would not end. The placeholder does not contain the id, so
    // the loop does end.
    for (auto at = text.find(workspace_id); at != std::string::npos; at = text.find(workspace_id))
        text.replace(at, workspace_id.size(), "<workspace>");
    text = std::regex_replace(text, std::regex("quillmarrow/[0-9a-f]{8}/claude-[0-9a-f]{8}"), "<branch>");
    // Matches lower-case hex only, so an id written in upper case would remain visible and fail
    // the comparison.
    text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<id>");
    // Accepts a fraction of a second and either `Z` or an offset such as `+02:00`.
    text = std::regex_replace(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})"),
                              "<time>");
    // Needs at least one digit, so a pid of null is not masked and still shows up as a difference.
    return std::regex_replace(text, std::regex("\"pid\":[0-9]+"), "\"pid\":<pid>");
}

// The phone reads one terminal and one task from the registry and the task's
// own rows; the replies are byte for byte those read from the whole desktop
// snapshot before, and a task that is gone answers 404.
TEST(CompanionOverTls, APhoneReadsOneTerminalAndOneTaskAsTheDesktopListsThem)
{
    namespace fs = std::filesystem;
    TempDir data;
    TempDir root;
    auto bin = root / "bin";
    auto repo = fs::canonical(root.path()) / "repo";
    fs::create_directories(bin);
    fs::create_directories(repo);
    // As with `codex` above, the fixture is found under the agent's command name because its
    // folder comes first in PATH. `FAKE_RUN_MODE` is set to `ask` below, and the transcript at the
    // end shows the question it puts and the input it waits for.
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "runs" / "fake-run-agent", bin / "claude");
    ASSERT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo));
    ASSERT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                  "--allow-empty", "-m", "first"},
                                 repo));
    auto environment = COMPANION_ENVIRONMENT;
    environment.insert({{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                        {"HOME", (root / "home").string()},
                        {"FAKE_RUN_MODE", "ask"},
                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}});
    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge
                         .ok("phase_five_create_workspace", R"({"name":"Phone","path":)" + json_text(repo.string()) +
                                                                R"(,"terminals":["bash"],"initializeGit":false})")
                         .at("workspace");
    std::string workspace_id(workspace.at("id").as_string());
    std::string shell_id(workspace.at("tabs").at(0).at("terminals").at(0).at("id").as_string());
    bridge.ok("phase_six_start_workspace", R"({"workspaceId":")" + workspace_id + R"("})");
    // A running terminal that the phone's list does not show.
    auto global = bridge.ok("phase_six_start_global_terminal",
                            R"({"cwd":)" + json_text(repo.string()) + R"(,"profileId":"bash"})");
    // The reply may list the workspace's shell as well, so the terminal is picked by the workspace
    // it reports and not by its position.
    std::string global_id;
    for (const auto& terminal : global.at("terminals").as_array())
        if (terminal.at("workspaceId") == "global-terminal")
            global_id = std::string(terminal.at("id").as_string());
    ASSERT_FALSE(global_id.empty());
    auto task_id = std::string(
        bridge
            .ok("phase_seven_create_task",
                R"({"workspaceId":")" + workspace_id + R"(","prompt":"Fix the parser","agents":["claude"]})")
            .at("tasks")
            .at(0)
            .at("id")
            .as_string());

    auto phone = pair_phone(bridge, root.path());
    ASSERT_FALSE(phone.token.empty());
    // Gives status and masked body as one text, so that a whole reply can be compared with a
    // single literal.
    auto get = [&](const std::string& path) {
        auto [status, body] = curl(phone.certificate, phone.port, "GET", path, phone.token);
        return std::to_string(status) + " " + masked(body, workspace_id);
    };
    // The body is not masked because neither of the expected replies holds anything that changes
    // between runs. The text is pasted into the JSON unescaped, so it must be plain.
    auto type = [&](const std::string& id, const std::string& text) {
        auto [status, body] = curl(phone.certificate, phone.port, "POST", "/api/terminals/" + id + "/input",
                                   phone.token, R"({"text":")" + text + R"("})");
        return std::to_string(status) + " " + body;
    };
    const std::string NOT_FOUND = R"(404 {"error":"That terminal is no longer available.","protocolVersion":1})";
    const std::string ACCEPTED = R"(202 {"accepted":true,"protocolVersion":1})";

    // Waits for the running state first: the literal below expects that status and a numeric pid,
    // which a shell still starting need not have.
    poll(phone, "/api/terminals/" + shell_id, [](const json::value& value) { return value.at("status") == "running"; });
    EXPECT_EQ(get("/api/terminals/" + shell_id),
              R"(200 {"columns":80,"exitCode":null,"generatedAt":"<time>","id":"<id>","kind":"bash","name":"Bash 1",)"
              R"("output":"<screen>","pid":<pid>,"protocolVersion":1,"rows":30,"status":"running","tabId":"<id>",)"
              R"("tabName":"Terminals","workspaceId":"<workspace>"})");
    EXPECT_EQ(type(shell_id, "echo typed"), ACCEPTED);
    // The global terminal is running, yet reading it and typing into it give the same answer as an
    // id that does not exist. The phone cannot tell the two cases apart.
    EXPECT_EQ(get("/api/terminals/" + global_id), NOT_FOUND);
    EXPECT_EQ(type(global_id, "echo typed"), NOT_FOUND);
    EXPECT_EQ(get("/api/terminals/no-such-terminal"), NOT_FOUND);

    // The agent's terminal, listed under its run; the agent ends on "done".
    auto asking = poll(phone, "/api/tasks/" + task_id, [](const json::value& value) {
        const auto& run = value.at("runs").at(0);
        return run.at("terminalId").is_string() && !run.at("output").as_array().empty() &&
               std::string_view(run.at("output").as_array().back().at("text").as_string())
                   .ends_with("shall I go on?\n");
    });
    // Kept now because the run no longer names its terminal once it has ended; the finished task
    // below has a null `terminalId`.
    std::string agent_terminal(asking.at("runs").at(0).at("terminalId").as_string());
    // The summary lists the task and counts its run, under way.
    auto summary = poll(phone, "/api/snapshot",
                        [](const json::value& value) { return value.at("summary").at("activeRuns") == 1; });
    EXPECT_EQ(summary.at("tasks").at(0).at("id"), task_id.c_str());
    EXPECT_EQ(summary.at("tasks").at(0).at("workspaceName"), "Phone");
    // Its terminal is listed under the task's workspace, beside the shell.
    std::vector<std::string> listed;
    for (const auto& terminal : summary.at("workspaces").at(0).at("terminals").as_array())
        listed.push_back(std::string(terminal.at("id").as_string()) + " " +
                         std::string(terminal.at("tabName").as_string()));
    // Both lists are sorted, so their order is free but their content is not: a third entry, such
    // as the global terminal, would fail the comparison.
    std::vector<std::string> expected{shell_id + " Terminals", agent_terminal + " Agent task"};
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The terminal itself reports `agent-run:` and an id as its workspace, although the snapshot
    // lists it under the task's workspace. Its size also differs from the shell's, 240 by 100
    // against 80 by 30.
    EXPECT_EQ(get("/api/terminals/" + agent_terminal),
              R"(200 {"columns":240,"exitCode":null,"generatedAt":"<time>","id":"<id>","kind":"claude",)"
              R"("name":"Claude agent run","output":"<screen>","pid":<pid>,"protocolVersion":1,"rows":100,)"
              R"("status":"running","tabId":"<id>","tabName":"Agent task","workspaceId":"agent-run:<id>"})");
    // Typed only after the question was seen. The input route is the same as for the shell and
    // here feeds the waiting agent, which then finishes.
    EXPECT_EQ(type(agent_terminal, "done"), ACCEPTED);
    poll(phone, "/api/tasks/" + task_id, [](const json::value& value) { return value.at("status") == "completed"; });
    // The joined output holds the whole conversation in order: the start, the question, the typed
    // `done` and the end. This is what stays readable after the terminal has gone.
    EXPECT_EQ(get("/api/tasks/" + task_id),
              R"(200 {"createdAt":"<time>","id":"<id>","prompt":"Fix the parser","protocolVersion":1,"runs":[{)"
              R"("agent":"claude","branchName":"<branch>","effort":null,"exitCode":0,"finishedAt":"<time>",)"
              R"("id":"<id>","model":null,"needsInput":false,)"
              R"("output":"claude run started\nquestion: shall I go on?\ndone\nfinished\n","startedAt":"<time>",)"
              R"("status":"completed","terminalId":null,"verification":null}],"status":"completed","teamName":null,)"
              R"("title":"Fix the parser","updatedAt":"<time>","workspaceId":"<workspace>","workspaceName":"Phone"})");
    // The same id was read and typed into a moment ago; when the run is over it counts as unknown.
    EXPECT_EQ(get("/api/terminals/" + agent_terminal), NOT_FOUND);

    // The id has the right form but names nothing, hence 404. Ids of a wrong form are covered by
    // the next test.
    EXPECT_EQ(get("/api/tasks/33333333-3333-4333-8333-333333333333"),
              R"(404 {"error":"That agent task no longer exists.","protocolVersion":1})");
    // Stale links to a thread or a swarm run answer 404 in words too.
    const std::string GONE_THREAD = R"(404 {"error":"That workspace thread no longer exists.","protocolVersion":1})";
    EXPECT_EQ(get("/api/threads/33333333-3333-4333-8333-333333333333"), GONE_THREAD);
    auto [sent_status, sent] = curl(phone.certificate, phone.port, "POST",
                                    "/api/threads/33333333-3333-4333-8333-333333333333/message", phone.token,
                                    R"({"message":"Still there?"})");
    EXPECT_EQ(std::to_string(sent_status) + " " + sent, GONE_THREAD);
    EXPECT_EQ(get("/api/swarm/runs/33333333-3333-4333-8333-333333333333"),
              R"(404 {"error":"That swarm run no longer exists.","protocolVersion":1})");
    auto [approve_status, approved] = curl(phone.certificate, phone.port, "POST",
                                           "/api/swarm/runs/33333333-3333-4333-8333-333333333333/approve", phone.token,
                                           "{}");
    // The approve route answers with the same words as reading the run does, and not with the 409
    // of a plan that cannot be approved.
    EXPECT_EQ(std::to_string(approve_status) + " " + approved,
              R"(404 {"error":"That swarm run no longer exists.","protocolVersion":1})");
}

// A phone's bad input on every route that takes an id: an id of a form the
// desktop never makes is refused (400), one that names nothing is a stale
// link (404); never a server error or a conflict.
TEST(CompanionOverTls, EveryRouteAnswersAMalformedIdWith400AndAnUnknownOneWith404)
{
    // The data folder is fresh and the test creates nothing but the pairing, so a well-formed id
    // cannot name an existing item by chance.
    TempDir data;
    TempDir scratch;
    AppProcess app(data.path(), COMPANION_ENVIRONMENT);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto phone = pair_phone(bridge, scratch.path());
    ASSERT_FALSE(phone.token.empty());

    // A request is put together as prefix, id and suffix. The bodies have the form their route
    // expects, so a refusal comes from the id and not from the content.
    struct Route {
        const char* method;
        std::string prefix;
        std::string suffix;
        std::string body;
        // The status expected for an id of a wrong form. For a well-formed unknown id it is 404 on
        // all routes, so that one is not stored.
        int malformed;
    };
    const Route routes[] = {
        {"GET", "/api/tasks/", "", "", 400},
        {"GET", "/api/threads/", "", "", 400},
        {"POST", "/api/threads/", "/message", R"({"message":"Still there?"})", 400},
        {"GET", "/api/swarm/runs/", "", "", 400},
        {"POST", "/api/swarm/runs/", "/approve", "{}", 400},
        {"POST", "/api/swarm/runs/", "/revise", R"({"message":"Split the work"})", 400},
        {"GET", "/api/agents/", "", "", 400},
        {"POST", "/api/agents/", "/message", R"({"message":"Still there?"})", 400},
        {"POST", "/api/agents/", "/stop", "{}", 400},
        {"POST", "/api/agents/", "/approval", R"({"requestId":"r","optionId":"o"})", 400},
        {"GET", "/api/agent-groups/", "", "", 400},
        {"POST", "/api/agent-groups/", "/message", R"({"message":"Still there?"})", 400},
        {"POST", "/api/agent-groups/", "/stop", "{}", 400},
        {"POST", "/api/agent-groups/", "/approval", R"({"requestId":"r","optionId":"o"})", 400},
        // Any text may name a terminal: none is malformed.
        {"GET", "/api/terminals/", "", "", 404},
        {"POST", "/api/terminals/", "/input", R"({"text":"ls"})", 404},
    };
    const std::string unknown = "33333333-3333-4333-8333-333333333333";
    // Sends two requests per route, 32 for the 16 entries. Both pairs must have the same type, a
    // string and an int, for the braced list to be usable in the loop; that is why the literal is
    // wrapped in std::string.
    for (const auto& route : routes)
        for (const auto& [id, expected] :
             {std::pair{std::string("not-a-uuid"), route.malformed}, std::pair{unknown, 404}}) {
            const auto path = route.prefix + id + route.suffix;
            auto [status, body] = curl(phone.certificate, phone.port, route.method, path, phone.token, route.body);
            // Does not stop at a mismatch, so one run shows all routes that answer wrongly; method
            // and path in the message tell them apart.
            EXPECT_EQ(status, expected) << route.method << " " << path << ": " << body;
        }
}

}  // namespace
}  // namespace qm::testing

/*
 * Runs the check and install commands end to end: a request goes through the real dispatcher and
 * executors to a local HTTPS server, and the answer comes back as JSON text. The fixture wires an
 * updater to that server, a fake platform that records events and restarts, and a throwaway
 * executable in a temporary folder. Tests first set what the server offers, then send a command
 * and compare the answer, the file, the progress events and the restarts. Commands run on other
 * threads, so results are awaited through futures or by polling the platform.
 */
#include "commands/command_row.h"
#include "commands/dispatch.h"
#include "commands/executors.h"
#include "desktop_shell/fake_desktop_platform.h"
#include "desktop_update/https_test_server.h"
#include "desktop_update/test_crypto.h"
#include "desktop_update/update_commands.h"
#include "desktop_update/update_errors.h"
#include "desktop_update/update_progress.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qm {
namespace {

// The path the endpoint template gives once target, architecture and running version are filled
// in. It ties these tests to Linux on x86_64.
constexpr const char* FEED_PATH = "/api/v1/desktop/updates/linux/x86_64/0.1.0";
const std::string OLD_EXECUTABLE = "#!/bin/sh\necho old\n";

// What the responder received: whether the command succeeded, and its result or error as
// serialized JSON, so both can be compared as plain text.
struct Answer {
    bool resolved = false;
    std::string body;
};

std::string error_json(const CommandError& error) { return boost::json::serialize(serialize_command_error(error)); }

class UpdateCommandsTest : public ::testing::Test {
protected:
    UpdateCommandsTest()
        : server(pki.server_certificate, pki.server_key),
          dispatcher(std::make_shared<app::CommandTable>(std::vector<app::CommandRow>{
                         app::command("check_desktop_update", app::Mode::Async, app::ErrorForm::Command,
                                      &check_desktop_update),
                         app::command_with_arguments("install_desktop_update", app::Mode::Async,
                                                     app::ErrorForm::Command, &install_desktop_update_row),
                     }),
                     executors)
    {
        qm::testing::write_file(temp / "ca.pem", pki.ca_certificate);
        qm::testing::write_file(executable, OLD_EXECUTABLE);
        // Set explicitly so that the install test can check that the new file has the same
        // permissions as the old one.
        std::filesystem::permissions(executable, std::filesystem::perms(0750));
        // The configured endpoint is a dummy that the override, the test server's address, must
        // replace. The key is passed as base64 of the whole public-key file, not just of its key
        // line.
        updater->settings = update_settings_for("https://updates.invalid/{{target}}", "",
                                                server.base() +
                                                    "/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}",
                                                testing::base64(key.public_key_file()), "0.1.0");
        // The server's certificate comes from an authority made for this run, so the updater has
        // to be told about it.
        updater->settings.ca_bundle = temp / "ca.pem";
        updater->settings.executable = executable;
        updater->platform = platform;
        shell.states().manage(updater);
    }

    // Members are destroyed in reverse order, so `shell` would go before `executors`. Shutting
    // down first keeps a running command from using a shell that is gone.
    ~UpdateCommandsTest() override { executors.shutdown(); }

    // Offers `version` with `file` signed by `signature` (the right one when empty).
    void offer(const std::string& version, const std::string& file, std::string signature = "",
               bool announce_length = true, const std::string& extra = "")
    {
        if (signature.empty())
            signature = key.sign(file);
        server.set("/download/" + version, {200, file, announce_length});
        // `extra` is raw JSON placed before the closing brace, so it must start with a comma. The
        // signature file is sent base64-encoded as a whole.
        server.set(FEED_PATH,
                   {200, R"({"version":")" + version + R"(","url":")" + server.base() + "/download/" + version +
                             R"(","signature":")" + testing::base64(signature) + "\"" + extra + "}"});
    }

    std::future<Answer> invoke(const std::string& name, const std::string& request)
    {
        // The responder shares ownership of the promise. If it is dropped without answering, the
        // promise is broken and the future throws `std::future_error`.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::CommandInvocation invocation;
        invocation.command = name;
        // `request` must be valid JSON text; otherwise the parser throws here, before anything is
        // dispatched.
        invocation.payload = boost::json::parse(R"({"request":)" + request + "}");
        invocation.app = &shell;
        invocation.responder = shell::Responder([promise](bool resolved, boost::json::value body) {
            promise->set_value(Answer{resolved, boost::json::serialize(body)});
        });
        dispatcher.dispatch_command(std::move(invocation));
        return future;
    }

    Answer call(const std::string& name, const std::string& request)
    {
        auto future = invoke(name, request);
        // After a minute the test gets a text that matches no expected answer, so a stuck command
        // shows up as a failure and not as a hang.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    // Waits for the restart that ends a successful installation.
    bool restarted()
    {
        // 6000 rounds of 10 ms give about a minute. The lock is released before each sleep so that
        // the installing thread can record its restart.
        for (int i = 0; i < 6000; ++i) {
            {
                std::lock_guard lock(platform->mutex);
                if (!platform->restarts.empty())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Also checks that each event carries the expected name and an empty label. `value` throws on
    // a payload that does not read as progress.
    std::vector<DesktopUpdateProgress> progress_events()
    {
        std::vector<DesktopUpdateProgress> events;
        for (const auto& event : platform->events_copy()) {
            EXPECT_EQ(event.name, "quillmarrow://desktop-update-progress");
            EXPECT_EQ(event.label, "");
            events.push_back(record::read<DesktopUpdateProgress>(event.payload).value());
        }
        return events;
    }

    // The order of these members matters: `pki` must exist before `server`, `temp` before
    // `executable`, and `executors` before `dispatcher`, because each later one is built from the
    // earlier.
    qm::testing::TempDir temp;
    testing::TestPki pki;
    testing::MinisignKey key;
    testing::HttpsTestServer server;
    std::filesystem::path executable = temp / "bin/quillmarrow";
    std::shared_ptr<testing::FakeDesktopPlatform> platform = std::make_shared<testing::FakeDesktopPlatform>();
    std::shared_ptr<DesktopUpdater> updater = std::make_shared<DesktopUpdater>();
    app::Executors executors{2, 8};
    qm::testing::FakeShell shell;
    app::Dispatcher dispatcher;
};

TEST_F(UpdateCommandsTest, NoNewerReleaseIsReportedWithTheRunningVersion)
{
    server.set(FEED_PATH, {204, ""});
    // `force` may be absent, and the request may also be an array with the fields by position.
    for (const char* request : {"{}", R"({"force":true})", R"({"force":false})", "[true]"}) {
        auto answer = call("check_desktop_update", request);
        EXPECT_EQ(
            answer.body,
            R"({"available":false,"configured":true,"currentVersion":"0.1.0","notes":null,"publishedAt":null,"version":null})")
            << request;
    }
    // A release that is not newer counts as none.
    offer("0.1.0", "same");
    // The offered version equals the running one, 0.1.0.
    EXPECT_EQ(boost::json::parse(call("check_desktop_update", "{}").body).at("available"), false);
    EXPECT_EQ(server.requests().front(), FEED_PATH);
}

TEST_F(UpdateCommandsTest, AnOfferedReleaseIsDescribed)
{
    // The two-byte character straddles the 20,000-byte limit, so the answer is expected to hold
    // just the 19,999 letters before it.
    std::string notes = std::string(19999, 'n') + "\xC3\xA9" + "tail";
    offer("0.2.0", "new", "", true, R"(,"notes":")" + notes + R"(","pub_date":"2026-03-01T09:05:00Z")");
    auto answer = call("check_desktop_update", "{}");
    ASSERT_TRUE(answer.resolved) << answer.body;
    EXPECT_EQ(answer.body, R"({"available":true,"configured":true,"currentVersion":"0.1.0","notes":")" +
                               std::string(19999, 'n') +
                               R"(","publishedAt":"2026-03-01 9:05:00.0 +00:00:00","version":"0.2.0"})");
}

TEST_F(UpdateCommandsTest, ChecksThatCannotCompleteFail)
{
    const auto failed = error_json(UPDATE_CHECK_FAILED);
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Some cases change the updater's settings, so a copy is kept and put back before each case.
    auto saved = updater->settings;
    std::vector<Case> cases = {
        {"server error",
         [&] {
             server.set(FEED_PATH, {500, "boom"});
         }},
        {"not a manifest",
         [&] {
             server.set(FEED_PATH, {200, "<html>"});
         }},
        {"manifest without url",
         [&] {
             server.set(FEED_PATH, {200, R"({"version":"0.2.0","signature":"x"})"});
         }},
        {"bad version",
         [&] {
             server.set(FEED_PATH, {200, R"({"version":"two","url":"u","signature":"x"})"});
         }},
        {"bad date", [&] { offer("0.2.0", "new", "", true, R"(,"pub_date":"yesterday")"); }},
        {"untrusted certificate",
         [&] {
             // With a 204 the check would succeed and report no release. The failure expected here
             // can then come only from the changed setting; the cases below use the same
             // arrangement.
             server.set(FEED_PATH, {204, ""});
             updater->settings.ca_bundle.reset();
         }},
        {"plain http",
         [&] {
             server.set(FEED_PATH, {204, ""});
             updater->settings.endpoint = "http://127.0.0.1:1/{{target}}";
         }},
        {"no endpoint",
         [&] {
             server.set(FEED_PATH, {204, ""});
             updater->settings.endpoint.clear();
         }},
        {"no public key",
         [&] {
             server.set(FEED_PATH, {204, ""});
             updater->settings.public_key.clear();
         }},
    };
    for (const auto& c : cases) {
        updater->settings = saved;
        c.arrange();
        EXPECT_EQ(call("check_desktop_update", "{}").body, failed) << c.what;
        // Installing checks the feed first, so it fails with the check's error and not with an
        // install error.
        EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, failed) << c.what;
    }
}

TEST_F(UpdateCommandsTest, RequestsThatDoNotFitAreRefusedBeforeAnyCheck)
{
    const auto invalid = error_json(UPDATE_INVALID_ARGUMENT);
    struct Case {
        std::string request;
        std::string reply;  // a prefix of the answer
    };
    // Values that are readable but unacceptable give the command's own error. Requests of the
    // wrong shape give a plain JSON string naming the command and the problem, and some of those
    // replies are cut short here because only the beginning is compared.
    std::vector<Case> cases = {
        {R"({"confirmed":false,"version":"0.2.0"})", invalid},
        {R"({"confirmed":true,"version":""})", invalid},
        {R"({"confirmed":true,"version":")" + std::string(65, '1') + R"("})", invalid},
        {R"({"confirmed":true,"version":"0.2.0 "})", invalid},
        {R"({"confirmed":true,"version":"../0.2.0"})", invalid},
        {R"({"confirmed":true})",
         R"("invalid args `request` for command `install_desktop_update`: missing field `version`")"},
        {R"({"confirmed":true,"version":"0.2.0","extra":1})",
         R"("invalid args `request` for command `install_desktop_update`: unknown field `extra`)"},
        {R"([true])", R"("invalid args `request` for command `install_desktop_update`: invalid length 1)"},
    };
    for (const auto& c : cases) {
        auto answer = call("install_desktop_update", c.request);
        EXPECT_FALSE(answer.resolved) << c.request;
        EXPECT_EQ(answer.body.substr(0, c.reply.size()), c.reply) << c.request << " -> " << answer.body;
    }
    // `rfind` with position 0 looks only at the start of the text, so a result of 0 means that the
    // answer begins with it.
    auto answer = call("check_desktop_update", R"({"force":true,"other":1})");
    EXPECT_EQ(answer.body.rfind(R"("invalid args `request` for command `check_desktop_update`: unknown field `other`)",
                                0),
              0u);
    // Each call above waited for its answer, so an empty list shows that no refused request
    // reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCommandsTest, AVersionNoLongerOfferedIsNotAvailable)
{
    const auto gone = error_json(UPDATE_NOT_AVAILABLE);
    server.set(FEED_PATH, {204, ""});
    EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, gone);
    // The feed has moved on to 0.3.0 while the request confirms 0.2.0. The newer release must not
    // be installed in its place.
    offer("0.3.0", "newer");
    EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, gone);
    // The confirmed version has to match exactly, including upper and lower case.
    offer("0.2.0-RC", "rc");
    EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0-rc"})").body, gone);
    EXPECT_EQ(qm::testing::read_file(executable), OLD_EXECUTABLE);
    // No progress event means that the command stopped before the download began.
    EXPECT_TRUE(platform->events_copy().empty());
}

TEST_F(UpdateCommandsTest, AGoodUpdateIsInstalledAndTheApplicationRestarts)
{
    std::string release = "#!/bin/sh\necho new\n" + std::string(300000, '#') + "\n";
    offer("0.2.0", release);
    // `invoke` and not `call`, because a successful installation gives no answer to wait for.
    auto answer = invoke("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})");
    ASSERT_TRUE(restarted());
    EXPECT_EQ(platform->restarts, std::vector<std::filesystem::path>{executable});
    EXPECT_EQ(qm::testing::read_file(executable), release);
    EXPECT_EQ(std::filesystem::status(executable).permissions(), std::filesystem::perms(0750));
    // A successful installation never answers: the application is leaving.
    if (answer.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) {
        EXPECT_THROW(answer.get(), std::future_error);
    }

    auto events = progress_events();
    // At least the start, one download event and the installing event. How many come between
    // depends on timing, so the checks below count from the two ends.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().downloaded_bytes, 0u);
    EXPECT_EQ(events.front().percent, 0.0);
    EXPECT_EQ(events.front().total_bytes, std::nullopt);
    const auto& last_download = events[events.size() - 2];
    EXPECT_EQ(last_download.stage, "downloading");
    EXPECT_EQ(last_download.downloaded_bytes, release.size());
    EXPECT_EQ(last_download.total_bytes, release.size());
    EXPECT_EQ(last_download.percent, 100.0);
    const auto& installing = events.back();
    EXPECT_EQ(installing.stage, "installing");
    EXPECT_EQ(installing.downloaded_bytes, release.size());
    EXPECT_EQ(installing.total_bytes, release.size());
    EXPECT_EQ(installing.version, "0.2.0");
}

TEST_F(UpdateCommandsTest, ADownloadWithoutALengthHasNoPercentUntilInstalling)
{
    std::string release = std::string(200000, 'r');
    offer("0.2.0", release, "", false);
    auto answer = invoke("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})");
    ASSERT_TRUE(restarted());
    auto events = progress_events();
    ASSERT_GE(events.size(), 3u);
    // Leaves out the first event, which reports 0 percent before any data, and the last, which is
    // the installing one.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].total_bytes, std::nullopt);
        EXPECT_EQ(events[i].percent, std::nullopt);
    }
    EXPECT_EQ(events.back().stage, "installing");
    EXPECT_EQ(events.back().percent, 100.0);
    // Once the download has ended, the number of bytes received serves as the total, which is why
    // the percentage is 100 here.
    EXPECT_EQ(events.back().total_bytes, release.size());
}

TEST_F(UpdateCommandsTest, ATamperedFileOrSignatureLeavesTheExecutableUntouched)
{
    const auto failed = error_json(UPDATE_INSTALL_FAILED);
    std::string release = "#!/bin/sh\necho new\n";
    testing::MinisignKey stranger;
    struct Case {
        const char* what;
        std::string file;
        std::string signature;
    };
    auto signature = key.sign(release);
    auto tampered_comment = signature;
    // The signature over the file still matches; it is the global signature, which covers the
    // trusted comment, that no longer does.
    tampered_comment.replace(tampered_comment.find("timestamp"), 9, "TIMESTAMP");
    // In each case the feed itself is valid, so the check passes and the failure comes from
    // verifying the downloaded file.
    std::vector<Case> cases = {
        {"tampered file", release + "rm -rf ~\n", signature},
        {"signature of another file", release, key.sign("something else")},
        {"signature by another key", release, stranger.sign(release)},
        {"tampered trusted comment", release, tampered_comment},
        {"not a signature", release, "garbage"},
    };
    for (const auto& c : cases) {
        offer("0.2.0", c.file, c.signature);
        EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, failed) << c.what;
        EXPECT_EQ(qm::testing::read_file(executable), OLD_EXECUTABLE) << c.what;
    }
    // A download that fails outright.
    offer("0.2.0", release);
    // Must follow `offer`, which sets the same path. The manifest stays good and just the download
    // fails.
    server.set("/download/0.2.0", {404, "gone"});
    EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, failed);
    EXPECT_EQ(qm::testing::read_file(executable), OLD_EXECUTABLE);
    // An executable that cannot be replaced.
    offer("0.2.0", release);
    // The file and its signature are right this time, so the command gets as far as replacing an
    // executable whose folder was never created.
    updater->settings.executable = temp / "no-such-folder/quillmarrow";
    EXPECT_EQ(call("install_desktop_update", R"({"confirmed":true,"version":"0.2.0"})").body, failed);
    std::lock_guard lock(platform->mutex);
    // Covers all the failures above: none of them may restart the application.
    EXPECT_TRUE(platform->restarts.empty());
}

TEST(UpdateSettings, TheEnvironmentOverridesTheConfiguredValues)
{
    // Without overrides the configured values are taken as they stand, with the placeholder still
    // in the endpoint.
    auto settings = update_settings_for("https://a/{{target}}", "KEY", std::nullopt, std::nullopt, "0.1.0");
    EXPECT_EQ(settings.endpoint, "https://a/{{target}}");
    EXPECT_EQ(settings.public_key, "KEY");
    // The endpoint override wins, while an empty key override counts as not set and leaves the
    // configured key in use.
    settings = update_settings_for("https://a/", "KEY", std::string("https://b/"), std::string(""), "0.1.0");
    EXPECT_EQ(settings.endpoint, "https://b/");
    EXPECT_EQ(settings.public_key, "KEY");
    EXPECT_EQ(settings.current_version, "0.1.0");
}

}  // namespace
}  // namespace qm

/*
 * Builds a chain for each test in which every part is made from the one before: manager, executor,
 * broker. Actions enter at the executor, while pages are fetched from the broker, so both rely on
 * the broker's current port and token. What the parts report arrives through callbacks and is
 * collected under one mutex. Teardown runs from the broker back to the engine loop and resets
 * state shared by the whole process, so that the next test can start afresh.
 */
#pragma once
// Real browser views for tests: a view manager on WebKitGTK views on a
// private Xvfb (the process's own web engine loop), a real broker whose
// action handler is the real executor, and a managed worktree holding the
// fixture pages, served by the broker as the session's preview.

#include "browser/browser_broker.h"
#include "browser_views/browser_action_executor.h"
#include "browser_views/browser_view_manager.h"
#include "browser_views/design_mode.h"
#include "platform/gtk/gtk_loop.h"
#include "platform/gtk/native_browser_views.h"
#include "platform/xvfb/private_display.h"
#include "support/missing_tool.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace qm::testing {

class BrowserViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!xvfb::find_xvfb())
            QM_SKIP_FOR_MISSING_TOOL()
                << "Xvfb is not installed (scripts/setup.sh installs it); browser views need a display";
        std::filesystem::create_directories(worktree);
        for (const auto& page : std::filesystem::directory_iterator(QM_TEST_FIXTURES_DIR "/browser/pages"))
            std::filesystem::copy_file(page.path(), worktree / page.path().filename());
        BrowserViewHooks hooks;
        // Turns a failure to start the engine loop into the plain text the hook returns.
        hooks.native_views = []() -> Result<gtk::NativeBrowserViews*, std::string> {
            auto loop = gtk::detail::module_web_engine_loop();
            if (!loop)
                return tl::unexpected(loop.error().message);
            return gtk::detail::module_native_browser_views(**loop);
        };
        hooks.has_main_window = [] { return true; };
        // May run on a thread other than the test's, hence the lock. It holds `this`, so the
        // manager is shut down before the fixture goes.
        hooks.emit_to_main = [this](boost::json::value payload) {
            std::lock_guard lock(events_mutex);
            events.push_back(std::move(payload));
        };
        manager = BrowserViewManager::create(data, session_of_manager, std::move(hooks));
        attach_design_mode(*manager);
        // Records the address and reports success; nothing is opened on the desktop.
        executor = make_browser_action_executor(manager, [this](const std::string& url) {
            std::lock_guard lock(events_mutex);
            opened_externally.push_back(url);
            return true;
        });
        auto started = BrowserBroker::start(data, executor);
        ASSERT_TRUE(started);
        broker = *started;
        // Ties agent_session to the worktree; act() and preview_address() use this id by default.
        ASSERT_TRUE(register_browser_session(*broker->core(), agent_session, worktree, false));
    }

    void TearDown() override
    {
        // Either may be null, as TearDown also runs when SetUp was skipped or failed part way.
        if (broker)
            broker->stop();
        if (manager)
            manager->shut_down();
        // After fail_pending_calls() each new call fails until this is called, and that state
        // outlives the test.
        CdpSession::accept_calls_again();
        gtk::detail::module_end_web_engine_loop();
    }

    // Runs one agent action through the executor as the broker would.
    Result<boost::json::value, BrowserBrokerError> act(boost::json::object arguments,
                                                       std::optional<Uuid> session = std::nullopt)
    {
        BrowserActionRequest request;
        request.root = worktree;
        // A session's view is bound to the token and port it was made with; other values are
        // refused.
        request.preview_token = broker->core()->preview_token;
        request.arguments = std::move(arguments);
        request.session_id = session.value_or(agent_session);
        request.port = broker->core()->port;
        return executor->run_browser_action(request);
    }

    std::string preview_address(const std::string& page = "")
    {
        return "http://127.0.0.1:" + std::to_string(broker->core()->port) + "/preview/" + agent_session.hyphenated() +
               "/" + broker->core()->preview_token + "/" + page;
    }

    std::vector<boost::json::value> events_seen()
    {
        // Returns a copy, so the caller can go through it while new events arrive.
        std::lock_guard lock(events_mutex);
        return events;
    }

    std::vector<std::filesystem::path> profile_folders()
    {
        std::vector<std::filesystem::path> folders;
        // With the error code, a profile directory that doesn't exist yet gives an empty list
        // instead of an exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(data / "browser-profiles", error))
            folders.push_back(entry.path());
        return folders;
    }

    // No display of the test runner's: the views make their own.
    ScopedVariable display{"DISPLAY", std::nullopt};
    ScopedVariable wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedVariable authority{"XAUTHORITY", std::nullopt};
    TempDir dir;
    // Members are initialised in the order declared: dir must come before data, and data before
    // worktree.
    std::filesystem::path data = std::filesystem::canonical(dir.path());
    std::filesystem::path worktree = data / "worktrees" / "run-1";
    Uuid session_of_manager = *new_uuid_v4();
    Uuid agent_session = *new_uuid_v4();
    std::shared_ptr<BrowserViewManager> manager;
    std::shared_ptr<BrowserActionHandler> executor;
    std::shared_ptr<BrowserBroker> broker;
    // Guards both `events` and `opened_externally`.
    std::mutex events_mutex;
    std::vector<boost::json::value> events;
    std::vector<std::string> opened_externally;
};

}  // namespace qm::testing

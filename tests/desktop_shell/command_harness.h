/*
 * Runs a command end to end without a user interface. The constructor builds a dispatcher over the
 * rows whose names start with "phase_three_" and registers services backed by a fake platform in
 * the fake shell's state. A test passes JSON text to invoke for a future, or to call to block for
 * the answer. The responder turns the command's outcome into an Answer, whose body is JSON text
 * that tests compare literally.
 */
#pragma once
// Drives the desktop shell commands through real command rows and the
// dispatcher, as the user interface reaches them.

#include "commands/command_row.h"
#include "commands/dispatch.h"
#include "commands/executors.h"
#include "desktop_shell/desktop_services.h"
#include "desktop_shell/fake_desktop_platform.h"
#include "desktop_shell/notification_command.h"
#include "desktop_shell/path_commands.h"
#include "desktop_shell/shell_commands.h"
#include "support/fake_shell.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace qm::testing {

struct Answer {
    bool resolved = false;
    // Serialized JSON, so a null result reads "null" and a string result keeps its quotes.
    std::string body;
};

// The desktop shell rows of the application's own command table.
inline std::vector<app::CommandRow> desktop_shell_rows()
{
    std::vector<app::CommandRow> rows;
    for (auto& row : app::application_command_rows())
        if (row.name.starts_with("phase_three_"))
            rows.push_back(std::move(row));
    return rows;
}

class CommandHarness {
public:
    explicit CommandHarness(std::shared_ptr<notifications::NotificationPoster> poster = nullptr,
                            std::size_t blocking_threads = 16)
        : executors(2, blocking_threads),
          dispatcher(std::make_shared<app::CommandTable>(desktop_shell_rows()), executors)
    {
        services->platform = platform;
        services->notifications = std::move(poster);
        shell.states().manage(services);
    }

    // Shuts the executors down while every member still exists; being declared first, executors is
    // itself destroyed last.
    ~CommandHarness() { executors.shutdown(); }

    std::future<Answer> invoke(const std::string& name, const std::string& payload, const std::string& window = "main")
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::CommandInvocation invocation;
        invocation.command = name;
        invocation.payload = boost::json::parse(payload);
        invocation.window_label = window;
        invocation.app = &shell;
        // The callback shares ownership of the promise, which therefore outlives this call. A
        // second answer would make set_value throw.
        invocation.responder = shell::Responder([promise](bool resolved, boost::json::value body) {
            promise->set_value(Answer{resolved, boost::json::serialize(body)});
        });
        dispatcher.dispatch_command(std::move(invocation));
        return future;
    }

    // Calls a command with `{"request": request}` and waits for its answer.
    Answer call(const std::string& name, const std::string& request, const std::string& window = "main")
    {
        // The request must already be JSON text: {"text":"x"} is sent as {"request":{"text":"x"}}.
        auto future = invoke(name, R"({"request":)" + request + "}", window);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    // Must stay declared before dispatcher, whose initializer uses it.
    app::Executors executors;
    FakeShell shell;
    std::shared_ptr<FakeDesktopPlatform> platform = std::make_shared<FakeDesktopPlatform>();
    std::shared_ptr<DesktopServices> services = std::make_shared<DesktopServices>();
    app::Dispatcher dispatcher;
};

// The JSON text of a desktop shell error.
inline std::string shell_error(const std::string& code, const std::string& message)
{
    // Nothing is escaped, so code and message must hold no quotes or backslashes.
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

inline const std::string OS_FAILED = shell_error("osOperationFailed",
                                                 "The requested desktop operation could not be completed.");
inline const std::string PATH_UNAVAILABLE = shell_error("pathUnavailable", "The selected path is unavailable.");

}  // namespace qm::testing

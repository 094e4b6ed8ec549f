/*
 * Polls a running instance over loopback HTTP until one request is answered 200 or time runs out.
 * Each round posts with the port and token it has just read, and the text of the latest failed
 * request becomes the error.
 */
#include "app/running_instance.h"

#include "platform/http/http_client.h"
#include "platform/shell/bridge_file.h"
#include "platform/shell/window_shell.h"

#include <thread>

namespace qm::app {

namespace {

constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);
// The deadline is not checked during a request, so the whole wait can exceed `patience`.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(5);

// One request to the published address; empty when it was answered 200.
std::string ask_to_reopen(const shell::PublishedBridge& bridge)
{
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(bridge.port) + "/shell/action/" +
                  std::string(shell::REOPEN_ACTION);
    request.headers = {{"Authorization", "Bearer " + bridge.token}};
    request.body = std::string();
    request.timeout = REQUEST_TIME_LIMIT;
    request.discard_body = true;
    auto response = send_http_request(request);
    if (!response)
        return "nothing answered at port " + std::to_string(bridge.port);
    if (response->status != 200)
        return "it answered with status " + std::to_string(response->status);
    return {};
}

}  // namespace

Result<std::uint16_t, std::string> bring_running_instance_forward(const std::filesystem::path& data_dir,
                                                                  std::chrono::milliseconds patience)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Stays the answer only while no round finds an address; a later round without one keeps the
    // last request's failure.
    std::string reason = "it has not published its address in " + (data_dir / "bridge.json").string();
    for (;;) {
        if (auto bridge = shell::BridgeFile::read_published(data_dir)) {
            auto failure = ask_to_reopen(*bridge);
            if (failure.empty())
                return bridge->port;
            reason = std::move(failure);
        }
        // Checked after the attempt, so even zero patience gets one try. With 250 ms and instant
        // failures, tries fall near 0, 100 and 200 ms.
        if (std::chrono::steady_clock::now() + RETRY_PAUSE > deadline)
            return tl::unexpected(std::move(reason));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace qm::app

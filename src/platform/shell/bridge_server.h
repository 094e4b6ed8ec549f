#pragma once
// The command bridge of the headless shell: HTTP and the events WebSocket on
// 127.0.0.1, served on the thread that runs it. Only the headless shell
// includes this header; Beast and Asio stay in the bridge's own files
// (bridge_server_impl.h and what it includes).
//
// Limits: connections (a share of the open-file limit; when full, the
// connection that has waited longest for its header makes room, and accept
// pauses while every connection is busy), accept failures (retried after a
// growing pause instead of at once), header size (431) and header, body and
// write times (bridge_rules.h). The token, the origin and the Host are checked
// on the header, before a body is read.

#include "common/result.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/invocation.h"
#include "platform/shell/window_shell.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// What the bridge asks of the shell that owns it; called on the bridge's
// thread (the loop thread of the headless shell). A host whose loop is
// another thread hands the call over and answers later.
struct BridgeHost {
    // Empty: the owner runs its setup itself, before `serve_in_background`.
    std::function<Result<void, std::string>()> run_setup_hook;
    // `not_found`, from any thread, when no command took the call (404).
    std::function<void(CommandInvocation, const Caller&, std::function<void()> not_found)> route_invocation;
    // `done(found)`, from any thread, once the named action ran or was not found.
    std::function<void(std::string name, std::function<void(bool found)> done)> invoke_action;
    // Empty: the owner delivers its run events itself.
    std::function<void(RunEvent&)> deliver_run_event;
    // The context is set before the bridge starts and never changes.
    std::function<const ApplicationContext&()> context;
};

class BridgeServer {
public:
    BridgeServer(BridgeHost host, HeadlessOptions options);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Claims the data folder and listens (without serving yet).
    Result<void, StartError> open();
    // Opens when not yet open, then runs the loop on the calling thread
    // (setup hook, bridge file, serving) until the exit; the exit code, or
    // why it could not start.
    Result<int, StartError> run();
    // For an owner with a loop of its own: after `open` and its own setup,
    // writes the bridge file and serves on a thread of the bridge until
    // `shutdown`, which withdraws the file and joins that thread.
    Result<void, StartError> serve_in_background();
    void shutdown();

    // From any thread.
    void post(std::function<void()> work);
    void broadcast(std::optional<std::string> label, std::string_view event, boost::json::value payload);
    void request_exit(std::optional<int> code);
    // Drops queued handlers (the shell is going away).
    void stop();

    // Defined in bridge_server_impl.h, used only by the bridge's own files
    // (its sessions point to it).
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::shell

#pragma once
// A display of our own for web views when the application runs headless:
// an Xvfb that this process starts on demand, owns and ends at exit. It is
// started as the leader of its own process group and recorded like the
// terminals' groups (process/job_ledger.h), so that a start after a SIGKILL
// of the application ends the Xvfb that run left behind. The record comes
// first, with the mark the Xvfb inherits and the name of its folder, so
// that a kill at any step of the start leaves nothing behind either.
//
// The main window never opens here; only views that need a web engine while
// no display exists (browser views) do. Only clients that present its
// cookie may connect: the cookie is in an X authority file of its own, in a
// private folder (0700, file 0600), that XAUTHORITY must name. The folder
// belongs to the Xvfb's process job, so it goes when that job is ended, by
// this process or by the next start after a crash.
//
// A process without a session bus also gets a bus of its own with the
// display (a dbus-daemon whose socket is in the same folder, recorded as a
// process job with a mark that the services it starts inherit, such as the
// accessibility bus): GTK would otherwise start one by itself that no
// ledger knows, and it would outlive a crash of the application.

#include "common/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace qm::xvfb {

struct DisplayError {
    std::string message;
};

class PrivateDisplay {
public:
    // Starts Xvfb on a free display number (Xvfb picks it and reports it
    // once it accepts connections), waiting at most `timeout` for that.
    static Result<std::unique_ptr<PrivateDisplay>, DisplayError> start(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Ends the Xvfb with its group and reaps it.
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", as DISPLAY names it.
    const std::string& name() const { return name_; }
    // The X authority file with its cookie, as XAUTHORITY names it.
    const std::string& authority() const { return authority_; }
    pid_t pid() const { return pid_; }
    // The address of the display's own session bus, as
    // DBUS_SESSION_BUS_ADDRESS names it; empty when the process has a bus
    // of its own (or none could be started).
    const std::string& session_bus() const { return session_bus_; }
    // The bus daemon's process id; 0 without one.
    pid_t session_bus_pid() const { return session_bus_pid_; }

private:
    struct Owned;
    PrivateDisplay(std::unique_ptr<Owned> owned, pid_t pid, std::string name, std::string authority);

    std::unique_ptr<Owned> owned_;
    pid_t pid_;
    std::string name_;
    std::string authority_;
    std::string session_bus_;
    pid_t session_bus_pid_ = 0;
};

// What a client needs to reach a private display.
struct DisplayAddress {
    std::string name;
    std::string authority;
    // Empty: the process's own session bus.
    std::string session_bus;
};

// Whether this process has a session bus that GTK would use without
// starting one: DBUS_SESSION_BUS_ADDRESS, or the socket "bus" in
// XDG_RUNTIME_DIR.
bool has_session_bus();

// Where the Xvfb program is: the first on PATH; none when not installed.
std::optional<std::string> find_xvfb();

// The one private display of this process: started by the first call, then
// shared. Without Xvfb: "No display is available: Xvfb is not installed.".
Result<DisplayAddress, DisplayError> shared_private_display();

// Ends the shared private display, if one was started (at exit).
void end_shared_private_display();

}  // namespace qm::xvfb

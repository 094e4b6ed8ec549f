#pragma once
// A display of our own for web views when the application runs headless:
// an Xvfb that this process starts on demand, owns and ends at exit. It is
// started as the leader of its own process group and recorded like the
// terminals' groups (process/job_ledger.h), so that a start after a SIGKILL
// of the application ends the Xvfb that run left behind.
//
// The main window never opens here; only views that need a web engine while
// no display exists (browser views) do. Only clients that present its
// cookie may connect: the cookie is in an X authority file of its own, in a
// private folder (0700, file 0600), that XAUTHORITY must name.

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

private:
    struct Owned;
    PrivateDisplay(std::unique_ptr<Owned> owned, pid_t pid, std::string name, std::string authority);

    std::unique_ptr<Owned> owned_;
    pid_t pid_;
    std::string name_;
    std::string authority_;
};

// What a client needs to reach a private display.
struct DisplayAddress {
    std::string name;
    std::string authority;
};

// Where the Xvfb program is: the first on PATH; none when not installed.
std::optional<std::string> find_xvfb();

// The one private display of this process: started by the first call, then
// shared. Without Xvfb: "No display is available: Xvfb is not installed.".
Result<DisplayAddress, DisplayError> shared_private_display();

// Ends the shared private display, if one was started (at exit).
void end_shared_private_display();

}  // namespace qm::xvfb

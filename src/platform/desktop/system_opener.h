#pragma once
// Opens paths and URLs with the desktop's default application through
// `xdg-open`, started from an argument vector: the target is one argument,
// never read by a shell.

#include "common/guarded.h"
#include "platform/desktop/desktop_platform.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::desktop {

class SystemOpener {
public:
    struct Options {
        // Looked up on PATH when it holds no "/".
        std::string program = "xdg-open";
        // Most time to wait for the opener's verdict. Some openers stay until
        // the application they started ends; past this the open counts as
        // started and the opener is left to run.
        std::chrono::milliseconds verdict_wait{std::chrono::seconds(10)};
    };

    SystemOpener();
    explicit SystemOpener(Options options);
    ~SystemOpener();
    SystemOpener(const SystemOpener&) = delete;
    SystemOpener& operator=(const SystemOpener&) = delete;

    // Runs `program target` in a session of its own (so the opened
    // application outlives ours and is not bound to our terminal) with its
    // standard streams on /dev/null; succeeds when it exits with status 0 or
    // is still running at the end of the wait.
    PlatformResult open(const std::string& target);

private:
    void reap_finished();

    Options options_;
    // Openers still running after their wait; collected later so that none
    // stays a zombie.
    Guarded<std::vector<pid_t>> lingering_;
};

}  // namespace qm::desktop

#pragma once
// A start on a data directory that another process runs already: the
// running application is asked, over its bridge, to bring its main window
// forward, and this start ends.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::app {

// Asks the application that holds `data_dir` to deliver its run event
// "reopen" (show, restore and focus the main window; without a window
// nothing shows, and that is no failure). An instance that is still starting
// has not published its address yet, and one that a kill left behind has a
// stale one: the address is read again until the request is answered or
// `patience` has passed. The port that answered, or why none did.
Result<std::uint16_t, std::string> bring_running_instance_forward(
    const std::filesystem::path& data_dir, std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace qm::app

#pragma once
// How the window back end starts, beyond the bridge's options.

namespace qm::gtk {

struct WindowOptions {
    // A WebDriver session (WebKitWebDriver, which started this process for
    // it) may drive the main window through the web engine's automation.
    // Off for every start a person makes.
    bool automation = false;
};

}  // namespace qm::gtk

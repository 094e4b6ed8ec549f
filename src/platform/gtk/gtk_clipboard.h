#pragma once
// The window back end's clipboard. GTK thread only.

#include "common/result.h"

#include <string>

namespace qm::gtk {

// Puts `text` on the desktop's clipboard; a clipboard manager, where one
// runs, keeps it after this process ends.
Result<void, std::string> set_clipboard_text(const std::string& text);

}  // namespace qm::gtk

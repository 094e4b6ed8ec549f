#pragma once
// Signal handlers of the window back end's GTK files.

#include <glib-object.h>

namespace qm::gtk {

// A signal handler from a lambda without captures.
template <class F>
GCallback to_callback(F function)
{
    return reinterpret_cast<GCallback>(+function);
}

}  // namespace qm::gtk

#pragma once
// The window back end's file dialogs: native choosers that save a file or
// pick a folder. Each open dialog is kept until it answers, so that the exit
// can answer it "cancelled". GTK thread only.

#include "platform/desktop/desktop_platform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

typedef struct _GtkWindow GtkWindow;

namespace qm::gtk {

class GtkFileDialogs {
public:
    using Finish = std::function<void(std::optional<desktop::DialogChoice>)>;

    // Shows a dialog without blocking the loop, modal over `parent` when one
    // is given; `finish` gets the person's choice, or none when the dialog
    // is cancelled or closed.
    void show(GtkWindow* parent, desktop::DialogKind kind, const desktop::FileDialogOptions& options, Finish finish);

    // Closes every open dialog, each answered with no choice.
    void cancel_all();

private:
    std::map<std::uint64_t, std::function<void()>> open_;
    std::uint64_t next_ = 1;
};

}  // namespace qm::gtk

#pragma once
// A terminal's output replayed into a tmux pane of a given size (no output
// processing by the pseudo-terminal), for a test to read what a real
// terminal shows of it with `tmux capture-pane`.

#include "support/app_process.h"
#include "support/wait.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

class TmuxPane {
public:
    TmuxPane(const std::filesystem::path& folder, const std::string& output, std::size_t width, std::size_t height)
        : socket_((folder / "tmux.sock").string())
    {
        auto file = folder / "output.bin";
        std::ofstream(file, std::ios::binary) << output;
        // A clear leaves the screen's lines where they were, as ours does
        // (tmux would push them into its history first).
        auto config = folder / "tmux.conf";
        std::ofstream(config) << "set -g scroll-on-clear off\n";
        // The pane's title is set after the output: tmux reads the pane in
        // order, so once the title shows, every byte before it is on screen.
        std::string command = "stty -onlcr -echo; cat '" + file.string() + "'; printf '\\033]2;" +
                              std::string(REPLAYED_TITLE) + "\\033\\\\'; exec sleep 100000";
        started_ = run_program({"tmux", "-S", socket_, "-f", config.string(), "new-session", "-d", "-x",
                                std::to_string(width), "-y", std::to_string(height), command})
                       .status == 0;
        if (started_)
            replayed_ = wait_until([&] {
                return run_program({"tmux", "-S", socket_, "display-message", "-p", "#{pane_title}"}).output ==
                       std::string(REPLAYED_TITLE) + "\n";
            });
    }
    ~TmuxPane() { run_program({"tmux", "-S", socket_, "kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }
    bool replayed() const { return replayed_; }

    // The pane with up to 320 lines of history (or without its history).
    std::string capture(bool with_history) const
    {
        std::vector<std::string> command{"tmux", "-S", socket_, "capture-pane", "-p"};
        if (with_history)
            command.insert(command.end(), {"-S", "-320"});
        return run_program(command).output;
    }

private:
    static constexpr std::string_view REPLAYED_TITLE = "quillmarrow-replayed";
    std::string socket_;
    bool started_ = false;
    bool replayed_ = false;
};

}  // namespace qm::testing

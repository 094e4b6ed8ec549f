#pragma once
// Helpers for tests that run real programs in terminals of a registry.

#include "common/uuid.h"
#include "terminals/terminal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qm::testing {

using namespace std::chrono_literals;

inline std::string random_id() { return new_uuid_v4()->hyphenated(); }

// `/bin/sh -c script` as a workspace terminal of `workspace_key`.
inline TerminalLaunchRequest shell_launch(std::string script, std::string workspace_key = "workspace-1")
{
    TerminalLaunchRequest request;
    request.terminal_id = random_id();
    request.workspace_key = std::move(workspace_key);
    request.tab_id = random_id();
    request.name = "Bash";
    request.kind = "bash";
    request.profile_id = "bash";
    request.program = "/bin/sh";
    request.arguments = {"-c", std::move(script)};
    request.working_directory = "/";
    request.environment = {{"TERM", "xterm-256color"}, {"LC_ALL", "C"}};
    return request;
}

struct Followed {
    std::string output;
    TerminalOutputRead last;
    bool satisfied = false;
};

// Follows the terminal's output (long polls of up to 1 s) until `done` holds
// for everything read so far and the latest read, or 20 s have passed.
inline Followed follow_output(const TerminalRegistry& registry, const std::string& id,
                              const std::function<bool(const std::string&, const TerminalOutputRead&)>& done,
                              std::optional<std::uint64_t> cursor = std::nullopt)
{
    Followed followed;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto read = registry.read_terminal_output(id, cursor, 1000);
        if (read.reset)
            followed.output.clear();
        followed.output += read.data;
        cursor = read.offset;
        followed.last = read;
        if (done(followed.output, read)) {
            followed.satisfied = true;
            return followed;
        }
        if (read.status >= TerminalStatus::exited && read.data.empty())
            std::this_thread::sleep_for(10ms);
    }
    return followed;
}

inline Followed wait_for_text(const TerminalRegistry& registry, const std::string& id, const std::string& text)
{
    return follow_output(registry, id, [&](const std::string& output, const TerminalOutputRead&) {
        return output.find(text) != std::string::npos;
    });
}

inline Followed wait_for_exit(const TerminalRegistry& registry, const std::string& id)
{
    return follow_output(registry, id, [](const std::string&, const TerminalOutputRead& read) {
        return read.status == TerminalStatus::exited;
    });
}

// True once `pid` no longer runs (gone, or a zombie left for its parent).
inline bool process_ends(std::uint32_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string state;
        if (auto* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buffer[512] = {};
            std::fread(buffer, 1, sizeof buffer - 1, file);
            std::fclose(file);
            std::string text = buffer;
            auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size())
                state = text.substr(close + 2, 1);
        }
        if (state.empty() || state == "Z")
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The number printed after `label` in `output`.
inline std::uint32_t number_after(const std::string& output, const std::string& label)
{
    auto at = output.find(label);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint32_t>(std::stoul(output.substr(at + label.size())));
}

}  // namespace qm::testing

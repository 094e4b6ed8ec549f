#pragma once
// Codex's app server: the long-lived child a Codex thread runtime talks to
// over standard input and output (one JSON-RPC message per line), its
// reader threads, and how it is stopped.

#include "common/channel.h"
#include "common/named_thread.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "process/piped_child.h"
#include "run_events/provider_event.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

using CodexChannel = Channel<ProviderEvent>;

// The configuration switches of the command line, before "app-server".
std::vector<std::string> codex_app_server_arguments();

struct CodexAppServer {
    std::unique_ptr<PipedChild> child;
    UniqueFd input;
    CodexChannel::Consumer messages;
    NamedThread stdout_reader;
    NamedThread stderr_reader;
};

// Starts `program app-server` in `worktree` with `environment` set on top of
// the application's (its own settings withheld), and the two readers.
Result<std::unique_ptr<CodexAppServer>, std::string> spawn_codex_app_server(
    const std::filesystem::path& program, const std::filesystem::path& worktree,
    const std::vector<std::pair<std::string, std::string>>& environment);

// Frames the app server's output into lines of at most 1 MiB and sends what
// each one parses to; a longer line ends the reader.
void read_codex_stdout(UniqueFd pipe, CodexChannel::Producer sender);

// Closes its input, kills its process group unless it has ended, reaps it and
// joins the readers (each within READER_JOIN_DEADLINE).
void stop_codex_app_server(CodexAppServer& server);

// The inherited variables an agent process never sees: the application's
// own settings and secrets.
const std::vector<std::string>& withheld_environment_prefixes();

}  // namespace qm

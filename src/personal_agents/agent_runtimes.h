#pragma once
// The runtimes a personal agent answers through (Hermes Agent and Goose):
// finding their programs and the user's own settings folders, the readiness
// check, seeding an agent's private runtime home with copies of the user's
// provider settings, and starting a runtime for one turn or model lookup
// with its process group, three pipes and two threads.

#include "common/channel.h"
#include "common/result.h"
#include "common/unique_fd.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qm {

class PipedChild;

inline constexpr std::size_t RUNTIME_QUEUE_CAPACITY = 256;
inline constexpr std::size_t MAX_RUNTIME_LINE = 1'048'576;

// "hermes" or "goose", byte for byte.
bool is_runtime_id(std::string_view runtime);
// "Hermes Agent" or "Goose".
std::string_view runtime_display_name(std::string_view runtime);

// The canonical path of the runtime's program, searched on PATH, in the
// runtime's home and in the user's tool folders.
std::optional<std::filesystem::path> find_runtime_executable(std::string_view runtime);
// Where the user's own installation keeps its settings.
std::optional<std::filesystem::path> runtime_home_dir(std::string_view runtime);
// None when the program answers its check (8 s) with success; else the
// sentence to show.
std::optional<std::string> check_runtime(std::string_view runtime);
// The `runtimes` reply: hermes, then goose.
boost::json::array runtime_statuses();

std::optional<std::string> check_reasoning_effort(std::string_view runtime, std::string_view effort);

// Copies the provider settings files of the runtime from `source` into the
// private home `target` (its `config` folder for Goose): never over an
// existing file, never through a link planted at the target, and never
// readable by anyone else, not even for a moment.
std::optional<std::string> copy_provider_settings(const std::filesystem::path& source,
                                                  const std::filesystem::path& target, std::string_view runtime);
// The same from the user's own runtime home; nothing to copy is success.
std::optional<std::string> seed_runtime_home(const std::filesystem::path& target, std::string_view runtime);

// A started runtime. Its standard output arrives line by line as parsed
// JSON on `output` (a line too long arrives once as {"transportError"}).
struct RuntimeProcess {
    std::shared_ptr<PipedChild> child;
    UniqueFd input;
    Channel<boost::json::value>::Consumer output;
    std::thread reader;
    std::thread drain;
    std::shared_ptr<std::atomic<int>> threads_done = std::make_shared<std::atomic<int>>(0);

    RuntimeProcess() = default;
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;
    // Stops the runtime when its owner has not.
    ~RuntimeProcess();
};

// Starts the runtime for the agent folder (`files` is its working folder,
// `runtime/<runtime>` its home), with the Hermes adapter for a chat or an
// effort when Hermes's Python is found.
Result<std::unique_ptr<RuntimeProcess>, std::string> spawn_runtime_process(std::string_view runtime,
                                                                           const std::filesystem::path& agent_folder,
                                                                           std::string_view effort, bool chat_session);

// Kills the process group, reaps the child, closes its input and releases
// its threads (joined when they end within a short bound, else left to end
// on their own; they hold nothing of the caller's).
void stop_runtime_process(RuntimeProcess& process);

// Removes the tree, up to 20 attempts 50 ms apart; failures are silent.
void remove_folder_with_retries(const std::filesystem::path& folder);

// The Python program that starts Hermes's ACP entry with this
// application's patches; passed whole after `-c`.
std::string_view hermes_adapter_script();

}  // namespace qm

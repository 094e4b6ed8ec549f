/*
 * Finds the Hermes and Goose programs, asks each whether it speaks the agent protocol, copies the
 * user's provider settings into an agent's private home and runs a runtime as a child process.
 * Once spawn_runtime_process has the child, one thread parses its output into a bounded channel
 * and another empties its error pipe. Both threads own their pipe end and raise a shared counter
 * as their last act, which stop_runtime_process uses to choose between joining and detaching them.
 * Functions that return an optional string give the sentence to show on failure and nothing on
 * success.
 */
#include "personal_agents/agent_runtimes.h"

#include "common/folders.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "personal_agents/agent_store.h"
#include "process/piped_child.h"
#include "process/process.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The check does not look at provider sign-in, so the text for a ready runtime still asks for it.
constexpr std::string_view READY_DETAIL =
    "Agent protocol available. Complete provider sign-in before sending a message.";

// Only an unset variable gives nullopt; one set to nothing gives an empty string, which counts as
// present.
std::optional<std::string> environment_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool regular_file_at(const fs::path& path)
{
    // The error_code overload turns an unreadable or missing path into false instead of an
    // exception. Links are followed, so a link to a regular file counts.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool directory_at(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// Names are relative to the runtime's settings folder and may hold a subfolder, as
// "chatgpt_codex/tokens.json" does; copy_provider_settings therefore creates each target's parent.
struct SettingsFiles {
    std::string_view runtime;
    std::array<std::string_view, 3> names;
};
constexpr std::array<SettingsFiles, 2> PROVIDER_SETTINGS = {{
    {"hermes", {"config.yaml", ".env", "auth.json"}},
    {"goose", {"config.yaml", "secrets.yaml", "chatgpt_codex/tokens.json"}},
}};

// Copies one file into a target that must not exist yet: created 0600 with
// O_EXCL and O_NOFOLLOW, so neither a planted link nor a moment of wider
// permissions exposes the user's secrets.
std::optional<std::string> copy_secret_file(const fs::path& source, const fs::path& target)
{
    const std::string failed = "The provider settings could not be initialized.";
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return failed;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return failed;
    char buffer[16'384];
    while (true) {
        auto count = ::read(in.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives; that is no failure, so the read
        // is repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failed;
        if (count == 0)
            break;
        std::string_view rest(buffer, static_cast<std::size_t>(count));
        // A write may take fewer bytes than offered. If 16,384 were read and 10,000 written, the
        // loop comes round with the remaining 6,384.
        while (!rest.empty()) {
            auto written = ::write(out.get(), rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            // Zero counts as failure too, or a write that makes no progress would loop forever.
            if (written <= 0)
                return failed;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    // The umask may only have narrowed the mode; make it exactly 0600.
    if (::fchmod(out.get(), 0600) != 0)
        return std::string("The provider settings could not be protected.");
    // Flushes before reporting success, so that a write error the system had put off still reaches
    // the caller.
    if (::fsync(out.get()) != 0)
        return failed;
    return std::nullopt;
}

// Reads the runtime's standard output into the queue, one JSON value per
// line; other lines are skipped.
void read_runtime_output(UniqueFd output, Channel<json::value>::Producer queue, std::shared_ptr<std::atomic<int>> done)
{
    LineReader reader(output.get());
    std::string line;
    auto status = LineReader::Status::line;
    while ((status = reader.next(line, MAX_RUNTIME_LINE)) == LineReader::Status::line) {
        // A last line the runtime did not end is not a whole message.
        if (!line.ends_with('\n'))
            continue;
        json::error_code error;
        // With an error code given, text that is not JSON, such as a start-up banner, sets the
        // error instead of throwing.
        auto value = json::parse(line, error);
        // Only a parsed line is sent. When send returns false the loop ends with status still at
        // line, so the oversized report below is not sent.
        if (!error && !queue.send(std::move(value)))
            break;
    }
    // An oversized line ends the loop for good; reading does not resume after it, and the error
    // object is the last thing queued.
    bool oversized = status == LineReader::Status::too_long;
    if (oversized)
        queue.send(json::object{{"transportError", "The runtime produced an oversized message."}});
    // The pipe and the queue are let go before the counter rises, so a thread that has been
    // counted holds neither. The counter is shared, so it outlives the RuntimeProcess if this
    // thread was detached.
    output.reset();
    queue.reset();
    done->fetch_add(1);
}

// Throws away what the runtime writes to standard error. Without a reader that pipe would fill up
// and the runtime would block on its next write.
void drain_runtime_errors(UniqueFd errors, std::shared_ptr<std::atomic<int>> done)
{
    char buffer[8'192];
    while (true) {
        auto count = ::read(errors.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
    }
    errors.reset();
    done->fetch_add(1);
}

}  // namespace

bool is_runtime_id(std::string_view runtime) { return runtime == "hermes" || runtime == "goose"; }

std::string_view runtime_display_name(std::string_view runtime)
{
    // Every id but "hermes" gives "Goose"; an unknown id is not noticed here.
    return runtime == "hermes" ? "Hermes Agent" : "Goose";
}

std::optional<fs::path> runtime_home_dir(std::string_view runtime)
{
    auto home = environment_variable("HOME");
    if (runtime == "hermes") {
        // An explicit HERMES_HOME wins over the default folder and works even when HOME is unset.
        if (auto explicit_home = environment_variable("HERMES_HOME"))
            return fs::path(*explicit_home);
        if (home)
            return fs::path(*home) / ".hermes";
        return std::nullopt;
    }
    if (runtime != "goose")
        return std::nullopt;
    // GOOSE_PATH_ROOT names a root with the settings in its config folder. copy_provider_settings
    // writes to the same layout, and spawn_runtime_process sets this variable to the agent's home.
    if (auto root = environment_variable("GOOSE_PATH_ROOT"))
        return fs::path(*root) / "config";
    std::optional<fs::path> primary;
    auto xdg = environment_variable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over. "/home/u/cfg" gives /home/u/cfg/goose, while
    // "cfg" falls back to .config/goose under HOME.
    if (xdg && !xdg->empty() && xdg->front() == '/')
        primary = fs::path(*xdg) / "goose";
    else if (home)
        primary = fs::path(*home) / ".config" / "goose";
    std::optional<fs::path> secondary;
    if (home)
        secondary = fs::path(*home) / "Library" / "Application Support" / "Block" / "goose" / "config";
    // A folder that exists is preferred, the XDG style one first. If neither exists the primary
    // path is still returned, and copying from it simply finds no files.
    if (primary && directory_at(*primary))
        return primary;
    if (secondary && directory_at(*secondary))
        return secondary;
    return primary;
}

std::optional<fs::path> find_runtime_executable(std::string_view runtime)
{
    // Refused before the id becomes a file name in the candidate paths.
    if (!is_runtime_id(runtime))
        return std::nullopt;
    const std::string name(runtime);
    std::vector<fs::path> candidates;
    if (auto path = environment_variable("PATH")) {
        std::string_view rest = *path;
        while (true) {
            auto end = rest.find(':');
            auto entry = rest.substr(0, end);
            // Empty and relative entries are skipped, since they would depend on the current
            // folder. For goose, "/usr/bin::tools" yields the single candidate /usr/bin/goose.
            if (!entry.empty() && entry.front() == '/')
                candidates.push_back(fs::path(std::string(entry)) / name);
            // Without a further colon, substr has already taken the whole rest, so the last entry
            // is handled before the loop ends.
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    auto home_dir = runtime_home_dir(runtime);
    if (home_dir) {
        candidates.push_back(*home_dir / "bin" / name);
        if (runtime == "hermes") {
            candidates.push_back(*home_dir / "hermes-agent" / "venv" / "bin" / "hermes");
            candidates.push_back(*home_dir / "hermes-agent" / ".venv" / "bin" / "hermes");
        }
    }
    if (auto home = environment_variable("HOME")) {
        candidates.push_back(fs::path(*home) / ".local" / "bin" / name);
        candidates.push_back(fs::path(*home) / ".cargo" / "bin" / name);
    }
    if (runtime == "goose")
        if (auto local = environment_variable("LOCALAPPDATA"))
            candidates.push_back(fs::path(*local) / "Programs" / "Goose" / "resources" / "bin" / "goose.exe");
    // The first regular file wins, so PATH goes before the runtime's home, and that before the
    // tool folders. The canonical path matters to spawn_runtime_process, which looks for python
    // beside the program: the neighbours of a link are not those of its target.
    for (const auto& candidate : candidates)
        if (regular_file_at(candidate))
            return canonical_path(candidate);
    return std::nullopt;
}

std::optional<std::string> check_runtime(std::string_view runtime)
{
    auto program = find_runtime_executable(runtime);
    if (!program)
        return "Install " + std::string(runtime_display_name(runtime)) +
               " before creating an agent, then choose Check again.";
    if (!program->has_parent_path())
        return std::string("The runtime path is invalid.");
    // The check runs in the program's own folder, which is why a path without a parent is refused
    // above.
    auto request = process_request_new(program->parent_path());
    request.timeout = std::chrono::seconds(8);
    request.capture_limit = 16'384;
    // Hermes has a check of its own. For Goose, asking for the help of `acp` serves instead:
    // success shows that the subcommand exists.
    std::vector<std::string> arguments{"acp", runtime == "hermes" ? "--check" : "--help"};
    auto ran = run_process_by_name(program->string(), arguments, request, new_cancel_flag());
    if (ran)
        return std::nullopt;
    // Only the kind `unsuccessful` is read as a runtime without the protocol; every other failure
    // gets the general sentence.
    if (ran.error().kind != ProcessFailure::Kind::unsuccessful)
        return std::string("The runtime check failed. Complete its setup and try again.");
    if (runtime == "hermes")
        return std::string("Hermes is installed but ACP is unavailable. Follow the ACP setup guide, then check again.");
    return std::string("Goose's agent protocol is unavailable. Update Goose, then check again.");
}

// The checks run one after the other with 8 s each, so a call can hold its thread for about 16 s.
json::array runtime_statuses()
{
    json::array statuses;
    for (std::string_view runtime : {"hermes", "goose"}) {
        // Looked up apart from the check, so a runtime can be reported as installed but not ready.
        bool installed = find_runtime_executable(runtime).has_value();
        auto problem = check_runtime(runtime);
        statuses.push_back(json::object{
            {"detail", problem ? *problem : std::string(READY_DETAIL)},
            {"id", runtime},
            {"installed", installed},
            {"ready", !problem},
            {"setupUrl", runtime == "hermes" ? "https://hermes-agent.nousresearch.com/docs/user-guide/features/acp"
                                             : "https://block.github.io/goose/docs/getting-started/installation/"},
        });
    }
    return statuses;
}

std::optional<std::string> check_reasoning_effort(std::string_view runtime, std::string_view effort)
{
    // An empty effort means the runtime's default and passes for either runtime. Any other effort
    // is refused for Goose: "low" passes with hermes and fails with goose.
    if (effort.empty())
        return std::nullopt;
    static constexpr std::array<std::string_view, 8> efforts = {"none", "minimal", "low", "medium",
                                                                "high", "xhigh",   "max", "ultra"};
    if (runtime == "hermes" && std::find(efforts.begin(), efforts.end(), effort) != efforts.end())
        return std::nullopt;
    return std::string("Choose a supported reasoning effort for Hermes.");
}

std::optional<std::string> copy_provider_settings(const fs::path& source, const fs::path& target,
                                                  std::string_view runtime)
{
    const SettingsFiles* files = nullptr;
    for (const auto& entry : PROVIDER_SETTINGS)
        if (entry.runtime == runtime)
            files = &entry;
    // A runtime without an entry has nothing to copy, which counts as success.
    if (!files)
        return std::nullopt;
    auto folder = runtime == "goose" ? target / "config" : target;
    if (!make_private_folders(folder))
        return std::string("The runtime settings folder could not be created.");
    for (std::string_view name : files->names) {
        auto from = source / name;
        auto to = folder / name;
        if (!regular_file_at(from))
            continue;
        struct stat existing {};
        // lstat does not follow links, so even a dangling link counts as existing and is left
        // alone. Should a file appear after this test, O_EXCL in copy_secret_file makes the copy
        // fail instead of overwriting it.
        if (::lstat(to.c_str(), &existing) == 0)
            continue;
        if (!make_private_folders(to.parent_path()))
            return std::string("The provider settings folder could not be created.");
        // The first failure ends the copying. Files copied before it stay, and a later call skips
        // them as existing.
        if (auto failed = copy_secret_file(from, to))
            return failed;
    }
    return std::nullopt;
}

std::optional<std::string> seed_runtime_home(const fs::path& target, std::string_view runtime)
{
    auto home = runtime_home_dir(runtime);
    if (!home)
        return std::nullopt;
    return copy_provider_settings(*home, target, runtime);
}

// Also clears up after the early returns in spawn_runtime_process: once `child` is set, dropping
// the half-built object kills the process.
RuntimeProcess::~RuntimeProcess() { stop_runtime_process(*this); }

Result<std::unique_ptr<RuntimeProcess>, std::string> spawn_runtime_process(std::string_view runtime,
                                                                           const fs::path& agent_folder,
                                                                           std::string_view effort, bool chat_session)
{
    if (auto refused = check_reasoning_effort(runtime, effort))
        return tl::unexpected(*refused);
    auto program = find_runtime_executable(runtime);
    if (!program)
        return tl::unexpected(std::string("The selected runtime is no longer installed."));
    PipedChildOptions options;
    std::vector<std::string> arguments{"acp"};
    fs::path command = *program;
    if (runtime == "hermes") {
        // In order of preference: the interpreter beside the program, then the two virtual
        // environments in the user's own Hermes home. The first that exists is used.
        std::vector<fs::path> interpreters{program->parent_path() / "python"};
        if (auto home = runtime_home_dir(runtime)) {
            interpreters.push_back(*home / "hermes-agent" / "venv" / "bin" / "python");
            interpreters.push_back(*home / "hermes-agent" / ".venv" / "bin" / "python");
        }
        std::optional<fs::path> python;
        for (const auto& candidate : interpreters)
            if (!python && regular_file_at(candidate))
                python = candidate;
        // The adapter is needed only for an effort or a chat. With neither, Hermes starts as plain
        // `acp`, as it also does for a chat without an effort when no interpreter is found. An
        // effort without an interpreter is an error, because the adapter's environment is the only
        // way it is passed on.
        if (python && (!effort.empty() || chat_session)) {
            command = *python;
            arguments = {"-c", std::string(hermes_adapter_script())};
            options.environment.emplace_back("QUILLMARROW_REASONING_EFFORT", std::string(effort));
            options.environment.emplace_back("QUILLMARROW_CHAT_SESSION", chat_session ? "1" : "0");
        } else if (!python && !effort.empty()) {
            return tl::unexpected(std::string("Hermes's Python environment could not be found. Choose Runtime "
                                              "default for effort, or repair the Hermes installation."));
        }
    }
    auto home = agent_folder / "runtime" / std::string(runtime);
    // Points the runtime at the agent's private home instead of the user's own, so it reads the
    // copied settings.
    options.environment.insert(options.environment.begin(),
                               {runtime == "hermes" ? "HERMES_HOME" : "GOOSE_PATH_ROOT", home.string()});
    auto spawned = spawn_piped_child(command, arguments, agent_folder / "files", options);
    if (!spawned) {
        // The log gets the command and the system's message; the caller gets only a general
        // sentence.
        log::error("personal agent runtime", "starting " + path_text(command) + ": " + spawned.error().message);
        if (spawned.error().kind == PipedChildFailure::Kind::job_failed)
            return tl::unexpected(std::string("The runtime process could not be managed."));
        return tl::unexpected(std::string("The runtime could not start. Check its installation."));
    }
    auto process = std::make_unique<RuntimeProcess>();
    process->child = std::shared_ptr<PipedChild>(std::move(*spawned));
    process->input = process->child->take_stdin();
    if (!process->input)
        return tl::unexpected(std::string("The runtime input is unavailable."));
    // Writes wait with a bound, so a runtime that stops reading cannot hold
    // its turn forever.
    ::fcntl(process->input.get(), F_SETFL, ::fcntl(process->input.get(), F_GETFL) | O_NONBLOCK);
    auto output = process->child->take_stdout();
    if (!output)
        return tl::unexpected(std::string("The runtime output is unavailable."));
    auto errors = process->child->take_stderr();
    if (!errors)
        return tl::unexpected(std::string("The runtime diagnostics are unavailable."));
    // The channel's capacity bounds how many parsed messages can wait for the consumer.
    auto [producer, consumer] = Channel<json::value>::open(RUNTIME_QUEUE_CAPACITY);
    process->output = std::move(consumer);
    try {
        process->reader = std::thread(read_runtime_output, std::move(output), std::move(producer),
                                      process->threads_done);
        process->drain = std::thread(drain_runtime_errors, std::move(errors), process->threads_done);
    } catch (const std::system_error&) {
        // std::thread throws when no thread can be started. If the second one fails, the reader is
        // already running; the destructor then stops the child and waits for that one thread.
        return tl::unexpected(std::string("The runtime could not start. Check its installation."));
    }
    return process;
}

void stop_runtime_process(RuntimeProcess& process)
{
    // Killing comes first: it closes the child's ends of the pipes, which brings the two threads'
    // reads to their end.
    if (process.child)
        process.child->kill_and_reap();
    process.input.reset();
    process.output.reset();
    // The group is gone, so both pipes are at their end unless a process
    // that left the group still holds them; then the threads end with it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Counts the threads that were really started: 2 after a full start, 1 if the drain thread
    // failed, 0 if stop already ran. With 0 there is no wait, so the destructor may follow an
    // explicit stop.
    int expected = (process.reader.joinable() ? 1 : 0) + (process.drain.joinable() ? 1 : 0);
    while (process.threads_done->load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ended = process.threads_done->load() >= expected;
    for (auto* thread : {&process.reader, &process.drain}) {
        if (!thread->joinable())
            continue;
        // join returns promptly once both threads are counted. Otherwise it could block for as
        // long as a stray process holds the pipe, so the thread is detached; destroying a
        // std::thread that is still joinable would end the program.
        if (ended)
            thread->join();
        else
            thread->detach();
    }
}

void remove_folder_with_retries(const fs::path& folder)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code error;
        fs::remove_all(folder, error);
        // A folder that is gone counts as removed even if remove_all reported an error on the way.
        if (!error || !fs::exists(folder, error))
            return;
        // No pause after the last attempt, so the pauses add up to at most 19 times 50 ms, or 950
        // ms.
        if (attempt < 19)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qm

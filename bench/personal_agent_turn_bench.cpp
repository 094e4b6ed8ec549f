// Personal-agent turns against the SDK-built fake runtime of the tests:
//   FirstChunkThroughTheApplication  from start_agent_turn to the first
//       partial reply announced (runtime start, handshake, prompt, chunk)
//   FirstChunkDirect                 the same first chunk for the ACP SDK's
//       own client talking to the same agent (bench/acp_first_chunk.mjs)
//   MemoryWithEightTurns             resident memory and threads of this
//       process, and the runtimes' resident memory, with eight turns waiting
//   ToolCallThroughTheToolServer     one read_memory call, runtime side: a
//       line to the running `--quillmarrow-personal-agent-mcp` process, over
//       HTTP to the turn's endpoint, and the reply line back
//   ToolCallWithCurl                 the same call made by curl on the
//       endpoint directly (a curl process per call)
//
//   build/bench/personal_agent_turn_bench [--benchmark_repetitions=5]
//
// Needs node and the ACP SDK that scripts/setup-npm.sh installs.

#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/agent_turns.h"
#include "personal_agents/tool_endpoint.h"
#include "process/piped_child.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Both loads succeed with empty lists, so a turn starts without skills or plugin connections and
// their cost stays out of the timings.
class EmptyCatalog final : public qm::CapabilityCatalog {
public:
    qm::Result<std::vector<qm::AgentSkill>, std::string> load_skills() override { return {}; }
    qm::Result<std::vector<qm::PluginConnection>, std::string> load_plugin_connections() override { return {}; }
};

// The SDK folder, taken once: the machines below change HOME.
fs::path npm_modules()
{
    // QUILLMARROW_NPM_DIR replaces only the base folder; acp-sdk/node_modules is appended in
    // either case.
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    fs::path base = configured ? fs::path(configured) : fs::path(std::getenv("HOME")) / ".cache" / "quillmarrow-npm";
    return base / "acp-sdk" / "node_modules";
}

// A folder with the fake runtime as `hermes`, first on PATH.
struct Machine {
    fs::path root;
    fs::path data;
    fs::path agent_bin;

    Machine()
    {
        char pattern[] = "/tmp/qm-agent-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        data = root / "data";
        fs::create_directories(data);
        // Initialised by the first Machine only, before that constructor changes HOME further
        // down. Looking the folder up again for a second Machine would resolve the default below
        // the first one's temporary home.
        static const fs::path modules = npm_modules();
        // Node searches for packages upwards from a script's real path, so the link has to lie
        // beside the scripts. They are copied for the same reason: a link to a script would make
        // node search next to its source instead.
        fs::create_directory_symlink(modules, root / "node_modules");
        fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "personal_agents" / "fake_acp_agent.mjs",
                      root / "fake_acp_agent.mjs");
        fs::copy_file(fs::path(QM_SOURCE_DIR) / "bench" / "acp_first_chunk.mjs", root / "acp_first_chunk.mjs");
        fs::create_directories(root / "bin");
        agent_bin = root / "bin" / "hermes";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before anything runs it. With exec, node takes over the shell's process, so the memory
        // benchmark sees a child started from this script as node and not as a waiting shell.
        std::ofstream(agent_bin) << "#!/bin/sh\nexec node " << (root / "fake_acp_agent.mjs").string() << " \"$@\"\n";
        ::chmod(agent_bin.c_str(), 0755);
        // The new bin folder goes in front of the current PATH, so "hermes" resolves to this
        // machine's script even when another one is installed. The settings are process-wide and
        // are inherited by children started later.
        std::string path = (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("FAKE_ACP_PAUSE_MS", "0", 1);
    }
    // remove_all deletes the node_modules link itself and does not follow it, so the installed SDK
    // stays.
    ~Machine() { fs::remove_all(root); }
};

// The machine is declared first and so destroyed last: the data folder outlives the service's use
// of it. The destructor shuts the service down in its body, while the mutex and the promise
// pointer that message_sink reaches through the captured this still exist.
struct Agents {
    Machine machine;
    std::shared_ptr<qm::AgentService> service = std::make_shared<qm::AgentService>();
    qm::AgentEnvironment environment;
    std::mutex mutex;
    // Points at a promise on the stack of the running iteration, or is null when nobody waits.
    // Read and written under the mutex.
    std::promise<Clock::time_point>* first_chunk = nullptr;

    Agents()
    {
        environment.data_directory = machine.data;
        environment.capabilities = std::make_shared<EmptyCatalog>();
        environment.executable = [] { return std::optional<fs::path>("/usr/bin/quillmarrow"); };
        service->message_sink = [this](const std::string&, const std::optional<std::string>&,
                                       const json::object& record) {
            std::lock_guard lock(mutex);
            // Only the first streaming record counts. The pointer is cleared at once because
            // setting a promise twice throws. The time is taken here, so waking the waiting
            // benchmark thread is not part of the result.
            if (first_chunk && record.contains("streaming")) {
                first_chunk->set_value(Clock::now());
                first_chunk = nullptr;
            }
        };
    }
    ~Agents() { service->shut_down(std::chrono::seconds(10)); }

    std::string create(const std::string& name)
    {
        json::object draft{{"name", name},
                           {"runtime", "hermes"},
                           {"face", json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}}}};
        // Saving goes through the application's own save_agent, which supplies the id; a failed
        // save gives an empty string.
        auto saved = qm::save_agent(*service, environment, json::object{{"draft", draft}});
        return saved ? std::string(saved->at("id").as_string()) : std::string();
    }
};

// Finds the line that starts with the field and reads the number after it: "VmRSS:   5120 kB"
// gives 5120, as atol skips the blanks and stops at the unit. For "Threads:" and "PPid:" the
// result is a plain number, not KiB. A file that cannot be read or lacks the field gives 0.
long status_kib(const std::string& file, const char* field)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

void FirstChunkThroughTheApplication(benchmark::State& state)
{
    Agents agents;
    auto id = agents.create("Bench");
    for (auto _ : state) {
        std::promise<Clock::time_point> first;
        auto arrived = first.get_future();
        {
            // The promise is in place before the turn starts, otherwise a fast first chunk would
            // pass unnoticed.
            std::lock_guard lock(agents.mutex);
            agents.first_chunk = &first;
        }
        auto start = Clock::now();
        auto turn = qm::start_agent_turn(agents.service, agents.environment, id, "hello", std::nullopt, 0,
                                         std::nullopt);
        if (!turn) {
            state.SkipWithError(turn.error().c_str());
            return;
        }
        auto at = arrived.get();
        // Waiting for the end comes after the timestamp is in hand: it keeps turns from
        // overlapping between iterations without adding to the reported time.
        turn->wait();
        state.SetIterationTime(std::chrono::duration<double>(at - start).count());
    }
}
BENCHMARK(FirstChunkThroughTheApplication)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void FirstChunkDirect(benchmark::State& state)
{
    Machine machine;
    auto command = "cd " + machine.root.string() + " && node acp_first_chunk.mjs " + machine.agent_bin.string();
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[128] = {};
        if (!pipe || !std::fgets(line, sizeof line, pipe)) {
            state.SkipWithError("the direct client did not answer");
            return;
        }
        ::pclose(pipe);
        // The script prints milliseconds and SetIterationTime wants seconds: 42.5 becomes 0.0425.
        // The time is the script's own figure, not one measured around popen.
        state.SetIterationTime(std::atof(line) / 1000.0);
    }
}
BENCHMARK(FirstChunkDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MemoryWithEightTurns(benchmark::State& state)
{
    for (auto _ : state) {
        Agents agents;
        std::vector<std::string> ids;
        for (int i = 0; i < 8; ++i)
            ids.push_back(agents.create("Bench " + std::to_string(i)));
        // Taken after the agents are saved but before any turn starts, so the difference to the
        // later sample belongs to the turns.
        long before = status_kib("/proc/self/status", "VmRSS:");
        long threads_before = status_kib("/proc/self/status", "Threads:");
        std::vector<qm::TurnResult> turns;
        for (const auto& id : ids) {
            auto turn = qm::start_agent_turn(agents.service, agents.environment, id, "hang", std::nullopt, 0,
                                             std::nullopt);
            if (turn)
                turns.push_back(std::move(*turn));
        }
        // Until every turn streams.
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            std::size_t streaming = 0;
            for (auto& [id, turn] : *agents.service->turns.lock())
                streaming += turn.streaming_text.empty() ? 0 : 1;
            // A turn counts once it holds some streamed text, so at eight all the runtimes are
            // past their start and handshake when memory is read.
            if (streaming == 8)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        long during = status_kib("/proc/self/status", "VmRSS:");
        long threads_during = status_kib("/proc/self/status", "Threads:");
        long runtimes = 0;
        // Only direct children match. Entries that are not processes have no status file and yield
        // 0, which is never our pid. Pages shared between runtimes are counted once for each of
        // them.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            auto status = entry.path() / "status";
            if (status_kib(status.string(), "PPid:") == ::getpid())
                runtimes += status_kib(status.string(), "VmRSS:");
        }
        // All stop flags are set before the first wait, so the turns wind down together and not
        // one after another.
        for (auto& [id, turn] : *agents.service->turns.lock())
            *turn.stop = true;
        for (auto& turn : turns)
            turn.wait();
        state.counters["app_rss_idle_kib"] = static_cast<double>(before);
        state.counters["app_rss_8_turns_kib"] = static_cast<double>(during);
        state.counters["app_threads_idle"] = static_cast<double>(threads_before);
        state.counters["app_threads_8_turns"] = static_cast<double>(threads_during);
        state.counters["runtimes_rss_kib"] = static_cast<double>(runtimes);
    }
}
BENCHMARK(MemoryWithEightTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

// Member order matters: id is made by calling agents, and the endpoint, declared last, is
// destroyed before the service and the stop flag it was started with.
struct ToolBench {
    Agents agents;
    std::string id = agents.create("Tools");
    qm::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<qm::AgentToolEndpoint> endpoint;

    ToolBench()
    {
        auto settings = qm::load_agent_settings(agents.machine.data, id)->as_object();
        endpoint = std::move(
            *qm::start_agent_tool_endpoint(*agents.service, agents.environment, settings, std::nullopt, 0, stop));
    }
};

void ToolCallThroughTheToolServer(benchmark::State& state)
{
    ToolBench bench;
    qm::PipedChildOptions options;
    // The tool server learns from these two variables where the turn's endpoint listens and which
    // token it accepts.
    options.environment = {{"QUILLMARROW_AGENT_TOOL_PORT", std::to_string(bench.endpoint->port())},
                           {"QUILLMARROW_AGENT_TOOL_TOKEN", bench.endpoint->token()}};
    auto child = qm::spawn_piped_child(QM_EXECUTABLE, {"--quillmarrow-personal-agent-mcp"}, bench.agents.machine.root,
                                       options);
    if (!child) {
        state.SkipWithError("the tool server did not start");
        return;
    }
    auto input = (*child)->take_stdin();
    auto output = (*child)->take_stdout();
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_memory"}})"
                             "\n";
    std::string pending;
    for (auto _ : state) {
        // The line is far shorter than PIPE_BUF, so a pipe takes it whole, and a short count is
        // treated as failure.
        if (::write(input.get(), call.data(), call.size()) != static_cast<ssize_t>(call.size())) {
            state.SkipWithError("the tool server stopped reading");
            return;
        }
        // A reply may arrive in several reads, so bytes are gathered until a newline shows up. A
        // count of 0 means the server closed its output.
        while (pending.find('\n') == std::string::npos) {
            char buffer[8192];
            auto count = ::read(output.get(), buffer, sizeof buffer);
            if (count <= 0) {
                state.SkipWithError("the tool server ended");
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        // Drops one reply with its newline and keeps whatever follows for the next iteration.
        pending.erase(0, pending.find('\n') + 1);
    }
}
BENCHMARK(ToolCallThroughTheToolServer)->Unit(benchmark::kMillisecond)->Iterations(200);

void ToolCallWithCurl(benchmark::State& state)
{
    ToolBench bench;
    // The command is built once, so an iteration pays for the shell, curl and the request. The
    // noproxy option keeps a proxy set in the environment from taking the loopback call.
    auto command = "curl -s -o /dev/null --noproxy '*' -X POST -H 'Authorization: Bearer " + bench.endpoint->token() +
                   "' --data '{\"name\":\"read_memory\"}' http://127.0.0.1:" + std::to_string(bench.endpoint->port()) +
                   "/tool";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
}
BENCHMARK(ToolCallWithCurl)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

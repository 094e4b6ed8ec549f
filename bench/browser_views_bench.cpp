// An agent's browser snapshot through the whole chain (browser tool server
// process -> broker -> executor -> WebKitGTK view) against the same page
// script evaluated directly in the view, and the view's JPEG capture alone.
// The page has 2,000 elements; the view is 1280x800 on a private Xvfb.
//
//   build/bench/browser_views_bench
//
// The last benchmark takes the three in turn in each of its 20 iterations
// (its counters are their medians): on a machine whose load changes, its
// ratio of chain to script is the one to read.

#include "browser/browser_broker.h"
#include "browser_views/browser_action_executor.h"
#include "browser_views/browser_view_manager.h"
#include "browser_views/cdp_bridge.h"
#include "platform/gtk/gtk_loop.h"
#include "platform/gtk/native_browser_views.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace qm;

// A single shared set-up for the benchmarks. The constructor writes the page, starts the view
// manager and the broker, then forks the tool server and opens the page through it. call() talks
// to that server over two pipes, while view() reaches the same session's view without it. The
// constructor returns early when a step fails and leaves ready false, so test ready before using
// the rest.
struct World {
    fs::path data;
    fs::path worktree;
    std::shared_ptr<BrowserViewManager> manager;
    std::shared_ptr<BrowserBroker> broker;
    Uuid session = *new_uuid_v4();
    pid_t server = -1;
    FILE* to_server = nullptr;
    FILE* from_server = nullptr;
    // Starts at 1, which the browser_open call in the constructor takes. call() doesn't compare
    // ids; it pairs a reply with its request by order alone, so requests must go out one at a
    // time.
    int next_id = 1;
    bool ready = false;

    World()
    {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/qm-browser-bench-XXXXXX";
        data = fs::canonical(::mkdtemp(pattern));
        worktree = data / "worktrees" / "run-1";
        fs::create_directories(worktree);
        std::ofstream page(worktree / "index.html");
        page << "<!doctype html><title>Big page</title><body>";
        // Each pass adds two elements, a div and the button inside it, so 1,000 passes make 2,000.
        // For i = 7 the row reads "Row 7" and its button has the id b7.
        for (int i = 0; i < 1000; ++i)
            page << "<div class=\"row\">Row " << i << " <button id=\"b" << i << "\">Button " << i << "</button></div>";
        page << "</body>";
        // The stream would otherwise stay open until the constructor ends, and browser_open below
        // could load a page whose tail is still in the buffer.
        page.close();

        BrowserViewHooks hooks;
        hooks.native_views = []() -> Result<gtk::NativeBrowserViews*, std::string> {
            auto loop = gtk::detail::module_web_engine_loop();
            if (!loop)
                return tl::unexpected(loop.error().message);
            return gtk::detail::module_native_browser_views(**loop);
        };
        manager = BrowserViewManager::create(data, *new_uuid_v4(), std::move(hooks));
        auto started = BrowserBroker::start(data, make_browser_action_executor(manager, {}));
        if (!started)
            return;
        broker = *started;
        // The same UUID goes to the child in QUILLMARROW_BROWSER_SESSION and to find_view() in
        // view(), so the tool server and the direct measurements work on one session.
        if (!register_browser_session(*broker->core(), session, worktree, false))
            return;

        // Named from the child's side: in carries requests to its standard input, out carries its
        // standard output back. Index 0 is the reading end, 1 the writing end.
        int in[2];
        int out[2];
        // O_CLOEXEC closes the four original descriptors when the child execs; the dup2 copies on
        // 0 and 1 don't inherit the flag and stay open. Otherwise the child would hold a writing
        // end of its own input and never see it close.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::string state_file = (data / "browser-broker.json").string();
        server = ::fork();
        if (server == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("QUILLMARROW_BROWSER_STATE_FILE", state_file.c_str(), 1);
            ::setenv("QUILLMARROW_BROWSER_SESSION", session.hyphenated().c_str(), 1);
            ::setenv("QUILLMARROW_BROWSER_ROOT", worktree.c_str(), 1);
            // Another build's executable may stand in (before/after runs).
            const char* executable = std::getenv("QUILLMARROW_BENCH_EXECUTABLE");
            // An empty variable counts as unset. If execl fails, the child leaves through _exit,
            // so it runs none of the parent's exit handlers or destructors.
            if (!executable || !*executable)
                executable = QM_EXECUTABLE;
            ::execl(executable, executable, "--quillmarrow-browser-mcp", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed just above. With no writing end of out left in this
        // process, fgets reports end of file once the server is gone.
        to_server = ::fdopen(in[1], "w");
        from_server = ::fdopen(out[0], "r");
        // The title comes from the page written above, so finding it in the reply shows that the
        // whole chain works. It also keeps the cost of opening the page out of the timed loops.
        ready = call("browser_open", R"({"target":"preview"})").find("Big page") != std::string::npos;
    }

    // Takes things down from the user to the used: the tool server, the broker it talks to, the
    // manager behind the broker's executor, the web engine loop, and last the files. The null
    // tests cover a constructor that returned early.
    ~World()
    {
        if (to_server)
            std::fclose(to_server);
        // The test leaves out -1, the value before the fork and after a failed one; kill(-1, ...)
        // would signal every process this user may signal. waitpid makes sure the server has ended
        // before the broker stops.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        if (broker)
            broker->stop();
        if (manager)
            manager->shut_down();
        gtk::detail::module_end_web_engine_loop();
        std::error_code error;
        fs::remove_all(data, error);
    }

    // One tools/call line to the tool server, its reply line.
    std::string call(const std::string& tool, const std::string& arguments)
    {
        std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                              R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                              "}}\n";
        std::fputs(request.c_str(), to_server);
        // A stream on a pipe is fully buffered. Without the flush the request could stay in this
        // process while fgets waits for an answer to it.
        std::fflush(to_server);
        std::string line;
        char buffer[65536];
        // fgets returns at most 65,535 bytes at a time, so a reply of 150,000 bytes arrives in
        // three pieces; only the last ends in a newline. If the server closes its output first,
        // the caller gets what has arrived, perhaps an empty string.
        while (std::fgets(buffer, sizeof buffer, from_server)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n')
                break;
        }
        return line;
    }

    NativeViewRef view()
    {
        auto found = manager->find_view(session);
        return found ? (*found)->native : NativeViewRef{};
    }
};

// Built on the first call and kept until exit. The benchmarks test ready before their loops, so
// the set-up never falls into a timed iteration.
World& world()
{
    static World instance;
    return instance;
}

void BM_SnapshotThroughToolServer(benchmark::State& state)
{
    if (!world().ready) {
        state.SkipWithError("no browser view (is Xvfb installed?)");
        return;
    }
    for (auto _ : state) {
        auto reply = world().call("browser_snapshot", R"({"target":"current"})");
        if (reply.find("\"image\"") == std::string::npos)
            state.SkipWithError("the snapshot failed");
        benchmark::DoNotOptimize(reply);
    }
}

void BM_SnapshotScriptInTheView(benchmark::State& state)
{
    if (!world().ready) {
        state.SkipWithError("no browser view (is Xvfb installed?)");
        return;
    }
    auto view = world().view();
    // Opened once, outside the loop, so that only the evaluation is timed. If it fails, the script
    // is evaluated with no context given.
    auto context = open_script_world(view, "quillmarrow-agent-1493");
    for (auto _ : state) {
        auto value = evaluate_in_view(view, std::string(page_snapshot_script()),
                                      context ? std::optional(*context) : std::nullopt, false);
        if (!value)
            state.SkipWithError("the evaluation failed");
        benchmark::DoNotOptimize(value);
    }
}

void BM_ScreenshotOfTheView(benchmark::State& state)
{
    if (!world().ready) {
        state.SkipWithError("no browser view (is Xvfb installed?)");
        return;
    }
    auto view = world().view();
    for (auto _ : state) {
        auto image = capture_view_jpeg(view);
        if (!image)
            state.SkipWithError("the capture failed");
        benchmark::DoNotOptimize(image);
    }
}

// Takes a copy because it sorts. An odd count gives the middle value, an even count the mean of
// the two middle ones: 5, 1, 4, 2 sorts to 1, 2, 4, 5 and gives 3. An empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The three measures taken one after the other in every iteration, so that a
// machine whose load changes during the run weighs on them alike; the
// counters are their medians (ms) and the median ratio of chain to script.
void BM_SnapshotChainScriptAndCaptureInTurn(benchmark::State& state)
{
    if (!world().ready) {
        state.SkipWithError("no browser view (is Xvfb installed?)");
        return;
    }
    auto view = world().view();
    auto context = open_script_world(view, "quillmarrow-agent-1493");
    std::vector<double> chain, script, capture, ratio;
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = world().call("browser_snapshot", R"({"target":"current"})");
        // Recorded before the reply is searched, and the clock is restarted before each later
        // step, so the checks count towards none of the three times.
        chain.push_back(since(start));
        if (reply.find("\"image\"") == std::string::npos)
            state.SkipWithError("the snapshot failed");
        start = std::chrono::steady_clock::now();
        auto value = evaluate_in_view(view, std::string(page_snapshot_script()),
                                      context ? std::optional(*context) : std::nullopt, false);
        script.push_back(since(start));
        if (!value)
            state.SkipWithError("the evaluation failed");
        start = std::chrono::steady_clock::now();
        auto image = capture_view_jpeg(view);
        capture.push_back(since(start));
        if (!image)
            state.SkipWithError("the capture failed");
        // The ratio is taken within an iteration, where both times saw about the same load. Chains
        // of 30, 60 and 40 ms over scripts of 10, 10 and 20 ms give 3, 6 and 2, so the median is
        // 3; dividing the medians would give 4.
        ratio.push_back(chain.back() / script.back());
        // Only the chain's time is reported as the iteration time, in seconds as the library
        // expects: 45 ms is passed as 0.045.
        state.SetIterationTime(chain.back() / 1000);
    }
    state.counters["chain_ms"] = median(chain);
    state.counters["script_ms"] = median(script);
    state.counters["capture_ms"] = median(capture);
    state.counters["chain_over_script"] = median(ratio);
}

// Each repetition runs the function again with a single snapshot, and the report shows only the
// aggregates over the 20. The World is shared, so it is not built again.
BENCHMARK(BM_SnapshotThroughToolServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SnapshotScriptInTheView)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ScreenshotOfTheView)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
// UseManualTime makes the library take the value given to SetIterationTime; otherwise it would
// time the script and the capture as well.
BENCHMARK(BM_SnapshotChainScriptAndCaptureInTurn)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

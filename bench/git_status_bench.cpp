// The workspace git status command over the shipped executable's bridge
// next to a bare `git status --porcelain=v2 --branch -z` on the same
// repository: 20,000 committed files, 500 of them changed (staged, unstaged,
// renamed, deleted and untracked).
//
//   git_status_bench [--rounds N] [--calls N]
//
// QUILLMARROW_BRIDGE_BENCH_BEFORE may name a second executable (an earlier
// build), measured alongside. In interleaved rounds each target answers
// `--calls` times (the command on one keep-alive connection); prints the
// mean per round, the medians, the ratios to bare git and the load average.

#include "bridge_bench_client.h"
#include "process/process.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// The constants depend on each other: 20,000 files at 100 to a folder make 200 folders, and 500
// changes fall on every 40th file. CHANGED should stay a multiple of 5 for equal kinds and must
// divide FILES into a step of at least 1. time_command() also expects exactly CHANGED entries in a
// reply.
constexpr int FILES = 20000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int CHANGED = 500;

// Used only to build the repository, never for timing, hence the long time-out. The argument list
// must not be empty, because the error message names its first entry.
void git(const fs::path& repo, const std::vector<std::string>& arguments)
{
    auto request = qm::process_request_new(repo);
    request.timeout = std::chrono::minutes(10);
    if (!qm::run_process("git", arguments, request, qm::new_cancel_flag()))
        throw std::runtime_error("git " + arguments.front() + " failed while building the benchmark repository");
}

// The stream is a temporary that closes at the end of the statement, so the text has been handed
// to the system before the next git call looks at the file.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The folder comes from integer division: file 12345 lies at dir123/file12345.txt.
fs::path file_path(const fs::path& repo, int i)
{
    return repo / ("dir" + std::to_string(i / FILES_PER_FOLDER)) / ("file" + std::to_string(i) + ".txt");
}

// The repository, made once per run and removed at exit.
class BenchRepository {
public:
    // Points git's global configuration at an empty file and turns the system one off before the
    // first git call. Then it commits the base files and makes the changes on top, so that status
    // has something to compare them with.
    BenchRepository()
    {
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        std::string pattern = (fs::temp_directory_path() / "qm-git-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // The branch is named here so that it doesn't depend on git's default.
        git(root_, {"init", "-q", "-b", "main"});
        // A commit needs a name and an address, and with the global configuration switched off the
        // repository has to supply them itself.
        git(root_, {"config", "user.name", "Bench"});
        git(root_, {"config", "user.email", "bench@example.invalid"});
        for (int i = 0; i < FILES; ++i)
            write(file_path(root_, i), "line one of file " + std::to_string(i) + "\nline two\n");
        git(root_, {"add", "-A"});
        git(root_, {"commit", "-q", "-m", "base"});
        // 500 changes of five kinds, spread over the tree; staged in two
        // git calls, since each call re-reads the index of 20,000 files.
        std::vector<std::string> staged{"add", "--"};
        for (int n = 0; n < CHANGED; ++n) {
            // Steps by 20000 / 500 = 40, so the changes hit different files and the last one, n =
            // 499, is file 19960. For n = 7 the file is 280 in dir2, and 7 % 5 = 2 makes it a
            // rename.
            int i = n * (FILES / CHANGED);
            auto path = file_path(root_, i);
            switch (n % 5) {
            case 0:
                write(path, "staged change\n");
                staged.push_back(path.string());
                break;
            case 1: write(path, "unstaged change\n"); break;
            case 2:
                // Both names are staged, the old one as a deletion and the new one as an addition.
                // The content is the same, so git status pairs them into one rename entry and the
                // total stays at 500.
                fs::rename(path, path.string() + ".moved");
                staged.push_back(path.string());
                staged.push_back(path.string() + ".moved");
                break;
            case 3: fs::remove(path); break;
            // These go into a folder with no tracked files, and file i itself is left as it was.
            default: write(root_ / "new" / ("untracked" + std::to_string(n) + ".txt"), "new\n"); break;
            }
        }
        // One call stages 100 changed files and both names of 100 renames, 300 paths in all. The
        // unstaged edits, the deletions and the new files are left out on purpose, since staging
        // them would change their kind.
        git(root_, staged);
    }
    ~BenchRepository()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Built on the first call, which main makes before it starts an application or a clock. Being
// static, it outlives the applications held in main, so the folder is still there while they are
// destroyed.
const BenchRepository& repository()
{
    static BenchRepository repo;
    return repo;
}

// Mean milliseconds per call, with the start of a git process included in each. Ten calls that
// take 500,000 microseconds together give 500,000 / 10 / 1000 = 50. calls must be at least 1.
double time_bare_git(int calls)
{
    auto request = qm::process_request_new(repository().root());
    auto start = qm::bench::Clock::now();
    for (int i = 0; i < calls; ++i) {
        // Without --untracked-files=all git would report the folder of 100 new files as one entry
        // and do less work than the comparison assumes.
        auto output = qm::run_process("git", {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                                      request, qm::new_cancel_flag());
        if (!output)
            throw std::runtime_error("git status failed");
    }
    return qm::bench::micros(qm::bench::Clock::now() - start) / calls / 1000;
}

// A running executable with the repository opened as its workspace.
struct Application {
    std::unique_ptr<qm::bench::Target> target;
    std::string status_request;
};

// Creates the workspace over a short-lived connection, then prepares the status request with the
// id from the reply. Nothing here is timed.
Application open_application(std::string name, const fs::path& executable)
{
    Application app;
    app.target = qm::bench::start_application(std::move(name), executable);
    qm::bench::Connection connection(app.target->port);
    boost::json::object create{{"name", "Bench"},
                               {"path", repository().root().string()},
                               {"terminals", boost::json::array{"bash"}},
                               {"initializeGit", false}};
    std::string reply;
    auto status = connection.call(qm::bench::request_text("phase_five_create_workspace", app.target->token,
                                                          boost::json::serialize(
                                                              boost::json::object{{"request", create}})),
                                  &reply);
    if (status != 200)
        throw std::runtime_error("no workspace: " + reply);
    // auto makes a copy of the string. The parsed document is a temporary, so a reference into it
    // would dangle after this statement.
    auto id = boost::json::parse(reply).at("workspace").at("id").as_string();
    // Built once and sent unchanged on each call, which keeps serialising it out of the
    // measurement.
    app.status_request = qm::bench::request_text("phase_five_get_workspace_git_status", app.target->token,
                                                 boost::json::serialize(boost::json::object{
                                                     {"request", boost::json::object{{"workspaceId", id}}}}));
    return app;
}

double time_command(Application& app, int calls)
{
    // A fresh connection: the bridge closes one idle for longer than its
    // header time-out.
    qm::bench::Connection connection(app.target->port);
    auto start = qm::bench::Clock::now();
    for (int i = 0; i < calls; ++i) {
        std::string reply;
        if (connection.call(app.status_request, &reply) != 200)
            throw std::runtime_error("the status command failed: " + reply);
        // Each of the five kinds gives 100 entries, a rename counting once, so any other size
        // means that a different amount of work was timed. Parsing the reply is part of the
        // measured time.
        if (boost::json::parse(reply).at("files").as_array().size() != CHANGED)
            throw std::runtime_error("unexpected status");
    }
    return qm::bench::micros(qm::bench::Clock::now() - start) / calls / 1000;
}

}  // namespace

int main(int argc, char** argv)
{
    // Line buffering shows each round as it finishes, even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = qm::bench::option(argc, argv, "rounds", 5);
    int calls = qm::bench::option(argc, argv, "calls", 10);
    try {
        repository();
        std::vector<std::pair<std::string, Application>> apps;
        // The second executable is optional, and an empty variable counts as unset.
        if (const char* before = std::getenv("QUILLMARROW_BRIDGE_BENCH_BEFORE"); before && *before)
            apps.emplace_back("before", open_application("before", before));
        apps.emplace_back("after", open_application("after", QM_EXECUTABLE));
        std::vector<double> bare;
        // command[a] holds the per-round means of apps[a]; the two share their index throughout.
        std::vector<std::vector<double>> command(apps.size());
        for (int round = 1; round <= rounds; ++round) {
            std::printf("round %d (ms per status), load %s\n", round, qm::bench::load_average().c_str());
            bare.push_back(time_bare_git(calls));
            std::printf("  %-10s %8.2f\n", "bare git", bare.back());
            for (std::size_t a = 0; a < apps.size(); ++a) {
                command[a].push_back(time_command(apps[a].second, calls));
                std::printf("  %-10s %8.2f\n", apps[a].first.c_str(), command[a].back());
            }
        }
        // The base of the printed ratios. They divide one median by another: a bare median of 40
        // ms and a command median of 52 ms print as 1.30x.
        double floor = qm::bench::median(bare);
        std::printf("medians over %d rounds, load %s\n  %-10s %8.2f\n", rounds, qm::bench::load_average().c_str(),
                    "bare git", floor);
        for (std::size_t a = 0; a < apps.size(); ++a) {
            double m = qm::bench::median(command[a]);
            std::printf("  %-10s %8.2f  (%.2fx bare git)\n", apps[a].first.c_str(), m, m / floor);
        }
    } catch (const std::exception& error) {
        // A failure in the set-up or in any call throws and ends here, before the medians are
        // printed, so a broken run never yields a partial comparison.
        std::fprintf(stderr, "git_status_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}

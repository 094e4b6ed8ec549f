// The workspace git status command next to a bare `git status` on the same
// repository: 20,000 committed files, 500 of them changed (staged, unstaged,
// renamed, deleted and untracked).

#include "git/git_commands.h"
#include "process/process.h"

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

constexpr int FILES = 20000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int CHANGED = 500;

void git(const fs::path& repo, const std::vector<std::string>& arguments)
{
    auto request = qm::process_request_new(repo);
    request.timeout = std::chrono::minutes(10);
    if (!qm::run_process("git", arguments, request, qm::new_cancel_flag()))
        throw std::runtime_error("git " + arguments.front() + " failed while building the benchmark repository");
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path file_path(const fs::path& repo, int i)
{
    return repo / ("dir" + std::to_string(i / FILES_PER_FOLDER)) / ("file" + std::to_string(i) + ".txt");
}

// The repository, made once per run and removed at exit.
class BenchRepository {
public:
    BenchRepository()
    {
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        std::string pattern = (fs::temp_directory_path() / "qm-git-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        git(root_, {"init", "-q", "-b", "main"});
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
            int i = n * (FILES / CHANGED);
            auto path = file_path(root_, i);
            switch (n % 5) {
            case 0:
                write(path, "staged change\n");
                staged.push_back(path.string());
                break;
            case 1:
                write(path, "unstaged change\n");
                break;
            case 2:
                fs::rename(path, path.string() + ".moved");
                staged.push_back(path.string());
                staged.push_back(path.string() + ".moved");
                break;
            case 3:
                fs::remove(path);
                break;
            default:
                write(root_ / "new" / ("untracked" + std::to_string(n) + ".txt"), "new\n");
                break;
            }
        }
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

const BenchRepository& repository()
{
    static BenchRepository repo;
    return repo;
}

class OneWorkspace : public qm::GitWorkspaceServices {
public:
    explicit OneWorkspace(const fs::path& folder) { workspace_.id = "bench", workspace_.path = folder.string(); }
    qm::Result<qm::GitWorkspace, qm::CommandError> load_workspace(const std::string&) override { return workspace_; }
    qm::Result<void, qm::CommandError> save_workspace(const qm::GitWorkspace&) override { return {}; }
    qm::Result<boost::json::value, qm::CommandError> load_desktop_snapshot(const std::optional<std::string>&) override
    {
        return boost::json::value();
    }

private:
    qm::GitWorkspace workspace_;
};

void BM_WorkspaceGitStatusCommand(benchmark::State& state)
{
    OneWorkspace services(repository().root());
    for (auto _ : state) {
        auto reply = qm::phase_five_get_workspace_git_status(services, {"bench"});
        if (!reply || reply->at("files").as_array().size() != CHANGED)
            state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(reply);
    }
}

void BM_BareGitStatusPorcelainV2(benchmark::State& state)
{
    auto request = qm::process_request_new(repository().root());
    for (auto _ : state) {
        auto output = qm::run_process("git", {"status", "--porcelain=v2", "-z", "--untracked-files=all"}, request,
                                      qm::new_cancel_flag());
        if (!output)
            state.SkipWithError("git status failed");
        benchmark::DoNotOptimize(output);
    }
}

BENCHMARK(BM_WorkspaceGitStatusCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareGitStatusPorcelainV2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

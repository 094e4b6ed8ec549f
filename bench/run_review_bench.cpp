// The review of a run that changed 5,000 files, next to what git alone needs
// to list the same changes: one `git diff --numstat -z` against the base plus
// one `git status --porcelain -z` in the same worktree. The repository holds
// 10,000 committed files; the run modified 3,000, deleted 500, renamed 500
// (staged) and added 1,000 untracked files.

#include "process/process.h"
#include "run_review/run_review.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Times the building of a run's review against two plain git commands on one shared worktree. The
// first call of run() builds a temporary repository, commits the base files, adds a worktree and
// changes files in it; later calls return the same object, so the setup is not timed and both
// benchmarks read the same changes. Each benchmark notes the CPU time used so far, loops, and lets
// report_cpu turn the difference into milliseconds per iteration. The counts below set both the
// changes made and the number of files the review must return.
constexpr int FILES = 10000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int MODIFIED = 3000;
constexpr int DELETED = 500;
constexpr int RENAMED = 500;
constexpr int ADDED = 1000;
// 3000 + 500 + 500 + 1000 = 5000. A rename counts as one changed file although it involves two
// paths.
constexpr int CHANGED = MODIFIED + DELETED + RENAMED + ADDED;

// Returns git's standard output untouched, trailing line feed included, and throws when
// run_process yields no result, so a half-built repository is never measured.
std::string git(const fs::path& repo, const std::vector<std::string>& arguments)
{
    auto request = qm::process_request_new(repo);
    request.timeout = std::chrono::minutes(10);
    request.capture_limit = 64 * 1024 * 1024;
    auto output = qm::run_process("git", arguments, request, qm::new_cancel_flag());
    if (!output)
        throw std::runtime_error("git " + arguments.front() + " failed while building the benchmark repository");
    return output->stdout_text;
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string file_name(int i)
{
    // File 3500 becomes "dir35/file 3500.txt"; the space means paths must be passed and parsed
    // whole.
    return "dir" + std::to_string(i / FILES_PER_FOLDER) + "/file " + std::to_string(i) + ".txt";
}

class BenchRun {
public:
    BenchRun()
    {
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        std::string pattern = (fs::temp_directory_path() / "qm-review-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // mkdtemp filled in the X's inside pattern itself, so the path is taken after the call.
        root_ = pattern;
        auto repo = root_ / "repo";
        fs::create_directories(repo);
        git(repo, {"init", "-q", "-b", "main"});
        git(repo, {"config", "user.name", "Bench"});
        git(repo, {"config", "user.email", "bench@example.invalid"});
        for (int i = 0; i < FILES; ++i)
            write(repo / file_name(i), "line one of file " + std::to_string(i) + "\nline two\nline three\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "base"});
        base_ = git(repo, {"rev-parse", "HEAD"});
        // rev-parse ends the hash with a line feed, which must go before the hash serves as an
        // argument.
        base_.pop_back();
        worktree_ = root_ / "worktree";
        git(repo, {"worktree", "add", "-q", "-b", "quillmarrow/bench/run", worktree_.string(), base_});

        // One index runs on through the next three loops, so no file is changed twice: 0 to 2999
        // are modified, 3000 to 3499 deleted, 3500 to 3999 renamed, and the rest stay as
        // committed.
        int i = 0;
        for (int n = 0; n < MODIFIED; ++n, ++i)
            write(worktree_ / file_name(i), "line one changed\nline two\nline three\nline four\n");
        for (int n = 0; n < DELETED; ++n, ++i)
            fs::remove(worktree_ / file_name(i));
        for (int n = 0; n < RENAMED; ++n, ++i) {
            auto from = worktree_ / file_name(i);
            fs::rename(from, from.string() + ".moved");
        }
        for (int n = 0; n < ADDED; ++n)
            write(worktree_ / "new" / ("added " + std::to_string(n) + ".txt"), "new file\nwith two lines\n");
        // Renames are staged so that git pairs them.
        std::vector<std::string> stage{"add", "-A", "--"};
        // Works out the renamed range, 3500 to 3999, a second time, so it must follow the order of
        // the loops above. The old name is staged as a deletion and the new one as an addition;
        // the other changes stay out of the index.
        for (int n = MODIFIED + DELETED; n < MODIFIED + DELETED + RENAMED; ++n) {
            stage.push_back(file_name(n));
            stage.push_back(file_name(n) + ".moved");
        }
        git(worktree_, stage);
    }
    ~BenchRun()
    {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    qm::RunReviewSource source() const
    {
        qm::RunReviewSource source;
        source.run_id = "bench";
        source.base_commit = base_;
        // Must match the branch created together with the worktree in the constructor.
        source.branch_name = "quillmarrow/bench/run";
        source.worktree_path = worktree_.string();
        return source;
    }
    const fs::path& worktree() const { return worktree_; }
    const std::string& base() const { return base_; }

private:
    fs::path root_;
    fs::path worktree_;
    std::string base_;
};

// CPU seconds of this process and of its finished children: git's own work
// counts, which wall time on a busy machine hides.
double cpu_seconds()
{
    auto seconds = [](const rusage& usage) {
        // User 1 s 500,000 us and system 0 s 250,000 us give 1 + 0.75 = 1.75 seconds.
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

void report_cpu(benchmark::State& state, double started)
{
    // 6 CPU seconds over 4 iterations are reported as 1500 ms.
    state.counters["cpu_ms_with_git"] = benchmark::Counter((cpu_seconds() - started) * 1000.0 /
                                                           static_cast<double>(state.iterations()));
}

const BenchRun& run()
{
    static BenchRun bench;
    return bench;
}

void BM_RunReview(benchmark::State& state)
{
    auto source = run().source();
    // Read after run() has built the repository, so the setup's git processes are not counted.
    auto started = cpu_seconds();
    for (auto _ : state) {
        auto review = qm::build_worktree_review(source);
        // If renames came back as a deletion plus an addition, the count would be 5500 and not
        // 5000.
        if (!review || review->files.size() != static_cast<std::size_t>(CHANGED))
            state.SkipWithError("unexpected review");
        benchmark::DoNotOptimize(review);
    }
    report_cpu(state, started);
}

void BM_GitNumstatPlusStatus(benchmark::State& state)
{
    auto request = qm::process_request_new(run().worktree());
    request.capture_limit = 64 * 1024 * 1024;
    auto started = cpu_seconds();
    for (auto _ : state) {
        // A diff against the base commit covers staged and unstaged changes to tracked files but
        // no untracked ones, hence the status call after it.
        auto numstat = qm::run_process("git", {"diff", "--numstat", "-z", run().base()}, request,
                                       qm::new_cancel_flag());
        auto status = qm::run_process("git", {"status", "--porcelain", "-z"}, request, qm::new_cancel_flag());
        if (!numstat || !status)
            state.SkipWithError("git failed");
        benchmark::DoNotOptimize(numstat);
        benchmark::DoNotOptimize(status);
    }
    report_cpu(state, started);
}

}  // namespace

BENCHMARK(BM_RunReview)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GitNumstatPlusStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();

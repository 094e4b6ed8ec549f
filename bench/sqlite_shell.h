#pragma once
// Timing our store against the sqlite3 command-line shell: filling a store,
// the statements a piece of code runs on a connection, captured with their
// bound values written in, and the shell running a script of them on the
// same file.

#include "storage/database.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

extern char** environ;

namespace qm::bench {

// The value of a store step; a failure ends the benchmark's set-up.
template <class T>
T must(Result<T, StorageError> result, const char* what)
{
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Runs one insert with the values bound so far and rewinds it.
inline void insert(Statement& statement, const char* what)
{
    must(statement.run(), what);
    statement.reset();
}

// Every statement `body` runs on `handle`, written to `script` one per line;
// the number of statements.
template <class Body>
std::size_t capture_statements(sqlite3* handle, const std::filesystem::path& script, Body body)
{
    std::vector<std::string> statements;
    auto trace = [](unsigned, void* context, void* statement, void* text) -> int {
        // A trigger's program starting is traced again under the statement
        // that fired it, with the trigger's name as a comment for its text.
        if (text && static_cast<const char*>(text)[0] == '-' && static_cast<const char*>(text)[1] == '-')
            return 0;
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (expanded)
            static_cast<std::vector<std::string>*>(context)->emplace_back(expanded);
        sqlite3_free(expanded);
        return 0;
    };
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace, &statements);
    body();
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    std::ofstream out(script);
    for (const auto& statement : statements)
        out << statement << ";\n";
    return statements.size();
}

// The sqlite3 shell reading `script` against `database` once, its output
// discarded; whether it ran every statement.
inline bool run_sqlite_shell_once(const std::filesystem::path& database, const std::filesystem::path& script,
                                  bool read_only = true)
{
    auto file = database.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail")};
    if (read_only)
        argv.push_back(const_cast<char*>("-readonly"));
    argv.push_back(file.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    int status = 0;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same timed: the time includes starting the shell.
inline void run_sqlite_shell(benchmark::State& state, const std::filesystem::path& database,
                             const std::filesystem::path& script)
{
    for (auto _ : state) {
        if (!run_sqlite_shell_once(database, script)) {
            state.SkipWithError("the sqlite3 shell failed on the statements");
            break;
        }
    }
}

// Registers the two shell benchmarks beside a store benchmark: the shell
// running the fixture's script of statements, and the shell starting alone.
// The fixture gives file(), script(), startup_script() and statements().
template <class Fixture>
bool register_sqlite_shell_benchmarks(Fixture& (*fixture)())
{
    benchmark::RegisterBenchmark("BM_Sqlite3ShellRunningTheSameStatements",
                                 [fixture](benchmark::State& state) {
                                     run_sqlite_shell(state, fixture().file(), fixture().script());
                                     state.counters["statements"] = static_cast<double>(fixture().statements());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
    benchmark::RegisterBenchmark("BM_Sqlite3ShellStartingAlone",
                                 [fixture](benchmark::State& state) {
                                     run_sqlite_shell(state, fixture().file(), fixture().startup_script());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
    return true;
}

}  // namespace qm::bench

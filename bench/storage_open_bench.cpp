// Opening a large database of an older release: schema upgrade, projects
// import, layout and title migrations and crash recovery, timed next to the
// sqlite3 command-line shell running the very same statements.

#include "app_state/application_state.h"
#include "storage/store.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Builds a database of three early tables with plain SQLite calls, then times two ways of bringing
// it up to date: the application opening it, and the sqlite3 shell replaying the SQL that such an
// opening ran. The fixture fills a template file once, opens a copy of it with a trace hook in
// place, and writes the captured statements to a script. Each timed pass then starts from a fresh
// copy, because a database that was opened once is already upgraded. For the same reason the
// application must not open the template itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Two terminal profiles each make 20,000 profiles. There are fewer threads than workspaces, so w0
// to w1999 get one thread each and the others none.
constexpr int WORKSPACES = 10'000;
constexpr int THREADS = 2'000;
constexpr int EVENTS_PER_THREAD = 50;  // 100,000 thread events

// Tables of an early release; everything else comes from the schema batch.
constexpr const char* OLD_TABLES = R"sql(
CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, branch TEXT NOT NULL,
  dirty_files INTEGER NOT NULL DEFAULT 0, head_commit TEXT NOT NULL, terminal_profiles_json TEXT NOT NULL DEFAULT '[]',
  last_opened_at TEXT NOT NULL);
CREATE TABLE workspace_threads (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, tab_id TEXT NOT NULL,
  provider TEXT NOT NULL, title TEXT NOT NULL, model TEXT, provider_id TEXT, effort TEXT, permission_mode TEXT NOT NULL,
  status TEXT NOT NULL, unread INTEGER NOT NULL DEFAULT 0, worktree_path TEXT NOT NULL, branch_name TEXT NOT NULL,
  base_commit TEXT NOT NULL, provider_session_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  archived_at TEXT, error TEXT, last_event_sequence INTEGER NOT NULL DEFAULT 0);
CREATE TABLE workspace_thread_events (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, sequence INTEGER NOT NULL,
  occurred_at TEXT NOT NULL, kind TEXT NOT NULL, turn_id TEXT, item_id TEXT, role TEXT, title TEXT, text TEXT,
  status TEXT, payload_json TEXT NOT NULL DEFAULT '{}', UNIQUE(thread_id, sequence));
)sql";

// Used whole as the first message of an editor thread and shortened as that thread's title, so the
// two agree.
constexpr const char* REVIEW_SENTENCE =
    "Review the selected code for correctness, regressions, security, and missing tests.";

// SQLite has three codes for success: a finished insert steps to SQLITE_DONE, not SQLITE_OK.
// Accepting all three lets one check serve open, exec, prepare and step.
void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The caller owns the statement and must finalize it. A failure is reported with the SQL as its
// label.
sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
    return statement;
}

void build_legacy_database(const fs::path& file)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    check(sqlite3_exec(db, OLD_TABLES, nullptr, nullptr, nullptr), db, "schema");
    // One transaction holds all 112,000 rows; without it SQLite would commit after each insert.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    // ?1 is used three times: id w7 also gives the path /src/w7 and the name "name w7", which
    // keeps the UNIQUE path column satisfied.
    sqlite3_stmt* workspace = prepare(db, "INSERT INTO workspaces (id, path, name, branch, head_commit, "
                                          "terminal_profiles_json, last_opened_at) VALUES (?1, '/src/' || ?1, "
                                          "'name ' || ?1, 'main', 'abc', ?2, '2024-01-01T00:00:00.000Z')");
    for (int i = 0; i < WORKSPACES; ++i) {
        std::string id = "w" + std::to_string(i);
        // Workspace 7 gets the profile ids p7a and p7b, so ids don't repeat between workspaces.
        std::string profiles = R"([{"id":"p)" + std::to_string(i) + R"(a","kind":"zsh","name":"Zsh"},{"id":"p)" +
                               std::to_string(i) + R"(b","kind":"bash","name":"Bash"}])";
        sqlite3_bind_text(workspace, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(workspace, 2, profiles.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(workspace), db, "workspace");
        // A stepped statement has to be reset before it takes new values.
        sqlite3_reset(workspace);
    }
    sqlite3_finalize(workspace);

    sqlite3_stmt* thread = prepare(db, "INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, "
                                       "permission_mode, status, worktree_path, branch_name, base_commit, created_at, "
                                       "updated_at) VALUES (?1, ?2, 'tab', 'codex', ?3, 'standard', ?4, '', '', '', "
                                       "'2024-01-01', '2024-01-01')");
    sqlite3_stmt* event = prepare(db, "INSERT INTO workspace_thread_events (id, thread_id, sequence, occurred_at, "
                                      "kind, role, text, payload_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // The sentence has 83 characters; the first 80 end in "missing tes", and the ellipsis follows.
    std::string automatic_review = std::string(REVIEW_SENTENCE).substr(0, 80) + "\u2026";
    for (int t = 0; t < THREADS; ++t) {
        std::string thread_id = "t" + std::to_string(t);
        // Every fourth thread, 500 in all, looks like a review started from the editor. Every
        // tenth is left running, 200 in all, and the two overlap where t is a multiple of 20.
        bool from_editor = t % 4 == 0;
        std::string workspace_id = "w" + std::to_string(t % WORKSPACES);
        sqlite3_bind_text(thread, 1, thread_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(thread, 2, workspace_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(thread, 3, from_editor ? automatic_review.c_str() : "A conversation", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(thread, 4, t % 10 == 0 ? "running" : "idle", -1, SQLITE_STATIC);
        check(sqlite3_step(thread), db, "thread");
        sqlite3_reset(thread);
        for (int e = 0; e < EVENTS_PER_THREAD; ++e) {
            std::string event_id = thread_id + "-" + std::to_string(e);
            char occurred[32];
            // The day stays within 1 to 28, valid in February. Dates don't follow the sequence:
            // event 27 falls on the 28th and event 28 on the 1st again, so `sequence` alone gives
            // the order.
            std::snprintf(occurred, sizeof occurred, "2024-02-%02dT10:%02d:00.000Z", 1 + e % 28, e % 60);
            bool first = e == 0;
            // Of a thread's 50 events the first is the user's, 16 are assistant messages (3, 6 and
            // so on to 48) and 33 are tool results.
            const char* kind = first ? "user-message" : (e % 3 == 0 ? "assistant-message" : "tool-result");
            std::string text = first && from_editor ? std::string(REVIEW_SENTENCE) : "event text " + event_id;
            // The first event of an editor thread carries the action and a file, src/file4.rs for
            // thread 4; other events carry an empty object.
            std::string payload = first && from_editor
                                      ? R"({"editorContext":{"action":"review","relativePath":"src/file)" +
                                            std::to_string(t) + R"(.rs"}})"
                                      : "{}";
            sqlite3_bind_text(event, 1, event_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(event, 2, thread_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(event, 3, e);
            sqlite3_bind_text(event, 4, occurred, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(event, 5, kind, -1, SQLITE_STATIC);
            sqlite3_bind_text(event, 6, first ? "user" : "assistant", -1, SQLITE_STATIC);
            sqlite3_bind_text(event, 7, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(event, 8, payload.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(event), db, "event");
            sqlite3_reset(event);
        }
    }
    // Both statements must be finalized before the close below, which SQLite refuses while any is
    // left.
    sqlite3_finalize(thread);
    sqlite3_finalize(event);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

// Every statement the store's own connection runs, with its bound values
// written in, in the order they run.
std::vector<std::string>* captured_statements = nullptr;

// SQLite calls this as each traced statement starts. The expanded text is SQLite's own memory, so
// it is copied and then freed; it can be null, which sqlite3_free accepts. With no vector set,
// nothing is recorded.
int trace_statement(unsigned, void*, void* statement, void*)
{
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded && captured_statements)
        captured_statements->emplace_back(expanded);
    sqlite3_free(expanded);
    return 0;
}

// Runs for every connection the process opens while it is registered. The file name test picks out
// the store's own database, so a connection to a differently named file isn't traced. A result
// other than SQLITE_OK would make the open fail.
int install_trace(sqlite3* db, char**, const sqlite3_api_routines*)
{
    const char* name = sqlite3_db_filename(db, "main");
    if (name && std::string(name).ends_with(qm::DATABASE_FILE_NAME))
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
    return SQLITE_OK;
}

class Fixture {
public:
    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "qm-open-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        fs::create_directories(template_directory());
        build_legacy_database(template_directory() / qm::DATABASE_FILE_NAME);
        // Needs the template built above, since it opens a copy of it.
        capture_script();
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path template_directory() const { return root_ / "template"; }
    fs::path script() const { return root_ / "open.sql"; }

    // A fresh copy of the old database in its own data directory.
    fs::path fresh_copy(const std::string& name) const
    {
        auto directory = root_ / name;
        // Clears what an earlier pass left under this name, the upgraded database and any files
        // beside it.
        fs::remove_all(directory);
        fs::create_directories(directory);
        fs::copy_file(template_directory() / qm::DATABASE_FILE_NAME, directory / qm::DATABASE_FILE_NAME);
        return directory;
    }

private:
    void capture_script()
    {
        std::vector<std::string> statements;
        captured_statements = &statements;
        // Registration holds for the whole process, so it is cancelled right after the open; the
        // timed opens later run without the trace.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_trace));
        auto directory = fresh_copy("capture");
        auto state = qm::open_application_state(directory);
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_trace));
        // Cleared before `state` closes its connection at the end of the function, so statements
        // run while closing stay out of the script.
        captured_statements = nullptr;
        if (!state)
            throw std::runtime_error("capture open failed: " + state.error().debug_string());

        std::ofstream out(script());
        // Lets the shell wait up to 5,000 milliseconds for a lock.
        out << ".timeout 5000\n";
        bool backup_written = false;
        for (const auto& statement : statements) {
            // The store copies the database with the online backup interface
            // right before its upgrade transaction; the shell's .backup does
            // the same.
            if (!backup_written && statement.rfind("BEGIN IMMEDIATE", 0) == 0) {
                // Written once, before the first BEGIN IMMEDIATE. The name is relative, so the
                // backup lands in the shell's working directory.
                out << ".backup main 'cli-backup.sqlite'\n";
                backup_written = true;
            }
            out << statement << ";\n";
        }
        // Counts the captured SQL alone, without the two dot commands.
        statement_count_ = statements.size();
    }

    fs::path root_;
    std::size_t statement_count_ = 0;

public:
    std::size_t statement_count() const { return statement_count_; }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void BM_OpenApplicationStateOnLegacyDatabase(benchmark::State& state)
{
    // Fetched before the loop, so building the template and the script isn't timed.
    auto& bench = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto directory = bench.fresh_copy("run");
        state.ResumeTiming();
        // `opened` goes out of scope before the next pass pauses the timer, so closing the store
        // is part of the time.
        auto opened = qm::open_application_state(directory);
        if (!opened) {
            state.SkipWithError(opened.error().debug_string().c_str());
            break;
        }
    }
    state.counters["statements"] = static_cast<double>(bench.statement_count());
}

void BM_Sqlite3ShellRunningTheSameStatements(benchmark::State& state)
{
    auto& bench = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto directory = bench.fresh_copy("shell");
        auto database = (directory / qm::DATABASE_FILE_NAME).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, bench.script().c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Puts the script's relative backup file into this pass's copy, where the next
        // `fresh_copy` removes it.
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        // -bail stops the shell at the first failing statement with a non-zero exit status, which
        // is tested below.
        std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), database.data(), nullptr};
        state.ResumeTiming();
        pid_t pid = 0;
        int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
        int status = 0;
        // posix_spawnp returns an error number, and `pid` is valid when that is zero.
        if (spawned == 0)
            ::waitpid(pid, &status, 0);
        state.PauseTiming();
        // Destroyed before the result is tested, so the failing path releases the actions too.
        posix_spawn_file_actions_destroy(&actions);
        state.ResumeTiming();
        if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the sqlite3 shell failed on the captured statements");
            break;
        }
    }
    state.counters["statements"] = static_cast<double>(bench.statement_count());
}

// Wall time for both, because the shell's work happens in another process and would not show in
// this one's CPU time.
BENCHMARK(BM_OpenApplicationStateOnLegacyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sqlite3ShellRunningTheSameStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

/*
 * Ties an agent terminal to the conversation its agent program stores for it. For Codex and
 * OpenCode, start_terminal_with_session_discovery notes the session ids that exist for the folder,
 * starts the terminal, then lets a detached worker poll the agent's SQLite store until an id
 * outside that noted set appears. Cline is asked through its own history command and matched by
 * process id, and other agents are looked up in a JSON index file by folder. Folders are compared
 * after backslashes become forward slashes. Lookups that find nothing or cannot read their source
 * come back empty, while operations on a terminal report a CommandError.
 */
#include "workspace_terminals/session_discovery.h"

#include "common/command_error.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/small_file.h"
#include "common/uuid.h"
#include "process/process.h"
#include "storage/database.h"
#include "terminals/terminal_entry.h"
#include "terminals/terminal_errors.h"
#include "workspace_terminals/transcripts.h"
#include "workspace_terminals/workspace_terminal_services.h"

#include <boost/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thirty polls with a pause before each but the first make 29 * 50 ms = 1.45 s of waiting, plus
// the time the lookups take.
constexpr int DISCOVERY_POLLS = 30;
constexpr auto DISCOVERY_PAUSE = 50ms;
constexpr std::size_t CLINE_OUTPUT_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t INDEX_FILE_LIMIT = 8 * 1024 * 1024;
// Linux keeps 15 bytes of a thread name.
constexpr const char* DISCOVERY_THREAD_NAME = "qm-term-discov";

// Both sides of a folder comparison must go through this, since an agent may store "C:\work\a"
// where the terminal has "C:/work/a". Case and trailing slashes are left alone, so those still
// make two paths differ.
std::string forward_slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// An unset variable gives none, while one that is set but empty gives an empty string, which is
// why user_home_dir tests for that as well. The value is copied because a later change to the
// environment may invalidate the pointer from getenv.
std::optional<std::string> environment_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Owns one SQLite connection for the length of a lookup. The connection is opened without SQLite's
// own mutex, so an instance must not be used by two threads at once. Test it with operator bool
// before calling collect.
class ReadOnlyStore {
public:
    explicit ReadOnlyStore(const fs::path& file)
    {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // SQLite normally hands out a handle even when opening fails, and it still has to be
            // closed. Clearing the pointer then makes operator bool false and turns the
            // destructor's close into a no-op.
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~ReadOnlyStore() { sqlite3_close(db_); }
    ReadOnlyStore(const ReadOnlyStore&) = delete;
    ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

    explicit operator bool() const { return db_ != nullptr; }

    // Adds the first column of every row whose second column equals `target`.
    void collect(const std::string& sql, const std::string& target, std::set<std::string>& ids) const
    {
        sqlite3_stmt* statement = nullptr;
        // Preparing fails when the table or a column is absent, and that simply adds no ids.
        // discover_agent_sessions relies on this to try two OpenCode table names in turn.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return;
        }
        // Any result other than a row ends the loop, an error as well as the normal end, and the
        // ids gathered up to then stay in the set.
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Rows with NULL or another non-text value in either column are skipped, so the lambda
            // below never builds a string from a null pointer.
            if (sqlite3_column_type(statement, 0) != SQLITE_TEXT || sqlite3_column_type(statement, 1) != SQLITE_TEXT)
                continue;
            auto text = [&](int column) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
            };
            if (forward_slashes(text(1)) == target)
                ids.insert(text(0));
        }
        sqlite3_finalize(statement);
    }

private:
    sqlite3* db_ = nullptr;
};

// Gives none unless the path resolves, the file can be read within the limit and its top level is
// a JSON object, so callers can search the members without checking the root again.
std::optional<boost::json::object> read_index_file(const fs::path& file)
{
    auto real = canonical_path(file);
    if (!real)
        return std::nullopt;
    auto text = read_small_file(*real, INDEX_FILE_LIMIT);
    if (!text)
        return std::nullopt;
    boost::system::error_code parse_error;
    auto value = boost::json::parse(*text, parse_error);
    if (parse_error || !value.is_object())
        return std::nullopt;
    return std::move(value.get_object());
}

// Boost.JSON iterates an object in its stored order, so sorting by key makes the choice between
// equal candidates independent of how the file was written. The pointers refer into the object,
// which must outlive the returned vector and stay unchanged.
std::vector<const boost::json::key_value_pair*> members_in_key_order(const boost::json::object& object)
{
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : object)
        members.push_back(&member);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return members;
}

// Everything the worker needs, held by value or shared ownership, because the detached thread can
// outlast the call that started it. It is filled by position, and several neighbouring fields are
// strings, so reordering them would still compile but mix up their values.
struct SessionDiscoveryJob {
    std::string terminal_id;
    std::string agent_kind;
    std::string working_directory;
    std::set<std::string> known;
    std::string instance_id;
    std::shared_ptr<Database> database;
    TerminalRegistry registry;
};

// Polls until one unknown id turns up or the polls run out, then marks the record done in both
// cases. That last step matters because a later start for the same agent and folder waits on the
// record.
void session_discovery_worker(const std::shared_ptr<PendingSessionDiscovery>& record,
                              const std::shared_ptr<SessionDiscoveryJob>& job)
{
    // Stored before any polling so that start_terminal_with_session_discovery can recognise a
    // record that its own thread is working on and not wait for it.
    record->set_worker(std::this_thread::get_id());
    for (int poll = 0; poll < DISCOVERY_POLLS; ++poll) {
        if (poll > 0)
            std::this_thread::sleep_for(DISCOVERY_PAUSE);
        auto sessions = discover_agent_sessions(job->agent_kind, job->working_directory);
        // The set is ordered by text, so if several unknown ids show up in the same poll, the
        // smallest one is taken, not the newest.
        auto fresh = std::find_if(sessions.begin(), sessions.end(),
                                  [&](const std::string& id) { return !job->known.contains(id); });
        if (fresh == sessions.end())
            continue;
        // The registry holds its lock while the row is written; the writer
        // touches nothing but the store.
        auto database = job->database;
        // The lambda captures its own shared pointer to the database, so the store stays alive for
        // as long as the writer does. The loop ends after this one report, whatever comes of it.
        job->registry.record_discovered_session(
            job->terminal_id, job->instance_id, *fresh, [database](const TerminalSnapshot& snapshot) {
                (void)upsert_terminal_transcript(*database, transcript_of(snapshot, snapshot.agent_session_id));
            });
        break;
    }
    record->mark_done();
}

}  // namespace

std::optional<std::string> user_home_dir()
{
    auto home = environment_variable("HOME");
    // A relative HOME would make the store paths depend on the current directory, so it counts as
    // no home at all.
    if (!home || home->empty() || !home->starts_with('/'))
        return std::nullopt;
    return home;
}

SessionDiscovery session_discovery(std::string_view kind)
{
    auto agent = agent_kind_from_id(kind);
    return agent ? agent_facts(*agent).terminal.resume.discovery : SessionDiscovery::none;
}

std::set<std::string> discover_agent_sessions(std::string_view kind, const std::string& directory)
{
    std::set<std::string> ids;
    auto home = user_home_dir();
    if (!home)
        return ids;
    const auto target = forward_slashes(directory);
    const auto discovery = session_discovery(kind);
    if (discovery == SessionDiscovery::codex_store) {
        // The variable replaces the whole default folder, so CODEX_HOME=/data/codex leads to
        // /data/codex/state_5.sqlite with no ".codex" added.
        fs::path store = environment_variable("CODEX_HOME").value_or((fs::path(*home) / ".codex").string());
        ReadOnlyStore database(store / "state_5.sqlite");
        if (database)
            database.collect("SELECT id,cwd FROM threads WHERE archived=0", target, ids);
    } else if (discovery == SessionDiscovery::opencode_store) {
        fs::path base = environment_variable("XDG_DATA_HOME").value_or((fs::path(*home) / ".local" / "share").string());
        ReadOnlyStore database(base / "opencode" / "opencode.db");
        if (database)
            for (const char* table : {"session_v2", "session"})
                database.collect(std::string("SELECT id,directory FROM ") + table + " WHERE time_archived IS NULL",
                                 target, ids);
    }
    return ids;
}

std::optional<std::string> resolve_session_prefix(std::string_view abbreviated, const std::set<std::string>& ids)
{
    // A full UUID in text form has 36 characters, so 35 is the longest real abbreviation.
    if (abbreviated.size() < 24 || abbreviated.size() > 35)
        return std::nullopt;
    std::optional<std::string> match;
    for (const auto& id : ids) {
        if (!id.starts_with(abbreviated) || !parse_uuid(id))
            continue;
        // A second match makes the abbreviation ambiguous, and none is returned rather than a
        // guess that could resume the wrong conversation.
        if (match)
            return std::nullopt;
        match = id;
    }
    return match;
}

std::optional<std::string> discover_cline_session(const std::vector<std::uint32_t>& process_ids,
                                                  const std::string& directory)
{
    if (process_ids.empty())
        return std::nullopt;
    auto request = process_request_new(directory);
    request.timeout = 2s;
    request.capture_limit = CLINE_OUTPUT_LIMIT;
    auto run = run_process_by_name("cline", {"history", "--json", "--limit", "100"}, request, new_cancel_flag());
    // Output that was cut off or comes from a failed run is dropped whole instead of being
    // searched for a partial answer.
    if (!run || !run->succeeded() || run->truncated || run->stdout_text.size() > CLINE_OUTPUT_LIMIT)
        return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(run->stdout_text, error);
    if (error || !value.is_array())
        return std::nullopt;
    for (const auto& item : value.get_array()) {
        const auto* entry = item.if_object();
        const auto* pid = entry ? entry->if_contains("pid") : nullptr;
        if (!pid)
            continue;
        std::uint64_t number = 0;
        // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range,
        // so both forms are accepted. Negative numbers, fractions and strings skip the entry.
        if (pid->is_int64() && pid->get_int64() >= 0)
            number = static_cast<std::uint64_t>(pid->get_int64());
        else if (pid->is_uint64())
            number = pid->get_uint64();
        else
            continue;
        auto low = static_cast<std::uint32_t>(number);
        if (std::find(process_ids.begin(), process_ids.end(), low) == process_ids.end())
            continue;
        // The first entry with a matching process id decides. If it has no text session id the
        // result is none, and later entries are not tried.
        const auto* session = entry->if_contains("sessionId");
        if (session && session->is_string())
            return std::string(session->get_string());
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> discover_indexed_session(std::string_view kind, const std::string& directory)
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    auto agent = agent_kind_from_id(kind);
    if (!agent)
        return std::nullopt;
    const auto& resume = agent_facts(*agent).terminal.resume;
    if (resume.discovery != SessionDiscovery::folder_index && resume.discovery != SessionDiscovery::entries_index)
        return std::nullopt;
    auto root = read_index_file(fs::path(*home) / resume.index_file);
    if (!root)
        return std::nullopt;
    const auto target = forward_slashes(directory);
    if (resume.discovery == SessionDiscovery::folder_index) {
        // Two keys can become the same folder once slashes are unified. The first in key order
        // with a text value wins, and "/" sorts before "\", so "C:/a" is preferred to "C:\a".
        for (const auto* member : members_in_key_order(*root))
            if (forward_slashes(std::string(member->key())) == target && member->value().is_string())
                return std::string(member->value().get_string());
        return std::nullopt;
    }
    const auto* entries = root->if_contains("entries");
    if (!entries || !entries->is_object())
        return std::nullopt;
    const boost::json::object* winner = nullptr;
    std::int64_t best = 0;
    for (const auto* member : members_in_key_order(entries->get_object())) {
        const auto* entry = member->value().if_object();
        const auto* cwd = entry ? entry->if_contains("cwd") : nullptr;
        if (!cwd || !cwd->is_string() || forward_slashes(std::string(cwd->get_string())) != target)
            continue;
        std::int64_t time = 0;
        if (const auto* modified = entry->if_contains("modifiedTimeMs"); modified && modified->is_int64())
            time = modified->get_int64();
        // The test for no winner yet lets the first matching entry in even with a negative time,
        // since best starts at 0. A missing time counts as 0, and on a tie the later key wins:
        // times 5, 9, 9 in key order pick the third entry.
        if (!winner || time >= best) {
            winner = entry;
            best = time;
        }
    }
    if (!winner)
        return std::nullopt;
    // Only the winner is asked for its id. When it has none, the lookup gives up instead of
    // falling back to an older session.
    const auto* id = winner->if_contains("id");
    if (!id || !id->is_string())
        return std::nullopt;
    return std::string(id->get_string());
}

Result<std::vector<std::uint32_t>, CommandError> terminal_process_ids(TerminalRegistry& registry,
                                                                      std::string_view terminal_id)
{
    // The job and child id are copied out under the state lock and the processes are listed after
    // it is released. The shared pointer keeps the job alive in between, even if the terminal is
    // removed.
    std::shared_ptr<ProcessJob> job;
    std::optional<std::uint32_t> child;
    {
        auto state = registry.core().lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return tl::unexpected(TERMINAL_NOT_FOUND);
        job = found->second->job;
        child = found->second->pid;
    }
    std::vector<std::uint32_t> ids;
    // A failed listing is not an error: the result then holds just the child, or is empty when
    // there is none.
    if (job)
        if (auto members = list_process_job_pids(*job))
            ids = std::move(*members);
    if (child)
        ids.push_back(*child);
    // unique removes only neighbouring duplicates, so the sort must come first. The child is often
    // a group member too: members 9, 7 and child 7 give 7, 9.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Result<void, CommandError> set_terminal_session_id(TerminalRegistry& registry, std::string_view terminal_id,
                                                   std::string_view agent_session_id)
{
    if (!is_valid_agent_session_id(agent_session_id))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    {
        auto state = registry.core().lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return tl::unexpected(TERMINAL_NOT_FOUND);
        found->second->launch.agent_session_id = std::string(agent_session_id);
    }
    // Notified after the scope above has released the state lock, so whoever reacts to the change
    // can take that lock at once.
    registry.core().change.notify();
    return {};
}

Result<TerminalSnapshot, CommandError> start_terminal_with_session_discovery(WorkspaceTerminalServices& services,
                                                                             const TerminalLaunchRequest& request)
{
    auto& registry = services.terminal_registry();
    const auto discovery = session_discovery(request.kind);
    // A request that already carries a session id resumes a known conversation, so there is
    // nothing to discover.
    const bool discover = !request.agent_session_id &&
                          (discovery == SessionDiscovery::codex_store || discovery == SessionDiscovery::opencode_store);
    const auto directory = forward_slashes(request.working_directory);
    std::set<std::string> known;
    if (discover) {
        // A session that an earlier terminal of the same agent and folder is
        // still looking for must be in this terminal's known set, or both
        // would claim it.
        std::vector<std::shared_ptr<PendingSessionDiscovery>> earlier;
        {
            // The records are copied out and waited for after this lock is released. Waiting while
            // holding it would block other threads that need the pending list, including starts of
            // unrelated terminals.
            auto pending = registry.core().pending.lock();
            for (const auto& [id, record] : *pending)
                if (record.agent_kind == request.kind && record.working_directory == directory)
                    earlier.push_back(record.discovery);
        }
        for (const auto& discovery : earlier)
            if (discovery->worker() != std::this_thread::get_id())
                discovery->wait_done();
        // Must run before the terminal starts. Taken afterwards, the set could already contain the
        // new session, and the worker would then never see it as new.
        known = discover_agent_sessions(request.kind, request.working_directory);
    }

    auto snapshot = TRY(registry.start_terminal(request));
    persist_terminal_transcript(services, snapshot, false);
    auto instance = registry.terminal_instance_id(snapshot.id);
    if (!instance || !discover)
        return snapshot;

    // Any earlier discovery for this terminal id has to finish before a new record is registered
    // under the same id.
    registry.wait_for_session_discovery(snapshot.id);
    {
        auto pending = registry.core().pending.lock();
        // Finished records are swept out here, so the pending list does not grow with each
        // discovered terminal.
        std::erase_if(*pending, [](const auto& item) { return item.second.discovery->done(); });
    }
    // Registered with the slash-normalised folder, the same form the search for earlier records
    // compares against.
    auto record = registry.register_session_discovery(snapshot.id, request.kind, directory);
    auto job = std::make_shared<SessionDiscoveryJob>(
        SessionDiscoveryJob{snapshot.id, request.kind, request.working_directory, std::move(known),
                            std::move(*instance), services.shared_database(), registry});
    // The lambda copies both pointers, so they are still valid in the handler if no thread can be
    // created. The record is already registered by then, so the work is done on this thread to
    // make sure it gets marked done, at the price of holding up the caller for the whole polling
    // time.
    try {
        std::thread([record, job] {
            name_this_thread(DISCOVERY_THREAD_NAME);
            session_discovery_worker(record, job);
        }).detach();
    } catch (const std::system_error& error) {
        log::warn("session discovery", std::string("no thread, discovering in place: ") + error.what());
        session_discovery_worker(record, job);
    }
    return snapshot;
}

}  // namespace qm

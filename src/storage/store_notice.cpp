#include "storage/store_notice.h"

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "storage/store.h"
#include "storage/write_ahead_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace qm {

namespace {

namespace fs = std::filesystem;

// What only an earlier run leaves in a data folder: its worktrees, its
// secrets (the companion's identity among them), the welcome's marker (when
// it lives there), the copy taken before the projects upgrade and the mark
// every start leaves once the store has its schema.
constexpr std::array EARLIER_USE_FOLDERS = {"worktrees", "team-worktrees", "secrets"};
constexpr std::array EARLIER_USE_FILES = {"first-run-complete-v1", PRE_PROJECT_BACKUP_FILE_NAME,
                                          STORE_USED_MARK_FILE_NAME};

// The copy of the log kept before SQLite opens the store, until it is
// known to show nothing.
constexpr const char* START_COPY_SUFFIX = ".start";

std::error_code system_error_now() { return std::error_code(errno, std::generic_category()); }

bool shows_earlier_use(const fs::path& directory)
{
    std::error_code error;
    for (const char* name : EARLIER_USE_FOLDERS)
        if (fs::is_directory(directory / name, error) && !fs::is_empty(directory / name, error) && !error)
            return true;
    for (const char* name : EARLIER_USE_FILES)
        if (fs::exists(directory / name, error))
            return true;
    return false;
}

std::string utc_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Runs `claim(name)` on "<base>", then "<base>-2", "<base>-3", … while the
// name is taken (EEXIST); the name claimed.
template <class Claim>
Result<std::string, std::error_code> claim_free_name(const std::string& base, Claim claim)
{
    for (int attempt = 1; attempt <= 100; ++attempt) {
        auto name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (claim(name))
            return name;
        if (errno != EEXIST)
            break;
    }
    return unexpected(system_error_now());
}

// Copies `source` beside itself as "<name><suffix>-<UTC time>" (then with
// "-2", "-3", … when that is taken), private to the user and with the
// source's modification time; the copy's file name.
Result<std::string, std::error_code> keep_copy(const fs::path& source, std::string_view suffix)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return unexpected(system_error_now());
    struct stat status {};
    ::fstat(in, &status);
    int out = -1;
    auto named = claim_free_name(source.filename().string() + std::string(suffix) + "-" + utc_stamp(),
                                 [&](const std::string& name) {
                                     out = ::open((source.parent_path() / name).c_str(),
                                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                                     return out >= 0;
                                 });
    if (!named) {
        ::close(in);
        return named;
    }
    const auto name = *named;
    std::error_code error;
    char buffer[64 * 1024];
    for (;;) {
        auto got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = system_error_now();
            break;
        }
        if (int failed = 0;
            got > 0 && !write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)), failed)) {
            error = std::error_code(failed, std::generic_category());
            break;
        }
        if (got == 0)
            break;
    }
    if (!error && ::fsync(out) != 0)
        error = system_error_now();
    const timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(out, times);
    ::close(out);
    ::close(in);
    if (error) {
        ::unlink((source.parent_path() / name).c_str());
        return unexpected(error);
    }
    return name;
}

// Gives the copy `name` in `directory` the name "<log's name><suffix>-<the
// time it names>" (never over another file); the new name.
Result<std::string, std::error_code> rename_copy(const fs::path& directory, const std::string& name,
                                                 std::string_view suffix)
{
    const std::string log_name = std::string(DATABASE_FILE_NAME) + "-wal";
    const auto stamp = name.substr(name.rfind(START_COPY_SUFFIX) + std::strlen(START_COPY_SUFFIX) + 1);
    auto renamed = claim_free_name(log_name + std::string(suffix) + "-" + stamp, [&](const std::string& to) {
        return ::link((directory / name).c_str(), (directory / to).c_str()) == 0;
    });
    if (renamed)
        ::unlink((directory / name).c_str());
    return renamed;
}

std::optional<std::string> inspect_emptied_store(const fs::path& directory)
{
    const auto file = directory / DATABASE_FILE_NAME;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0 ||
        !shows_earlier_use(directory))
        return std::nullopt;
    auto kept = keep_copy(file, ".empty");
    if (!kept) {
        log::errorf("the store {} is empty although its data folder was used before; it could not be kept aside ({}). "
                    "A new store is made in its place.",
                    file.string(), kept.error().message());
        return emptied_store_notice(DATABASE_FILE_NAME);
    }
    log::errorf("the store {} is empty although its data folder was used before; it was kept as {}. A new store is "
                "made in its place.",
                file.string(), (directory / *kept).string());
    return emptied_store_notice(*kept);
}

fs::path log_file_in(const fs::path& directory) { return directory / (std::string(DATABASE_FILE_NAME) + "-wal"); }

fs::path index_file_in(const fs::path& directory) { return directory / (std::string(DATABASE_FILE_NAME) + "-shm"); }

// The name SQLite opens `file` by, read as it lies: no lock, no log, no
// write (the file may be the store with its log beside it).
std::string immutable_uri(const fs::path& file)
{
    std::string uri = "file://";
    for (unsigned char c : file.native()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri + "?immutable=1";
}

// A state the store could open in, as SQLite reads it.
struct OpenableState {
    // Passes SQLite's quick check; the cause when it does not.
    bool sound = false;
    std::string verdict;
    // The revision of the snapshot it holds: every change the pages see
    // raises it, so of two sound states of one store the higher holds more.
    std::optional<std::int64_t> revision;
};

OpenableState judge_state(const std::string& name, int flags)
{
    OpenableState state;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    auto first_text = [](void* into, int, char** values, char**) {
        *static_cast<std::string*>(into) = values[0] ? values[0] : "";
        return 0;
    };
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA quick_check(1)", first_text, &state.verdict, nullptr);
    if (rc != SQLITE_OK)
        state.verdict = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    state.sound = state.verdict == "ok";
    std::string revision;
    if (state.sound &&
        sqlite3_exec(db, "SELECT revision FROM snapshot_revision WHERE id = 1", first_text, &revision, nullptr) ==
            SQLITE_OK &&
        !revision.empty()) {
        std::int64_t value = 0;
        if (std::from_chars(revision.data(), revision.data() + revision.size(), value).ec == std::errc{})
            state.revision = value;
    }
    sqlite3_close_v2(db);
    return state;
}

// The database file alone, without its log.
OpenableState judge_file_alone(const fs::path& database)
{
    return judge_state(immutable_uri(database), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

// SQLite's own replay of the log over the database file, in a scratch copy
// of the two (the index is rebuilt there, as after any crash); none when
// the copy cannot be made.
constexpr const char* REPLAY_SCRATCH_PREFIX = ".start-replay-";

std::optional<OpenableState> judge_replay(const fs::path& directory)
{
    auto pattern = (directory / (std::string(REPLAY_SCRATCH_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        log::warnf("SQLite's replay of the write-ahead log in {} could not be tried: {}", directory.string(),
                   system_error_now().message());
        return std::nullopt;
    }
    const fs::path scratch = pattern;
    std::error_code error;
    const auto database = scratch / DATABASE_FILE_NAME;
    fs::copy_file(directory / DATABASE_FILE_NAME, database, error);
    if (!error)
        fs::copy_file(log_file_in(directory), log_file_in(scratch), error);
    std::optional<OpenableState> state;
    if (error)
        log::warnf("SQLite's replay of the write-ahead log in {} could not be tried: {}", directory.string(),
                   error.message());
    else
        state = judge_state(database.string(), SQLITE_OPEN_READWRITE);
    fs::remove_all(scratch, error);
    return state;
}

// Of two states, whether the file alone holds more than SQLite's replay:
// the sound one, and of two sound ones the newer (the replay when neither
// is newer, as SQLite itself would open it).
bool file_alone_holds_more(const OpenableState& alone, const OpenableState& replay)
{
    if (!alone.sound)
        return false;
    if (!replay.sound)
        return true;
    return alone.revision.value_or(-1) > replay.revision.value_or(-1);
}

std::string state_words(const OpenableState& state)
{
    if (!state.sound)
        return fmt::format("fails SQLite's check ({})", state.verdict);
    return state.revision ? fmt::format("is sound at revision {}", *state.revision) : "is sound";
}

// Moves `file` aside as "<name><suffix>-<UTC time>" (never over another
// file); the new name.
Result<std::string, std::error_code> move_aside(const fs::path& file, std::string_view suffix)
{
    auto moved = claim_free_name(file.filename().string() + std::string(suffix) + "-" + utc_stamp(),
                                 [&](const std::string& to) {
                                     return ::link(file.c_str(), (file.parent_path() / to).c_str()) == 0;
                                 });
    if (moved && ::unlink(file.c_str()) != 0) {
        auto error = system_error_now();
        ::unlink((file.parent_path() / *moved).c_str());
        return unexpected(error);
    }
    return moved;
}

// Whether the index, written for this very log, shows every acknowledged
// frame in the state kept: a checkpoint copied them all into the file, or
// SQLite's replay reaches them all.
bool nothing_acknowledged_missing(const WriteAheadLogReading& reading, const std::optional<LogIndexHeader>& index,
                                  bool file_alone)
{
    if (!index)
        return false;
    return file_alone ? index->copied_frames >= index->last_frame : reading.replayed_frames >= index->last_frame;
}

// A log that is not whole to its end: damaged, or cut short of what its
// index acknowledged (or, without an index to tell, of a frame it began).
// The database file, its index and the log are kept beside them before
// SQLite opens anything, and the start keeps whichever holds more of the
// file alone and SQLite's replay of the log over it: the replay lays the
// older pages of the frames before the damage over whatever a checkpoint
// had copied of the frames after it, and the file alone lacks what no
// checkpoint copied. Choosing the file alone moves the log aside.
void keep_the_state_that_holds_more(StoreFileInspection& inspection, const WriteAheadLogReading& reading,
                                    const std::optional<LogIndexHeader>& index)
{
    const auto file = log_file_in(inspection.directory);
    const auto database = inspection.directory / DATABASE_FILE_NAME;
    const auto index_file = index_file_in(inspection.directory);
    const bool damaged = reading.damage.has_value();
    const std::string_view suffix = damaged ? ".damaged" : ".torn";
    const auto what =
        damaged ? *reading.damage
        : index && index->last_frame > reading.committed_frames
            ? fmt::format("it was cut short: its index acknowledged {} frames, and it holds {} committed ones",
                          index->last_frame, reading.committed_frames)
            : fmt::format("it ends in {} bytes of a frame cut short, which may have been acknowledged",
                          reading.torn_bytes);
    std::optional<std::string> database_copy;
    if (auto kept = keep_copy(database, suffix))
        database_copy = *kept;
    else
        log::errorf("the store {} could not be kept aside beside its write-ahead log: {}", database.string(),
                    kept.error().message());
    if (struct stat status{}; ::lstat(index_file.c_str(), &status) == 0) {
        if (auto kept = keep_copy(index_file, suffix))
            log::infof("the index {} of the write-ahead log was kept as {}", index_file.string(),
                       (inspection.directory / *kept).string());
        else
            log::warnf("the index {} of the write-ahead log could not be kept aside: {}", index_file.string(),
                       kept.error().message());
    }

    const auto alone = judge_file_alone(database);
    const auto replay = judge_replay(inspection.directory);
    const bool file_alone = replay && file_alone_holds_more(alone, *replay);
    log::warnf("the write-ahead log {} is not whole ({}): the store's file alone {}; SQLite's replay of the log {}",
               file.string(), what, state_words(alone),
               replay ? state_words(*replay) : std::string("could not be tried"));

    auto kept = file_alone ? move_aside(file, suffix) : keep_copy(file, suffix);
    if (!kept) {
        log::errorf("the write-ahead log {} is not whole ({}) and could not be kept aside ({}). {}", file.string(),
                    what, kept.error().message(), STORE_DAMAGED_MESSAGE);
        if (!inspection.notice)
            inspection.notice = STORE_DAMAGED_MESSAGE;
        return;
    }
    const auto kept_path = (inspection.directory / *kept).string();
    const auto database_kept = database_copy ? (inspection.directory / *database_copy).string() : "nowhere";
    const bool proven = nothing_acknowledged_missing(reading, index, file_alone);
    if (file_alone)
        log::errorf("the write-ahead log {} is not whole ({}), and the store's file alone holds more than SQLite's "
                    "replay of it: the log was moved aside as {}, so that SQLite opens the store without it (the "
                    "store was kept as {}); {}",
                    file.string(), what, kept_path, database_kept,
                    proven ? "its index shows every acknowledged change in the file"
                           : "changes that no checkpoint copied may be missing");
    else
        log::errorf("the write-ahead log {} is {} ({}); it was kept as {} and the store as {}", file.string(),
                    damaged ? "damaged" : "cut short", what, kept_path, database_kept);
    if (inspection.notice)
        return;
    if (file_alone && proven)
        inspection.notice = set_aside_log_notice(*kept, database_copy);
    else if (damaged)
        inspection.notice = damaged_log_notice(*kept, database_copy);
    else
        inspection.notice = torn_log_notice(*kept, database_copy);
}

void inspect_write_ahead_log(StoreFileInspection& inspection)
{
    const auto file = log_file_in(inspection.directory);
    auto reading = read_write_ahead_log_file(file, inspection.directory / DATABASE_FILE_NAME);
    if (!reading) {
        log::warnf("the write-ahead log {} could not be read before the start: {}", file.string(),
                   reading.error().message());
        return;
    }
    // The index speaks for this log only when it was written for it: the
    // same salts, and every commit the log shows counted.
    std::optional<LogIndexHeader> index;
    std::uint32_t acknowledged = 0;
    if (auto found = read_log_index_file(index_file_in(inspection.directory));
        found && !reading->salts.empty() && found->salts == reading->salts && found->page_size == reading->page_size &&
        found->last_frame >= reading->committed_frames) {
        acknowledged = found->last_frame;
        index = std::move(found);
    }
    const bool cut = index ? acknowledged > reading->committed_frames : reading->torn_bytes > 0;
    if (reading->damage || cut)
        return keep_the_state_that_holds_more(inspection, *reading, index);
    if (reading->torn_bytes > 0)
        log::infof("the write-ahead log {} ends in {} bytes of a write that was never acknowledged (its index ends "
                   "at frame {}): nothing is missing",
                   file.string(), reading->torn_bytes, reading->committed_frames);
    // A log that holds anything is kept until SQLite's recovery has shown
    // what it replayed of it: afterwards nothing else shows what was lost.
    if (reading->committed_frames == 0)
        return;
    inspection.committed_log_frames = reading->committed_frames;
    auto kept = keep_copy(file, START_COPY_SUFFIX);
    if (!kept) {
        log::warnf("the write-ahead log {} could not be kept aside before the start: {}", file.string(),
                   kept.error().message());
        return;
    }
    inspection.log_copy = *kept;
}

}  // namespace

std::optional<std::string> StoreNotice::text() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

void StoreNotice::raise(const std::string& text)
{
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mutex_);
        if (text_)
            return;
        text_ = text;
        listener = listener_;
    }
    if (listener)
        listener(text);
}

void StoreNotice::set_listener(std::function<void(const std::string& text)> listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

namespace {

std::string kept_store_words(const std::optional<std::string>& kept_store)
{
    return kept_store ? fmt::format(", and a copy of the store as Quillmarrow found it as {},", *kept_store) : "";
}

}  // namespace

std::string damaged_log_notice(const std::string& kept_file_name, const std::optional<std::string>& kept_store)
{
    return fmt::format("Quillmarrow's stored data is damaged: changes saved shortly before Quillmarrow last stopped "
                       "could not be read back and are missing. A copy of the damaged log was kept as {}{} in its "
                       "data folder.",
                       kept_file_name, kept_store_words(kept_store));
}

std::string set_aside_log_notice(const std::string& kept_file_name, const std::optional<std::string>& kept_store)
{
    return fmt::format("Quillmarrow found the log of its latest changes damaged, but every change in it was already "
                       "in its stored data, so nothing is missing. The damaged log was moved aside as {}{} in its "
                       "data folder.",
                       kept_file_name, kept_store_words(kept_store));
}

std::string torn_log_notice(const std::string& kept_file_name, const std::optional<std::string>& kept_store)
{
    return fmt::format("Quillmarrow's stored data may be missing its last change: the log of its latest changes ends "
                       "in a write cut short when Quillmarrow last stopped, so the last change saved before then may "
                       "be lost. A copy of the log was kept as {}{} in its data folder.",
                       kept_file_name, kept_store_words(kept_store));
}

std::string emptied_store_notice(const std::string& kept_file_name)
{
    return fmt::format("Quillmarrow's stored data was found empty although its data folder was used before, so "
                       "Quillmarrow started with an empty store. The empty file was kept as {}; if you have a copy of "
                       "quillmarrow.sqlite, quit Quillmarrow and put it back in the data folder.",
                       kept_file_name);
}

void mark_store_used(const std::filesystem::path& directory)
{
    const auto file = directory / STORE_USED_MARK_FILE_NAME;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        log::warnf("the data folder's mark of earlier use {} could not be left: {}", file.string(),
                   system_error_now().message());
}

StoreFileInspection inspect_store_files(const std::filesystem::path& directory)
{
    StoreFileInspection inspection;
    inspection.directory = directory;
    // A start stopped while it tried SQLite's replay leaves its scratch copy.
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with(REPLAY_SCRATCH_PREFIX) && entry->is_directory(error) &&
            !entry->is_symlink(error)) {
            std::error_code removed;
            fs::remove_all(entry->path(), removed);
        }
    inspect_write_ahead_log(inspection);
    // A store whose every page is still in its log has an empty file: only
    // without one is an empty file emptied.
    if (!inspection.notice && inspection.committed_log_frames == 0)
        inspection.notice = inspect_emptied_store(directory);
    return inspection;
}

std::optional<std::string> finish_store_file_inspection(StoreFileInspection& inspection, Connection& connection)
{
    if (!inspection.log_copy)
        return inspection.notice;
    const auto file = log_file_in(inspection.directory);
    const auto copy = *inspection.log_copy;
    // The log's frame count after recovery: what SQLite replayed. The
    // passive checkpoint only copies those frames into the database, as
    // the first commits would.
    int replayed = -1;
    int copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &replayed, &copied);
    if (rc != SQLITE_OK || replayed < 0) {
        log::warnf("what SQLite replayed of the write-ahead log {} could not be read ({}); the log was kept as {}",
                   file.string(), rc != SQLITE_OK ? sqlite3_errstr(rc) : "no log in use",
                   (inspection.directory / copy).string());
        return inspection.notice;
    }
    inspection.log_copy.reset();
    const auto held = inspection.committed_log_frames;
    if (static_cast<std::uint32_t>(replayed) < held) {
        auto kept = rename_copy(inspection.directory, copy, ".damaged");
        const auto kept_name = kept ? *kept : copy;
        log::errorf("the write-ahead log {} is damaged: it held {} frames of committed changes and SQLite's recovery "
                    "replayed {}; it was kept as {}",
                    file.string(), held, replayed, (inspection.directory / kept_name).string());
        if (!inspection.notice)
            inspection.notice = damaged_log_notice(kept_name);
        return inspection.notice;
    }
    ::unlink((inspection.directory / copy).c_str());
    return inspection.notice;
}

void discard_start_copy(StoreFileInspection& inspection)
{
    if (auto copy = std::exchange(inspection.log_copy, std::nullopt)) {
        ::unlink((inspection.directory / *copy).c_str());
        log::infof("the copy {} of the write-ahead log taken for this start was removed: the store did not open",
                   (inspection.directory / *copy).string());
    }
}

bool log_sqlite_notices()
{
    static std::once_flag once;
    static bool logged_here = false;
    std::call_once(once, [] {
        // Called inside SQLite's own work: it only writes the log. Only its
        // notices (a log recovered, a journal rolled back): every failing
        // statement is logged by its caller with its own cause.
        auto logged = +[](void*, int code, const char* message) {
            if ((code & 0xff) == SQLITE_NOTICE)
                log::warnf("SQLite: {} (code {})", message, code);
        };
        if (int rc = sqlite3_config(SQLITE_CONFIG_LOG, logged, nullptr); rc != SQLITE_OK)
            log::infof("SQLite's notices are not logged: it was in use before ({})", sqlite3_errstr(rc));
        else
            logged_here = true;
    });
    return logged_here;
}

}  // namespace qm

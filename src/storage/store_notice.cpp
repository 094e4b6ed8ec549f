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

// Whether the database file alone, without its log, passes SQLite's quick
// check; the cause is logged when it does not.
bool database_alone_is_sound(const fs::path& file)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(immutable_uri(file).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::string verdict;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(
            db, "PRAGMA quick_check(1)",
            [](void* into, int, char** values, char**) {
                *static_cast<std::string*>(into) = values[0] ? values[0] : "";
                return 0;
            },
            &verdict, nullptr);
    if (rc != SQLITE_OK)
        verdict = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    if (verdict != "ok")
        log::warnf("the store {} alone, without its write-ahead log, fails SQLite's check: {}", file.string(), verdict);
    return verdict == "ok";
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

// A log SQLite would replay only in part (or not at all): the database file
// and its index are kept beside the log before SQLite opens them. When a
// checkpoint had already copied the log's frames past its damage into the
// database, the replay would lay the older pages of the frames before the
// damage over newer ones and leave the store malformed: the log is then
// moved aside, as long as the file alone passes SQLite's check.
void keep_damaged_log(StoreFileInspection& inspection, const WriteAheadLogReading& reading)
{
    const auto file = log_file_in(inspection.directory);
    const auto database = inspection.directory / DATABASE_FILE_NAME;
    const auto index = inspection.directory / (std::string(DATABASE_FILE_NAME) + "-shm");
    std::optional<std::string> database_copy;
    if (auto kept = keep_copy(database, ".damaged"))
        database_copy = *kept;
    else
        log::errorf("the store {} could not be kept aside beside its damaged write-ahead log: {}", database.string(),
                    kept.error().message());
    if (struct stat status{}; ::lstat(index.c_str(), &status) == 0) {
        if (auto kept = keep_copy(index, ".damaged"))
            log::infof("the index {} of the damaged write-ahead log was kept as {}", index.string(),
                       (inspection.directory / *kept).string());
        else
            log::warnf("the index {} of the damaged write-ahead log could not be kept aside: {}", index.string(),
                       kept.error().message());
    }

    const bool past_the_damage = reading.frames_in_database > reading.replayed_frames;
    const bool set_aside = past_the_damage && database_alone_is_sound(database);
    auto kept = set_aside ? move_aside(file, ".damaged") : keep_copy(file, ".damaged");
    if (!kept) {
        log::errorf("the write-ahead log {} is damaged ({}) and could not be kept aside ({}). {}", file.string(),
                    *reading.damage, kept.error().message(), STORE_DAMAGED_MESSAGE);
        if (!inspection.notice)
            inspection.notice = STORE_DAMAGED_MESSAGE;
        return;
    }
    const auto database_kept = database_copy ? (inspection.directory / *database_copy).string() : "nowhere";
    if (!set_aside) {
        log::errorf("the write-ahead log {} is damaged ({}); it was kept as {} and the store as {}", file.string(),
                    *reading.damage, (inspection.directory / *kept).string(), database_kept);
        if (!inspection.notice)
            inspection.notice = damaged_log_notice(*kept, database_copy);
        return;
    }
    const bool all_in = reading.frames_in_database >= reading.committed_frames;
    log::errorf("the write-ahead log {} is damaged ({}), but the store already held its changes up to frame {} of "
                "{} committed ones: the log was moved aside as {}, so that SQLite opens the store without it (the "
                "store was kept as {})",
                file.string(), *reading.damage, reading.frames_in_database, reading.committed_frames,
                (inspection.directory / *kept).string(), database_kept);
    if (!inspection.notice)
        inspection.notice = all_in ? set_aside_log_notice(*kept, database_copy)
                                   : damaged_log_notice(*kept, database_copy);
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
    if (reading->damage)
        return keep_damaged_log(inspection, *reading);
    // A log that holds anything is kept until SQLite's recovery has shown
    // what it replayed of it: afterwards nothing else shows what was lost.
    if (reading->committed_frames == 0 && reading->torn_bytes == 0)
        return;
    inspection.committed_log_frames = reading->committed_frames;
    inspection.torn_log_bytes = reading->torn_bytes;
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

std::string torn_log_notice(const std::string& kept_file_name)
{
    return fmt::format("Quillmarrow's stored data may be missing its last change: the log of its latest changes ends "
                       "in a write cut short when Quillmarrow last stopped, so the last change saved before then may "
                       "be lost. A copy of the log was kept as {} in its data folder.",
                       kept_file_name);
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
    if (inspection.torn_log_bytes > 0) {
        auto kept = rename_copy(inspection.directory, copy, ".torn");
        const auto kept_name = kept ? *kept : copy;
        log::warnf("the write-ahead log {} ends in a frame cut short ({} bytes): a write the stop tore before it was "
                   "acknowledged, or a log cut short that lost a committed change; it was kept as {}",
                   file.string(), inspection.torn_log_bytes, (inspection.directory / kept_name).string());
        // Which of the two it was, nothing tells: the person is told that
        // the last change may be missing.
        if (!inspection.notice)
            inspection.notice = torn_log_notice(kept_name);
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

#include "storage/store_notice.h"

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "storage/storage_command_errors.h"
#include "storage/store.h"
#include "storage/write_ahead_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>

namespace qm {

namespace {

namespace fs = std::filesystem;

// What only an earlier run leaves in a data folder: its worktrees, its
// secrets (the companion's identity among them), the welcome's marker and
// the copy taken before the projects upgrade.
constexpr std::array EARLIER_USE_FOLDERS = {"worktrees", "team-worktrees", "secrets"};
constexpr std::array EARLIER_USE_FILES = {"first-run-complete-v1", PRE_PROJECT_BACKUP_FILE_NAME};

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
    const std::string base = source.filename().string() + std::string(suffix) + "-" + utc_stamp();
    int out = -1;
    std::string name;
    for (int attempt = 1; out < 0 && attempt <= 100; ++attempt) {
        name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        out = ::open((source.parent_path() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        auto error = system_error_now();
        ::close(in);
        return unexpected(error);
    }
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

std::optional<std::string> inspect_write_ahead_log(const fs::path& directory)
{
    const auto file = directory / (std::string(DATABASE_FILE_NAME) + "-wal");
    auto damage = find_write_ahead_log_file_damage(file, directory / (std::string(DATABASE_FILE_NAME) + "-shm"));
    if (!damage) {
        log::warnf("the write-ahead log {} could not be read before the start: {}", file.string(),
                   damage.error().message());
        return std::nullopt;
    }
    if (!*damage)
        return std::nullopt;
    auto kept = keep_copy(file, ".damaged");
    if (!kept) {
        log::errorf("the write-ahead log {} is damaged ({}) and could not be kept aside ({}). {}", file.string(),
                    **damage, kept.error().message(), STORE_DAMAGED_MESSAGE);
        return std::string(STORE_DAMAGED_MESSAGE);
    }
    log::errorf("the write-ahead log {} is damaged ({}); it was kept as {}", file.string(), **damage,
                (directory / *kept).string());
    return damaged_log_notice(*kept);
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

std::string damaged_log_notice(const std::string& kept_file_name)
{
    return fmt::format("Quillmarrow's stored data is damaged: changes saved shortly before Quillmarrow last stopped "
                       "could not be read back and are missing. A copy of the damaged log was kept as {} in its data "
                       "folder.",
                       kept_file_name);
}

std::string emptied_store_notice(const std::string& kept_file_name)
{
    return fmt::format("Quillmarrow's stored data was found empty although its data folder was used before, so "
                       "Quillmarrow started with an empty store. The empty file was kept as {}; if you have a copy of "
                       "quillmarrow.sqlite, quit Quillmarrow and put it back in the data folder.",
                       kept_file_name);
}

std::optional<std::string> inspect_store_files(const std::filesystem::path& directory)
{
    auto emptied = inspect_emptied_store(directory);
    auto log_damage = inspect_write_ahead_log(directory);
    return emptied ? emptied : log_damage;
}

}  // namespace qm

#include "common/log.h"

#include "common/log_capture.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::log {

namespace {

constexpr std::size_t MAX_FILE_BYTES = 5 * 1024 * 1024;
constexpr std::size_t KEPT_FILES = 3;
constexpr const char* LOGGER_NAME = "quillmarrow";

std::mutex& logger_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<spdlog::logger>& current_logger()
{
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

std::shared_ptr<spdlog::logger> logger()
{
    std::lock_guard lock(logger_mutex());
    auto& logger = current_logger();
    if (!logger)
        logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return logger;
}

// Each file, the first and every one rotation starts, is made 0600 before
// the sink opens it, so no log line is ever readable by others.
void create_private(const spdlog::filename_t& name)
{
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// The live captures; the count lets a log line skip the lock when there is
// none, as there is none outside tests.
std::atomic<int> capture_count{0};

std::mutex& captures_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::shared_ptr<LineCapture::Lines>>& captures()
{
    static std::vector<std::shared_ptr<LineCapture::Lines>> list;
    return list;
}

}  // namespace

struct LineCapture::Lines {
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

namespace {

void deliver(Level level, std::string_view text)
{
    if (capture_count.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard lock(captures_mutex());
    for (const auto& capture : captures()) {
        std::lock_guard lines_lock(capture->mutex);
        capture->lines.push_back({level, std::string(text)});
    }
}

}  // namespace

LineCapture::LineCapture() : lines_(std::make_shared<Lines>())
{
    std::lock_guard lock(captures_mutex());
    captures().push_back(lines_);
    capture_count.fetch_add(1, std::memory_order_release);
}

LineCapture::~LineCapture()
{
    std::lock_guard lock(captures_mutex());
    std::erase(captures(), lines_);
    capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<CapturedLine> LineCapture::lines() const
{
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
}

std::string LineCapture::text() const
{
    std::string text;
    for (const auto& line : lines())
        text.append(line.text).push_back('\n');
    return text;
}

Result<void, std::string> open_log_file(const std::filesystem::path& directory)
{
    std::error_code ec;
    if (!std::filesystem::exists(directory, ec)) {
        std::filesystem::create_directories(directory, ec);
        if (ec)
            return tl::unexpected("cannot create the log folder " + directory.string() + ": " + ec.message());
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
    }
    try {
        spdlog::file_event_handlers handlers;
        handlers.before_open = &create_private;
        // The library opens the file without close-on-exec: the flag is set
        // at once, and our own spawners hand no descriptor over anyway.
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            ::fchmod(::fileno(file), 0600);
            ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
        };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((directory / LOG_FILE_NAME).string(),
                                                                           MAX_FILE_BYTES, KEPT_FILES, false, handlers);
        auto file_logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(sink));
        file_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l [%t] %v");
        file_logger->flush_on(spdlog::level::warn);
        // Lines logged straight through spdlog land in the same file: its
        // own default logger writes to standard output, which may be a pipe
        // nobody reads any more.
        spdlog::set_default_logger(file_logger);
        std::lock_guard lock(logger_mutex());
        current_logger() = std::move(file_logger);
    } catch (const std::exception& error) {
        return tl::unexpected("cannot open the log file in " + directory.string() + ": " + error.what());
    }
    return {};
}

void error(std::string_view where, std::string_view cause) { line(Level::error, fmt::format("{}: {}", where, cause)); }

void warn(std::string_view where, std::string_view cause) { line(Level::warn, fmt::format("{}: {}", where, cause)); }

void info(std::string_view where, std::string_view what) { line(Level::info, fmt::format("{}: {}", where, what)); }

void line(Level level, std::string_view text)
{
    switch (level) {
    case Level::info: logger()->info("{}", text); break;
    case Level::warn: logger()->warn("{}", text); break;
    case Level::error: logger()->error("{}", text); break;
    }
    deliver(level, text);
}

std::string current_exception_text()
{
    try {
        throw;
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace qm::log

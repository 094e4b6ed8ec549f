#pragma once
// The application's log: failures with the cause that the sentence shown to
// the user leaves out. Never log a token, a secret, a request body or an
// agent's environment.
//
// Until `open_log_file` succeeds, messages go to standard error.

#include "common/result.h"

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::log {

inline constexpr std::string_view LOG_FILE_NAME = "quillmarrow.log";

// Sends the log to `directory`/quillmarrow.log, rotated at 5 MiB with three
// older files kept. The folder is made 0700 when missing; every log file is
// 0600. The error text says why the file could not be opened.
Result<void, std::string> open_log_file(const std::filesystem::path& directory);

// Logs a failure: where it happened, and its cause.
void error(std::string_view where, std::string_view cause);
// Logs a failure that the operation got over.
void warn(std::string_view where, std::string_view cause);
// Logs a fact worth keeping that is no failure.
void info(std::string_view where, std::string_view what);

enum class Level { info, warn, error };
// Logs one line that is already composed.
void line(Level level, std::string_view text);

// The same with a line composed as fmt::format composes it; arguments are
// checked against the format at compile time.
template <typename... Args>
void errorf(fmt::format_string<Args...> format, Args&&... args)
{
    line(Level::error, fmt::vformat(format, fmt::make_format_args(args...)));
}
template <typename... Args>
void warnf(fmt::format_string<Args...> format, Args&&... args)
{
    line(Level::warn, fmt::vformat(format, fmt::make_format_args(args...)));
}
template <typename... Args>
void infof(fmt::format_string<Args...> format, Args&&... args)
{
    line(Level::info, fmt::vformat(format, fmt::make_format_args(args...)));
}

// The exception being handled, as text for the log: its what() for a
// standard exception, else "an exception of unknown type". Only call it
// inside a catch block.
std::string current_exception_text();

}  // namespace qm::log

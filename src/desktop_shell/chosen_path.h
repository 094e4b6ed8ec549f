#pragma once
// Turning paths and dialog answers into the path texts the user interface
// receives.

#include "common/command_error.h"
#include "common/result.h"
#include "platform/desktop/desktop_platform.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// The text of an absolute path (not empty, first byte "/"), decoded as UTF-8
// with invalid sequences replaced by U+FFFD; any other path is
// `pathUnavailable`.
Result<std::string, DesktopShellError> absolute_path_text(const std::filesystem::path& path);

// The local file path that a URL names; none for a URL that names no local
// file (another scheme, a remote host, or an encoded NUL byte).
std::optional<std::filesystem::path> local_file_path(const std::string& url);

// A dialog's answer as a path text; none when the user cancelled or the
// choice is not a local absolute path. Never fails.
std::optional<std::string> chosen_path_text(const std::optional<desktop::DialogChoice>& choice);

}  // namespace qm

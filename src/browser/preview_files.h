#pragma once
// The files a session's preview address may serve: which names are secret,
// how a requested path resolves inside the root, and the one way a file is
// opened for serving.

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::uint64_t MAX_PREVIEW_FILE_BYTES = 16 * 1024 * 1024;

// True when a component of the path names a file that holds secrets
// (".env", ".git", SSH keys, credential files, registry and cluster
// configurations, keys and certificates).
bool is_sensitive_preview_path(std::string_view path);

// The Content-Type of a served file, by its extension.
std::string_view preview_content_type(const std::filesystem::path& file);

struct PreviewTarget {
    Uuid session;
    std::string token;          // as written in the address
    std::string relative_path;  // decoded segments joined with "/"
};

// "/preview/<session>/<token>[/<path>]" read as the URL Standard reads it
// (dot segments resolved, query and fragment ignored); none when it is not
// such an address.
std::optional<PreviewTarget> parse_preview_target(std::string_view target);

// The path `relative` names inside `root` (it need not exist); none when it
// is sensitive or leaves the root.
std::optional<std::filesystem::path> resolve_preview_file(const std::filesystem::path& root, std::string_view relative);

enum class PreviewOpenError { not_found, too_large };

struct OpenedPreviewFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `file` (a canonical path under the canonical `root`) component by
// component beneath the root's descriptor without following any symbolic
// link, and requires a regular file of at most 16 MiB. A link swapped in
// after the path was resolved makes the open fail instead of leading out.
Result<OpenedPreviewFile, PreviewOpenError> open_preview_file(const std::filesystem::path& root,
                                                              const std::filesystem::path& file);

}  // namespace qm

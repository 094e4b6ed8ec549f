#pragma once
// Document paths: the relative path rule, resolving a document inside its
// workspace, and file URIs in both directions.

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::lsp {

// "workspace ID is invalid" unless 1 to 256 bytes without `/` or `\`.
Result<void, std::string> validate_lsp_workspace_id(std::string_view workspace_id);

// "workspace file path is invalid" unless the path is relative, 1 to 4,096
// bytes, without backslash, empty, `.` or `..` segments, and no drive colon.
Result<void, std::string> validate_lsp_relative_path(std::string_view path);

// The canonical path of a regular file inside the canonical workspace root.
Result<std::filesystem::path, std::string> resolve_lsp_document_path(const std::filesystem::path& workspace_root,
                                                                     std::string_view relative_path);

// file:// URL of the canonical path, segments percent-encoded.
Result<std::string, std::string> lsp_document_uri(const std::filesystem::path& path);

// The `/`-separated path below `workspace_root` (canonical) of an existing
// file named by a file URI; none for anything else.
std::optional<std::string> workspace_relative_path_from_uri(const std::filesystem::path& workspace_root,
                                                            std::string_view uri);

}  // namespace qm::lsp

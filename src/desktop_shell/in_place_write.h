#pragma once
// The plain write of files the user asked for: create or truncate, then
// write everything. No temporary file, so the file keeps its identity and
// its permissions; a failed write may leave a partial file.

#include <filesystem>
#include <string_view>

namespace qm {

// Creates the file with mode 0666 before the file-creation mask, or
// truncates it; a write interrupted by a signal is repeated.
bool write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qm

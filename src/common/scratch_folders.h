#pragma once
// The application's own temporary folders (scratch indexes of applies, undos
// and checkpoints, private folders for listings) live under one parent.
// Start-up points that parent into the data directory and empties it, so a
// folder that a killed process left behind goes at the next start; until
// then (and in tests) the parent is the system's temporary folder.

#include "common/result.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qm {

// The parent of every scratch folder made from now on.
void use_scratch_parent(const std::filesystem::path& parent);
std::filesystem::path scratch_parent();

// Creates `parent` (0700) when missing and removes everything in it; how
// many entries went. Only for a parent no running process uses.
std::size_t sweep_scratch_parent(const std::filesystem::path& parent);

// A new folder `<parent>/<prefix>-XXXXXX` made with mkdtemp: mode 0700 and
// never one that existed.
Result<std::filesystem::path, std::error_code> make_scratch_folder(std::string_view prefix);

}  // namespace qm

#pragma once
// The managed browser profiles on disk: which folders belong to a session,
// and the clean-up process's trace.

#include "common/uuid.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace qm {

// The folder under the data root that holds the managed profiles.
inline constexpr std::string_view BROWSER_PROFILES_FOLDER = "browser-profiles";
// The owner marker inside every managed profile folder.
inline constexpr std::string_view PROFILE_OWNER_MARKER_FILE = ".quillmarrow-phase9-profile";
inline constexpr std::string_view CLEANUP_TRACE_FILE = "phase9-cleanup-trace.txt";

// "quillmarrow phase9 owned profile {owner}\n", owner id hyphenated.
std::string profile_owner_marker(const Uuid& owner);

// The entries of a folder in listing order. An entry that cannot be read
// ends the listing early; only a folder that cannot be opened is an error.
Result<std::vector<std::filesystem::directory_entry>, std::error_code> list_directory(
    const std::filesystem::path& folder);

// The paths of the listed entries that are profile folders of the session:
// real folders (not links to one) named "phase9-preview-" or "phase9-agent-",
// the session id as 32 lower-case hexadecimal digits, "-", and the 32 digits
// of a version-4 UUID of the standard variant, whose owner marker names the
// session. Entries that cannot be read are left out.
std::vector<std::filesystem::path> collect_session_profiles(
    const std::vector<std::filesystem::directory_entry>& listing, const Uuid& session_id);

// Replaces the trace file under `data_root` with `label` (no line end), but
// only when QUILLMARROW_PHASE9_CLEANUP_TRACE is exactly "1". Failures are
// ignored: the trace is a diagnostic, never a reason to stop the clean-up.
void write_cleanup_trace(const std::filesystem::path& data_root, std::string_view label);

}  // namespace qm

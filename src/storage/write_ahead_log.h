#pragma once
// Reading the store's write-ahead log before SQLite opens it. SQLite's
// recovery replays the log's frames up to the first one whose checksum
// fails and silently drops the rest, and a log whose header is damaged is
// dropped whole: both lose writes that were acknowledged. This reader walks
// the log's header and its chain of frame checksums so that the start can
// say so and keep the log before anything deletes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace qm {

// What a damaged log loses, for the log line; none when the log is sound,
// empty or absent. A log holds, besides its current frames, stale frames of
// an earlier generation (other salts) after SQLite started it over: those
// are not damage. Damage is a header that does not check out in a file that
// holds more than zero bytes, or a current frame whose checksum fails while
// more current frames follow it, some of them not yet copied into the
// database. `index` is the log's shared-memory index as the last run left
// it (may be empty): it tells how many frames a checkpoint already copied.
std::optional<std::string> find_write_ahead_log_damage(std::string_view log, std::string_view index = {});

// Reads the log ("…-wal") and its index ("…-shm", when there is one) and
// judges them as above; a missing log is sound.
Result<std::optional<std::string>, std::error_code> find_write_ahead_log_file_damage(
    const std::filesystem::path& log_file, const std::filesystem::path& index_file);

}  // namespace qm

#pragma once
// Reading the store's write-ahead log before SQLite opens it. SQLite's
// recovery replays the log's frames up to the first one whose checksum
// fails and silently drops the rest, and a log whose header is damaged is
// dropped whole: both lose writes that were acknowledged. This reader walks
// the log's header and its chain of frame checksums so that the start can
// say so and keep the log before anything deletes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace qm {

// A page of the database file by its number (from 1), or none past its end.
using DatabasePageReader = std::function<std::optional<std::string>(std::uint32_t page, std::size_t page_size)>;

// What a log holds, as a kill leaves it. After a kill the kernel holds every
// byte the process wrote, so a full frame of the current generation is as
// it was written: one that fails its checksum is damage, wherever it
// stands. Only a frame cut short at the log's end may be a write the kill
// tore (or a cut file): it is counted, not judged.
struct WriteAheadLogReading {
    // What the log loses whatever SQLite does, for the log line: a header
    // that does not check out, a current frame that breaks the chain before
    // the last committed one, or committed pages of an earlier generation
    // that the database lacks (a header written anew over a log never
    // copied into it). None when the log is sound, empty or absent.
    std::optional<std::string> damage;
    // The frames up to the last full frame of the current generation that
    // ends a transaction: what the log holds of acknowledged writes, and
    // what SQLite's recovery should replay.
    std::uint32_t committed_frames = 0;
    // Bytes of a frame cut short at the log's end.
    std::size_t torn_bytes = 0;
    // The frames SQLite's recovery replays: the chain of checksums up to its
    // last commit before a damaged frame (all committed ones when none is).
    std::uint32_t replayed_frames = 0;
    // The log's salts (8 bytes), when its header checks out.
    std::string salts;
    std::uint32_t page_size = 0;
};

// Judges `log` as above. Stale frames of an earlier generation (other
// salts, after SQLite started the log over) are not damage when every page
// they last committed is the database's own (`database_page`; without it
// they are not compared). SQLite's recovery rebuilds the shared-memory
// index and forgets what a checkpoint had copied, so frames a checkpoint
// copied into the database are put back behind older pages all the same
// when the chain breaks before them: what the index last said is read on
// its own (read_log_index_file).
WriteAheadLogReading read_write_ahead_log(std::string_view log, const DatabasePageReader& database_page = {});

// read_write_ahead_log's damage alone.
std::optional<std::string> find_write_ahead_log_damage(std::string_view log,
                                                       const DatabasePageReader& database_page = {});

// Reads the log ("…-wal") and judges it against the database file beside
// it; a missing log is empty and sound.
Result<WriteAheadLogReading, std::error_code> read_write_ahead_log_file(const std::filesystem::path& log_file,
                                                                        const std::filesystem::path& database_file);

// What the log's shared-memory index said last, as the writing process left
// it. A commit is acknowledged only once the index counts its frames, and a
// checkpoint counts what it copied only once the database file holds it:
// against a log of the same salts this tells which of its frames were ever
// acknowledged and which of them the database file alone holds.
struct LogIndexHeader {
    std::string salts;  // 8 bytes, as the log's header holds them
    std::uint32_t page_size = 0;
    // The last frame of the last acknowledged commit.
    std::uint32_t last_frame = 0;
    // The frames a checkpoint had copied into the database file.
    std::uint32_t copied_frames = 0;
};

// The header of the index in `bytes`, when both of its copies agree and
// check out (a writer killed while it wrote one leaves them apart).
std::optional<LogIndexHeader> read_log_index(std::string_view bytes);

// read_log_index of the file ("…-shm"); none when it is absent or short.
std::optional<LogIndexHeader> read_log_index_file(const std::filesystem::path& index_file);

}  // namespace qm

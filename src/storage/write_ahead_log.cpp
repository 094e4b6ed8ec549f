/*
 * Works out from raw bytes how much of a write-ahead log SQLite's recovery would replay, and
 * whether committed changes would be dropped. One forward pass checks the header, then carries its
 * checksum from frame to frame while commits are counted both inside the unbroken chain and beyond
 * it. When no current commit is found, the pages of an earlier generation are compared with the
 * database through the page callback. The file variant supplies the bytes and that callback. A
 * separate reader takes the log's index, using the same checksum recurrence in native byte order.
 */
#include "storage/write_ahead_log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace qm {

namespace {

// The log's layout: a 32-byte header, then frames of a 24-byte header and
// one page each. Every number is a big-endian 32-bit word.
constexpr std::size_t LOG_HEADER_SIZE = 32;
constexpr std::size_t FRAME_HEADER_SIZE = 24;
constexpr std::uint32_t MAGIC_LITTLE_ENDIAN_SUMS = 0x377f0682;
constexpr std::uint32_t MAGIC_BIG_ENDIAN_SUMS = 0x377f0683;
constexpr std::uint32_t FORMAT_VERSION = 3007000;

std::uint32_t big_endian_word(std::string_view bytes, std::size_t at)
{
    // The step through unsigned char keeps a byte such as 0xff from being sign-extended and
    // spoiling the higher bits.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::uint32_t little_endian_word(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
}

// Both sums wrap modulo 2^32, which unsigned arithmetic gives without further care.
struct Checksum {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    bool operator==(const Checksum&) const = default;
};

// The log's running checksum over `bytes` (a multiple of eight bytes),
// continued from `seed`; the words are read in the order the magic names.
Checksum continue_checksum(Checksum seed, std::string_view bytes, bool big_endian_sums)
{
    auto word = big_endian_sums ? big_endian_word : little_endian_word;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        // Each sum feeds the other, so order matters: from {0, 0} the words 1, 2 give {1, 3}, and
        // then 3, 4 give {7, 14}.
        seed.first += word(bytes, at) + seed.second;
        seed.second += word(bytes, at + 4) + seed.first;
    }
    return seed;
}

// A power of two shares no bit with its predecessor: 4096 passes, while 1000 & 999 is 992 and
// fails.
bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

std::string read_whole_file(std::ifstream& file)
{
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

WriteAheadLogReading read_write_ahead_log(std::string_view log, const DatabasePageReader& database_page)
{
    WriteAheadLogReading reading;
    if (log.empty())
        return reading;
    // An empty log is sound and returned above, but a partial header counts as damage.
    if (log.size() < LOG_HEADER_SIZE) {
        reading.damage = fmt::format("the write-ahead log holds {} bytes, less than its header", log.size());
        return reading;
    }
    const auto magic = big_endian_word(log, 0);
    const auto page_size = big_endian_word(log, 8);
    if ((magic != MAGIC_LITTLE_ENDIAN_SUMS && magic != MAGIC_BIG_ENDIAN_SUMS) ||
        big_endian_word(log, 4) != FORMAT_VERSION || !valid_page_size(page_size)) {
        reading.damage = "the write-ahead log's header is not one SQLite wrote; every change in it is lost";
        return reading;
    }
    // The magic picks the word order for summing only; the stored checksums are read as big-endian
    // either way.
    const bool big_endian_sums = magic == MAGIC_BIG_ENDIAN_SUMS;
    // The sum covers the first 24 header bytes, since the last eight hold the checksum itself. It
    // then seeds the chain of frame checksums.
    auto running = continue_checksum({}, log.substr(0, 24), big_endian_sums);
    if (running != Checksum{big_endian_word(log, 24), big_endian_word(log, 28)}) {
        reading.damage = "the write-ahead log's header fails its checksum; every change in it is lost";
        return reading;
    }

    // With 4096-byte pages a frame takes 4120 bytes, so a log of 12492 bytes holds three full
    // frames and 100 torn bytes.
    const std::size_t frame_size = FRAME_HEADER_SIZE + page_size;
    const std::size_t full_frames = (log.size() - LOG_HEADER_SIZE) / frame_size;
    reading.torn_bytes = (log.size() - LOG_HEADER_SIZE) % frame_size;
    // Frames count from 1, so that 0 can mean "none": with 4096-byte pages frame 1 starts at byte
    // 32 and frame 2 at 4152.
    auto frame_at = [&](std::size_t number) { return LOG_HEADER_SIZE + (number - 1) * frame_size; };
    auto salted = [&](std::size_t at, std::string_view salts) { return log.substr(at + 8, 8) == salts; };
    // The second word of a frame's header is zero except on a commit, where it gives the
    // database's size in pages.
    auto ends_transaction = [&](std::size_t at) { return big_endian_word(log, at + 4) != 0; };
    const auto salts = log.substr(16, 8);
    // Copied, because the reading outlives the bytes that the view points into.
    reading.salts = std::string(salts);
    reading.page_size = page_size;

    // The current generation's frames stand first; a frame whose salts are
    // damaged is still found by the current frames after it.
    std::size_t replayed = 0;  // what recovery keeps: the chain to its last commit
    // The first frame that fails. Once it is set the checksum chain cannot be resumed, and later
    // frames are only searched for commits.
    std::optional<std::size_t> broken;
    for (std::size_t number = 1; number <= full_frames; ++number) {
        const auto at = frame_at(number);
        if (salted(at, salts) && ends_transaction(at))
            reading.committed_frames = static_cast<std::uint32_t>(number);
        if (broken)
            continue;
        // The sum skips the frame's salts and its own checksum, which is why the salts are
        // compared separately below.
        auto sum = continue_checksum(running, log.substr(at, 8), big_endian_sums);
        sum = continue_checksum(sum, log.substr(at + FRAME_HEADER_SIZE, page_size), big_endian_sums);
        if (!salted(at, salts) || sum != Checksum{big_endian_word(log, at + 16), big_endian_word(log, at + 20)}) {
            broken = number;
            continue;
        }
        // The next frame's checksum continues from this one, so a frame cannot be verified on its
        // own.
        running = sum;
        if (ends_transaction(at))
            replayed = number;
    }
    reading.replayed_frames = static_cast<std::uint32_t>(replayed);
    // Without a break both counts advance together, so a difference means `broken` is set. With
    // commits at frames 2 and 5 and frame 4 damaged, 2 are replayed and 3 reported as dropped. A
    // break followed by no current commit is not damage, as with leftover frames of an earlier
    // generation.
    if (replayed < reading.committed_frames) {
        reading.damage = fmt::format("frame {} of the write-ahead log is damaged: SQLite drops it and every frame "
                                     "after it, {} of them up to the last committed change",
                                     *broken, reading.committed_frames - replayed);
        return reading;
    }

    // No current frame at all, yet frames of an earlier generation: the
    // header was written anew. SQLite starts a log over only once all of it
    // is in the database, so each page those frames last committed must be
    // the database's own; one that differs was never copied there.
    if (reading.committed_frames > 0 || full_frames == 0 || !database_page || salted(frame_at(1), salts))
        return reading;
    // The first frame's salts name the earlier generation; the search stops at the first frame
    // that carries others.
    const auto earlier = log.substr(frame_at(1) + 8, 8);
    std::size_t last_commit = 0;
    for (std::size_t number = 1; number <= full_frames && salted(frame_at(number), earlier); ++number)
        if (ends_transaction(frame_at(number)))
            last_commit = number;
    if (last_commit == 0)
        return reading;
    // Pages above this size were cut off by that last commit, so their absence from the database
    // is no loss.
    const auto pages_after = big_endian_word(log, frame_at(last_commit) + 4);
    std::map<std::uint32_t, std::size_t> newest;  // page number -> its last committed frame
    // Later frames overwrite earlier entries: a page written in frames 2 and 5 is compared with
    // frame 5 only.
    for (std::size_t number = 1; number <= last_commit; ++number)
        newest[big_endian_word(log, frame_at(number))] = number;
    std::size_t missing = 0;
    for (const auto& [page, number] : newest) {
        if (page == 0 || page > pages_after)
            continue;
        // A page that cannot be read counts as missing, just like one with other contents.
        auto stored = database_page(page, page_size);
        if (!stored || *stored != log.substr(frame_at(number) + FRAME_HEADER_SIZE, page_size))
            ++missing;
    }
    if (missing > 0)
        reading.damage = fmt::format("the write-ahead log's header was written anew over {} committed frames that "
                                     "are not in the database: {} of their pages are lost",
                                     last_commit, missing);
    return reading;
}

std::optional<std::string> find_write_ahead_log_damage(std::string_view log, const DatabasePageReader& database_page)
{
    return read_write_ahead_log(log, database_page).damage;
}

Result<WriteAheadLogReading, std::error_code> read_write_ahead_log_file(const std::filesystem::path& log_file,
                                                                        const std::filesystem::path& database_file)
{
    std::ifstream file(log_file, std::ios::binary);
    if (!file) {
        // Only a log that surely does not exist reads as empty; one that exists but cannot be
        // opened is an error.
        std::error_code error;
        if (!std::filesystem::exists(log_file, error) && !error)
            return WriteAheadLogReading{};
        return unexpected(error ? error : std::make_error_code(std::errc::io_error));
    }
    auto log = read_whole_file(file);
    if (file.bad())
        return unexpected(std::make_error_code(std::errc::io_error));
    // The open is not checked here: if it fails, each page read below yields none.
    std::ifstream database(database_file, std::ios::binary);
    auto page_of = [&](std::uint32_t page, std::size_t page_size) -> std::optional<std::string> {
        std::string bytes(page_size, '\0');
        // A read past the end leaves the stream failed, and without this reset every later page
        // would fail too.
        database.clear();
        // Pages count from 1, so page 3 of 4096 bytes starts at offset 8192. The caller has
        // already skipped page 0.
        database.seekg(static_cast<std::streamoff>(page - 1) * static_cast<std::streamoff>(page_size));
        if (!database.read(bytes.data(), static_cast<std::streamsize>(page_size)))
            return std::nullopt;
        return bytes;
    };
    return read_write_ahead_log(log, page_of);
}

namespace {

// The index's layout: two copies of a 48-byte header, then the checkpoint's
// own record, whose first word counts the frames it copied. Every word is
// in the writing machine's own byte order.
constexpr std::size_t INDEX_HEADER_SIZE = 48;
constexpr std::size_t INDEX_COPIED_FRAMES_AT = 2 * INDEX_HEADER_SIZE;
constexpr std::uint32_t INDEX_VERSION = 3007000;

std::uint32_t native_word(std::string_view bytes, std::size_t at)
{
    std::uint32_t word = 0;
    // Copying the bytes avoids any alignment demand on `bytes`; the caller must ensure four bytes
    // remain at `at`.
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

}  // namespace

std::optional<LogIndexHeader> read_log_index(std::string_view bytes)
{
    // Both header copies and the count of copied frames must be there, 100 bytes in all.
    if (bytes.size() < INDEX_COPIED_FRAMES_AT + 4)
        return std::nullopt;
    const auto header = bytes.substr(0, INDEX_HEADER_SIZE);
    // Copies that differ mean the header was caught half written, so neither is used.
    if (header != bytes.substr(INDEX_HEADER_SIZE, INDEX_HEADER_SIZE) || native_word(header, 0) != INDEX_VERSION ||
        header[12] != 1)
        return std::nullopt;
    // Its checksum runs over the words before it, read in native order.
    Checksum sum;
    for (std::size_t at = 0; at + 8 <= 40; at += 8) {
        sum.first += native_word(header, at) + sum.second;
        sum.second += native_word(header, at + 4) + sum.first;
    }
    if (sum != Checksum{native_word(header, 40), native_word(header, 44)})
        return std::nullopt;
    // Sixteen bits cannot hold 65536, so that size is stored as 1; others, such as 4096, stand as
    // they are.
    std::uint16_t page_size = 0;
    std::memcpy(&page_size, header.data() + 14, sizeof page_size);
    LogIndexHeader index;
    // Kept as raw bytes, the form in which the log's reading keeps its own salts, so the two can
    // be compared directly.
    index.salts = std::string(header.substr(32, 8));
    index.page_size = page_size == 1 ? 65536u : page_size;
    index.last_frame = native_word(header, 16);
    // This word lies outside both header copies, so the checksum does not vouch for it.
    index.copied_frames = native_word(bytes, INDEX_COPIED_FRAMES_AT);
    return index;
}

std::optional<LogIndexHeader> read_log_index_file(const std::filesystem::path& index_file)
{
    std::ifstream file(index_file, std::ios::binary);
    if (!file)
        return std::nullopt;
    // Only the leading 100 bytes are needed; a shorter file fails the read and gives none.
    std::string bytes(INDEX_COPIED_FRAMES_AT + 4, '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return std::nullopt;
    return read_log_index(bytes);
}

}  // namespace qm

#include "storage/write_ahead_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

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
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::uint32_t little_endian_word(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
}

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
        seed.first += word(bytes, at) + seed.second;
        seed.second += word(bytes, at + 4) + seed.first;
    }
    return seed;
}

bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The index (the "-shm" file) starts with two copies of a 48-byte header in
// the machine's byte order, then the checkpoint's count of frames copied
// into the database. The index counts for the log when both copies agree,
// it was initialised, and its salts are the log header's.
constexpr std::size_t INDEX_HEADER_SIZE = 48;
constexpr std::size_t INDEX_BACKFILL_AT = 96;

std::uint32_t native_word(std::string_view bytes, std::size_t at)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

std::uint32_t checkpointed_frames(std::string_view index, std::string_view log)
{
    if (index.size() < INDEX_BACKFILL_AT + 4 ||
        index.substr(0, INDEX_HEADER_SIZE) != index.substr(INDEX_HEADER_SIZE, INDEX_HEADER_SIZE) || index[12] == 0 ||
        index.substr(32, 8) != log.substr(16, 8))
        return 0;
    return std::min(native_word(index, INDEX_BACKFILL_AT), native_word(index, 16));
}

std::string read_whole_file(std::ifstream& file)
{
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> find_write_ahead_log_damage(std::string_view log, std::string_view index)
{
    if (log.empty())
        return std::nullopt;
    if (log.size() < LOG_HEADER_SIZE)
        return fmt::format("the write-ahead log holds {} bytes, less than its header", log.size());
    const auto magic = big_endian_word(log, 0);
    const auto page_size = big_endian_word(log, 8);
    if ((magic != MAGIC_LITTLE_ENDIAN_SUMS && magic != MAGIC_BIG_ENDIAN_SUMS) ||
        big_endian_word(log, 4) != FORMAT_VERSION || !valid_page_size(page_size))
        return std::string("the write-ahead log's header is not one SQLite wrote; every change in it is lost");
    const bool big_endian_sums = magic == MAGIC_BIG_ENDIAN_SUMS;
    auto running = continue_checksum({}, log.substr(0, 24), big_endian_sums);
    if (running != Checksum{big_endian_word(log, 24), big_endian_word(log, 28)})
        return std::string("the write-ahead log's header fails its checksum; every change in it is lost");

    const std::uint32_t salt_first = big_endian_word(log, 16);
    const std::uint32_t salt_second = big_endian_word(log, 20);
    const std::size_t frame_size = FRAME_HEADER_SIZE + page_size;
    auto current = [&](std::size_t at) {
        return big_endian_word(log, at + 8) == salt_first && big_endian_word(log, at + 12) == salt_second;
    };
    std::size_t frame = 0;
    std::size_t at = LOG_HEADER_SIZE;
    for (; at + frame_size <= log.size(); at += frame_size, ++frame) {
        if (!current(at))
            break;  // the end of this generation: what follows is stale
        auto sum = continue_checksum(running, log.substr(at, 8), big_endian_sums);
        sum = continue_checksum(sum, log.substr(at + FRAME_HEADER_SIZE, page_size), big_endian_sums);
        if (sum != Checksum{big_endian_word(log, at + 16), big_endian_word(log, at + 20)})
            break;
        running = sum;
    }
    // Recovery stops here. A frame of this generation further on was written
    // after the one that broke the chain: the break is damage, not the torn
    // end of an unfinished write. Frames a checkpoint already copied into
    // the database are not lost with it.
    const std::size_t copied = checkpointed_frames(index, log);
    std::size_t lost = 0;
    bool written_after = false;
    for (std::size_t next = at, number = frame + 1; next + frame_size <= log.size(); next += frame_size, ++number) {
        if (!current(next))
            continue;
        if (next > at)
            written_after = true;
        if (number > copied)
            ++lost;
    }
    if (!written_after || lost == 0)
        return std::nullopt;
    return fmt::format("frame {} of the write-ahead log is damaged: SQLite drops it and every frame after it, {} of "
                       "them not yet in the database",
                       frame + 1, lost);
}

Result<std::optional<std::string>, std::error_code> find_write_ahead_log_file_damage(
    const std::filesystem::path& log_file, const std::filesystem::path& index_file)
{
    std::ifstream file(log_file, std::ios::binary);
    if (!file) {
        std::error_code error;
        if (!std::filesystem::exists(log_file, error) && !error)
            return std::optional<std::string>();
        return unexpected(error ? error : std::make_error_code(std::errc::io_error));
    }
    auto log = read_whole_file(file);
    if (file.bad())
        return unexpected(std::make_error_code(std::errc::io_error));
    std::string index;
    if (std::ifstream index_stream(index_file, std::ios::binary); index_stream)
        index = read_whole_file(index_stream);
    return find_write_ahead_log_damage(log, index);
}

}  // namespace qm

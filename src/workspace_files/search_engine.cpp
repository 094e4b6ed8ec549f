/*
 * Searches the tree below a root by file content, by path, or for mentions, and hands each hit to
 * the caller's sink. A TreeWalk serves one search: it goes through the folders breadth first,
 * lists each one completely and visits its entries in that order. In content mode a chunk of files
 * is scanned ahead, possibly on helper threads, and hits are delivered as the walk reaches them;
 * the other modes collect their hits and sort them before delivery. The scanning threads share the
 * QueryPlan read-only, while counters, outcome and sink are touched by the walking thread alone.
 * The stop function can be called from several threads at once.
 */
#include "workspace_files/search_engine.h"

#include "common/helper_pool.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/unique_fd.h"
#include "workspace_files/search_text.h"
#include "workspace_files/workspace_files.h"

#include <dirent.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace qm {

namespace {

// A zero byte within this many leading bytes marks a file as binary, and its content is then not
// searched.
constexpr std::size_t BINARY_PROBE = 8000;
constexpr std::size_t PREVIEW_CHARACTERS = 240;

// Opens a folder below the root without following any link on the way, so a
// folder swapped for a link after it was queued is never entered.
int open_folder_beneath(int root_fd, const std::string& relative)
{
    // An empty path cannot be opened, so the root is opened as ".". This also turns the O_PATH
    // descriptor into one that can be listed.
    if (relative.empty())
        return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    // O_NOFOLLOW covers only the last component; these flags cover every component and refuse a
    // path that leads out of the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    auto fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how));
    // A kernel without openat2 answers ENOSYS, and plain openat takes over. Other errors come back
    // as -1, which walk treats as a folder to skip.
    if (fd < 0 && errno == ENOSYS)
        return ::openat(root_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return static_cast<int>(fd);
}

// Line and column count from 1. The column counts bytes of the lowercased line, and is no index
// into the preview, which has its leading blanks trimmed.
struct LineMatch {
    std::uint64_t line;
    std::uint64_t column;
    std::string preview;
};

// Leaves out the line break, "\r\n" as well as "\n". A carriage return at the very end of the text
// stays, since no line feed follows it.
std::string_view line_at(std::string_view text, std::size_t start)
{
    auto end = std::min(text.find('\n', start), text.size());
    auto line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

std::size_t start_of_line(std::string_view text, std::uint64_t number)
{
    std::size_t start = 0;
    for (std::uint64_t line = 1; line < number; ++line)
        start = text.find('\n', start) + 1;
    return start;
}

// Line by line, as the rules read: used when the query holds a line break.
std::optional<LineMatch> match_lines(std::string_view text, std::string_view lowered_query,
                                     const std::function<bool()>& stop, bool& stopped)
{
    std::uint64_t number = 0;
    // Each line is searched without its line break, so a query with a line feed finds nothing
    // here, while a carriage return inside a line can match.
    for (std::size_t start = 0; start < text.size();) {
        auto end = std::min(text.find('\n', start), text.size());
        auto line = line_at(text, start);
        ++number;
        // The flag lets the caller tell a cancelled search from one without a match, as both
        // return nullopt.
        if (stop()) {
            stopped = true;
            return std::nullopt;
        }
        auto lowered = lowercase_text(line);
        if (auto at = lowered.find(lowered_query); at != std::string::npos)
            return LineMatch{number, at + 1, first_characters(trim(line), PREVIEW_CHARACTERS)};
        // After a last line without a line feed this goes one past the size, which ends the loop.
        start = end + 1;
    }
    return std::nullopt;
}

// How a query is looked for. An ASCII query is first looked for in the raw
// bytes, without lowercasing them: by its rarest byte in either case, then
// by comparing the whole query. That answer stands when every byte up to the
// end of the match is ASCII (Unicode lowercasing of other characters could
// make an earlier match or move the column); otherwise the text is
// lowercased as a whole.
struct QueryPlan {
    std::string lowered;
    // The three fields below have a meaning only when this is true.
    bool ascii_fast = false;
    std::size_t rare_index = 0;
    char rare_lower = 0;
    char rare_upper = 0;

    explicit QueryPlan(std::string lowered_query) : lowered(std::move(lowered_query))
    {
        // An empty query has no rarest byte, so it takes the slower way.
        bool ascii = !lowered.empty() && std::all_of(lowered.begin(), lowered.end(),
                                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        ascii_fast = ascii && lowered.find_first_of("\r\n") == std::string::npos;
        if (!ascii_fast)
            return;
        // Bytes of source text from the most common on; others count as rare.
        static constexpr std::string_view common = " etaoinsrlhdcumfpgwybvkxjqz";
        // A byte's place in the list is its rarity, and unlisted ones such as digits and '_' get
        // 20. In "size" the places are 7, 5, 26 and 1, so 'z' at index 2 is chosen. On a tie the
        // first byte stays, because a later one must be strictly rarer.
        int best = -1;
        for (std::size_t i = 0; i < lowered.size(); ++i) {
            auto at = common.find(lowered[i]);
            int rarity = at == std::string_view::npos ? 20 : static_cast<int>(at);
            if (rarity > best) {
                best = rarity;
                rare_index = i;
            }
        }
        rare_lower = lowered[rare_index];
        // Only letters have a second form: 'a' is 97 and 'A' is 65. For other bytes both fields
        // are equal, which lets find_either use memchr.
        rare_upper = rare_lower >= 'a' && rare_lower <= 'z' ? static_cast<char>(rare_lower - 32) : rare_lower;
    }
};

// The first byte at or after `from` that is `a` or `b`.
const char* find_either(const char* from, const char* end, char a, char b)
{
    if (a == b)
        return static_cast<const char*>(std::memchr(from, a, static_cast<std::size_t>(end - from)));
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    // Runs only while 16 bytes remain, so no load reads past the end. Bit i of the mask is set
    // when byte i matches, so the number of trailing zeros is the offset of the first match: a
    // mask of binary 1000 gives from + 3. The loop below handles the remainder, or everything
    // without SSE2.
    for (; end - from >= 16; from += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)));
        if (mask)
            return from + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; from < end; ++from)
        if (*from == a || *from == b)
            return from;
    return nullptr;
}

// The first ASCII case-insensitive occurrence of the plan's query.
std::size_t find_ascii_folded(std::string_view text, const QueryPlan& plan)
{
    const auto& query = plan.lowered;
    // Also keeps begin + plan.rare_index inside the text, since the index is smaller than the
    // query's size.
    if (text.size() < query.size())
        return std::string_view::npos;
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* at = begin + plan.rare_index; at < end;) {
        at = find_either(at, end, plan.rare_lower, plan.rare_upper);
        if (!at)
            break;
        // Steps back from the rare byte to where the query would begin: for "size" with 'z' found
        // at 12, that is 10. It cannot go below zero, because the scan begins at rare_index.
        auto start = static_cast<std::size_t>(at - begin) - plan.rare_index;
        // Later candidates begin further right, so once one does not fit, none will.
        if (start + query.size() > text.size())
            break;
        bool same = true;
        for (std::size_t i = 0; i < query.size() && same; ++i) {
            auto c = static_cast<unsigned char>(begin[start + i]);
            // Adds 32 to capitals only. Bytes below 'A' wrap round to large values, so the
            // comparison yields 1 just for the 26 letters: 'M' is 77, 77 - 65 = 12, and 77 + 32 is
            // 'm'.
            same = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5)) == query[i];
        }
        if (same)
            return start;
        // Moves on by one byte only, since the next rare byte may belong to a match that overlaps
        // this candidate.
        ++at;
    }
    return std::string_view::npos;
}

bool is_ascii(std::string_view text)
{
    // Merges all bytes and tests the top bits once at the end, as a byte of 0x80 or more leaves
    // its top bit set. memcpy permits reading a word at any alignment. An empty text counts as
    // ASCII.
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i)
        high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// The match at byte `at` of `lowered`, whose lines are those of `original`.
LineMatch line_match_at(std::string_view original, std::string_view lowered, std::size_t at, bool same_offsets)
{
    auto newline = lowered.substr(0, at).rfind('\n');
    auto line_start = newline == std::string_view::npos ? 0 : newline + 1;
    auto number = 1 + static_cast<std::uint64_t>(std::count(lowered.begin(), lowered.begin() + line_start, '\n'));
    // Lowercasing can change the byte length of earlier lines, so without equal offsets the line
    // is found again in the original by its number.
    auto line = same_offsets ? line_at(original, line_start) : line_at(original, start_of_line(original, number));
    // Past the match, the raw line may still hold bytes that are not UTF-8.
    return LineMatch{number, at - line_start + 1, first_characters(trim(utf8_lossy(line)), PREVIEW_CHARACTERS)};
}

// The first line that holds the query: the first occurrence in the
// lowercased text is in the first matching line, and lowercasing never moves
// a line break.
std::optional<LineMatch> match_content(const std::string& bytes, std::string& lowered, const QueryPlan& plan,
                                       const std::function<bool()>& stop, bool& stopped)
{
    // Asked once before the text is searched; after this only match_lines asks again.
    if (stop()) {
        stopped = true;
        return std::nullopt;
    }
    if (plan.ascii_fast) {
        auto at = find_ascii_folded(bytes, plan);
        // Without a match the whole text has to be ASCII for the answer to stand, because another
        // character may lowercase into an ASCII letter, as the Kelvin sign does into 'k'.
        auto checked = at == std::string_view::npos ? bytes.size() : at + plan.lowered.size();
        if (is_ascii(std::string_view(bytes).substr(0, checked))) {
            if (at == std::string_view::npos)
                return std::nullopt;
            return line_match_at(bytes, bytes, at, true);
        }
    }
    // Declared outside the block because `original` may view it until the end of the function.
    std::string decoded_storage;
    std::string_view original = bytes;
    if (!is_valid_utf8(bytes)) {
        decoded_storage = utf8_lossy(bytes);
        original = decoded_storage;
    }
    if (plan.lowered.find_first_of("\r\n") != std::string::npos)
        return match_lines(original, plan.lowered, stop, stopped);
    lowered = lowercase_text(original);
    // Lengths are passed explicitly, so zero bytes beyond the probed part do not end the search
    // early. An empty query is found at offset 0.
    auto* found = static_cast<const char*>(
        ::memmem(lowered.data(), lowered.size(), plan.lowered.data(), plan.lowered.size()));
    if (!found)
        return std::nullopt;
    // Equal sizes alone do not prove equal offsets, as one character may grow while another
    // shrinks; hence the ASCII check as well.
    return line_match_at(original, lowered, static_cast<std::size_t>(found - lowered.data()),
                         lowered.size() == original.size() && is_ascii(original));
}

// What reading one candidate file found. Reads run ahead of the walk, in
// parallel; the walk then takes the results in its own order, so limits,
// failures and the order of hits are those of a walk that reads one file
// after the other.
struct FileScan {
    int error = 0;  // errno of a failed open, metadata read or read
    std::uint64_t size = 0;
    bool read = false;  // small enough to be read
    std::uint64_t bytes_read = 0;
    bool stopped = false;
    std::optional<LineMatch> match;
};

// The buffers of one reading thread.
struct Scanner {
    // Kept from file to file so that their memory can be reused. A LineMatch owns its preview, so
    // no result points into these buffers.
    std::string buffer;
    std::string lowered;

    FileScan scan(int dir_fd, const std::string& name, const QueryPlan& plan, std::uint64_t file_bytes,
                  const std::function<bool()>& stop)
    {
        FileScan result;
        // A cancelled search skips the rest of its chunk at once.
        if (stop()) {
            result.stopped = true;
            return result;
        }
        // O_NOFOLLOW refuses a link put in the file's place after the listing, and O_NONBLOCK
        // keeps the open from waiting should the name now be a FIFO.
        int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            result.error = errno;
            return result;
        }
        UniqueFd file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            result.error = errno;
            return result;
        }
        result.size = static_cast<std::uint64_t>(info.st_size);
        // Too large is not an error: `read` stays false, and the file can still be a hit by its
        // name.
        if (result.size > file_bytes)
            return result;
        result.read = true;
        // A file that grew since its metadata was read is read to its
        // first `size` bytes, as the limits counted it.
        auto size = static_cast<std::size_t>(result.size);
        if (auto read = read_up_to(fd, buffer, size, size); !read) {
            result.error = read.error();
            return result;
        }
        result.bytes_read = buffer.size();
        // The buffer may be shorter than the probe, hence the minimum. A binary file still counts
        // as read, only without a match.
        if (!std::memchr(buffer.data(), 0, std::min(buffer.size(), BINARY_PROBE)))
            result.match = match_content(buffer, lowered, plan, stop, result.stopped);
        return result;
    }
};

// Files read ahead of the walk at a time: a limit can waste at most this
// many reads.
constexpr std::size_t CHUNK_ENTRIES = 256;
// Fewer candidates than this are read on the walk's own thread.
constexpr std::size_t PARALLEL_THRESHOLD = 4;

// The walking thread scans too, so one core is left for it: 4 cores give 3 helpers, 8 or more give
// 7. One core, or an unknown number reported as 0, gives none.
std::size_t scan_helpers()
{
    auto cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min<std::size_t>(cores - 1, 7) : 0;
}

class TreeWalk {
public:
    TreeWalk(std::string_view query, WorkspaceSearchMode mode, const std::function<bool()>& stop,
             const std::function<bool(WorkspaceSearchResult&&)>& sink, const SearchLimits& limits)
        : query_(trim(query)), lowered_query_(lowercase_text(query_)), plan_(lowered_query_), mode_(mode), stop_(stop),
          sink_(sink), limits_(limits)
    {
    }

    SearchWalkResult run(const std::filesystem::path& root)
    {
        // Serves only as the anchor for opening folders beneath it. A root that cannot be opened
        // gives a finished search without hits.
        int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd >= 0) {
            UniqueFd owned(root_fd);
            if (mode_ == WorkspaceSearchMode::Content) {
                // Only content search reads files, so only it starts helpers. There is one Scanner
                // per helper and one for this thread.
                pool_.emplace(scan_helpers());
                scanners_.resize(pool_->helpers() + 1);
            }
            walk(root_fd);
        }
        return finish();
    }

private:
    struct Entry {
        std::string name;
        unsigned char type = DT_UNKNOWN;
        int error = 0;  // the listing or the metadata read failed here
    };

    // Asked before every folder and entry: the caller wants the walk to stop,
    // or a limit is reached.
    bool must_leave()
    {
        if (stop_()) {
            outcome_ = SearchWalkOutcome::Stopped;
            return true;
        }
        // Content hits go out as they are found, so they are counted here. The other modes need
        // all candidates before they can sort, and finish cuts their list instead. As this is
        // asked before a folder or entry, reaching a limit on the very last one does not count as
        // a limit.
        if (examined_ >= limits_.entries || (mode_ == WorkspaceSearchMode::Content && delivered_ >= limits_.hits)) {
            limit_reached_ = true;
            return true;
        }
        return false;
    }

    void walk(int root_fd)
    {
        // Waiting folders are kept as relative paths, the empty one being the root, so no
        // descriptor stays open for them.
        std::deque<std::string> folders{std::string()};
        while (!folders.empty() && outcome_ == SearchWalkOutcome::Finished) {
            auto folder = std::move(folders.front());
            folders.pop_front();
            if (must_leave())
                return;
            int fd = open_folder_beneath(root_fd, folder);
            // A folder that has vanished or may not be opened is passed over, whereas an error
            // while listing an opened one fails the search.
            if (fd < 0)
                continue;
            DIR* directory = ::fdopendir(fd);
            // fdopendir takes over the descriptor only on success, so after a failure it is still
            // ours to close.
            if (!directory) {
                ::close(fd);
                continue;
            }
            DirectoryListing owned(directory);
            visit_folder(directory, folder, folders);
            // A limit leaves the outcome at Finished, so the loop condition would not notice it.
            if (limit_reached_)
                return;
        }
    }

    // An error becomes the last entry instead of being returned. The entries before it are thus
    // visited first, and a limit or a stop among them comes before the failure.
    std::vector<Entry> list_entries(DIR* directory)
    {
        std::vector<Entry> entries;
        int dir_fd = ::dirfd(directory);
        for (;;) {
            // readdir returns null at the end and on failure alike; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            auto* entry = ::readdir(directory);
            if (!entry) {
                if (errno != 0)
                    entries.push_back({{}, DT_UNKNOWN, errno});
                return entries;
            }
            std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            Entry item{std::string(name), entry->d_type, 0};
            // Some file systems do not report a type, so it is looked up without following links.
            // Whatever is no link, folder or regular file is stored as DT_FIFO, as the walk passes
            // over all such entries alike.
            if (item.type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    item.error = errno;
                } else {
                    item.type = S_ISLNK(info.st_mode)   ? DT_LNK
                                : S_ISDIR(info.st_mode) ? DT_DIR
                                : S_ISREG(info.st_mode) ? DT_REG
                                                        : DT_FIFO;
                }
            }
            bool failed = item.error != 0;
            entries.push_back(std::move(item));
            if (failed)
                return entries;
        }
    }

    // Images are not read, so content search can find them by name only.
    bool wants_content(const Entry& entry) const
    {
        return mode_ == WorkspaceSearchMode::Content && entry.type == DT_REG && !entry.error &&
               !is_image_path(entry.name);
    }

    // Reads the chunk's candidate files ahead of the walk, in parallel when
    // there are enough of them.
    void scan_chunk(int dir_fd, const std::vector<Entry>& entries, std::size_t begin, std::size_t end,
                    std::vector<std::optional<FileScan>>& scans)
    {
        // Maps the job numbers, which run from 0 without gaps, back to places in `entries` and
        // `scans`.
        std::vector<std::size_t> wanted;
        for (std::size_t i = begin; i < end; ++i)
            if (wants_content(entries[i]))
                wanted.push_back(i);
        // Each thread reads with the buffers of its own slot (0: this one).
        auto job = [&](std::size_t index, std::size_t slot) {
            // Each job writes only its own element of `scans` and uses only its slot's buffers, so
            // the threads need no lock.
            auto at = wanted[index];
            scans[at] = scanners_[slot].scan(dir_fd, entries[at].name, plan_, limits_.file_bytes, stop_);
        };
        // The job refers to locals of this function, so it relies on run returning only when every
        // job is done.
        if (pool_ && pool_->helpers() > 0 && wanted.size() >= PARALLEL_THRESHOLD) {
            pool_->run(wanted.size(), HelperPool::SlotJob(job));
        } else {
            for (std::size_t i = 0; i < wanted.size(); ++i)
                job(i, 0);
        }
    }

    void visit_folder(DIR* directory, const std::string& folder, std::deque<std::string>& folders)
    {
        int dir_fd = ::dirfd(directory);
        auto entries = list_entries(directory);
        std::vector<std::optional<FileScan>> scans(entries.size());
        for (std::size_t begin = 0; begin < entries.size(); begin += CHUNK_ENTRIES) {
            auto end = std::min(entries.size(), begin + CHUNK_ENTRIES);
            scan_chunk(dir_fd, entries, begin, end, scans);
            for (std::size_t i = begin; i < end; ++i) {
                const auto& entry = entries[i];
                if (must_leave())
                    return;
                if (entry.error)
                    return fail(entry.error);
                if (entry.type == DT_DIR) {
                    auto relative = join_relative_path(folder, entry.name);
                    // A skipped folder is not entered but can still be a mention itself. The queue
                    // keeps the raw bytes of the path, which opening needs; only results are made
                    // valid UTF-8.
                    if (!is_skipped_workspace_directory(entry.name))
                        folders.push_back(relative);
                    if (mode_ == WorkspaceSearchMode::Mentions) {
                        // Folders count as examined only in this mode, where they can be hits. The
                        // slash added to the path is how sort_collected recognizes them.
                        ++examined_;
                        if (path_query_score(relative, query_))
                            collected_.push_back({std::nullopt, std::nullopt, utf8_lossy(entry.name), std::nullopt,
                                                  utf8_lossy(relative) + "/"});
                    }
                    continue;
                }
                if (entry.type != DT_REG)
                    continue;
                visit_file(folder, entry.name, scans[i]);
                if (outcome_ != SearchWalkOutcome::Finished || limit_reached_)
                    return;
                ++examined_;
            }
            // Drops the finished chunk's previews instead of keeping them until the whole folder
            // is done.
            scans.assign(scans.size(), std::nullopt);
        }
    }

    void visit_file(const std::string& folder, const std::string& name, const std::optional<FileScan>& scan)
    {
        auto relative = join_relative_path(folder, name);
        if (mode_ != WorkspaceSearchMode::Content) {
            // An empty query lists every file in Files mode; in Mentions mode it is left to
            // path_query_score.
            if ((mode_ == WorkspaceSearchMode::Files && query_.empty()) || path_query_score(relative, query_))
                collected_.push_back(
                    {std::nullopt, std::nullopt, utf8_lossy(name), std::nullopt, utf8_lossy(relative)});
            return;
        }
        // Compares the name without its folder. A hit by name alone carries no line, column or
        // preview.
        bool name_matches = lowercase_text(name).find(lowered_query_) != std::string::npos;
        std::optional<LineMatch> match;
        if (scan) {
            if (scan->stopped) {
                outcome_ = SearchWalkOutcome::Stopped;
                return;
            }
            if (scan->error)
                return fail(scan->error);
            if (scan->read) {
                // Tests with the size from the metadata but counts the bytes really read, which
                // are fewer if the file shrank. With a limit of 100 and 80 used, a file of 30 ends
                // the walk. Counting here and not in the scan keeps the result independent of
                // which thread finishes first.
                if (bytes_read_ + scan->size > limits_.total_bytes) {
                    limit_reached_ = true;
                    return;
                }
                bytes_read_ += scan->bytes_read;
                match = scan->match;
            }
        }
        if (!match && !name_matches)
            return;
        WorkspaceSearchResult hit{std::nullopt, std::nullopt, utf8_lossy(name), std::nullopt, utf8_lossy(relative)};
        if (match) {
            hit.line = match->line;
            hit.column = match->column;
            hit.preview = std::move(match->preview);
        }
        // A sink that returns false ends the search as stopped, and the refused hit is not
        // counted.
        if (!sink_(std::move(hit))) {
            outcome_ = SearchWalkOutcome::Stopped;
            return;
        }
        ++delivered_;
    }

    void fail(int error)
    {
        outcome_ = SearchWalkOutcome::Failed;
        error_ = error;
    }

    SearchWalkResult finish()
    {
        pool_.reset();
        // Hits still waiting in collected_ are not delivered after a stop or failure; content hits
        // have already gone out by then.
        if (outcome_ != SearchWalkOutcome::Finished)
            return {outcome_, false, error_};
        bool truncated = limit_reached_;
        if (mode_ != WorkspaceSearchMode::Content) {
            sort_collected();
            // Cut only after sorting, so the best hits remain. The outcome can then be Finished
            // with the truncated flag set, because the whole tree was seen.
            if (collected_.size() > limits_.hits) {
                truncated = true;
                collected_.resize(limits_.hits);
            }
            for (auto& hit : collected_) {
                if (stop_() || !sink_(std::move(hit)))
                    return {SearchWalkOutcome::Stopped, false, 0};
            }
        }
        return {limit_reached_ ? SearchWalkOutcome::LimitReached : SearchWalkOutcome::Finished, truncated, 0};
    }

    void sort_collected()
    {
        // Without a query there is nothing to score, so natural path order decides.
        if (mode_ == WorkspaceSearchMode::Files && query_.empty()) {
            std::stable_sort(collected_.begin(), collected_.end(), [](const auto& a, const auto& b) {
                return natural_path_order(a.relative_path, b.relative_path) < 0;
            });
            return;
        }
        struct Scored {
            bool folder;
            std::uint64_t score;
            std::size_t index;
        };
        std::vector<Scored> scored;
        scored.reserve(collected_.size());
        for (std::size_t i = 0; i < collected_.size(); ++i) {
            std::string_view path = collected_[i].relative_path;
            bool folder = path.ends_with('/');
            // Removes the slash that visit_folder added, so the path is scored as it was when it
            // matched.
            if (folder)
                path.remove_suffix(1);
            // The score is taken from the UTF-8 form, which can differ from the raw path that
            // matched; if it no longer matches, the hit sorts last.
            scored.push_back({folder, path_query_score(path, query_).value_or(UINT64_MAX), i});
        }
        bool mentions = mode_ == WorkspaceSearchMode::Mentions;
        // Mentions put folders first, then lower scores, then natural path order. File hits with
        // equal scores keep the order of the walk, which the stable sort preserves.
        std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
            if (mentions && a.folder != b.folder)
                return a.folder;
            if (a.score != b.score)
                return a.score < b.score;
            if (mentions)
                return natural_path_order(collected_[a.index].relative_path, collected_[b.index].relative_path) < 0;
            return false;
        });
        std::vector<WorkspaceSearchResult> ordered;
        ordered.reserve(scored.size());
        // Each index occurs once, so no result is moved from twice.
        for (const auto& item : scored)
            ordered.push_back(std::move(collected_[item.index]));
        collected_ = std::move(ordered);
    }

    // Members are initialized in the order they are declared, and each of these first three is
    // made from the one before, so they must stay in this order.
    std::string query_;
    std::string lowered_query_;
    QueryPlan plan_;
    WorkspaceSearchMode mode_;
    // Both functions are held by reference and must outlive the walk; search_workspace_tree runs
    // it to the end before returning.
    const std::function<bool()>& stop_;
    const std::function<bool(WorkspaceSearchResult&&)>& sink_;
    SearchLimits limits_;

    SearchWalkOutcome outcome_ = SearchWalkOutcome::Finished;
    int error_ = 0;
    // Kept apart from outcome_ because a limit still lets finish deliver what was collected, while
    // Stopped and Failed do not.
    bool limit_reached_ = false;
    std::size_t examined_ = 0;
    std::size_t delivered_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::vector<WorkspaceSearchResult> collected_;
    std::vector<Scanner> scanners_{1};
    std::optional<HelperPool> pool_;
};

}  // namespace

std::optional<WorkspaceSearchMode> parse_search_mode(std::string_view text)
{
    // The names must match exactly, including case; what to do about an unknown one is left to the
    // caller.
    if (text == "content")
        return WorkspaceSearchMode::Content;
    if (text == "files")
        return WorkspaceSearchMode::Files;
    if (text == "mentions")
        return WorkspaceSearchMode::Mentions;
    return std::nullopt;
}

bool is_skipped_workspace_directory(std::string_view name)
{
    // Compared with a single folder name and not a path, so these are skipped at every depth. Case
    // counts: "Build" is entered.
    static constexpr std::string_view skipped[] = {"out",   "node_modules", ".git",     "dist",        ".next",
                                                   "build", "target",       "coverage", ".quillmarrow"};
    return std::find(std::begin(skipped), std::end(skipped), name) != std::end(skipped);
}

SearchWalkResult search_workspace_tree(const std::filesystem::path& root, std::string_view query,
                                       WorkspaceSearchMode mode, const std::function<bool()>& stop,
                                       const std::function<bool(WorkspaceSearchResult&&)>& sink,
                                       const SearchLimits& limits)
{
    // A new walk for each search, as run does not reset the counters, outcome or collected hits.
    TreeWalk walk(query, mode, stop, sink, limits);
    return walk.run(root);
}

}  // namespace qm

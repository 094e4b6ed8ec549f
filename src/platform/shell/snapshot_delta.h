#pragma once
// Replies that carry the desktop snapshot hold every run with its newest
// output and events, so one can weigh hundreds of megabytes while the
// command behind it changed one run. A page's reply reader names itself
// (X-Quillmarrow-Reader) and the last snapshot reply it holds whole
// (X-Quillmarrow-Snapshot-Base); the bridge numbers the snapshot replies it
// sends that reader (X-Quillmarrow-Snapshot) and writes each run that the
// named reply held byte for byte the same as {"kept":"<run id>"}. A run
// that changed keeps the rows of its output and events that the named reply
// held: such a list is written {"keptItems":[from,count],"more":[…]}, the
// held list's `count` items from `from`, then the new ones (these rows are
// only ever added at the end and trimmed from the front). A reader that
// names no reply, or one the bridge no longer remembers, gets the reply
// whole. The reader puts its own runs and rows back in those places.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell::bridge {

// Where one value stands in a reply's text.
struct TextSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// One of a run's row lists ("output", "events"): where it stands, and each
// of its items.
struct ListSpan {
    std::string_view key;
    TextSpan list;
    std::vector<TextSpan> items;
};

// One run in a snapshot reply's text: its id, where it stands and its row
// lists in the order written.
struct RunSpan {
    std::string_view id;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::vector<ListSpan> lists;
};

// The runs of a snapshot reply's text (its top-level "tasks", each task's
// "runs"), in order; nothing when the text is not such an object (one with
// "tasks", "workspaces" and "terminalProfiles", as the page tells a snapshot
// by) or is malformed. Runs whose id is not a plain string are left out: they are
// always sent.
std::optional<std::vector<RunSpan>> snapshot_runs(std::string_view text);

// A reply reader as a call's header names it.
struct SnapshotReader {
    std::string id;
    std::optional<std::uint64_t> base;
};

// The reader a call names, or nothing when it names none; a malformed name
// or number counts as none (the reply then goes as it is).
std::optional<SnapshotReader> snapshot_reader(std::optional<std::string_view> reader,
                                              std::optional<std::string_view> base);

// A reply as it goes to one reader.
struct EncodedReply {
    std::shared_ptr<const std::string> text;
    // The number the reader holds this reply by, for a snapshot reply.
    std::optional<std::uint64_t> generation;
    // The reply it was written against, when runs were left out.
    std::optional<std::uint64_t> base;

    // The reply's extra header lines ("Name: value\r\n" each).
    std::string header_lines() const;
};

// Replies smaller than this go as they are: leaving runs out of them
// saves little.
inline constexpr std::size_t SNAPSHOT_DELTA_MIN_BYTES = 256 * 1024;

// What the bridge remembers of the snapshot replies it sent each reader:
// the last few, by number, as each run's id and a digest of its text.
// Callable from any thread.
class SnapshotDeltas {
public:
    static constexpr std::size_t READERS_KEPT = 8;
    static constexpr std::size_t REPLIES_KEPT_PER_READER = 4;

    explicit SnapshotDeltas(std::size_t min_bytes = SNAPSHOT_DELTA_MIN_BYTES) : min_bytes_(min_bytes) {}

    // The reply `text` as it goes to `reader`. Reading a large reply's runs
    // takes time in proportion to its size: call it off the serving thread.
    EncodedReply encode(const SnapshotReader& reader, std::shared_ptr<const std::string> text);

private:
    struct Digest {
        unsigned char bytes[32];
        bool operator==(const Digest&) const = default;
    };
    // A run's row lists as digests of their items, in the order written.
    struct SentList {
        std::string key;
        std::vector<std::uint64_t> items;
    };
    using SentLists = std::vector<SentList>;
    struct SentRun {
        std::string id;
        Digest digest;
        // Shared by the replies that held the run the same.
        std::shared_ptr<const SentLists> lists;
    };
    struct Sent {
        std::uint64_t number = 0;
        // Sorted by id.
        std::vector<SentRun> runs;
    };
    void remember(const std::string& reader, Sent sent);
    struct Reader {
        std::string id;
        std::uint64_t next_number = 1;
        std::list<Sent> sent;
    };

    std::size_t min_bytes_;
    std::mutex mutex_;
    // The readers, the one used last first.
    std::list<Reader> readers_;
};

}  // namespace qm::shell::bridge

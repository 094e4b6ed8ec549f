#pragma once
// What the window's banner tells the person about the store: a store that
// the start found damaged or emptied, or that the check after the start
// found damaged. The files that show what went wrong are kept beside the
// store before anything changes them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

class Connection;

// The banner's text, shared by the start, the check after it and the
// pages. The first notice stays: it names what the person must see first.
class StoreNotice {
public:
    std::optional<std::string> text() const;
    // Keeps `text` unless a notice is already up; a kept notice goes to the
    // listener, on the raising thread.
    void raise(const std::string& text);
    // Hears the notices raised from now on.
    void set_listener(std::function<void(const std::string& text)> listener);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::function<void(const std::string&)> listener_;
};

// The banner of a write-ahead log found damaged, naming the copy kept (and
// the copy of the store kept beside it, when one was).
std::string damaged_log_notice(const std::string& kept_file_name,
                               const std::optional<std::string>& kept_store = std::nullopt);
// The banner of a damaged write-ahead log whose every committed change the
// store already held: it was moved aside as `kept_file_name`.
std::string set_aside_log_notice(const std::string& kept_file_name,
                                 const std::optional<std::string>& kept_store = std::nullopt);
// The banner of a write-ahead log cut short, naming the copy kept (and the
// copy of the store kept beside it, when one was): the last write may be
// lost.
std::string torn_log_notice(const std::string& kept_file_name,
                            const std::optional<std::string>& kept_store = std::nullopt);
// The banner of a store found emptied in a data folder that was used before.
std::string emptied_store_notice(const std::string& kept_file_name);

// The mark of earlier use that every start leaves in the data folder once
// the store has its schema: the folder itself then shows that a store was
// in use there, wherever the welcome's marker and the workspaces live.
inline constexpr const char* STORE_USED_MARK_FILE_NAME = "store-used-v1";

// Leaves the mark of earlier use in `directory` unless it is there; a
// failure is logged.
void mark_store_used(const std::filesystem::path& directory);

// What the start found in the store's files before SQLite opened them.
struct StoreFileInspection {
    std::filesystem::path directory;
    // The banner's text of the first finding so far, or none.
    std::optional<std::string> notice;
    // The committed frames the write-ahead log held and the name of the
    // copy kept before the open (when the log held anything).
    std::uint32_t committed_log_frames = 0;
    std::optional<std::string> log_copy;
};

// Looks at the store's files in `directory` before SQLite opens them: an
// emptied (zero-byte) database, with no log that holds its pages, in a
// folder that shows earlier use, and a write-ahead log that SQLite would
// replay only in part (or not at all).
// A copy of any log is kept first. Each finding is logged with the file it
// concerns and a copy is kept beside it ("quillmarrow.sqlite.empty-…",
// "quillmarrow.sqlite-wal.damaged-…" with the time in UTC). A log that is
// not whole to its end (damaged, or cut short: "….torn-…") has the
// database file and its index kept beside it too, and the start never
// keeps less than the file alone or SQLite's replay of the log would: of
// the two the sound one, and of two sound ones the one at the higher
// revision; when that is the file alone, the log is moved aside. The banner
// says nothing is missing only where the log's index shows it.
StoreFileInspection inspect_store_files(const std::filesystem::path& directory);

// Once SQLite has opened the store on `connection` (its recovery has run):
// what the recovery replayed against what the log held. A loss is named
// like any damaged log and a copy that shows nothing is removed. The
// banner's text
// for the first finding of both steps, or none.
std::optional<std::string> finish_store_file_inspection(StoreFileInspection& inspection, Connection& connection);

// Removes the copy of the log that the start took for itself, if it still
// stands: for a start that does not open the store, which keeps only the
// copies its findings name.
void discard_start_copy(StoreFileInspection& inspection);

// Sends SQLite's own notices (a recovered log among them) to the log; takes
// effect only before SQLite's first use in the process. Whether they go
// there.
bool log_sqlite_notices();

}  // namespace qm

#pragma once
// What the window's banner tells the person about the store: a store that
// the start found damaged or emptied, or that the check after the start
// found damaged. The files that show what went wrong are kept beside the
// store before anything changes them.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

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

// The banner of a write-ahead log found damaged, naming the copy kept.
std::string damaged_log_notice(const std::string& kept_file_name);
// The banner of a store found emptied in a data folder that was used before.
std::string emptied_store_notice(const std::string& kept_file_name);

// Looks at the store's files in `directory` before SQLite opens them: an
// emptied (zero-byte) database in a folder that shows earlier use, and a
// write-ahead log that SQLite would replay only in part (or not at all).
// Each finding is logged with the file it concerns and a copy is kept
// beside it ("quillmarrow.sqlite.empty-…", "quillmarrow.sqlite-wal.damaged-…"
// with the time in UTC); the banner's text for the first finding, or none.
std::optional<std::string> inspect_store_files(const std::filesystem::path& directory);

}  // namespace qm

/*
 * Keeps one process-wide parent folder behind a mutex and creates uniquely named folders under it.
 * The parent is looked up afresh for each new folder, so a change affects later folders only.
 * Making a folder does not create the parent, which must exist by then.
 */
#include "common/scratch_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qm {

namespace fs = std::filesystem;

namespace {

std::mutex parent_mutex;
fs::path chosen_parent;

}  // namespace

void use_scratch_parent(const fs::path& parent)
{
    std::lock_guard lock(parent_mutex);
    chosen_parent = parent;
}

fs::path scratch_parent()
{
    {
        std::lock_guard lock(parent_mutex);
        if (!chosen_parent.empty())
            return chosen_parent;
    }
    std::error_code error;
    auto system = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : system;
}

std::size_t sweep_scratch_parent(const fs::path& parent)
{
    std::error_code error;
    fs::create_directories(parent, error);
    ::chmod(parent.c_str(), 0700);
    std::size_t removed = 0;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        // Kept apart from the loop's error, so an entry that cannot be removed does not end the
        // sweep.
        std::error_code ignored;
        if (fs::remove_all(entry->path(), ignored) > 0)
            ++removed;
    }
    return removed;
}

Result<fs::path, std::error_code> make_scratch_folder(std::string_view prefix)
{
    // A mutable string, since mkdtemp writes the final name over the X's.
    auto pattern = (scratch_parent() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return tl::unexpected(std::error_code(errno, std::generic_category()));
    return fs::path(pattern);
}

}  // namespace qm

#pragma once
// The workspace search: a breadth-first walk of a workspace below its
// canonical root that never follows a link and never enters the skipped
// folders, matching file contents, file paths, or files and folders
// ("mentions") against the user's query.

#include "common/json/record.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

enum class WorkspaceSearchMode { Content, Files, Mentions };

// "content", "files" or "mentions" exactly; none for anything else.
std::optional<WorkspaceSearchMode> parse_search_mode(std::string_view text);

struct WorkspaceSearchResult {
    std::optional<std::uint64_t> column;  // content hits: 1 + byte offset in the lowercased line
    std::optional<std::uint64_t> line;    // content hits: 1-based line number
    std::string name;
    std::optional<std::string> preview;  // content hits: the trimmed line, at most 240 characters
    std::string relative_path;           // a folder hit ends with "/"

    friend bool operator==(const WorkspaceSearchResult&, const WorkspaceSearchResult&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkspaceSearchResult, (), (column, line, name, preview, relative_path))

enum class SearchWalkOutcome { Finished, LimitReached, Stopped, Failed };

struct SearchLimits {
    std::size_t hits = 100;
    std::size_t entries = 5000;
    std::uint64_t file_bytes = 1024 * 1024;
    std::uint64_t total_bytes = 32 * 1024 * 1024;
};

struct SearchWalkResult {
    SearchWalkOutcome outcome = SearchWalkOutcome::Finished;
    bool truncated = false;
    int error_number = 0;  // the failure's errno value when the outcome is Failed
};

// The folder names never entered, at any depth.
bool is_skipped_workspace_directory(std::string_view name);

// Walks `root` for the trimmed `query`. `stop` is asked at every folder, entry
// and line, also from the threads that read files ahead of the walk; `sink` takes one hit and returns false when it
// wants no more. Content hits are delivered as found; files and mentions hits are sorted and the best `limits.hits`
// delivered at the end.
SearchWalkResult search_workspace_tree(const std::filesystem::path& root, std::string_view query,
                                       WorkspaceSearchMode mode, const std::function<bool()>& stop,
                                       const std::function<bool(WorkspaceSearchResult&&)>& sink,
                                       const SearchLimits& limits = {});

}  // namespace qm

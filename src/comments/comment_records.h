#pragma once
// File comments: review threads pinned to a range of a workspace file. The
// records, their JSON forms, the rules every field meets and the readers of
// stored rows. The store keeps no source text: an anchor holds the file's
// revision, the range and fingerprints that the user interface computes.

#include "common/json/record.h"

#include "common/result.h"
#include "storage/storage_error.h"
#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;

// Where a thread sits. Members are declared in the order of the anchor's JSON
// keys, which is also the order of its array form.
struct CommentAnchor {
    std::string after_fingerprint;
    std::uint32_t after_line_count = 0;
    std::string base_revision;
    std::string before_fingerprint;
    std::uint32_t before_line_count = 0;
    std::uint32_t end_column = 0;
    std::uint32_t end_line = 0;
    std::string relative_path;
    std::string selected_fingerprint;
    std::string selected_signature;
    std::uint32_t selected_line_count = 0;
    std::uint32_t start_column = 0;
    std::uint32_t start_line = 0;
    bool truncated = false;

    friend bool operator==(const CommentAnchor&, const CommentAnchor&) = default;
};
BOOST_DESCRIBE_STRUCT(CommentAnchor, (),
                      (after_fingerprint, after_line_count, base_revision, before_fingerprint, before_line_count,
                       end_column, end_line, relative_path, selected_fingerprint, selected_signature,
                       selected_line_count, start_column, start_line, truncated))

template <>
struct RecordTraits<CommentAnchor> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct WorkspaceFileCommentMessage {
    std::string author;
    std::string body;
    std::string created_at;
    std::string id;
    std::int64_t sequence = 0;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileCommentMessage, (), (author, body, created_at, id, sequence, thread_id))

// Members in the order of the thread's JSON keys.
struct WorkspaceFileCommentThread {
    CommentAnchor anchor;
    std::string anchor_state;
    std::string confidence;
    std::string created_at;
    std::string id;
    std::vector<WorkspaceFileCommentMessage> messages;
    std::string relative_path;
    std::string status;
    std::string updated_at;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileCommentThread, (),
                      (anchor, anchor_state, confidence, created_at, id, messages, relative_path, status, updated_at,
                       workspace_id))

inline constexpr std::size_t MAX_COMMENT_MESSAGES = 500;
inline constexpr std::size_t MAX_ANCHOR_JSON_BYTES = 12'288;

// The closed sets, compared exactly.
bool is_comment_status(std::string_view text);        // "open", "resolved"
bool is_comment_anchor_state(std::string_view text);  // "active", "stale", "ambiguous"
bool is_comment_confidence(std::string_view text);    // "exact", "high", "medium", "low", "none"
bool is_comment_author(std::string_view text);        // "user", "assistant", "system"

// Each rule fails with the store's Validation error and no detail.
// Backslashes become slashes; no leading slash, no drive-like "x:" start, no
// empty, "." or ".." part; 1 to 4,096 bytes without control characters.
Result<std::string, StorageError> normalize_comment_relative_path(std::string_view path);
// CR LF and lone CR become LF; not blank; at most 8,192 bytes after that;
// only tabs, line feeds and non-control characters.
Result<std::string, StorageError> normalize_comment_body(std::string_view body);
// Ids and timestamps as sent: 1 to 128 bytes without control characters.
Result<void, StorageError> check_comment_token(std::string_view text);
// 1 to 200 bytes; no "/", "\" or control characters.
Result<void, StorageError> check_comment_workspace_id(std::string_view id);
Result<void, StorageError> validate_comment_anchor(const CommentAnchor& anchor);
// The anchor checked and written as compact JSON, at most 12,288 bytes.
Result<std::string, StorageError> comment_anchor_to_json(const CommentAnchor& anchor);
// True when the text parses as a UUID in any of its usual forms.
bool is_comment_id(std::string_view text);

// A thread row's nine columns, in the order of the statements' column list.
struct CommentThreadRow {
    std::string id;
    std::string workspace_id;
    std::string relative_path;
    std::string status;
    std::string anchor_state;
    std::string confidence;
    std::string anchor_json;
    std::string created_at;
    std::string updated_at;
};

inline constexpr const char* COMMENT_THREAD_COLUMNS =
    "id, workspace_id, relative_path, status, anchor_state, confidence, anchor_json, created_at, updated_at";

// The stored row as a thread without messages. A row that breaks any rule
// fails the read; nothing is repaired or skipped.
Result<WorkspaceFileCommentThread, StorageError> decode_comment_thread_row(const CommentThreadRow& row);
// The thread's messages in ascending sequence, at most 500; one broken row
// fails the whole read.
Result<std::vector<WorkspaceFileCommentMessage>, StorageError> load_comment_messages(Connection& connection,
                                                                                     std::string_view thread_id);

// The next concurrency token: at least one millisecond past `previous`, or
// `now` when that is later; written in UTC with three fraction digits.
Result<std::string, StorageError> next_comment_updated_at(std::string_view previous, std::string_view now);
std::string write_comment_thread_json(const WorkspaceFileCommentThread& thread);

}  // namespace qm

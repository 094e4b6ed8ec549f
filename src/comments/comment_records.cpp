/*
 * Checks and normalizes the parts of a file comment thread, converts anchors to and from their
 * stored JSON, and loads a thread's messages. The small helpers feed the public checks, and those
 * guard both directions: an anchor passes validate_comment_anchor before it is written and again
 * after it is read, so stored rows meet the same limits as new input. Failed checks in the
 * functions that return a Result give the same validation error, which does not say which field
 * was wrong.
 */
#include "comments/comment_records.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

namespace qm {

namespace {

Result<void, StorageError> invalid() { return tl::unexpected(StorageError::validation()); }

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set)
{
    return std::find(set.begin(), set.end(), text) != set.end();
}

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner. Empty text is
// refused.
bool is_plain_text(std::string_view text, std::size_t max_bytes)
{
    return !text.empty() && text.size() <= max_bytes && has_no_control_characters(text);
}

// Tabs and line feeds are the only control characters a body may hold.
bool body_characters_allowed(std::string_view body)
{
    std::size_t start = 0;
    // Cuts the body at each tab and line feed and checks the pieces between them: "a\tb" is
    // checked as "a" and then "b". A body that ends in a line feed leaves start equal to the size,
    // where substr still gives a valid empty piece.
    while (start <= body.size()) {
        auto end = body.find_first_of("\t\n", start);
        auto piece = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!has_no_control_characters(piece))
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool in_range(std::uint32_t value, std::uint32_t lo, std::uint32_t hi) { return value >= lo && value <= hi; }

// The keys of the top-level object of a JSON text that already parsed, in
// document order with repeats kept (the parser keeps only the last of a
// repeated key). Empty when the text is not an object.
std::vector<std::string> top_level_keys(std::string_view text)
{
    std::vector<std::string> keys;
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string.
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            // Only strings in key position at depth 1 count: {"a":{"b":1},"c":2} gives "a" and
            // "c".
            if (depth == 1 && expect_key) {
                boost::system::error_code ec;
                auto key = boost::json::parse(text.substr(i, end + 1 - i), ec);
                if (!ec && key.is_string())
                    keys.emplace_back(key.get_string().c_str(), key.get_string().size());
                expect_key = false;
            }
            // Jumps to the closing quote, so braces and commas inside strings never change the
            // depth or the expected key.
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return keys;
}

}  // namespace

bool is_comment_status(std::string_view text)
{
    return is_one_of(text, std::array<std::string_view, 2>{"open", "resolved"});
}

bool is_comment_anchor_state(std::string_view text)
{
    return is_one_of(text, std::array<std::string_view, 3>{"active", "stale", "ambiguous"});
}

bool is_comment_confidence(std::string_view text)
{
    return is_one_of(text, std::array<std::string_view, 5>{"exact", "high", "medium", "low", "none"});
}

bool is_comment_author(std::string_view text)
{
    return is_one_of(text, std::array<std::string_view, 3>{"user", "assistant", "system"});
}

bool is_comment_id(std::string_view text) { return parse_uuid(text).has_value(); }

// Returns the path with forward slashes, "src\a.cpp" becoming "src/a.cpp", or an error if it is
// not a plain relative path.
Result<std::string, StorageError> normalize_comment_relative_path(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || path.find('\0') != std::string_view::npos ||
        !has_no_control_characters(path))
        return tl::unexpected(StorageError::validation());
    std::string normalized(path);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    // Refuses rooted paths and drive prefixes such as "C:". This runs after the backslashes are
    // replaced, so "\a" is caught as well.
    if (normalized.front() == '/' || (normalized.size() > 1 && normalized[1] == ':'))
        return tl::unexpected(StorageError::validation());
    std::string_view rest = normalized;
    while (true) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        // Nothing is collapsed or resolved: "a//b", "a/" and "a/../b" are refused, the first two
        // for an empty part.
        if (part.empty() || part == "." || part == "..")
            return tl::unexpected(StorageError::validation());
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return normalized;
}

// Brings line ends to a single line feed, so "a\r\nb\rc" becomes "a\nb\nc".
Result<std::string, StorageError> normalize_comment_body(std::string_view body)
{
    std::string normalized;
    normalized.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            normalized.push_back('\n');
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
        } else {
            normalized.push_back(body[i]);
        }
    }
    // Sizes are taken after the line ends are converted, so "\r\n" costs one byte of the 8192.
    // Trimming only serves to refuse a blank body; the returned text keeps its outer whitespace.
    if (trim(normalized).empty() || normalized.size() > 8192 || normalized.find('\0') != std::string::npos ||
        !body_characters_allowed(normalized))
        return tl::unexpected(StorageError::validation());
    return normalized;
}

Result<void, StorageError> check_comment_token(std::string_view text)
{
    if (!is_plain_text(text, 128))
        return invalid();
    return {};
}

Result<void, StorageError> check_comment_workspace_id(std::string_view id)
{
    // Without either slash the id cannot span several path segments.
    if (!is_plain_text(id, 200) || id.find_first_of("/\\") != std::string_view::npos)
        return invalid();
    return {};
}

Result<void, StorageError> validate_comment_anchor(const CommentAnchor& anchor)
{
    // The normalized path is only tested and then dropped; the anchor keeps its own spelling.
    if (!normalize_comment_relative_path(anchor.relative_path))
        return invalid();
    for (const auto* text :
         {&anchor.base_revision, &anchor.before_fingerprint, &anchor.selected_fingerprint, &anchor.after_fingerprint})
        if (!is_plain_text(*text, 256))
            return invalid();
    if (!is_plain_text(anchor.selected_signature, 128))
        return invalid();
    // The context before and after may be empty, up to three lines each, but the selection needs
    // at least one line.
    if (anchor.before_line_count > 3 || anchor.after_line_count > 3 || !in_range(anchor.selected_line_count, 1, 80))
        return invalid();
    for (auto value : {anchor.start_line, anchor.end_line, anchor.start_column, anchor.end_column})
        if (!in_range(value, 1, 1'000'000))
            return invalid();
    // The end may equal the start but not come before it. Columns are compared only on a shared
    // line: 5:10 to 6:1 passes, 5:10 to 5:9 does not.
    if (anchor.start_line > anchor.end_line ||
        (anchor.start_line == anchor.end_line && anchor.start_column > anchor.end_column))
        return invalid();
    return {};
}

Result<std::string, StorageError> comment_anchor_to_json(const CommentAnchor& anchor)
{
    TRY(validate_comment_anchor(anchor));
    auto text = to_json_text(record::write(anchor));
    // The same limit is applied on reading, so an anchor too long to be read back is never
    // returned for storing.
    if (text.size() > MAX_ANCHOR_JSON_BYTES)
        return tl::unexpected(StorageError::validation());
    return text;
}

Result<WorkspaceFileCommentThread, StorageError> decode_comment_thread_row(const CommentThreadRow& row)
{
    // Checked before parsing, so oversized text costs no parse.
    if (row.anchor_json.size() > MAX_ANCHOR_JSON_BYTES)
        return tl::unexpected(StorageError::validation());
    boost::system::error_code ec;
    auto parsed = boost::json::parse(row.anchor_json, ec);
    if (ec || !parsed.is_object())
        return tl::unexpected(StorageError::validation());
    // The parser keeps only the last of a repeated key, so the keys are
    // counted in the text itself: exactly the fourteen, each once.
    auto keys = top_level_keys(row.anchor_json);
    std::set<std::string> distinct(keys.begin(), keys.end());
    // Both counts are needed: fourteen keys with one repeated pass the first but leave thirteen
    // distinct.
    if (keys.size() != 14 || distinct.size() != 14)
        return tl::unexpected(StorageError::validation());
    auto anchor = record::read<CommentAnchor>(parsed);
    if (!anchor)
        return tl::unexpected(StorageError::validation());
    TRY(validate_comment_anchor(*anchor));
    // One bad column refuses the whole row. The checks that return a Result are used only for
    // success or failure, and the row's text is copied below as stored.
    if (!is_comment_id(row.id) || !check_comment_workspace_id(row.workspace_id) ||
        !normalize_comment_relative_path(row.relative_path) || !is_comment_status(row.status) ||
        !is_comment_anchor_state(row.anchor_state) || !is_comment_confidence(row.confidence))
        return tl::unexpected(StorageError::validation());

    WorkspaceFileCommentThread thread;
    thread.anchor = std::move(*anchor);
    thread.anchor_state = row.anchor_state;
    thread.confidence = row.confidence;
    thread.created_at = row.created_at;
    thread.id = row.id;
    thread.relative_path = row.relative_path;
    thread.status = row.status;
    thread.updated_at = row.updated_at;
    thread.workspace_id = row.workspace_id;
    return thread;
}

Result<std::vector<WorkspaceFileCommentMessage>, StorageError> load_comment_messages(Connection& connection,
                                                                                     std::string_view thread_id)
{
    // Built once, on the first call; the text then stays the same, which lets the cached statement
    // be found again. With ascending order, the limit keeps the earliest messages.
    static const std::string sql = "SELECT id, thread_id, sequence, author, body, created_at FROM "
                                   "workspace_file_comment_messages WHERE thread_id = ? ORDER BY sequence ASC LIMIT " +
                                   std::to_string(MAX_COMMENT_MESSAGES);
    auto statement = TRY(connection.prepare_cached(sql));
    // Parameters count from 1, while the columns read below count from 0 in the order of the
    // SELECT.
    statement.bind(1, thread_id);
    std::vector<WorkspaceFileCommentMessage> messages;
    while (TRY(statement.step())) {
        WorkspaceFileCommentMessage message;
        message.id = TRY(statement.text(0));
        message.thread_id = TRY(statement.text(1));
        message.sequence = TRY(statement.int64(2));
        message.author = TRY(statement.text(3));
        message.body = TRY(statement.text(4));
        message.created_at = TRY(statement.text(5));
        // A single invalid message fails the load, so the caller never gets a list with silent
        // gaps.
        if (!is_comment_id(message.id) || !is_comment_id(message.thread_id) || !is_comment_author(message.author) ||
            !normalize_comment_body(message.body) || !check_comment_token(message.created_at) || message.sequence < 0)
            return tl::unexpected(StorageError::validation());
        messages.push_back(std::move(message));
    }
    return messages;
}

// Gives a time later than the previous one even if the clock stood still or went back. With
// previous at .500 s, a now of .200 gives .501, and a now of .900 in the same second stays .900.
Result<std::string, StorageError> next_comment_updated_at(std::string_view previous, std::string_view now)
{
    auto before = parse_rfc3339(previous);
    auto current = parse_rfc3339(now);
    if (!before || !current)
        return tl::unexpected(StorageError::validation());
    // One millisecond is the smallest step that the format below can show; a finer one could
    // vanish in the text.
    auto candidate = before->time + std::chrono::milliseconds(1);
    auto next = current->time < candidate ? candidate : current->time;
    return format_rfc3339(next, FractionDigits::Milliseconds);
}

std::string write_comment_thread_json(const WorkspaceFileCommentThread& thread)
{
    return to_json_text(record::write(thread));
}

}  // namespace qm

#pragma once
// Shaping of feature results: a server's raw answer becomes a small, bounded
// value of our own, with file URIs made relative to the workspace.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::lsp {

struct LspPosition {
    std::uint32_t character = 0;
    std::uint32_t line = 0;
};

struct LspRange {
    LspPosition end;
    LspPosition start;
};

inline constexpr std::uint32_t MAX_POSITION = 1'000'000;

// "LSP position is out of bounds" beyond line or character 1,000,000.
Result<void, std::string> validate_lsp_position(const LspPosition& position);
// Both ends in bounds, then start not after end ("LSP range is invalid").
Result<void, std::string> validate_lsp_range(const LspRange& range);

// One edit of a document as the protocol gives it: the range (UTF-16 code
// units within lines that end at \n, \r\n or \r) replaced by `text`.
struct LspTextChange {
    LspRange range;
    std::string text;
};

// `text` after `changes`, each taken against the text the earlier ones left.
// A character past its line's end is the line's end, as the protocol says; a
// line past the last one, or a position inside a character that takes two
// code units, is refused ("LSP change range is outside the document").
Result<std::string, std::string> apply_lsp_text_changes(std::string text, const std::vector<LspTextChange>& changes);

boost::json::value lsp_position_to_json(const LspPosition& position);
boost::json::value lsp_range_to_json(const LspRange& range);

std::optional<std::string> lsp_markup_text(const boost::json::value& value);
std::optional<LspPosition> read_lsp_position(const boost::json::value& value);
std::optional<LspRange> read_lsp_range(const boost::json::value& value);

struct ShapedResult {
    boost::json::value value;
    bool truncated = false;
};

// The shaped result of `feature` ("hover", "completion", "definition",
// "references", "rename", "formatting", "code-actions"), or a failure text.
Result<ShapedResult, std::string> shape_lsp_feature_result(std::string_view feature, const boost::json::value& raw,
                                                           const std::filesystem::path& workspace_root);

}  // namespace qm::lsp

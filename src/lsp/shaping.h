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

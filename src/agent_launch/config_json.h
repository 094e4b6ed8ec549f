#pragma once
// The text forms of configuration handed to agent programs: JSON with its
// object members in ascending key order (compact, or pretty-printed for
// files), JSON string literals that also serve as TOML values, and TOML
// inline tables.

#include "common/json/json_text.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// No generated configuration text (argument, variable or file) is longer.
inline constexpr std::size_t MAX_CONFIG_TEXT = 32'768;

// Compact JSON, keys sorted at every level; none when over 32,768 bytes.
std::optional<std::string> config_json_text(const boost::json::value& value);

// Two-space indentation, keys sorted at every level, no final line break.
std::string pretty_config_json(const boost::json::value& value);

// `text` as a JSON string literal.
std::string quote_config_string(std::string_view text);
// Each text quoted, joined by ",".
std::string quote_config_strings(const std::vector<std::string>& texts);

// {NAME="value",…} in ascending name order.
std::string toml_inline_env_table(const std::map<std::string, std::string>& variables);

}  // namespace qm

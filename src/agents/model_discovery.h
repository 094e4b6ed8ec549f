#pragma once
// Which models an installed agent program offers: a short conversation with
// the program's machine interface (Codex, Claude Code, GitHub Copilot CLI,
// Cline CLI), else a listing command whose text is parsed, else a catalogue
// without models whose sentence tells the user what to do. Trouble with the
// program is never an error: it ends in the catalogue without models.

#include "agents/agent_command.h"
#include "agents/agent_kind.h"
#include "agents/agent_kind_record.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class ModelCatalogSource { cli, manual };
BOOST_DESCRIBE_ENUM(ModelCatalogSource, cli, manual)
enum class ModelCatalogState { ready, manual, unavailable };
BOOST_DESCRIBE_ENUM(ModelCatalogState, ready, manual, unavailable)

struct ModelCatalog {
    AgentKind agent = AgentKind::codex;
    std::string detail;
    std::vector<std::string> models;
    std::string refreshed_at;
    ModelCatalogSource source = ModelCatalogSource::manual;
    ModelCatalogState state = ModelCatalogState::manual;
};
BOOST_DESCRIBE_STRUCT(ModelCatalog, (), (agent, detail, models, refreshed_at, source, state))

inline constexpr std::size_t MAX_MODELS = 4096;
inline constexpr std::chrono::seconds MODEL_LISTING_TIMEOUT{30};
inline constexpr std::size_t MODEL_LISTING_CAPTURE_LIMIT = 4 * 1024 * 1024;

// Runs a listing command to completion (NO_COLOR=1, 30 s, 4 MiB per stream);
// its standard output only when it exited with 0 and nothing was cut.
std::optional<std::string> run_model_listing_command(const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& directory);

// Trimmed, 1 to 200 bytes, no white space and no control character.
bool is_valid_model_id(std::string_view text);
// Trimmed, valid, first occurrence only, at most 4,096.
std::vector<std::string> normalize_model_ids(const std::vector<std::string>& candidates);
// The `key` strings of the first 4,096 objects of an array that are not
// "hidden"; with `provider_prefix` each is "<provider>/<key>".
std::vector<std::string> collect_model_ids(const boost::json::value& items, std::string_view key, bool provider_prefix);
// Claude Code's model entries: "default" dropped; a value with "[" kept as
// it is, else its resolved model when it has one.
std::vector<std::string> claude_model_ids(const boost::json::value& items);
std::string strip_terminal_escapes(std::string_view text);

// The candidates of a listing command's output for `agent` (output already
// stripped of escapes, split into lines).
std::vector<std::string> parse_model_listing(AgentKind agent, const std::vector<std::string>& lines);

// The probe and listing steps for an agent whose program was (or was not)
// found, run in `directory`; `probe_deadline` bounds a conversation.
ModelCatalog discover_agent_models(AgentKind agent, const std::optional<std::string>& executable,
                                   const std::filesystem::path& directory, bool refresh, std::string refreshed_at,
                                   std::chrono::milliseconds probe_deadline = std::chrono::seconds(25));

}  // namespace qm

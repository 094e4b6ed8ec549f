#pragma once
// The personal-agent store: one folder per agent under `<data>/agents`, its
// settings record, identifiers, the rule for required texts, the file
// primitives of the whole service (settings reader, atomic settings writer,
// JSON-lines appender, chat message record), and list, load, save and
// archive. Every failure is a sentence for the user.
//
// Folders are made 0700 and files 0600: an agent's settings, chat and
// provider secrets are the user's alone.

#include "common/json/json_member.h"
#include "common/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class AgentService;
struct AgentEnvironment;

using AgentResult = Result<boost::json::value, std::string>;

inline constexpr std::size_t MAX_SETTINGS_BYTES = 256'000;
inline constexpr std::string_view INITIAL_MEMORY =
    "# Memory\n\nKeep useful preferences, decisions, and ongoing work here.\n";
inline constexpr std::string_view AGENT_ID_INVALID = "The agent identifier is invalid.";

// The canonical lowercase hyphenated text of a version-4 UUID given in any of
// the four textual forms.
Result<std::string, std::string> parse_agent_id(std::string_view text);

// The trimmed text under `key` (the empty text when not a string) when it
// holds 1 to `max` bytes and no NUL; else "Enter a valid {key} (up to {max}
// characters).".
Result<std::string, std::string> read_text_field(const boost::json::object& object, std::string_view key,
                                                 std::size_t max);

// Now, in UTC, RFC 3339 with "+00:00" and as few fraction digits as exact.
std::string agent_timestamp();

// Folders made with every missing parent, each new one 0700.
bool make_private_folders(const std::filesystem::path& folder);

Result<boost::json::value, std::string> read_settings_file(const std::filesystem::path& path);
// Indented JSON, keys sorted, at most 256,000 bytes, through a temporary
// file that is flushed and renamed over the target (the folder flushed too).
Result<void, std::string> write_settings_atomically(const std::filesystem::path& path, const boost::json::value& value);
// One compact line, flushed to stable storage.
Result<void, std::string> append_json_line(const std::filesystem::path& path, const boost::json::value& value);

// A chat record: fresh id, role, text, createdAt, and the author's id and
// name (null without an author).
boost::json::object new_chat_message(std::string_view role, std::string_view text, const boost::json::object* author);

Result<std::filesystem::path, std::string> agent_folder_path(const std::filesystem::path& data_directory,
                                                             std::string_view id);
// The stored record; "This agent is archived." for an archived one.
Result<boost::json::value, std::string> load_agent_settings(const std::filesystem::path& data_directory,
                                                            std::string_view id);

// The record with its live `status` and `progress`.
boost::json::value agent_list_entry(AgentService& service, boost::json::value record);
Result<boost::json::array, std::string> list_agent_folders(AgentService& service,
                                                           const std::filesystem::path& data_directory);

// The 18 ordered checks and writes of a save (`draft`, optional `id`).
AgentResult save_agent(AgentService& service, const AgentEnvironment& environment, const boost::json::object& request);
// Marks the agent archived; reply null.
AgentResult archive_agent(AgentService& service, const std::filesystem::path& data_directory,
                          const boost::json::object& request);

}  // namespace qm

#pragma once
// Skills handed to agent programs: SKILL.md files in one folder per skill,
// and the skills folder added to a JSON configuration.

#include "common/command_error.h"
#include "common/result.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct SkillFile {
    std::string slug;
    std::string content;
    // The stored name and description, for the front matter.
    std::string name;
    std::string description;
};

// Agents that read skill folders (OpenCode, Kilo Code, Pi, Amp, Cline) skip a
// SKILL.md without YAML front matter holding `name` and `description`: the
// text with front matter added, or with the missing keys added to its own.
// `name` is the slug, which the agents require to match the folder's name;
// the description is the stored one (else the stored name, else the slug),
// at most 1,024 bytes.
std::string skill_markdown_with_front_matter(const SkillFile& skill);

// 1 to 64 bytes of lower-case ASCII letters and digits in "-"-separated,
// non-empty parts.
bool is_valid_skill_slug(std::string_view slug);

// Replaces `directory` with one folder per skill holding its SKILL.md (with
// front matter); folders 0700, files 0600. A link found at `directory` is
// removed itself, never followed.
// INVALID_TERMINAL_REQUEST for a bad slug or an empty text (skills written
// before stay); TERMINAL_OPERATION_FAILED when the files cannot be written.
Result<void, CommandError> write_skill_files(const std::filesystem::path& directory,
                                             const std::vector<SkillFile>& skills);

// Adds `directory` to `skills.paths` of a configuration object (or to
// `skills` itself when that is a list), once. TERMINAL_OPERATION_FAILED for
// any other shape.
Result<void, CommandError> merge_skill_paths_setting(boost::json::value& configuration,
                                                     const std::filesystem::path& directory);

// None for no text, the value for JSON, TERMINAL_OPERATION_FAILED otherwise.
Result<std::optional<boost::json::value>, CommandError> parse_json_or_terminal_error(
    const std::optional<std::string>& text);

}  // namespace qm

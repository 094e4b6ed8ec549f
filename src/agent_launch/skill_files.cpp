/*
 * Writes skills to disk as SKILL.md files, each in a private folder named by its slug, and
 * registers a skills folder in a JSON configuration. write_skill_files empties the target before
 * it writes, so after a success the folder holds the given skills and nothing older; a failure
 * midway leaves what was written up to then. For the configuration, parse_json_or_terminal_error
 * turns text into a value and merge_skill_paths_setting edits such a value in place.
 */
#include "agent_launch/skill_files.h"

#include "common/command_error.h"
#include "common/text_characters.h"

#include <boost/json.hpp>

#include "agent_launch/config_json.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "terminals/terminal_errors.h"

#include <sys/stat.h>

#include <fstream>

namespace qm {

namespace fs = std::filesystem;

// The slug becomes a folder name, and without dots or slashes it cannot point outside its parent.
// "pdf-tools2" passes; "-pdf", "pdf--x" and "PDF" do not.
bool is_valid_skill_slug(std::string_view slug)
{
    if (slug.empty() || slug.size() > 64 || slug.front() == '-' || slug.back() == '-' ||
        slug.find("--") != std::string_view::npos)
        return false;
    for (char c : slug)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

namespace {

constexpr std::size_t MAX_SKILL_DESCRIPTION = 1'024;

// The first `limit` bytes, not splitting a UTF-8 sequence.
std::string cut_text(std::string_view text, std::size_t limit) { return std::string(utf8_prefix(text, limit)); }

std::string one_line(std::string_view text)
{
    std::string line;
    // Each break or tab becomes one space, so "a\r\nb" gives two spaces between the letters.
    // Without this a description could spill over into further front matter lines.
    for (char c : trim(text))
        line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    return line;
}

// The keys at the top level of a front matter block.
bool front_matter_has(std::string_view block, std::string_view key)
{
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find('\n', start);
        auto line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The key has to start the line and be followed at once by a colon: "name: x" counts for
        // "name", while an indented "  name: x" or "names: x" does not.
        if (line.starts_with(key) && line.substr(key.size()).starts_with(':'))
            return true;
        // Without this stop, end + 1 would wrap to 0 on a last line without a line break and the
        // loop would start over.
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

// Makes `path` a fresh, empty, private folder. A link there is removed
// itself; only a real folder is emptied.
bool replace_folder(const fs::path& path)
{
    std::error_code error;
    // Looks at the link itself and not its target, so the branch below removes the link and leaves
    // the folder it points to alone.
    auto status = fs::symlink_status(path, error);
    if (!error && fs::is_symlink(status)) {
        if (!fs::remove(path, error))
            return false;
    } else if (!error && fs::exists(status)) {
        if (fs::is_directory(status))
            fs::remove_all(path, error);
        else
            fs::remove(path, error);
        if (error)
            return false;
    }
    fs::create_directories(path, error);
    if (error)
        return false;
    // Set explicitly, because create_directories takes its mode from the umask and leaves an
    // existing folder's mode as it is.
    return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::string skill_markdown_with_front_matter(const SkillFile& skill)
{
    std::string description = one_line(skill.description);
    if (description.empty())
        description = one_line(skill.name);
    if (description.empty())
        description = skill.slug;
    // Cut before quoting, so escapes added by the quoting do not count towards the limit.
    description = cut_text(description, MAX_SKILL_DESCRIPTION);
    const std::string name_line = "name: " + quote_config_string(skill.slug) + "\n";
    const std::string description_line = "description: " + quote_config_string(description) + "\n";

    std::string_view content = skill.content;
    std::size_t opening = content.starts_with("---\n") ? 4 : content.starts_with("---\r\n") ? 5 : 0;
    if (opening) {
        // The search starts at the line break that ends the opening line, so an empty block is
        // found too: in "---\n---" opening is 4, the match is at 3 and the block has 3 + 1 - 4 = 0
        // bytes.
        auto closing = content.find("\n---", opening - 1);
        if (closing != std::string_view::npos) {
            auto block = content.substr(opening, closing + 1 - opening);
            std::string added;
            if (!front_matter_has(block, "name"))
                added += name_line;
            if (!front_matter_has(block, "description"))
                added += description_line;
            // Missing keys go right behind the opening line; keys the skill brings itself are
            // kept, even when they differ from its slug or description.
            return std::string(content.substr(0, opening)) + added + std::string(content.substr(opening));
        }
    }
    // Also reached when an opening line has no closing one; the whole content then follows the new
    // block as text.
    return "---\n" + name_line + description_line + "---\n\n" + std::string(content);
}

Result<void, CommandError> write_skill_files(const fs::path& directory, const std::vector<SkillFile>& skills)
{
    if (!replace_folder(directory))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    for (const auto& skill : skills) {
        // Checked skill by skill after the folder was emptied, so a refused skill stops the loop
        // with the earlier ones already written.
        if (!is_valid_skill_slug(skill.slug) || skill.content.empty())
            return tl::unexpected(INVALID_TERMINAL_REQUEST);
        auto folder = directory / skill.slug;
        std::error_code error;
        // A folder that already exists is no error here, so a repeated slug gets past this step.
        fs::create_directory(folder, error);
        if (error || ::chmod(folder.c_str(), 0700) != 0)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        if (!write_file_atomically(folder / "SKILL.md", skill_markdown_with_front_matter(skill), 0600))
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    return {};
}

Result<void, CommandError> merge_skill_paths_setting(boost::json::value& configuration, const fs::path& directory)
{
    auto* object = configuration.if_object();
    if (!object)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    if (!object->contains("skills"))
        (*object)["skills"] = boost::json::object{{"paths", boost::json::array{}}, {"urls", boost::json::array{}}};
    // Two shapes are accepted: an object with a "paths" array, which is added when absent, and a
    // bare array of paths. Anything else is a failure, not overwritten.
    auto& skills = (*object)["skills"];
    boost::json::array* paths = nullptr;
    if (auto* settings = skills.if_object()) {
        if (!settings->contains("paths"))
            (*settings)["paths"] = boost::json::array{};
        paths = (*settings)["paths"].if_array();
    } else {
        paths = skills.if_array();
    }
    if (!paths)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    const auto path = directory.string();
    // Makes the merge repeatable: a path that is already listed is not added a second time.
    for (const auto& item : *paths)
        if (item.is_string() && item.get_string() == path)
            return {};
    paths->emplace_back(path);
    return {};
}

Result<std::optional<boost::json::value>, CommandError> parse_json_or_terminal_error(
    const std::optional<std::string>& text)
{
    // No text is a success without a value, which differs from the text "null", a success that
    // holds a JSON null.
    if (!text)
        return std::optional<boost::json::value>{};
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return std::optional<boost::json::value>(std::move(value));
}

}  // namespace qm

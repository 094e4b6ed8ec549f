/*
 * Writes skills as folders with a SKILL.md each, and adds a folder to the skill paths of a JSON
 * configuration. The parser turns optional text into the kind of value the merge edits in place.
 * The steps share no state, and failures come back as command errors.
 */
#include "agents/launch/skill_files.h"

#include "terminals/terminal_errors.h"

#include <boost/json.hpp>

#include <fstream>

namespace qm {

namespace fs = std::filesystem;

// Allows no slash, dot or upper case, so a slug is always a single folder name. "pdf-2" passes;
// "-pdf", "pdf--2" and "Pdf" do not.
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

Result<void, CommandError> write_skill_files(const fs::path& directory, const std::vector<SkillFile>& skills)
{
    std::error_code error;
    // The whole directory is replaced, so skills from an earlier call do not linger. It must hold
    // nothing else worth keeping.
    if (fs::exists(directory, error))
        fs::remove_all(directory, error);
    // The comma operator ignores the returned bool and tests the error alone.
    if (error || (fs::create_directories(directory, error), error))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    for (const auto& skill : skills) {
        // Checked skill by skill: those before a refused one are already on disk.
        if (!is_valid_skill_slug(skill.slug) || skill.content.empty())
            return tl::unexpected(INVALID_TERMINAL_REQUEST);
        auto folder = directory / skill.slug;
        fs::create_directories(folder, error);
        if (error)
            return tl::unexpected(TERMINAL_OPERATION_FAILED);
        std::ofstream out(folder / "SKILL.md", std::ios::binary | std::ios::trunc);
        out << skill.content;
        // A failed open or write leaves the stream in a failed state, so this one test covers all
        // three steps.
        if (!out.flush())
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
    auto& skills = (*object)["skills"];
    boost::json::array* paths = nullptr;
    // Two shapes are accepted: an object with a "paths" array, or a plain array of paths. Anything
    // else is refused unchanged.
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
    // Makes a repeated merge harmless: the path is not added twice.
    for (const auto& item : *paths)
        if (item.is_string() && item.get_string() == path)
            return {};
    paths->emplace_back(path);
    return {};
}

Result<std::optional<boost::json::value>, CommandError> parse_json_or_terminal_error(
    const std::optional<std::string>& text)
{
    // Absent text is a success without a value, distinct from the text "null", which gives a JSON
    // null.
    if (!text)
        return std::optional<boost::json::value>{};
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return std::optional<boost::json::value>(std::move(value));
}

}  // namespace qm

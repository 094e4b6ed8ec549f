/*
 * Ranks the folders a run touched or mentioned and searches them for something to preview. Changed
 * paths and free text are first checked against size limits, then turned into candidate folders
 * with hit counts. Both searches walk that ranked list: one looks for a package script and builds
 * a shell command, the other looks for an HTML file. Paths are checked twice, first as text and
 * then, once symbolic links are resolved, against the canonical root. No state is kept between
 * calls.
 */
#include "previews/run_preview_detection.h"

#include "common/ascii.h"
#include "common/file_stream.h"
#include "common/path_prefix.h"
#include "common/text.h"
#include "common/text_pieces.h"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_CHANGED_PATHS = 2048;
constexpr std::size_t LONGEST_CHANGED_PATH = 4096;
constexpr std::size_t LONGEST_TEXT = 65'536;
// Counts distinct folders, parents included. The root is added later, outside this cap.
constexpr std::size_t MAX_CANDIDATES = 512;
constexpr std::size_t LONGEST_DIR = 4096;
constexpr std::size_t LONGEST_MANIFEST = 1'048'576;
constexpr std::size_t LONGEST_COMMAND = 8192;
// The order is the preference: a folder with both "start" and "dev" is run with "dev".
constexpr std::string_view SCRIPT_NAMES[] = {"dev", "start", "preview"};

struct Candidate {
    std::string dir;
    unsigned hits = 0;
    std::size_t depth = 0;
};

struct PackageManifest {
    std::optional<std::string> package_manager;
    std::map<std::string, std::string> scripts;
};

std::string with_forward_slashes(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Empty parts do not count, so "apps/web" and "apps//web" both have depth 2 and the root "" has 0.
std::size_t depth_of(std::string_view dir)
{
    std::size_t depth = 0;
    for (auto part : split_text(dir, '/'))
        depth += part.empty() ? 0 : 1;
    return depth;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<fs::path> canonical_preview_root(std::string_view root)
{
    if (root.empty())
        return std::nullopt;
    std::error_code error;
    // Later prefix tests compare canonical paths with this one, so the root must have its own
    // links resolved too; otherwise a linked root would reject its own files. A root that does not
    // exist fails here.
    fs::path canonical = fs::canonical(fs::path(std::string(root)), error);
    if (error || !fs::is_directory(canonical, error) || error)
        return std::nullopt;
    return canonical;
}

// Works on the text of the path only and follows no links. Callers must therefore canonicalise
// what they open below this folder and test it against the root again, as read_package_manifest
// and is_regular_file_within do.
std::optional<fs::path> resolve_preview_dir(const fs::path& root, std::string_view dir)
{
    if (!is_safe_preview_dir(dir))
        return std::nullopt;
    fs::path path = root;
    // Named, so that it outlives the loop over the parts that view it.
    const std::string slashed = with_forward_slashes(dir);
    for (auto part : split_text(slashed, '/'))
        if (!part.empty())
            path /= std::string(part);
    path /= ".";
    if (!path_has_prefix(root, path.lexically_normal()))
        return std::nullopt;
    return path;
}

bool is_regular_file_within(const fs::path& root, const fs::path& path)
{
    std::error_code error;
    // Resolving links before the prefix test refuses a link inside the worktree that leads out of
    // it. A missing file fails here as well.
    fs::path canonical = fs::canonical(path, error);
    if (error || !path_has_prefix(root, canonical))
        return false;
    return fs::is_regular_file(canonical, error) && !error;
}

// Gives nothing when the file is missing, too large, outside the root or not valid JSON. Valid
// JSON that is not an object gives an empty manifest instead, which offers no scripts.
std::optional<PackageManifest> read_package_manifest(const fs::path& root, std::string_view dir)
{
    auto folder = resolve_preview_dir(root, dir);
    if (!folder)
        return std::nullopt;
    std::error_code error;
    fs::path manifest = fs::canonical(*folder / "package.json", error);
    if (error || !path_has_prefix(root, manifest))
        return std::nullopt;
    struct stat status {};
    // Only regular files are opened, since reading from something like a pipe could block.
    if (::stat(manifest.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > LONGEST_MANIFEST)
        return std::nullopt;
    InputFileStream file(manifest);
    // One byte more than the limit is requested, so a file that grew after the size test is
    // noticed and refused instead of being cut off and parsed.
    std::string bytes(LONGEST_MANIFEST + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > LONGEST_MANIFEST)
        return std::nullopt;
    boost::system::error_code parse_error;
    auto value = boost::json::parse(bytes, parse_error);
    if (parse_error)
        return std::nullopt;
    PackageManifest parsed;
    const auto* object = value.if_object();
    if (!object)
        return parsed;
    if (const auto* manager = object->if_contains("packageManager"); manager && manager->is_string())
        parsed.package_manager = std::string(manager->as_string());
    // Scripts whose value is not a string are dropped one by one; the others remain usable.
    if (const auto* scripts = object->if_contains("scripts"); scripts && scripts->is_object())
        for (const auto& script : scripts->as_object())
            if (script.value().is_string())
                parsed.scripts[std::string(script.key())] = std::string(script.value().as_string());
    return parsed;
}

// Counts a folder and each of its parents. "apps/web/src" adds a hit to "apps/web/src", "apps/web"
// and "apps", so a parent shared by several changes outranks the folders below it.
void add_preview_candidate(std::vector<Candidate>& list, std::string_view text)
{
    std::string dir = with_forward_slashes(text);
    // Sentence punctuation and closing slashes are removed, so "apps/web/." and "apps/web" count
    // as the same folder.
    while (!dir.empty() && std::string_view(",.;:!?/").find(dir.back()) != std::string_view::npos)
        dir.pop_back();
    if (dir.empty() || !is_safe_preview_dir(dir))
        return;
    while (true) {
        auto found = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.dir == dir; });
        if (found != list.end()) {
            ++found->hits;
        } else {
            // At the cap a new folder ends the walk, while folders already listed can still gain
            // hits.
            if (list.size() >= MAX_CANDIDATES)
                return;
            list.push_back({dir, 1, depth_of(dir)});
        }
        auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        dir.resize(slash);
    }
}

bool is_word_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_path_character(char c) { return is_word_character(c) || c == '-' || c == '.' || c == '/'; }

std::string script_command(const std::optional<std::string>& package_manager, std::string_view script)
{
    std::string_view manager = package_manager ? std::string_view(*package_manager) : std::string_view();
    if (manager.size() > 3 && manager.starts_with("pnpm"))
        return "corepack pnpm " + std::string(script);
    if (manager.size() > 3 && manager.starts_with("yarn"))
        return "corepack yarn " + std::string(script);
    if (manager.starts_with("bun"))
        return "bun run " + std::string(script);
    if (script == "start")
        return "npm start";
    return "npm run " + std::string(script);
}

// A changed path that may be answered as a page: normalised, or none.
std::optional<std::string> page_path(std::string_view changed)
{
    std::string path = with_forward_slashes(changed);
    if (path.starts_with("./"))
        path.erase(0, 2);
    if (path.empty() || path.size() > LONGEST_CHANGED_PATH || has_nul(path) || path.starts_with('/'))
        return std::nullopt;
    auto parts = split_text(path, '/');
    // Strict where is_safe_preview_dir is lenient: empty and "." parts are refused too, so the
    // parent taken from this path can be compared with a candidate folder as plain text.
    for (auto part : parts)
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
    // Refuses a drive prefix such as "C:/site/a.html"; a colon in a later part is accepted.
    if (parts.front().find(':') != std::string_view::npos)
        return std::nullopt;
    // Lower case serves the suffix test only. The returned path keeps its spelling, which a
    // case-sensitive file system needs.
    std::string lowered = ascii_lower(path);
    if (lowered.size() < 5 || !lowered.ends_with(".html"))
        return std::nullopt;
    return path;
}

}  // namespace

bool preview_inputs_valid(const std::vector<std::string>& changed_paths, std::string_view text)
{
    if (changed_paths.size() > MAX_CHANGED_PATHS || text.size() > LONGEST_TEXT || has_nul(text))
        return false;
    for (const auto& path : changed_paths)
        if (path.size() > LONGEST_CHANGED_PATH || has_nul(path))
            return false;
    return true;
}

bool is_safe_preview_dir(std::string_view dir)
{
    // The empty folder stands for the root itself, so it is accepted. It also has to return before
    // parts.front() is read.
    if (dir.empty())
        return true;
    std::string unified = with_forward_slashes(dir);
    if (unified.size() > LONGEST_DIR || has_nul(unified) || unified.starts_with('/'))
        return false;
    auto parts = split_text(unified, '/');
    for (auto part : parts)
        if (part == "..")
            return false;
    return parts.front().find(':') == std::string_view::npos;
}

std::vector<std::string> collect_preview_app_candidates(const std::vector<std::string>& changed_paths,
                                                        std::string_view text)
{
    if (!preview_inputs_valid(changed_paths, text))
        return {};
    std::vector<Candidate> list;
    for (const auto& changed : changed_paths) {
        std::string path = with_forward_slashes(changed);
        auto slash = path.rfind('/');
        // A changed file directly in the root names no folder and adds no hit.
        if (slash != std::string::npos)
            add_preview_candidate(list, std::string_view(path).substr(0, slash));
    }
    for (auto word : split_at_white_space(text)) {
        while (!word.empty() && !is_path_character(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && !is_path_character(word.back()))
            word.remove_suffix(1);
        // The match may start inside a word, but not after a letter, digit or underscore:
        // "(apps/web)" and "./apps/web" both give "apps/web", while "myapps/web" gives nothing.
        // Only the first match of each needle in a word is used.
        for (std::string_view needle : {"apps/", "packages/"}) {
            auto at = word.find(needle);
            if (at == std::string_view::npos || (at > 0 && is_word_character(word[at - 1])))
                continue;
            std::size_t end = at;
            while (end < word.size() && is_path_character(word[end]))
                ++end;
            add_preview_candidate(list, word.substr(at, end - at));
        }
    }
    auto root = std::find_if(list.begin(), list.end(), [](const Candidate& c) { return c.dir.empty(); });
    if (root != list.end())
        root->hits = 0;
    else
        list.push_back({"", 0, 0});
    // More hits win, then greater depth, then order of first appearance. Changes to
    // "apps/web/src/a.ts" and "apps/web/b.ts" give "apps/web" (2 hits, depth 2), "apps" (2, 1),
    // "apps/web/src" (1, 3) and last the root, the only entry with 0 hits.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.hits != b.hits)
            return a.hits > b.hits;
        return a.depth > b.depth;
    });
    std::vector<std::string> dirs;
    dirs.reserve(list.size());
    for (auto& candidate : list)
        dirs.push_back(std::move(candidate.dir));
    return dirs;
}

std::optional<std::string> detect_preview_command(std::string_view root, const std::vector<std::string>& changed_paths,
                                                  std::string_view text)
{
    if (!preview_inputs_valid(changed_paths, text))
        return std::nullopt;
    auto candidates = collect_preview_app_candidates(changed_paths, text);
    auto canonical = canonical_preview_root(root);
    if (!canonical)
        return std::nullopt;
    // Read once, for two uses: as the manifest of the root candidate and as the source of the
    // package manager for folders that name none.
    auto root_manifest = read_package_manifest(*canonical, "");
    for (const auto& folder : candidates) {
        auto manifest = folder.empty() ? root_manifest : read_package_manifest(*canonical, folder);
        if (!manifest || !is_safe_preview_dir(folder))
            continue;
        std::optional<std::string_view> script;
        for (auto name : SCRIPT_NAMES)
            if (manifest->scripts.contains(std::string(name))) {
                script = name;
                break;
            }
        if (!script)
            continue;
        auto manager = manifest->package_manager;
        // With "pnpm@9" named only in the root and a "start" script in apps/web, the result is "cd
        // -- 'apps/web' && corepack pnpm start".
        if (!manager && root_manifest)
            manager = root_manifest->package_manager;
        std::string command = script_command(manager, *script);
        // The "--" keeps a folder that begins with "-" from being read as an option, and "&&"
        // keeps the script from running in the wrong folder when cd fails.
        if (!folder.empty())
            command = "cd -- " + shell_single_quoted(folder) + " && " + command;
        // Quoting turns one quote character into four, so even a folder within its own limit can
        // exceed this one. The search then goes on with the next candidate.
        if (command.size() > LONGEST_COMMAND)
            continue;
        return command;
    }
    return std::nullopt;
}

std::optional<std::string> find_static_preview_root(std::string_view root,
                                                    const std::vector<std::string>& changed_paths,
                                                    std::string_view text)
{
    if (!preview_inputs_valid(changed_paths, text))
        return std::nullopt;
    auto canonical = canonical_preview_root(root);
    if (!canonical)
        return std::nullopt;
    auto candidates = collect_preview_app_candidates(changed_paths, text);
    // An index.html in any candidate, the root included, wins over every changed page. With
    // "docs/guide.html" changed and an index.html only in the root, the answer is "index.html".
    for (const auto& folder : candidates) {
        auto resolved = resolve_preview_dir(*canonical, folder);
        if (resolved && is_regular_file_within(*canonical, *resolved / "index.html"))
            return folder.empty() ? std::string("index.html") : folder + "/index.html";
    }
    std::vector<std::optional<std::string>> pages;
    pages.reserve(changed_paths.size());
    for (const auto& changed : changed_paths)
        pages.push_back(page_path(changed));
    // Folders form the outer loop, so their rank decides first and the order of the changed paths
    // only settles ties within one folder. A page in the root has the parent "" and is tried last.
    for (const auto& folder : candidates) {
        for (const auto& page : pages) {
            if (!page)
                continue;
            auto slash = page->rfind('/');
            std::string_view parent = slash == std::string::npos ? std::string_view()
                                                                 : std::string_view(*page).substr(0, slash);
            if (parent != folder)
                continue;
            // A changed path may name a deleted file, so the page must still exist and resolve to
            // a place inside the root.
            if (is_regular_file_within(*canonical, *canonical / *page))
                return *page;
        }
    }
    return std::nullopt;
}

std::string shell_single_quoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // is added and the quoting is reopened: it's becomes 'it'\''s'. Empty text gives '', which
        // the shell still sees as one argument.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace qm

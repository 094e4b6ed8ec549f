/*
 * Writes tool-server settings into files below a work tree and undoes that when the last user of a
 * file lets go. A launch is checked, its target path resolved, the existing text merged with the
 * new servers, and the result handed to write_guarded_config_file, which remembers the earlier
 * content in a shared guard. A process-wide registry of weak references lets launches with
 * identical content share one guard and refuses conflicting ones. New files are first listed in
 * the repository's exclude file; the guard's destructor restores or deletes the file and then
 * takes that line out again.
 */
#include "agents/launch/mcp_config_files.h"

#include "common/atomic_file.h"
#include "common/text.h"
#include "git/git.h"
#include "agents/launch/config_json.h"
#include "agents/launch/mcp_cli_config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Applied to configuration files, to restored ones and to the exclude file alike: the owner may
// write, everyone may read.
constexpr mode_t CONFIG_FILE_MODE = 0644;

// Finds the live guard of a path. The references are weak so that the registry does not keep a
// file in place after its last user is gone. The mutex covers the map, not the files' later
// restoration.
struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<ConfigFileGuard>> guards;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Serialises every edit of every repository's exclude file.
std::mutex& exclude_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers start from empty content on `missing` but must stop on `failed`; treating an unreadable
// file as absent would overwrite content nobody has seen.
enum class ReadOutcome { ok, missing, failed };

// At most `limit` bytes (failed beyond that).
ReadOutcome read_small_file(const fs::path& path, std::string& content, std::size_t limit = MAX_CONFIG_TEXT)
{
    std::error_code error;
    auto status = fs::status(path, error);
    // The error code may be set for a path that simply does not exist, so that one error counts as
    // missing. Others, such as a denied permission, count as failed.
    if (error || !fs::exists(status))
        return error && error != std::errc::no_such_file_or_directory ? ReadOutcome::failed : ReadOutcome::missing;
    // On error file_size returns the largest value of its type. With a limit of SIZE_MAX, as the
    // guard's destructor passes, that may not exceed the limit, so the error is tested separately
    // and after the call.
    if (!fs::is_regular_file(status) || fs::file_size(path, error) > limit || error)
        return ReadOutcome::failed;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ReadOutcome::failed;
    std::ostringstream buffer;
    // An empty file sets the fail bit of `buffer` only, which is not looked at, so it reads as ok
    // with empty content.
    buffer << in.rdbuf();
    if (in.bad())
        return ReadOutcome::failed;
    content = std::move(buffer).str();
    // Checked again on the bytes really read, because the file can grow after its size was taken.
    return content.size() > limit ? ReadOutcome::failed : ReadOutcome::ok;
}

// Compares whole path components, so /work/app2 is not inside /work/app although the text is a
// prefix. A path equal to the root counts as inside. Both paths should be canonical, since links
// and ".." are not resolved here.
bool is_inside(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r)
            return false;
    return true;
}

// A gitignore pattern that matches exactly this path from the top of the
// work tree.
std::optional<std::string> exclude_pattern(const std::string& relative)
{
    // Patterns are separated by line breaks, so a name that contains one cannot be written as a
    // single pattern.
    if (relative.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    std::string pattern = "/";
    for (char c : relative) {
        if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ' ' || c == '!' || c == '#')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Line ends are dropped, and a final newline adds no empty line: "a\nb\n" gives "a" and "b".
// Carriage returns stay part of their line.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Adds `target` (below `root`) to the exclude file of the repository around
// `root`; the exclude file and the line when one was added.
std::optional<std::pair<fs::path, std::string>> exclude_from_git(const fs::path& root, const fs::path& target)
{
    auto exclude = git_query_text(root, {"rev-parse", "--git-path", "info/exclude"});
    // The prefix is the path from the top of the work tree to `root`, with a trailing slash, or
    // empty at the top. For a root at packages/app, the target .cursor/mcp.json becomes
    // "/packages/app/.cursor/mcp.json".
    auto prefix = git_query_text(root, {"rev-parse", "--show-prefix"});
    if (!exclude || !prefix || exclude->empty())
        return std::nullopt;
    // Git may answer with a path relative to the folder it was asked in, which is `root`.
    fs::path exclude_file = fs::path(*exclude).is_absolute() ? fs::path(*exclude) : root / *exclude;
    auto pattern = exclude_pattern(*prefix + target.lexically_relative(root).generic_string());
    if (!pattern)
        return std::nullopt;
    // Held from reading to writing; otherwise two launches could read the same text and the later
    // write would drop the other's line.
    std::lock_guard lock(exclude_mutex());
    std::string text;
    // A missing exclude file is fine: it is then created with just this pattern.
    if (read_small_file(exclude_file, text, 1 << 20) == ReadOutcome::failed)
        return std::nullopt;
    auto lines = split_lines(text);
    // A line that is already there is not reported as added, so the guard will not remove an entry
    // it does not own.
    if (std::find(lines.begin(), lines.end(), *pattern) != lines.end())
        return std::nullopt;
    // Without this the pattern would be glued to an unterminated last line and change its meaning.
    if (!text.empty() && !text.ends_with('\n'))
        text += '\n';
    text += *pattern + "\n";
    std::error_code error;
    fs::create_directories(exclude_file.parent_path(), error);
    if (error || !write_file_atomically(exclude_file, text, CONFIG_FILE_MODE))
        return std::nullopt;
    return std::pair{exclude_file, *pattern};
}

// Reads the file afresh, so lines added by others since the launch survive. Only the first equal
// line goes, and the file itself stays even when it ends up empty.
void remove_exclude_line(const fs::path& exclude_file, const std::string& line)
{
    std::lock_guard lock(exclude_mutex());
    std::string text;
    if (read_small_file(exclude_file, text, 1 << 20) != ReadOutcome::ok)
        return;
    auto lines = split_lines(text);
    auto found = std::find(lines.begin(), lines.end(), line);
    if (found == lines.end())
        return;
    lines.erase(found);
    std::string kept;
    for (const auto& l : lines)
        kept += l + "\n";
    (void)write_file_atomically(exclude_file, kept, CONFIG_FILE_MODE);
}

// Merges the launch's servers into a JSON file under its "mcpServers" member. Other members and
// servers with other names are carried over; servers with the same name are replaced.
std::shared_ptr<ConfigFileGuard> write_standard_mcp_file(const BrowserMcpLaunch& launch, const fs::path& relative)
{
    auto target = resolve_worktree_config_path(launch.root, relative);
    auto arguments = browser_mcp_arguments(launch.executable);
    if (!target || !arguments || !is_valid_utf8(launch.executable))
        return nullptr;
    std::string existing;
    boost::json::object document;
    auto read = read_small_file(*target, existing);
    if (read == ReadOutcome::failed)
        return nullptr;
    if (read == ReadOutcome::ok) {
        // Text that does not parse to an object is left untouched and the launch refused, because
        // rewriting it would lose what the user had there.
        auto value = parse_optional_json(existing);
        if (!value || !value->is_object())
            return nullptr;
        document = std::move(value->get_object());
    }
    boost::json::object servers;
    // Copied before the erase below, which destroys the value `old` points to. An "mcpServers"
    // that is not an object is dropped and replaced.
    if (auto* old = document.if_contains("mcpServers"); old && old->is_object())
        servers = old->get_object();
    document.erase("mcpServers");
    boost::json::array browser_arguments;
    for (const auto& argument : *arguments)
        browser_arguments.emplace_back(argument);
    servers[BROWSER_MCP_SERVER] =
        boost::json::object{{"args", std::move(browser_arguments)}, {"command", launch.executable}};
    // Runs after the browser entry, so a launch server of the same name would take its place.
    for (const auto& server : launch.servers)
        servers[server.name] = mcp_server_entry_json(server);
    document["mcpServers"] = std::move(servers);
    // The parent folder may be removed later only when the file has one of its own: true for
    // ".cursor/mcp.json", false for ".mcp.json", whose parent is the work tree itself.
    return write_guarded_config_file(*target, pretty_config_json(document), relative.has_parent_path(),
                                     fs::path(launch.root));
}

// The leading newline sets the section apart from the text it is appended to; the caller has
// already ended the last line.
std::string grok_browser_section(const BrowserMcpLaunch& launch, const std::vector<std::string>& arguments)
{
    return "\n[mcp_servers.quillmarrow_browser]\ncommand = " + quote_config_string(launch.executable) +
           "\nargs = [" + quote_config_strings(arguments) + "]\nenabled = true\nstartup_timeout_sec = 30\n";
}

std::string grok_connector_section(const PluginMcpServer& server)
{
    std::string section = "\n[mcp_servers." + server.name + "]\n";
    // A missing url or command is written as an empty quoted string, so that the key still has a
    // valid value.
    auto quoted = [](const std::optional<std::string>& text) {
        return text ? quote_config_string(*text) : std::string("\"\"");
    };
    // Any transport other than "http" is written as a command with arguments.
    if (server.transport == "http") {
        section += "url = " + quoted(server.url) + "\nenabled = true\n";
        if (server.bearer_environment)
            section += "bearer_token_env_var = " + quote_config_string(*server.bearer_environment) + "\n";
    } else {
        section += "command = " + quoted(server.command) + "\nargs = [" + quote_config_strings(server.args) +
                   "]\nenabled = true\n";
    }
    return section;
}

// Works by appending text instead of parsing and rewriting the TOML, which keeps the user's
// comments and layout. Sections that exist already are not changed.
std::shared_ptr<ConfigFileGuard> write_grok_config(const BrowserMcpLaunch& launch)
{
    auto target = resolve_worktree_config_path(launch.root, ".grok/config.toml");
    auto arguments = browser_mcp_arguments(launch.executable);
    if (!target || !arguments)
        return nullptr;
    std::string text;
    if (read_small_file(*target, text) == ReadOutcome::failed || !is_valid_utf8(text))
        return nullptr;
    const std::string header = "[mcp_servers.quillmarrow_browser]";
    // TOML forbids defining a table twice, so an existing section is never added again. It is
    // accepted as it stands if its body mentions BROWSER_MCP_SWITCH; any other section of that
    // name refuses the launch.
    if (auto at = text.find(header); at != std::string::npos) {
        auto start = at + header.size();
        // The body ends at the next line that begins with a bracket. Searching for the newline too
        // keeps the bracket in "args = [" from ending it early.
        auto end = text.find("\n[", start);
        if (text.substr(start, end == std::string::npos ? std::string::npos : end - start)
                .find(BROWSER_MCP_SWITCH) == std::string::npos)
            return nullptr;
    } else {
        if (!text.empty() && !text.ends_with('\n'))
            text += '\n';
        text += grok_browser_section(launch, *arguments);
    }
    for (const auto& server : launch.servers) {
        // The section already in the file wins here, whereas write_standard_mcp_file lets the
        // launch's entry win.
        if (text.find("[mcp_servers." + server.name + "]") != std::string::npos)
            continue;
        if (!text.empty() && !text.ends_with('\n'))
            text += '\n';
        text += grok_connector_section(server);
    }
    return write_guarded_config_file(*target, text, true, fs::path(launch.root));
}

}  // namespace

ConfigFileGuard::ConfigFileGuard(fs::path path, std::string written, std::optional<std::string> previous,
                                 bool remove_parent)
    : path_(std::move(path)), written_(std::move(written)), previous_(std::move(previous)),
      remove_parent_(remove_parent)
{
}

void ConfigFileGuard::set_exclude_entry(fs::path exclude_file, std::string line)
{
    exclude_entry_ = std::pair{std::move(exclude_file), std::move(line)};
}

// Touches the file only if it still holds exactly what was written; a file edited in the meantime
// is kept as it is. The exclude line is removed in either case.
ConfigFileGuard::~ConfigFileGuard()
{
    std::string current;
    if (read_small_file(path_, current, SIZE_MAX) == ReadOutcome::ok && current == written_) {
        std::error_code error;
        if (!previous_) {
            fs::remove(path_, error);
            // Evaluated after the file is gone, so the folder goes only if nothing else is in it.
            if (remove_parent_ && fs::is_empty(path_.parent_path(), error) && !error)
                fs::remove(path_.parent_path(), error);
        } else {
            (void)write_file_atomically(path_, *previous_, CONFIG_FILE_MODE);
        }
    }
    // Comes after the file's removal, so that a created file does not appear as untracked in
    // between.
    if (exclude_entry_)
        remove_exclude_line(exclude_entry_->first, exclude_entry_->second);
}

// Checks containment twice: before creating folders, on the deepest folder that exists, and
// afterwards on the real parent. The target itself need not exist.
std::optional<fs::path> resolve_worktree_config_path(const fs::path& root, const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return std::nullopt;
    for (const auto& part : relative)
        if (part == "..")
            return std::nullopt;
    std::error_code error;
    auto canonical_root = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    auto target = canonical_root / relative;
    // Folders are only made below an existing folder that lies inside the
    // root, so a linked folder in the work tree cannot make us create folders
    // elsewhere.
    auto existing = target.parent_path();
    // Climbs to the nearest ancestor that exists. The status of the link itself is used, so a
    // dangling link stops the climb and then fails in canonical instead of being passed over.
    while (!existing.empty() && existing != canonical_root && !fs::exists(fs::symlink_status(existing, error)))
        existing = existing.parent_path();
    auto existing_canonical = fs::canonical(existing, error);
    if (error || !is_inside(existing_canonical, canonical_root))
        return std::nullopt;
    fs::create_directories(target.parent_path(), error);
    if (error)
        return std::nullopt;
    auto parent = fs::canonical(target.parent_path(), error);
    if (error || !is_inside(parent, canonical_root))
        return std::nullopt;
    // Built on the canonical parent, so that different spellings of one folder lead to the same
    // registry key.
    target = parent / target.filename();
    if (fs::is_symlink(fs::symlink_status(target, error)))
        return std::nullopt;
    return target;
}

std::shared_ptr<ConfigFileGuard> write_guarded_config_file(const fs::path& path, const std::string& content,
                                                           bool remove_parent, const fs::path& root)
{
    if (content.size() > MAX_CONFIG_TEXT)
        return nullptr;
    auto& files = registry();
    // Held through reading, excluding, writing and registering, so two launches cannot both record
    // the same file's earlier content. The exclude mutex is taken inside this one; the guard's
    // destructor takes only the exclude mutex, so the order is never reversed.
    std::lock_guard lock(files.mutex);
    // Entries of released guards go first; one left behind would make the lookup below refuse a
    // path that is free again.
    std::erase_if(files.guards, [](const auto& item) { return item.second.expired(); });
    if (auto live = files.guards.find(path); live != files.guards.end()) {
        // The last holder can let go after the sweep, since releasing does not take this mutex.
        // The lock then yields null and the call is refused.
        auto guard = live->second.lock();
        if (guard && guard->written() == content)
            return guard;
        return nullptr;
    }
    std::string current;
    // No value means the file did not exist and will be deleted on release; an empty string means
    // it existed empty and will be written back empty.
    std::optional<std::string> previous;
    switch (read_small_file(path, current)) {
    case ReadOutcome::failed: return nullptr;
    case ReadOutcome::ok: previous = std::move(current); break;
    case ReadOutcome::missing: break;
    }
    std::optional<std::pair<fs::path, std::string>> excluded;
    // Done before the write so that git does not see the new file even briefly. The root is made
    // canonical because the pattern is computed relative to it from a canonical target.
    if (!previous && !root.empty())
        excluded = exclude_from_git(fs::canonical(root), path);
    if (!write_file_atomically(path, content, CONFIG_FILE_MODE)) {
        // No guard exists yet to undo the exclude line, so it is taken back here.
        if (excluded)
            remove_exclude_line(excluded->first, excluded->second);
        return nullptr;
    }
    auto guard = std::make_shared<ConfigFileGuard>(path, content, std::move(previous), remove_parent);
    if (excluded)
        guard->set_exclude_entry(std::move(excluded->first), std::move(excluded->second));
    files.guards[path] = guard;
    return guard;
}

std::optional<ProjectMcpConfig> write_project_mcp_configs(AgentKind kind, const BrowserMcpLaunch& launch)
{
    if (!validate_browser_mcp_launch(launch))
        return std::nullopt;
    ProjectMcpConfig config;
    switch (kind) {
    case AgentKind::cline: config.guard = write_standard_mcp_file(launch, ".cline/mcp.json"); break;
    case AgentKind::cursor:
        // One server without auto_approve withholds the flag. With no extra servers all_of is true
        // and the flag is added.
        if (std::all_of(launch.servers.begin(), launch.servers.end(), [](const auto& s) { return s.auto_approve; }))
            config.arguments.emplace_back("--approve-mcps");
        config.guard = write_standard_mcp_file(launch, ".cursor/mcp.json");
        break;
    case AgentKind::droid: config.guard = write_standard_mcp_file(launch, ".factory/mcp.json"); break;
    case AgentKind::antigravity: config.guard = write_standard_mcp_file(launch, ".agents/mcp_config.json"); break;
    case AgentKind::omp: config.guard = write_standard_mcp_file(launch, ".omp/mcp.json"); break;
    case AgentKind::command_code: config.guard = write_standard_mcp_file(launch, ".mcp.json"); break;
    case AgentKind::grok: config.guard = write_grok_config(launch); break;
    default: return std::nullopt;
    }
    // Arguments gathered above are dropped along with a refused file, so the agent does not get a
    // flag without its configuration.
    if (!config.guard)
        return std::nullopt;
    return config;
}

}  // namespace qm

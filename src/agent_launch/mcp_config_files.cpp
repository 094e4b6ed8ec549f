/*
 * Writes tool-server configuration into files of a work tree for the time an agent runs, and puts
 * the earlier state back afterwards. A path is resolved below the root without following links,
 * the new content is merged with what is there, and write_guarded_config_file records the old
 * state, journals it and replaces the file. The returned guard restores the file when its last
 * owner lets go; after a crash, restore_journaled_config_files does the same from the journal. A
 * registry shared by the process keeps one live guard per path, and separate mutexes protect the
 * registry and the git exclude files.
 */
#include "agent_launch/mcp_config_files.h"

#include "agent_launch/mcp_cli_config.h"
#include "agent_launch/pi_extension.h"
#include "agents/agent_facts.h"
#include "common/atomic_file.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "git/git.h"
#include "workspace_files/workspace_files.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Applies to the guarded files and to the journal entries, which repeat file contents: only the
// owner may read or write them.
constexpr mode_t FILE_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
// Exclude files are the repository's own; they keep the usual mode.
constexpr mode_t EXCLUDE_FILE_MODE = 0644;
// 1 MiB; an exclude file that cannot be read within this limit is left alone, and the target then
// simply goes unlisted.
constexpr std::size_t MAX_EXCLUDE_FILE = 1 << 20;
// A journal entry holds the written and the earlier content in hexadecimal;
// the largest guarded file (a skill) is 256 KiB.
constexpr std::size_t MAX_JOURNAL_ENTRY = 4 << 20;

// The mutex protects both other members. The guards are held weakly, so the registry can find a
// live guard for a path without prolonging its life; a shared pointer here would keep the file
// from being restored.
struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<ConfigFileGuard>> guards;
    std::optional<fs::path> journal;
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

// ---- the descriptor walk ----

bool is_plain_component(const fs::path& part) { return !part.empty() && part != "." && part != ".." && part != "/"; }

// The folder `folder` (relative, plain components) below the open `root`,
// opened without following links; missing folders are made (0700) when
// `created` is given, and recorded there, deepest first. The errno value on
// failure.
Result<UniqueFd, int> open_folder(const fs::path& root, const fs::path& folder, std::vector<fs::path>* created)
{
    // The root itself may be reached through links; only the components below it are opened with
    // O_NOFOLLOW. Callers that need a settled root pass a canonical one.
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return tl::unexpected(errno);
    fs::path walked;
    for (const auto& part : folder) {
        if (part == ".")
            continue;
        // A ".." would leave the root, so it ends the walk with EINVAL, which callers can tell
        // apart from the ENOENT of a missing folder.
        if (!is_plain_component(part))
            return tl::unexpected(EINVAL);
        walked /= part;
        int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && created) {
            // Each new folder goes to the front of the list: making a and then a/b leaves {a/b,
            // a}, the order in which they can be removed again. EEXIST means that someone else
            // made the folder in between, so it is used but not recorded as ours.
            if (::mkdirat(current.get(), part.c_str(), FOLDER_MODE) == 0)
                created->insert(created->begin(), walked);
            else if (errno != EEXIST)
                return tl::unexpected(errno);
            // Opened again with the same flags, so that a link which appeared under this name is
            // still refused.
            fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return tl::unexpected(errno);
        // The next component is looked up from this descriptor and not from a path, so renaming or
        // swapping a parent folder cannot redirect the walk.
        current.reset(fd);
    }
    return current;
}

// Missing and failed must stay apart: a missing file may be created, while one that exists but
// cannot be read must not be overwritten.
enum class ReadOutcome { ok, missing, failed };

// The content and the mode are set only on the way to ok, so the caller's defaults survive the
// other outcomes.
ReadOutcome read_at(int folder, const std::string& name, std::size_t limit, std::string& content,
                    mode_t* mode = nullptr)
{
    auto read = read_small_file(folder, name, limit);
    if (!read)
        return read.error() == std::errc::no_such_file_or_directory ? ReadOutcome::missing : ReadOutcome::failed;
    // The mode only tells how to restore the file; its own look is enough.
    struct ::stat info {};
    // The mask keeps the permission bits with set-uid, set-gid and sticky, and drops the file type
    // bits that st_mode also holds.
    if (mode && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        *mode = info.st_mode & 07777;
    content = std::move(*read);
    return ReadOutcome::ok;
}

// A temporary file beside the target, flushed, then renamed over it.
bool write_at(int folder, const std::string& name, std::string_view bytes, mode_t mode)
{
    return write_file_atomically_at(folder, name, bytes, {.mode = mode}).has_value();
}

// The target's content; a missing folder on the way means a missing file.
ReadOutcome read_target(const ConfigFileTarget& target, std::size_t limit, std::string& content)
{
    // Passing no list means that reading does not create folders.
    auto folder = open_folder(target.root, target.relative.parent_path(), nullptr);
    if (!folder)
        return folder.error() == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    return read_at(folder->get(), target.relative.filename().string(), limit, content);
}

// Removes the folder if it is empty; anything else is left alone.
void remove_empty_folder(const fs::path& root, const fs::path& folder)
{
    // An empty path stands for the root itself, which must not be removed.
    if (folder.empty() || folder == ".")
        return;
    // The kernel refuses AT_REMOVEDIR on a folder with entries, so there is no separate check for
    // emptiness that could be outdated by the time of the removal.
    auto parent = open_folder(root, folder.parent_path(), nullptr);
    if (parent)
        ::unlinkat(parent->get(), folder.filename().c_str(), AT_REMOVEDIR);
}

// ---- the repository's exclude file ----

// A gitignore pattern that matches exactly this path from the top of the
// work tree.
std::optional<std::string> exclude_pattern(const std::string& relative)
{
    // An exclude file holds one pattern per line, so a name with a line break cannot be written as
    // one.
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

// A last line counts with or without its line break, so "a\nb" and "a\nb\n" both give two lines; a
// carriage return stays part of its line.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A missing file reads as an empty text. None means that the folder could not be opened or the
// read failed.
std::optional<std::string> read_plain_file(const fs::path& path, std::size_t limit)
{
    auto folder = path.parent_path();
    // A bare file name has no parent path, so the current folder is opened for it.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string text;
    if (!fd)
        return std::nullopt;
    auto outcome = read_at(fd.get(), path.filename().string(), limit, text);
    if (outcome == ReadOutcome::failed)
        return std::nullopt;
    return text;
}

// Adds the target to the exclude file of the repository around its root;
// the exclude file and the line, when one was added.
std::optional<std::pair<fs::path, std::string>> exclude_from_git(const ConfigFileTarget& target)
{
    // Git is asked for the location because it is not always .git/info/exclude under the root: in
    // a linked work tree it lies in the main repository. The prefix is the root's path below the
    // top of the work tree. With root repo/app the prefix is app/, and the file x.json gets the
    // pattern /app/x.json.
    auto exclude = git_query_text(target.root, {"rev-parse", "--git-path", "info/exclude"});
    auto prefix = git_query_text(target.root, {"rev-parse", "--show-prefix"});
    if (!exclude || !prefix || exclude->empty())
        return std::nullopt;
    // Git may answer with a path relative to the folder it ran in, so such an answer is joined to
    // the root.
    fs::path exclude_file = fs::path(*exclude).is_absolute() ? fs::path(*exclude) : target.root / *exclude;
    auto pattern = exclude_pattern(*prefix + target.relative.generic_string());
    if (!pattern)
        return std::nullopt;
    // Held from the read to the write, since two guards adding lines at once could otherwise lose
    // one of them.
    std::lock_guard lock(exclude_mutex());
    auto text = read_plain_file(exclude_file, MAX_EXCLUDE_FILE);
    if (!text)
        return std::nullopt;
    auto lines = split_lines(*text);
    // A line that is already there belongs to someone else. Returning none keeps it out of the
    // record, so restoring does not remove it.
    if (std::find(lines.begin(), lines.end(), *pattern) != lines.end())
        return std::nullopt;
    // Without this, the pattern would be glued to a last line that lacks its line break.
    if (!text->empty() && !text->ends_with('\n'))
        *text += '\n';
    *text += *pattern + "\n";
    std::error_code error;
    fs::create_directories(exclude_file.parent_path(), error);
    if (error || !write_file_atomically(exclude_file, *text, EXCLUDE_FILE_MODE))
        return std::nullopt;
    return std::pair{exclude_file, *pattern};
}

// Removes the first matching line and keeps the others in order. When the line is already gone the
// file is not rewritten.
void remove_exclude_line(const fs::path& exclude_file, const std::string& line)
{
    std::lock_guard lock(exclude_mutex());
    auto text = read_plain_file(exclude_file, MAX_EXCLUDE_FILE);
    if (!text)
        return;
    auto lines = split_lines(*text);
    auto found = std::find(lines.begin(), lines.end(), line);
    if (found == lines.end())
        return;
    lines.erase(found);
    // The text is rebuilt with a line break after every line, so a last line that had none gains
    // one.
    std::string kept;
    for (const auto& l : lines)
        kept += l + "\n";
    (void)write_file_atomically(exclude_file, kept, EXCLUDE_FILE_MODE);
}

// ---- restoring, and the journal ----

// Puts the file back unless someone changed it since; false only when the
// earlier content could not be written back.
bool restore_record(const ConfigFileRecord& record)
{
    bool restored = true;
    const auto& target = record.target;
    // Nothing is made here: when the parent folder is gone or cannot be opened, the file is left
    // alone, and the result stays true.
    if (auto folder = open_folder(target.root, target.relative.parent_path(), nullptr)) {
        const auto name = target.relative.filename().string();
        std::string current;
        // Compares the whole content with what was written. Any edit by the user or the agent
        // makes the two differ, and the edited file then stays as it is.
        if (read_at(folder->get(), name, SIZE_MAX, current) == ReadOutcome::ok && current == record.written) {
            // A recorded previous content, even an empty one, is written back with its old mode.
            // No previous content means that the file did not exist, so it is deleted.
            if (record.previous) {
                restored = write_at(folder->get(), name, *record.previous, record.previous_mode);
            } else {
                ::unlinkat(folder->get(), name.c_str(), 0);
                folder->reset();
                // The list runs from the deepest folder upwards, so each folder has lost its
                // recorded subfolder by the time it is tried. Folders that hold something else
                // stay.
                for (const auto& created : record.created_folders)
                    remove_empty_folder(target.root, created);
                // Takes away the parent folder even if it was there before the write, but only
                // when it is empty.
                if (record.remove_parent)
                    remove_empty_folder(target.root, target.relative.parent_path());
            }
        }
    }
    // Independent of the comparison above: the line was added by this record, so it goes even when
    // the file was edited and stays.
    if (record.exclude_file)
        remove_exclude_line(*record.exclude_file, record.exclude_line);
    return restored;
}

// Contents are stored as hexadecimal because they may be any bytes, whereas JSON strings must be
// valid text: {} is stored as 7b7d. A null "previous" means that there was no file, which differs
// from "", an existing empty file.
boost::json::value record_json(const ConfigFileRecord& record)
{
    boost::json::array folders;
    for (const auto& folder : record.created_folders)
        folders.emplace_back(folder.string());
    return boost::json::object{
        {"createdFolders", std::move(folders)},
        {"excludeFile", record.exclude_file ? boost::json::value(record.exclude_file->string()) : nullptr},
        {"excludeLine", record.exclude_line},
        {"previous", record.previous ? boost::json::value(hex_lower(*record.previous)) : nullptr},
        {"previousMode", static_cast<std::int64_t>(record.previous_mode)},
        {"relative", record.target.relative.string()},
        {"removeParent", record.remove_parent},
        {"root", record.target.root.string()},
        {"written", hex_lower(record.written)},
    };
}

// Root, relative path and written content are required; the other members fall back to the
// record's defaults when absent or of another type. The keys must match those of record_json, or
// files left by a crash could not be put back.
std::optional<ConfigFileRecord> record_from_json(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto* member = object->if_contains(key);
        if (!member || !member->is_string())
            return std::nullopt;
        return std::string(member->get_string());
    };
    ConfigFileRecord record;
    auto root = text("root");
    auto relative = text("relative");
    auto written = text("written");
    // A relative root would depend on the folder the process happens to run in when it restores.
    if (!root || !relative || !written || !fs::path(*root).is_absolute())
        return std::nullopt;
    record.target = {*root, *relative};
    // The path is checked again because the entry comes from disk; a ".." would lead outside the
    // root.
    for (const auto& part : record.target.relative)
        if (!is_plain_component(part) && part != ".")
            return std::nullopt;
    auto bytes = from_hex(*written);
    if (!bytes)
        return std::nullopt;
    record.written = std::move(*bytes);
    // Bad hexadecimal rejects the entry. Going on without a previous content would make the
    // restore delete a file that used to exist.
    if (auto previous = text("previous")) {
        record.previous = from_hex(*previous);
        if (!record.previous)
            return std::nullopt;
    }
    if (const auto* mode = object->if_contains("previousMode"); mode && mode->is_int64())
        record.previous_mode = static_cast<mode_t>(mode->get_int64() & 07777);
    if (const auto* flag = object->if_contains("removeParent"); flag && flag->is_bool())
        record.remove_parent = flag->get_bool();
    if (const auto* folders = object->if_contains("createdFolders"); folders && folders->is_array())
        for (const auto& folder : folders->get_array())
            if (folder.is_string())
                record.created_folders.emplace_back(std::string(folder.get_string()));
    if (auto exclude = text("excludeFile")) {
        record.exclude_file = *exclude;
        record.exclude_line = text("excludeLine").value_or("");
    }
    return record;
}

// Gives the entry's path, or none when journaling is off or the entry could not be written. The
// second case is only logged, and the configuration file is still written, protected then by its
// guard alone.
std::optional<fs::path> write_journal_entry(const std::optional<fs::path>& journal, const ConfigFileRecord& record)
{
    if (!journal)
        return std::nullopt;
    std::error_code error;
    fs::create_directories(*journal, error);
    ::chmod(journal->c_str(), FOLDER_MODE);
    // The hash turns a path of any length and with any characters into a valid file name, and
    // gives each target one entry that a later write for the same path replaces.
    auto entry = *journal / (sha256_hex(record.target.absolute().string()) + ".json");
    if (!write_file_atomically(entry, boost::json::serialize(record_json(record)), FILE_MODE)) {
        log::warn("configuration files", "the restore journal could not be written");
        return std::nullopt;
    }
    return entry;
}

// Takes the name by value and changes the copy: my_server becomes my-server.
std::string hyphenated(std::string name)
{
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// With a base given, the document is built on it and the target's own content is not merged in;
// without one, the target's present JSON is the base. Either way the other top-level keys and the
// servers already listed are kept, and servers of the same name are replaced.
std::shared_ptr<ConfigFileGuard> write_standard_file_with_base(const BrowserMcpLaunch& launch, const fs::path& relative,
                                                               bool hyphenate, std::optional<boost::json::object> base)
{
    auto target = resolve_worktree_config_path(launch.root, relative);
    auto arguments = browser_mcp_arguments(launch.executable);
    if (!target || !arguments || !is_valid_utf8(launch.executable))
        return nullptr;
    if (!base)
        base = read_worktree_json_object(*target);
    // The target exists but is unreadable or not a JSON object. Stopping here keeps a file that
    // could not be understood from being replaced.
    if (!base)
        return nullptr;
    boost::json::object document = std::move(*base);
    boost::json::object servers;
    if (auto* old = document.if_contains("mcpServers"); old && old->is_object())
        servers = old->get_object();
    document.erase("mcpServers");
    boost::json::array browser_arguments;
    for (const auto& argument : *arguments)
        browser_arguments.emplace_back(argument);
    const std::string browser_name(BROWSER_MCP_SERVER);
    servers[hyphenate ? hyphenated(browser_name) : browser_name] = boost::json::object{{"args",
                                                                                        std::move(browser_arguments)},
                                                                                       {"command", launch.executable}};
    for (const auto& server : launch.servers)
        servers[hyphenate ? hyphenated(server.name) : server.name] = mcp_server_entry_json(server);
    document["mcpServers"] = std::move(servers);
    // A target inside a folder asks for that folder to be removed when it ends up empty; a target
    // directly in the root has no such folder.
    return write_guarded_config_file(*target, pretty_config_json(document), relative.has_parent_path());
}

// ---- Grok ----

std::string grok_browser_section(const BrowserMcpLaunch& launch, const std::vector<std::string>& arguments)
{
    // The leading line break leaves a blank line between this table and what precedes it. The
    // values are JSON string literals, which TOML accepts as basic strings.
    return "\n[mcp_servers.quillmarrow_browser]\ncommand = " + quote_config_string(launch.executable) + "\nargs = [" +
           quote_config_strings(arguments) + "]\nenabled = true\nstartup_timeout_sec = 30\n";
}

// The keys depend on the transport, as in the Codex overrides, but are written here as a table of
// their own. The token variable is again given by name.
std::string grok_connector_section(const PluginMcpServer& server)
{
    std::string section = "\n[mcp_servers." + server.name + "]\n";
    auto quoted = [](const std::optional<std::string>& text) {
        return text ? quote_config_string(*text) : std::string("\"\"");
    };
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

// Works on the text and only appends, without parsing the TOML, so the user's comments, order and
// formatting survive.
std::shared_ptr<ConfigFileGuard> write_toml_config(const BrowserMcpLaunch& launch, const fs::path& relative)
{
    auto target = resolve_worktree_config_path(launch.root, relative);
    auto arguments = browser_mcp_arguments(launch.executable);
    if (!target || !arguments)
        return nullptr;
    std::string text;
    // A missing file leaves the text empty and the sections are written to a new file; only a
    // failed read or text that is not UTF-8 stops the write.
    if (read_target(*target, MAX_CONFIG_TEXT, text) == ReadOutcome::failed || !is_valid_utf8(text))
        return nullptr;
    const std::string header = "[mcp_servers.quillmarrow_browser]";
    if (auto at = text.find(header); at != std::string::npos) {
        auto start = at + header.size();
        // The section runs to the next line that starts with "[", or to the end of the text. If it
        // does not mention the browser switch it describes some other server under our name, so
        // the file is left alone; otherwise the section is kept as it stands.
        auto end = text.find("\n[", start);
        if (text.substr(start, end == std::string::npos ? std::string::npos : end - start).find(BROWSER_MCP_SWITCH) ==
            std::string::npos)
            return nullptr;
    } else {
        if (!text.empty() && !text.ends_with('\n'))
            text += '\n';
        text += grok_browser_section(launch, *arguments);
    }
    for (const auto& server : launch.servers) {
        // A connector that already has a table keeps it, since TOML does not allow the same table
        // to be defined twice.
        if (text.find("[mcp_servers." + server.name + "]") != std::string::npos)
            continue;
        if (!text.empty() && !text.ends_with('\n'))
            text += '\n';
        text += grok_connector_section(server);
    }
    return write_guarded_config_file(*target, text, true);
}

// ---- Cline ----

std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const char* name)
{
    // A variable that is unset, empty or only white space counts as absent, so the caller moves on
    // to its next choice.
    auto found = environment.find(name);
    if (found == environment.end() || trim(found->second).empty())
        return std::nullopt;
    return std::string(trim(found->second));
}

// The tool-server settings Cline would read without us: the file its own
// variable names, or the one in its data folder.
boost::json::object cline_user_mcp_settings(const std::map<std::string, std::string>& environment)
{
    fs::path path;
    // The first variable that is set decides, even if its file turns out to be missing. With only
    // CLINE_DIR=/c set, the path is /c/data/settings/cline_mcp_settings.json.
    if (auto named = variable(environment, "CLINE_MCP_SETTINGS_PATH"))
        path = *named;
    else if (auto data = variable(environment, "CLINE_DATA_DIR"))
        path = fs::path(*data) / "settings" / "cline_mcp_settings.json";
    else if (auto home = variable(environment, "CLINE_DIR"))
        path = fs::path(*home) / "data" / "settings" / "cline_mcp_settings.json";
    else if (auto user = variable(environment, "HOME"))
        path = fs::path(*user) / ".cline" / "data" / "settings" / "cline_mcp_settings.json";
    // An empty object, here and below, means that there are no user settings to carry over; the
    // agent's file is then built with the launch's servers alone.
    if (path.empty() || !path.is_absolute())
        return {};
    auto text = read_plain_file(path, MAX_CONFIG_TEXT);
    auto value = text ? parse_optional_json(*text) : std::nullopt;
    if (!value || !value->is_object())
        return {};
    return std::move(value->get_object());
}

}  // namespace

ConfigFileGuard::ConfigFileGuard(ConfigFileRecord record, std::optional<fs::path> journal_entry)
    : record_(std::move(record)), journal_entry_(std::move(journal_entry))
{
}

// Restores the file and then drops the journal entry, in that order, so a crash in between leaves
// the entry for the next start. When the earlier content could not be written back the entry stays
// as well. Exceptions are caught because one that leaves a destructor ends the program.
ConfigFileGuard::~ConfigFileGuard()
{
    try {
        bool restored = restore_record(record_);
        if (journal_entry_ && restored) {
            std::error_code error;
            fs::remove(*journal_entry_, error);
        }
    } catch (const std::exception& error) {
        log::error("configuration files", std::string("restoring a file failed: ") + error.what());
    }
}

// Accepts only a relative path that stays below the root and meets no link on the way. The result
// holds the canonical root and a cleaned path, so ./a/./b.json and a/b.json give the same target
// and therefore the same key in the registry.
std::optional<ConfigFileTarget> resolve_worktree_config_path(const fs::path& root, const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return std::nullopt;
    fs::path clean;
    for (const auto& part : relative) {
        // A trailing slash yields an empty last component, which is dropped like ".".
        if (part == "." || part.empty())
            continue;
        if (!is_plain_component(part))
            return std::nullopt;
        clean /= part;
    }
    if (clean.empty())
        return std::nullopt;
    std::error_code error;
    auto canonical_root = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    // Folders that do not exist yet are made when the file is written, so
    // that its guard knows which ones to take away again.
    auto folder = open_folder(canonical_root, clean.parent_path(), nullptr);
    // A folder that does not exist yet is acceptable; a link, a plain file in its place or a lack
    // of permission is not.
    if (!folder)
        return folder.error() == ENOENT ? std::optional<ConfigFileTarget>(ConfigFileTarget{canonical_root, clean})
                                        : std::nullopt;
    struct ::stat info {};
    // A link at the target itself is refused, since replacing the file would put a plain file
    // where the link was. A file that does not exist yet passes.
    if (::fstatat(folder->get(), clean.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::nullopt;
    return ConfigFileTarget{canonical_root, clean};
}

// None tells the caller not to touch the file, whereas a missing file gives an empty object to
// start from.
std::optional<boost::json::object> read_worktree_json_object(const ConfigFileTarget& target)
{
    std::string existing;
    switch (read_target(target, MAX_CONFIG_TEXT, existing)) {
    case ReadOutcome::failed: return std::nullopt;
    case ReadOutcome::missing: return boost::json::object{};
    case ReadOutcome::ok: break;
    }
    auto value = parse_optional_json(existing);
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(value->get_object());
}

// Here a missing file and a failed read both give none; use read_worktree_json_object when the
// difference matters.
std::optional<std::string> read_worktree_config_file(const ConfigFileTarget& target, std::size_t limit)
{
    std::string text;
    if (read_target(target, limit, text) != ReadOutcome::ok)
        return std::nullopt;
    return text;
}

// Returns a guard whose lifetime is the lifetime of the content, or null when the file could not
// be put in place. The steps run in a fixed order: record the earlier state, add the exclude line,
// write the journal entry, replace the file, register the guard.
std::shared_ptr<ConfigFileGuard> write_guarded_config_file(const ConfigFileTarget& target, const std::string& content,
                                                           bool remove_parent, std::size_t limit)
{
    if (content.size() > limit)
        return nullptr;
    auto& files = registry();
    // Held for the whole call, so two writes cannot both take the other's content for the
    // original. The exclude mutex is taken inside it; code that needs both must keep that order.
    std::lock_guard lock(files.mutex);
    std::erase_if(files.guards, [](const auto& item) { return item.second.expired(); });
    const auto path = target.absolute();
    if (auto live = files.guards.find(path); live != files.guards.end()) {
        auto guard = live->second.lock();
        // The same content can share the live guard, and the file is restored once the last holder
        // lets go. Different content is refused, because a second guard would record the first
        // one's text as the user's file.
        if (guard && guard->written() == content)
            return guard;
        return nullptr;
    }
    ConfigFileRecord record;
    record.target = target;
    record.written = content;
    record.remove_parent = remove_parent;
    auto folder = open_folder(target.root, target.relative.parent_path(), &record.created_folders);
    if (!folder)
        return nullptr;
    const auto name = target.relative.filename().string();
    std::string current;
    // The content and mode found now are what the guard will put back. A file that cannot be read
    // ends the call, as it could not be restored.
    switch (read_at(folder->get(), name, limit, current, &record.previous_mode)) {
    case ReadOutcome::failed: return nullptr;
    case ReadOutcome::ok: record.previous = std::move(current); break;
    case ReadOutcome::missing: break;
    }
    // Only a new file is listed: exclude patterns act on untracked files, and a file that was
    // already there is the user's to list or not.
    if (!record.previous)
        if (auto excluded = exclude_from_git(target)) {
            record.exclude_file = std::move(excluded->first);
            record.exclude_line = std::move(excluded->second);
        }
    // Written down before the file changes, so that a crash at any point
    // afterwards leaves enough behind to put it back.
    auto journal_entry = write_journal_entry(files.journal, record);
    // The temporary guard is destroyed on return and so takes back the exclude line and the
    // journal entry. The file still has its old content, which normally differs from what was to
    // be written, and is left alone.
    if (!write_at(folder->get(), name, content, FILE_MODE)) {
        ConfigFileGuard undo(std::move(record), std::move(journal_entry));
        return nullptr;
    }
    auto guard = std::make_shared<ConfigFileGuard>(std::move(record), std::move(journal_entry));
    files.guards[path] = guard;
    return guard;
}

// Affects later writes only; guards that exist already keep the entry path they were made with. An
// empty folder turns journaling off.
void set_config_file_journal(const fs::path& folder)
{
    auto& files = registry();
    std::lock_guard lock(files.mutex);
    files.journal = folder.empty() ? std::nullopt : std::optional<fs::path>(folder);
}

// Handles what an earlier run left behind and returns the number of entries removed. It cannot
// tell such entries from those of guards still alive and would restore their files too, so it
// belongs before the first guarded write that uses this folder.
std::size_t restore_journaled_config_files(const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> entries;
    // The paths are collected before any entry is deleted, so the iteration does not run over a
    // changing folder. A missing folder sets the error and gives 0.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".json")
            entries.push_back(it->path());
    std::size_t handled = 0;
    for (const auto& entry : entries) {
        auto text = read_plain_file(entry, MAX_JOURNAL_ENTRY);
        auto value = text ? parse_optional_json(*text) : std::nullopt;
        auto record = value ? record_from_json(*value) : std::nullopt;
        // The earlier content could not be written back, so the entry is kept and tried again on
        // the next call.
        if (record && !restore_record(*record))
            continue;
        // An entry that cannot be read or understood would fail in the same way each time, so it
        // is dropped and counted as handled.
        if (!record)
            log::warn("configuration files", "an unreadable restore journal entry was dropped");
        fs::remove(entry, error);
        ++handled;
    }
    return handled;
}

std::shared_ptr<ConfigFileGuard> write_standard_mcp_file(const BrowserMcpLaunch& launch, const fs::path& relative,
                                                         bool hyphenate)
{
    return write_standard_file_with_base(launch, relative, hyphenate, std::nullopt);
}

// Picks the file format by the agent's variant, writes the file and returns the guard with the
// arguments and variables that point the agent to it. The result has to be kept for as long as the
// agent runs, because letting go of the guard restores the file.
std::optional<ProjectMcpConfig> write_project_mcp_configs(AgentKind kind, const BrowserMcpLaunch& launch,
                                                          const std::map<std::string, std::string>& environment)
{
    if (!validate_browser_mcp_launch(launch))
        return std::nullopt;
    ProjectMcpConfig config;
    const auto& facts = agent_facts(kind).tool_servers;
    if (facts.route != ToolServerRoute::project_file)
        return std::nullopt;
    // The file name is a template that may contain the session, which lets two sessions in one
    // work tree use different files. One template goes in, so the front element is the result.
    const fs::path file = fill_template(std::array{facts.file}, {.session = launch.session}).front();
    switch (facts.variant) {
    case ToolServerVariant::gemini_settings: {
        // The names in the argument must equal the keys in the file, and the file is written with
        // hyphenate set, so both go through the same replacement: a server my_tool is allowed as
        // my-tool.
        std::string names = hyphenated(std::string(BROWSER_MCP_SERVER));
        for (const auto& server : launch.servers)
            names += "," + hyphenated(server.name);
        config.arguments = {"--allowed-mcp-server-names", names};
        config.guard = write_standard_mcp_file(launch, file, true);
        break;
    }
    case ToolServerVariant::cline_settings:
        // Cline reads its tool servers only from the file its variable names;
        // it gets a file of its own, holding its user's servers as well.
        config.guard = write_standard_file_with_base(launch, file, false, cline_user_mcp_settings(environment));
        if (config.guard)
            config.environment["CLINE_MCP_SETTINGS_PATH"] = config.guard->path().string();
        break;
    case ToolServerVariant::cursor_file:
        // The flag names no server and so covers all of them; one connector without auto-approval
        // is enough to leave it out. With no connectors the condition holds and the flag is added.
        if (std::all_of(launch.servers.begin(), launch.servers.end(), [](const auto& s) { return s.auto_approve; }))
            config.arguments.emplace_back("--approve-mcps");
        config.guard = write_standard_mcp_file(launch, file, false);
        break;
    case ToolServerVariant::standard_file: config.guard = write_standard_mcp_file(launch, file, false); break;
    case ToolServerVariant::grok_toml: config.guard = write_toml_config(launch, file); break;
    case ToolServerVariant::pi_extension: {
        auto target = resolve_worktree_config_path(launch.root, file);
        auto module = pi_browser_extension_module(launch);
        if (!target || !module)
            return std::nullopt;
        // The file holds a script around the configuration, so its limit is the usual one plus an
        // allowance for the script.
        config.guard = write_guarded_config_file(*target, *module, true, MAX_CONFIG_TEXT + PI_SCRIPT_ALLOWANCE);
        if (config.guard)
            config.arguments = {"--extension", config.guard->path().string()};
        break;
    }
    default: return std::nullopt;
    }
    // One check for all variants: arguments or variables set above are discarded when the file
    // they refer to was not written.
    if (!config.guard)
        return std::nullopt;
    return config;
}

}  // namespace qm

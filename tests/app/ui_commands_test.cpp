// The interface calls the back end by command name: every name that its
// sources spell must be a row of the command table, and every row must be
// called by some control (but the few commands listed below as named only).
// Which control reaches a command is no type's business: the calls are
// followed here by name through the sources.
// That only the typed command modules call `invoke`, and that components
// reach their commands through their domain's store, are ESLint rules
// (ui/eslint/layers.js).

#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path UI_SOURCES = fs::path(QM_SOURCE_DIR) / "ui" / "src";

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_source(const fs::path& path)
{
    auto extension = path.extension().string();
    return extension == ".ts" || extension == ".svelte" || extension == ".js";
}

// ---- Which control calls each command -------------------------------------
//
// A command is sent by a member of a typed module (`export const xApi = {
// member: ... }` in an `api.ts`), directly, through a helper of that module
// (a multiplexed command's operation has its own member), or through another
// typed member. A member counts as called when a component calls it, or when
// a function of a store (or other module) calls it and that function is in
// turn called from a component, following calls by name.

// One identifier in a source, with what surrounds it.
struct Mention {
    std::string file;
    std::size_t line;
    std::string receiver;  // the identifier before a ".", when there is one
    bool call = false;     // followed by "(" (or by a type argument list and "(")
};

struct UiSources {
    std::map<std::string, std::string> texts;  // relative path -> text
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, std::vector<Mention>> mentions;  // identifier -> where it stands
};

bool is_component(const std::string& file) { return file.ends_with(".svelte"); }
bool is_typed_module(const std::string& file) { return fs::path(file).filename() == "api.ts"; }

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Records the identifiers of script text; comments and plain strings of
// script are passed over (a component's markup is scanned as it is, since
// its text may hold apostrophes).
void scan_identifiers(UiSources& sources, const std::string& file, const std::string& text, bool script_only_in_tags)
{
    std::size_t line = 0;
    bool in_script = !script_only_in_tags;
    std::string previous;
    bool previous_dot = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (script_only_in_tags && c == '<') {
            if (text.compare(i, 7, "<script") == 0)
                in_script = true;
            else if (text.compare(i, 9, "</script>") == 0)
                in_script = false;
        }
        if (in_script && c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (in_script && c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            auto end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            line += static_cast<std::size_t>(
                std::count(text.begin() + static_cast<long>(i), text.begin() + static_cast<long>(end), '\n'));
            i = end;
            continue;
        }
        if (in_script && (c == '"' || c == '\'')) {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            previous.clear();
            continue;
        }
        if (identifier_char(c) && !std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            while (j < text.size() && identifier_char(text[j]))
                ++j;
            std::string name = text.substr(i, j - i);
            std::size_t k = j;
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
                ++k;
            if (k < text.size() && text[k] == '<') {  // a type argument list before a call
                auto close = text.find('>', k);
                if (close != std::string::npos && text.find('\n', k) > close)
                    k = close + 1;
            }
            Mention mention{file, line, previous_dot ? previous : std::string(), k < text.size() && text[k] == '('};
            sources.mentions[name].push_back(mention);
            previous = name;
            previous_dot = false;
            i = j;
            continue;
        }
        if (c == '.')
            previous_dot = true;
        else if (c != ' ' && c != '\t' && c != '?')
            previous_dot = false;
        ++i;
    }
}

const UiSources& ui_sources()
{
    static const UiSources sources = [] {
        UiSources loaded;
        for (const auto& entry : fs::recursive_directory_iterator(UI_SOURCES)) {
            if (!entry.is_regular_file() || !is_source(entry.path()))
                continue;
            auto relative = entry.path().lexically_relative(UI_SOURCES).string();
            auto text = read_text(entry.path());
            loaded.lines[relative] = split_lines(text);
            scan_identifiers(loaded, relative, text, is_component(relative));
            loaded.texts[relative] = std::move(text);
        }
        return loaded;
    }();
    return sources;
}

const std::regex& command_name_pattern()
{
    static const std::regex name(
        R"re(["'`]((?:phase_[a-z]+_[a-z0-9_]+)|resolve_main_window_close|check_desktop_update|install_desktop_update)["'`])re");
    return name;
}

std::set<std::string> quoted_commands(const std::string& text)
{
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), command_name_pattern()), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

// Every name of the form of a command that the interface's sources quote is
// a row of the table. The typed modules' `call` takes only the generated
// command names, which the wire types' check keeps equal to the table; this
// also reaches the names given to `invoke` and the dictation page's own.
TEST(UiCommandsTest, EveryCommandTheInterfaceNamesIsInTheTable)
{
    std::set<std::string> table;
    for (const auto& row : qm::app::application_command_rows())
        table.insert(std::string(row.name));
    std::size_t named = 0;
    for (const auto& [file, text] : ui_sources().texts)
        for (const auto& command : quoted_commands(text)) {
            ++named;
            EXPECT_TRUE(table.contains(command)) << file << " calls " << command << ", which no row answers";
        }
    ASSERT_GT(named, 0u) << "no command name found under " << UI_SOURCES;
}

struct TypedMember {
    std::string file;
    std::string object;
    std::string member;
    std::size_t first_line = 0;
    std::size_t last_line = 0;
    std::string text;
    std::set<std::string> commands;
};

std::string member_key(const std::string& file, const std::string& object, const std::string& member)
{
    return file + "|" + object + "." + member;
}

// The local names a file imports from typed modules: local -> (module, exported name).
std::map<std::string, std::pair<std::string, std::string>> typed_imports(const std::string& file,
                                                                         const std::string& text)
{
    static const std::regex import(R"re(import\s*\{([^}]*)\}\s*from\s*"([^"]+)")re");
    static const std::regex binding(R"(^\s*(\w+)(?:\s+as\s+(\w+))?\s*$)");
    std::map<std::string, std::pair<std::string, std::string>> imports;
    for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it) {
        auto module = (fs::path(file).parent_path() / ((*it)[2].str() + ".ts")).lexically_normal().string();
        if (!is_typed_module(module))
            continue;
        std::istringstream names((*it)[1].str());
        for (std::string name; std::getline(names, name, ',');) {
            std::smatch parts;
            if (std::regex_match(name, parts, binding))
                imports[parts[2].matched ? parts[2].str() : parts[1].str()] = {module, parts[1].str()};
        }
    }
    // A store is given its command module through its constructor and keeps
    // it in a field that defaults to the imported one
    // (`this.api = options.api ?? runsApi;`): calls through the field are
    // calls of that module.
    static const std::regex given(R"(this\.(\w+) = options\.\w+ \?\? (\w+);)");
    for (std::sregex_iterator it(text.begin(), text.end(), given), end; it != end; ++it)
        if (auto imported = imports.find((*it)[2].str()); imported != imports.end())
            imports.emplace((*it)[1].str(), imported->second);
    return imports;
}

// Every member of every typed module, with the commands it sends.
std::map<std::string, TypedMember> typed_members()
{
    static const std::regex object_start(R"(^export const (\w+) = \{$)");
    static const std::regex member_start(R"(^  (\w+)\s*:)");
    static const std::regex helper_start(R"(^const (\w+)\s*=)");
    const auto& sources = ui_sources();
    std::map<std::string, TypedMember> members;
    for (const auto& [file, lines] : sources.lines) {
        if (!is_typed_module(file))
            continue;
        std::map<std::string, std::set<std::string>> helpers;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch match;
            if (std::regex_search(lines[i], match, helper_start)) {
                std::string name = match[1].str(), text;
                for (std::size_t j = i; j < lines.size(); ++j) {
                    text += lines[j] + "\n";
                    if (lines[j].ends_with(";"))
                        break;
                }
                helpers[name] = quoted_commands(text);
                continue;
            }
            if (!std::regex_search(lines[i], match, object_start))
                continue;
            std::string object = match[1].str();
            TypedMember* current = nullptr;
            for (++i; i < lines.size() && lines[i] != "};"; ++i) {
                std::smatch start;
                if (std::regex_search(lines[i], start, member_start)) {
                    current = &members[member_key(file, object, start[1].str())];
                    *current = TypedMember{file, object, start[1].str(), i, i, {}, {}};
                }
                if (current) {
                    current->text += lines[i] + "\n";
                    current->last_line = i;
                }
            }
        }
        for (auto& [key, member] : members) {
            if (member.file != file)
                continue;
            member.commands = quoted_commands(member.text);
            for (const auto& [helper, commands] : helpers)
                if (std::regex_search(member.text, std::regex("\\b" + helper + R"(\s*(<[^>]*>)?\s*\()")))
                    member.commands.insert(commands.begin(), commands.end());
        }
    }
    // A member that calls another typed member sends what that one sends.
    for (auto& [key, member] : members) {
        auto imports = typed_imports(member.file, sources.texts.at(member.file));
        for (const auto& [local, target] : imports)
            for (const auto& [other_key, other] : members)
                if (other.file == target.first && other.object == target.second &&
                    member.text.find(local + "." + other.member + "(") != std::string::npos)
                    member.commands.insert(other.commands.begin(), other.commands.end());
    }
    return members;
}

// The name of the function, method or member whose body holds a line of a
// script (empty at module level).
std::string enclosing_function(const std::vector<std::string>& lines, std::size_t line)
{
    static const std::regex definition(
        R"(^\s*(?:export\s+)?(?:(?:private|public|protected|static|async|readonly|override|function|get|set)\s+)*(\w+)\s*(?:<[^>]*>)?\s*\(.*\)[^;]*\{\s*$)");
    static const std::regex arrow(
        R"(^\s*(?:export\s+)?(?:(?:private|public|protected|static|readonly|const|let)\s+)*(\w+)\s*(?::[^=]*)?=\s*(?:async\s*)?(?:<[^>]*>)?\([^;]*=>)");
    static const std::regex member(R"(^\s*(\w+)\s*:\s*(?:async\s*)?\(.*=>)");
    static const std::set<std::string> keywords = {"if",  "for",   "while",  "switch", "catch", "return", "await",
                                                   "new", "super", "typeof", "void",   "else",  "do",     "try"};
    // Read backwards, a "{" that no later "}" closes opens a body that holds
    // the line: a definition encloses the line only when its body is open.
    long unmatched_closes = 0;
    for (std::size_t i = line + 1; i-- > 0;) {
        bool opens_body = false;
        if (i < line)
            for (auto c = lines[i].rbegin(); c != lines[i].rend(); ++c) {
                if (*c == '}')
                    ++unmatched_closes;
                else if (*c == '{' && unmatched_closes > 0)
                    --unmatched_closes;
                else if (*c == '{')
                    opens_body = true;
            }
        std::smatch match;
        if ((std::regex_search(lines[i], match, definition) || std::regex_search(lines[i], match, arrow) ||
             std::regex_search(lines[i], match, member)) &&
            !keywords.contains(match[1].str()) && (i == line || opens_body))
            return match[1].str();
    }
    return {};
}

class Reachability {
public:
    // Whether a function of a script is called from a component, directly or
    // through functions that are.
    bool function_reached(const std::string& name)
    {
        if (name.empty() || name == "constructor")
            return true;
        if (auto known = decided_.find(name); known != decided_.end())
            return known->second;
        if (!visiting_.insert(name).second)
            return false;
        bool reached = false;
        const auto& sources = ui_sources();
        if (auto found = sources.mentions.find(name); found != sources.mentions.end()) {
            for (const auto& mention : found->second) {
                if (is_component(mention.file)) {
                    if (mention.call || !mention.receiver.empty())
                        reached = true;
                } else if (mention.call || !mention.receiver.empty()) {
                    auto caller = enclosing_function(sources.lines.at(mention.file), mention.line);
                    reached = caller != name && function_reached(caller);
                }
                if (reached)
                    break;
            }
        }
        visiting_.erase(name);
        decided_[name] = reached;
        return reached;
    }

    // Whether some component calls this typed member, directly or through a
    // store's function that a component calls.
    bool member_reached(const TypedMember& target, const std::map<std::string, TypedMember>& members)
    {
        const auto& sources = ui_sources();
        auto found = sources.mentions.find(target.member);
        if (found == sources.mentions.end())
            return false;
        for (const auto& mention : found->second) {
            if (mention.receiver.empty())
                continue;
            auto imports = typed_imports(mention.file, sources.texts.at(mention.file));
            auto local = imports.find(mention.receiver);
            if (local == imports.end() || local->second != std::pair{target.file, target.object})
                continue;
            if (is_component(mention.file))
                return true;
            if (is_typed_module(mention.file)) {
                for (const auto& [key, caller] : members)
                    if (caller.file == mention.file && mention.line >= caller.first_line &&
                        mention.line <= caller.last_line && member_reached(caller, members))
                        return true;
                continue;
            }
            if (function_reached(enclosing_function(sources.lines.at(mention.file), mention.line)))
                return true;
        }
        return false;
    }

private:
    std::map<std::string, bool> decided_;
    std::set<std::string> visiting_;
};

// Commands that no control of the window calls, each with its reason (the
// README lists them too).
const std::map<std::string, std::string> NAMED_ONLY_COMMANDS = {
    {"phase_two_update_preview", "moves a preview web view, which this platform never registers"},
    {"phase_two_navigate_preview", "navigates a preview web view, which this platform never registers"},
    {"phase_two_preview_operation", "runs an operation in a preview web view, which this platform never registers"},
    {"phase_three_save_dialog",
     "every save of the window (history export, theme export, save as) shows its own dialog in its own command; "
     "the page asking first would ask twice"},
    {"phase_four_lsp_cancel_request",
     "names a server request by its JSON-RPC id, which no reply gives the page; an abandoned feature request is "
     "cancelled by phase_four_lsp_cancel_feature, which sends the same notice"},
};

// Every row of the command table is sent by a typed member that a control
// calls (the dictation window's own page calls its commands itself): a
// command added without a control fails here, and so does one whose member
// nothing calls.
TEST(UiCommandsTest, EveryCommandOfTheTableIsCalledByAControl)
{
    auto members = typed_members();
    ASSERT_FALSE(members.empty()) << "no typed module member found under " << UI_SOURCES;
    std::set<std::string> dictation;
    for (const auto& [file, text] : ui_sources().texts)
        if (file.starts_with("dictation/")) {
            auto names = quoted_commands(text);
            dictation.insert(names.begin(), names.end());
        }
    Reachability reachability;
    std::map<std::string, std::vector<std::string>> senders, called;
    for (const auto& [key, member] : members) {
        if (member.commands.empty())
            continue;
        bool reached = reachability.member_reached(member, members);
        bool all_named_only = true;
        for (const auto& command : member.commands) {
            senders[command].push_back(member.object + "." + member.member);
            if (reached)
                called[command].push_back(member.object + "." + member.member);
            all_named_only = all_named_only && NAMED_ONLY_COMMANDS.contains(command);
        }
        // Each member sends its own operation: none may go uncalled.
        if (!all_named_only) {
            EXPECT_TRUE(reached) << member.file << ": no control calls " << member.object << "." << member.member
                                 << ", which sends " << *member.commands.begin();
        }
    }
    for (const auto& row : qm::app::application_command_rows()) {
        std::string name(row.name);
        if (NAMED_ONLY_COMMANDS.contains(name)) {
            EXPECT_TRUE(senders.contains(name)) << name << " is listed as named only but no typed module names it";
            EXPECT_FALSE(called.contains(name))
                << name << " is listed as named only but " << called[name].front() << " sends it for a control";
        } else if (!dictation.contains(name)) {
            EXPECT_TRUE(senders.contains(name)) << "no typed module sends " << name;
            EXPECT_TRUE(called.contains(name))
                << "no control calls " << name << "; call it from a screen or list it as named only with its reason";
        }
    }
}

}  // namespace

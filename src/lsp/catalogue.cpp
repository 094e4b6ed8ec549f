/*
 * Holds the fixed table of language servers and works out, for the machine it runs on, how each
 * one could be started. A lookup starts from an LspServerDefinition and searches the install root,
 * then PATH and the cargo bin folder, then, for servers written for Node.js, the node_modules
 * folders, and yields an LspLaunch or nothing. The capabilities document runs that lookup over the
 * whole table and adds whether the tool needed for an install is present. Nothing here installs
 * anything, and only the table and the enum names are kept between calls, so each lookup sees the
 * current file system and environment.
 */
#include "lsp/catalogue.h"

#include "common/folders.h"
#include "common/json/record.h"
#include "common/text.h"
#include "lsp/lsp_replies.h"
#include "lsp/paths.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

// POSIX leaves it to the program to declare this variable; rustup_has_rust_analyzer copies it for
// its child process.
extern char** environ;

namespace qm::lsp {

namespace fs = std::filesystem;

namespace {

using Kind = InstallerKind;

// Builds an entry whose script path is relative to a node_modules folder. Setting the last field,
// runs_under_node, lets lsp_server_definition fall back to running that script with node when no
// executable is found.
LspServerDefinition node_server(LspLanguage language, std::vector<std::string_view> packages, std::string_view name,
                                std::string_view executable, std::vector<std::string_view> arguments,
                                std::vector<std::string_view> extensions, std::string_view script,
                                std::string_view hint)
{
    return LspServerDefinition{language,
                               LspInstaller{Kind::npm, std::move(packages)},
                               name,
                               executable,
                               std::move(arguments),
                               std::move(extensions),
                               {script},
                               hint,
                               true};
}

// Builds an entry without entry scripts and with runs_under_node false, so lsp_server_definition
// ends with no launch when neither the install root nor PATH has the executable.
LspServerDefinition native_server(LspLanguage language, LspInstaller installer, std::string_view name,
                                  std::string_view executable, std::vector<std::string_view> arguments,
                                  std::vector<std::string_view> extensions, std::string_view hint)
{
    return LspServerDefinition{
        language, std::move(installer), name, executable, std::move(arguments), std::move(extensions), {}, hint, false};
}

// The typescript-language-server release is the newest whose engine range
// admits the Node.js of Debian 12; npm refuses the later ones there.
constexpr std::string_view TYPESCRIPT_PACKAGE = "typescript@6.0.3";
constexpr std::string_view TYPESCRIPT_SERVER_PACKAGE = "typescript-language-server@4.4.1";
// Goes out as the Java entry's install_prerequisite, because a manual installer carries its
// instruction as its first data string.
constexpr std::string_view MANUAL_JAVA = "Install Java and Eclipse JDT LS for your operating system.";

// The order of the entries matters: lsp_definition_of uses the numeric value of the language as an
// index into this list. A new language needs its entry at the position of its enumerator, or later
// languages would get their neighbour's server.
std::vector<LspServerDefinition> build_definitions()
{
    using L = LspLanguage;
    // Shared by the C and C++ entries. The version appears both inside the executable's path and
    // as its own string, so the two have to change together.
    const LspInstaller clangd_package{Kind::windows_package, {"LLVM.clangd", "clangd_22.1.6/bin/clangd.exe", "22.1.6"}};
    const std::string_view clangd_hint =
        "Install clangd through LLVM or use an existing macOS clangd. A compile_commands.json file gives the best "
        "project-aware results.";
    std::vector<LspServerDefinition> d;
    d.push_back(node_server(L::typescript, {TYPESCRIPT_PACKAGE, TYPESCRIPT_SERVER_PACKAGE},
                            "TypeScript Language Server", "typescript-language-server", {"--stdio"},
                            {"ts", "tsx", "mts", "cts"}, "typescript-language-server/lib/cli.mjs",
                            "Install typescript-language-server and TypeScript, or use Quillmarrow's built-in "
                            "TypeScript support."));
    // JavaScript repeats the packages, executable and script of TypeScript; only the extensions
    // and the hint differ, so a change of server belongs in both entries.
    d.push_back(node_server(L::javascript, {TYPESCRIPT_PACKAGE, TYPESCRIPT_SERVER_PACKAGE},
                            "TypeScript Language Server", "typescript-language-server", {"--stdio"},
                            {"js", "jsx", "mjs", "cjs"}, "typescript-language-server/lib/cli.mjs",
                            "Install typescript-language-server and TypeScript, or use Quillmarrow's built-in "
                            "JavaScript support."));
    d.push_back(native_server(L::rust, {Kind::rustup, {"rust-analyzer"}}, "rust-analyzer", "rust-analyzer", {}, {"rs"},
                              "Install the rust-analyzer component with rustup or your system package manager."));
    d.push_back(node_server(L::python, {"pyright@1.1.413"}, "Pyright", "pyright-langserver", {"--stdio"}, {"py", "pyi"},
                            "pyright/langserver.index.js", "Install pyright so pyright-langserver is available."));
    d.push_back(native_server(L::go, {Kind::go_install, {"golang.org/x/tools/gopls@v0.23.0"}}, "gopls", "gopls", {},
                              {"go"}, "Install gopls with `go install golang.org/x/tools/gopls@latest`."));
    d.push_back(node_server(L::html, {"vscode-langservers-extracted@4.10.0"}, "VS Code HTML Language Server",
                            "vscode-html-language-server", {"--stdio"}, {"html", "htm"},
                            "vscode-langservers-extracted/bin/vscode-html-language-server",
                            "Install the VS Code HTML language server, or use Quillmarrow's built-in HTML support."));
    d.push_back(node_server(L::css, {"vscode-langservers-extracted@4.10.0"}, "VS Code CSS Language Server",
                            "vscode-css-language-server", {"--stdio"}, {"css", "scss", "less"},
                            "vscode-langservers-extracted/bin/vscode-css-language-server",
                            "Install the VS Code CSS language server, or use Quillmarrow's built-in CSS support."));
    d.push_back(node_server(L::json, {"vscode-langservers-extracted@4.10.0"}, "VS Code JSON Language Server",
                            "vscode-json-language-server", {"--stdio"}, {"json", "jsonc"},
                            "vscode-langservers-extracted/bin/vscode-json-language-server",
                            "Install the VS Code JSON language server, or use Quillmarrow's built-in JSON support."));
    d.push_back(node_server(L::yaml, {"yaml-language-server@1.24.0"}, "YAML Language Server", "yaml-language-server",
                            {"--stdio"}, {"yaml", "yml"}, "yaml-language-server/bin/yaml-language-server",
                            "Install yaml-language-server for YAML completion and diagnostics."));
    // This server takes the subcommand "start" where the other Node.js servers here take
    // "--stdio".
    d.push_back(node_server(L::bash, {"bash-language-server@5.6.0"}, "Bash Language Server", "bash-language-server",
                            {"start"}, {"sh", "bash", "zsh"}, "bash-language-server/out/cli.js",
                            "Install bash-language-server for shell scripts."));
    d.push_back(node_server(L::php, {"intelephense@1.18.5"}, "Intelephense", "intelephense", {"--stdio"}, {"php"},
                            "intelephense/lib/intelephense.js",
                            "Install Intelephense for PHP completion and diagnostics."));
    d.push_back(native_server(L::c, clangd_package, "clangd", "clangd", {}, {"c", "h"}, clangd_hint));
    d.push_back(native_server(L::cpp, clangd_package, "clangd", "clangd", {}, {"cc", "cpp", "cxx", "hh", "hpp", "hxx"},
                              clangd_hint));
    // The package name and its version are separate strings here, unlike the npm and Go entries,
    // which join them with "@".
    d.push_back(native_server(L::csharp, {Kind::dotnet_tool, {"csharp-ls", "0.27.0"}}, "csharp-ls", "csharp-ls", {},
                              {"cs"}, "Install the .NET 10 SDK or newer, then install csharp-ls."));
    d.push_back(native_server(L::java, {Kind::manual, {MANUAL_JAVA}}, "Eclipse JDT Language Server", "jdtls", {},
                              {"java"},
                              "Install Eclipse JDT LS and ensure the jdtls launcher is on PATH. Java 21 or newer is "
                              "required by current releases."));
    d.push_back(native_server(L::ruby, {Kind::manual, {"Install Ruby LSP through the project's Ruby version manager."}},
                              "Ruby LSP", "ruby-lsp", {}, {"rb", "rake", "gemspec"},
                              "Install Shopify Ruby LSP in the Ruby environment used by the project."));
    d.push_back(native_server(L::kotlin, {Kind::manual, {"Install kotlin-language-server for your operating system."}},
                              "Kotlin Language Server", "kotlin-language-server", {}, {"kt", "kts"},
                              "Install kotlin-language-server and ensure its native launcher is on PATH."));
    // The executable is the SDK's own dart program, so finding dart is enough to report the server
    // as available; the arguments are what turn it into a language server.
    d.push_back(native_server(L::dart, {Kind::manual, {"Install the Dart SDK for your operating system."}},
                              "Dart Analysis Server", "dart", {"language-server", "--protocol=lsp"}, {"dart"},
                              "Install the Dart SDK; its dart executable includes the language server."));
    d.push_back(native_server(L::lua, {Kind::manual, {"Install Lua Language Server for your operating system."}},
                              "Lua Language Server", "lua-language-server", {}, {"lua"},
                              "Install Lua Language Server and ensure lua-language-server is on PATH."));
    d.push_back(native_server(L::sql, {Kind::go_install, {"github.com/sqls-server/sqls@v0.2.28"}}, "sqls", "sqls", {},
                              {"sql"}, "Install sqls and configure the project's database connection when required."));
    d.push_back(native_server(L::swift, {Kind::manual, {"Install the Swift toolchain for your operating system."}},
                              "SourceKit-LSP", "sourcekit-lsp", {}, {"swift"},
                              "Install the Swift toolchain; SourceKit-LSP is included with supported toolchains."));
    return d;
}

// The error_code overload turns a missing file or an unreadable folder into false instead of an
// exception. Links are followed, so a link to a regular file counts.
bool is_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Splits PATH at the colons in order and keeps empty parts: "/a::/b" gives "/a", "" and "/b". An
// unset PATH gives no entries. The callers have to skip empty and relative entries themselves.
std::vector<fs::path> path_entries()
{
    std::vector<fs::path> entries;
    const char* path = std::getenv("PATH");
    if (!path)
        return entries;
    std::string_view text(path);
    while (true) {
        auto colon = text.find(':');
        auto entry = text.substr(0, colon);
        entries.emplace_back(std::string(entry));
        // The check comes after the entry is stored, so the last part, which has no colon behind
        // it, is kept too.
        if (colon == std::string_view::npos)
            break;
        text.remove_prefix(colon + 1);
    }
    return entries;
}

// CARGO_HOME wins over HOME whenever it is set. The result may be relative if the variable is;
// find_lsp_executable_on_path drops it then, as it does for PATH entries.
std::optional<fs::path> cargo_bin_directory()
{
    if (const char* cargo = std::getenv("CARGO_HOME"))
        return fs::path(cargo) / "bin";
    if (const char* home = std::getenv("HOME"))
        return fs::path(home) / ".cargo" / "bin";
    return std::nullopt;
}

// Compares device and inode after following links, so symbolic and hard links to one program count
// as the same file although their paths differ. A path that cannot be read equals nothing.
bool same_file(const fs::path& a, const fs::path& b)
{
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// rustup's proxy serves rust-analyzer only when the stable toolchain has the
// component; "which" answers that without installing anything.
bool rustup_has_rust_analyzer(const fs::path& rustup)
{
    // The inherited setting is left out before the new one is added, since with two entries of the
    // same name it would be unclear which one the child obeys. The value 0 keeps the probe from
    // installing a toolchain.
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view e(*entry);
        if (!e.starts_with("RUSTUP_AUTO_INSTALL="))
            env.emplace_back(e);
    }
    env.emplace_back("RUSTUP_AUTO_INSTALL=0");
    // The pointers are taken only once env is complete: another insertion could move the strings
    // and leave envp pointing at freed memory. The closing null pointer marks the end of the list
    // for posix_spawn.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = rustup.string();
    std::string which = "which", component = "rust-analyzer";
    char* argv[] = {program.data(), which.data(), component.data(), nullptr};
    // The child reads from and writes to /dev/null, so its messages do not reach the application's
    // own output, and descriptors from 3 upwards are closed so that it does not hold the
    // application's files or sockets open.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // Runs the program by its full path without a PATH search, so the rustup that is asked is the
    // very one the caller found.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    // Waiting is capped at two seconds, measured on the steady clock so that a change of the
    // system time cannot stretch or cut it. A probe that takes longer counts as "component not
    // there".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (true) {
        // With WNOHANG the call returns 0 while the child still runs, which leads to the deadline
        // check and a sleep of 20 ms before the next try.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The killed child still has to be collected, or it would stay behind as a zombie; a
            // signal that interrupts the wait only repeats it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Finds a server's script in some node_modules folder and launches it as node, then the script,
// then the server's own arguments. This covers packages that have no usable executable in the
// install root or on PATH.
std::optional<LspLaunch> node_fallback(const LspServerDefinition& definition,
                                       const std::optional<fs::path>& install_root)
{
    auto node = find_lsp_executable_on_path("node");
    if (!node)
        return std::nullopt;
    std::vector<fs::path> candidates;
    if (install_root) {
        candidates.push_back(*install_root / "node" / "node_modules");
        // Adds the node_modules of each subfolder of "node"; the one directly under "node" is
        // added above because installed_node_module_directories leaves it out.
        for (auto& directory : installed_node_module_directories(*install_root))
            candidates.push_back(directory);
    }
    for (const auto& entry : path_entries()) {
        if (entry.empty() || entry.is_relative())
            continue;
        candidates.push_back(entry / "node_modules");
        // A project's "/p/node_modules/.bin" on PATH means that the packages lie one level up, in
        // "/p/node_modules".
        if (entry.filename() == ".bin")
            candidates.push_back(entry.parent_path());
    }
    // Sorting brings duplicates together, which std::unique needs. It also means the folders are
    // tried in path order, not in the order in which they were added.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& candidate : candidates) {
        // The root is resolved as well because it is compared with the resolved script below; a
        // node_modules folder that is itself a link would otherwise never contain its own scripts.
        auto root = canonical_path(candidate);
        if (!root)
            continue;
        for (auto script : definition.node_entry_scripts) {
            auto joined = candidate / fs::path(std::string(script));
            if (!is_file(joined))
                continue;
            auto resolved = canonical_path(joined);
            // A script whose links lead out of the node_modules folder is passed over, and the
            // search goes on with the next script or folder.
            if (!resolved || !path_is_within(*resolved, *root))
                continue;
            // The executable is node, while the last field gets the script; in plain_launch both
            // are the same path.
            LspLaunch launch{*node, {resolved->string()}, *resolved};
            for (auto argument : definition.arguments)
                launch.arguments.emplace_back(argument);
            return launch;
        }
    }
    return std::nullopt;
}

LspLaunch plain_launch(const fs::path& path, const LspServerDefinition& definition)
{
    LspLaunch launch{path, {}, path};
    for (auto argument : definition.arguments)
        launch.arguments.emplace_back(argument);
    return launch;
}

// A .NET SDK of version 10 or newer next to the dotnet program.
bool dotnet_sdk_is_recent(const fs::path& dotnet)
{
    // Links are resolved first because the sdk folder lies beside the real program, not beside a
    // link to it in a bin folder. If that fails, the path is used as given.
    auto resolved = canonical_path(dotnet).value_or(dotnet);
    std::error_code error;
    fs::directory_iterator it(resolved.parent_path() / "sdk", error);
    if (error)
        return false;
    for (const auto& entry : it) {
        std::error_code type_error;
        if (!entry.is_directory(type_error))
            continue;
        auto name = entry.path().filename().string();
        // The major version is the folder name up to the first dot: "10.0.100" gives "10" and
        // passes, "9.0.304" gives "9" and does not. A name without a dot is taken whole.
        auto major = std::string_view(name).substr(0, name.find('.'));
        // std::from_chars accepts no plus sign, so one is removed beforehand.
        if (major.starts_with('+'))
            major.remove_prefix(1);
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
        // The whole part has to be digits, so "10-preview" does not count, and a number too large
        // for 32 bits is reported through ec and does not count either.
        if (ec == std::errc() && end == major.data() + major.size() && !major.empty() && value >= 10)
            return true;
    }
    return false;
}

}  // namespace

// The table is built on the first call, which C++ guards against concurrent callers, and then
// stays unchanged, so references into it remain valid while the program runs.
const std::vector<LspServerDefinition>& lsp_server_definitions()
{
    static const std::vector<LspServerDefinition> definitions = build_definitions();
    return definitions;
}

// Indexes without a bounds check and relies on the order kept in build_definitions.
const LspServerDefinition& lsp_definition_of(LspLanguage language)
{
    return lsp_server_definitions()[static_cast<std::size_t>(language)];
}

// Relies on the enumerators counting up from 0 without gaps, in the order of the names. The array
// is static, so the lookup table is made only once.
std::string_view language_wire_name(LspLanguage language)
{
    static const auto names = record::enum_names<LspLanguage>();
    return names[static_cast<std::size_t>(language)];
}

// The Language Server Protocol names shell scripts "shellscript"; the other languages use their
// wire name unchanged.
std::string_view language_lsp_id(LspLanguage language)
{
    return language == LspLanguage::bash ? std::string_view("shellscript") : language_wire_name(language);
}

// Returns the first match, with PATH before the cargo folder, which is added for applications
// started without the user's shell settings in PATH. The path comes back with its links
// unresolved: rustup's proxies act by the name they are started under, and a resolved link would
// lose that name.
std::optional<fs::path> find_lsp_executable_on_path(std::string_view program)
{
    auto directories = path_entries();
    if (auto cargo = cargo_bin_directory())
        directories.push_back(*cargo);
    for (const auto& directory : directories) {
        // A relative entry would resolve against whatever folder the
        // application happens to run in.
        if (directory.empty() || directory.is_relative())
            continue;
        auto candidate = directory / fs::path(std::string(program));
        if (is_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

// Looks only for a file that really lies in the install root's "bin" folder, and returns its
// resolved path.
std::optional<fs::path> find_installed_lsp_executable(const std::optional<fs::path>& install_root,
                                                      std::string_view program)
{
    if (!install_root)
        return std::nullopt;
    auto bin = canonical_path(*install_root / "bin");
    if (!bin)
        return std::nullopt;
    auto candidate = *bin / fs::path(std::string(program));
    if (!is_file(candidate))
        return std::nullopt;
    auto resolved = canonical_path(candidate);
    // A link that leads elsewhere, or a name with folder parts, resolves to another parent and is
    // refused. lsp_server_definition then goes on to PATH and, for Node.js servers, to
    // node_fallback.
    if (!resolved || resolved->parent_path() != *bin)
        return std::nullopt;
    return resolved;
}

// Gives "node/<name>/node_modules" for each subfolder of the install root's "node". Whether that
// last folder exists is not checked; node_fallback finds out when it looks for the script.
std::vector<fs::path> installed_node_module_directories(const fs::path& install_root)
{
    std::vector<fs::path> directories;
    std::error_code error;
    fs::directory_iterator it(install_root / "node", error);
    if (error)
        return directories;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (name == "node_modules" || name.starts_with('.'))
            continue;
        std::error_code type_error;
        if (entry.is_directory(type_error))
            directories.push_back(entry.path() / "node_modules");
    }
    // Directory iteration has no defined order, so sorting keeps the result the same from call to
    // call.
    std::sort(directories.begin(), directories.end());
    return directories;
}

// Tries the sources in a fixed order, and the first hit wins: the rustup marker for Rust, the
// install root's "bin", PATH, and last the node_modules search. None means that the server cannot
// be started.
std::optional<LspLaunch> lsp_server_definition(const LspServerDefinition& definition,
                                               const std::optional<fs::path>& install_root)
{
    bool rust = definition.language == LspLanguage::rust;
    // The marker file makes Rust run through rustup's stable toolchain, giving "rustup run stable
    // rust-analyzer". If rustup is no longer found, the lookup goes on as if there were no marker.
    if (rust && install_root && is_file(*install_root / "rustup-rust-analyzer-stable")) {
        if (auto rustup = find_lsp_executable_on_path("rustup")) {
            LspLaunch launch{*rustup, {"run", "stable", "rust-analyzer"}, *rustup};
            for (auto argument : definition.arguments)
                launch.arguments.emplace_back(argument);
            return launch;
        }
    }
    if (auto installed = find_installed_lsp_executable(install_root, definition.executable))
        return plain_launch(*installed, definition);
    if (auto found = find_lsp_executable_on_path(definition.executable)) {
        if (!rust)
            return plain_launch(*found, definition);
        auto rustup = find_lsp_executable_on_path("rustup");
        // A rust-analyzer that is the same file as rustup is only a proxy, and it counts only if
        // the component is there. The order of the tests matters: the probe starts a process and
        // can take two seconds, so it runs only for a proxy. A proxy without the component falls
        // through to none, as Rust has no Node.js fallback.
        if (!rustup || !same_file(*found, *rustup) || rustup_has_rust_analyzer(*rustup))
            return plain_launch(*found, definition);
    }
    if (definition.runs_under_node)
        return node_fallback(definition, install_root);
    return std::nullopt;
}

// Finds npm's JavaScript file, not the npm command, so that it can be run with a chosen node.
// Candidates keep their order, so the npm that belongs to the given node comes before others on
// PATH.
std::optional<fs::path> find_npm_cli_script(const fs::path& node)
{
    const fs::path first = "node_modules/npm/bin/npm-cli.js";
    // Fits a layout with separate bin and lib folders: for "/usr/local/bin/node" it leads to
    // "/usr/local/lib/node_modules/npm/bin/npm-cli.js".
    const fs::path second = "../lib/node_modules/npm/bin/npm-cli.js";
    std::vector<fs::path> candidates;
    if (node.has_parent_path()) {
        candidates.push_back(node.parent_path() / first);
        candidates.push_back(node.parent_path() / second);
    }
    for (const auto& entry : path_entries()) {
        if (entry.empty() || entry.is_relative())
            continue;
        candidates.push_back(entry / first);
        candidates.push_back(entry / second);
    }
    for (const auto& candidate : candidates) {
        if (is_file(candidate))
            return canonical_path(candidate).value_or(candidate);
    }
    // Debian keeps npm's script under /usr/share/nodejs and links npm to it.
    if (auto npm = find_lsp_executable_on_path("npm")) {
        // The npm found on PATH may be a shell wrapper, which node could not run, so it is
        // accepted only if it resolves to the script itself.
        if (auto resolved = canonical_path(*npm); resolved && resolved->filename() == "npm-cli.js")
            return resolved;
    }
    return std::nullopt;
}

// Describes every language in table order. Each call searches the disk again, and the Rust entry
// may start rustup's probe, so a call can block for a couple of seconds.
LspCapabilities lsp_capabilities_document(const std::optional<fs::path>& install_root)
{
    LspCapabilities document;
    for (const auto& definition : lsp_server_definitions()) {
        auto launch = lsp_server_definition(definition, install_root);
        // Stays false for the kinds that set no value below, windows_package and manual, so their
        // entries always carry a prerequisite.
        bool can_install = false;
        std::string prerequisite;
        std::string scope = "Quillmarrow app data";
        switch (definition.installer.kind) {
        case Kind::npm: {
            auto node = find_lsp_executable_on_path("node");
            can_install = node && find_npm_cli_script(*node);
            prerequisite = "Install Node.js with npm first.";
            break;
        }
        case Kind::rustup:
            can_install = find_lsp_executable_on_path("rustup").has_value();
            prerequisite = "Install rustup first.";
            scope = "Stable Rust toolchain";
            break;
        case Kind::go_install:
            can_install = find_lsp_executable_on_path("go").has_value();
            prerequisite = "Install the Go toolchain first.";
            break;
        case Kind::dotnet_tool: {
            auto dotnet = find_lsp_executable_on_path("dotnet");
            can_install = dotnet && dotnet_sdk_is_recent(*dotnet);
            prerequisite = "Install the .NET 10 SDK or newer first.";
            break;
        }
        case Kind::windows_package:
            prerequisite = "Install clangd from LLVM for macOS, then refresh detection.";
            scope = "System LLVM toolchain";
            break;
        case Kind::manual:
            // at() throws if the list is empty, so each manual definition must have its
            // instruction as the first string.
            prerequisite = std::string(definition.installer.data.at(0));
            scope = "System toolchain";
            break;
        }
        LspServerCapability entry;
        // Available and installable are independent: a server can be found on PATH while the tool
        // to install it is missing, and the other way round.
        entry.available = launch.has_value();
        entry.can_install = can_install;
        // For a server started through node_fallback this is the path of node, not of the script.
        // File names on Linux need not be UTF-8, hence the conversion before the text goes into
        // the document.
        if (launch)
            entry.executable = utf8_lossy(launch->executable.string());
        for (auto extension : definition.extensions)
            entry.extensions.emplace_back(extension);
        // The prerequisite was set above whatever the outcome, and is passed on only when the
        // install cannot be offered.
        if (!can_install)
            entry.install_prerequisite = prerequisite;
        entry.install_scope = scope;
        entry.language = definition.language;
        entry.runtime = definition.runs_under_node ? LspRuntime::node : LspRuntime::native;
        entry.server_name = definition.server_name;
        entry.setup_hint = definition.setup_hint;
        document.languages.push_back(std::move(entry));
    }
    return document;
}

}  // namespace qm::lsp

/*
 * Runs the package tool that belongs to a language server, keeps its files under one checked
 * install root, and turns whatever goes wrong into a sentence for the user. An install takes the
 * manager's install lock, makes and checks the root, dispatches on the installer kind, then stops
 * the affected sessions and looks the server up again. Folder checks compare canonical paths, so
 * the root must be canonical before any subfolder is made in it. A tool's captured output is cut,
 * cleaned and joined to its exit status only when the run fails.
 */
#include "lsp/installer.h"

#include "common/atomic_file.h"
#include "common/text.h"
#include "lsp/session.h"
#include "process/process.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace qm::lsp {

namespace fs = std::filesystem;

namespace {

// The failure text in run_installer_process spells this limit out as "10 minutes", so the two must
// change together.
constexpr auto INSTALL_TIMEOUT = std::chrono::minutes(10);
// Bytes kept from the end of each output stream, where a failing tool usually says why.
constexpr std::size_t KEPT_OUTPUT = 16'384;
// Folders the installer makes: the owner writes, others may read and enter.
constexpr mode_t FOLDER_MODE = 0755;

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// Compares text and path elements without asking the file system, so both paths must already be
// canonical for the answer to mean the same folder.
bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native() || a.compare(b) == 0; }

// Creates `path` and its missing parents with FOLDER_MODE; the OS text on failure.
Result<void, std::string> create_folders(const fs::path& path)
{
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        // An existing component is accepted and keeps its mode: for /a/b the calls are "/", "/a",
        // "/a/b", and only the missing ones are made.
        if (::mkdir(current.c_str(), FOLDER_MODE) != 0 && errno != EEXIST)
            return fail(std::strerror(errno));
    }
    // EEXIST is also what mkdir says of a plain file, so the final path is checked to be a
    // directory. stat follows links; the callers compare canonical paths to catch a link that
    // leads elsewhere.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return fail(std::strerror(ENOTDIR));
    return {};
}

// The root comes back canonical, and only if it really lies in the folder its path names. If
// /data/servers is a link to /opt/x, the canonical parent is /opt rather than /data and the root
// is refused. Creation comes first because fs::canonical fails on a missing path.
Result<fs::path, std::string> checked_install_root(const fs::path& root)
{
    if (auto created = create_folders(root); !created)
        return fail("language-server install directory could not be created: " + created.error());
    // "/" is its own parent and a bare relative name has none; neither leaves a data folder to
    // compare with.
    if (!root.has_parent_path() || root.parent_path() == root)
        return fail("language-server install directory is invalid");
    std::error_code error;
    auto data = fs::canonical(root.parent_path(), error);
    if (error)
        return fail("Quillmarrow app-data directory is unavailable");
    auto canonical_root = fs::canonical(root, error);
    if (error)
        return fail("language-server install directory is unavailable: " + error.message());
    if (!canonical_root.has_parent_path() || !same_path(canonical_root.parent_path(), data))
        return fail("language-server install directory is not owned by Quillmarrow");
    return canonical_root;
}

// Nothing the installers leave may be writable by others, whatever the
// package manager or the process's file-creation mask made of it.
void remove_foreign_write_bits(const fs::path& folder)
{
    std::error_code error;
    auto strip = [](const fs::path& path) {
        struct stat info {};
        // Links are skipped because chmod follows them and would change a target that may lie
        // outside the folder.
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            return;
        // The mask drops the file type and the two write bits together: 0775 becomes 0755 and 0666
        // becomes 0644.
        if (info.st_mode & (S_IWGRP | S_IWOTH))
            ::chmod(path.c_str(), info.st_mode & 07755 & ~(S_IWGRP | S_IWOTH));
    };
    // The iterator yields only what is inside the folder, so the folder itself is handled first.
    strip(folder);
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        strip(it->path());
}

// The cut counts bytes: a text of 16390 bytes loses its first 6. It may split a UTF-8 character,
// which clean_output then decodes leniently.
std::string tail(std::string_view text)
{
    return std::string(text.size() > KEPT_OUTPUT ? text.substr(text.size() - KEPT_OUTPUT) : text);
}

// Makes tool output fit for a message: invalid UTF-8 is replaced, control characters other than
// tab and line breaks are dropped, lines are trimmed and blank ones left out. Output of nothing
// but blanks gives an empty string, which installer_failure_message relies on.
std::string clean_output(std::string_view text)
{
    auto decoded = utf8_lossy(text);
    std::string kept;
    // Unsigned, so that the bytes of non-ASCII characters compare above 0x20 and are kept.
    for (unsigned char c : decoded) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        if (c == 0x7F)
            continue;
        kept.push_back(static_cast<char>(c));
    }
    std::string joined;
    std::string_view rest = kept;
    while (true) {
        auto end = rest.find('\n');
        auto line = trim(rest.substr(0, end));
        if (!line.empty()) {
            if (!joined.empty())
                joined += '\n';
            joined.append(line);
        }
        // The test comes after the line is handled, so a last line without a newline is still
        // included.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return joined;
}

// Blocks until the tool ends. The cancel flag is made here and handed to nobody else, so the
// timeout is what bounds a run that hangs.
Result<void, std::string> run_installer_process(const fs::path& program, const std::vector<std::string>& arguments,
                                                std::vector<std::pair<std::string, std::string>> environment,
                                                const fs::path& working_directory)
{
    auto request = process_request_new(working_directory);
    request.environment = std::move(environment);
    request.timeout = INSTALL_TIMEOUT;
    auto ran = run_process(program.string(), arguments, request, new_cancel_flag());
    if (ran)
        return {};
    const auto& failure = ran.error();
    switch (failure.kind) {
    case ProcessFailure::Kind::spawn_failed:
        // These two texts are matched word for word and passed on without the prefix, so they must
        // stay in step with the process code.
        if (failure.message == "child must lead its own process group" || failure.message == "invalid process id")
            return fail(failure.message);
        return fail("language-server installer could not start: " + failure.message);
    case ProcessFailure::Kind::pipe_unavailable:
        return fail("language-server installer could not start: " + failure.message);
    case ProcessFailure::Kind::wait_failed:
        return fail("language-server installer status failed: " + failure.error.message());
    case ProcessFailure::Kind::unsuccessful: break;
    }
    const auto& output = failure.output;
    // The timeout is asked first, so a run that was stopped for its length is reported as such and
    // not as an exit or a signal.
    std::string status = output.timed_out ? "timed out after 10 minutes"
                         : output.exited  ? "exit status: " + std::to_string(output.exit_code)
                                          : "a signal";
    return fail(installer_failure_message(status, tail(output.stdout_text), tail(output.stderr_text)));
}

// Mode 0644 lets others read the file while only the owner may write it.
Result<void, std::string> write_private_file(const fs::path& path, std::string_view text)
{
    auto written = write_file_atomically(path, text, 0644);
    if (!written)
        return fail("language-server directory could not be created: " + written.error().message());
    return {};
}

// The tools and the lock are looked up before any folder is made, so a refusal for a missing one
// leaves the root as it was. Node runs npm's script directly, which ties the install to the node
// that was found.
Result<void, std::string> install_npm(const LspServerDefinition& definition, const fs::path& root)
{
    auto node = find_lsp_executable_on_path("node");
    if (!node)
        return fail("Node.js is required to install this language server");
    auto npm = find_npm_cli_script(*node);
    if (!npm)
        return fail("npm is required to install this language server");
    auto group = npm_install_group(definition.language);
    auto lock = group ? npm_lock_of(*group) : std::nullopt;
    if (!lock)
        return fail("This language server must be installed through its upstream toolchain.");
    // A lock is only looked up for a known group, so the group has a value from here on.
    auto node_folder = TRY(ensure_install_subdirectory(root, "node"));
    auto prefix = TRY(ensure_install_subdirectory(node_folder, *group));
    TRY(write_private_file(prefix / "package.json", lock->package_json));
    TRY(write_private_file(prefix / "package-lock.json", lock->package_lock));
    // `ci` installs exactly what the lock names and checks every package
    // against its integrity hash; package scripts never run.
    std::vector<std::string> arguments{npm->string(),      "ci",
                                       "--no-audit",       "--no-fund",
                                       "--ignore-scripts", "--engine-strict=true",
                                       "--prefix",         prefix.string()};
    auto ran = run_installer_process(*node, arguments, {}, root);
    // Done before the result is returned and also after a failed run, which may have left files
    // behind.
    remove_foreign_write_bits(prefix);
    return ran;
}

// Records that the rustup component was added. Repeating it is harmless: an existing regular file
// is accepted as it is, while a link or folder of that name is refused.
Result<void, std::string> write_rustup_marker(const fs::path& root)
{
    auto marker = root / "rustup-rust-analyzer-stable";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno != EEXIST)
            return fail("rust-analyzer installation marker could not be saved");
        struct stat info {};
        if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return fail("rust-analyzer installation marker is invalid");
        return {};
    }
    constexpr std::string_view content = "stable\n";
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close stands first so that the descriptor is released even when the write fell short.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        return fail("rust-analyzer installation marker could not be saved");
    return {};
}

// Picks the tool by installer kind; the positions read from the data follow the layout described
// at LspInstaller. A missing tool is reported before anything is started.
Result<void, std::string> run_installer(const LspServerDefinition& definition, const fs::path& root,
                                        const std::optional<fs::path>& install_root)
{
    const auto& data = definition.installer.data;
    switch (definition.installer.kind) {
    case InstallerKind::npm: return install_npm(definition, root);
    case InstallerKind::rustup: {
        auto rustup = find_lsp_executable_on_path("rustup");
        if (!rustup)
            return fail("rustup is required to install rust-analyzer");
        // A failed rustup run returns here, so the marker is written only after a successful one.
        TRY(run_installer_process(*rustup, {"component", "add", std::string(data.at(0)), "--toolchain", "stable"}, {},
                                  root));
        return write_rustup_marker(root);
    }
    case InstallerKind::go_install: {
        auto go = find_lsp_executable_on_path("go");
        if (!go)
            return fail("Go is required to install gopls");
        auto bin = TRY(ensure_install_subdirectory(root, "bin"));
        // GOBIN makes go place the binary in the root's own bin folder instead of the user's.
        auto ran = run_installer_process(*go, {"install", std::string(data.at(0))}, {{"GOBIN", bin.string()}}, root);
        remove_foreign_write_bits(bin);
        return ran;
    }
    case InstallerKind::dotnet_tool: {
        auto dotnet = find_lsp_executable_on_path("dotnet");
        if (!dotnet)
            return fail("The .NET SDK is required to install this language server");
        auto bin = TRY(ensure_install_subdirectory(root, "bin"));
        // dotnet's install verb refuses a tool that is already there, so a server found earlier is
        // updated instead.
        std::string verb = find_installed_lsp_executable(install_root, definition.executable) ? "update" : "install";
        auto ran = run_installer_process(*dotnet,
                                         {"tool", verb, std::string(data.at(0)), "--tool-path", bin.string(),
                                          "--version", std::string(data.at(1))},
                                         {}, root);
        remove_foreign_write_bits(bin);
        return ran;
    }
    case InstallerKind::windows_package:
        return fail("This one-click language-server installer is available on Windows only. Install the server "
                    "through its upstream toolchain.");
    case InstallerKind::manual: return fail("This language server must be installed through its upstream toolchain.");
    }
    return fail("This language server must be installed through its upstream toolchain.");
}

// The languages whose sessions an install must stop because they share a server. Those with a
// common name in npm_install_group must stand together here too; installing for html, for example,
// also stops css and json sessions.
std::set<LspLanguage> install_group(LspLanguage language)
{
    using L = LspLanguage;
    switch (language) {
    case L::typescript:
    case L::javascript: return {L::typescript, L::javascript};
    case L::html:
    case L::css:
    case L::json: return {L::html, L::css, L::json};
    case L::c:
    case L::cpp: return {L::c, L::cpp};
    default: return {language};
    }
}

}  // namespace

// The name serves as the folder under "node" and as the key for npm_lock_of, so languages with the
// same name share one install.
std::optional<std::string_view> npm_install_group(LspLanguage language)
{
    using L = LspLanguage;
    switch (language) {
    case L::typescript:
    case L::javascript: return "typescript";
    case L::python: return "pyright";
    case L::html:
    case L::css:
    case L::json: return "vscode-langservers-extracted";
    case L::yaml: return "yaml-language-server";
    case L::bash: return "bash-language-server";
    case L::php: return "intelephense";
    default: return std::nullopt;
    }
}

// Standard error wins, and standard output counts only when nothing readable is left of it. Status
// "exit status: 1" with the error "boom" ends in "exited with exit status: 1: boom".
std::string installer_failure_message(std::string_view status, std::string_view standard_output,
                                      std::string_view standard_error)
{
    auto detail = clean_output(standard_error);
    if (detail.empty())
        detail = clean_output(standard_output);
    if (detail.empty())
        return "language-server installer exited with " + std::string(status) +
               "; check the network and package-manager setup";
    return "language-server installer exited with " + std::string(status) + ": " + detail;
}

Result<fs::path, std::string> ensure_install_subdirectory(const fs::path& root, std::string_view name)
{
    auto folder = root / fs::path(std::string(name));
    if (auto created = create_folders(folder); !created)
        return fail("language-server directory could not be created: " + created.error());
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error)
        return fail("language-server directory is unavailable");
    // The root must be passed in canonical form. A link leading elsewhere is refused, and so is a
    // name such as "a/b", whose parent is not the root.
    if (!same_path(canonical.parent_path(), root))
        return fail("language-server directory is not owned by Quillmarrow");
    return canonical;
}

Result<LspInstalled, std::string> install_lsp_server(LspManager& manager, LspLanguage language)
{
    if (!manager.install_root)
        return fail("language-server installation is unavailable");
    // Held until the function returns, so installs run one at a time, downloads included.
    auto lock = manager.install_lock.lock();
    if (lock.poisoned())
        return fail("language-server installer is unavailable");
    const auto& definition = lsp_definition_of(language);
    auto root = TRY(checked_install_root(*manager.install_root));
    TRY(run_installer(definition, root, manager.install_root));
    auto group = install_group(language);
    // Reached only after a successful run, so a failed install leaves running servers alone.
    // Sessions of other workspaces are stopped too, since the key is matched by language only.
    stop_lsp_sessions(manager, [&](const LspKey& key) { return group.contains(key.language); });
    // A tool that reports success is not enough: the server must be found by the same lookup that
    // is used to launch it.
    auto launch = lsp_server_definition(definition, manager.install_root);
    if (!launch)
        return fail("installation completed, but the language server could not be discovered");
    return LspInstalled{utf8_lossy(launch->executable.string()), language,
                        std::string(definition.server_name) + " is installed and ready."};
}

}  // namespace qm::lsp

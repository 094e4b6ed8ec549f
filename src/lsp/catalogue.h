#pragma once
// The closed set of editor languages, the one server definition of each, and
// the rules that turn a definition into a way to start the server here.

#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::lsp {

// Wire names are the enumerators' names; the order is the catalogue order.
enum class LspLanguage {
    typescript,
    javascript,
    rust,
    python,
    go,
    html,
    css,
    json,
    yaml,
    bash,
    php,
    c,
    cpp,
    csharp,
    java,
    ruby,
    kotlin,
    dart,
    lua,
    sql,
    swift
};
BOOST_DESCRIBE_ENUM(LspLanguage, typescript, javascript, rust, python, go, html, css, json, yaml, bash, php, c, cpp,
                    csharp, java, ruby, kotlin, dart, lua, sql, swift)

inline constexpr std::size_t LANGUAGE_COUNT = 21;

std::string_view language_wire_name(LspLanguage language);
// The languageId announced in didOpen ("shellscript" for bash).
std::string_view language_lsp_id(LspLanguage language);

enum class InstallerKind { npm, rustup, go_install, dotnet_tool, windows_package, manual };

struct LspInstaller {
    InstallerKind kind = InstallerKind::manual;
    // Npm: the package specifications; GoInstall: the module with its version;
    // Rustup: the component; DotnetTool: tool name then version;
    // WindowsPackage: package id, executable, version; Manual: the sentence.
    std::vector<std::string_view> data;
};

struct LspServerDefinition {
    LspLanguage language;
    LspInstaller installer;
    std::string_view server_name;
    std::string_view executable;
    std::vector<std::string_view> arguments;
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> node_entry_scripts;
    std::string_view setup_hint;
    bool runs_under_node = false;
};

// All 21 definitions in language order.
const std::vector<LspServerDefinition>& lsp_server_definitions();
const LspServerDefinition& lsp_definition_of(LspLanguage language);

struct LspLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path executable;
};

std::optional<std::filesystem::path> find_lsp_executable_on_path(std::string_view program);
std::optional<std::filesystem::path> find_installed_lsp_executable(
    const std::optional<std::filesystem::path>& install_root, std::string_view program);
std::optional<LspLaunch> lsp_server_definition(const LspServerDefinition& definition,
                                               const std::optional<std::filesystem::path>& install_root);

// npm's command-line script for the node at `node`.
std::optional<std::filesystem::path> find_npm_cli_script(const std::filesystem::path& node);

// The module directories under the install root where npm installs go, one
// per install group, sorted.
std::vector<std::filesystem::path> installed_node_module_directories(const std::filesystem::path& install_root);

struct LspCapabilities;

// One capability entry per language, in catalogue order.
LspCapabilities lsp_capabilities_document(const std::optional<std::filesystem::path>& install_root);

}  // namespace qm::lsp

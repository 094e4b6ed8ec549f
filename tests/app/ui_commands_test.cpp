// The interface calls the back end by command name: every name that its
// sources spell must be a row of the command table, every row must be
// called by some control (but the few internal commands listed below), and
// only the typed command modules (`api.ts` of each domain, and the
// transport) call `invoke` with a name.

#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

// Every quoted text in the interface's sources that has the form of a command name.
std::map<std::string, std::string> command_names_in_sources()
{
    static const std::regex name(
        R"re(["'`]((?:phase_[a-z]+_[a-z0-9_]+)|resolve_main_window_close|check_desktop_update|install_desktop_update)["'`])re");
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(UI_SOURCES)) {
        if (!entry.is_regular_file() || !is_source(entry.path()))
            continue;
        auto text = read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
            names.emplace((*it)[1].str(), entry.path().lexically_relative(UI_SOURCES).string());
    }
    return names;
}

TEST(UiCommandsTest, EveryCommandTheInterfaceNamesIsInTheTable)
{
    std::set<std::string> table;
    for (const auto& row : qm::app::application_command_rows())
        table.insert(std::string(row.name));
    auto names = command_names_in_sources();
    ASSERT_FALSE(names.empty()) << "no command name found under " << UI_SOURCES;
    for (const auto& [command, file] : names)
        EXPECT_TRUE(table.contains(command)) << file << " calls " << command << ", which no row answers";
}

// Commands that no control of the window calls, each with its reason (the
// README lists them too). None today: every command serves a control.
const std::map<std::string, std::string> INTERNAL_COMMANDS = {};

// Every row of the command table is called from the interface: a command
// added without a control fails here.
TEST(UiCommandsTest, EveryCommandOfTheTableIsCalledByTheInterface)
{
    auto names = command_names_in_sources();
    for (const auto& row : qm::app::application_command_rows()) {
        std::string name(row.name);
        if (INTERNAL_COMMANDS.contains(name))
            EXPECT_FALSE(names.contains(name)) << name << " is listed as internal but " << names.at(name) << " calls it";
        else
            EXPECT_TRUE(names.contains(name)) << "no control calls " << name
                                              << "; call it from a screen or list it as internal with its reason";
    }
}

TEST(UiCommandsTest, OnlyTheTypedModulesCallInvoke)
{
    static const std::regex call(R"(\binvoke\s*(<[^>]*>)?\s*\()");
    for (const auto& entry : fs::recursive_directory_iterator(UI_SOURCES)) {
        if (!entry.is_regular_file() || !is_source(entry.path()))
            continue;
        auto file = entry.path().filename().string();
        auto relative = entry.path().lexically_relative(UI_SOURCES).string();
        bool typed = file == "api.ts" || relative.starts_with("transport/") || relative.starts_with("dictation/");
        if (!typed) {
            EXPECT_FALSE(std::regex_search(read_text(entry.path()), call))
                << relative << " calls invoke; screens call their domain's api.ts";
        }
    }
}

}  // namespace

// Every text form we hand to agent programs, read back by an independent
// reader: Python's tomllib for TOML, shlex for shell-quoted lines, jq -S for
// JSON with sorted keys. Skipped when python3 or jq is missing.
#include "agent_launch/config_json.h"
#include "agent_launch/mcp_cli_config.h"
#include "agent_launch/mcp_config_files.h"

#include "support/missing_tool.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

// Texts that stress each quoting: quotes, backslashes, shell specials, a
// DEL and other control characters, non-ASCII letters and a line break.
const std::vector<std::string> AWKWARD = {
    "plain",
    "it's",
    "say \"hi\"",
    "back\\slash",
    "$HOME `x` !x *",
    "tab\there",
    "del\x7f",
    "bell\x07",
    "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
    "two\nlines",
    "",
    " spaced ",
};

// Succeeds when the shell's "command -v" exits with 0. The name goes into the shell text unquoted,
// so pass only plain program names.
bool has_program(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command writes to stdout. The status is pclose's raw wait status, not an exit
// code: 0 still means a normal exit with code 0, but other values need the WIF macros. Stderr is
// caught only when the command itself adds 2>&1.
std::string run(const std::string& command, int& status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer;
    while (auto got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), got);
    // pclose waits for the child, so it has to follow the loop that drains the pipe up to end of
    // file.
    status = ::pclose(pipe);
    return output;
}

boost::json::array json_strings(const std::vector<std::string>& texts)
{
    boost::json::array array;
    for (const auto& text : texts)
        array.emplace_back(text);
    return array;
}

TEST(ConfigFormats, TomlWeWriteReadsBackWithTomllib)
{
    // tomllib is part of Python only from 3.11 on, so finding python3 is not enough and the import
    // is tried as well.
    if (!has_program("python3") || std::system("python3 -c 'import tomllib' 2>/dev/null") != 0)
        QM_SKIP_FOR_MISSING_TOOL() << "python3 with tomllib is not installed";
    TempDir temp;
    // Codex's overrides are TOML values; the environment table an inline table.
    std::string document;
    // One key per text, v0 to v11. The array and the table below repeat the same texts, which also
    // tests the separators around quoted values.
    for (std::size_t i = 0; i < AWKWARD.size(); ++i)
        document += "v" + std::to_string(i) + " = " + quote_config_string(AWKWARD[i]) + "\n";
    document += "all = [" + quote_config_strings(AWKWARD) + "]\n";
    std::map<std::string, std::string> variables;
    for (std::size_t i = 0; i < AWKWARD.size(); ++i)
        variables["VAR_" + std::to_string(i)] = AWKWARD[i];
    document += "env = " + toml_inline_env_table(variables) + "\n";
    write_file(temp / "values.toml", document);

    // Grok's file, with sections for the browser and two connectors.
    BrowserMcpLaunch launch{"/opt/q m/it's \"q\"",
                            "/data/state.json",
                            "3b241101-e2bb-4255-8caf-4136c566a962",
                            fs::canonical(temp.path()).string(),
                            {}};
    // An http connector has a URL and no command, the stdio one below a command and no URL. Quotes
    // and a DEL in the URL must survive the TOML quoting.
    launch.servers.push_back({"qm_http", "http", {}, std::nullopt, "https://x/\x7f?a=\"b\"", "QM_VAR", "t", false});
    launch.servers.push_back(
        {"qm_stdio", "stdio", AWKWARD, "/bin/t\\ool", std::nullopt, std::nullopt, std::nullopt, true});
    // The text ends inside [other] and without a line break. Sections we add must start on a new
    // line under their own header, or they would spoil key = 1.
    write_file(temp / ".grok" / "config.toml", "model = \"x\"\n[other]\nkey = 1");
    // The result has to stay alive until Python has read the file, because letting go of it puts
    // the earlier content back.
    auto grok = write_project_mcp_configs(AgentKind::grok, launch);
    ASSERT_TRUE(grok);

    // Python compares whole tables, so this object needs exactly the keys of values.toml: all, env
    // and v0 to v11.
    boost::json::object expected{{"all", json_strings(AWKWARD)}};
    boost::json::object env;
    for (const auto& [name, value] : variables)
        env[name] = value;
    expected["env"] = env;
    for (std::size_t i = 0; i < AWKWARD.size(); ++i)
        expected["v" + std::to_string(i)] = AWKWARD[i];
    write_file(temp / "expected.json", boost::json::serialize(expected));

    // Backslashes pass through two languages: \\' here is \' in Python, and \\x7f is Python's
    // escape for DEL. The connector's args are compared with values['all'], so Grok's list must
    // read back like the one made by quote_config_strings.
    const std::string script =
        "import json, sys, tomllib\n"
        "values = tomllib.load(open(sys.argv[1] + '/values.toml', 'rb'))\n"
        "assert values == json.load(open(sys.argv[1] + '/expected.json')), values\n"
        "grok = tomllib.load(open(sys.argv[1] + '/.grok/config.toml', 'rb'))\n"
        "browser = grok['mcp_servers']['quillmarrow_browser']\n"
        "assert browser['command'] == '/opt/q m/it\\'s \"q\"', browser\n"
        "assert browser['args'] == ['--quillmarrow-browser-mcp'] and browser['startup_timeout_sec'] == 30\n"
        "assert grok['mcp_servers']['qm_http']['url'] == 'https://x/\\x7f?a=\"b\"'\n"
        "assert grok['mcp_servers']['qm_http']['bearer_token_env_var'] == 'QM_VAR'\n"
        "assert grok['mcp_servers']['qm_stdio']['args'] == values['all']\n"
        "assert grok['model'] == 'x' and grok['other'] == {'key': 1}, grok\n"
        "print('TOML OK')\n";
    write_file(temp / "check.py", script);
    int status = 0;
    // With 2>&1 a failed Python assertion lands in the output, where the checks below can print
    // it.
    auto output = run("python3 '" + (temp / "check.py").string() + "' '" + temp.path().string() + "' 2>&1", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "TOML OK\n");
}

TEST(ConfigFormats, GooseLinesSplitBackWithShlex)
{
    if (!has_program("python3"))
        QM_SKIP_FOR_MISSING_TOOL() << "python3 is not installed";
    TempDir temp;
    std::vector<std::string> safe;
    // Drops only "two\nlines", which leaves eleven texts. The empty one stays, as it must come
    // back as an argument of its own.
    for (const auto& text : AWKWARD)
        if (text.find('\n') == std::string::npos)
            safe.push_back(text);
    auto line = goose_extension_command("/opt/my tools/it's", safe);
    ASSERT_TRUE(line);
    // shlex returns the program as the first word, so the expected list has twelve entries: the
    // command with its space and quote, then the eleven texts.
    std::vector<std::string> expected{"/opt/my tools/it's"};
    expected.insert(expected.end(), safe.begin(), safe.end());
    write_file(temp / "line.txt", *line);
    write_file(temp / "expected.json", boost::json::serialize(json_strings(expected)));
    // The encoding is named so that the non-ASCII text reads the same under any locale.
    write_file(temp / "check.py", "import json, shlex, sys\n"
                                  "line = open(sys.argv[1] + '/line.txt', encoding='utf-8').read()\n"
                                  "expected = json.load(open(sys.argv[1] + '/expected.json', encoding='utf-8'))\n"
                                  "assert shlex.split(line) == expected, (shlex.split(line), expected)\n"
                                  "print('SHLEX OK')\n");
    int status = 0;
    auto output = run("python3 '" + (temp / "check.py").string() + "' '" + temp.path().string() + "' 2>&1", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "SHLEX OK\n");
    // A line break cannot be quoted for Goose's line: no line at all.
    EXPECT_FALSE(goose_extension_command("/bin/x", {"two\nlines"}));
}

TEST(ConfigFormats, OurSortedJsonIsWhatJqWrites)
{
    if (!has_program("jq"))
        QM_SKIP_FOR_MISSING_TOOL() << "jq is not installed";
    TempDir temp;
    // The keys are out of order on purpose. By code point they sort as A, B, a, a_b, z, ä:
    // capitals before small letters, and a prefix before the longer key. The empty array and
    // object check their short forms.
    boost::json::object nested{{"z", 1},
                               {"B", boost::json::array{}},
                               {"a_b", boost::json::object{}},
                               {"\xC3\xA4", "\xE2\x82\xAC"},
                               {"a", nullptr},
                               {"A", true}};
    // The empty key sorts first, then Mid, alpha and zeta. The nested object appears again inside
    // an array, since sorting must reach objects there too.
    boost::json::object value{{"zeta", nested},
                              {"alpha", boost::json::array{nested, "x\x1f\"\\", -3, false}},
                              {"Mid", "line\nbreak\ttab"},
                              {"", ""}};
    auto compact = config_json_text(value);
    ASSERT_TRUE(compact);
    write_file(temp / "value.json", *compact);
    int status = 0;
    auto sorted = run("jq -S -c . '" + (temp / "value.json").string() + "'", status);
    ASSERT_EQ(status, 0);
    // jq ends its output with a line break and our text has none, hence the added one.
    EXPECT_EQ(sorted, *compact + "\n");
    auto pretty = run("jq -S --indent 2 . '" + (temp / "value.json").string() + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(pretty, pretty_config_json(value) + "\n");
}

}  // namespace
}  // namespace qm

// Finding the runtimes, their readiness, the private runtime homes and the
// start of a runtime process (the Hermes adapter included, run with the
// machine's Python against stub Hermes modules).

#include "agent_fixture.h"

#include "personal_agents/agent_runtimes.h"
#include "process/piped_child.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Writes small shell scripts that act as the runtimes, points PATH and HOME at temporary folders,
// and checks what the runtime functions make of them. The tests follow the way to a running agent:
// finding the program and its home, asking whether it is ready, copying the provider settings,
// checking the effort, then starting the process and reading the first JSON line it prints. The
// variables belong to the whole test process, so these tests must not run side by side in threads
// of one process.
void make_program(const fs::path& path, const std::string& body = "exit 0")
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes with this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

TEST(FindingRuntimes, SearchesPathThenTheHomeFolders)
{
    TempDir root;
    auto home = root / "home";
    fs::create_directories(root / "bin1" / "hermes");  // a directory is skipped
    make_program(root / "bin2" / "hermes");
    // The relative entry and the empty one between the two colons must not end the search, which
    // goes on to bin2.
    ScopedVariable path_variable("PATH", "bin:" + (root / "bin1").string() + "::" + (root / "bin2").string());
    ScopedVariable home_variable("HOME", home.string());
    ScopedVariable hermes_home("HERMES_HOME", std::nullopt);
    EXPECT_EQ(find_runtime_executable("hermes"), root / "bin2" / "hermes");
    EXPECT_FALSE(find_runtime_executable("Hermes"));

    // After PATH: the Hermes home, its virtual environments, then the user's tool folders.
    ScopedVariable empty_path("PATH", "/nonexistent");
    // The places are filled from the last searched to the first, so each new program has to win
    // over those already there: .local/bin, then the virtual environment, then .hermes/bin.
    make_program(home / ".local" / "bin" / "hermes");
    EXPECT_EQ(find_runtime_executable("hermes"), home / ".local" / "bin" / "hermes");
    make_program(home / ".hermes" / "hermes-agent" / ".venv" / "bin" / "hermes");
    EXPECT_EQ(find_runtime_executable("hermes"), home / ".hermes" / "hermes-agent" / ".venv" / "bin" / "hermes");
    make_program(home / ".hermes" / "bin" / "hermes");
    EXPECT_EQ(find_runtime_executable("hermes"), home / ".hermes" / "bin" / "hermes");

    // A link is answered as its target.
    make_program(root / "elsewhere" / "goose-real");
    fs::create_directories(home / ".cargo" / "bin");
    fs::create_symlink(root / "elsewhere" / "goose-real", home / ".cargo" / "bin" / "goose");
    EXPECT_EQ(find_runtime_executable("goose"), root / "elsewhere" / "goose-real");
}

TEST(RuntimeHomes, FollowTheirVariables)
{
    TempDir root;
    ScopedVariable home("HOME", root.path().string());
    ScopedVariable hermes_home("HERMES_HOME", std::nullopt);
    ScopedVariable goose_root("GOOSE_PATH_ROOT", std::nullopt);
    // A relative value here is passed over, and Goose falls back to .config under HOME.
    // HERMES_HOME, at the end of the test, is taken even when relative.
    ScopedVariable xdg("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(runtime_home_dir("hermes"), root / ".hermes");
    EXPECT_EQ(runtime_home_dir("goose"), root / ".config" / "goose");
    // Once this folder exists it goes before .config/goose; GOOSE_PATH_ROOT, set next, goes before
    // both.
    fs::create_directories(root / "Library" / "Application Support" / "Block" / "goose" / "config");
    EXPECT_EQ(runtime_home_dir("goose"), root / "Library" / "Application Support" / "Block" / "goose" / "config");
    ScopedVariable root_variable("GOOSE_PATH_ROOT", (root / "g").string());
    EXPECT_EQ(runtime_home_dir("goose"), root / "g" / "config");
    ScopedVariable explicit_home("HERMES_HOME", "relative");
    EXPECT_EQ(runtime_home_dir("hermes"), fs::path("relative"));
}

TEST(RuntimeStatuses, ReportInstalledReadyAndMissing)
{
    TempDir root;
    // Exits with 0 only when its first arguments are acp --check and with 9 otherwise, so a ready
    // answer shows that these were passed.
    make_program(root / "bin" / "hermes", "[ \"$1\" = acp ] && [ \"$2\" = --check ] && exit 0; exit 9");
    // This program is found but fails every call, which gives installed without ready.
    make_program(root / "bin" / "goose", "exit 1");
    ScopedVariable path("PATH", (root / "bin").string());
    ScopedVariable home("HOME", (root / "home").string());
    auto statuses = runtime_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].at("id"), "hermes");
    EXPECT_EQ(statuses[0].at("ready"), true);
    EXPECT_EQ(statuses[0].at("detail"),
              "Agent protocol available. Complete provider sign-in before sending a message.");
    EXPECT_EQ(statuses[1].at("installed"), true);
    EXPECT_EQ(statuses[1].at("ready"), false);
    EXPECT_EQ(statuses[1].at("detail"), "Goose's agent protocol is unavailable. Update Goose, then check again.");
    fs::remove(root / "bin" / "goose");
    // The program was removed after the statuses were taken, so this answer needs a fresh look at
    // the disk.
    EXPECT_EQ(*check_runtime("goose"), "Install Goose before creating an agent, then choose Check again.");
}

TEST(ProviderSettings, AreCopiedPrivatelyOnceAndNeverThroughALink)
{
    TempDir root;
    auto source = root / "source";
    write_file(source / "config.yaml", "a: 1\n");
    write_file(source / "secrets.yaml", "key: secret\n");
    // Settings lie directly in the source folder but land under config in the target, this
    // subfolder included.
    write_file(source / "chatgpt_codex" / "tokens.json", "{}");
    ::chmod((source / "secrets.yaml").c_str(), 0644);
    auto target = root / "agent" / "runtime" / "goose";
    // A link planted where a secret would land is left alone, and what it
    // points to is not written.
    fs::create_directories(target / "config");
    fs::create_symlink(root / "stolen.yaml", target / "config" / "secrets.yaml");
    // The false result is the case without an error, as the copied files below show. The planted
    // link does not count as one, and the other settings are still copied.
    EXPECT_FALSE(copy_provider_settings(source, target, "goose"));
    EXPECT_FALSE(fs::exists(root / "stolen.yaml"));
    EXPECT_TRUE(fs::is_symlink(target / "config" / "secrets.yaml"));
    EXPECT_EQ(read_file(target / "config" / "chatgpt_codex" / "tokens.json"), "{}");
    struct stat status {};
    ::stat((target / "config" / "config.yaml").c_str(), &status);
    // The mode also holds the file type, hence the mask. What is left is reading and writing for
    // the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ::stat((target / "config" / "chatgpt_codex").c_str(), &status);
    // A folder needs the execute bit to be entered, so private means 0700 here and not 0600.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Later changes of the user's file do not reach the copy.
    write_file(source / "config.yaml", "a: 2\n");
    // The copy is there already, so this call succeeds and leaves it as it is.
    EXPECT_FALSE(copy_provider_settings(source, target, "goose"));
    EXPECT_EQ(read_file(target / "config" / "config.yaml"), "a: 1\n");
}

TEST(ReasoningEffort, IsHermesOnlyAndExact)
{
    // No value means the effort is accepted. An empty effort passes for Goose too, which accepts
    // no other here.
    EXPECT_FALSE(check_reasoning_effort("hermes", "xhigh"));
    EXPECT_FALSE(check_reasoning_effort("goose", ""));
    // Each pair has one thing wrong: the capital letter, the runtime, the unknown word. All get
    // the same text.
    for (auto [runtime, effort] : {std::pair{"hermes", "High"}, {"goose", "low"}, {"hermes", "extreme"}})
        EXPECT_EQ(*check_reasoning_effort(runtime, effort), "Choose a supported reasoning effort for Hermes.");
}

// Runs the runtime, and answers the first JSON line it prints.
json::value first_line(RuntimeProcess& process)
{
    // Stays empty on a timeout or when the output ends. The caller then gets a JSON null, on which
    // at throws, so the test stops there.
    std::optional<json::value> item;
    auto received = process.output.receive_for(item, std::chrono::seconds(30));
    EXPECT_EQ(received, ReceiveStatus::item);
    return item.value_or(nullptr);
}

TEST(StartingARuntime, RunsTheProgramInTheAgentFilesFolderWithItsHome)
{
    TempDir root;
    auto agent = root / "agent";
    fs::create_directories(agent / "files");
    // The banner is not JSON and has to be passed over by the reader. The script then reports its
    // folder, arguments and root variable, and cat keeps it alive until its input closes or it is
    // stopped.
    make_program(root / "bin" / "goose",
                 "printf 'banner\\n{\"cwd\":\"%s\",\"args\":\"%s\",\"root\":\"%s\"}\\n' \"$(pwd)\" \"$*\" "
                 "\"$GOOSE_PATH_ROOT\"; cat >/dev/null");
    ScopedVariable path("PATH", (root / "bin").string());
    ScopedVariable home("HOME", (root / "home").string());
    auto process = spawn_runtime_process("goose", agent, "", true);
    ASSERT_TRUE(process) << process.error();
    auto line = first_line(**process);
    EXPECT_EQ(line.at("cwd"), (agent / "files").string().c_str());
    EXPECT_EQ(line.at("args"), "acp");
    EXPECT_EQ(line.at("root"), (agent / "runtime" / "goose").string().c_str());
    auto pid = (*process)->child->pid();
    stop_runtime_process(**process);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // has waited for would still be found, so this also shows that the stop has reaped it.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    // The effort is checked for Goose as well, and the start is refused with the text of
    // check_reasoning_effort.
    EXPECT_EQ(spawn_runtime_process("goose", agent, "low", true).error(),
              "Choose a supported reasoning effort for Hermes.");
}

TEST(StartingARuntime, ReportsAnOversizedLineOnce)
{
    TempDir root;
    fs::create_directories(root / "agent" / "files");
    // Prints 1,100,000 characters before the first line end. The sleep keeps the program running,
    // so the error comes from the length of the line and not from the end of the output.
    make_program(root / "bin" / "goose", "head -c 1100000 /dev/zero | tr '\\0' 'x'; echo; sleep 30");
    // The script needs head, tr and sleep, so the system folders stay on PATH behind the test's
    // own.
    ScopedVariable path("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    auto process = spawn_runtime_process("goose", root / "agent", "", true);
    ASSERT_TRUE(process);
    // The error arrives in the same channel as the runtime's lines, as an object with this one
    // member to look for.
    EXPECT_EQ(first_line(**process).at("transportError"), "The runtime produced an oversized message.");
}

TEST(HermesAdapter, PatchesTheStubModulesAsConfigured)
{
    TempDir root;
    // Looks on the machine's own PATH, so this must come before PATH is replaced below.
    auto python = find_on_path("python3");
    ASSERT_TRUE(fs::exists(python)) << "Debian's python3 is needed";
    auto bin = root / "bin";
    // The plain member shows that the program itself ran. A start through the adapter prints the
    // line of the stub entry instead.
    make_program(bin / "hermes", "echo '{\"plain\":true}'");
    // Puts a Python beside the hermes program. The last test has none there, and its start with an
    // effort is refused.
    fs::create_symlink(python, bin / "python");
    // Stub modules standing in for Hermes's own: the entry prints what the
    // adapter did to them as one JSON line.
    auto modules = root / "modules";
    write_file(modules / "acp_adapter" / "__init__.py", "");
    // The adapter has to replace build_model_state: the text catalogue in the printed line would
    // mean that it did not.
    write_file(modules / "acp_adapter" / "server.py",
               "def build_model_state():\n    return 'catalogue'\n"
               "class HermesACPAgent:\n    def _wire_turn_callbacks(self, *a):\n        return None\n");
    write_file(modules / "acp_adapter" / "events.py", "");
    // The agent made here has no reasoning_config, so a value the entry finds there was set by the
    // adapter.
    write_file(modules / "acp_adapter" / "session.py",
               "class SessionManager:\n    def _make_agent(self):\n        return type('A', (), {})()\n");
    // Knows only high and low and answers None for the rest, which is what makes ultra fail below.
    write_file(modules / "hermes_constants.py",
               "def parse_reasoning_effort(e):\n    return {'effort': e} if e in ('high', 'low') else None\n");
    write_file(modules / "tools" / "__init__.py", "");
    write_file(modules / "tools" / "web_tools.py", "def _get_extract_backend():\n    return 'x'\n");
    // LOADED is set by the entry's own _load_env, so its value shows that this step still runs
    // under the adapter. The flush is needed because Python holds back output written to a pipe.
    write_file(modules / "acp_adapter" / "entry.py",
               "import json, os\n"
               "def _load_env():\n    os.environ['LOADED'] = '1'\n"
               "def main():\n"
               "    _load_env()\n"
               "    from acp_adapter import server, session\n"
               "    agent = session.SessionManager()._make_agent()\n"
               "    print(json.dumps({'loaded': os.environ.get('LOADED'), 'catalogue': server.build_model_state(),"
               " 'reasoning': getattr(agent, 'reasoning_config', None)}), flush=True)\n"
               "    return 0\n");
    ScopedVariable path("PATH", bin.string() + ":/usr/bin:/bin");
    ScopedVariable home("HOME", (root / "home").string());
    // Makes the stub modules importable, so no installed Hermes is needed.
    ScopedVariable python_path("PYTHONPATH", modules.string());
    fs::create_directories(root / "agent" / "files");

    auto chat = spawn_runtime_process("hermes", root / "agent", "high", true);
    ASSERT_TRUE(chat) << chat.error();
    auto line = first_line(**chat);
    EXPECT_EQ(line.at("loaded"), "1");
    // The stub would have answered a text, so null shows that the function was replaced.
    EXPECT_EQ(line.at("catalogue"), nullptr);
    EXPECT_EQ(line.at("reasoning"), json::parse(R"({"effort":"high"})"));

    // A model lookup (no effort, no chat) runs the program itself.
    auto lookup = spawn_runtime_process("hermes", root / "agent", "", false);
    ASSERT_TRUE(lookup);
    EXPECT_EQ(first_line(**lookup).at("plain"), true);

    // An effort this Hermes cannot parse fails its start.
    auto refused = spawn_runtime_process("hermes", root / "agent", "ultra", true);
    ASSERT_TRUE(refused);
    std::optional<json::value> item;
    // The output closes without a single item: the process ended before the stub entry could print
    // its line.
    EXPECT_EQ((*refused)->output.receive_for(item, std::chrono::seconds(30)), ReceiveStatus::disconnected);
}

TEST(StartingARuntime, WithoutHermesPythonAnEffortIsRefused)
{
    TempDir root;
    make_program(root / "bin" / "hermes", "exit 0");
    ScopedVariable path("PATH", (root / "bin").string());
    ScopedVariable home("HOME", (root / "home").string());
    // A value from outside could lead to a real installation with a Python of its own, and the
    // refusal would not come.
    ScopedVariable hermes_home("HERMES_HOME", std::nullopt);
    fs::create_directories(root / "agent" / "files");
    EXPECT_EQ(spawn_runtime_process("hermes", root / "agent", "high", true).error(),
              "Hermes's Python environment could not be found. Choose Runtime default for effort, or repair the "
              "Hermes installation.");
    // The same chat without an effort does start, so the lack of a Python matters only when an
    // effort has to be applied.
    EXPECT_TRUE(spawn_runtime_process("hermes", root / "agent", "", true));
}

}  // namespace
}  // namespace qm::testing

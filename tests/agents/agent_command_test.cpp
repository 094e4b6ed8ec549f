/*
 * Checks how a profile command request is turned into a program path, an argument list and an
 * environment, or refused with a number. The fixture lays out two program folders, an inherited
 * environment and a list of known agents; the tests alter those members and then call resolve,
 * which hands their current state to resolve_profile_command. Tables cover the flags of each agent
 * and the refusal codes, and the remaining tests cover the search order and the variables passed
 * on.
 */
#include "agents/agent_command.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Two PATH folders holding every agent program (only the files matter).
class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto* name : {"codex", "claude", "opencode", "copilot", "goose", "cline", "amp", "cursor-agent",
                                 "droid", "grok", "agy", "omp", "command-code", "pi", "kilo"})
            write_file(temp_ / "second" / name, "#!/bin/sh\n");
        // "claude" now lies in both folders, so the order of the search decides which one is
        // found. "codex" is a program only in the second folder, since the first holds a folder of
        // that name.
        write_file(temp_ / "first" / "claude", "#!/bin/sh\n");
        fs::create_directories(temp_ / "first" / "codex");
        environment_.path_directories = {(temp_ / "first").string(), (temp_ / "second").string()};
        // PATH leads nowhere at first, so a program found in the temporary folders came from
        // path_directories and not from this variable.
        environment_.variables = {{"PATH", "/nowhere"}, {"HOME", "/home/user"}};
        // Entries are added in the order of ALL_AGENT_KINDS, which puts codex first; the refusal
        // test relies on that when it erases the first entry.
        for (auto agent : ALL_AGENT_KINDS)
            if (agent != AgentKind::deepseek)
                agents_.push_back({agent, std::nullopt, false});
    }

    Result<ProfileCommand, int> resolve(ProfileCommandRequest request, const ProfileCommandOverrides& overrides = {})
    {
        // Reads the fixture members at each call, so a test can change environment_ or agents_
        // between two calls.
        return resolve_profile_command(request, overrides, agents_, environment_);
    }

    static ProfileCommandRequest request(std::string kind, std::optional<std::string> command = std::nullopt)
    {
        ProfileCommandRequest r;
        // The command defaults to the kind's own name. It has to be set before kind is moved from
        // on the next line.
        r.command = command.value_or(kind);
        r.kind = std::move(kind);
        return r;
    }

    TempDir temp_;
    AgentLaunchEnvironment environment_;
    std::vector<AgentExecutableEntry> agents_;
};

TEST_F(Resolver, EachAgentGetsItsPermissionModelAndEffortFlags)
{
    struct Case {
        std::string kind;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        Args arguments;
    };
    // The added flags come in a fixed order: permission, model, effort. OpenCode is given an
    // effort here and accepts it without getting a flag, unlike kilo, for which an effort is
    // refused in the codes test. Goose and pi show no permission flag although full access is
    // requested for every row.
    const Case cases[] = {
        {"codex",
         "gpt-x",
         "high",
         {"base", "--dangerously-bypass-approvals-and-sandbox", "--model", "gpt-x", "-c",
          "model_reasoning_effort=\"high\""}},
        {"claude", "sonnet", "max", {"base", "--dangerously-skip-permissions", "--model", "sonnet", "--effort", "max"}},
        {"opencode", std::nullopt, "high", {"base", "--auto"}},
        {"kilo", "m", std::nullopt, {"base", "--auto", "--model", "m"}},
        {"command-code", std::nullopt, "low", {"base", "--yolo", "--effort", "low"}},
        {"copilot", std::nullopt, std::nullopt, {"base", "--allow-all"}},
        {"cline", std::nullopt, "low", {"base", "--auto-approve", "true", "--thinking", "low"}},
        {"amp", std::nullopt, std::nullopt, {"base", "--dangerously-allow-all"}},
        {"cursor", "m", std::nullopt, {"base", "--force", "--model", "m"}},
        // Interactive Droid reads "--skip-permissions-unsafe", "--model" and
        // "--reasoning-effort" as prompt text: it gets its highest autonomy
        // level and no effort.
        {"droid", "m", "high", {"base", "--auto", "high"}},
        {"grok", std::nullopt, "high", {"base", "--always-approve", "--reasoning-effort", "high"}},
        {"antigravity", std::nullopt, "high", {"base", "--dangerously-skip-permissions", "--effort", "high"}},
        {"goose", std::nullopt, std::nullopt, {"base"}},
        {"omp", std::nullopt, "low", {"base", "--auto-approve", "--thinking", "low"}},
        {"pi", "m", std::nullopt, {"base", "--model", "m"}},
    };
    for (const auto& c : cases) {
        auto r = request(c.kind);
        // "base" stands for the caller's own arguments, which must stay in front of the added
        // flags.
        r.arguments = {"base"};
        r.model = c.model;
        r.effort = c.effort;
        r.full_access = true;
        auto command = resolve(r);
        ASSERT_TRUE(command) << c.kind << " code " << command.error();
        EXPECT_EQ(command->arguments, c.arguments) << c.kind;
    }

    // An agent run starts the non-interactive command, which has its own flags.
    auto run = request("droid");
    run.arguments = {"exec"};
    run.model = "m";
    run.effort = "high";
    run.full_access = true;
    // With this mode the same kind, model and effort as in the droid row above give different
    // arguments: the permission flag changes, and model and effort are now passed on after the
    // caller's "exec".
    run.mode = AgentLaunchMode::non_interactive;
    auto droid_run = resolve(run);
    ASSERT_TRUE(droid_run);
    EXPECT_EQ(droid_run->arguments,
              (Args{"exec", "--skip-permissions-unsafe", "--model", "m", "--reasoning-effort", "high"}));
    // Goose receives full access through an environment variable, which is why its row in the
    // table has no extra argument.
    auto goose = resolve([] {
        auto r = request("goose");
        r.full_access = true;
        return r;
    }());
    ASSERT_TRUE(goose);
    EXPECT_EQ(goose->environment.at("GOOSE_MODE"), "auto");
    // A request that sets only kind and command adds no flags at all.
    auto standard = resolve(request("codex"));
    ASSERT_TRUE(standard);
    EXPECT_TRUE(standard->arguments.empty());
}

TEST_F(Resolver, FindsTheProgramAlongPath)
{
    // A folder named like the program does not count; a later folder does.
    EXPECT_EQ(resolve(request("codex"))->program, (temp_ / "second" / "codex").string());
    // Both folders hold this program, and the earlier one wins.
    EXPECT_EQ(resolve(request("claude"))->program, (temp_ / "first" / "claude").string());
    // The program's file name can differ from the kind: "cursor" is looked up as "cursor-agent".
    // Antigravity accepts the file name "agy" as its command as well as the kind's name, which the
    // flags table uses.
    EXPECT_EQ(resolve(request("cursor"))->program, (temp_ / "second" / "cursor-agent").string());
    EXPECT_EQ(resolve(request("antigravity", "agy"))->program, (temp_ / "second" / "agy").string());
    // A shell is not in the agent list and lies in neither folder, yet it resolves to its system
    // path.
    EXPECT_EQ(resolve(request("bash"))->program, "/bin/bash");

    // The PATH variable of the map is searched after the folder list.
    environment_.path_directories.clear();
    // The variable is split at the colon, so the search has to go past the first entry to reach
    // the second folder.
    environment_.variables["PATH"] = "/nowhere:" + (temp_ / "second").string();
    EXPECT_EQ(resolve(request("codex"))->program, (temp_ / "second" / "codex").string());
    environment_.variables.erase("PATH");
    EXPECT_EQ(resolve(request("codex")).error(), profile_command_code::NOT_FOUND);

    // Empty and relative entries are never searched, even when the program
    // lies there seen from the working folder.
    auto relative = fs::relative(temp_ / "second", fs::current_path()).string();
    // Guards the test itself: with an absolute path here, the expectation below would no longer be
    // about relative entries.
    ASSERT_FALSE(relative.starts_with('/'));
    environment_.path_directories = {"", relative};
    // The leading colon makes an empty first entry, so both sources hold one empty and one
    // relative entry.
    environment_.variables["PATH"] = ":" + relative;
    EXPECT_EQ(resolve(request("codex")).error(), profile_command_code::NOT_FOUND);
}

TEST_F(Resolver, RefusesWithTheCodeOfTheFirstFailingCheck)
{
    // Starts from a valid codex request, so that each row using it fails only because of its own
    // change.
    auto with = [&](auto change) {
        auto r = request("codex");
        change(r);
        return r;
    };
    struct Case {
        const char* what;
        ProfileCommandRequest request;
        int code;
    };
    // Code 0 stands for a kind, command, model or effort that does not fit, 1 for a NUL byte and 4
    // for a program that is not found. The order of the checks shows at the length limit: 121
    // bytes give 0 although no such program exists, and 120 bytes get as far as the search and
    // give 4. The strings with a NUL are built with an explicit length, since a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {"command of another case", request("codex", "Codex"), 0},
        {"custom of 121 bytes", request("custom", std::string(121, 'x')), 0},
        {"custom of 120 bytes has no program", request("custom", std::string(120, 'x')), 4},
        {"powershell", request("powershell"), 0},
        {"gemini", request("gemini"), 0},
        {"deepseek", request("deepseek"), 0},
        {"effort for kilo", with([](auto& r) {
             r.kind = r.command = "kilo";
             r.effort = "high";
         }),
         0},
        {"model for amp", with([](auto& r) {
             r.kind = r.command = "amp";
             r.model = "m";
         }),
         0},
        {"NUL in an argument", with([](auto& r) { r.arguments = {std::string("a\0b", 3)}; }), 1},
        {"NUL in the model", with([](auto& r) { r.model = std::string("m\0", 2); }), 1},
    };
    for (const auto& c : cases) {
        auto resolved = resolve(c.request);
        ASSERT_FALSE(resolved) << c.what;
        EXPECT_EQ(resolved.error(), c.code) << c.what;
    }
    ProfileCommandOverrides bad_variable;
    // An equals sign cannot be part of a variable name. In an override it refuses the whole
    // request, whereas an inherited variable of that kind is merely dropped, as the next test
    // shows.
    bad_variable.environment = {{"A=B", "x"}};
    EXPECT_EQ(resolve(request("codex"), bad_variable).error(), 2);
    // Removes codex from the known agents while its program stays on disk, so code 3 comes from
    // the list and not from the search.
    agents_.erase(agents_.begin());
    EXPECT_EQ(resolve(request("codex")).error(), 3);
}

TEST_F(Resolver, BuildsTheEnvironmentFromTheValidInheritedVariables)
{
    // None of these three may reach the result: one has an equals sign in its name, one has a line
    // break in its value, and the session marker is dropped for its name.
    environment_.variables["BROKEN=NAME"] = "x";
    environment_.variables["MULTI"] = "line\nvalue";
    environment_.variables["CLAUDE_CODE_CHILD_SESSION"] = "1";
    ProfileCommandOverrides overrides;
    // HOME shows that an override replaces the inherited value. The session marker is set here
    // too, and must be missing even when an override asks for it.
    overrides.environment = {{"HOME", "/other"}, {"CLAUDE_CODE_CHILD_SESSION", "1"}};
    auto command = resolve(request("claude"), overrides);
    ASSERT_TRUE(command);
    // The whole map is compared, so any additional variable would fail the test as well.
    EXPECT_EQ(command->environment, (std::map<std::string, std::string>{{"HOME", "/other"}, {"PATH", "/nowhere"}}));
}

}  // namespace
}  // namespace qm

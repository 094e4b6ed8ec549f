/*
 * Covers how verification checks are derived from a repository and which commands and plans the
 * validators accept. The names of the project files choose a package manager, and that choice
 * shapes both the install command and the commands for the known package.json scripts. The
 * planning functions take file names and JSON text as arguments, so just the discovery test needs
 * a real folder. The last test walks the validators' limits and the messages they give.
 */
#include "team_runs/check_plan.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using Files = std::vector<std::string>;

// Flattens the checks to "id: command" lines so that one comparison covers content and order. The
// result is dereferenced directly, so callers must assert success first.
std::vector<std::string> displays(const Result<std::vector<VerificationCheckSpec>, std::string>& checks)
{
    std::vector<std::string> out;
    for (const auto& check : *checks)
        out.push_back(check.check_id + ": " + check.command);
    return out;
}

TEST(VerificationCheckPlan, FindsProjectFilesInListOrderAndOnlyRegularFiles)
{
    TempDir dir;
    // Created in a different order from the expected result, which follows the function's own
    // list: package.json, yarn.lock, bun.lockb.
    write_file(dir / "bun.lockb", "");
    write_file(dir / "package.json", "{}");
    write_file(dir / "yarn.lock", "");
    // A directory with a lockfile's name must not count as that lockfile, or pnpm would be chosen
    // by mistake.
    std::filesystem::create_directory(dir / "pnpm-lock.yaml");
    EXPECT_EQ(find_project_files(dir.path()), (Files{"package.json", "yarn.lock", "bun.lockb"}));
}

TEST(VerificationCheckPlan, LockfilesChooseTheManagerAndItsInstallCommand)
{
    struct Case {
        Files present;
        std::string install;
    };
    // Where two lockfiles are present one manager wins: pnpm over yarn, and bun over npm. With
    // package.json alone there is no lockfile for npm ci to work from, so npm install is used and
    // told not to write one. Each command carries --ignore-scripts, so that installing does not
    // run the packages' lifecycle scripts.
    for (const auto& c : std::vector<Case>{
             {{"package.json"}, "npm install --ignore-scripts --package-lock=false"},
             {{"package.json", "package-lock.json"}, "npm ci --ignore-scripts"},
             {{"yarn.lock", "pnpm-lock.yaml"}, "pnpm install --frozen-lockfile --prefer-offline --ignore-scripts"},
             {{"yarn.lock"}, "yarn install --frozen-lockfile --ignore-scripts"},
             {{"package-lock.json", "bun.lockb"}, "bun install --frozen-lockfile --ignore-scripts"},
             {{"bun.lock"}, "bun install --frozen-lockfile --ignore-scripts"},
         }) {
        auto check = plan_dependency_check(c.present);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->command, c.install);
        EXPECT_EQ(check->check_id, "dependencies");
        EXPECT_EQ(check->label, "Prepare dependencies");
        EXPECT_EQ(check->command_spec.timeout_ms, CHECK_TIMEOUT_MS);
    }
}

// A package manager's own command of the same name must never stand in for
// the project's script: `bun test` runs bun's test runner, `yarn check` and
// `pnpm test` have meanings of their own. Every manager runs `run <name>`.
TEST(VerificationCheckPlan, ScriptsRunAsTheProjectsOwnScriptsUnderEveryManager)
{
    // The scripts are listed in another order than the expected checks, which come out as check,
    // lint, test, build. The dev and start scripts produce no check.
    const std::string json = R"({"scripts":{"build":"tsc","dev":"vite","lint":"eslint .","test":"node t.js",
                                 "check":"node c.js","start":"node s.js"}})";
    struct Case {
        Files present;
        std::vector<std::string> expected;
    };
    // With no lockfile at all the manager falls back to npm.
    for (const auto& c : std::vector<Case>{
             {{}, {"check: npm run check", "lint: npm run lint", "test: npm run test", "build: npm run build"}},
             {{"bun.lockb"},
              {"check: bun run check", "lint: bun run lint", "test: bun run test", "build: bun run build"}},
             {{"yarn.lock"},
              {"check: yarn run check", "lint: yarn run lint", "test: yarn run test", "build: yarn run build"}},
             {{"pnpm-lock.yaml"},
              {"check: pnpm run check", "lint: pnpm run lint", "test: pnpm run test", "build: pnpm run build"}},
         }) {
        auto checks = plan_script_checks(json, c.present);
        ASSERT_TRUE(checks) << checks.error();
        EXPECT_EQ(displays(checks), c.expected);
        // The arguments are kept as separate words beside the display text, here "run" and
        // "check", with the program held apart from them.
        EXPECT_EQ((*checks)[0].command_spec.arguments, (std::vector<std::string>{"run", "check"}));
        EXPECT_EQ((*checks)[1].label, "Lint");
        EXPECT_TRUE((*checks)[1].required);
    }
}

TEST(VerificationCheckPlan, BadPackageJsonRefusesThePlanning)
{
    struct Case {
        std::string json;
        std::string error;
    };
    // One bad script refuses the whole planning, even beside a good one, as in the case with lint
    // "ok" and an empty test. A missing scripts key and a null one give the same message as a
    // top-level array.
    for (const auto& c : std::vector<Case>{
             {"{", "package.json is not valid JSON"},
             {"{}", "package.json scripts must be an object"},
             {R"({"scripts":null})", "package.json scripts must be an object"},
             {"[1]", "package.json scripts must be an object"},
             {R"({"scripts":{"test":3}})", "package script values must be strings"},
             {R"({"scripts":{"lint":"ok","test":""}})", "repository script is empty or exceeds its size limit"},
             {R"({"scripts":{"test":"a\nb"}})", "repository script contains a NUL or control character"},
             {R"({"scripts":{"test":")" + std::string(16'385, 'x') + "\"}}",
              "repository script is empty or exceeds its size limit"},
         }) {
        auto checks = plan_script_checks(c.json, {});
        ASSERT_FALSE(checks) << c.json;
        EXPECT_EQ(checks.error(), c.error);
    }
    // Scripts with other names are not looked at.
    auto ignored = plan_script_checks(R"({"scripts":{"dev":"a\nb","start":7}})", {});
    // The line break in dev and the number in start would be errors under a known name, as the
    // cases above show. Here they are skipped, and having no scripts to check is a success with an
    // empty list.
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->empty());
}

TEST(VerificationCheckPlan, CommandAndPlanRulesAtTheirBounds)
{
    // Builds a command from sizes alone, so that a case can push one limit while the other values
    // stay valid.
    auto command = [](std::size_t arguments, std::size_t argument_size, std::size_t display, std::uint64_t timeout) {
        return CheckCommand{"npm", std::vector<std::string>(arguments, std::string(argument_size, 'a')),
                            std::string(display, 'd'), timeout};
    };
    // All upper limits at once: 32 arguments of 128 bytes, 16,384 bytes of display text and
    // 3,600,000 ms, which is one hour.
    EXPECT_TRUE(validate_check_command(command(32, 128, 16'384, 3'600'000)));
    // The lower end: no arguments at all is fine, but display text and timeout need at least 1.
    EXPECT_TRUE(validate_check_command(command(0, 1, 1, 1)));
    // From here each command goes one step past a single limit, for example 33 arguments or a
    // timeout of 0, so the refusal can be tied to that limit.
    EXPECT_EQ(validate_check_command(command(33, 1, 1, 1)).error(),
              "command arguments are empty, oversized, or contain control characters");
    EXPECT_FALSE(validate_check_command(command(1, 129, 1, 1)));
    EXPECT_EQ(validate_check_command(command(1, 1, 16'385, 1)).error(),
              "command display text is empty, oversized, or contains control characters");
    EXPECT_EQ(validate_check_command(command(1, 1, 1, 0)).error(), "command timeout is outside the permitted range");
    EXPECT_FALSE(validate_check_command(command(1, 1, 1, 3'600'001)));
    // The executable has to be a bare name: a path is refused here, and a name with a space below.
    EXPECT_EQ(validate_check_command(CheckCommand{"/bin/npm", {}, "x", 1}).error(),
              "command executable is not a safe basename");
    EXPECT_FALSE(validate_check_command(CheckCommand{"np m", {}, "x", 1}));

    // The arguments, display text and timeout are fixed and valid, so a plan's outcome depends on
    // the check ids, the programs and the number of checks.
    auto spec = [](std::string id, std::string program) {
        VerificationCheckSpec check;
        check.check_id = std::move(id);
        check.command_spec = CheckCommand{std::move(program), {"run", "x"}, "npm run x", 1000};
        return check;
    };
    VerificationPlan plan{"run", "abc", {spec("test", "npm")}};
    EXPECT_TRUE(validate_verification_plan(plan));
    auto refused = [](VerificationPlan p) { return validate_verification_plan(p).error(); };
    EXPECT_EQ(refused({"", "abc", plan.checks}), "Foundry run id is invalid.");
    EXPECT_EQ(refused({"run", "a\tb", plan.checks}), "Foundry evidence fingerprint is invalid.");
    EXPECT_EQ(refused({"run", "abc", {}}), "Foundry execution plan has no checks or too many checks.");
    std::vector<VerificationCheckSpec> many;
    // The ids run from c0 to c64 and are all different, so the 65 checks are refused for their
    // number and not as duplicates.
    for (int i = 0; i < 65; ++i)
        many.push_back(spec("c" + std::to_string(i), "npm"));
    EXPECT_EQ(refused({"run", "abc", many}), "Foundry execution plan has no checks or too many checks.");
    // Duplicates are judged by check id: both are "test", although one runs npm and the other bun.
    EXPECT_EQ(refused({"run", "abc", {spec("test", "npm"), spec("test", "bun")}}),
              "Foundry execution plan contains duplicate checks.");
    EXPECT_EQ(refused({"run", "abc", {spec("test", "node")}}), "");
}

}  // namespace
}  // namespace qm::testing

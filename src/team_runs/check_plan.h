#pragma once
// Which project checks a worktree has and what each one runs: the package
// manager chosen from the lockfile, a dependency step when node_modules is
// missing, one check per known package.json script, and the rules every
// check command and execution plan must meet. Pure apart from the file tests
// of find_project_files.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class PackageManager { npm, pnpm, yarn, bun };

// "npm", "pnpm", "yarn" or "bun".
std::string_view package_manager_program(PackageManager manager);

struct CheckCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::string display;
    std::uint64_t timeout_ms = 0;
};

struct VerificationCheckSpec {
    std::string check_id;
    std::string label;
    // The display text of the command, stored with the check.
    std::string command;
    bool required = true;
    CheckCommand command_spec;
    // The script text from package.json; empty for the dependency step.
    std::string script;
};

struct VerificationPlan {
    std::string run_id;
    std::string fingerprint;
    std::vector<VerificationCheckSpec> checks;
};

inline constexpr std::uint64_t CHECK_TIMEOUT_MS = 900'000;
inline constexpr std::uint64_t CHECK_MAX_TIMEOUT_MS = 3'600'000;

// The project files present as regular files in the worktree root, in the
// order package.json, package-lock.json, pnpm-lock.yaml, yarn.lock, bun.lock,
// bun.lockb.
std::vector<std::string> find_project_files(const std::filesystem::path& worktree);

PackageManager detect_package_manager(const std::vector<std::string>& present);

// The "dependencies" check of the chosen package manager.
Result<VerificationCheckSpec, std::string> plan_dependency_check(const std::vector<std::string>& present);

// One check per known script (check, typecheck, lint, test, build, in that
// order). A script always runs as `<manager> run <name>`, so that a package
// manager's built-in command of the same name (`bun test`, `yarn check`,
// `pnpm test`…) never stands in for the project's own script.
Result<std::vector<VerificationCheckSpec>, std::string> plan_script_checks(std::string_view package_json,
                                                                           const std::vector<std::string>& present);

Result<void, std::string> validate_check_command(const CheckCommand& command);

// An empty error text stands for a check whose command breaks the rules.
Result<void, std::string> validate_verification_plan(const VerificationPlan& plan);

}  // namespace qm

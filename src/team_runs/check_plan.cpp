/*
 * Turns the files found in a worktree into check commands and holds those commands to fixed
 * limits. The names from find_project_files decide the package manager, which shapes both the
 * dependency step and the script checks; each planned command passes validate_check_command before
 * it is returned. validate_verification_plan applies the same test again to a whole plan, along
 * with limits on its ids and its number of checks. Nothing here starts a process, and refusals
 * come back as error text.
 */
#include "team_runs/check_plan.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <set>
#include <system_error>
#include <utility>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Script name and display label. The order of the rows is the order of the planned checks, and a
// script not listed here is ignored.
constexpr std::array<std::pair<const char*, const char*>, 5> KNOWN_SCRIPTS{{
    {"check", "Check"},
    {"typecheck", "Typecheck"},
    {"lint", "Lint"},
    {"test", "Tests"},
    {"build", "Build"},
}};

bool has(const std::vector<std::string>& present, std::string_view name)
{
    for (const auto& entry : present)
        if (entry == name)
            return true;
    return false;
}

bool is_safe_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool has_control_byte(std::string_view text)
{
    // The bytes are read as unsigned because a signed char would make UTF-8 bytes negative and so
    // less than 0x20. The two bytes of "é", 0xC3 0xA9, pass; a tab or line feed does not.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

CheckCommand make_command(std::string program, std::vector<std::string> arguments)
{
    // The display text is built before program and arguments are moved away. It joins them with
    // single spaces and no quoting, as in "npm ci --ignore-scripts", so it is for reading; the
    // argument list keeps the exact boundaries.
    std::string display = program;
    for (const auto& argument : arguments)
        display += " " + argument;
    return CheckCommand{std::move(program), std::move(arguments), std::move(display), CHECK_TIMEOUT_MS};
}

}  // namespace

std::string_view package_manager_program(PackageManager manager)
{
    switch (manager) {
    case PackageManager::pnpm: return "pnpm";
    case PackageManager::yarn: return "yarn";
    case PackageManager::bun: return "bun";
    case PackageManager::npm: break;
    }
    // npm leaves the switch to reach this line, so the function also returns a name for a value
    // outside the enumerators.
    return "npm";
}

std::vector<std::string> find_project_files(const fs::path& worktree)
{
    static constexpr std::array<const char*, 6> names{"package.json", "package-lock.json", "pnpm-lock.yaml",
                                                      "yarn.lock",    "bun.lock",          "bun.lockb"};
    std::vector<std::string> present;
    for (const char* name : names) {
        // With an error code the file test does not throw: a file that cannot be examined counts
        // as absent.
        std::error_code error;
        if (fs::is_regular_file(worktree / name, error))
            present.emplace_back(name);
    }
    return present;
}

// The first lockfile in this order wins when several are present: yarn.lock beside bun.lock gives
// yarn, and package-lock.json beside pnpm-lock.yaml gives pnpm. Without any of them the answer is
// npm, so npm does not imply that a lockfile exists.
PackageManager detect_package_manager(const std::vector<std::string>& present)
{
    if (has(present, "pnpm-lock.yaml"))
        return PackageManager::pnpm;
    if (has(present, "yarn.lock"))
        return PackageManager::yarn;
    if (has(present, "bun.lock") || has(present, "bun.lockb"))
        return PackageManager::bun;
    return PackageManager::npm;
}

Result<VerificationCheckSpec, std::string> plan_dependency_check(const std::vector<std::string>& present)
{
    auto manager = detect_package_manager(present);
    CheckCommand command;
    switch (manager) {
    case PackageManager::npm:
        // "npm ci" fails without a lockfile, so a project that has none gets a plain install, told
        // not to write a package-lock.json into the worktree. In every branch --ignore-scripts
        // keeps install scripts from running.
        command = has(present, "package-lock.json")
                      ? make_command("npm", {"ci", "--ignore-scripts"})
                      : make_command("npm", {"install", "--ignore-scripts", "--package-lock=false"});
        break;
    case PackageManager::pnpm:
        // A frozen lockfile makes the install fail when it disagrees with package.json, instead of
        // rewriting the lockfile.
        command = make_command("pnpm", {"install", "--frozen-lockfile", "--prefer-offline", "--ignore-scripts"});
        break;
    case PackageManager::yarn:
        command = make_command("yarn", {"install", "--frozen-lockfile", "--ignore-scripts"});
        break;
    case PackageManager::bun:
        command = make_command("bun", {"install", "--frozen-lockfile", "--ignore-scripts"});
        break;
    }
    TRY(validate_check_command(command));
    VerificationCheckSpec spec;
    spec.check_id = "dependencies";
    spec.label = "Prepare dependencies";
    spec.command = command.display;
    spec.required = true;
    spec.command_spec = std::move(command);
    return spec;
}

Result<std::vector<VerificationCheckSpec>, std::string> plan_script_checks(std::string_view package_json,
                                                                           const std::vector<std::string>& present)
{
    std::error_code error;
    auto root = boost::json::parse(package_json, error);
    if (error)
        return tl::unexpected(std::string("package.json is not valid JSON"));
    const auto* object = root.if_object();
    const boost::json::value* scripts_value = object ? object->if_contains("scripts") : nullptr;
    const auto* scripts = scripts_value ? scripts_value->if_object() : nullptr;
    // A missing "scripts" key, a root that is not an object and a "scripts" value of another type
    // all end here. An empty scripts object is accepted and gives an empty list.
    if (!scripts)
        return tl::unexpected(std::string("package.json scripts must be an object"));

    auto program = std::string(package_manager_program(detect_package_manager(present)));
    std::vector<VerificationCheckSpec> checks;
    for (const auto& [name, label] : KNOWN_SCRIPTS) {
        const auto* value = scripts->if_contains(name);
        if (!value)
            continue;
        const auto* text = value->if_string();
        // One unusable script refuses the whole list rather than being skipped, so a project's
        // check cannot drop out unnoticed.
        if (!text)
            return tl::unexpected(std::string("package script values must be strings"));
        std::string_view script_name = name;
        if (script_name.empty() || script_name.size() > 128)
            return tl::unexpected(std::string("script name is empty or exceeds its size limit"));
        for (char c : script_name)
            if (!is_safe_name_char(c))
                return tl::unexpected(std::string("script name contains unsupported characters"));
        std::string_view script = *text;
        if (script.empty() || script.size() > 16'384)
            return tl::unexpected(std::string("repository script is empty or exceeds its size limit"));
        if (has_control_byte(script))
            return tl::unexpected(std::string("repository script contains a NUL or control character"));

        // The command names the script and never carries its text; the text is only stored in the
        // spec. A "test" script under pnpm becomes "pnpm run test".
        auto command = make_command(program, {"run", std::string(script_name)});
        TRY(validate_check_command(command));
        VerificationCheckSpec spec;
        spec.check_id = std::string(script_name);
        spec.label = label;
        spec.command = command.display;
        spec.required = true;
        spec.command_spec = std::move(command);
        spec.script = std::string(script);
        checks.push_back(std::move(spec));
    }
    return checks;
}

Result<void, std::string> validate_check_command(const CheckCommand& command)
{
    // The allowed characters leave out the slash and the space, so a path such as "./npm" or a
    // program with its arguments in one string is refused.
    bool safe_program = !command.program.empty() && command.program.size() <= 64;
    for (char c : command.program)
        safe_program = safe_program && is_safe_name_char(c);
    if (!safe_program)
        return tl::unexpected(std::string("command executable is not a safe basename"));
    bool arguments_ok = command.arguments.size() <= 32;
    for (const auto& argument : command.arguments)
        arguments_ok = arguments_ok && !argument.empty() && argument.size() <= 128 && !has_control_byte(argument);
    if (!arguments_ok)
        return tl::unexpected(std::string("command arguments are empty, oversized, or contain control characters"));
    // A display text from make_command cannot reach this size once the tests above have passed: at
    // most 64 + 32 * (1 + 128) = 4,192 bytes.
    if (command.display.empty() || command.display.size() > 16'384 || has_control_byte(command.display))
        return tl::unexpected(std::string("command display text is empty, oversized, or contains control characters"));
    // The zero that a default CheckCommand carries is refused here, so a timeout has to be set;
    // both ends of the range, 1 and 3,600,000, are accepted.
    if (command.timeout_ms < 1 || command.timeout_ms > CHECK_MAX_TIMEOUT_MS)
        return tl::unexpected(std::string("command timeout is outside the permitted range"));
    return {};
}

Result<void, std::string> validate_verification_plan(const VerificationPlan& plan)
{
    if (plan.run_id.empty() || plan.run_id.size() > 200 || has_control_byte(plan.run_id))
        return tl::unexpected(std::string("Foundry run id is invalid."));
    if (plan.fingerprint.empty() || plan.fingerprint.size() > 256 || has_control_byte(plan.fingerprint))
        return tl::unexpected(std::string("Foundry evidence fingerprint is invalid."));
    if (plan.checks.empty() || plan.checks.size() > 64)
        return tl::unexpected(std::string("Foundry execution plan has no checks or too many checks."));
    // Check ids must be unique within the plan, whatever their commands are.
    std::set<std::string> seen;
    for (const auto& check : plan.checks) {
        if (!seen.insert(check.check_id).second)
            return tl::unexpected(std::string("Foundry execution plan contains duplicate checks."));
        const auto& program = check.command_spec.program;
        // The command rules accept any plain program name; a plan narrows that to the four package
        // managers.
        if (!validate_check_command(check.command_spec) ||
            (program != "npm" && program != "pnpm" && program != "yarn" && program != "bun") ||
            check.command_spec.timeout_ms > CHECK_MAX_TIMEOUT_MS)
            return tl::unexpected(std::string());
    }
    return {};
}

}  // namespace qm

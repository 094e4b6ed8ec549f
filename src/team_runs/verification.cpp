/*
 * Verifies the worktree of an agent run by running checks planned from its package.json and
 * storing their results. A request loads the run, registers it so that only one verification of it
 * is active, plans and stores the checks, runs them one after another and replies with a workspace
 * snapshot. Cancelling works through the flag that registration hands out, which is tested between
 * checks and passed to each process. Failures before a verdict are stored as a failed verification
 * by the entry function, not by the steps below it.
 */
#include "team_runs/verification.h"

#include "agents/agent_command.h"
#include "agents/agent_errors.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "run_review/run_context.h"
#include "run_review/run_evidence.h"
#include "runs/run_records.h"
#include "storage/database.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <limits>
#include <system_error>

namespace qm {

namespace {

namespace fs = std::filesystem;

// The cut leaves room for the note: 524,254 bytes plus the note's 34 make 524,288, which is 512
// KiB.
constexpr std::size_t OUTPUT_CUT_INDEX = 524'254;
constexpr std::string_view TRUNCATION_NOTE = "\n[Output truncated by Quillmarrow]";

// The entry function refuses a run in any other status as an invalid state.
bool may_verify(AgentRunStatus status)
{
    return status == AgentRunStatus::hibernated || status == AgentRunStatus::completed ||
           status == AgentRunStatus::failed || status == AgentRunStatus::cancelled;
}

VerificationStatus overall_status(const std::vector<VerificationCheckOutcome>& outcomes, const CancelFlag& cancel)
{
    // The flag is read first because it may be raised after the last check has passed, when no
    // outcome shows it.
    if (is_cancelled(cancel))
        return VerificationStatus::cancelled;
    for (const auto& outcome : outcomes)
        if (outcome.status == VerificationStatus::cancelled)
            return VerificationStatus::cancelled;
    // Only required checks decide: a passed required check with a failed optional one still gives
    // passed. A required check counts as failed in any state but passed.
    for (const auto& outcome : outcomes)
        if (outcome.required && outcome.status != VerificationStatus::passed)
            return VerificationStatus::failed;
    return outcomes.empty() ? VerificationStatus::not_run : VerificationStatus::passed;
}

// Every problem becomes an outcome with a status and a text instead of an error, so one broken
// check does not keep the next from running.
VerificationCheckOutcome run_one_check(const VerificationCheckSpec& check, const fs::path& worktree,
                                       const CancelFlag& cancel)
{
    VerificationCheckOutcome outcome;
    outcome.check_id = check.check_id;
    outcome.label = check.label;
    outcome.command = check.command;
    outcome.required = check.required;
    // A steady clock keeps the duration right when the system time is changed during a check.
    auto started = std::chrono::steady_clock::now();

    ProfileCommandRequest profile;
    profile.command = check.command_spec.program;
    profile.kind = "custom";
    profile.arguments = check.command_spec.arguments;
    ProfileCommandOverrides overrides;
    overrides.program = check.command_spec.program;
    // The program is looked up with the captured agent environment; if that fails, no process is
    // started and the check counts as failed.
    auto resolved = resolve_profile_command(profile, overrides, {}, capture_agent_environment());
    bool timed_out = false;
    if (!resolved) {
        outcome.status = VerificationStatus::failed;
        outcome.output = "Quillmarrow could not resolve this Foundry check executable.";
    } else {
        ProcessRequest request = process_request_new(worktree);
        // By convention, these variables tell tools that nobody is there to answer prompts and
        // that colour codes are not wanted in the stored output.
        request.environment = {{"CI", "1"}, {"NO_COLOR", "1"}};
        request.timeout = std::chrono::milliseconds(check.command_spec.timeout_ms);
        request.capture_limit = CHECK_OUTPUT_LIMIT;
        auto ran = run_process_by_name(resolved->program, resolved->arguments, request, cancel);
        const ProcessOutput* output = nullptr;
        // There are three cases: success, a process that ran but ended badly, and one that gave no
        // output at all. The first two share the code below that stores exit code and text; the
        // third has only the fixed message.
        if (ran) {
            output = &*ran;
            outcome.status = VerificationStatus::passed;
        } else if (ran.error().kind == ProcessFailure::Kind::unsuccessful) {
            output = &ran.error().output;
            // A process stopped by cancellation also ends badly, so both signs of it are tested
            // before the check is called failed.
            outcome.status = (output->cancelled || is_cancelled(cancel)) ? VerificationStatus::cancelled
                                                                         : VerificationStatus::failed;
        } else {
            outcome.status = is_cancelled(cancel) ? VerificationStatus::cancelled : VerificationStatus::failed;
            outcome.output = "Quillmarrow could not start this Foundry check.";
        }
        if (output) {
            // Without a regular exit there is no code to report, and the field stays unset.
            if (output->exited)
                outcome.exit_code = output->exit_code;
            outcome.output = combine_check_output(output->stdout_text, output->stderr_text);
            timed_out = output->timed_out;
        }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    outcome.duration_ms = elapsed.count() < 0 ? 0 : static_cast<std::int64_t>(elapsed.count());
    // Text printed before the time limit is more useful than the notice, which therefore appears
    // only for a silent check.
    if (timed_out && outcome.output.empty())
        outcome.output = "Quillmarrow Foundry check timed out.";
    return outcome;
}

Result<std::string, CommandError> read_package_json(const fs::path& file)
{
    // The worktree's package.json may be a link; what it leads to is read as a
    // small regular file (a FIFO put there would hold the verification up).
    auto real = canonical_path(file);
    if (!real)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    auto read = read_small_file(*real, PACKAGE_JSON_LIMIT);
    if (!read) {
        log::warnf("verification: {} cannot be read: {}", file.string(), read.error().message());
        // A file over the size limit counts as bad input, while other read errors count as a
        // failed operation.
        return tl::unexpected(read.error() == std::errc::file_too_large ? AGENT_INVALID_ARGUMENT
                                                                        : AGENT_OPERATION_FAILED);
    }
    auto content = std::move(*read);
    if (!is_valid_utf8(content))
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return content;
}

// Steps 4 to 15 of a verification: plan, store, run, record. The status
// written last is returned so that the caller can report it.
Result<void, CommandError> verify_worktree(Database& database, const AgentRun& run, const CancelFlag& cancel)
{
    fs::path worktree = run.worktree_path;
    std::error_code error;
    // The error code argument keeps the file system test from throwing; an unreadable path simply
    // counts as no project.
    if (worktree.empty() || !fs::is_regular_file(worktree / "package.json", error))
        return tl::unexpected(NO_PROJECT_FILES_ERROR);
    auto package_json = TRY(read_package_json(worktree / "package.json"));
    auto present = find_project_files(worktree);

    std::vector<VerificationCheckSpec> checks;
    // When node_modules is missing, the dependency check goes first in the list, ahead of the
    // scripts that may need the packages. If no such check can be planned, the verification ends
    // here.
    if (!fs::is_directory(worktree / "node_modules", error)) {
        auto dependencies = plan_dependency_check(present);
        if (!dependencies)
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        checks.push_back(std::move(*dependencies));
    }
    auto scripts = plan_script_checks(package_json, present);
    if (!scripts) {
        qm::log::infof("verification of run {}: {}", run.id, scripts.error());
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    }
    checks.insert(checks.end(), scripts->begin(), scripts->end());
    if (checks.empty())
        return tl::unexpected(NO_VERIFICATION_CHECKS_ERROR);

    // The fingerprint is taken before any check runs, so it describes the files as the checks
    // found them, not what the checks may have written.
    auto fingerprint = TRY(compute_worktree_fingerprint(worktree));
    std::vector<VerificationCheck> rows;
    for (const auto& check : checks)
        rows.push_back(
            {.id = check.check_id, .label = check.label, .command = check.command, .required = check.required});
    // The rows are built and stored before the list is moved into the plan. From here on the run
    // has a stored verification, and later errors turn its status to failed in the entry function.
    TRY(replace_verification(database, run.id, fingerprint, rows).map_error(command_error_from_storage_error));

    VerificationPlan plan{run.id, fingerprint, std::move(checks)};
    if (auto valid = validate_verification_plan(plan); !valid)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto report = execute_verification_plan(plan, worktree, cancel);
    if (!report) {
        qm::log::warnf("verification of run {} could not run: {}", run.id, report.error());
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    // Results reach the database only after the whole plan has ended, each check passing through
    // running first. Checks skipped by a cancellation have no outcome, so their rows stay as they
    // were stored.
    for (const auto& outcome : report->outcomes) {
        TRY(mark_check_running(database, run.id, outcome.check_id).map_error(command_error_from_storage_error));
        TRY(record_check_result(database, run.id, outcome).map_error(command_error_from_storage_error));
    }
    // The overall status comes after the individual results, so a reader who sees a verdict also
    // finds the outcomes behind it.
    TRY(set_verification_status(database, run.id, report->status).map_error(command_error_from_storage_error));
    return {};
}

}  // namespace

std::string combine_check_output(std::string_view standard_output, std::string_view standard_error)
{
    std::string text(standard_output);
    // The line break is added only between two non-empty parts: "a" and "b" give "a\nb", while "b"
    // alone stays "b".
    if (!standard_output.empty() && !standard_error.empty())
        text += '\n';
    text += standard_error;
    if (text.size() <= CHECK_OUTPUT_LIMIT)
        return text;
    // The cut falls on a character boundary at or before the index, so the stored text stays valid
    // UTF-8.
    text.resize(utf8_prefix(text, OUTPUT_CUT_INDEX).size());
    text += TRUNCATION_NOTE;
    return text;
}

Result<VerificationReport, std::string> execute_verification_plan(const VerificationPlan& plan,
                                                                  const fs::path& worktree, const CancelFlag& cancel)
{
    // The plan is validated here as well because this function can be called directly; an empty
    // reason is replaced so that the caller always gets a text.
    if (auto valid = validate_verification_plan(plan); !valid)
        return tl::unexpected(valid.error().empty() ? std::string("a check command is not acceptable") : valid.error());
    std::error_code error;
    auto canonical = fs::canonical(worktree, error);
    if (error || !fs::is_directory(canonical, error))
        return tl::unexpected(std::string("the worktree is not an existing directory"));

    VerificationReport report;
    // A failed check does not end the loop, only the flag does. If it is raised during the second
    // of three checks, two outcomes are kept, the third check never starts and the report is
    // cancelled.
    for (const auto& check : plan.checks) {
        if (is_cancelled(cancel))
            break;
        report.outcomes.push_back(run_one_check(check, canonical, cancel));
    }
    report.status = overall_status(report.outcomes, cancel);
    return report;
}

Result<boost::json::value, CommandError> run_verification(VerificationServices& services, const std::string& run_id,
                                                          DocumentForm form)
{
    // Loading and the state test come before registration, so their early returns have nothing to
    // undo.
    auto context = TRY(run_records::load_agent_run_context(services.database(), run_id));
    const auto& run = context.run;
    if (!may_verify(run.status) || run.cleaned_at)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto& registry = services.active_verifications();
    // No flag means that this run is already being verified, and the second request is refused.
    // Once registered, both paths below must unregister, or the run could not be verified again.
    auto cancel = registry.register_active_team_run(run.id);
    if (!cancel)
        return tl::unexpected(AGENT_INVALID_STATE);

    auto verified = verify_worktree(services.database(), run, cancel);
    if (!verified) {
        registry.unregister_active_team_run(run.id);
        // Storing the failed status and refreshing the task are best effort: their own errors are
        // logged, and the caller gets the error that stopped the verification.
        if (auto marked = set_verification_status(services.database(), run.id, VerificationStatus::failed); !marked)
            qm::log::warnf("verification of run {}: failed status not stored", run.id);
        if (auto refreshed = refresh_task_status(services.database(), run.task_id); !refreshed)
            qm::log::warnf("verification of run {}: task status not refreshed", run.id);
        return tl::unexpected(verified.error());
    }
    // The checks' verdict is stored; a reply that cannot be built is reported
    // without overwriting it.
    auto reply = services.agent_command_snapshot_reply(context.workspace.id, form);
    registry.unregister_active_team_run(run.id);
    return reply;
}

Result<boost::json::value, CommandError> cancel_verification(VerificationServices& services, const std::string& run_id,
                                                             DocumentForm form)
{
    auto context = TRY(run_records::load_agent_run_context(services.database(), run_id));
    // This only raises the flag and does not wait for the checks to stop.
    services.active_verifications().cancel(context.run.id);
    // The stored status changes at once, so the reply already shows the cancellation. A
    // verification still at work comes to the same status, because the raised flag decides its
    // verdict.
    if (context.run.verification && context.run.verification->status == VerificationStatus::running)
        TRY(set_verification_status(services.database(), context.run.id, VerificationStatus::cancelled)
                .map_error(command_error_from_storage_error));
    return services.agent_command_snapshot_reply(context.workspace.id, form);
}

}  // namespace qm

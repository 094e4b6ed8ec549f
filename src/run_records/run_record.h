#pragma once
// The records of tasks, agent runs, their output, events and verifications,
// as stored and as the desktop snapshot sends them (members in the order of
// their JSON form), and the row mappers that every statement on their tables
// reads them with.

#include "agents/agent_kind_record.h"
#include "common/canonical_event_kind.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

class Statement;

enum class TaskStatus : std::uint8_t { queued, running, hibernated, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(TaskStatus, queued, running, hibernated, completed, failed, cancelled)

enum class AgentRunStatus : std::uint8_t { queued, preparing, running, hibernated, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(AgentRunStatus, queued, preparing, running, hibernated, completed, failed, cancelled)

enum class RunOutputStream : std::uint8_t { stdout, stderr, system };
BOOST_DESCRIBE_ENUM(RunOutputStream, stdout, stderr, system)

enum class VerificationStatus : std::uint8_t { not_run, running, passed, failed, stale, cancelled };
BOOST_DESCRIBE_ENUM(VerificationStatus, not_run, running, passed, failed, stale, cancelled)

template <>
struct EnumTraits<VerificationStatus> {
    static constexpr NameStyle style = NameStyle::kebab;
};

struct RunOutputChunk {
    std::string id;
    std::string occurred_at;
    std::int64_t sequence = 0;
    RunOutputStream stream = RunOutputStream::stdout;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(RunOutputChunk, (), (id, occurred_at, sequence, stream, text))

struct AgentRunEvent {
    std::string id;
    std::optional<std::string> item_id;
    CanonicalEventKind kind = CanonicalEventKind::runtime;
    std::string occurred_at;
    boost::json::object payload;
    std::optional<std::string> role;
    std::string run_id;
    std::int64_t sequence = 0;
    std::optional<std::string> status;
    std::optional<std::string> text;
    std::optional<std::string> title;
    std::optional<std::string> turn_id;
};
BOOST_DESCRIBE_STRUCT(AgentRunEvent, (),
                      (id, item_id, kind, occurred_at, payload, role, run_id, sequence, status, text, title, turn_id))

struct VerificationCheck {
    std::string id;  // the check_id column
    std::string label;
    std::string command;
    bool required = false;
    VerificationStatus status = VerificationStatus::not_run;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> finished_at;
    std::string output;
    std::optional<std::string> started_at;
};
BOOST_DESCRIBE_STRUCT(VerificationCheck, (),
                      (id, label, command, required, status, duration_ms, exit_code, finished_at, output, started_at))

struct RunVerification {
    std::vector<VerificationCheck> checks;
    std::optional<std::string> finished_at;
    std::string fingerprint;
    std::string run_id;
    std::optional<std::string> started_at;
    VerificationStatus status = VerificationStatus::not_run;
};
BOOST_DESCRIBE_STRUCT(RunVerification, (), (checks, finished_at, fingerprint, run_id, started_at, status))

// How many output chunks and events a run has stored, and the highest
// sequence of each (0 when none): what the page's form of the document
// gives of a run's rows, which the page reads in pages.
struct StoredRunRows {
    std::int64_t event_count = 0;
    std::int64_t last_event_sequence = 0;
    std::int64_t last_output_sequence = 0;
    std::int64_t output_count = 0;
};
BOOST_DESCRIBE_STRUCT(StoredRunRows, (), (event_count, last_event_sequence, last_output_sequence, output_count))

// What a run's two forms share, ahead of their other members.
struct AgentRunHead {
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> applied_at;
    std::string base_commit;
    std::string branch_name;
    std::optional<std::string> cleaned_at;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> finished_at;
    std::string id;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    bool needs_input = false;
};
BOOST_DESCRIBE_STRUCT(AgentRunHead, (),
                      (agent, applied_at, base_commit, branch_name, cleaned_at, exit_code, finished_at, id, effort,
                       model, provider_id, needs_input))

struct AgentRun : AgentRunHead {
    // Left out of the JSON form when the run has no events.
    Omittable<std::vector<AgentRunEvent>> events;
    std::vector<RunOutputChunk> output;
    std::optional<std::int64_t> pid;
    std::optional<std::string> started_at;
    AgentRunStatus status = AgentRunStatus::queued;
    std::string task_id;
    bool unread = false;
    std::optional<RunVerification> verification;
    std::string worktree_path;
};
BOOST_DESCRIBE_STRUCT(AgentRun, (AgentRunHead),
                      (events, output, pid, started_at, status, task_id, unread, verification, worktree_path))

// A run as the page's form of the document gives it: no output chunks or
// events, which the page reads in pages, but the figures of what is stored.
// `output` is always empty; it stays where the page has always found it.
struct PageAgentRun : AgentRunHead {
    std::array<RunOutputChunk, 0> output;
    std::optional<std::int64_t> pid;
    std::optional<std::string> started_at;
    AgentRunStatus status = AgentRunStatus::queued;
    StoredRunRows stored_rows;
    std::string task_id;
    bool unread = false;
    std::optional<RunVerification> verification;
    std::string worktree_path;
};
BOOST_DESCRIBE_STRUCT(PageAgentRun, (AgentRunHead),
                      (output, pid, started_at, status, stored_rows, task_id, unread, verification, worktree_path))

// The run in the page's form: its rows, if it holds any, are left out.
PageAgentRun page_form_of(AgentRun&& run, const StoredRunRows& stored);

// A task's members in the order they are written. Its two forms differ only
// in how they give their runs (`Run`).
template <class Run>
struct AgentTaskOf {
    std::string created_at;
    std::string id;
    std::string prompt;
    std::vector<Run> runs;
    TaskStatus status = TaskStatus::queued;
    std::optional<std::string> team_run_id;
    std::string updated_at;
    std::string workspace_id;

    BOOST_DESCRIBE_CLASS(AgentTaskOf, (), (created_at, id, prompt, runs, status, team_run_id, updated_at, workspace_id),
                         (), ())
};

struct AgentTask : AgentTaskOf<AgentRun> {};
BOOST_DESCRIBE_STRUCT(AgentTask, (AgentTaskOf<AgentRun>), ())

// A task as the page's form of the document gives it.
struct PageAgentTask : AgentTaskOf<PageAgentRun> {};
BOOST_DESCRIBE_STRUCT(PageAgentTask, (AgentTaskOf<PageAgentRun>), ())

// Row mappers over the columns of the stores' and the batch's statements, in
// their order. A
// column of the wrong type, a NULL in a required column, a name outside its
// vocabulary or a payload that is not a JSON object is an access-layer error.
Result<AgentTask, StorageError> map_task_row(const Statement& row);
Result<AgentRun, StorageError> map_agent_run_row(const Statement& row);
// The run id (for grouping) and the chunk.
Result<std::pair<std::string, RunOutputChunk>, StorageError> map_run_output_row(const Statement& row);
Result<AgentRunEvent, StorageError> map_run_event_row(const Statement& row);
Result<RunVerification, StorageError> map_verification_row(const Statement& row);
// The run id (for grouping) and the check.
Result<std::pair<std::string, VerificationCheck>, StorageError> map_check_row(const Statement& row);

// The row mappers report a text outside its vocabulary (or a payload that is
// not an object) as an access error; a loaded record reports it as a Json
// error, as a stored text that cannot be read.
StorageError as_stored_text_error(StorageError error);

}  // namespace qm

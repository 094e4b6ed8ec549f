#pragma once
// The task lifecycle batch as the JSON array text the desktop snapshot sends,
// written straight from the rows into the caller's buffer. Each run's part
// of the last text handed back is reused, while that text is still alive,
// until a write touches one of the run's rows (the run itself, its output,
// its events, its verification or its checks): triggers on the connection
// count those writes per run, and a commit by any other connection drops
// every kept part. A run that changed has its output chunks and events
// copied from its last text by their ids (rows are not edited once stored;
// an edited row, or one inserted again under an id the text holds, has the
// run's rows read afresh). The text lives as long as its callers hold it (up to
// HELD_LIFECYCLE_TEXT_BYTES it is also held for the next caller), so a
// large reply's memory goes back once it has been sent.

#include "common/result.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Connection;

// The largest text the connection holds on its own for the next caller;
// a larger one stays only while someone holds it.
inline constexpr std::size_t HELD_LIFECYCLE_TEXT_BYTES = 4 * 1024 * 1024;

// The tasks as compact JSON text, byte for byte what to_json_text writes for
// their record form, written in two steps, so that the store lock is held only
// while what changed is written, whatever the store's size: a run monitor
// waits for that lock before it stores what its agent printed.
// plan_task_lifecycle_json (lock held) writes every run that changed and
// notes where each kept run's part goes; append_to (no lock needed) copies
// the kept parts from the text they were kept in, which never changes and
// which the plan holds; keep_task_lifecycle_text (lock held again) makes the
// finished text the source of the kept parts.
struct LifecycleTextParts;
class LifecycleTextPlan {
public:
    LifecycleTextPlan();
    LifecycleTextPlan(LifecycleTextPlan&&) noexcept;
    LifecycleTextPlan& operator=(LifecycleTextPlan&&) noexcept;
    ~LifecycleTextPlan();

    // The finished text's size.
    std::size_t size() const;
    // Appends the finished text to `out`.
    void append_to(std::string& out) const;

    // Where the kept parts go (for the writer in the .cpp).
    struct Insert {
        std::size_t at = 0;  // in `fresh`
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::string fresh;
    std::vector<Insert> inserts;
    std::shared_ptr<const std::string> source;
    std::unique_ptr<LifecycleTextParts> parts;
};

Result<LifecycleTextPlan, StorageError> plan_task_lifecycle_json(Connection& connection);
// `text` holds the plan's finished text from `at` on. A plan written inside
// a transaction is not kept. Returns the text the connection held before:
// let it go once the store lock is let go, as freeing a large one takes a while.
[[nodiscard]] std::shared_ptr<const std::string> keep_task_lifecycle_text(Connection& connection,
                                                                          LifecycleTextPlan&& plan,
                                                                          std::shared_ptr<const std::string> text,
                                                                          std::size_t at);

// The tasks' text on its own, kept as above. The caller holds the store lock.
Result<std::string, StorageError> task_lifecycle_json(Connection& connection);

// The tasks as the page's form of the document writes them: each run as its
// `PageAgentRun` record, without its output chunks and events but with
// their stored figures. On the writing connection each run's text is kept
// until a write touches the run, like the whole form's parts; on a reading
// connection, while its task's mark and its stored figures, read in the
// caller's read transaction, stay the same. The caller holds the
// connection's lock; the text is small whatever the runs stored.
Result<std::string, StorageError> task_lifecycle_page_json(Connection& connection);

// The page's form of the listed tasks whose ids `changed` names, in the
// list's order, as a JSON array text, beside the ids of every listed task in
// order (a JSON array text): a page that holds the other tasks merges the
// two. Run texts are kept and reused as above.
struct PageTaskChanges {
    std::string changed_tasks;
    std::string task_ids;
};
Result<PageTaskChanges, StorageError> task_lifecycle_page_changes_json(Connection& connection,
                                                                       const std::vector<std::string>& changed);

// A glance at a task: what a short list of the newest shows of it and of
// each of its runs, in the document's names (`agent`, `status`, ... hold
// their wire names).
struct RunGlance {
    std::string agent;
    std::string id;
    std::optional<std::string> model;
    bool needs_input = false;
    std::string status;
    // The status of the run's verification, when it has one.
    std::optional<std::string> verification_status;
};
struct TaskGlance {
    std::string id;
    std::string prompt;
    std::string status;
    std::optional<std::string> team_run_id;
    std::string updated_at;
    std::string workspace_id;
    // In the order they were made.
    std::vector<RunGlance> runs;
};

// The `task_limit` newest tasks, in the document's order. One statement,
// whatever the runs stored; a row the records cannot read fails it.
Result<std::vector<TaskGlance>, StorageError> newest_task_glances(Connection& connection, int task_limit);

// Over the runs of the tasks the document lists: how many are under way
// (queued, preparing or running) and how many wait for the user's input.
struct TaskRunCounts {
    std::int64_t active = 0;
    std::int64_t needs_input = 0;
};
Result<TaskRunCounts, StorageError> task_run_counts(Connection& connection);

// How many runs' parts the connection can reuse now (for tests and
// benchmarks).
std::size_t kept_run_texts(Connection& connection);
// How many changed runs' rows the connection can copy into their next text
// (for tests).
std::size_t kept_run_rows(Connection& connection);

}  // namespace qm

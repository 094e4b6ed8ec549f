#pragma once
// The revision of the state the desktop snapshot shows: one counter row that
// triggers raise in the same transaction as every change to a table the
// snapshot reads, and that changes of what the snapshot shows from memory
// (terminals, the workspaces they keep running) raise right after they
// happen, so that a page holding two snapshots can tell which state is the
// newer one, whichever connection made the change.
//
// Beside it, each part of the snapshot (named by the document member that
// shows it) keeps the revision of its last change, raised with the counter:
// a page that shows one revision reads only the parts changed after it, and
// of the tasks only those changed after it.

#include "common/result.h"
#include "storage/storage_error.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;

// The parts whose changes are counted, by the document member that shows
// each. The members not named here are read with every part.
namespace snapshot_parts {
inline constexpr std::string_view PROJECTS = "projects";
inline constexpr std::string_view WORKSPACES = "workspaces";
inline constexpr std::string_view WORKSPACE = "workspace";
inline constexpr std::string_view EVENTS = "events";
inline constexpr std::string_view PREFERENCES = "preferences";
inline constexpr std::string_view TASKS = "tasks";
inline constexpr std::string_view TEAMS = "teams";
inline constexpr std::string_view TEAM_BOARDS = "teamBoards";
inline constexpr std::string_view TEAM_RUNS = "teamRuns";
inline constexpr std::string_view TERMINALS = "terminals";
inline constexpr std::string_view RUNNING_WORKSPACE_IDS = "runningWorkspaceIds";
// The workspaces' thread lists and folders, which the page reads through
// the threads' own commands: a reading of changes writes the listed threads
// when they changed, so that every page learns of a thread made, renamed,
// moved or archived, or a folder changed, on any page.
inline constexpr std::string_view THREADS = "threads";
}  // namespace snapshot_parts

// Every counted part.
std::span<const std::string_view> counted_snapshot_parts();

// The parts a change to a row of `table` changes: none for a table the
// snapshot does not read.
std::span<const std::string_view> snapshot_parts_of_table(std::string_view table);

// The parts the live terminals show.
inline constexpr std::string_view TERMINAL_PARTS[] = {snapshot_parts::TERMINALS, snapshot_parts::RUNNING_WORKSPACE_IDS};

// Creates the counter row, the parts' rows and their triggers where missing;
// safe to repeat, and run after every upgrade that may rebuild a table (a
// rebuilt table loses its triggers). A part's row begins at the revision of
// its creation: a page that shows an older one reads the part.
Result<void, StorageError> ensure_snapshot_revision(Connection& connection);

// Sets the revision back to `revision`, for changes that no snapshot reader
// can have seen (the upgrades at start-up); no part is left counted above it.
Result<void, StorageError> keep_snapshot_revision(Connection& connection, std::int64_t revision);

// Counts a change of state that the snapshot shows from memory, in `parts`.
// Called once the change is made and before anyone is told of it, so that a
// reading that begins at the raised revision sees the change. When the
// stored copy cannot be written (a full disk), the rise is kept in memory
// for the store's file all the same, and the error returned for the log:
// the revision, read on any connection of this process, counts it.
Result<void, StorageError> raise_snapshot_revision(Connection& connection, std::span<const std::string_view> parts);

// Beside the store's file: how many rises this run kept in memory only.
inline constexpr std::string_view UNSTORED_RISES_SUFFIX = ".unstored-rises";

// At start, once the store is upgraded: a run that ended (crashed) with
// rises kept in memory only left their count beside the store's file; the
// stored revision is raised above them, every part counted changed at it,
// so that the new run's revision exceeds every one a page was told. The
// file is then readied for this run's own.
Result<void, StorageError> carry_unstored_snapshot_rises(Connection& connection);

// Beside the store's file: the highest revision read of it, and so the
// highest any page or client can have been told of. Written in place as it
// rises, so that a kill leaves it as it was.
inline constexpr std::string_view SHOWN_REVISION_SUFFIX = ".shown-revision";

// At start, once the store is upgraded and its unstored rises carried: when
// a revision shown before stands above the stored one (the changes that
// raised it were lost), or `after_loss` (the start named damage to the
// store's files, and so may have kept an older state), the revision starts
// above every one shown before and every part and task counts as changed
// at it: a page still open from before reads all of them again.
Result<void, StorageError> carry_shown_snapshot_revision(Connection& connection, bool after_loss);

// The revision as the connection sees it now: the stored one and the rises
// kept in memory. The highest revision read is kept beside the store's
// file (SHOWN_REVISION_SUFFIX).
Result<std::int64_t, StorageError> read_snapshot_revision(Connection& connection);

// How many rises of the connection's file are kept in memory only.
std::int64_t unstored_snapshot_rises(Connection& connection);

// The ids of the tasks changed after revision `since` (their own row, a
// run's, a run's verification or checks); read in the same transaction as
// the revision they are compared with. A task removed may be among them.
Result<std::vector<std::string>, StorageError> read_tasks_changed_since(Connection& connection, std::int64_t since);

// The parts changed after revision `since`, in the order of
// counted_snapshot_parts; read in the same transaction as the revision they
// are compared with.
Result<std::vector<std::string>, StorageError> read_parts_changed_since(Connection& connection, std::int64_t since);

}  // namespace qm

/*
 * Strict request records pair with functions that take ThreadServices by reference and answer with
 * a Result, so a failure comes back as a CommandError value the caller has to look at. Each record
 * defined here is described to Boost.Describe straight after its definition and then marked
 * strict. Callers that send turns fill a SendWorkspaceThreadMessageRequest and pass it to
 * submit_workspace_thread_turn, adding a read-only action, a display text or a payload where they
 * have one. The requests for apply and undo are defined in included headers, not here.
 */
#pragma once
// The thread commands: creating, listing and reading threads, sending a
// message (and the turn submission every other sender goes through),
// approvals, interrupts, archiving, settings, review, apply, undo, and the
// files of a thread's worktree.

#include "agents/agent_kind_record.h"
#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "threads/thread_apply.h"
#include "threads/thread_dispatch.h"
#include "threads/thread_events.h"
#include "workspace_files/workspace_files.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// A forward declaration is enough because the functions below only take a reference; a source file
// that calls into the services includes threads/thread_services.h itself.
class ThreadServices;

// Both limits count bytes, not characters, so text outside ASCII reaches them sooner: with
// three-byte characters, 100,000 bytes hold 33,333 characters and 19,500 bytes hold 6,500.
inline constexpr std::size_t MAX_THREAD_MESSAGE_BYTES = 100'000;
inline constexpr std::size_t MAX_THREAD_PROMPT_BYTES = 19'500;

// Specializes RecordTraits so that members a record does not describe are refused. Use it inside
// namespace qm, after the type is defined and before anything instantiates the traits for that
// type, since C++ does not allow an explicit specialization after an implicit one. The macro
// leaves out the final semicolon, which is why each use supplies it.
#define QM_STRICT_RECORD(Type)                                                                                         \
    template <>                                                                                                        \
    struct RecordTraits<Type> : DefaultRecordTraits {                                                                  \
        static constexpr bool deny_unknown_fields = true;                                                              \
    }

// A required member whose value may be null.
struct NullableText {
    // Empty stands for an explicit null. A plain optional member elsewhere in these records may be
    // left out, whereas this wrapper keeps "null" and "not given" apart.
    std::optional<std::string> value;
};
namespace record {
// A string or null; anything else is "expected a string or null".
template <>
Result<NullableText, Error> read<NullableText>(const boost::json::value& value);
}  // namespace record

struct CreateWorkspaceThreadRequest {
    // The initializer gives a request built in C++ code a defined agent; without it the enum would
    // hold an indeterminate value until someone set it.
    AgentKind agent = AgentKind::codex;
    std::string workspace_id;
    std::string tab_id;
    std::optional<std::string> title;
    std::optional<std::string> folder_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> provider_id;
    std::optional<ThreadPermissionMode> permission_mode;
    // Absent and empty are different values for both lists: no value means the caller said
    // nothing, while a present list with no entries is an explicit empty choice. Code reading them
    // has to keep the two cases apart.
    std::optional<std::vector<std::string>> skill_ids;
    std::optional<std::vector<std::string>> plugin_ids;
};
// The empty parentheses mean no base classes. A field added to the struct must be added to this
// list too, or code working through Boost.Describe does not see it, and the macro has to stay in
// the namespace of the type.
BOOST_DESCRIBE_STRUCT(CreateWorkspaceThreadRequest, (),
                      (agent, workspace_id, tab_id, title, folder_id, model, effort, provider_id, permission_mode,
                       skill_ids, plugin_ids))
QM_STRICT_RECORD(CreateWorkspaceThreadRequest);

// Neither id is an optional, so this record has no way to say "not given" for the workspace or the
// tab.
struct ListWorkspaceThreadsRequest {
    std::string workspace_id;
    std::string tab_id;
};
BOOST_DESCRIBE_STRUCT(ListWorkspaceThreadsRequest, (), (workspace_id, tab_id))
QM_STRICT_RECORD(ListWorkspaceThreadsRequest);

struct GetWorkspaceThreadRequest {
    // Both numbers are signed, so zero and negative values fit the type; the record itself sets no
    // range.
    std::optional<std::int64_t> before_sequence;
    std::optional<std::int64_t> limit;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(GetWorkspaceThreadRequest, (), (before_sequence, limit, thread_id))
QM_STRICT_RECORD(GetWorkspaceThreadRequest);

// Callers in the companion and editor code build this record by position, as {thread_id, text}.
// Both members are strings, so swapping their order here would still compile and would send the id
// as the message.
struct SendWorkspaceThreadMessageRequest {
    std::string thread_id;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(SendWorkspaceThreadMessageRequest, (), (thread_id, message))
QM_STRICT_RECORD(SendWorkspaceThreadMessageRequest);

struct ResolveWorkspaceThreadApprovalRequest {
    std::string thread_id;
    std::string request_id;
    // Held as plain text, so the type does not limit it; ThreadApprovalDecision in
    // thread_dispatch.h lists the four words a runtime is given.
    std::string decision;
};
BOOST_DESCRIBE_STRUCT(ResolveWorkspaceThreadApprovalRequest, (), (thread_id, request_id, decision))
QM_STRICT_RECORD(ResolveWorkspaceThreadApprovalRequest);

// Shared by interrupting, archiving and reviewing, which need nothing but the thread. A field
// added here would become part of all three requests.
struct WorkspaceThreadIdRequest {
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadIdRequest, (), (thread_id))
QM_STRICT_RECORD(WorkspaceThreadIdRequest);

struct RawUpdateWorkspaceThreadSettingsRequest {
    std::string thread_id;
    // A request carrying only thread_id and permission_mode is incomplete: model and effort must
    // both be present, each as a string or as null.
    NullableText model;
    NullableText effort;
    std::optional<ThreadPermissionMode> permission_mode;
};
BOOST_DESCRIBE_STRUCT(RawUpdateWorkspaceThreadSettingsRequest, (), (thread_id, model, effort, permission_mode))
QM_STRICT_RECORD(RawUpdateWorkspaceThreadSettingsRequest);

// The path comes before the id here, the reverse of SendWorkspaceThreadMessageRequest, which
// matters when the record is filled by position.
struct WorkspaceThreadFileRequest {
    std::string relative_path;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadFileRequest, (), (relative_path, thread_id))
QM_STRICT_RECORD(WorkspaceThreadFileRequest);

struct WriteWorkspaceThreadFileRequest {
    std::string content;
    std::uint64_t expected_modified_at = 0;
    std::string relative_path;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(WriteWorkspaceThreadFileRequest, (), (content, expected_modified_at, relative_path, thread_id))
QM_STRICT_RECORD(WriteWorkspaceThreadFileRequest);

// Most thread commands answer with the thread and its latest events.
using ThreadCommandResult = Result<WorkspaceThreadPage, CommandError>;

// The new idle thread with its worktree; the routine runner uses it too.
Result<WorkspaceThread, CommandError> create_workspace_thread(ThreadServices& services,
                                                              const CreateWorkspaceThreadRequest& request);

// The one way a turn reaches a thread's runtime, whoever sends it (the
// message command, editor actions, the phone, routines).
Result<WorkspaceThreadPage, CommandError> submit_workspace_thread_turn(ThreadServices& services,
                                                                       const SendWorkspaceThreadMessageRequest& request,
                                                                       std::optional<ThreadEditorAction> read_only,
                                                                       const std::optional<std::string>& display_text,
                                                                       boost::json::object payload);

// Takes the same request as create_workspace_thread but answers with a page, the thread together
// with its events, instead of the bare thread.
ThreadCommandResult create_workspace_thread_command(ThreadServices& services,
                                                    const CreateWorkspaceThreadRequest& request);
Result<std::vector<WorkspaceThread>, CommandError> list_workspace_threads_command(
    ThreadServices& services, const ListWorkspaceThreadsRequest& request);
ThreadCommandResult get_workspace_thread(ThreadServices& services, const GetWorkspaceThreadRequest& request);
ThreadCommandResult send_workspace_thread_message(ThreadServices& services,
                                                  const SendWorkspaceThreadMessageRequest& request);
ThreadCommandResult resolve_workspace_thread_approval(ThreadServices& services,
                                                      const ResolveWorkspaceThreadApprovalRequest& request);
ThreadCommandResult interrupt_workspace_thread(ThreadServices& services, const WorkspaceThreadIdRequest& request);
ThreadCommandResult archive_workspace_thread_command(ThreadServices& services, const WorkspaceThreadIdRequest& request);
ThreadCommandResult update_workspace_thread_settings(ThreadServices& services,
                                                     const RawUpdateWorkspaceThreadSettingsRequest& request);
Result<RunReview, CommandError> review_workspace_thread_command(ThreadServices& services,
                                                                const WorkspaceThreadIdRequest& request);
// Apply and undo each have their own reply type instead of the usual thread page, and both need
// the caller to pass a DocumentForm beside the request.
Result<WorkspaceThreadApplyReply, CommandError> apply_workspace_thread_command(
    ThreadServices& services, const ApplyWorkspaceThreadRequest& request, DocumentForm form);
Result<WorkspaceThreadUndoReply, CommandError> undo_workspace_thread_apply_command(
    ThreadServices& services, const UndoWorkspaceThreadApplyRequest& request, DocumentForm form);
Result<WorkspaceFileContent, CommandError> read_workspace_thread_file(ThreadServices& services,
                                                                      const WorkspaceThreadFileRequest& request);
// Writing answers with the same type as reading, so a caller can handle both results in one way.
Result<WorkspaceFileContent, CommandError> write_workspace_thread_file(ThreadServices& services,
                                                                       const WriteWorkspaceThreadFileRequest& request);

}  // namespace qm

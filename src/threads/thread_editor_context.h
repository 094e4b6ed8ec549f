#pragma once
// The editor's action on an open file: the file and its selection are handed
// to a thread as one turn, after checking that the editor's copy is the one
// stored in the workspace and that the thread's worktree holds the file.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "threads/thread_dispatch.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class ThreadServices;

struct EditorSelection {
    std::uint32_t end_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t start_line = 0;
};
BOOST_DESCRIBE_STRUCT(EditorSelection, (), (end_column, end_line, start_column, start_line))

struct EditorContextRequest {
    ThreadEditorAction action = ThreadEditorAction::ask;
    std::uint64_t base_modified_at = 0;
    std::string base_revision;
    std::string prompt;
    std::string relative_path;
    std::optional<std::string> selected_text;
    std::optional<EditorSelection> selection;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(EditorContextRequest, (),
                      (action, base_modified_at, base_revision, prompt, relative_path, selected_text, selection,
                       thread_id, workspace_id))
template <>
struct RecordTraits<EditorContextRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

enum class EditorContextPolicy { read_only, workspace_write };
BOOST_DESCRIBE_ENUM(EditorContextPolicy, read_only, workspace_write)
template <>
struct EnumTraits<EditorContextPolicy> {
    static constexpr NameStyle style = NameStyle::kebab;
};

// What the command answers: the request as taken, and whether the turn
// could change the thread's worktree.
struct EditorContextReceipt {
    ThreadEditorAction action = ThreadEditorAction::ask;
    std::uint64_t base_modified_at = 0;
    std::string base_revision;
    EditorContextPolicy effective_policy = EditorContextPolicy::read_only;
    std::string relative_path;
    std::optional<EditorSelection> selection;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(EditorContextReceipt, (),
                      (action, base_modified_at, base_revision, effective_policy, relative_path, selection, thread_id,
                       workspace_id))

// Every value in 1 to 1,000,000 and the start not after the end.
bool validate_editor_selection(const EditorSelection& selection);

// The turn text: the framing sentence and the context as escaped JSON
// between tags; none when a limit is broken.
std::optional<std::string> build_editor_context_prompt(const EditorContextRequest& request);

Result<EditorContextReceipt, CommandError> send_workspace_thread_editor_context(ThreadServices& services,
                                                                                const EditorContextRequest& request);

}  // namespace qm

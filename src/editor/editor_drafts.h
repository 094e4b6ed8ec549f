#pragma once
// Unsaved edits of workspace files, one small JSON file per file in the
// folder "ide-drafts" of the data directory. The folder is private to the
// user (0700) and so are the drafts (0600): they hold unsaved source text.

#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class EditorServices;

struct EditorDraft {
    std::string workspace_id;
    std::string relative_path;
    std::string content;
    std::optional<std::string> base_revision;
    std::optional<std::uint64_t> base_modified_at;
    std::uint64_t updated_at = 0;

    friend bool operator==(const EditorDraft&, const EditorDraft&) = default;
};
BOOST_DESCRIBE_STRUCT(EditorDraft, (),
                      (workspace_id, relative_path, content, base_revision, base_modified_at, updated_at))
// A stored draft holds exactly these keys.
template <>
struct RecordTraits<EditorDraft> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct SaveEditorDraftRequest {
    std::string workspace_id;
    std::string relative_path;
    std::string content;
    std::optional<std::string> base_revision;
    std::optional<std::uint64_t> base_modified_at;
};
BOOST_DESCRIBE_STRUCT(SaveEditorDraftRequest, (),
                      (workspace_id, relative_path, content, base_revision, base_modified_at))

struct EditorDraftRequest {
    std::string workspace_id;
    std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(EditorDraftRequest, (), (workspace_id, relative_path))

// The path unchanged, or why it is refused: "draft relative path is invalid",
// "... must stay inside the workspace", "... is not safe", "... is not normalized".
Result<std::string, std::string> validate_draft_relative_path(std::string_view path);
Result<void, std::string> validate_editor_draft(const EditorDraft& draft);
// data/ide-drafts/<sha256 of id, NUL, path>.json; the disk is not touched.
Result<std::filesystem::path, std::string> draft_file_path(const std::filesystem::path& data_directory,
                                                           std::string_view workspace_id,
                                                           std::string_view relative_path);

Result<EditorDraft, std::string> save_editor_draft(EditorServices& services, const SaveEditorDraftRequest& request);
// The stored draft, or none (null) when there is none.
Result<std::optional<EditorDraft>, std::string> load_editor_draft(EditorServices& services,
                                                                  const EditorDraftRequest& request);
// true when a draft was removed.
Result<bool, std::string> delete_editor_draft(EditorServices& services, const EditorDraftRequest& request);

}  // namespace qm

#pragma once
// The language-server commands: request records, the managed state they
// take, and one handler per command. Every failure is a bare message text.

#include "common/json/record.h"

#include "common/result.h"
#include "lsp/catalogue.h"
#include "lsp/lsp_replies.h"
#include "lsp/session.h"
#include <boost/describe/class.hpp>

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {
class Database;
}

namespace qm::lsp {

// What the language-server commands share: the store (to find workspaces)
// and the one session manager.
class LspServices {
public:
    LspServices(std::shared_ptr<Database> database, std::shared_ptr<LspManager> manager)
        : database_(std::move(database)), manager_(std::move(manager))
    {
    }
    Database& database() { return *database_; }
    LspManager& manager() { return *manager_; }

private:
    std::shared_ptr<Database> database_;
    std::shared_ptr<LspManager> manager_;
};

// The canonical root of a visible workspace, or "workspace ID is invalid",
// "workspace could not be loaded", "workspace was not found" or the message
// of the root's failure.
Result<std::filesystem::path, std::string> load_lsp_workspace(Database& database, const std::string& workspace_id);

struct LspWorkspaceRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspWorkspaceRequest, (), (workspace_id))

struct LspDocumentRequest {
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    std::string workspace_id;
    std::string text;
    std::uint64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(LspDocumentRequest, (), (language, relative_path, workspace_id, text, version))

struct LspCloseDocumentRequest {
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspCloseDocumentRequest, (), (language, relative_path, workspace_id))

// Without `after`, a poll takes the events it returns from the queues. Each
// page polls after its own cursor instead (0 at first), which reads the
// events newer than it and leaves them to every other page.
struct LspPollRequest {
    std::optional<std::uint64_t> timeout_ms;
    std::string workspace_id;
    std::optional<std::uint64_t> after;
};
BOOST_DESCRIBE_STRUCT(LspPollRequest, (), (timeout_ms, workspace_id, after))

// An edit of an open document: its range in the text that the change's
// earlier edits left (UTF-16 code units) and the text put there.
struct LspTextChangeRecord {
    LspRangeRecord range;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(LspTextChangeRecord, (), (range, text))

// A document's change: either its whole new text or its edits since the
// version the server holds, never both.
struct LspChangeDocumentRequest {
    std::optional<std::vector<LspTextChangeRecord>> changes;
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    std::optional<std::string> text;
    std::uint64_t version = 0;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspChangeDocumentRequest, (), (changes, language, relative_path, text, version, workspace_id))

// The document context every feature request carries, as keys of the
// feature's own request object (before the feature's own members).
struct LspDocumentContext {
    std::string workspace_id;
    std::string session_id;
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    std::uint64_t document_version = 0;
    std::uint64_t generation = 0;
    std::string request_id;
};
BOOST_DESCRIBE_STRUCT(LspDocumentContext, (),
                      (workspace_id, session_id, language, relative_path, document_version, generation, request_id))

struct LspFeaturePositionRequest : LspDocumentContext {
    LspPositionRecord position;
};
BOOST_DESCRIBE_STRUCT(LspFeaturePositionRequest, (LspDocumentContext), (position))

struct LspReferencesRequest : LspDocumentContext {
    LspPositionRecord position;
    bool include_declaration = false;
};
BOOST_DESCRIBE_STRUCT(LspReferencesRequest, (LspDocumentContext), (position, include_declaration))

struct LspRenameRequest : LspDocumentContext {
    LspPositionRecord position;
    std::string new_name;
};
BOOST_DESCRIBE_STRUCT(LspRenameRequest, (LspDocumentContext), (position, new_name))

struct LspFormattingRequest : LspDocumentContext {
    std::uint32_t tab_size = 0;
    bool insert_spaces = false;
};
BOOST_DESCRIBE_STRUCT(LspFormattingRequest, (LspDocumentContext), (tab_size, insert_spaces))

struct LspCodeActionsRequest : LspDocumentContext {
    LspRangeRecord range;
    std::optional<std::vector<std::string>> context_codes;
};
BOOST_DESCRIBE_STRUCT(LspCodeActionsRequest, (LspDocumentContext), (range, context_codes))

struct LspFeaturePollRequest {
    std::optional<std::uint32_t> page;
    std::string request_id;
    std::string session_id;
    std::optional<std::uint64_t> timeout_ms;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspFeaturePollRequest, (), (page, request_id, session_id, timeout_ms, workspace_id))

struct LspFeatureCancelRequest {
    std::string request_id;
    std::string session_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspFeatureCancelRequest, (), (request_id, session_id, workspace_id))

struct LspCancelRequest {
    std::uint64_t request_id = 0;
    std::string session_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspCancelRequest, (), (request_id, session_id, workspace_id))

struct LspInstallRequest {
    LspLanguage language = LspLanguage::typescript;
};
BOOST_DESCRIBE_STRUCT(LspInstallRequest, (), (language))

template <class T>
using Reply = Result<T, std::string>;

Reply<LspCapabilities> lsp_capabilities(LspServices& services);
Reply<LspStatus> lsp_status(LspServices& services, const LspWorkspaceRequest& request);
// Whether a session of the workspace was running.
Reply<bool> lsp_stop_workspace_server(LspServices& services, const LspWorkspaceRequest& request);
Reply<LspDocumentSnapshot> lsp_open_document(LspServices& services, const LspDocumentRequest& request);
// A whole text whose version is not above the document's is still sent, with
// the next version above; edits are refused then, as they were made on
// another text than the one the server holds.
Reply<LspDocumentSnapshot> lsp_change_document(LspServices& services, const LspChangeDocumentRequest& request);
Reply<LspSessionSnapshot> lsp_close_document(LspServices& services, const LspCloseDocumentRequest& request);
Reply<LspPollResult> lsp_poll(LspServices& services, const LspPollRequest& request);
Reply<LspFeatureStarted> lsp_start_completion(LspServices& services, const LspFeaturePositionRequest& request);
Reply<LspFeatureStarted> lsp_start_definition(LspServices& services, const LspFeaturePositionRequest& request);
Reply<LspFeatureStarted> lsp_start_hover(LspServices& services, const LspFeaturePositionRequest& request);
Reply<LspFeatureStarted> lsp_start_references(LspServices& services, const LspReferencesRequest& request);
Reply<LspFeatureStarted> lsp_start_rename(LspServices& services, const LspRenameRequest& request);
Reply<LspFeatureStarted> lsp_start_formatting(LspServices& services, const LspFormattingRequest& request);
Reply<LspFeatureStarted> lsp_start_code_actions(LspServices& services, const LspCodeActionsRequest& request);
Reply<LspFeaturePoll> lsp_poll_feature(LspServices& services, const LspFeaturePollRequest& request);
// Whether a running request was found and cancelled.
Reply<bool> lsp_cancel_feature(LspServices& services, const LspFeatureCancelRequest& request);
Reply<bool> lsp_cancel_request(LspServices& services, const LspCancelRequest& request);
Reply<LspInstalled> install_lsp_server_command(LspServices& services, const LspInstallRequest& request);

}  // namespace qm::lsp

namespace qm {

template <>
struct RecordTraits<lsp::LspWorkspaceRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspDocumentRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspCloseDocumentRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspPollRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool has_default(std::string_view member) { return member == "after"; }
};
template <>
struct RecordTraits<lsp::LspFeaturePositionRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspReferencesRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspRenameRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspFormattingRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspCodeActionsRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspFeaturePollRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspFeatureCancelRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspCancelRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<lsp::LspInstallRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

}  // namespace qm

#pragma once
// Language-server sessions: one server process per (workspace, language), the
// manager that holds them, the state kept per session (documents, queued
// diagnostics, pending feature requests) and the operations every path that
// starts, uses or ends a session goes through.
//
// Several pages may hold the same document and poll the same workspace, so
// the back end owns what they share: the version each text is sent with
// (monotonic per document, across closes, whichever page sent it) and the
// diagnostics events, kept for every poller to read after its own cursor.
//
// Lock order: the manager's start lock, then its registry lock, then one
// session's lock. No path takes the registry lock while it holds a session
// lock. Server messages are applied only by a holder of the session's lock.

#include "common/channel.h"
#include "common/guarded.h"
#include "common/result.h"
#include "lsp/catalogue.h"
#include "lsp/frame_reader.h"
#include "lsp/lsp_replies.h"
#include "process/piped_child.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::lsp {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_SESSIONS = 16;
inline constexpr std::size_t WRITE_QUEUE_CAPACITY = 256;
inline constexpr std::size_t INCOMING_QUEUE_CAPACITY = 2048;
inline constexpr std::size_t MAX_SESSION_DOCUMENTS = 100;
inline constexpr std::uint64_t MAX_SESSION_DOCUMENT_BYTES = 33'554'432;
inline constexpr std::uint64_t MAX_OPEN_DOCUMENT_BYTES = 134'217'728;
inline constexpr std::size_t MAX_FEATURE_REQUESTS = 128;
inline constexpr std::uint64_t MAX_FEATURE_RESULT_BYTES = 2'097'152;

struct LspKey {
    std::string workspace_id;
    LspLanguage language = LspLanguage::typescript;
    friend auto operator<=>(const LspKey&, const LspKey&) = default;
};

// One item a reader or the writer hands to the session.
struct LspIncoming {
    enum class Kind { message, stderr_text, closed, failed };
    Kind kind = Kind::closed;
    boost::json::value message;
    std::string text;
};

struct LspOpenDocument {
    std::string text;
    // The URI announced at open, so that a document whose file is gone can
    // still be closed.
    std::string uri;
    std::uint64_t version = 0;
};

struct LspPositionValue {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};

struct LspDiagnostic {
    LspPositionValue start;
    LspPositionValue end;
    std::uint8_t severity = 1;
    std::optional<std::string> code;
    std::optional<std::string> source;
    std::string message;
    std::uint64_t size() const;
};

struct LspDiagnosticsEvent {
    std::string workspace_id;
    std::string session_id;
    std::uint64_t generation = 0;
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    // The version of the text the diagnostics describe: the one the server
    // names when it names one, else the document's version when they came.
    std::optional<std::uint64_t> document_version;
    std::vector<LspDiagnostic> diagnostics;
    // Its place among the events of every session of the process.
    std::uint64_t sequence = 0;
    std::uint64_t size() const;
};

struct LspFeatureRequest {
    std::string feature;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<boost::json::value> result;
    std::uint64_t generation = 0;
    std::uint64_t rpc_id = 0;
    std::uint64_t result_bytes = 0;
    bool truncated = false;
};

struct LspSession {
    std::string workspace_id;
    LspLanguage language = LspLanguage::typescript;
    std::string session_id;
    std::uint64_t generation = 1;
    LspSessionState state = LspSessionState::starting;
    bool initialized = false;
    std::optional<std::uint64_t> pending_initialize_id;
    std::filesystem::path workspace_root;
    std::filesystem::path executable;
    std::optional<std::string> last_error;
    std::optional<std::string> stderr_text;
    std::unique_ptr<PipedChild> process;
    Clock::time_point last_used = Clock::now();
    std::uint64_t next_request_id = 1;
    Channel<std::string>::Producer writer;
    Channel<LspIncoming>::Consumer incoming;

    std::map<std::string, LspOpenDocument> documents;
    // The last version of each document closed in this session, so that a
    // document opened again is sent a higher one: an event of the earlier
    // text must never pass for one of the later. Past its bound the map is
    // folded into one floor for every path.
    std::map<std::string, std::uint64_t> closed_versions;
    std::uint64_t closed_version_floor = 0;

    // The events kept for the polls (oldest first), with their totals. A
    // poll with a cursor reads them and leaves them; a poll without one
    // takes them: `taken_sequence` is the last such poll has returned.
    std::deque<LspDiagnosticsEvent> diagnostics_queue;
    std::uint64_t queued_diagnostics = 0;
    std::uint64_t queued_diagnostic_bytes = 0;
    std::uint64_t taken_sequence = 0;

    std::map<std::string, LspFeatureRequest> feature_requests;
    std::map<std::uint64_t, std::string> feature_request_ids;
    std::uint64_t feature_result_bytes = 0;

    bool live() const { return state == LspSessionState::starting || state == LspSessionState::ready; }
};

using SharedSession = std::shared_ptr<Guarded<LspSession>>;
using SessionRegistry = std::map<LspKey, SharedSession>;

// A session held under its lock; the handle keeps the session alive.
struct LockedSession {
    SharedSession session;
    Guarded<LspSession>::Guard guard;
    LspSession& operator*() { return *guard; }
    LspSession* operator->() { return &*guard; }
};

class LspManager {
public:
    explicit LspManager(std::optional<std::filesystem::path> install_root);
    // Shuts every session down.
    ~LspManager();
    LspManager(const LspManager&) = delete;
    LspManager& operator=(const LspManager&) = delete;

    Guarded<SessionRegistry> sessions;
    std::atomic<std::uint64_t> open_document_bytes{0};
    Guarded<int> start_lock;
    Guarded<int> install_lock;
    const std::optional<std::filesystem::path> install_root;

    // Application exit: every session whose lock can be taken is shut down,
    // then the registry is emptied.
    void shutdown_all();
};

// ---- framing and I/O -------------------------------------------------------

// The frame of one message: sorted keys, "Content-Length: N\r\n\r\n" header.
Result<std::string, std::string> write_lsp_message(std::optional<std::uint64_t> id, std::string_view method,
                                                   const boost::json::value& params);

Result<std::uint64_t, std::string> send_lsp_request(LspSession& session, std::string_view method,
                                                    const boost::json::value& params);
Result<void, std::string> send_lsp_notification(LspSession& session, std::string_view method,
                                                const boost::json::value& params);
void drain_lsp_incoming(LspSession& session);
void fail_pending_lsp_requests(LspSession& session, const std::string& text);

// ---- server messages --------------------------------------------------------

void dispatch_lsp_message(LspSession& session, const boost::json::value& message);
std::vector<LspDiagnostic> parse_lsp_diagnostics(const boost::json::array& values);
LspDiagnosticsReport diagnostics_report(const LspDiagnosticsEvent& event);
// The sequence of the newest diagnostics event of any session. An event is
// in its session's queue before its sequence can be read here.
std::uint64_t latest_lsp_diagnostics_sequence();

// ---- document versions ----------------------------------------------------------

// The version a document's new text is sent with: the one asked for when it
// is above every version the document had in this session, else the next
// above them; none when no higher version exists.
std::optional<std::uint64_t> next_document_version(const LspSession& session, const std::string& relative_path,
                                                   std::uint64_t asked);
// Keeps the version of a document that is being closed.
void remember_closed_version(LspSession& session, const std::string& relative_path, std::uint64_t version);

// ---- life cycle ---------------------------------------------------------------

std::uint64_t document_bytes(const LspSession& session);
LspSessionSnapshot lsp_session_snapshot(const LspSession& session);
Result<LockedSession, std::string> ensure_lsp_session(LspManager& manager, const std::string& workspace_id,
                                                      LspLanguage language,
                                                      const std::filesystem::path& workspace_root);
Result<void, std::string> initialize_lsp_session(LspSession& session,
                                                 const std::optional<std::filesystem::path>& install_root);
void sweep_lsp_sessions(LspManager& manager);
std::vector<LspSessionSnapshot> list_lsp_sessions(LspManager& manager, const std::string& workspace_id);
void shutdown_lsp_session(LspSession& session);
// Removes the entries `matches` picks and shuts each down; the count stopped.
std::size_t stop_lsp_sessions(LspManager& manager, const std::function<bool(const LspKey&)>& matches);

// tsserver.js of the application's own TypeScript install, when there is one.
std::optional<std::filesystem::path> installed_tsserver(const std::filesystem::path& install_root);

// Saturating reservation in the global document byte counter.
bool reserve_document_bytes(LspManager& manager, std::uint64_t bytes);
void release_document_bytes(LspManager& manager, std::uint64_t bytes);

}  // namespace qm::lsp

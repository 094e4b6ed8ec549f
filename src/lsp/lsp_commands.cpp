/*
 * Handles the editor's language-server requests: it checks them, finds the workspace root, finds
 * or starts the session, and sends the matching protocol message under the session's lock. Opening
 * a document comes first; changes and feature requests need it in the session's document map. A
 * feature request is only started here, and its answer is collected by later polls or given up by
 * a cancel. The session registry, each session's maps and a manager-wide count of document bytes
 * are shared. Code that holds both locks takes the registry before the session, and new code must
 * keep that order.
 */
#include "lsp/lsp_commands.h"

#include "common/uuid.h"
#include "lsp/installer.h"
#include "lsp/paths.h"
#include "lsp/shaping.h"
#include "storage/database.h"
#include "workspace_commands/workspace_activation.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <thread>

namespace qm::lsp {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MAX_TIMEOUT_MS = 30'000;
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t MAX_DOCUMENT_TEXT = 8'388'608;
constexpr std::size_t MAX_TEXT_CHANGES = 256;
// Limits the diagnostics in a reply, summed over its events, not the number of events.
constexpr std::uint64_t MAX_POLL_DIAGNOSTICS = 2000;
constexpr std::uint64_t MAX_POLL_BYTES = 2'097'152;
// The pause between two looks in the waiting polls, taken with no lock held so that other commands
// can reach the sessions.
constexpr auto POLL_INTERVAL = 10ms;

tl::unexpected<std::string> command_fail(std::string text) { return tl::unexpected(std::move(text)); }

// Stops at the maximum instead of wrapping: UINT64_MAX - 5 plus 10 gives UINT64_MAX, so a limit
// check still sees a huge number and refuses it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Shared by open and change. A change made of edits passes through twice, first with an empty text
// for its ids, path and version, then with the text the edits produce. Version 0 is refused.
Result<void, std::string> check_document(const std::string& workspace_id, const std::string& relative_path,
                                         const std::string& text, std::uint64_t version)
{
    TRY(validate_lsp_workspace_id(workspace_id));
    TRY(validate_lsp_relative_path(relative_path));
    if (text.size() > MAX_DOCUMENT_TEXT || text.find('\0') != std::string::npos || version == 0)
        return command_fail("document content or version is invalid");
    return {};
}

Result<void, std::string> check_document_request(const LspDocumentRequest& request)
{
    return check_document(request.workspace_id, request.relative_path, request.text, request.version);
}

// The version is a parameter of its own because open builds this message twice: with the asked
// version to test the size, and with the assigned one to send.
boost::json::object did_open_params(const LspDocumentRequest& request, std::uint64_t version, const std::string& uri)
{
    boost::json::object document;
    document["languageId"] = language_lsp_id(request.language);
    document["text"] = request.text;
    document["uri"] = uri;
    document["version"] = version;
    return boost::json::object{{"textDocument", std::move(document)}};
}

// The document version is filled in only when it differs from the one asked for, which tells the
// page to go on from the assigned number.
LspDocumentSnapshot document_snapshot(const LspSession& session, std::uint64_t version, std::uint64_t asked)
{
    LspDocumentSnapshot snapshot{lsp_session_snapshot(session)};
    if (version != asked)
        snapshot.document_version = version;
    return snapshot;
}

// The server is sent the whole new text, which every server takes, whatever
// form the change came in.
boost::json::object did_change_params(const std::string& text, std::uint64_t version, const std::string& uri)
{
    boost::json::object params;
    params["contentChanges"] = boost::json::array{boost::json::object{{"text", text}}};
    params["textDocument"] = boost::json::object{{"uri", uri}, {"version", version}};
    return params;
}

// The text a change leaves: its whole text, or the held text with its edits
// (at most MAX_TEXT_CHANGES of them) applied.
Result<std::string, std::string> changed_text(const std::string& held, const LspChangeDocumentRequest& request)
{
    // Equal answers mean that both forms or neither were given, and both cases are refused.
    if (request.text.has_value() == request.changes.has_value())
        return command_fail("a change carries either the whole text or the edits");
    if (request.text)
        return *request.text;
    if (request.changes->size() > MAX_TEXT_CHANGES)
        return command_fail("a change carries at most " + std::to_string(MAX_TEXT_CHANGES) + " edits");
    std::vector<LspTextChange> changes;
    changes.reserve(request.changes->size());
    for (const auto& change : *request.changes) {
        const auto& range = change.range;
        // The initialisers follow the member order used here, end before start and character
        // before line. Swapping two of them would still compile, as both are plain numbers.
        changes.push_back(LspTextChange{LspRange{LspPosition{range.end.character, range.end.line},
                                                 LspPosition{range.start.character, range.start.line}},
                                        change.text});
    }
    return apply_lsp_text_changes(held, changes);
}

// A document is accepted up to 8 MiB, but one message to the server holds at
// most 2 MiB: a document that no message can carry is refused before any
// server starts or state changes, with the limit's own text.
Result<void, std::string> check_message_fits(std::string_view method, const boost::json::object& params)
{
    // The message is built for its failure alone and then thrown away; without an id it is written
    // as a notification.
    TRY(write_lsp_message(std::nullopt, method, params));
    return {};
}

// The registered session of a key, without starting one.
Result<SharedSession, std::string> registered_session(LspManager& manager, const std::string& workspace_id,
                                                      LspLanguage language)
{
    // The registry is locked only for the lookup, and the caller gets its own handle to the
    // session. Waiting for a busy session later therefore does not hold up the whole registry.
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return command_fail("language server manager is unavailable");
    auto found = registry->find(LspKey{workspace_id, language});
    if (found == registry->end())
        return command_fail("language server session is not open");
    return found->second;
}

// Returns the session together with its lock, so the session stays alive for as long as the lock
// on it is held.
Result<LockedSession, std::string> lock_session(SharedSession session)
{
    auto guard = session->lock();
    if (guard.poisoned())
        return command_fail("language server session is unavailable");
    return LockedSession{std::move(session), std::move(guard)};
}

boost::json::value text_document(const std::string& uri) { return boost::json::object{{"uri", uri}}; }

// ---- feature requests --------------------------------------------------------

boost::json::value position_params(const LspPositionRecord& position)
{
    return lsp_position_to_json(LspPosition{position.character, position.line});
}

Result<void, std::string> check_position(const LspPositionRecord& position)
{
    return validate_lsp_position(LspPosition{position.character, position.line});
}

// Admits a feature request to a session and sends it. The request must name the very session,
// generation and document version that the session holds now, because a position only makes sense
// in the text it was taken from.
Reply<LspFeatureStarted> register_lsp_feature_request(LspManager& manager, const LspDocumentContext& context,
                                                      std::string_view feature, std::string_view method,
                                                      const boost::json::value& params)
{
    auto shared = TRY(registered_session(manager, context.workspace_id, context.language));
    {
        // This first lock only compares ids, so a request meant for an earlier session is refused
        // before the present one is drained or has its last use renewed.
        auto locked = TRY(lock_session(shared));
        if (locked->session_id != context.session_id)
            return command_fail("language server session does not match the request");
    }
    auto locked = TRY(lock_session(shared));
    auto& session = *locked;
    // Messages that have already arrived are taken in first, so the checks below see the session's
    // current state.
    drain_lsp_incoming(session);
    session.last_used = Clock::now();
    if (!parse_uuid(context.request_id) || !parse_uuid(context.session_id))
        return command_fail("LSP feature request ID is invalid");
    if (session.workspace_id != context.workspace_id || session.session_id != context.session_id)
        return command_fail("LSP feature session does not match the workspace");
    TRY(validate_lsp_relative_path(context.relative_path));
    auto document = session.documents.find(context.relative_path);
    if (document == session.documents.end())
        return command_fail("LSP document is not open");
    // A position taken in version 6 is refused once the document stands at 7, since it may point
    // at different text.
    if (context.generation != session.generation || context.document_version != document->second.version)
        return command_fail("LSP document context is stale");
    if (session.state != LspSessionState::ready || !session.initialized)
        return command_fail("language server is not ready");
    // Finished requests that no poll has collected still sit in this map and count towards the
    // limit.
    if (session.feature_requests.size() >= MAX_FEATURE_REQUESTS)
        return command_fail("language server feature request limit was reached");
    if (session.feature_requests.contains(context.request_id))
        return command_fail("feature request ID is already in use");
    auto rpc_id = TRY(send_lsp_request(session, method, params));
    // Filled only after a successful send, with the session still locked, so no reply can be
    // handled before its id is known. One map leads from the server's number to the page's id, the
    // other from that id to the request; they must be changed together.
    session.feature_request_ids[rpc_id] = context.request_id;
    LspFeatureRequest pending;
    pending.feature = std::string(feature);
    pending.generation = context.generation;
    pending.rpc_id = rpc_id;
    session.feature_requests.emplace(context.request_id, std::move(pending));
    return LspFeatureStarted{.error = std::nullopt,
                             .feature = std::string(feature),
                             .generation = context.generation,
                             .request_id = context.request_id,
                             .session_id = session.session_id,
                             .status = "running"};
}

// Adds the document's URI to the feature's own parameters, so the callers leave "textDocument"
// out.
Reply<LspFeatureStarted> start_lsp_feature(LspServices& services, const fs::path& root,
                                           const LspDocumentContext& context, std::string_view feature,
                                           std::string_view method, boost::json::object params)
{
    auto path = TRY(resolve_lsp_document_path(root, context.relative_path));
    auto uri = TRY(lsp_document_uri(path));
    params["textDocument"] = text_document(uri);
    return register_lsp_feature_request(services.manager(), context, feature, method, params);
}

// Completion, definition and hover: a position and nothing else.
Reply<LspFeatureStarted> start_position_feature(LspServices& services, const LspFeaturePositionRequest& request,
                                                std::string_view feature, std::string_view method)
{
    // Needs no database, so a bad position is refused before the workspace is loaded.
    TRY(check_position(request.position));
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    return start_lsp_feature(services, root, request, feature, method,
                             boost::json::object{{"position", position_params(request.position)}});
}

// ---- feature poll and cancel -----------------------------------------------

Result<SharedSession, std::string> find_session_by_id(LspManager& manager, const std::string& workspace_id,
                                                      const std::string& session_id)
{
    // The registry is keyed by workspace and language, while the session id is kept inside the
    // session, hence the scan that locks one session after another. The registry stays locked
    // meanwhile, which is why no caller may hold a session lock here.
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return command_fail("language server manager is unavailable");
    for (auto& [key, session] : *registry) {
        auto guard = session->lock();
        // A session whose lock is poisoned is passed over, so a search for it ends in "was not
        // found".
        if (guard.poisoned())
            continue;
        if (guard->workspace_id == workspace_id && guard->session_id == session_id)
            return session;
    }
    return command_fail("language server session was not found");
}

// The one place where a feature request is dropped: its number, its share of the result bytes and
// its entry go together. The entry is erased last because the lines before read from it, and the
// iterator is dead afterwards.
void release_feature_request(LspSession& session, std::map<std::string, LspFeatureRequest>::iterator entry)
{
    session.feature_request_ids.erase(entry->second.rpc_id);
    // Stops at 0, since an unsigned subtraction below it would wrap to a huge total.
    session.feature_result_bytes = session.feature_result_bytes > entry->second.result_bytes
                                       ? session.feature_result_bytes - entry->second.result_bytes
                                       : 0;
    session.feature_requests.erase(entry);
}

// Takes the number the server knows the request by, not the page's UUID. It is a notification, so
// no reply of its own is awaited.
Result<void, std::string> send_cancel(LspSession& session, std::uint64_t rpc_id)
{
    return send_lsp_notification(session, "$/cancelRequest", boost::json::object{{"id", rpc_id}});
}

// Copies everything the reply needs, so the request may be released right after. A request without
// a result answers with JSON null.
LspFeaturePoll poll_result(const LspFeatureRequest& request, const std::string& request_id,
                           const std::string& session_id)
{
    return LspFeaturePoll{.done = request.status != "running",
                          .error = request.error,
                          .feature = request.feature,
                          .generation = request.generation,
                          .request_id = request_id,
                          .result = request.result ? *request.result : boost::json::value(nullptr),
                          .session_id = session_id,
                          .status = request.status,
                          .truncated = request.truncated};
}

// ---- diagnostics poll --------------------------------------------------------

// The registered sessions of a workspace, in registry order.
std::vector<SharedSession> workspace_sessions(LspManager& manager, const std::string& workspace_id)
{
    std::vector<SharedSession> listed;
    auto registry = manager.sessions.lock();
    // An unusable registry gives an empty list, so the poll reads no events instead of failing at
    // this point.
    if (registry.poisoned())
        return listed;
    for (auto& [key, session] : *registry) {
        if (key.workspace_id == workspace_id)
            listed.push_back(session);
    }
    return listed;
}

// What one reply may carry.
struct PollBudget {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    // Charges an event only if it fits both limits. At a count of 1990, an event with 20
    // diagnostics is refused and costs nothing, so one with 10 can still be admitted.
    bool admits(const LspDiagnosticsEvent& event)
    {
        auto n = event.diagnostics.size();
        auto b = event.size();
        if (count + n > MAX_POLL_DIAGNOSTICS || bytes + b > MAX_POLL_BYTES)
            return false;
        count += n;
        bytes += b;
        return true;
    }
};

// A poll without a cursor: each session's events not taken yet, oldest
// first, as many as fit; an event that does not fit waits at its session's
// front while later sessions may still give smaller ones.
std::vector<LspDiagnosticsReport> take_diagnostics(const std::vector<SharedSession>& listed)
{
    std::vector<LspDiagnosticsReport> events;
    PollBudget budget;
    for (const auto& shared : listed) {
        auto guard = shared->lock();
        if (guard.poisoned())
            continue;
        // Moves what the server has sent since the last look into the queue read below.
        drain_lsp_incoming(*guard);
        for (const auto& event : guard->diagnostics_queue) {
            // Taken events are not removed from the queue here; taken_sequence alone marks how far
            // this kind of poll has come.
            if (event.sequence <= guard->taken_sequence)
                continue;
            // Going on to a later event would move taken_sequence past this one, and it would
            // never be given.
            if (!budget.admits(event))
                break;
            events.push_back(diagnostics_report(event));
            guard->taken_sequence = event.sequence;
        }
    }
    return events;
}

// The cursor is what the page passes as `after` in its next poll.
struct DiagnosticsRead {
    std::vector<LspDiagnosticsReport> events;
    std::uint64_t cursor = 0;
};

// A poll after a cursor: the events of every listed session numbered after
// it, in the order they came, as many as fit. Only events numbered up to
// the counter read before the sessions are locked are taken, so none that
// comes meanwhile to a session already read is passed over by the cursor.
DiagnosticsRead read_diagnostics_after(const std::vector<SharedSession>& listed, std::uint64_t after)
{
    // All sessions are drained before the counter is read, so what had arrived by then is numbered
    // within this poll's range.
    for (const auto& shared : listed) {
        auto guard = shared->lock();
        if (!guard.poisoned())
            drain_lsp_incoming(*guard);
    }
    auto latest = latest_lsp_diagnostics_sequence();
    // A cursor ahead of every event was given before the application
    // started again: the page reads from the start.
    if (after > latest)
        after = 0;
    std::vector<std::pair<std::uint64_t, LspDiagnosticsEvent>> found;
    for (const auto& shared : listed) {
        auto guard = shared->lock();
        if (guard.poisoned())
            continue;
        for (const auto& event : guard->diagnostics_queue) {
            // Events are copied because the queue may change as soon as the session is unlocked.
            if (event.sequence > after && event.sequence <= latest)
                found.emplace_back(event.sequence, event);
        }
    }
    // Each session was read on its own, so the sequence numbers are needed to restore the common
    // order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // If everything fits, the next poll starts after the latest number, even when that event
    // belongs to another workspace.
    DiagnosticsRead read{{}, latest};
    PollBudget budget;
    for (const auto& [sequence, event] : found) {
        if (!budget.admits(event)) {
            // The cursor stops just short of the event left out. With events 5, 7 and 9 after
            // cursor 4, and 9 not fitting, it becomes 8 and the next poll begins with 9.
            read.cursor = read.events.empty() ? after : sequence - 1;
            break;
        }
        read.events.push_back(diagnostics_report(event));
    }
    return read;
}

}  // namespace

// Checks the id, reads the workspace's row and derives its root folder. The commands that use it
// without the root call it to refuse an unknown workspace.
Result<fs::path, std::string> load_lsp_workspace(Database& database, const std::string& workspace_id)
{
    TRY(validate_lsp_workspace_id(workspace_id));
    auto row = load_workspace_row(database, workspace_id);
    if (!row)
        return command_fail("workspace could not be loaded");
    // A hidden workspace is answered exactly like a missing one.
    if (!*row || !(*row)->is_visible)
        return command_fail("workspace was not found");
    auto root = workspace_root_from_record(**row);
    if (!root)
        return command_fail(root.error().message);
    return *root;
}

Reply<LspCapabilities> lsp_capabilities(LspServices& services)
{
    return lsp_capabilities_document(services.manager().install_root);
}

Reply<LspStatus> lsp_status(LspServices& services, const LspWorkspaceRequest& request)
{
    // The root is not needed; the call only makes sure that the workspace exists and is visible.
    TRY(load_lsp_workspace(services.database(), request.workspace_id));
    return LspStatus{list_lsp_sessions(services.manager(), request.workspace_id), request.workspace_id};
}

// Only the form of the id is checked, not the database, so servers can still be stopped for a
// workspace that is no longer listed. The answer is false when none was running.
Reply<bool> lsp_stop_workspace_server(LspServices& services, const LspWorkspaceRequest& request)
{
    TRY(validate_lsp_workspace_id(request.workspace_id));
    auto stopped = stop_lsp_sessions(services.manager(),
                                     [&](const LspKey& key) { return key.workspace_id == request.workspace_id; });
    return stopped > 0;
}

// Starts the server if needed and opens the document in it. The refusals are ordered so that those
// which need no server come first, and the document is recorded only once the server has been sent
// its text.
Reply<LspDocumentSnapshot> lsp_open_document(LspServices& services, const LspDocumentRequest& request)
{
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    TRY(check_document_request(request));
    auto path = TRY(resolve_lsp_document_path(root, request.relative_path));
    // Tests the size before a server is started for nothing. A URI that cannot be made is not
    // reported here but where the message would be sent.
    if (auto uri = lsp_document_uri(path))
        TRY(check_message_fits("textDocument/didOpen", did_open_params(request, request.version, *uri)));
    auto& manager = services.manager();
    // The session comes back already locked and stays so to the end, which keeps the checks and
    // the update below in one piece.
    auto locked = TRY(ensure_lsp_session(manager, request.workspace_id, request.language, root));
    auto& session = *locked;
    if (session.documents.contains(request.relative_path))
        return command_fail("document is already open");
    // The bytes of the documents already open count together with the new text, and the sum cannot
    // wrap past the limit.
    if (session.documents.size() >= MAX_SESSION_DOCUMENTS ||
        saturating_add(document_bytes(session), request.text.size()) > MAX_SESSION_DOCUMENT_BYTES)
        return command_fail("language server document limits were reached");
    if (session.state == LspSessionState::crashed || session.state == LspSessionState::unavailable)
        return command_fail(session.last_error.value_or("language server is unavailable"));
    // The first document of a new session brings the handshake with it; later ones find it done.
    if (!session.initialized)
        TRY(initialize_lsp_session(session, manager.install_root));
    // The number may differ from the one asked for. From here on the assigned one is sent, stored
    // and reported.
    auto version = next_document_version(session, request.relative_path, request.version);
    if (!version)
        return command_fail("document version must increase monotonically");
    // Reserved last, so none of the refusals above has bytes to give back. From here on a failure
    // must release them.
    if (!reserve_document_bytes(manager, request.text.size()))
        return command_fail("global language server document limits were reached");
    auto uri = lsp_document_uri(path);
    Result<void, std::string> sent = uri ? Result<void, std::string>() : command_fail(uri.error());
    if (uri)
        sent = send_lsp_notification(session, "textDocument/didOpen", did_open_params(request, *version, *uri));
    if (!sent) {
        release_document_bytes(manager, request.text.size());
        return command_fail(sent.error());
    }
    // A successful send implies that the URI exists, so reading it here is sound.
    session.documents[request.relative_path] = LspOpenDocument{request.text, *uri, *version};
    session.state = LspSessionState::ready;
    return document_snapshot(session, *version, request.version);
}

// Replaces an open document's text, given whole or as edits, and sends the server the full result.
// The held text, its version and the byte counts must keep describing what the server was last
// sent, so they settle only after the send.
Reply<LspDocumentSnapshot> lsp_change_document(LspServices& services, const LspChangeDocumentRequest& request)
{
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    // For edits the text is still unknown, so an empty one stands in and the real one is checked
    // further down.
    TRY(check_document(request.workspace_id, request.relative_path, request.text.value_or(""), request.version));
    auto path = TRY(resolve_lsp_document_path(root, request.relative_path));
    auto uri = lsp_document_uri(path);
    // A whole text that no message can carry is refused before a session is looked up.
    if (uri && request.text)
        TRY(check_message_fits("textDocument/didChange", did_change_params(*request.text, request.version, *uri)));
    auto& manager = services.manager();
    auto locked = TRY(lock_session(TRY(registered_session(manager, request.workspace_id, request.language))));
    auto& session = *locked;
    drain_lsp_incoming(session);
    auto document = session.documents.find(request.relative_path);
    if (document == session.documents.end())
        return command_fail("document is not open");
    // Edits are applied to the text held here, which is the one the server was last sent.
    auto text = TRY(changed_text(document->second.text, request));
    // Small edits can still push the text over the document limit or bring in a NUL, so the result
    // passes the same check as a whole text.
    if (request.changes)
        TRY(check_document(request.workspace_id, request.relative_path, text, request.version));
    // Another page's text may have come between: the server is sent the
    // versions in order whoever sends them, and edits apply only to the text
    // they were made on.
    auto version = next_document_version(session, request.relative_path, request.version);
    // If 7 is assigned where 6 was asked, a whole text goes out as version 7 and the reply says
    // so, while edits are refused because their base has changed.
    if (!version || (request.changes && *version != request.version))
        return command_fail("document version must increase monotonically");
    // The size of an edited text is known only now, so this check could not run before the session
    // was looked up.
    if (uri && request.changes)
        TRY(check_message_fits("textDocument/didChange", did_change_params(text, *version, *uri)));
    std::uint64_t old_size = document->second.text.size();
    std::uint64_t new_size = text.size();
    // The document's old text is taken out of the session's total, since the new one replaces it.
    auto others = document_bytes(session) - old_size;
    if (saturating_add(others, new_size) > MAX_SESSION_DOCUMENT_BYTES)
        return command_fail("language server document limits were reached");
    // Growth is reserved before sending and shrinkage released after it. From 100 to 160 bytes, 60
    // are reserved now; from 160 to 100, growth is 0 and 60 are given back once the server has the
    // text.
    std::uint64_t growth = new_size > old_size ? new_size - old_size : 0;
    if (growth > 0 && !reserve_document_bytes(manager, growth))
        return command_fail("global language server document limits were reached");
    Result<void, std::string> sent = uri ? Result<void, std::string>() : command_fail(uri.error());
    if (uri)
        sent = send_lsp_notification(session, "textDocument/didChange", did_change_params(text, *version, *uri));
    // The old text and version stay in place on failure, so only the reserved growth has to be
    // undone.
    if (!sent) {
        release_document_bytes(manager, growth);
        return command_fail(sent.error());
    }
    if (new_size < old_size)
        release_document_bytes(manager, old_size - new_size);
    document->second.text = std::move(text);
    document->second.version = *version;
    session.last_used = Clock::now();
    return document_snapshot(session, *version, request.version);
}

// Closes a document in its server and shuts the server down when no document is left. The session
// is dropped from the registry in a second step, after its own lock is released.
Reply<LspSessionSnapshot> lsp_close_document(LspServices& services, const LspCloseDocumentRequest& request)
{
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    TRY(validate_lsp_relative_path(request.relative_path));
    auto resolved = resolve_lsp_document_path(root, request.relative_path);
    // A document whose file was deleted is still closed: the editor closes
    // the tab of a removed file, and the server must forget it too.
    bool file_gone = !resolved && resolved.error() == "workspace document was not found";
    // A deleted file is recognised by the exact wording of the resolver's error, so the two texts
    // must stay the same.
    if (!resolved && !file_gone)
        return command_fail(resolved.error());
    auto& manager = services.manager();
    auto shared = TRY(registered_session(manager, request.workspace_id, request.language));
    // Declared outside the block because both are needed after the session lock ends with it.
    LspSessionSnapshot reply;
    bool stopped = false;
    {
        auto locked = TRY(lock_session(shared));
        auto& session = *locked;
        drain_lsp_incoming(session);
        auto document = session.documents.find(request.relative_path);
        if (document != session.documents.end()) {
            // The URI recorded at opening serves when the file is gone and its path can no longer
            // be resolved.
            std::string uri = document->second.uri;
            if (!file_gone)
                uri = TRY(lsp_document_uri(*resolved));
            // If the send fails, the document stays open and its bytes stay counted.
            TRY(send_lsp_notification(session, "textDocument/didClose",
                                      boost::json::object{{"textDocument", text_document(uri)}}));
            // The size and the version are read from the entry, so erasing it has to come last.
            // The remembered version lets a reopened document continue its numbering.
            release_document_bytes(manager, document->second.text.size());
            remember_closed_version(session, request.relative_path, document->second.version);
            session.documents.erase(document);
        } else if (file_gone) {
            // A document that is not open counts as closed as long as its file exists; with the
            // file missing too, the resolver's error is returned.
            return command_fail(resolved.error());
        }
        session.last_used = Clock::now();
        if (session.documents.empty())
            shutdown_lsp_session(session);
        // Taken after a possible shutdown, so the reply shows the state the session ended in.
        reply = lsp_session_snapshot(session);
        stopped = session.state == LspSessionState::stopped;
    }
    if (stopped) {
        // Taken only after the session lock is gone: find_session_by_id holds the registry while
        // it waits for sessions, and the opposite order here could deadlock with it.
        auto registry = manager.sessions.lock();
        if (registry.poisoned())
            return command_fail("language server manager is unavailable");
        auto found = registry->find(LspKey{request.workspace_id, request.language});
        // Between the two locks another command may have put a new session under the same key, so
        // only the one closed here is erased.
        if (found != registry->end() && found->second == shared)
            registry->erase(found);
    }
    return reply;
}

// Waits for diagnostics of a workspace up to the given time. With `after` the page keeps its own
// place by cursor; without it, events are handed out once and the sessions remember what was
// taken.
Reply<LspPollResult> lsp_poll(LspServices& services, const LspPollRequest& request)
{
    TRY(load_lsp_workspace(services.database(), request.workspace_id));
    auto timeout_ms = request.timeout_ms.value_or(0);
    if (timeout_ms > MAX_TIMEOUT_MS)
        return command_fail("timeout exceeds the 30-second limit");
    auto& manager = services.manager();
    sweep_lsp_sessions(manager);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<LspDiagnosticsReport> events;
    std::optional<std::uint64_t> cursor;
    // The events are read before the clock is checked, so a timeout of 0 still gets one look. The
    // sessions are listed anew each round, which lets a server started during the wait be heard.
    while (true) {
        auto listed = workspace_sessions(manager, request.workspace_id);
        if (request.after) {
            auto read = read_diagnostics_after(listed, *request.after);
            events = std::move(read.events);
            cursor = read.cursor;
        } else {
            events = take_diagnostics(listed);
        }
        if (!events.empty() || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // A poll that did not ask to wait is not called timed out, even when it brings nothing.
    bool timed_out = events.empty() && timeout_ms > 0;
    LspPollResult result{std::move(events), list_lsp_sessions(manager, request.workspace_id), timed_out};
    if (cursor)
        result.cursor = *cursor;
    return result;
}

Reply<LspFeatureStarted> lsp_start_completion(LspServices& services, const LspFeaturePositionRequest& request)
{
    // The first name labels the request in the replies to the page; the second is the protocol
    // method sent to the server.
    return start_position_feature(services, request, "completion", "textDocument/completion");
}

Reply<LspFeatureStarted> lsp_start_definition(LspServices& services, const LspFeaturePositionRequest& request)
{
    return start_position_feature(services, request, "definition", "textDocument/definition");
}

Reply<LspFeatureStarted> lsp_start_hover(LspServices& services, const LspFeaturePositionRequest& request)
{
    return start_position_feature(services, request, "hover", "textDocument/hover");
}

Reply<LspFeatureStarted> lsp_start_references(LspServices& services, const LspReferencesRequest& request)
{
    TRY(check_position(request.position));
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    boost::json::object params;
    params["context"] = boost::json::object{{"includeDeclaration", request.include_declaration}};
    params["position"] = position_params(request.position);
    return start_lsp_feature(services, root, request, "references", "textDocument/references", std::move(params));
}

Reply<LspFeatureStarted> lsp_start_rename(LspServices& services, const LspRenameRequest& request)
{
    TRY(check_position(request.position));
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    // The length is in bytes, from 1 to 512. Whether the name is legal in the language is left to
    // the server.
    if (request.new_name.empty() || request.new_name.size() > 512 || request.new_name.find('\0') != std::string::npos)
        return command_fail("LSP rename name is invalid");
    boost::json::object params;
    params["newName"] = request.new_name;
    params["position"] = position_params(request.position);
    return start_lsp_feature(services, root, request, "rename", "textDocument/rename", std::move(params));
}

Reply<LspFeatureStarted> lsp_start_formatting(LspServices& services, const LspFormattingRequest& request)
{
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    // Accepts 1 to 16, both included.
    if (request.tab_size < 1 || request.tab_size > 16)
        return command_fail("LSP tab size is invalid");
    boost::json::object options;
    options["insertSpaces"] = request.insert_spaces;
    options["tabSize"] = request.tab_size;
    return start_lsp_feature(services, root, request, "formatting", "textDocument/formatting",
                             boost::json::object{{"options", options}});
}

Reply<LspFeatureStarted> lsp_start_code_actions(LspServices& services, const LspCodeActionsRequest& request)
{
    // Filled end first and character first, as the members are ordered; the conversion to JSON
    // below names them.
    LspRange range{{request.range.end.character, request.range.end.line},
                   {request.range.start.character, request.range.start.line}};
    TRY(validate_lsp_range(range));
    auto root = TRY(load_lsp_workspace(services.database(), request.workspace_id));
    // Stays an empty array when the request brings no codes, so the context always has its
    // "diagnostics" field.
    boost::json::array diagnostics;
    if (request.context_codes) {
        // At most 32 codes, each of 1 to 256 bytes without NUL; one bad code refuses the whole
        // request.
        if (request.context_codes->size() > 32)
            return command_fail("LSP code action context is invalid");
        for (const auto& code : *request.context_codes) {
            if (code.empty() || code.size() > 256 || code.find('\0') != std::string::npos)
                return command_fail("LSP code action context is invalid");
            diagnostics.push_back(boost::json::object{{"code", code}});
        }
    }
    boost::json::object params;
    params["context"] = boost::json::object{{"diagnostics", std::move(diagnostics)}};
    params["range"] = lsp_range_to_json(range);
    return start_lsp_feature(services, root, request, "code-actions", "textDocument/codeAction", std::move(params));
}

// Looks at a started feature request until it is finished or the time is up. A finished answer is
// given once: its entry is released with the reply, and a further poll finds no such request.
Reply<LspFeaturePoll> lsp_poll_feature(LspServices& services, const LspFeaturePollRequest& request)
{
    TRY(load_lsp_workspace(services.database(), request.workspace_id));
    if (!parse_uuid(request.session_id) || !parse_uuid(request.request_id))
        return command_fail("LSP feature poll request is invalid");
    if (request.timeout_ms && *request.timeout_ms > MAX_TIMEOUT_MS)
        return command_fail("timeout exceeds the 30-second limit");
    auto wait = std::chrono::milliseconds(request.timeout_ms.value_or(0));
    auto shared = TRY(find_session_by_id(services.manager(), request.workspace_id, request.session_id));
    auto deadline = Clock::now() + wait;
    // Worked out once here but reported only after the session has been found and locked, so an
    // unknown session is named first.
    bool bad_page = request.page && *request.page > 100;
    while (true) {
        {
            // Locked inside the block, so the lock is gone before the sleep and the page can
            // cancel or edit meanwhile.
            auto locked = TRY(lock_session(shared));
            auto& session = *locked;
            if (bad_page)
                return command_fail("feature page is invalid");
            drain_lsp_incoming(session);
            auto entry = session.feature_requests.find(request.request_id);
            if (entry == session.feature_requests.end())
                return command_fail("feature request was not found");
            // Copied before the release below, which erases the entry it is made from.
            auto reply = poll_result(entry->second, request.request_id, session.session_id);
            bool done = entry->second.status != "running";
            if (done)
                release_feature_request(session, entry);
            // With no time left, a request still running is answered as it stands and remains
            // registered for the next poll.
            if (done || wait.count() == 0 || Clock::now() >= deadline)
                return reply;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// Gives up a feature request by the page's id. False means that the session does not know it.
Reply<bool> lsp_cancel_feature(LspServices& services, const LspFeatureCancelRequest& request)
{
    TRY(validate_lsp_workspace_id(request.workspace_id));
    if (!parse_uuid(request.session_id) || !parse_uuid(request.request_id))
        return command_fail("LSP feature cancellation request is invalid");
    auto shared = TRY(find_session_by_id(services.manager(), request.workspace_id, request.session_id));
    auto locked = TRY(lock_session(shared));
    auto& session = *locked;
    drain_lsp_incoming(session);
    auto entry = session.feature_requests.find(request.request_id);
    if (entry == session.feature_requests.end())
        return false;
    // Already finished, so there is nothing to tell the server; the result stays for a poll to
    // collect.
    if (entry->second.status != "running")
        return true;
    // Sent before the release, so a failed send leaves the request in place and it can be
    // cancelled again.
    TRY(send_cancel(session, entry->second.rpc_id));
    release_feature_request(session, entry);
    return true;
}

// Cancels by the server's own request number and leaves the feature maps alone, unlike
// lsp_cancel_feature. The number is not looked up first; false means that no session of the
// workspace has the given id.
Reply<bool> lsp_cancel_request(LspServices& services, const LspCancelRequest& request)
{
    if (request.request_id == 0 || !parse_uuid(request.session_id))
        return command_fail("LSP cancellation request is invalid");
    TRY(validate_lsp_workspace_id(request.workspace_id));
    auto& manager = services.manager();
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return command_fail("language server manager is unavailable");
    for (auto& [key, shared] : *registry) {
        // The key is compared before locking, so sessions of other workspaces are not waited for.
        if (key.workspace_id != request.workspace_id)
            continue;
        auto guard = shared->lock();
        // Unlike find_session_by_id, which skips such a session, this ends the search with an
        // error, because the wanted id might be the one that cannot be read.
        if (guard.poisoned())
            return command_fail("language server session is unavailable");
        if (guard->session_id != request.session_id)
            continue;
        drain_lsp_incoming(*guard);
        TRY(send_cancel(*guard, request.request_id));
        return true;
    }
    return false;
}

// An install belongs to no workspace, so the language alone is passed on; the call lasts as long
// as the installer runs.
Reply<LspInstalled> install_lsp_server_command(LspServices& services, const LspInstallRequest& request)
{
    return install_lsp_server(services.manager(), request.language);
}

}  // namespace qm::lsp

// Sessions: start, handshake, sweep, snapshot and shutdown; and the
// dispatcher of server messages (initialize answer, server requests, feature
// responses, published diagnostics).

#include "lsp/session.h"

#include "common/json/json_member.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/uuid.h"
#include "lsp/paths.h"
#include "lsp/server_io.h"
#include "lsp/shaping.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>

namespace qm::lsp {

namespace fs = std::filesystem;

namespace {

// The first three limits bound one session's queue of events by events, diagnostics and text
// bytes. queue_diagnostics drops the oldest events to stay within them.
constexpr std::size_t MAX_EVENTS = 2048;
constexpr std::uint64_t MAX_QUEUED_DIAGNOSTICS = 2000;
constexpr std::uint64_t MAX_DIAGNOSTIC_BYTES = 2'097'152;
constexpr std::size_t MAX_EVENT_DIAGNOSTICS = 500;
constexpr std::size_t MAX_ERROR_TEXT = 8192;
constexpr std::size_t MAX_CLOSED_VERSIONS = 1024;
// Applies to sessions without open documents; one open document keeps a session from being swept
// as idle.
constexpr auto IDLE_LIMIT = std::chrono::seconds(300);
constexpr auto STDERR_GRACE = std::chrono::milliseconds(250);
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(500);

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Stops at 0: 3 minus 5 gives 0. A wrapped byte count would look enormous and make the limit
// checks refuse everything.
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Counts across every session, so that one cursor orders the events of all
// of a workspace's sessions.
std::atomic<std::uint64_t> diagnostics_sequence{0};

// Parsed JSON holds small non-negative numbers as signed integers and uses the unsigned kind for
// larger ones, so both are read. Negative numbers, fractions and other types give none.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_uint64())
        return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0)
        return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// Wraps the content as a JSON-RPC response, with `member` being either "result" or "error" and the
// id returned just as the server sent it. A reply that cannot be encoded or queued is dropped,
// since there is no caller to tell.
void queue_reply(LspSession& session, const boost::json::value& id, const char* member, boost::json::value content)
{
    if (!session.writer)
        return;
    boost::json::object reply;
    reply[member] = std::move(content);
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    auto body = bounded_json_text(reply, MAX_MESSAGE_BYTES, JsonKeyOrder::sorted);
    if (!body)
        return;
    (void)session.writer.try_send(frame_lsp_body(*body));
}

// Each request gets some answer, even if only a refusal, because a server may hold back its work
// until the reply comes. Nothing here changes the session beyond queuing that reply.
void answer_server_request(LspSession& session, const boost::json::value& id, std::string_view method,
                           const boost::json::object& message)
{
    if (method == "workspace/applyEdit") {
        boost::json::object result;
        // The server is told plainly that its edit was not made, so it does not go on as if the
        // files had changed.
        result["applied"] = false;
        result["failureReason"] = "workspace edits are not enabled for this language server";
        queue_reply(session, id, "result", std::move(result));
    } else if (method == "workspace/configuration") {
        boost::json::array result;
        const auto* params = message.if_contains("params");
        if (params && params->is_object()) {
            if (const auto* items = params->get_object().if_contains("items"); items && items->is_array()) {
                auto count = std::min<std::size_t>(items->get_array().size(), 100);
                // Resizing fills the array with nulls, one for each setting asked for, which says
                // that no value is configured. Three items are answered with [null,null,null]; the
                // length stops at 100.
                result.resize(count);
            }
        }
        queue_reply(session, id, "result", std::move(result));
    } else if (method == "workspace/workspaceFolders") {
        queue_reply(session, id, "result", boost::json::array());
    } else if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
               method == "window/workDoneProgress/create") {
        queue_reply(session, id, "result", nullptr);
    } else {
        boost::json::object error;
        // JSON-RPC's code for "method not found".
        error["code"] = -32601;
        error["message"] = "language server method is not supported";
        queue_reply(session, id, "error", std::move(error));
    }
}

// Moves a running request to "completed" or "error". A request that already left "running", for
// instance through fail_pending_lsp_requests, keeps the outcome it has.
void store_feature_response(LspSession& session, LspFeatureRequest& request, const boost::json::object& response)
{
    if (request.status != "running")
        return;
    if (const auto* error = response.if_contains("error")) {
        request.status = "error";
        auto message = string_member(*error, "message");
        request.error = message ? truncate_at_char_boundary(*message, MAX_ERROR_TEXT)
                                : "language server request failed";
        return;
    }
    const auto* result = response.if_contains("result");
    if (!result) {
        request.status = "error";
        request.error = "language server response did not contain a result";
        return;
    }
    auto shaped = shape_lsp_feature_result(request.feature, *result, session.workspace_root);
    if (!shaped) {
        request.status = "error";
        request.error = shaped.error();
        return;
    }
    std::uint64_t length = to_json_text(shaped->value).size();
    // What this request held before is taken off first, so a result is not counted twice. With
    // 1,000 bytes stored for the session, none of them for this request, a result of 200 makes
    // 1,200.
    auto total = floor_sub(session.feature_result_bytes, request.result_bytes) + length;
    // Over the limit the request fails and the session's total stays unchanged; results already
    // stored are not pushed out to make room.
    if (length > MAX_FEATURE_RESULT_BYTES || total > MAX_FEATURE_RESULT_BYTES) {
        request.status = "error";
        request.error = "language server feature result queue is full";
        request.result.reset();
        request.result_bytes = 0;
        return;
    }
    request.result = std::move(shaped->value);
    request.truncated = shaped->truncated;
    request.result_bytes = length;
    session.feature_result_bytes = total;
    request.status = "completed";
}

// A range with both ends and a message are required, and without them the entry gives none.
// Severity, code and source are optional.
std::optional<LspDiagnostic> parse_lsp_diagnostic(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    const auto* range = object->if_contains("range");
    if (!range || !range->is_object())
        return std::nullopt;
    auto position = [&](std::string_view key) -> std::optional<LspPositionValue> {
        const auto* end = range->get_object().if_contains(key);
        if (!end || !end->is_object())
            return std::nullopt;
        auto line = non_negative_integer(end->get_object().if_contains("line"));
        auto character = non_negative_integer(end->get_object().if_contains("character"));
        if (!line || !character)
            return std::nullopt;
        // Larger positions are held at the 32-bit maximum instead of wrapping: 4,294,967,296
        // becomes 4,294,967,295, not 0.
        constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
        return LspPositionValue{static_cast<std::uint32_t>(std::min(*line, cap)),
                                static_cast<std::uint32_t>(std::min(*character, cap))};
    };
    auto start = position("start");
    auto end = position("end");
    auto message = string_member(*object, "message");
    if (!start || !end || !message)
        return std::nullopt;
    LspDiagnostic diagnostic;
    diagnostic.start = *start;
    diagnostic.end = *end;
    // A missing severity counts as 1, an error. Values outside the range move to its nearest end:
    // 0 becomes 1 and 9 becomes 4. The clamp comes before the narrowing, so 257 gives 4 and does
    // not wrap to 1.
    auto severity = non_negative_integer(object->if_contains("severity")).value_or(1);
    diagnostic.severity = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(severity, 1, 4));
    if (auto code = string_member(*object, "code"))
        diagnostic.code = truncate_at_char_boundary(*code, 256);
    if (auto source = string_member(*object, "source"))
        diagnostic.source = truncate_at_char_boundary(*source, 256);
    diagnostic.message = truncate_at_char_boundary(*message, MAX_ERROR_TEXT);
    return diagnostic;
}

// Turns one published notification into a numbered event. A document whose URI does not lead to a
// path inside the workspace is ignored, since events name documents by relative path.
void queue_diagnostics(LspSession& session, const boost::json::object& message)
{
    const auto* params = message.if_contains("params");
    if (!params || !params->is_object())
        return;
    auto uri = string_member(*params, "uri");
    if (!uri)
        return;
    auto relative = workspace_relative_path_from_uri(session.workspace_root, *uri);
    if (!relative)
        return;
    LspDiagnosticsEvent event;
    event.workspace_id = session.workspace_id;
    event.session_id = session.session_id;
    event.generation = session.generation;
    event.language = session.language;
    // An empty list still makes an event: that is how a server withdraws what it published for the
    // document before.
    if (const auto* list = params->get_object().if_contains("diagnostics"); list && list->is_array())
        event.diagnostics = parse_lsp_diagnostics(list->get_array());
    // Diagnostics come some time after their text: the server's own version
    // says which text they describe when another was sent meanwhile.
    if (auto document = session.documents.find(*relative); document != session.documents.end()) {
        auto named = non_negative_integer(params->get_object().if_contains("version"));
        // The server's version is believed when it is one the document can have had. With the
        // document at 5, a published 3 is kept, while 0, 9 or no version gives 5. For a document
        // that is not open the version stays unset.
        bool known = named && *named >= 1 && *named <= document->second.version;
        event.document_version = known ? *named : document->second.version;
    }
    event.relative_path = std::move(*relative);
    auto count = event.diagnostics.size();
    auto bytes = event.size();
    // Drops the oldest events until the new one fits. With 1,900 diagnostics queued and 300
    // arriving, the sum of 2,200 is too high; dropping an event of 250 leaves 1,650 and 1,950
    // fits. The event limit is tested against one less to leave a place for the new event. One
    // event is itself within the other two limits, so an emptied queue has room for it.
    while (session.diagnostics_queue.size() > MAX_EVENTS - 1 ||
           (!session.diagnostics_queue.empty() && (session.queued_diagnostics + count > MAX_QUEUED_DIAGNOSTICS ||
                                                   session.queued_diagnostic_bytes + bytes > MAX_DIAGNOSTIC_BYTES))) {
        auto& oldest = session.diagnostics_queue.front();
        // Both counts are lowered before the event goes, as they are worked out from its contents.
        session.queued_diagnostics = floor_sub(session.queued_diagnostics, oldest.diagnostics.size());
        session.queued_diagnostic_bytes = floor_sub(session.queued_diagnostic_bytes, oldest.size());
        session.diagnostics_queue.pop_front();
    }
    session.queued_diagnostics = saturating_sum(session.queued_diagnostics, count);
    session.queued_diagnostic_bytes = saturating_sum(session.queued_diagnostic_bytes, bytes);
    // Numbered and queued under the session's lock: a poll that read the
    // counter and then takes the lock finds every event up to what it read.
    event.sequence = diagnostics_sequence.fetch_add(1) + 1;
    session.diagnostics_queue.push_back(std::move(event));
}

// What the editor uses. An empty set would be read as "no diagnostics
// wanted" by servers that honour the client's capabilities (the TypeScript
// server publishes nothing then), and as "plain commands only" for code
// actions, which carry no edits.
boost::json::value client_capabilities()
{
    boost::json::array kinds{"",
                             "quickfix",
                             "refactor",
                             "refactor.extract",
                             "refactor.inline",
                             "refactor.rewrite",
                             "source",
                             "source.organizeImports"};
    boost::json::object text_document;
    text_document["codeAction"] = boost::json::object{
        {"codeActionLiteralSupport",
         boost::json::object{{"codeActionKind", boost::json::object{{"valueSet", kinds}}}}}};
    // Without snippet support, servers should offer plain text to insert instead of text with
    // placeholders such as `$1`.
    text_document["completion"] = boost::json::object{
        {"completionItem", boost::json::object{{"snippetSupport", false}}}};
    text_document["definition"] = boost::json::object();
    text_document["formatting"] = boost::json::object();
    text_document["hover"] = boost::json::object{{"contentFormat", boost::json::array{"markdown", "plaintext"}}};
    text_document["publishDiagnostics"] = boost::json::object();
    text_document["references"] = boost::json::object();
    text_document["rename"] = boost::json::object();
    // Tells the server not to expect a notification when a document is saved.
    text_document["synchronization"] = boost::json::object{{"didSave", false}};
    return boost::json::object{{"textDocument", std::move(text_document)}};
}

// Under the registry lock: the session's bytes leave the global counter and
// the session is shut down.
void discard_session(LspManager& manager, Guarded<LspSession>::Guard& guard)
{
    // Measured first, because the shutdown clears the documents and would leave nothing to count.
    auto bytes = document_bytes(*guard);
    shutdown_lsp_session(*guard);
    release_document_bytes(manager, bytes);
}

}  // namespace

// Counts text alone; positions and severity are left out, so the byte limits bound text and not
// total memory.
std::uint64_t LspDiagnostic::size() const
{
    return message.size() + (code ? code->size() : 0) + (source ? source->size() : 0);
}

// Computed afresh when an event enters the queue and again when it leaves, so a queued event's
// diagnostics must stay unchanged for the session's byte count to come out right.
std::uint64_t LspDiagnosticsEvent::size() const
{
    std::uint64_t total = 0;
    for (const auto& diagnostic : diagnostics)
        total += diagnostic.size();
    return total;
}

// Reads the entries in order, skips malformed ones and stops at the first limit reached, so the
// result is the leading part of the usable entries.
std::vector<LspDiagnostic> parse_lsp_diagnostics(const boost::json::array& values)
{
    std::vector<LspDiagnostic> diagnostics;
    std::uint64_t total = 0;
    for (const auto& value : values) {
        auto diagnostic = parse_lsp_diagnostic(value);
        if (!diagnostic)
            continue;
        // Both limits can bite: one diagnostic holds up to 8,192 bytes of message plus 256 each
        // for code and source, 8,704 in all, and 500 of those would pass 2,097,152.
        if (total + diagnostic->size() > MAX_DIAGNOSTIC_BYTES)
            break;
        total += diagnostic->size();
        diagnostics.push_back(std::move(*diagnostic));
        if (diagnostics.size() == MAX_EVENT_DIAGNOSTICS)
            break;
    }
    return diagnostics;
}

// Copies the event into the record that is sent out and leaves the event itself as it was.
LspDiagnosticsReport diagnostics_report(const LspDiagnosticsEvent& event)
{
    // The records are filled by position, and their members are declared with character before
    // line and end before start. Changing that order in the records would swap values here without
    // a compile error.
    auto position = [](const LspPositionValue& value) { return LspPositionRecord{value.character, value.line}; };
    LspDiagnosticsReport report;
    report.diagnostics.reserve(event.diagnostics.size());
    for (const auto& diagnostic : event.diagnostics)
        report.diagnostics.push_back(
            LspDiagnosticRecord{diagnostic.code, diagnostic.message,
                                LspRangeRecord{position(diagnostic.end), position(diagnostic.start)},
                                diagnostic.severity, diagnostic.source});
    report.document_version = event.document_version;
    report.generation = event.generation;
    report.language = event.language;
    report.relative_path = event.relative_path;
    report.session_id = event.session_id;
    report.workspace_id = event.workspace_id;
    return report;
}

// Sequences start at 1, so a cursor of 0 comes before every event. The value covers all sessions,
// not just those of one workspace.
std::uint64_t latest_lsp_diagnostics_sequence() { return diagnostics_sequence.load(); }

// Picks a version above each one known for this path, as the protocol expects versions to rise.
// With the document open at 5, asking for 8 gives 8, while asking for 3 or 5 gives 6. There is
// none when the highest possible version has been used.
std::optional<std::uint64_t> next_document_version(const LspSession& session, const std::string& relative_path,
                                                   std::uint64_t asked)
{
    // The session-wide floor stands in for closed paths whose own versions were forgotten, so it
    // applies to any path.
    std::uint64_t floor = session.closed_version_floor;
    if (auto closed = session.closed_versions.find(relative_path); closed != session.closed_versions.end())
        floor = std::max(floor, closed->second);
    if (auto open = session.documents.find(relative_path); open != session.documents.end())
        floor = std::max(floor, open->second.version);
    if (asked > floor)
        return asked;
    if (floor == UINT64_MAX)
        return std::nullopt;
    return floor + 1;
}

// Keeps the last version of a closed document, so that reopening it carries on above that number
// instead of starting over.
void remember_closed_version(LspSession& session, const std::string& relative_path, std::uint64_t version)
{
    if (!session.closed_versions.contains(relative_path) && session.closed_versions.size() >= MAX_CLOSED_VERSIONS) {
        // When the table is full and a new path comes, the versions are folded into one floor. If
        // the highest remembered is 9, every path must from then on go above 9, which may skip
        // numbers but does not repeat one.
        for (const auto& [path, closed] : session.closed_versions)
            session.closed_version_floor = std::max(session.closed_version_floor, closed);
        session.closed_versions.clear();
    }
    auto& kept = session.closed_versions[relative_path];
    // A lower version closed later does not bring the kept one down.
    kept = std::max(kept, version);
}

// Sorts one message from the server: the answer to initialize, then a request from the server,
// then a feature response, and last the diagnostics notification. Whatever fits none of these is
// ignored. The caller holds the session's lock.
void dispatch_lsp_message(LspSession& session, const boost::json::value& value)
{
    const auto* message = value.if_object();
    if (!message)
        return;
    const auto* id_value = message->if_contains("id");
    auto id = non_negative_integer(id_value);
    auto method = string_member(*message, "method");
    if (id) {
        bool has_result = message->contains("result");
        const auto* error = message->if_contains("error");
        // The server numbers its own requests, and one of them may carry the same id as our
        // initialize. A message with a method is therefore not taken for the answer.
        if (session.pending_initialize_id == id && !message->contains("method") && (has_result || error)) {
            session.pending_initialize_id.reset();
            if (error) {
                session.initialized = false;
                session.state = LspSessionState::crashed;
                auto text = string_member(*error, "message");
                session.last_error = text ? truncate_at_char_boundary(*text, MAX_ERROR_TEXT)
                                          : "language server initialization failed";
            } else {
                session.initialized = true;
                session.state = LspSessionState::ready;
            }
            return;
        }
        // Tested before the feature table for the same reason: an id shared with one of our
        // requests must not make a server request look like its response.
        if (method) {
            answer_server_request(session, *id_value, *method, *message);
            return;
        }
        // Two lookups lead from the wire id to our request id and on to the request. If either is
        // gone, as after fail_pending_lsp_requests, the response has no effect.
        if (auto entry = session.feature_request_ids.find(*id); entry != session.feature_request_ids.end()) {
            if (auto request = session.feature_requests.find(entry->second);
                request != session.feature_requests.end()) {
                store_feature_response(session, request->second, *message);
                return;
            }
        }
    }
    if (method && *method == "textDocument/publishDiagnostics")
        queue_diagnostics(session, *message);
}

// ---- manager and life cycle ---------------------------------------------------

LspManager::LspManager(std::optional<fs::path> root) : install_root(std::move(root)) {}

LspManager::~LspManager() { shutdown_all(); }

// Ends the sessions it can lock and then empties the registry. The registry's lock is held
// throughout, so no session can be added or found meanwhile.
void LspManager::shutdown_all()
{
    auto registry = sessions.lock();
    if (registry.poisoned())
        return;
    for (auto& [key, session] : *registry) {
        // Does not wait for a session in use, which could hold up the exit for as long as a
        // handshake takes. Such a session just leaves the registry, and its user's shared pointer
        // keeps it alive.
        auto guard = session->try_lock();
        if (!guard || guard->poisoned())
            continue;
        discard_session(*this, *guard);
    }
    registry->clear();
}

// Takes the bytes from the limit shared by all sessions, or returns false and leaves the counter
// alone. What is reserved must later go back through release_document_bytes.
bool reserve_document_bytes(LspManager& manager, std::uint64_t bytes)
{
    auto current = manager.open_document_bytes.load();
    while (true) {
        // Compares with what is left instead of adding first, so a huge request cannot overflow
        // into a small sum. With 10 bytes left, 10 pass and 11 are refused.
        if (current > MAX_OPEN_DOCUMENT_BYTES || bytes > MAX_OPEN_DOCUMENT_BYTES - current)
            return false;
        // A failed exchange loads the current count, so the next round tests the limit against
        // what other threads have taken meanwhile.
        if (manager.open_document_bytes.compare_exchange_weak(current, current + bytes))
            return true;
    }
}

void release_document_bytes(LspManager& manager, std::uint64_t bytes)
{
    auto current = manager.open_document_bytes.load();
    // The loop has no body: a failed exchange refreshes `current` and the reduced value is worked
    // out again. Releasing more than is counted ends at 0.
    while (!manager.open_document_bytes.compare_exchange_weak(current, floor_sub(current, bytes))) {
    }
}

// Adds up the texts of the open documents, the amount discard_session gives back to the shared
// counter.
std::uint64_t document_bytes(const LspSession& session)
{
    std::uint64_t total = 0;
    for (const auto& [path, document] : session.documents)
        total = saturating_sum(total, document.text.size());
    return total;
}

// Copies the state as it stands and applies nothing from the incoming queue; a caller that wants
// fresh state drains first.
LspSessionSnapshot lsp_session_snapshot(const LspSession& session)
{
    LspSessionSnapshot snapshot;
    // A path need not be valid UTF-8 but the reply must be, hence the lossy conversion. An empty
    // path is reported as none.
    if (!session.executable.empty())
        snapshot.executable = utf8_lossy(session.executable.string());
    snapshot.generation = session.generation;
    snapshot.language = session.language;
    snapshot.last_error = session.last_error;
    snapshot.opened_documents = std::min<std::uint64_t>(session.documents.size(), UINT32_MAX);
    snapshot.session_id = session.session_id;
    snapshot.state = session.state;
    snapshot.workspace_id = session.workspace_id;
    return snapshot;
}

// Asks the server to leave, waits up to 500 milliseconds, then kills it and clears what belonged
// to it. The caller's locks are held during that wait. The manager's byte counter is not touched,
// so code that owns reserved bytes goes through discard_session. Called again, it finds no writer
// or process to end, clears once more and raises the generation.
void shutdown_lsp_session(LspSession& session)
{
    if (session.writer) {
        // The protocol's shutdown is a request; exit follows so that a server
        // that reads its input to the end leaves on its own, before the kill.
        auto id = session.next_request_id;
        if (session.next_request_id != UINT64_MAX)
            ++session.next_request_id;
        // A frame that cannot be queued is let go; the kill below ends the server in any case.
        if (auto frame = write_lsp_message(id, "shutdown", nullptr))
            (void)session.writer.try_send(std::move(*frame));
        if (auto frame = write_lsp_message(std::nullopt, "exit", nullptr))
            (void)session.writer.try_send(std::move(*frame));
        // Must come before the wait: while the writer is held, its thread keeps the server's input
        // open, and a server that reads until the end would use up the whole grace.
        session.writer.reset();
        // Dropping the writer closes the server's input once the queue is
        // written; a server that honours exit is gone within the grace.
        if (session.process)
            (void)session.process->wait_exit(SHUTDOWN_GRACE);
    }
    if (session.process) {
        // Runs after a voluntary exit too, so the process handle is finished with in one place.
        session.process->kill_and_reap();
        session.process.reset();
    }
    session.state = LspSessionState::stopped;
    // Snapshots and events carry the generation, so those made before the shutdown can be told
    // from later ones. At the maximum it stays put.
    if (session.generation != UINT64_MAX)
        ++session.generation;
    // The incoming queue is left in place. The end of output may still arrive there, and
    // apply_lsp_incoming ignores it because the state is now stopped.
    session.documents.clear();
    session.diagnostics_queue.clear();
    session.queued_diagnostics = 0;
    session.queued_diagnostic_bytes = 0;
    session.taken_sequence = 0;
    session.closed_versions.clear();
    session.closed_version_floor = 0;
    session.feature_requests.clear();
    session.feature_request_ids.clear();
    session.feature_result_bytes = 0;
}

// Removes sessions that died or sat idle. It locks the registry first and a session second, the
// order used throughout this code. A caller must therefore hold no session's lock here, or two
// threads could wait for each other.
void sweep_lsp_sessions(LspManager& manager)
{
    auto now = Clock::now();
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return;
    for (auto it = registry->begin(); it != registry->end();) {
        auto guard = it->second->lock();
        if (guard.poisoned()) {
            it = registry->erase(it);
            continue;
        }
        // Applied before the test, since a server that ended since the last call shows as dead
        // only once its last item has been taken.
        drain_lsp_incoming(*guard);
        bool dead = !guard->live();
        // With no open documents, a session last used 300 seconds ago goes and one used 299
        // seconds ago stays.
        bool idle = guard->documents.empty() && now - guard->last_used >= IDLE_LIMIT;
        if (dead || idle) {
            discard_session(manager, guard);
            it = registry->erase(it);
        } else {
            ++it;
        }
    }
}

// Sweeps first, so dead sessions are not listed. The sweep has released the registry's lock by the
// time it is taken here. An empty list can also mean that the registry is poisoned.
std::vector<LspSessionSnapshot> list_lsp_sessions(LspManager& manager, const std::string& workspace_id)
{
    sweep_lsp_sessions(manager);
    std::vector<LspSessionSnapshot> snapshots;
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return snapshots;
    for (auto& [key, session] : *registry) {
        if (key.workspace_id != workspace_id)
            continue;
        auto guard = session->lock();
        if (guard.poisoned())
            continue;
        snapshots.push_back(lsp_session_snapshot(*guard));
    }
    return snapshots;
}

// Stops the sessions whose key the predicate accepts and returns how many were shut down. The
// predicate runs under the registry's lock, so it must not call back into functions that take it.
std::size_t stop_lsp_sessions(LspManager& manager, const std::function<bool(const LspKey&)>& matches)
{
    auto registry = manager.sessions.lock();
    if (registry.poisoned())
        return 0;
    std::size_t stopped = 0;
    for (auto it = registry->begin(); it != registry->end();) {
        if (!matches(it->first)) {
            ++it;
            continue;
        }
        // This copy keeps the session alive once the registry's own reference is erased; the guard
        // below is declared after it and so is released first.
        auto session = it->second;
        it = registry->erase(it);
        auto guard = session->lock();
        if (guard.poisoned())
            continue;
        discard_session(manager, guard);
        ++stopped;
    }
    return stopped;
}

// Returns the live session for a workspace and language, starting a server if there is none, with
// the session's lock held. A new session has its I/O running but has not done the handshake, which
// initialize_lsp_session performs.
Result<LockedSession, std::string> ensure_lsp_session(LspManager& manager, const std::string& workspace_id,
                                                      LspLanguage language, const fs::path& workspace_root)
{
    const std::string manager_unavailable = "language server manager is unavailable";
    sweep_lsp_sessions(manager);
    SharedSession session;
    {
        // Lets one caller at a time look up and start. The registry is unlocked while a server is
        // spawned, so without this two callers could both find nothing and start two servers for
        // the same key.
        auto start = manager.start_lock.lock();
        if (start.poisoned())
            return tl::unexpected(manager_unavailable);
        LspKey key{workspace_id, language};
        {
            auto registry = manager.sessions.lock();
            if (registry.poisoned())
                return tl::unexpected(manager_unavailable);
            if (auto found = registry->find(key); found != registry->end()) {
                auto existing = found->second;
                bool live = true;
                {
                    auto guard = existing->lock();
                    // A poisoned session counts as live here, so it is not replaced; the check at
                    // the end then reports it as unavailable. The inner scope releases the lock,
                    // because the dead case takes it again and locking twice on one thread would
                    // hang.
                    live = guard.poisoned() || guard->live();
                }
                if (live) {
                    session = existing;
                } else {
                    // `existing` still holds the session after the erase, so it can be locked and
                    // shut down.
                    registry->erase(found);
                    auto guard = existing->lock();
                    discard_session(manager, guard);
                }
            }
            // Tested after a dead session has been removed, so replacing one works even when the
            // registry was full.
            if (!session && registry->size() >= MAX_SESSIONS)
                return tl::unexpected(std::string("language server session limit was reached"));
        }
        if (!session) {
            std::error_code error;
            // The session must keep the canonical root, because workspace_relative_path_from_uri
            // compares canonical document paths with it as it is.
            auto root = fs::canonical(workspace_root, error);
            if (error)
                return tl::unexpected(std::string("workspace path could not be canonicalized"));
            const auto& definition = lsp_definition_of(language);
            auto launch = lsp_server_definition(definition, manager.install_root);
            if (!launch)
                return tl::unexpected(std::string(definition.executable) + " was not found on PATH");
            auto child = spawn_piped_child(launch->program, launch->arguments, root);
            if (!child) {
                // This kind of failure is passed on in its own words, without the prefix given to
                // the others.
                if (child.error().kind == PipedChildFailure::Kind::job_failed)
                    return tl::unexpected(child.error().message);
                return tl::unexpected("language server could not start: " + child.error().message);
            }
            auto input = (*child)->take_stdin();
            auto output = (*child)->take_stdout();
            auto error_output = (*child)->take_stderr();
            if (!output)
                return tl::unexpected(std::string("language server stdout unavailable"));
            if (!error_output)
                return tl::unexpected(std::string("language server stderr unavailable"));
            if (!input)
                return tl::unexpected(std::string("language server stdin unavailable"));
            auto id = new_uuid_v4();
            if (!id)
                return tl::unexpected("language server could not start: " + id.error());
            // Filled in before it is shared, so no lock is needed yet. Its state is starting until
            // the handshake changes it.
            LspSession fresh;
            fresh.workspace_id = workspace_id;
            fresh.language = language;
            fresh.session_id = id->hyphenated();
            fresh.workspace_root = root;
            fresh.executable = launch->executable;
            fresh.process = std::move(*child);
            start_lsp_io(fresh, std::move(input), std::move(output), std::move(error_output));
            session = std::make_shared<Guarded<LspSession>>(std::move(fresh));
            // Locked anew for the insert. The start lock has been held since the lookup, so no
            // other call of this function has added the key or used up the last place.
            auto registry = manager.sessions.lock();
            if (registry.poisoned())
                return tl::unexpected(manager_unavailable);
            registry->emplace(key, session);
        }
    }
    // Taken after the start and registry locks are released, so waiting for a busy session does
    // not stop callers who want another one.
    auto guard = session->lock();
    if (guard.poisoned())
        return tl::unexpected(std::string("language server session is unavailable"));
    drain_lsp_incoming(*guard);
    // Restarts the idle time, which the sweep measures from here.
    guard->last_used = Clock::now();
    // The shared pointer travels with the guard, so the session outlives its lock even if it is
    // dropped from the registry meanwhile.
    return LockedSession{std::move(session), std::move(guard)};
}

// Sends initialize and waits for the answer while the caller holds the session's lock. It takes
// items from the queue itself, because drain_lsp_incoming does not wait. On failure it returns the
// best reason it has and does not shut the session down.
Result<void, std::string> initialize_lsp_session(LspSession& session, const std::optional<fs::path>& install_root)
{
    auto root_uri = TRY(lsp_document_uri(session.workspace_root));
    boost::json::value options = nullptr;
    // TypeScript and JavaScript servers are pointed to the tsserver under the install root when
    // one is found there; otherwise the options stay null.
    if (install_root && (session.language == LspLanguage::typescript || session.language == LspLanguage::javascript)) {
        if (auto tsserver = installed_tsserver(*install_root))
            options = boost::json::object{{"tsserver", boost::json::object{{"path", tsserver->string()}}}};
    }
    boost::json::object folder;
    folder["name"] = session.workspace_id;
    folder["uri"] = root_uri;
    boost::json::object params;
    params["capabilities"] = client_capabilities();
    params["initializationOptions"] = std::move(options);
    // Null tells the server that there is no parent process for it to watch.
    params["processId"] = nullptr;
    params["rootUri"] = root_uri;
    params["workspaceFolders"] = boost::json::array{std::move(folder)};
    // This id is what dispatch_lsp_message recognizes the answer by. An answer cannot slip past
    // before it is stored, since incoming items are applied by this thread, in the loop below.
    session.pending_initialize_id = TRY(send_lsp_request(session, "initialize", params));

    auto deadline = Clock::now() +
                    (session.language == LspLanguage::swift ? std::chrono::seconds(30) : std::chrono::seconds(10));
    bool ended = false;
    while (!session.initialized && !ended && Clock::now() < deadline && session.incoming) {
        std::optional<LspIncoming> received;
        // Waits in slices of 50 milliseconds so that the deadline is checked again even when the
        // server stays silent.
        auto status = session.incoming.receive_for(received, std::chrono::milliseconds(50));
        if (status == ReceiveStatus::empty)
            continue;
        if (status == ReceiveStatus::disconnected) {
            session.state = LspSessionState::crashed;
            break;
        }
        LspIncoming& item = *received;
        // The kind is read before the item is moved into apply_lsp_incoming.
        ended = item.kind == LspIncoming::Kind::closed || item.kind == LspIncoming::Kind::failed;
        bool stderr_item = item.kind == LspIncoming::Kind::stderr_text;
        apply_lsp_incoming(session, std::move(item));
        if (stderr_item)
            session.last_error = session.stderr_text;
        // A session that failed (an error answer to initialize) is not
        // waited on any further: nothing will make it usable.
        if (session.state == LspSessionState::crashed)
            ended = true;
    }
    // A server that died at start usually explains why on standard error,
    // which may arrive just after the end of its output.
    if (!session.initialized && !session.stderr_text && session.incoming) {
        auto grace = Clock::now() + STDERR_GRACE;
        std::optional<LspIncoming> item;
        // Takes up to 250 milliseconds more and stops as soon as the error text has come.
        while (Clock::now() < grace &&
               session.incoming.receive_for(item, std::chrono::milliseconds(20)) != ReceiveStatus::disconnected) {
            if (!item)
                continue;
            if (item->kind == LspIncoming::Kind::stderr_text) {
                apply_lsp_incoming(session, std::move(*item));
                session.last_error = session.stderr_text;
                break;
            }
            // Messages still count here: an initialize answer that comes during the grace makes
            // the session usable, and the test below then succeeds.
            if (item->kind == LspIncoming::Kind::message)
                apply_lsp_incoming(session, std::move(*item));
        }
    }
    // The protocol wants this notification after the answer and before ordinary requests. If it
    // cannot be queued, that error becomes the result.
    if (session.initialized)
        return send_lsp_notification(session, "initialized",
                                     boost::json::object{{"capabilities", boost::json::object()}});
    drain_lsp_incoming(session);
    // The most specific reason wins: the recorded error, then whatever standard error said, and
    // the timeout text when neither exists.
    if (session.last_error)
        return tl::unexpected(*session.last_error);
    if (session.stderr_text)
        return tl::unexpected(*session.stderr_text);
    return tl::unexpected(std::string("language server initialization timed out"));
}

// Looks in the node folder's own node_modules first and then in the installed module directories;
// the first usable file wins. A candidate that is missing or unreadable is skipped without an
// error.
std::optional<fs::path> installed_tsserver(const fs::path& install_root)
{
    std::vector<fs::path> candidates{install_root / "node" / "node_modules"};
    for (auto& directory : installed_node_module_directories(install_root))
        candidates.push_back(directory);
    for (const auto& candidate : candidates) {
        std::error_code error;
        auto modules = fs::canonical(candidate, error);
        if (error)
            continue;
        // Both paths are made canonical, so links are resolved before the two are compared.
        auto file = fs::canonical(modules / "typescript" / "lib" / "tsserver.js", error);
        if (error || !fs::is_regular_file(file, error))
            continue;
        auto relative = file.lexically_relative(modules);
        // A link may lead out of the modules directory. For modules in /i/node_modules and a file
        // in /i/other, the relative path starts with `..` and the candidate is passed over.
        if (relative.empty() || *relative.begin() == "..")
            continue;
        return file;
    }
    return std::nullopt;
}

}  // namespace qm::lsp

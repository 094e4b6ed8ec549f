#pragma once
// What the language-server commands answer, as described records: a
// session's state, diagnostics, the catalogue's capabilities, an install, and
// a feature request as started and as polled. A feature's result is the
// shaped value that shaping.h makes, carried as it is.

#include "common/json/record.h"
#include "lsp/catalogue.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::lsp {

enum class LspSessionState { starting, ready, stopped, crashed, unavailable };
BOOST_DESCRIBE_ENUM(LspSessionState, starting, ready, stopped, crashed, unavailable)

struct LspPositionRecord {
    std::uint32_t character = 0;
    std::uint32_t line = 0;
};
BOOST_DESCRIBE_STRUCT(LspPositionRecord, (), (character, line))

struct LspRangeRecord {
    LspPositionRecord end;
    LspPositionRecord start;
};
BOOST_DESCRIBE_STRUCT(LspRangeRecord, (), (end, start))

struct LspSessionSnapshot {
    std::optional<std::string> executable;
    std::uint64_t generation = 0;
    LspLanguage language = LspLanguage::typescript;
    std::optional<std::string> last_error;
    std::uint64_t opened_documents = 0;
    std::string session_id;
    LspSessionState state = LspSessionState::starting;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspSessionSnapshot, (),
                      (executable, generation, language, last_error, opened_documents, session_id, state, workspace_id))

// The session as an open or a change leaves it, and the version the text was
// given when it is not the one asked for: another page sent the document a
// text of that version or higher meanwhile.
struct LspDocumentSnapshot : LspSessionSnapshot {
    Omittable<std::uint64_t> document_version;
};
BOOST_DESCRIBE_STRUCT(LspDocumentSnapshot, (LspSessionSnapshot), (document_version))

struct LspDiagnosticRecord {
    std::optional<std::string> code;
    std::string message;
    LspRangeRecord range;
    std::uint8_t severity = 1;
    std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(LspDiagnosticRecord, (), (code, message, range, severity, source))

// The diagnostics a server published for one document.
struct LspDiagnosticsReport {
    std::vector<LspDiagnosticRecord> diagnostics;
    std::optional<std::uint64_t> document_version;
    std::uint64_t generation = 0;
    LspLanguage language = LspLanguage::typescript;
    std::string relative_path;
    std::string session_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspDiagnosticsReport, (),
                      (diagnostics, document_version, generation, language, relative_path, session_id, workspace_id))

struct LspStatus {
    std::vector<LspSessionSnapshot> sessions;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(LspStatus, (), (sessions, workspace_id))

struct LspPollResult {
    std::vector<LspDiagnosticsReport> events;
    std::vector<LspSessionSnapshot> sessions;
    bool timed_out = false;
    // For a poll after a cursor: the cursor to poll after next.
    Omittable<std::uint64_t> cursor;
};
BOOST_DESCRIBE_STRUCT(LspPollResult, (), (events, sessions, timed_out, cursor))

enum class LspRuntime { node, native };
BOOST_DESCRIBE_ENUM(LspRuntime, node, native)

// One language of the catalogue: whether its server runs here, and how it
// would be installed.
struct LspServerCapability {
    bool available = false;
    bool can_install = false;
    std::optional<std::string> executable;
    std::vector<std::string> extensions;
    std::optional<std::string> install_prerequisite;
    std::string install_scope;
    LspLanguage language = LspLanguage::typescript;
    LspRuntime runtime = LspRuntime::native;
    std::string server_name;
    std::string setup_hint;
};
BOOST_DESCRIBE_STRUCT(LspServerCapability, (),
                      (available, can_install, executable, extensions, install_prerequisite, install_scope, language,
                       runtime, server_name, setup_hint))

struct LspCapabilities {
    std::vector<LspServerCapability> languages;
};
BOOST_DESCRIBE_STRUCT(LspCapabilities, (), (languages))

struct LspInstalled {
    std::string executable;
    LspLanguage language = LspLanguage::typescript;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(LspInstalled, (), (executable, language, message))

// A feature request just sent: it runs until a poll finds it done.
struct LspFeatureStarted {
    std::optional<std::string> error;
    std::string feature;
    std::uint64_t generation = 0;
    std::string request_id;
    std::string session_id;
    std::string status;
};
BOOST_DESCRIBE_STRUCT(LspFeatureStarted, (), (error, feature, generation, request_id, session_id, status))

struct LspFeaturePoll {
    bool done = false;
    std::optional<std::string> error;
    std::string feature;
    std::uint64_t generation = 0;
    std::string request_id;
    // The shaped result of the feature (null until it completes), whose shape
    // its `feature` member names.
    boost::json::value result;
    std::string session_id;
    std::string status;
    bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(LspFeaturePoll, (),
                      (done, error, feature, generation, request_id, result, session_id, status, truncated))

}  // namespace qm::lsp

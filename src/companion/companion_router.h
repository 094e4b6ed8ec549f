#pragma once
// The companion's router: checks the protocol header, serves the placeholder
// page, pairs a phone, checks the bearer token of a paired phone, validates
// what the phone sends, calls the application's handlers and answers with
// fixed statuses and messages. It runs on the dispatcher thread only, one
// request at a time; every call answers its request exactly once and closes
// the connection.

#include "common/guarded.h"
#include "companion/companion_callbacks.h"
#include "companion/companion_state.h"
#include "companion/companion_transport.h"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm::companion {

class CompanionSecretStore;

struct RouterContext {
    const CompanionCallbacks& callbacks;
    Guarded<CompanionState>& state;
    CompanionSecretStore& store;
};

void route_companion_request(CompanionRequest request, RouterContext& context);

// The whole reply to a request that needs no dispatcher: an unsupported
// protocol, the placeholder page and script, a path outside the API, and a
// call without a paired phone's bearer token (a match marks the phone seen).
// None for pairing and for a paired phone's calls. Safe on any thread.
std::optional<std::string> answer_without_dispatcher(const CompanionRequest& request, Guarded<CompanionState>& state);

// A reply with the companion's fixed headers.
std::string companion_reply_bytes(int status, std::string_view content_type, std::string_view body);

// Writes the reply with the companion's fixed headers (5 s to write it) and
// closes the connection.
void write_companion_reply(CompanionRequest request, int status, std::string_view content_type, std::string_view body);

// Sets `protocolVersion` 1 in an object; writes compact JSON with sorted keys.
void write_companion_json(CompanionRequest request, int status, boost::json::value value);

// The body as a JSON object, or the text that refuses it. A body that the
// phone sent wrongly is its fault: every route answers it with 400.
Result<boost::json::object, std::string> read_companion_json_body(std::string_view body);

// The percent-decoded identifier between `prefix` and `suffix` of a route
// path, or none.
std::optional<std::string> match_companion_route(std::string_view route_path, std::string_view prefix,
                                                 std::string_view suffix);

// Bounds a document for the phone: texts to 65,536 characters, arrays to 250
// elements, secrets and paths dropped, file hints shortened. Pass what is
// not needed afterwards by move: it is filtered in place.
boost::json::value filter_companion_reply(boost::json::value value);

// C:\work\app\src\main.ts → src/main.ts; /Users/me/app/README.md → app/README.md;
// relative hints stay as they are.
std::string shorten_file_hint(std::string_view hint);

// The reason phrase of a status ("Response" for those without their own).
std::string_view companion_reason_phrase(int status);

}  // namespace qm::companion

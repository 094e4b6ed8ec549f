#pragma once
// Internals shared by the session code: starting the I/O threads of a
// spawned server and applying one incoming item.

#include "common/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::lsp {

struct LspSession;
struct LspIncoming;

// Creates both queues and starts the writer and the two reader threads.
void start_lsp_io(LspSession& session, UniqueFd input, UniqueFd output, UniqueFd error_output);

// One item of the incoming queue, applied under the session's lock.
void apply_lsp_incoming(LspSession& session, LspIncoming item);

// "Content-Length: N\r\n\r\n" followed by the body.
std::string frame_lsp_body(std::string_view body);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace qm::lsp

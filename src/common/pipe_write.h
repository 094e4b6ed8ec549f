#pragma once
// Writing to a child's input pipe when the child may have gone.

#include <string_view>

namespace qm {

// Writes all of `text` to `fd`; false when the write failed, also when the
// reading end has been closed: the SIGPIPE that such a write raises is
// blocked on this thread for the write and consumed, never delivered.
bool write_without_sigpipe(int fd, std::string_view text);
// The same, with the errno of a failed write in `error` (0 once all of
// `text` is written; EPIPE when the reader has gone).
bool write_without_sigpipe(int fd, std::string_view text, int& error);

// Blocks SIGPIPE on the calling thread for the rest of its life, for threads
// that write to pipes and sockets whose reader may go: such a write then
// fails with EPIPE instead of ending the application.
void block_sigpipe_on_this_thread();

}  // namespace qm

#pragma once
// Writing to a child's input pipe when the child may have gone.

#include <string_view>

namespace qm {

// Writes all of `text` to `fd`; false when the write failed, also when the
// reading end has been closed: the SIGPIPE that such a write raises is
// blocked on this thread for the write and consumed, never delivered.
bool write_without_sigpipe(int fd, std::string_view text);

}  // namespace qm

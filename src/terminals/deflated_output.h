#pragma once
// A terminal's output deflated for a reader that asked for it so: a flood of
// output reaches a window in a fraction of the bytes.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// `bytes` in the zlib format (RFC 1950) at the fastest level, in standard
// base64; none when it could not be made (memory ran out).
std::optional<std::string> deflated_base64(std::string_view bytes);

}  // namespace qm

#include "terminals/deflated_output.h"

#include "common/base64.h"

#include <zlib.h>

#include <limits>

namespace qm {

std::optional<std::string> deflated_base64(std::string_view bytes)
{
    if (bytes.size() > std::numeric_limits<uLong>::max())
        return std::nullopt;
    // The fastest level: terminal output is repetitive enough that it still
    // shrinks several times over, and the reply should not wait on the
    // compression.
    auto bound = compressBound(static_cast<uLong>(bytes.size()));
    std::string deflated(bound, '\0');
    auto length = bound;
    auto status = compress2(reinterpret_cast<Bytef*>(deflated.data()), &length,
                            reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                            Z_BEST_SPEED);
    if (status != Z_OK)
        return std::nullopt;
    deflated.resize(length);
    return base64::encode(deflated);
}

}  // namespace qm

// A language server's output cut into messages: the input's first byte
// sets the size of the reads it arrives in.

#include "lsp/frame_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t read_size = std::size_t(data[0]) + 1;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    qm::lsp::LspFrameReader reader;
    while (!rest.empty()) {
        auto chunk = rest.substr(0, std::min(read_size, rest.size()));
        rest.remove_prefix(chunk.size());
        if (!reader.feed(chunk))
            break;
    }
    return 0;
}

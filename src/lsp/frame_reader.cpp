/*
 * Buffers a language server's output across reads and hands back each JSON message once its header
 * and body are complete. A failed feed also drops the messages already cut from that chunk, which
 * fits a reader that ends at its first failure.
 */
#include "lsp/frame_reader.h"

#include "common/framing.h"
#include "common/text.h"

#include <boost/json/parse.hpp>

namespace qm::lsp {

namespace {

// A whole message, its header and what the next read may bring along.
constexpr std::size_t MAX_PENDING_BYTES = MAX_MESSAGE_BYTES + 16'384;
const char* const TOO_LARGE = "language server message exceeds the 2MiB limit";

}  // namespace

Result<std::vector<boost::json::value>, std::string> LspFrameReader::feed(std::string_view chunk)
{
    // Checked before the append, so the buffer itself never grows past the limit.
    if (pending_.size() + chunk.size() > MAX_PENDING_BYTES)
        return tl::unexpected(std::string(TOO_LARGE));
    pending_.append(chunk);
    std::vector<boost::json::value> batch;
    while (pending_.size() >= 4) {
        auto separator = pending_.find("\r\n\r\n");
        if (separator == std::string::npos)
            break;
        std::string_view header(pending_.data(), separator);
        if (!is_valid_utf8(header))
            return tl::unexpected(std::string("language server headers are not UTF-8"));
        auto length = content_length_of(header, FieldNameCase::exact);
        if (!length)
            return tl::unexpected(std::string("language server frame has invalid Content-Length"));
        if (*length > MAX_MESSAGE_BYTES)
            return tl::unexpected(std::string(TOO_LARGE));
        // With the header "Content-Length: 2" the separator is found at 17, so the frame ends at
        // 17 + 4 + 2 = 23; with fewer bytes pending, everything stays buffered for a later chunk.
        auto total = separator + 4 + *length;
        if (pending_.size() < total)
            break;
        boost::system::error_code error;
        auto value = boost::json::parse(std::string_view(pending_.data() + separator + 4, *length), error);
        if (error)
            return tl::unexpected(std::string("language server message is invalid JSON"));
        batch.push_back(std::move(value));
        pending_.erase(0, total);
    }
    return batch;
}

}  // namespace qm::lsp

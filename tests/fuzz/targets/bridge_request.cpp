// The command bridge's reading of a request: the HTTP parser with the
// bridge's limits, then the rules that decide on the header and the payload
// read from the body.

#include "platform/shell/bridge_rules.h"

#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace bridge = qm::shell::bridge;

// Keeps a missing header apart from an empty one. The view points into the request, which must
// outlive it; of repeated fields, the first is returned.
std::optional<std::string_view> field(const http::request<http::string_body>& request, http::field name)
{
    auto found = request.find(name);
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    http::request_parser<http::string_body> parser;
    // Both limits are set before any input is parsed, so oversized requests end at the error
    // return below.
    parser.header_limit(bridge::MAX_HEADER_BYTES);
    parser.body_limit(bridge::MAX_REQUEST_BODY);
    beast::error_code error;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        // One call may take only part of the bytes, for example the header without the body, so
        // the rest is offered again.
        auto taken = parser.put(boost::asio::buffer(data + used, size - used), error);
        if (error == http::error::need_more)
            break;
        if (error)
            return 0;
        // No progress and no error would otherwise repeat forever.
        if (taken == 0)
            break;
        used += taken;
    }
    // Input that stops early is dropped here; the rules see complete requests only.
    if (!parser.is_done())
        return 0;
    const auto& request = parser.get();
    std::string_view target(request.target().data(), request.target().size());
    qm::shell::bridge::CallerHeaders caller;
    caller.target = target;
    caller.host = field(request, http::field::host);
    // The lookup yields just the first Host, so a repeated one has to be flagged separately.
    caller.repeated_host = request.count(http::field::host) > 1;
    caller.origin = field(request, http::field::origin);
    caller.authorization = field(request, http::field::authorization);
    (void)bridge::check_host(caller, 31'337);
    (void)bridge::check_caller(caller, "token", "http://127.0.0.1:31337", true);
    (void)bridge::query_parameter(target, "token");
    (void)bridge::read_payload(field(request, http::field::content_type).value_or(""), request.body());
    return 0;
}

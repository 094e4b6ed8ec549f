// The phone companion's reading of a request head, and its refusals before
// the body is read.

#include "companion/companion_transport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto head = qm::companion::parse_request_head(std::string_view(reinterpret_cast<const char*>(data), size));
    if (head)
        (void)qm::companion::refuse_before_body(*head);
    return 0;
}

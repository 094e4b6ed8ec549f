// The stdio tool servers' loop reading its input line by line, under the
// strict rules (long lines and invalid UTF-8 end the server) and the lenient
// ones; every request with an id is answered.

#include "common/stdio_tool_server.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

void serve(const std::uint8_t* data, std::size_t size, const qm::StdioServerRules& rules)
{
    int input = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || output < 0 || ::write(input, data, size) != static_cast<ssize_t>(size) ||
        ::lseek(input, 0, SEEK_SET) != 0) {
        ::close(input);
        ::close(output);
        return;
    }
    qm::run_stdio_tool_server(input, output, rules, [](const boost::json::object& request) {
        return std::optional<qm::StdioReply>(qm::StdioReply{qm::jsonrpc_result_reply(request.at("id"), nullptr)});
    });
    ::close(input);
    ::close(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::StdioServerRules lenient;
    lenient.longest_line = 256;
    serve(data, size, lenient);
    qm::StdioServerRules strict;
    strict.longest_line = 256;
    strict.long_line = qm::StdioServerRules::LongLine::end_server;
    strict.invalid_utf8 = qm::StdioServerRules::InvalidUtf8::end_server;
    strict.trim = qm::StdioServerRules::Trim::white_space;
    serve(data, size, strict);
    return 0;
}

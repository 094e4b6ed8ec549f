/*
 * Decodes UTF-8 one code point at a time, tests for white space, and runs an agent program once
 * for its output. A run first turns path and arguments into a resolved command, reading PATH and
 * SHELL afresh each time, and only then builds the process request. The text helpers are
 * independent of that and keep no state.
 */
#include "agents/cli_output.h"

#include "process/discovery_cache.h"

#include <cstdlib>

namespace qm {

char32_t decode_code_point(std::string_view text, std::size_t index, std::size_t& size)
{
    auto byte = static_cast<unsigned char>(text[index]);
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // A continuation byte (0x80 to 0xBF) also gets length 1, and a sequence cut off by the end of
    // the text falls back to one byte. The size is therefore never 0, which keeps loops that
    // advance by it moving.
    if (length == 1 || index + length > text.size()) {
        size = 1;
        return byte;
    }
    // The shift leaves the payload bits of the lead byte: for E2 80 83 the mask is 0x7F >> 3 =
    // 0x0F, giving 2, and two rounds of six bits make it 0x2003.
    char32_t value = byte & (0x7F >> length);
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[index + i]) & 0x3F);
    size = static_cast<std::size_t>(length);
    return value;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<ProfileCommand> agent_program_command(const std::string& executable,
                                                    const std::vector<std::string>& arguments)
{
    AgentLaunchEnvironment environment;
    if (const char* path = std::getenv("PATH"))
        environment.path_directories = searchable_path_directories(path);
    if (const char* shell = std::getenv("SHELL"))
        environment.shell = shell;
    ProfileCommandRequest request;
    request.command = "agent-public-probe";
    request.kind = "custom";
    request.arguments = arguments;
    ProfileCommandOverrides overrides;
    overrides.executable_path = executable;
    auto command = resolve_profile_command(request, overrides, {}, environment);
    if (!command)
        return std::nullopt;
    return std::move(*command);
}

std::optional<Result<ProcessOutput, ProcessFailure>> run_agent_program(const std::string& executable,
                                                                       const std::vector<std::string>& arguments,
                                                                       const std::filesystem::path& directory,
                                                                       std::chrono::seconds timeout,
                                                                       std::size_t capture_limit)
{
    auto command = agent_program_command(executable, arguments);
    if (!command)
        return std::nullopt;
    ProcessRequest request = process_request_new(directory);
    request.environment = {{"NO_COLOR", "1"}};
    request.timeout = timeout;
    request.capture_limit = capture_limit;
    // The caller gets no handle on this flag, so it cannot cancel the run and relies on the
    // timeout.
    return run_process_by_name(command->program, command->arguments, request, new_cancel_flag());
}

}  // namespace qm

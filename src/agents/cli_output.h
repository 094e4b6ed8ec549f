#pragma once
// Reading what agent programs print: code points of (already valid) UTF-8
// text, character-bounded prefixes, Unicode white space, and running a
// program once to completion for its output.

#include "agents/agent_command.h"
#include "process/process.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The code point starting at `index` and, in `size`, its length in bytes; a
// byte that starts no complete sequence is taken alone.
char32_t decode_code_point(std::string_view text, std::size_t index, std::size_t& size);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The command that starts `executable` (a regular file) with `arguments` and
// the application's own environment; none when the path is not usable.
std::optional<ProfileCommand> agent_program_command(const std::string& executable,
                                                    const std::vector<std::string>& arguments);

// Runs `executable` (a regular file) with `arguments` in `directory`, with
// NO_COLOR=1 added to the application's environment and `capture_limit`
// bytes kept per stream; none when the program cannot be started.
std::optional<Result<ProcessOutput, ProcessFailure>> run_agent_program(const std::string& executable,
                                                                       const std::vector<std::string>& arguments,
                                                                       const std::filesystem::path& directory,
                                                                       std::chrono::seconds timeout,
                                                                       std::size_t capture_limit);

}  // namespace qm

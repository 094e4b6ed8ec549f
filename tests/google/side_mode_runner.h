#pragma once
// Runs the test build of the executable's side modes with a given standard
// input and the loopback stand-in for Google.

#include "process/process.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testing {

inline std::filesystem::path mcp_sdk_directory()
{
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    const char* home = std::getenv("HOME");
    auto base = configured ? std::filesystem::path(configured)
                           : std::filesystem::path(home ? home : "/") / ".cache" / "quillmarrow-npm";
    return base / "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
}

// Standard output and error of the side mode given `arguments`, reading
// `input` then end of input.
inline ProcessOutput run_side_mode(const TempDir& temp, const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   std::vector<std::pair<std::string, std::string>> environment = {})
{
    auto input_file = temp / "side-mode-input";
    write_file(input_file, input);
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" < \"$QM_SIDE_MODE_INPUT\"", QM_GOOGLE_SIDE_MODES};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto request = process_request_new(temp.path());
    environment.emplace_back("QM_SIDE_MODE_INPUT", input_file.string());
    environment.emplace_back("QUILLMARROW_DATA_DIR", (temp / "data").string());
    request.environment = std::move(environment);
    request.timeout = std::chrono::seconds(120);
    auto ran = run_process("/bin/sh", shell, request, new_cancel_flag());
    return ran ? *ran : ProcessOutput{};
}

}  // namespace qm::testing

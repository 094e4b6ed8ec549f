/*
 * Builds two large texts of newline-ended JSON, one per agent, by cycling through a short list of
 * template lines until the line count is reached. Each '@' in a template becomes the number of the
 * current pass, so ids agree within a pass and differ between passes. Session and thread ids carry
 * no '@' and stay the same, which makes the text read as one long session. Each text is built on
 * first use and then shared by reference for the rest of the process.
 */
#pragma once
// 50,000 recorded lines of agent output, one recorded turn of Claude and of
// Codex repeated with their ids made unique, fed in 4 KiB reads as a run's
// monitor receives them.

#include <cstddef>
#include <string>

namespace qm::bench {

// Counts lines, not turns. The nine Claude lines give 5,555 full turns and the first five lines of
// another; the eight Codex lines give exactly 6,250 turns.
inline constexpr std::size_t LINES = 50'000;
// Reads of this size ignore line ends, so a line can be split over two reads and the consumer has
// to join it.
inline constexpr std::size_t READ_BYTES = 4'096;

// A recorded turn of each agent; the lines repeat with their ids made unique.
inline const char* const CLAUDE_TURN[] = {
    R"({"type":"system","subtype":"init","cwd":"/work/repo","session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c","tools":["Bash","Edit","Write","Read"],"mcp_servers":[],"model":"claude-sonnet-4-5","permissionMode":"bypassPermissions","apiKeySource":"none","uuid":"0b6c0f4e-3c43-4a52-9d4c-6f1d2f7b8a01"})",
    R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_@","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"usage":{"input_tokens":12,"output_tokens":1}}},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"I'll look at the failing test and fix the greeting first."}},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"stream_event","event":{"type":"message_stop"},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"assistant","message":{"id":"msg_@","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"I'll fix the greeting first."},{"type":"tool_use","id":"toolu_@","name":"Edit","input":{"file_path":"src/greet.ts","old_string":"export const greet = () => 'Hello';\nexport default greet;","new_string":"export const greet = (name: string) => `Hello ${name}`;\nexport default greet;"}}],"stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":40}},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_@","content":"The file src/greet.ts has been updated."}]},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"assistant","message":{"id":"msg_@","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_@b","name":"Bash","input":{"command":"GITHUB_TOKEN=ghp_secret npm test -- --runInBand","description":"Run the tests"}}],"stop_reason":"tool_use","usage":{"input_tokens":60,"output_tokens":30}},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_@b","content":"PASS src/greet.test.ts\n  greet\n    ✓ greets by name (3 ms)\n\nTests: 1 passed, 1 total","is_error":false}]},"parent_tool_use_id":null,"session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c"})",
    R"({"type":"result","subtype":"success","is_error":false,"duration_ms":8450,"duration_api_ms":7100,"num_turns":4,"result":"Updated src/greet.ts; the tests pass.","session_id":"5b1e9c8a-2f4d-4c1e-9a7b-1d2e3f4a5b6c","total_cost_usd":0.0123,"usage":{"input_tokens":162,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,"output_tokens":95}})",
};

// The letters after '@' keep the items of one turn apart, while the started and completed command
// share an id: pass 7 has item_7r, item_7, item_7f and item_7m. Since every '@' is replaced, a
// template must not use the character for anything else.
inline const char* const CODEX_TURN[] = {
    R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
    R"({"type":"turn.started"})",
    R"({"type":"item.completed","item":{"id":"item_@r","type":"reasoning","text":"**Checking the failing test** The sum helper is off by one when the list is empty."}})",
    R"({"type":"item.started","item":{"id":"item_@","type":"command_execution","command":"bash -lc 'npm test'","aggregated_output":"","status":"in_progress"}})",
    R"({"type":"item.completed","item":{"id":"item_@","type":"command_execution","command":"bash -lc 'npm test'","aggregated_output":"FAIL src/sum.test.js\n  sum of [] is 0\n    expected 0, received 1\n","exit_code":1,"status":"failed"}})",
    R"({"type":"item.completed","item":{"id":"item_@f","type":"file_change","changes":[{"path":"src/sum.js","kind":"update"},{"path":"src/sum.test.js","kind":"add"}],"status":"completed"}})",
    R"({"type":"item.completed","item":{"id":"item_@m","type":"agent_message","text":"Fixed the off-by-one in sum.js and added a test for the empty list."}})",
    R"({"type":"turn.completed","usage":{"input_tokens":24763,"cached_input_tokens":24448,"output_tokens":122}})",
};

// Taking the array by reference lets the compiler supply N, so adding or removing a template line
// needs no other change.
template <std::size_t N>
std::string recorded_lines(const char* const (&turn)[N])
{
    std::string out;
    for (std::size_t i = 0; i < LINES; ++i) {
        std::string line = turn[i % N];
        // The remainder picks the template and the quotient is the pass. For Claude, i = 31 gives
        // template 4 in pass 3, so msg_@ becomes msg_3 and toolu_@ becomes toolu_3.
        std::string id = std::to_string(i / N);
        // The search resumes behind the inserted digits, since one character may have grown to
        // several.
        for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + id.size()))
            line.replace(at, 1, id);
        out += line;
        out += '\n';
    }
    return out;
}

// The first call does all the building, so call it once before a timed loop. Being a static of an
// inline function, the text exists once even when several sources include this header.
inline const std::string& claude_lines()
{
    static const std::string lines = recorded_lines(CLAUDE_TURN);
    return lines;
}

inline const std::string& codex_lines()
{
    static const std::string lines = recorded_lines(CODEX_TURN);
    return lines;
}

}  // namespace qm::bench

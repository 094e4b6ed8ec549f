#pragma once
// Agent session resume: which arguments make an agent program continue (or
// pin) its own conversation, and how agents report that resuming failed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view LATEST_SESSION_ID = "quillmarrow:latest";
inline constexpr std::string_view FRESH_SESSION_ID = "quillmarrow:fresh";

// What a launch carries into a terminal besides its profile.
struct TerminalLaunchContext {
    std::string initial_output;
    std::optional<std::string> agent_session_id;
    bool has_user_input = false;
    // The terminal continues from a stored transcript.
    bool restored = false;
};

// true when the output shows an agent's report that resuming its session
// failed.
bool is_resume_failure_output(std::string_view text);

// The agent name a terminal kind is recorded with in transcripts, or none.
std::optional<std::string_view> resumable_agent_name(std::string_view kind);

// Adds the arguments that resume or pin the agent's session, and updates the
// context's session id, user-input flag and initial output.
void apply_resume_arguments(std::string_view kind, std::string_view terminal_id, TerminalLaunchContext& context,
                            std::vector<std::string>& arguments);

// Inserts `items` at the front of `arguments`, after a leading "/d" "/s" "/c"
// switch group and the argument that follows it.
void insert_at_front(std::vector<std::string>& arguments, const std::vector<std::string>& items);

}  // namespace qm

#include "terminals/session_resume.h"

#include "common/ascii.h"
#include "terminals/terminal.h"
#include "common/uuid.h"
#include "terminals/unicode_text.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

// "invalid session id" is OpenCode's and Kilo Code's word for a session they
// do not have, "no session found matching" Pi's, and "no sessions found"
// Droid's when "--resume --last" finds none.
constexpr std::array<std::string_view, 9> RESUME_FAILURE_PHRASES = {
    "error resuming session", "failed to resume session",     "unable to resume session",
    "no sessions found",      "no previous sessions found",   "no conversation found",
    "invalid session id",     "no session found matching",    "already has an active writer",
};
// A pinned session id that the agent already holds: Claude Code says "is
// already in use", others "already exists".
constexpr std::array<std::string_view, 2> SESSION_ID_TAKEN = {"already exists", "already in use"};
constexpr std::array<std::string_view, 4> SESSION_WORDS = {"session", "conversation", "chat", "thread"};
constexpr std::array<std::string_view, 7> MISSING_WORDS = {"not found",  "does not exist", "could not find",
                                                           "cannot find", "no saved",      "no matching",
                                                           "unknown session"};
constexpr std::array<std::string_view, 13> RESUMABLE_KINDS = {
    "amp", "grok", "codex", "aider", "goose", "cline", "droid", "claude", "gemini", "cursor", "copilot", "opencode",
    "antigravity"};
constexpr std::array<std::string_view, 6> SHELL_KINDS = {"powershell", "cmd", "git-bash", "wsl", "zsh", "bash"};

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](auto needle) { return text.find(needle) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& options)
{
    return std::find(options.begin(), options.end(), value) != options.end();
}

bool is_pseudo_id(std::string_view id) { return id == LATEST_SESSION_ID || id == FRESH_SESSION_ID; }

}  // namespace

bool is_resume_failure_output(std::string_view text)
{
    std::string lowered = ascii_lower(text);
    if (any_in(lowered, RESUME_FAILURE_PHRASES))
        return true;
    if (lowered.find("session id") != std::string::npos && any_in(lowered, SESSION_ID_TAKEN))
        return true;
    return any_in(lowered, SESSION_WORDS) && any_in(lowered, MISSING_WORDS);
}

std::optional<std::string_view> resumable_agent_name(std::string_view kind)
{
    for (auto name : RESUMABLE_KINDS)
        if (name == kind)
            return name;
    return std::nullopt;
}

void insert_at_front(std::vector<std::string>& arguments, const std::vector<std::string>& items)
{
    std::size_t at = 0;
    if (arguments.size() >= 3 && arguments[0] == "/d" && arguments[1] == "/s" && arguments[2] == "/c")
        at = std::min<std::size_t>(4, arguments.size());
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
}

void apply_resume_arguments(std::string_view kind, std::string_view terminal_id, TerminalLaunchContext& context,
                            std::vector<std::string>& arguments)
{
    auto& session = context.agent_session_id;
    if (kind == "codex" && session && !is_pseudo_id(*session) && !parse_uuid(*session)) {
        session.reset();
        context.has_user_input = false;
        context.initial_output.clear();
    }
    const bool resuming = context.restored && context.has_user_input;
    std::optional<std::string> explicit_id;
    if (session && !is_pseudo_id(*session) && is_valid_agent_session_id(*session))
        explicit_id = *session;
    const std::string pinned = explicit_id ? *explicit_id : std::string(terminal_id);
    auto append = [&](std::initializer_list<std::string> items) {
        arguments.insert(arguments.end(), items.begin(), items.end());
    };
    auto explicit_or = [&](const char* option, const char* fallback) {
        if (explicit_id)
            append({option, *explicit_id});
        else
            append({fallback});
    };
    // A row that resumes empties the replayed screen and ends here.
    auto resumed = [&] { context.initial_output.clear(); };
    bool drop_replay = false;

    if (kind == "codex" && resuming) {
        insert_at_front(arguments, {"resume", explicit_id ? *explicit_id : std::string("--last")});
        return resumed();
    }
    if (kind == "claude") {
        append({resuming ? "--resume" : "--session-id", pinned});
        session = pinned;
        drop_replay = resuming;
    } else if (kind == "opencode" && resuming) {
        explicit_or("--session", "--continue");
        return resumed();
    } else if (kind == "copilot") {
        append({"--session-id", pinned});
        session = pinned;
        drop_replay = resuming;
    } else if (kind == "goose") {
        std::vector<std::string> items{"session"};
        bool resume = session.has_value() && context.restored;
        if (resume) {
            items.push_back("--resume");
            items.push_back("--history");
        }
        items.push_back("--name");
        items.push_back(pinned);
        insert_at_front(arguments, items);
        session = pinned;
        drop_replay = resume;
    } else if (kind == "cline" && resuming && explicit_id) {
        append({"--id", *explicit_id});
        return resumed();
    } else if (kind == "amp" && resuming) {
        // Without an id Amp opens its thread picker; "--last" continues the
        // checkout's last thread.
        std::vector<std::string> items{"threads", "continue", explicit_id ? *explicit_id : std::string("--last")};
        insert_at_front(arguments, items);
        return resumed();
    } else if (kind == "cursor" && resuming) {
        explicit_or("--resume", "--continue");
        return resumed();
    } else if (kind == "droid" && resuming) {
        // Without an id "--resume" opens Droid's session picker.
        append({"--resume", explicit_id ? *explicit_id : std::string("--last")});
        return resumed();
    } else if (kind == "grok") {
        if (context.restored && explicit_id) {
            append({"--resume", *explicit_id});
            session = *explicit_id;
            drop_replay = true;
        } else {
            append({"--session-id", pinned});
            session = pinned;
        }
    } else if (kind == "antigravity") {
        if (resuming) {
            explicit_or("--conversation", "--continue");
            return resumed();
        }
        bool has_project = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
            return a == "--new-project" || a == "--project" || a.starts_with("--project=");
        });
        if (!has_project)
            append({"--new-project"});
    } else if ((kind == "omp") && resuming) {
        explicit_or("--resume", "--continue");
        return resumed();
    } else if ((kind == "command-code" || kind == "pi" || kind == "kilo") && resuming) {
        explicit_or("--session", "--continue");
        return resumed();
    }

    const bool keeps_replay_without_input =
        is_one_of(kind, SHELL_KINDS) || kind == "omp" || kind == "command-code" || kind == "pi" || kind == "kilo";
    if (drop_replay || (!context.has_user_input && !keeps_replay_without_input))
        context.initial_output.clear();
    constexpr std::array<std::string_view, 7> DISCOVERED_LATER = {"codex", "opencode", "cline", "amp",
                                                                  "cursor", "droid", "antigravity"};
    if (!resuming && is_one_of(kind, DISCOVERED_LATER))
        session.reset();
}

}  // namespace qm

/*
 * Turns an agent's resume facts into launch arguments that continue or pin its conversation, and
 * recognises from output that resuming failed. A launch first loses a malformed id, then is judged
 * as resuming or not, then gets arguments in the agent's style, and last has its replayed output
 * and id settled. Later steps read what earlier ones changed, so the order matters. Nothing is
 * kept between calls: results go into the caller's context and argument list.
 */
#include "terminals/session_resume.h"

#include "agents/agent_facts.h"
#include "common/ascii.h"
#include "common/uuid.h"
#include "terminals/terminal.h"
#include "terminals/unicode_text.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

// "invalid session id" is OpenCode's and Kilo Code's word for a session they
// do not have, "no session found matching" Pi's, and "no sessions found"
// Droid's when "--resume --last" finds none.
constexpr std::array<std::string_view, 9> RESUME_FAILURE_PHRASES = {
    "error resuming session", "failed to resume session",   "unable to resume session",
    "no sessions found",      "no previous sessions found", "no conversation found",
    "invalid session id",     "no session found matching",  "already has an active writer",
};
// A pinned session id that the agent already holds: Claude Code says "is
// already in use", others "already exists".
constexpr std::array<std::string_view, 2> SESSION_ID_TAKEN = {"already exists", "already in use"};
// Too common to mean anything alone: a text counts as a failure only when it also holds one of
// MISSING_WORDS.
constexpr std::array<std::string_view, 4> SESSION_WORDS = {"session", "conversation", "chat", "thread"};
constexpr std::array<std::string_view, 7> MISSING_WORDS = {"not found",      "does not exist", "could not find",
                                                           "cannot find",    "no saved",       "no matching",
                                                           "unknown session"};
constexpr std::array<std::string_view, 6> RESUME_SHELL_KINDS = {"powershell", "cmd", "git-bash", "wsl", "zsh", "bash"};

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& needles)
{
    // The search is case-sensitive and the needles are lower case, so the text must be lowered
    // first.
    return std::any_of(needles.begin(), needles.end(),
                       [&](auto needle) { return text.find(needle) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& options)
{
    return std::find(options.begin(), options.end(), value) != options.end();
}

// These two ids are markers of this program, so they must not reach an agent as a session id.
bool is_pseudo_id(std::string_view id) { return id == LATEST_SESSION_ID || id == FRESH_SESSION_ID; }

}  // namespace

bool is_resume_failure_output(std::string_view text)
{
    std::string lowered = ascii_lower(text);
    if (any_in(lowered, RESUME_FAILURE_PHRASES))
        return true;
    // "already exists" alone would also match a message about a file, hence the demand for
    // "session id".
    if (lowered.find("session id") != std::string::npos && any_in(lowered, SESSION_ID_TAKEN))
        return true;
    // The two words may stand apart: "Session abc was not found" matches through "session" and
    // "not found".
    return any_in(lowered, SESSION_WORDS) && any_in(lowered, MISSING_WORDS);
}

std::optional<std::string_view> resumable_agent_name(std::string_view kind)
{
    auto agent = agent_kind_from_id(kind);
    if (!agent || !agent_facts(*agent).terminal.resume.resumable)
        return std::nullopt;
    return agent_kind_id(*agent);
}

void insert_at_front(std::vector<std::string>& arguments, const std::vector<std::string>& items)
{
    // With "/d" "/s" "/c" "agent.cmd" "-x", items go in at 4, between "agent.cmd" and "-x". With
    // the three switches alone, the minimum keeps the position at 3, the end.
    std::size_t at = 0;
    if (arguments.size() >= 3 && arguments[0] == "/d" && arguments[1] == "/s" && arguments[2] == "/c")
        at = std::min<std::size_t>(4, arguments.size());
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
}

void apply_resume_arguments(std::string_view kind, std::string_view terminal_id, TerminalLaunchContext& context,
                            std::vector<std::string>& arguments)
{
    static const AgentResumeFacts SHELL{};
    const auto agent = agent_kind_from_id(kind);
    const auto& facts = agent ? agent_facts(*agent).terminal.resume : SHELL;
    auto& session = context.agent_session_id;
    // An id that is no UUID makes the launch a fresh one. This must come before `resuming` is
    // computed, which reads the cleared flag.
    if (facts.session_id_is_uuid && session && !is_pseudo_id(*session) && !parse_uuid(*session)) {
        session.reset();
        context.has_user_input = false;
        context.initial_output.clear();
    }
    const bool resuming = context.restored && context.has_user_input;
    std::optional<std::string> explicit_id;
    if (session && !is_pseudo_id(*session) && is_valid_agent_session_id(*session))
        explicit_id = *session;
    // Without a usable id the terminal's own id serves as the session name, so a later launch of
    // the same terminal can name it again.
    const std::string pinned = explicit_id ? *explicit_id : std::string(terminal_id);
    auto add = [&](std::vector<std::string> items) {
        if (facts.at_front)
            insert_at_front(arguments, items);
        else
            arguments.insert(arguments.end(), items.begin(), items.end());
    };
    bool drop_replay = false;

    switch (facts.style) {
    case ResumeStyle::continue_session:
        // An agent with neither an id nor a "last session" form gets no arguments here and keeps
        // its replayed output.
        if (resuming && (explicit_id || !facts.without_id.empty())) {
            // Without an id, Amp and Droid would open a picker: they are
            // given their "last session" form instead.
            std::vector<std::string> items;
            if (explicit_id) {
                items = fill_template(facts.with_id, {});
                items.push_back(*explicit_id);
            } else {
                items = fill_template(facts.without_id, {});
            }
            add(std::move(items));
            // A resumed session empties the replayed screen and ends here.
            context.initial_output.clear();
            return;
        }
        if (!resuming && facts.new_project_when_fresh) {
            bool has_project = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
                return a == "--new-project" || a == "--project" || a.starts_with("--project=");
            });
            if (!has_project)
                arguments.push_back("--new-project");
        }
        break;
    case ResumeStyle::pinned_session: {
        // The conditions differ for a restored terminal with a valid id but no user input:
        // `resuming` picks the fresh option, the other one the resume option.
        const bool resume = facts.resume_when == ResumeCondition::resuming ? resuming : context.restored && explicit_id;
        add({std::string(resume ? facts.resume_option : facts.fresh_option), pinned});
        session = pinned;
        drop_replay = resume;
        break;
    }
    case ResumeStyle::goose_session: {
        std::vector<std::string> items{"session"};
        bool resume = session.has_value() && context.restored;
        if (resume) {
            items.push_back("--resume");
            items.push_back("--history");
        }
        items.push_back("--name");
        items.push_back(pinned);
        // Goes in front whatever `at_front` says, because "session" is a subcommand and its
        // options follow it.
        insert_at_front(arguments, items);
        session = pinned;
        drop_replay = resume;
        break;
    }
    case ResumeStyle::none: break;
    }

    // A restored shell has no conversation to redraw, so its transcript stays even when nothing
    // was typed.
    const bool keeps_replay_without_input = is_one_of(kind, RESUME_SHELL_KINDS) || facts.keeps_replay_without_input;
    if (drop_replay || (!context.has_user_input && !keeps_replay_without_input))
        context.initial_output.clear();
    // The id of a fresh session is only discovered later, and record_discovered_session fills it
    // in only while none is set.
    if (!resuming && facts.session_found_after_start)
        session.reset();
}

}  // namespace qm

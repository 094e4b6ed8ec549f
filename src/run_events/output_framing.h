#pragma once
// An agent run's terminal output as canonical events: control sequences are
// removed, the text is cut into complete JSON values and text lines, and
// each JSON value goes to the parser of the run's agent.
//
// The monitor of a run owns one ProviderStreamState and calls
// `feed_provider_output` with every raw chunk it reads, then
// `finish_provider_output` once the process has ended. Everything here is
// pure: no I/O, no clock (the caller supplies the time text).

#include "agents/agent_facts.h"
#include "run_events/canonical_event.h"
#include "run_events/claude_parser.h"
#include "run_events/claude_stream_secrets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm {

// Which parser reads an agent's JSON output; each agent's record names it.
AgentOutputParser provider_parser_for(AgentKind agent);
// The agent writes its replies only as JSON, so its plain lines are diagnostics.
bool replies_as_json(AgentKind agent);

// Removes terminal control sequences from raw output and decodes it as
// UTF-8. A sequence or a character split between two reads is carried over
// to the next read, never shown as text or as U+FFFD.
struct TerminalTextDecoder {
    enum class Escape : std::uint8_t { none, escape, control, command, command_escape };
    Escape escape = Escape::none;
    // The first bytes of a UTF-8 character whose rest has not arrived yet.
    std::string partial_char;

    // The text of one chunk, carriage returns removed.
    std::string decode(std::string_view raw);
    // What is still carried at the end of the output (an unfinished
    // character becomes U+FFFD; an unfinished control sequence is dropped).
    std::string flush();
};

// One per output stream.
struct ProviderStreamState {
    explicit ProviderStreamState(AgentKind agent_kind) : agent(agent_kind) {}

    AgentKind agent;
    ClaudeMessageScopes claude_scopes;
    ClaudeStreamSecrets claude_secrets;
    SecretStream text_secrets;
    // Set once any JSON value of the stream reported an agent failure.
    bool failed = false;
    // The text of the failure event shown since the last turn start (an
    // empty optional inside when it had none); the same failure again is
    // not shown twice.
    std::optional<std::optional<std::string>> turn_failure;
    // The items of the stream that are file changes (a bounded set): their
    // results read as file changes, not as commands.
    std::unordered_set<std::string> file_change_items;
    TerminalTextDecoder decoder;

    // Output received but not yet cut into units.
    std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
    std::size_t pending_size() const { return buffer_.size() - start_; }
    void append_pending(std::string_view text);
    void clear_pending();

private:
    friend std::vector<CanonicalEvent> canonicalize_provider_line(ProviderStreamState&, std::string_view,
                                                                  std::string_view);

    // The framing's resumable scan of the unit at the front of the pending
    // text, so that a value arriving in many pieces is read once.
    enum class Scan : std::uint8_t { none, text, json };
    struct ScanState {
        Scan kind = Scan::none;
        std::size_t position = 0;
        std::string open_brackets;
        bool in_string = false;
        bool escaped = false;
    };

    // Consumed text stays at the front until it outweighs the rest.
    std::string buffer_;
    std::size_t start_ = 0;
    ScanState scan_;

    void consume_to(std::size_t end);
};

// Events of the complete units at the front of the pending text, in order;
// an unfinished tail stays pending. Never fails; an empty list is normal.
std::vector<CanonicalEvent> canonicalize_provider_line(ProviderStreamState& state, std::string_view run_id,
                                                       std::string_view occurred_at);

// One raw chunk of terminal output: decoded, appended and framed. A pending
// text that grows beyond MAX_PROVIDER_LINE_BYTES is dropped and stands as
// one "Output unavailable" event.
std::vector<CanonicalEvent> feed_provider_output(ProviderStreamState& state, std::string_view raw_chunk,
                                                 std::string_view run_id, std::string_view occurred_at);

// At the end of the output: the last units, then whatever unfinished text
// remains as one more event (an agent message, or "Output unavailable" when
// it began as JSON).
std::vector<CanonicalEvent> finish_provider_output(ProviderStreamState& state, std::string_view run_id,
                                                   std::string_view occurred_at);

}  // namespace qm

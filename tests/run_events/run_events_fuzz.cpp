// Randomised input for every parser and for the framing, built with the
// address and undefined-behaviour sanitizers: arbitrary bytes, mutated
// recorded sessions and arbitrary split points must never crash, hang or
// grow without bound. Runs for QUILLMARROW_FUZZ_SECONDS (default 60).

#include "run_events/claude_parser.h"
#include "run_events/claude_stream_secrets.h"
#include "run_events/codex_parser.h"
#include "run_events/generic_parser.h"
#include "run_events/opencode_parser.h"
#include "run_events/output_framing.h"
#include "run_events/redaction.h"
#include "run_events/tool_activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Reads the recorded sessions line by line. The files are opened in binary and getline takes off
// just the newline, so a carriage return at the end of a line stays in the corpus. The order of
// directory entries is unspecified, and the mutator picks lines by index, so a seed gives the same
// input only while the lines come in the same order.
std::vector<std::string> corpus()
{
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(fs::path(QM_TEST_FIXTURES_DIR) / "run_events" / "sessions")) {
        if (entry.path().extension() != ".jsonl")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// One random generator drives both the generated input and the split points the test draws through
// below(). Adding, removing or reordering a draw therefore changes everything that follows it for
// a given seed.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Gives a number from 0 to n - 1, and 0 for n == 0, where n - 1 would wrap round to the
    // largest size. A caller that indexes with the result still needs a container that is not
    // empty.
    std::size_t below(std::size_t n)
    {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // Joins one to six pieces: about a quarter are random bytes, the rest corpus lines with edits.
    // lines must not be empty, because below(0) gives 0 and lines[0] would not exist.
    std::string input(const std::vector<std::string>& lines)
    {
        std::string out;
        std::size_t count = 1 + below(6);
        for (std::size_t i = 0; i < count; ++i) {
            switch (below(4)) {
            case 0: out += random_bytes(below(200)); break;
            default: out += mutate(lines[below(lines.size())]); break;
            }
            // One piece in four gets no line end and runs into the next one, and one in five of
            // the line ends is "\r\n".
            if (below(4) != 0)
                out += below(5) == 0 ? "\r\n" : "\n";
        }
        return out;
    }

private:
    std::string random_bytes(std::size_t n)
    {
        // Two bytes in three come from this set, which is heavy in JSON punctuation so that the
        // input gets past the first character of a parser. Bytes are drawn singly, so multi-byte
        // characters mostly come out torn.
        static const std::string alphabet =
            "{}[]\":,\\ \n\tabcXYZ019-_.eE+/\x1B\x07]\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC3";
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += below(3) == 0 ? static_cast<char>(below(256)) : alphabet[below(alphabet.size())];
        return out;
    }

    std::string mutate(std::string line)
    {
        // Zero to three edits, so at least a quarter of the chosen lines go in exactly as
        // recorded.
        std::size_t edits = below(4);
        static const char* pieces[] = {"{",
                                       "}",
                                       "[",
                                       "]",
                                       "\"",
                                       "\\",
                                       ":",
                                       ",",
                                       "null",
                                       "1e999",
                                       "-0",
                                       "\"type\":\"error\"",
                                       "\xE2\x82",
                                       "\x1B[31m",
                                       "\x1B]0;t",
                                       "[[[[[[[[[[",
                                       "{\"a\":{\"a\":{\"a\":",
                                       "\"token\":5",
                                       "Bearer x",
                                       "\\n",
                                       "\\u001b[36m",
                                       "\\u00",
                                       "sk-",
                                       "AKIA",
                                       "login me password ",
                                       "password\x1B[0m: ",
                                       ":\\/\\/u:p@"};
        // An erase can empty the line. The loop then stops, since the replacing edit needs an
        // existing position.
        for (std::size_t i = 0; i < edits && !line.empty(); ++i) {
            std::size_t at = below(line.size());
            switch (below(4)) {
            case 0: line.erase(at, below(16)); break;
            case 1: line.insert(at, pieces[below(std::size(pieces))]); break;
            case 2: line[at] = static_cast<char>(below(256)); break;
            // Repeats up to 63 bytes of the line inside itself. substr makes a copy first, so the
            // insert does not read from the string it is changing.
            default: line.insert(at, line.substr(below(line.size()), below(64))); break;
            }
        }
        return line;
    }

    std::mt19937_64 random_;
};

// A failed ASSERT in here returns from check alone; the failure is recorded and the calling test
// goes on.
void check(const std::vector<CanonicalEvent>& events)
{
    for (const auto& e : events) {
        ASSERT_LE(static_cast<int>(e.kind), static_cast<int>(CanonicalEventKind::runtime));
        ASSERT_EQ(e.id.size(), 36u);
        if (e.text) {
            // The limit counts characters while size() counts bytes, and a UTF-8 character takes
            // at most four bytes.
            ASSERT_LE(e.text->size(), 4 * MAX_EVENT_TEXT_CHARS);
        }
    }
}

TEST(RunEventsFuzz, ParsersAndFramingSurviveArbitraryInput)
{
    const char* configured = std::getenv("QUILLMARROW_FUZZ_SECONDS");
    // atoi gives 0 for text that is not a number. The deadline is then already reached, and the do
    // loop still tests one input.
    auto budget = std::chrono::seconds(configured ? std::atoi(configured) : 60);
    auto deadline = std::chrono::steady_clock::now() + budget;
    auto lines = corpus();
    ASSERT_FALSE(lines.empty());
    std::uint64_t seed = std::random_device{}();
    // The seed differs on each run, so it is attached to the failure messages.
    SCOPED_TRACE("seed " + std::to_string(seed));
    Mutator mutate(seed);
    std::size_t runs = 0;
    do {
        std::string input = mutate.input(lines);
        for (AgentKind agent : ALL_AGENT_KINDS) {
            // Each agent kind starts with fresh state, but the split points are drawn anew, so the
            // same input is cut differently for each.
            ProviderStreamState state(agent);
            ToolActivityTracker tracker;
            std::size_t at = 0;
            while (at < input.size()) {
                // About half of the pieces are 1 to 16 bytes, the others up to the whole input. A
                // piece may reach past the end: with 10 bytes and at == 8, a piece of 16 yields 2
                // bytes, and at == 24 ends the loop.
                std::size_t piece = 1 + mutate.below(mutate.below(2) ? 16 : input.size());
                auto chunk = std::string_view(input).substr(at, piece);
                check(feed_provider_output(state, chunk, "run", "t"));
                summarize_tool_activity_chunk(tracker, chunk);
                // Checked after each chunk, because an unfinished line is what both sides hold on
                // to between chunks.
                ASSERT_LE(state.pending_size(), MAX_PROVIDER_LINE_BYTES);
                ASSERT_LE(tracker.carried_line.size(), MAX_PROVIDER_LINE_BYTES);
                at += piece;
            }
            check(finish_provider_output(state, "run", "t"));
            // Input without a last newline leaves a partial line, which finishing has to use up.
            ASSERT_TRUE(state.pending().empty());
        }
        // The same input as the pieces of one stream, and as raw lines.
        SecretStream stream;
        // One stream sees the input in pieces of at most 16 bytes, so a credential often spans
        // several calls. The results are dropped: here the calls only have to return.
        for (std::size_t at = 0; at < input.size();) {
            std::size_t piece = 1 + mutate.below(16);
            (void)stream.redact(std::string_view(input).substr(at, piece));
            at += piece;
        }
        ClaudeStreamSecrets pieces;
        (void)redact_claude_stream_lines(input, pieces);
        std::istringstream split(input);
        // The scopes and the tracker live across the lines of one input, so a line meets state
        // left by damaged lines before it.
        ClaudeMessageScopes scopes;
        ToolActivityTracker tracker;
        for (std::string line; std::getline(split, line);) {
            (void)parse_claude_stream_event(line, scopes);
            (void)parse_codex_event(line);
            (void)parse_opencode_event(line);
            (void)parse_generic_line(line);
            (void)summarize_tool_activity(tracker, line);
            (void)redact_secret_text(line);
            // These functions take a parsed value, so they are reached only by lines that are
            // still valid JSON after the edits.
            if (auto value = parse_json_text(line)) {
                (void)parse_token_usage(*value);
                (void)cap_claude_value(redact_generic_value(*value));
                (void)parse_generic_agent_event(*value);
            }
        }
        ++runs;
    } while (std::chrono::steady_clock::now() < deadline);
    RecordProperty("inputs", std::to_string(runs));
    std::printf("fuzz: %zu inputs, seed %llu\n", runs, static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace qm

/*
 * Runs agent programs with their version and help arguments and judges from the output whether
 * they offer the interface needed. Output passes through run_cli_probe and clean_cli_output, then
 * parse_cli_version looks for a version and missing_interface_entries for the required words.
 * diagnose_agent_clis does this for each manifest agent and words a diagnostic; is_agent_program
 * uses the same steps to tell whether a file is a given agent. Only the latter keeps state, a
 * guarded list of earlier answers.
 */
#include "agents/agent_diagnostics.h"

#include "agents/agent_detection.h"
#include "agents/cli_output.h"
#include "agents/model_discovery.h"
#include "common/guarded.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "process/process.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t CLEAN_SCAN_LIMIT = 65'535;
constexpr std::size_t CLEAN_CHARACTER_LIMIT = 65'536;
constexpr std::size_t VERSION_CHARACTER_LIMIT = 80;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t index = 0;
    while (index < text.size()) {
        while (index < text.size() && is_ascii_space(text[index]))
            ++index;
        auto start = index;
        while (index < text.size() && !is_ascii_space(text[index]))
            ++index;
        if (index > start)
            parts.push_back(text.substr(start, index - start));
    }
    return parts;
}

bool is_version_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Trims both ends only and leaves the middle alone; a token without a character to keep becomes
// empty.
std::string_view strip(std::string_view token, auto keep)
{
    while (!token.empty() && !keep(token.front()))
        token.remove_prefix(1);
    while (!token.empty() && !keep(token.back()))
        token.remove_suffix(1);
    return token;
}

// Wants digits, then "." or "-", then another digit. "1.2.3" and "2024-05" pass; "7", ".5",
// "codex-cli" and "1.x" do not.
bool looks_like_version(std::string_view core)
{
    auto separator = core.find_first_of(".-");
    if (separator == std::string_view::npos || separator == 0)
        return false;
    auto before = core.substr(0, separator);
    if (!std::all_of(before.begin(), before.end(), is_digit))
        return false;
    auto after = core.substr(separator + 1);
    return !after.empty() && is_digit(after.front());
}

std::string joined(const std::vector<std::string>& entries)
{
    std::string text;
    for (const auto& entry : entries)
        text += (text.empty() ? "" : ", ") + entry;
    return text;
}

// A program file as it is now: a replaced or updated program is looked at
// again.
struct ProgramFile {
    // All four fields are compared. The same path asked about for two agents has two answers, and
    // a changed size or modification time makes an old answer miss.
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    AgentKind agent = AgentKind::codex;

    bool operator==(const ProgramFile&) const = default;
};

Guarded<std::vector<std::pair<ProgramFile, bool>>>& identity_answers()
{
    static Guarded<std::vector<std::pair<ProgramFile, bool>>> answers;
    return answers;
}

}  // namespace

// None means that there is no output to judge: the run could not be made, or it failed in some way
// other than an unsuccessful end. A program that ran and printed nothing gives a lone line break
// instead, which cleaning reduces to an empty text.
std::optional<std::string> run_cli_probe(const std::string& executable, const std::vector<std::string>& arguments,
                                         const std::filesystem::path& directory)
{
    auto result = run_agent_program(executable, arguments, directory, CLI_PROBE_TIMEOUT, CLI_PROBE_CAPTURE_LIMIT);
    if (!result)
        return std::nullopt;
    const ProcessOutput* output = nullptr;
    if (*result)
        output = &**result;
    else if (result->error().kind == ProcessFailure::Kind::unsuccessful)
        output = &result->error().output;
    if (!output)
        return std::nullopt;
    // The line break keeps the last word of one stream from merging with the first word of the
    // other.
    return output->stdout_text + "\n" + output->stderr_text;
}

std::string clean_cli_output(std::string_view text)
{
    std::string out;
    std::size_t index = 0;
    // The size is tested before a character is added, so `out` can pass the limit by one
    // character's bytes at most; the final cut then works in characters, not bytes.
    while (index < text.size() && out.size() <= CLEAN_SCAN_LIMIT) {
        std::size_t size = 0;
        auto c = decode_code_point(text, index, size);
        if (c == 0x1B) {
            index += size;
            if (index >= text.size())
                break;
            auto next = decode_code_point(text, index, size);
            index += size;
            // A "[" opens a sequence that runs up to its first character from 64 to 126. In ESC
            // "[31mred" the "3" and "1" (51 and 49) are skipped, "m" (109) ends it, and "red"
            // remains. After any other character, just ESC and that character are dropped. An
            // unfinished sequence swallows the rest of the text.
            if (next == '[') {
                while (index < text.size()) {
                    auto end = decode_code_point(text, index, size);
                    index += size;
                    if (end >= 64 && end <= 126)
                        break;
                }
            }
            continue;
        }
        // Line feeds and carriage returns stay because the parsers split words and lines on them.
        if ((c < 32 && c != '\n' && c != '\r') || (c >= 127 && c <= 159)) {
            index += size;
            continue;
        }
        // Copies the original bytes of the character instead of encoding it anew.
        out.append(text.substr(index, size));
        index += size;
    }
    return std::string(first_characters(trim(out), CLEAN_CHARACTER_LIMIT));
}

// Takes the first word that looks like a version: "codex-cli 0.12.1" gives "0.12.1". Surrounding
// punctuation goes but a leading "v" is kept, so "(v1.2.3)," gives "v1.2.3".
std::optional<std::string> parse_cli_version(std::string_view text)
{
    for (auto token : split_white_space(text)) {
        auto stripped = strip(token, is_version_character);
        auto core = stripped.starts_with('v') ? stripped.substr(1) : stripped;
        if (looks_like_version(core))
            return std::string(stripped.substr(0, VERSION_CHARACTER_LIMIT));
    }
    // With no such word, the first non-blank line of at most 80 bytes serves as the version.
    // Longer lines are passed over, not cut, and if no line fits there is none.
    std::string_view rest = text;
    while (true) {
        auto newline = rest.find('\n');
        auto line = trim(rest.substr(0, newline));
        if (!line.empty() && line.size() <= VERSION_CHARACTER_LIMIT)
            return std::string(line);
        if (newline == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(newline + 1);
    }
}

// Recognizes an agent by the words in its help text. An agent without identity entries is accepted
// at once, without looking at the file.
bool is_agent_program(AgentKind agent, const std::string& executable, const std::filesystem::path& directory)
{
    const auto entries = agent_identity_entries(agent);
    if (entries.empty())
        return true;
    std::error_code error;
    // Size and modification time are read on every call, before the stored answers are consulted,
    // so a file that was deleted is refused even if it was accepted earlier.
    ProgramFile file{executable, std::filesystem::file_size(executable, error), {}, agent};
    if (!error)
        file.modified = std::filesystem::last_write_time(executable, error);
    if (error)
        return false;
    {
        // The lock ends with this block, so a slow program does not hold up callers asking about
        // other files. Two callers that miss together may both run it.
        auto answers = identity_answers().lock();
        for (const auto& [known, answer] : *answers)
            if (known == file)
                return answer;
    }
    const auto& adapter = agent_cli_adapter(agent);
    std::vector<std::string> arguments(adapter.help_arguments.begin(), adapter.help_arguments.end());
    auto help = run_cli_probe(executable, arguments, directory);
    // Not stored, so a probe that gave no output is tried again on the next call.
    if (!help)
        return false;
    const bool answer = missing_interface_entries(clean_cli_output(*help), entries).empty();
    auto answers = identity_answers().lock();
    // Drops the answer for an older state of the file, and one that another caller stored during
    // the probe. The list thus keeps at most one answer per path and agent.
    std::erase_if(*answers,
                  [&](const auto& entry) { return entry.first.path == file.path && entry.first.agent == agent; });
    answers->emplace_back(file, answer);
    return answer;
}

// Returns the entries not found, in the order given, so an empty result means that the interface
// is complete. Words are compared whole, not as substrings of the help text.
std::vector<std::string> missing_interface_entries(std::string_view help, std::span<const std::string_view> entries)
{
    constexpr std::string_view PUNCTUATION = "(),.:;[]{}";
    std::vector<std::string_view> words;
    for (auto token : split_white_space(help))
        words.push_back(strip(token, [&](char c) { return PUNCTUATION.find(c) == std::string_view::npos; }));
    std::vector<std::string> missing;
    for (auto entry : entries) {
        bool present = std::any_of(words.begin(), words.end(), [&](std::string_view word) {
            // A word may carry its value directly after the entry: for "--model", the words
            // "--model", "--model=<id>" and "--model<id>" match, while "--models" does not.
            // Punctuation was already stripped, so "[--model]" matches as well.
            return word == entry || (word.size() > entry.size() && word.starts_with(entry) &&
                                     (word[entry.size()] == '<' || word[entry.size()] == '='));
        });
        if (!present)
            missing.emplace_back(entry);
    }
    return missing;
}

// Runs nothing itself and decides from the texts passed in, in this order: not installed, help
// unreadable, then the required entries weighed by how far the adapter is supported.
AgentDiagnostic diagnose_agent(const AgentCliAdapter& adapter, const std::string& checked_at, bool installed,
                               const std::optional<std::string>& version_output,
                               const std::optional<std::string>& help_output)
{
    AgentDiagnostic diagnostic;
    diagnostic.agent = adapter.kind;
    diagnostic.checked_at = checked_at;
    const std::string name(adapter.display_name);
    if (!installed) {
        diagnostic.compatibility = AgentCompatibility::missing;
        diagnostic.detail = name + " is not installed or could not be resolved on PATH.";
        diagnostic.remediation = "Install " + name + ", then refresh diagnostics.";
        return diagnostic;
    }
    // A version probe without output leaves the version empty but does not affect the verdict,
    // which rests on the help text.
    diagnostic.version = parse_cli_version(clean_cli_output(version_output.value_or("")));
    auto help = clean_cli_output(help_output.value_or(""));
    if (help.empty()) {
        diagnostic.compatibility = AgentCompatibility::unknown;
        diagnostic.detail = name + " was detected, but its non-interactive interface could not be inspected.";
        diagnostic.remediation = "Run " + name + " --help in a terminal and update the CLI if it fails.";
        return diagnostic;
    }
    auto missing = missing_interface_entries(help, adapter.required_entries);
    // Only a fully supported adapter can be ready or incompatible.
    if (adapter.support == AdapterSupport::supported) {
        if (missing.empty()) {
            diagnostic.compatibility = AgentCompatibility::ready;
            diagnostic.detail = name + " exposes the non-interactive interface required by Quillmarrow.";
        } else {
            diagnostic.compatibility = AgentCompatibility::incompatible;
            diagnostic.detail = name + " is missing Quillmarrow interface entries: " + joined(missing) + ".";
            diagnostic.remediation =
                "Update " + name + ", then run diagnostics again. Custom terminal profiles remain available meanwhile.";
        }
        return diagnostic;
    }
    // For the other adapters the verdict stays unknown even when no entry is missing, because help
    // text can't show that the needed profile or protocol is in place; only the detail differs.
    const std::string support = " conditionally supported";
    diagnostic.compatibility = AgentCompatibility::unknown;
    if (missing.empty())
        diagnostic.detail = name + " exposes the required interface, but this adapter is" + support +
                            "; diagnostics cannot establish the profile/protocol bundle required by Quillmarrow.";
    else
        diagnostic.detail = name + " is" + support +
                            "; required Quillmarrow interface entries are missing: " + joined(missing) + ".";
    diagnostic.remediation = "Install and verify the documented Quillmarrow profile/protocol for " + name +
                             "; keep this adapter out of automated runs until it is confirmed.";
    return diagnostic;
}

Result<std::vector<AgentDiagnostic>, std::string> diagnose_agent_clis()
{
    // Must come before the detection, or a program installed or removed moments ago could still be
    // reported from a cached file check.
    clear_discovery_cache();
    // Taken once, so all diagnostics of one run carry the same time.
    auto checked_at = format_rfc3339(std::chrono::system_clock::now(), FractionDigits::Milliseconds);
    std::error_code error;
    // The probes need a folder to run in, so failing to read it fails the whole call; a probe that
    // fails affects only its own agent's diagnostic.
    auto directory = std::filesystem::current_path(error);
    if (error)
        return tl::unexpected("the current working directory cannot be read: " + error.message());
    std::vector<AgentDiagnostic> diagnostics;
    for (const auto& agent : detect_agent_clis()) {
        const auto& adapter = agent_cli_adapter(agent.kind);
        std::optional<std::string> version_output;
        std::optional<std::string> help_output;
        // Without a path both outputs stay unset and diagnose_agent reports the agent as missing.
        // Otherwise the two probes run one after the other, agent by agent, so the call blocks
        // until the last has ended.
        if (agent.executable_path) {
            version_output = run_cli_probe(*agent.executable_path, {"--version"}, directory);
            std::vector<std::string> help_arguments(adapter.help_arguments.begin(), adapter.help_arguments.end());
            help_output = run_cli_probe(*agent.executable_path, help_arguments, directory);
        }
        diagnostics.push_back(
            diagnose_agent(adapter, checked_at, agent.executable_path.has_value(), version_output, help_output));
    }
    return diagnostics;
}

}  // namespace qm

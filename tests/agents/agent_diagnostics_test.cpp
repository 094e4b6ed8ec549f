/*
 * Checks how the output of an agent program is judged: finding a version, stripping terminal
 * codes, looking for required entries in the help text and choosing a compatibility with its
 * sentences. The earlier tests pass text straight to these steps and to diagnose_agent, with no
 * program started. The last one runs diagnose_agent_clis against FakeAgents, which answer from
 * prepared texts and record how they were started.
 */
#include "agents/agent_diagnostics.h"

#include "agents/catalog_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::testing;

TEST(CliVersion, TakesTheFirstVersionLikeTokenElseAShortLine)
{
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    // A token counts when it has the form of a version, with or without a leading "v", and the
    // comma after "v1.2.3" is dropped. In "1 1.x version-2.0 1-beta" no token qualifies, so the
    // whole line is the answer. A line of 81 characters is too long for that fallback and the next
    // line is taken. A matching token is cut to 80 characters: "v" and 79 digits.
    const Case cases[] = {
        {"codex-cli 0.46.0", "0.46.0"},
        {"tool v1.2.3,", "v1.2.3"},
        {"1.0.3 (Claude Code)", "1.0.3"},
        {"released 2025-01-15", "2025-01-15"},
        {"1 1.x version-2.0 1-beta", "1 1.x version-2.0 1-beta"},
        {"build abc", "build abc"},
        {"", std::nullopt},
        {"\n" + std::string(81, 'x') + "\nsecond line", "second line"},
        {"v" + std::string(90, '1') + ".0", "v" + std::string(79, '1')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_cli_version(c.output), c.version) << c.output;
}

TEST(CliOutput, DropsEscapesAndControlsAndIsBounded)
{
    // Colour sequences, the tab, the two-character escape, DEL and the two-byte control c2 85 all
    // vanish, while CR and LF stay and the outer blanks are trimmed. The literal is split before
    // "c" because that letter would otherwise be read as a further hex digit of the escape.
    EXPECT_EQ(clean_cli_output("  \x1b[32m--json\x1b[0m\tx\x1b"
                               "c\r\n\x7f\xc2\x85y  "),
              "--jsonx\r\ny");
    // Longer output is cut to 64 KiB, which is 65,536 bytes.
    EXPECT_EQ(clean_cli_output(std::string(70'000, 'a')).size(), 65'536u);
}

TEST(CliInterface, FindsEntriesAmongTheHelpTokens)
{
    std::vector<std::string_view> entries{"--json", "--output-format", "--model", "run", "amp.dangerouslyAllowAll"};
    // Brackets, "=", "<", a comma and a final full stop all end a token, yet the dot inside
    // "amp.dangerouslyAllowAll" belongs to it.
    EXPECT_TRUE(missing_interface_entries("[--json] --output-format=FORMAT --model<NAME> run, amp.dangerouslyAllowAll.",
                                          entries)
                    .empty());
    // Only whole tokens in the same case match: "--jsonl" is not "--json", "--Model" is not
    // "--model" and "running" is not "run". The missing entries come back in the order in which
    // they were asked for.
    EXPECT_EQ(missing_interface_entries("--jsonl --Model running --output-format", entries),
              (std::vector<std::string>{"--json", "--model", "run", "amp.dangerouslyAllowAll"}));
}

TEST(AgentDiagnostic, ChoosesCompatibilityAndSentencesBySupport)
{
    const auto& claude = agent_cli_adapter(AgentKind::claude);
    const auto& pi = agent_cli_adapter(AgentKind::pi);
    // The time is passed in, which lets the serialized diagnostic be compared as fixed text.
    const std::string at = "2026-03-04T05:06:07.089Z";
    std::string full_claude = "-p --output-format --permission-mode";

    // After the time come whether the program was found, its version output and its help output.
    auto missing = diagnose_agent(claude, at, false, std::nullopt, std::nullopt);
    EXPECT_EQ(boost::json::serialize(record::write(missing)),
              R"({"agent":"claude","checkedAt":"2026-03-04T05:06:07.089Z","compatibility":"missing",)"
              R"("detail":"Claude Code is not installed or could not be resolved on PATH.","hibernatedBytes":0,)"
              R"("hibernatedRuns":0,"remediation":"Install Claude Code, then refresh diagnostics.","version":null})");

    auto ready = diagnose_agent(claude, at, true, std::string("2.0.1 (Claude Code)\n"), full_claude);
    EXPECT_EQ(ready.compatibility, AgentCompatibility::ready);
    EXPECT_EQ(ready.version, "2.0.1");
    EXPECT_EQ(ready.detail, "Claude Code exposes the non-interactive interface required by Quillmarrow.");
    EXPECT_FALSE(ready.remediation);

    // Help output that holds only a line break counts as no help. Nothing can be concluded from
    // it, so the answer is unknown and not incompatible.
    auto uninspectable = diagnose_agent(claude, at, true, std::nullopt, std::string("\n"));
    EXPECT_EQ(uninspectable.compatibility, AgentCompatibility::unknown);
    EXPECT_EQ(uninspectable.detail,
              "Claude Code was detected, but its non-interactive interface could not be inspected.");
    EXPECT_FALSE(uninspectable.version);

    // Here there is help text, and two required entries are absent from it, which is enough to
    // call the program incompatible; both are named in the sentence.
    auto old = diagnose_agent(claude, at, true, std::nullopt, std::string("-p"));
    EXPECT_EQ(old.compatibility, AgentCompatibility::incompatible);
    EXPECT_EQ(old.detail, "Claude Code is missing Quillmarrow interface entries: --output-format, --permission-mode.");
    EXPECT_EQ(old.remediation,
              "Update Claude Code, then run diagnostics again. Custom terminal profiles remain available meanwhile.");

    // All required entries are present, which makes Claude ready, but Pi stays at unknown because
    // its adapter is only conditionally supported.
    auto conditional = diagnose_agent(pi, at, true, std::nullopt, std::string("--mode --print --session"));
    EXPECT_EQ(conditional.compatibility, AgentCompatibility::unknown);
    EXPECT_EQ(conditional.detail,
              "Pi exposes the required interface, but this adapter is conditionally supported; diagnostics cannot "
              "establish the profile/protocol bundle required by Quillmarrow.");
    auto partial = diagnose_agent(pi, at, true, std::nullopt, std::string("--mode"));
    EXPECT_EQ(partial.detail,
              "Pi is conditionally supported; required Quillmarrow interface entries are missing: --print, --session.");
    EXPECT_EQ(partial.remediation, "Install and verify the documented Quillmarrow profile/protocol for Pi; keep this "
                                   "adapter out of automated runs until it is confirmed.");
}

TEST(AgentDiagnostics, ProbesInstalledProgramsOnly)
{
    FakeAgents agents;
    agents.install("codex");
    agents.install("droid");
    // Prepared answers are stored per program and probe.
    agents.answer("codex.version", "codex-cli 0.46.0");
    agents.answer("codex.help", "Usage: codex exec [--json]");
    agents.answer("droid.version", "\x1b[1mdroid\x1b[0m 1.4.0");
    // droid has no help file: its help probe fails with status 3 and no text.

    auto diagnostics = diagnose_agent_clis();
    ASSERT_TRUE(diagnostics);
    ASSERT_EQ(diagnostics->size(), 15u);
    const auto& codex = (*diagnostics)[0];
    EXPECT_EQ(codex.compatibility, AgentCompatibility::ready);
    EXPECT_EQ(codex.version, "0.46.0");
    const auto& droid = (*diagnostics)[8];
    EXPECT_EQ(droid.agent, AgentKind::droid);
    // The two probes are judged separately: the failed help probe leaves the compatibility
    // unknown, while the version is still read from the other probe, with its escape codes
    // removed.
    EXPECT_EQ(droid.compatibility, AgentCompatibility::unknown);
    EXPECT_EQ(droid.version, "1.4.0");
    for (const auto& diagnostic : *diagnostics) {
        // One time is used for the whole run, so every entry carries the same value.
        EXPECT_EQ(diagnostic.checked_at, codex.checked_at);
        if (diagnostic.agent != AgentKind::codex && diagnostic.agent != AgentKind::droid) {
            EXPECT_EQ(diagnostic.compatibility, AgentCompatibility::missing);
        }
    }
    // Each installed program is started exactly twice, first for its version and then for its
    // help, and droid's failing help probe is not repeated.
    EXPECT_EQ(agents.starts("codex"), "--version\nexec --help\n");
    EXPECT_EQ(agents.starts("droid"), "--version\nexec --help\n");
}

}  // namespace
}  // namespace qm

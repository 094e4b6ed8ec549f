/*
 * Checks the generated application context and the rules that work with it. is_command_allowed()
 * weighs a caller against the allowed and denied grants of an Authority, matching webview labels
 * by pattern. The updater overrides are applied one after another to the same context, so each
 * step builds on the one before. Version parsing and glob matching are run over small tables of
 * their own.
 */
#include "platform/shell/app_context.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::shell {
namespace {

TEST(GeneratedContext, HoldsTheConfigurationOfThisBuild)
{
    auto context = generated_context();
    ASSERT_TRUE(context) << context.error();
    const auto& config = context->config;
    EXPECT_EQ(config.identifier, "com.quillmarrow.desktop");
    EXPECT_EQ(config.product_name, "Quillmarrow");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.dev_url, "http://127.0.0.1:1420/");

    ASSERT_EQ(config.windows.size(), 1u);
    const auto* main = config.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->create);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1600);
    EXPECT_EQ(main->height, 1080);
    EXPECT_EQ(main->min_width, 1080);
    EXPECT_EQ(main->min_height, 700);
    EXPECT_EQ(main->title, "Quillmarrow");
    EXPECT_TRUE(main->center);
    EXPECT_EQ(main->background_color, (Rgba{26, 26, 26, 255}));
    // An unknown label gives null. The dictation webview is granted commands in the next test, yet
    // it has no window entry here.
    EXPECT_EQ(config.window("dictation"), nullptr);

    ASSERT_TRUE(config.security.csp);
    // The count catches a directive that is added or dropped, since only two of them are compared
    // by text.
    EXPECT_EQ(config.security.csp->size(), 12u);
    EXPECT_EQ(config.security.csp->at("connect-src"),
              "'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* http://127.0.0.1:* "
              "ws://127.0.0.1:*");
    EXPECT_EQ(config.security.csp->at("style-src"), "'self' 'unsafe-inline'");
    EXPECT_EQ(config.security.dev_csp, config.security.csp);
    EXPECT_TRUE(config.security.csp_modification_exempt.empty());
    EXPECT_TRUE(config.security.headers.empty());
    EXPECT_EQ(config.security.capabilities, std::vector<std::string>{"main-window"});

    const auto& updater = config.plugins.at("updater").as_object();
    ASSERT_EQ(updater.at("endpoints").as_array().size(), 1u);
    // Only the end of the address is fixed. The names in double braces are placeholders and must
    // still be unfilled here.
    EXPECT_TRUE(std::string_view(updater.at("endpoints").as_array()[0].as_string())
                    .ends_with("/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_TRUE(updater.at("pubkey").is_string());

    EXPECT_EQ(context->package.name, "Quillmarrow");
    EXPECT_EQ(context->package.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(context->package.package_name, "quillmarrow-desktop");
    // Compares addresses: the context points at the embedded table and holds no copy of it.
    EXPECT_EQ(context->assets, &embedded_assets());
}

TEST(GeneratedContext, GrantsItsCommandsToMainAndDictationOnly)
{
    auto context = generated_context();
    ASSERT_TRUE(context);
    // The table below tries six granted commands, so this count catches a grant that it does not
    // try.
    EXPECT_EQ(context->authority.allowed.size(), 9u);
    EXPECT_TRUE(context->authority.denied.empty());

    struct Case {
        std::string_view command;
        std::string_view webview;
        ExecutionContext where;
        bool allowed;
    };
    // Command, webview label and local origin must all fit. run_rows passes for main, but fails
    // for dictation and for main when the caller is remote. "Main" fails because labels are
    // compared with their case.
    const Case cases[] = {
        {"plugin:window|start_dragging", "main", ExecutionContext::Local, true},
        {"plugin:event|listen", "dictation", ExecutionContext::Local, true},
        {"plugin:event|emit_to", "main", ExecutionContext::Local, true},
        {"plugin:event|unlisten", "dictation", ExecutionContext::Local, true},
        {"plugin:window|toggle_maximize", "main", ExecutionContext::Local, true},
        {"plugin:document|run_rows", "main", ExecutionContext::Local, true},
        {"plugin:document|run_rows", "dictation", ExecutionContext::Local, false},
        {"plugin:document|run_rows", "main", ExecutionContext::Remote, false},
        {"plugin:event|emit", "main", ExecutionContext::Local, false},
        {"plugin:event|listen", "preview-1", ExecutionContext::Local, false},
        {"plugin:event|listen", "Main", ExecutionContext::Local, false},
        {"plugin:event|listen", "main", ExecutionContext::Remote, false},
        {"plugin:dialog|message", "main", ExecutionContext::Local, false},
        {"plugin:opener|open_url", "main", ExecutionContext::Local, false},
        {"plugin:updater|check", "main", ExecutionContext::Local, false},
        {"phase_five_snapshot", "main", ExecutionContext::Local, false},
    };
    for (const auto& c : cases) {
        // The address and the third field are the same in every row, so callers differ only in
        // `where` and the webview label. preview-1 is refused although the third field says
        // "main".
        Caller caller{c.where, "https://example.com/", "main", std::string(c.webview)};
        EXPECT_EQ(is_command_allowed(context->authority, c.command, caller), c.allowed)
            << c.command << " from " << c.webview;
    }
}

TEST(Authority, DeniedGrantWins)
{
    // The same grant goes into both maps, so the second answer can only come from the denied side.
    // Its pattern ma* fits the webview label main, not the third field, w.
    Grant main_only;
    main_only.webview_patterns = {"ma*"};
    Authority authority;
    authority.allowed["plugin:x|y"] = {main_only};
    Caller caller{ExecutionContext::Local, "", "w", "main"};
    EXPECT_TRUE(is_command_allowed(authority, "plugin:x|y", caller));
    authority.denied["plugin:x|y"] = {main_only};
    EXPECT_FALSE(is_command_allowed(authority, "plugin:x|y", caller));
}

TEST(UpdaterOverrides, ReplaceEndpointAndKeyWhenGiven)
{
    auto context = generated_context();
    ASSERT_TRUE(context);
    // auto copies the JSON value, so the key stays comparable after the context is changed.
    auto original_key = context->config.plugins.at("updater").at("pubkey");
    // One endpoint replaces the whole array, and nullopt leaves the key alone.
    apply_updater_overrides(*context, "https://updates.example.test/{{target}}", std::nullopt);
    // A reference into the context, so it shows the later overrides without a new lookup.
    const auto& updater = context->config.plugins.at("updater");
    EXPECT_EQ(boost::json::serialize(updater.at("endpoints")), R"(["https://updates.example.test/{{target}}"])");
    EXPECT_EQ(updater.at("pubkey"), original_key);

    // An empty string counts as not given, like nullopt: the endpoint of the first call stays
    // while the key changes.
    apply_updater_overrides(*context, "", "a2V5");
    EXPECT_EQ(boost::json::serialize(updater.at("endpoints")), R"(["https://updates.example.test/{{target}}"])");
    EXPECT_EQ(updater.at("pubkey"), "a2V5");

    ::setenv("QUILLMARROW_UPDATE_ENDPOINT", "https://deploy.example.test/u", 1);
    ::setenv("QUILLMARROW_UPDATE_PUBKEY", "", 1);
    // The same rule holds for the environment: the endpoint is replaced, and the empty key
    // variable leaves "a2V5" in place.
    apply_updater_overrides_from_environment(*context);
    ::unsetenv("QUILLMARROW_UPDATE_ENDPOINT");
    ::unsetenv("QUILLMARROW_UPDATE_PUBKEY");
    EXPECT_EQ(boost::json::serialize(updater.at("endpoints")), R"(["https://deploy.example.test/u"])");
    EXPECT_EQ(updater.at("pubkey"), "a2V5");
}

TEST(SemanticVersion, ParsesStrictly)
{
    struct Case {
        std::string_view text;
        std::optional<SemanticVersion> expected;
    };
    // The largest uint64 is accepted and the number after it is refused instead of wrapping to 0.
    // A leading zero is refused in a core number (01.2.3) and in a numeric pre-release part
    // (1.2.3-01), but allowed in build metadata (build.05). Nothing after - or + is an error too.
    const Case cases[] = {
        {"0.1.0", SemanticVersion{0, 1, 0, "", ""}},
        {"1.22.333-alpha.1+build.05", SemanticVersion{1, 22, 333, "alpha.1", "build.05"}},
        {"18446744073709551615.0.0", SemanticVersion{UINT64_MAX, 0, 0, "", ""}},
        {"18446744073709551616.0.0", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-01", std::nullopt},
        {"1.2.3+", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semantic_version(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), "invalid semantic version `" + std::string(c.text) + "`");
        }
    }
}

TEST(GlobMatches, StarsAndQuestionMarks)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    // The pattern has to cover the whole text: a*c fails on abcbd because bd is left over after
    // the c. A star may match nothing, as * does on the empty text, while a question mark takes
    // exactly one character, so ma?n fails on man.
    const Case cases[] = {
        {"main", "main", true}, {"main", "main2", false}, {"m*", "main", true},
        {"*", "", true},        {"ma?n", "main", true},   {"ma?n", "man", false},
        {"*-*", "a-b-c", true}, {"a*c", "abcbd", false},  {"dictation", "main", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace qm::shell

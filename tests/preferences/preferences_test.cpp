/*
 * Checks the runtime preferences from reading through to storage, mostly with tables of cases that
 * each apply a small JSON edit to a known document. Two ways in are kept apart: the record reader,
 * which ignores unlisted keys and fills in absent optionals, and the update reader, which wants
 * exact keys and list limits. Stored preferences are laid over the defaults and then read as a
 * record, so a partial document is completed and a bad one gives way to the defaults. An accepted
 * update is normalised, written to the runtime meta table as compact text with a separate
 * keep-running flag, and read back through the same overlay. The tests that need a database use
 * the store fixture; the others work on values alone.
 */
#include "preferences/preferences.h"
#include "preferences/preferences_record.h"
#include "preferences/preferences_update.h"
#include "storage/runtime_meta.h"

#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace json = boost::json;

// The defaults as the tables give them, members sorted by key at every depth.
constexpr const char* DEFAULTS_TEXT =
    R"({"agentBudgets":[],"blackbox":{"excludedWorkspaceIds":[],"recordFilePaths":true,"recordPrompts":true,)"
    R"("recordStructuredPayloads":true,"retentionDays":null},"keepInactiveWorkspacesRunning":true,)"
    R"("modelProviders":[],"notifications":{"enabled":true,"needsInput":true,"taskCompleted":true,)"
    R"("taskFailed":true},"resourceManager":{"enabled":true,"showCpu":true,"showMemory":true,)"
    R"("showTerminals":true},"terminal":{"cursorBlink":true,"cursorStyle":"block","customProfiles":[],)"
    R"("customTheme":{"background":"#10151c","black":"#10151c","blue":"#5ca9e6","brightBlack":"#677584",)"
    R"("brightBlue":"#86c5f4","brightCyan":"#8be0db","brightGreen":"#9ce3b1","brightMagenta":"#dda7ec",)"
    R"("brightRed":"#f39898","brightWhite":"#ffffff","brightYellow":"#f2dc8c","cursor":"#79e2bb",)"
    R"("cyan":"#6fc7c0","foreground":"#dce5ef","green":"#72cc90","magenta":"#c986e8","red":"#e97878",)"
    R"("selectionBackground":"#315747","white":"#dce5ef","yellow":"#d9c766"},"defaultProfileId":"zsh",)"
    R"("fontFamily":"Cascadia Mono, Consolas, monospace","fontSize":14,"lineHeight":1.0,)"
    R"("osc52ClipboardWrite":false,"quickCommands":[],"scrollback":10000,"themeId":"quillmarrow",)"
    R"("useWebgl":true},"usageLimits":{"displayMode":"remaining","providers":[{"enabled":true,)"
    R"("provider":"codex","windows":["session","weekly"]},{"enabled":true,"provider":"claude",)"
    R"("windows":["session","weekly"]}]}})";

using PreferencesStore = testing::StoreTest;
using Edit = std::function<void(json::value&)>;

// Sets the member or element that a JSON pointer names; its parent must exist.
Edit set(std::string pointer, std::string json_text)
{
    // The last slash splits the pointer into parent and token: "/terminal/fontSize" gives the
    // parent "/terminal" and the token "fontSize". A pointer such as "/theme" has its only slash
    // at 0, so the document itself is the parent. The token is used as it stands, without decoding
    // the pointer escapes ~0 and ~1.
    return [pointer = std::move(pointer), json_text = std::move(json_text)](json::value& document) {
        auto slash = pointer.rfind('/');
        auto& parent = slash == 0 ? document : document.at_pointer(pointer.substr(0, slash));
        auto token = pointer.substr(slash + 1);
        // Parsing on each call leaves the captured text intact, so one Edit can be applied to
        // several documents. It also keeps the number kinds the cases depend on: "2" becomes an
        // integer, "1e2" a double, and 9223372036854775808 an unsigned integer.
        auto value = json::parse(json_text);
        // An array element is replaced and never appended, because at() refuses an index past the
        // end. An object member is added when it is absent, which is how the cases bring in
        // unknown keys.
        if (parent.is_array())
            parent.as_array().at(std::stoul(token)) = std::move(value);
        else
            parent.as_object()[token] = std::move(value);
    };
}

// Removes an object member; the parent must exist and be an object, since array elements are not
// handled. A key that is not there is passed over silently, so a misspelt pointer leaves the
// document unchanged and shows up only as a case with the wrong outcome.
Edit erase(std::string pointer)
{
    return [pointer = std::move(pointer)](json::value& document) {
        auto slash = pointer.rfind('/');
        auto& parent = slash == 0 ? document : document.at_pointer(pointer.substr(0, slash));
        parent.as_object().erase(pointer.substr(slash + 1));
    };
}

// Applies a before b, and the order matters when b works on what a put there: one case sets a
// whole provider list and then erases modelPrefix from its first entry.
Edit both(Edit a, Edit b)
{
    return [a = std::move(a), b = std::move(b)](json::value& document) {
        a(document);
        b(document);
    };
}

// Takes the document by value, so an edit changes a copy and cannot leak from one case into the
// next.
json::value edited(json::value document, const Edit& edit)
{
    edit(document);
    return document;
}

// Comparing text makes member order and number spelling count, which comparing JSON values would
// not. Boost's own serializer would write the default line height as 1E0, whereas DEFAULTS_TEXT
// has 1.0.
std::string text(const json::value& value) { return to_compact_json_text(value); }

// Repeats one element verbatim, and gives "[]" for a count of 0. The copies share their ids, so a
// long list that is accepted also shows that repeated ids are no ground for refusal.
std::string repeat_array(const std::string& element, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + element;
    return out + "]";
}

// The defaults with one entry in every list, as the user interface sends it.
json::value full_document()
{
    // The default lists for budgets, models, profiles and quick commands are empty, so pointers
    // like "/modelProviders/0/models/0/capabilities" resolve only in this document. Optional
    // members are written out as null because the update reader requires their keys. The
    // environment has B before A on purpose: a later test looks for them sorted in the stored
    // text.
    auto document = default_runtime_preferences();
    set("/agentBudgets", R"([{"agent":"codex","enabled":true,"maxRuns":5,"maxTokens":null,"period":"day"}])")(document);
    set("/modelProviders",
        R"([{"apiKeyEnvironment":null,"baseUrl":"http://127.0.0.1:11434","enabled":true,"id":"local",)"
        R"("kind":"ollama","modelPrefix":"ollama/","models":[{"capabilities":["chat"],"contextWindow":8192,)"
        R"("enabled":true,"id":"m","name":"M"}],"name":"Local"}])")(document);
    set("/terminal/customProfiles",
        R"([{"args":["-l"],"command":"bash","environment":{"B":"2","A":"1"},"icon":"linux","id":"p","name":"P"}])")(
        document);
    set("/terminal/quickCommands",
        R"([{"command":"ls","id":"q","mode":"run","name":"List","shortcut":null,"workspaceId":null}])")(document);
    return document;
}

// ---- the record and its sections ----

TEST(RuntimePreferencesRecord, TheDefaultsAreTheDocumentOfTheTables)
{
    // The defaults are reached in three ways that have to agree: the default document, the overlay
    // with nothing stored, and the record read from the text. Changing a default therefore means
    // changing DEFAULTS_TEXT as well.
    EXPECT_EQ(text(default_runtime_preferences()), DEFAULTS_TEXT);
    EXPECT_EQ(text(effective_runtime_preferences(std::nullopt)), DEFAULTS_TEXT);
    auto record = deserialize_runtime_preferences(json::parse(DEFAULTS_TEXT));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(*record, default_runtime_preferences_record());
}

// Pins down what the record reader accepts and the wording it refuses with. It is the lenient
// side: extra keys pass, optional members may be left out, and sections may come as arrays in
// declared order. Ranges and list lengths are not its concern, so a font size of -3 reads here and
// is left to the update reader.
TEST(RuntimePreferencesRecord, ReadsAndRefusesMembersByTheirTypes)
{
    struct Case {
        const char* name;
        Edit edit;
        const char* error;  // empty: the document reads
    };
    // These three texts carry the less usual forms that must still read: a capability listed
    // twice, a provider without apiKeyEnvironment, and a budget without maxTokens whose period is
    // an object with one key and a null value instead of a plain string.
    const std::string model =
        R"({"capabilities":["chat","chat"],"contextWindow":null,"enabled":true,"id":"m","name":"M"})";
    const std::string provider = R"({"baseUrl":"u","enabled":true,"id":"p","kind":"openai-compatible",)"
                                 R"("modelPrefix":"","models":[)" +
                                 model + R"(],"name":"P"})";
    const std::string budget = R"({"agent":"command-code","enabled":true,"maxRuns":5,"period":{"month":null}})";
    // The integer cases separate three failures. 14.5, 5.0 and 1e3 are refused as floating point
    // even where the value is whole; text is the wrong type; and 9223372036854775808 is an integer
    // but one above the signed 64-bit maximum, so it is an invalid value and not an invalid type.
    // An integer where a fraction is expected, such as a line height of 2, is accepted.
    const Case cases[] = {
        {"an unlisted top-level key", set("/theme", R"("dark")"), ""},
        {"usageLimits missing", erase("/usageLimits"), "missing field `usageLimits`"},
        {"keep-running as text", set("/keepInactiveWorkspacesRunning", R"("true")"), "invalid type"},
        {"keep-running null", set("/keepInactiveWorkspacesRunning", "null"), "invalid type"},
        {"an extra terminal key", set("/terminal/extra", "1"), ""},
        {"scrollback missing", erase("/terminal/scrollback"), "missing field `scrollback`"},
        {"cursor style underline", set("/terminal/cursorStyle", R"("underline")"), ""},
        {"cursor style capitalised", set("/terminal/cursorStyle", R"("Underline")"), "unknown variant `Underline`"},
        {"cursor style tagged", set("/terminal/cursorStyle", R"({"bar":null})"), ""},
        {"cursor style tagged with a value", set("/terminal/cursorStyle", R"({"bar":1})"), "invalid type"},
        {"cursor style tagged twice", set("/terminal/cursorStyle", R"({"bar":null,"block":null})"), "invalid type"},
        {"a theme outside the list", set("/terminal/themeId", R"("solarized")"), "unknown variant `solarized`"},
        {"a negative font size", set("/terminal/fontSize", "-3"), ""},
        {"a fractional font size", set("/terminal/fontSize", "14.5"), "invalid type: floating point"},
        {"an exponent font size", set("/terminal/fontSize", "1e2"), "invalid type: floating point"},
        {"an integer line height", set("/terminal/lineHeight", "2"), ""},
        {"a quick command without optionals",
         set("/terminal/quickCommands", R"([{"command":"ls","id":"q","mode":"insert","name":"n"}])"), ""},
        {"a quick command mode outside the list",
         set("/terminal/quickCommands", R"([{"command":"ls","id":"q","mode":"paste","name":"n"}])"),
         "unknown variant `paste`, expected `insert` or `run`"},
        {"a profile without environment",
         set("/terminal/customProfiles", R"([{"args":[],"command":"c","icon":"robot","id":"p","name":"n"}])"),
         "missing field `environment`"},
        {"an environment value that is a number",
         set("/terminal/customProfiles",
             R"([{"args":[],"command":"c","environment":{"A":1},"icon":"git","id":"p","name":"n"}])"),
         "invalid type: integer `1`, expected a string"},
        {"a usage provider outside the list", set("/usageLimits/providers/0/provider", R"("gemini")"),
         "unknown variant `gemini`"},
        {"an empty windows list", set("/usageLimits/providers/0/windows", "[]"), ""},
        {"weekly twice", set("/usageLimits/providers/0/windows", R"(["weekly","weekly"])"), ""},
        {"usage limits by position", set("/usageLimits", R"(["remaining",[]])"), ""},
        {"usage limits one short", set("/usageLimits", R"(["remaining"])"), "invalid length 1"},
        {"notifications with sound", set("/notifications/sound", "true"), ""},
        {"resources without showTerminals", erase("/resourceManager/showTerminals"), "missing field `showTerminals`"},
        {"notifications by position", set("/notifications", "[true,false,true,false]"), ""},
        {"notifications one short", set("/notifications", "[true,false,true]"),
         "invalid length 3, expected struct NotificationPreferences with 4 elements"},
        {"notifications as a string", set("/notifications", R"("on")"), "expected struct NotificationPreferences"},
        {"budgets with every optional form", set("/agentBudgets", "[" + budget + "]"), ""},
        {"maxRuns -1 and 0",
         set("/agentBudgets", R"([{"agent":"pi","enabled":true,"maxRuns":-1,"maxTokens":0,"period":"day"}])"), ""},
        {"maxRuns 5.0", set("/agentBudgets", R"([{"agent":"pi","enabled":true,"maxRuns":5.0,"period":"day"}])"),
         "invalid type: floating point"},
        {"maxRuns 1e3", set("/agentBudgets", R"([{"agent":"pi","enabled":true,"maxRuns":1e3,"period":"day"}])"),
         "invalid type: floating point"},
        {"maxRuns 2^63",
         set("/agentBudgets", R"([{"agent":"pi","enabled":true,"maxRuns":9223372036854775808,"period":"day"}])"),
         "invalid value: integer `9223372036854775808`"},
        {"a period tagged with a value",
         set("/agentBudgets", R"([{"agent":"pi","enabled":true,"period":{"month":1}}])"), "invalid type"},
        {"an agent outside the list", set("/agentBudgets", R"([{"agent":"vim","enabled":true,"period":"day"}])"),
         "unknown variant `vim`"},
        {"a provider with its optional left out", set("/modelProviders", "[" + provider + "]"), ""},
        {"a provider without modelPrefix",
         both(set("/modelProviders", "[" + provider + "]"), erase("/modelProviders/0/modelPrefix")),
         "missing field `modelPrefix`"},
        {"colour names and empty colours",
         both(set("/terminal/customTheme/red", R"("red")"), set("/terminal/customTheme/blue", R"("")")), ""},
        {"a theme without brightWhite", erase("/terminal/customTheme/brightWhite"), "missing field `brightWhite`"},
        {"a blackbox retention", set("/blackbox/retentionDays", "30"), ""},
        {"excluded ids as a string", set("/blackbox/excludedWorkspaceIds", R"("w")"), "expected a sequence"},
        // The timeline section is refused by the record name the interface knows.
        {"blackbox one short", set("/blackbox", "[[],true,true,true]"),
         "invalid length 4, expected struct BlackboxPreferences with 5 elements"},
    };
    for (const auto& c : cases) {
        auto read = deserialize_runtime_preferences(edited(default_runtime_preferences(), c.edit));
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error();
        } else {
            // Has to be an ASSERT: the next line asks for the error, which exists only when
            // reading failed. The price is that the first document read by mistake ends the test
            // and the remaining cases do not run.
            ASSERT_FALSE(read) << c.name;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }

    // Kept apart from the table above because these pointers go into the first provider and its
    // first model, which the default document does not have.
    const Case kind_and_capability_cases[] = {
        {"openai capitalised", set("/modelProviders/0/kind", R"("OpenAI-Compatible")"),
         "unknown variant `OpenAI-Compatible`, expected `ollama` or `openai-compatible`"},
        {"openai alone", set("/modelProviders/0/kind", R"("openai")"), "expected `ollama` or `openai-compatible`"},
        {"a capability in capitals", set("/modelProviders/0/models/0/capabilities", R"(["Chat"])"),
         "unknown variant `Chat`"},
    };
    for (const auto& c : kind_and_capability_cases) {
        auto read = deserialize_runtime_preferences(edited(full_document(), c.edit));
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
    }
}

// Covers the whole document written as an array of section values. The object form ignores a key
// it does not know, but here position is the only thing that identifies a section, so seven or
// nine members are refused instead of being guessed at.
TEST(RuntimePreferencesRecord, TheArrayFormNeedsExactlyEightMembers)
{
    auto object = full_document().as_object();
    // Boost objects iterate in insertion order, and set() replaces existing members in place, so
    // the values come out in the order of DEFAULTS_TEXT, from agentBudgets to usageLimits. That
    // has to match the order in which the reader takes the positions.
    json::array members;
    for (auto& member : object)
        members.push_back(member.value());
    auto by_position = deserialize_runtime_preferences(members);
    ASSERT_TRUE(by_position) << by_position.error();
    EXPECT_EQ(*by_position, *deserialize_runtime_preferences(full_document()));

    auto short_array = members;
    short_array.pop_back();
    EXPECT_FALSE(deserialize_runtime_preferences(short_array));
    auto long_array = members;
    long_array.push_back(true);
    EXPECT_FALSE(deserialize_runtime_preferences(long_array));
}

// The record has two written forms with different orders: the text for storage follows the
// declared order, while the JSON value is sorted by key. Both drop unknown keys and write absent
// optionals as null, and both must read back to the same record.
TEST(RuntimePreferencesRecord, WrittenFormsKeepTheirOrdersAndDropUnknownKeys)
{
    // Plants what should change on the way through: an unknown key at the top and, below, one
    // inside a section, plus a quick command without its two optional members. 1.25 is exact in
    // binary, so its spelling in the text is certain.
    auto document = edited(full_document(), both(set("/theme", "1"), set("/terminal/lineHeight", "1.25")));
    set("/notifications/sound", "true")(document);
    set("/terminal/quickCommands/0", R"({"command":"ls","id":"q","mode":"run","name":"List"})")(document);
    auto record = deserialize_runtime_preferences(document);
    ASSERT_TRUE(record) << record.error();

    auto stored = runtime_preferences_to_text(*record);
    // The closing quote is part of the search so that it finds the planted key alone. Without it
    // "themeId" would match, while "customTheme" differs by its capital T.
    EXPECT_EQ(stored.find("theme\""), std::string::npos);
    EXPECT_EQ(stored.find("sound"), std::string::npos);
    EXPECT_NE(stored.find(R"("lineHeight":1.25,)"), std::string::npos);
    EXPECT_NE(stored.find(R"("shortcut":null,"workspaceId":null)"), std::string::npos);
    EXPECT_NE(stored.find(R"("environment":{"A":"1","B":"2"})"), std::string::npos);
    EXPECT_NE(stored.find(R"("apiKeyEnvironment":null)"), std::string::npos);
    // Works as a test for compactness because no string in this document has a colon followed by a
    // space. Adding such a value to full_document() would make it fail for the wrong reason.
    EXPECT_EQ(stored.find(": "), std::string::npos);
    // rfind with a start position of 0 can match only at the beginning, so this asks whether the
    // text starts with the given prefix.
    EXPECT_EQ(stored.rfind(R"({"agentBudgets":[{"agent":"codex",)", 0), 0u);
    // Declared order: the theme comes before the profiles, colours in table order.
    EXPECT_LT(stored.find("\"customTheme\":{\"background\":\"#10151c\",\"foreground\""),
              stored.find("\"customProfiles\""));

    // Collects the keys in iteration order to check the sorting, because Boost compares objects
    // without regard to member order. The terminal section shows the difference from the text
    // form: here customProfiles comes before customTheme, there it comes after.
    auto value = runtime_preferences_to_value(*record);
    std::vector<std::string> top;
    for (const auto& member : value.as_object())
        top.emplace_back(member.key());
    EXPECT_EQ(top,
              (std::vector<std::string>{"agentBudgets", "blackbox", "keepInactiveWorkspacesRunning", "modelProviders",
                                        "notifications", "resourceManager", "terminal", "usageLimits"}));
    std::vector<std::string> terminal;
    for (const auto& member : value.at("terminal").as_object())
        terminal.emplace_back(member.key());
    EXPECT_EQ(terminal,
              (std::vector<std::string>{"cursorBlink", "cursorStyle", "customProfiles", "customTheme",
                                        "defaultProfileId", "fontFamily", "fontSize", "lineHeight",
                                        "osc52ClipboardWrite", "quickCommands", "scrollback", "themeId", "useWebgl"}));

    // Both forms read back to the same record.
    EXPECT_EQ(*deserialize_runtime_preferences(json::parse(stored)), *record);
    EXPECT_EQ(*deserialize_runtime_preferences(value), *record);
}

// A whole number keeps its ".0", so the stored line height stays recognisable as a fraction and
// not an integer. A very large value goes to exponent form instead, written 1e20 without a plus
// sign or a decimal part.
TEST(RuntimePreferencesRecord, LineHeightKeepsAFractionInTheText)
{
    auto record = default_runtime_preferences_record();
    EXPECT_NE(runtime_preferences_to_text(record).find(R"("lineHeight":1.0,)"), std::string::npos);
    record.terminal.line_height = 1e20;
    EXPECT_NE(runtime_preferences_to_text(record).find(R"("lineHeight":1e20,)"), std::string::npos);
}

// The section readers can be called without the surrounding document and keep its rules, including
// the array form: ["remaining",[]] fills the display mode and the provider list by position. An
// empty array is refused for the terminal because its members are missing.
TEST(RuntimePreferencesRecord, SectionReadersStandAlone)
{
    auto usage = deserialize_usage_limit_preferences(json::parse(R"(["remaining",[]])"));
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->display_mode, UsageLimitDisplayMode::remaining);
    EXPECT_TRUE(usage->providers.empty());
    auto terminal = deserialize_terminal_settings(default_runtime_preferences().at("terminal"));
    ASSERT_TRUE(terminal) << terminal.error();
    EXPECT_EQ(*terminal, default_runtime_preferences_record().terminal);
    EXPECT_FALSE(deserialize_terminal_settings(json::parse("[]")));
}

// The check is about names and not values, so numbers, null and arrays all pass as members. The
// fourth case has the right number of keys with one name wrong, which a comparison of sizes alone
// would let through; the fifth shows that an array holding the names is not an object with those
// keys.
TEST(RuntimePreferencesRecord, HasExactKeys)
{
    struct Case {
        const char* value;
        bool expected;
    };
    const Case cases[] = {
        {R"({"enabled":1,"showCpu":null,"showMemory":"x","showTerminals":[]})", true},
        {R"({"enabled":1,"showCpu":1,"showMemory":1,"showTerminals":1,"more":1})", false},
        {R"({"enabled":1,"showCpu":1,"showMemory":1})", false},
        {R"({"enabled":1,"showCpu":1,"showMemory":1,"showTerminal":1})", false},
        {R"(["enabled","showCpu","showMemory","showTerminals"])", false},
        {R"("enabled")", false},
        {"null", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_exact_keys(json::parse(c.value), {"enabled", "showCpu", "showMemory", "showTerminals"}),
                  c.expected)
            << c.value;
    EXPECT_TRUE(has_exact_keys(json::parse("{}"), {}));
}

// ---- defaults and effective preferences ----

TEST(EffectivePreferences, OverlayRules)
{
    // The expected result is written as an edit to the defaults, so a case states only what the
    // stored document is meant to change.
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // none: nothing stored
        Edit expected;                      // applied to the defaults
    };
    const Edit unchanged = [](json::value&) {};
    const std::string provider = R"({"baseUrl":"u","enabled":true,"id":"p","kind":"ollama",)"
                                 R"("modelPrefix":"x","models":[],"name":"P"})";
    // The stored document is merged into the defaults and the result is read as one record; if
    // that fails, the defaults stand alone. Several cases therefore pair
    // keepInactiveWorkspacesRunning false with a bad section: were just the bad section dropped,
    // the flag would still be false in the result. Lists are replaced whole and not merged, so a
    // stored provider gets no help from the defaults beyond the null for its absent optional.
    const Case cases[] = {
        {"nothing stored", std::nullopt, unchanged},
        {"an empty object", "{}", unchanged},
        {"an array", "[1,2]", unchanged},
        {"a string", R"("prefs")", unchanged},
        {"one notification", R"({"notifications":{"enabled":false}})", set("/notifications/enabled", "false")},
        {"one colour", R"({"terminal":{"customTheme":{"background":"#000000"}}})",
         set("/terminal/customTheme/background", R"("#000000")")},
        {"an empty array replaces the default array", R"({"usageLimits":{"providers":[]}})",
         set("/usageLimits/providers", "[]")},
        {"retention 30", R"({"blackbox":{"retentionDays":30}})", set("/blackbox/retentionDays", "30")},
        {"retention null", R"({"blackbox":{"retentionDays":null}})", unchanged},
        {"unknown keys dropped at every depth", R"({"theme":"dark","notifications":{"sound":true}})", unchanged},
        {"a section of null discards everything", R"({"keepInactiveWorkspacesRunning":false,"notifications":null})",
         unchanged},
        {"a font size as text discards everything",
         R"({"keepInactiveWorkspacesRunning":false,"terminal":{"fontSize":"14"}})", unchanged},
        {"an object over a boolean discards everything", R"({"keepInactiveWorkspacesRunning":{"a":1}})", unchanged},
        {"a valid scalar", R"({"keepInactiveWorkspacesRunning":false})",
         set("/keepInactiveWorkspacesRunning", "false")},
        {"a provider is normalised", "{\"modelProviders\":[" + provider + "]}",
         set("/modelProviders", R"([{"apiKeyEnvironment":null,"baseUrl":"u","enabled":true,"id":"p",)"
                                R"("kind":"ollama","modelPrefix":"x","models":[],"name":"P"}])")},
        {"a provider without modelPrefix discards everything",
         R"({"modelProviders":[{"baseUrl":"u","enabled":true,"id":"p","kind":"ollama","models":[],"name":"P"}]})",
         unchanged},
        {"a fractional maxRuns discards everything",
         R"({"agentBudgets":[{"agent":"pi","enabled":true,"maxRuns":1.5,"period":"day"}]})", unchanged},
    };
    for (const auto& c : cases) {
        std::optional<json::value> stored;
        if (c.stored)
            stored = json::parse(*c.stored);
        EXPECT_EQ(text(effective_runtime_preferences(stored)), text(edited(default_runtime_preferences(), c.expected)))
            << c.name;
    }
}

// The base decides which keys exist, and the overlay only supplies values. Here a.c becomes [], d
// becomes null and e changes from an object to [3], while z and y are ignored because the base
// lacks them; a.b keeps its 1 because a is an object on both sides and is merged key by key. Types
// are not compared at this stage, so a wrong one is left for the record reader to refuse.
TEST(EffectivePreferences, MergeReplacesNonObjectsAndIgnoresNonObjectSides)
{
    json::value base = json::parse(R"({"a":{"b":1,"c":[1,2]},"d":true,"e":{"f":1}})");
    merge_preference_defaults(base, json::parse(R"({"a":{"c":[],"z":1},"d":null,"e":[3],"y":2})"));
    EXPECT_EQ(json::serialize(base), R"({"a":{"b":1,"c":[]},"d":null,"e":[3]})");

    // When either side is not an object at the top, the base stays as it was. This is why a stored
    // array or string yields the plain defaults.
    json::value array_base = json::parse("[1]");
    merge_preference_defaults(array_base, json::parse(R"({"a":1})"));
    EXPECT_EQ(json::serialize(array_base), "[1]");
    json::value object_base = json::parse(R"({"a":1})");
    merge_preference_defaults(object_base, json::parse("[2]"));
    EXPECT_EQ(json::serialize(object_base), R"({"a":1})");
}

TEST_F(PreferencesStore, EffectivePreferencesFromTheStore)
{
    auto loaded = load_effective_runtime_preferences(*database_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(text(*loaded), DEFAULTS_TEXT);
    EXPECT_TRUE(keeps_inactive_workspaces_running(*loaded));

    // Text that does not parse counts as nothing stored: loading still succeeds and returns the
    // defaults, so damaged preferences do not become an error for the caller.
    ASSERT_TRUE(write_runtime_meta(*database_, runtime_meta_keys::RUNTIME_PREFERENCES, "{not json"));
    EXPECT_EQ(text(*load_effective_runtime_preferences(*database_)), DEFAULTS_TEXT);

    ASSERT_TRUE(write_runtime_meta(*database_, runtime_meta_keys::RUNTIME_PREFERENCES,
                                   R"({"keepInactiveWorkspacesRunning":false})"));
    loaded = load_effective_runtime_preferences(*database_);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(keeps_inactive_workspaces_running(*loaded));
}

// ---- the update ----

TEST(RuntimePreferencesUpdate, RefusesEveryShapeOutsideTheLimits)
{
    // AGENT is a placeholder that budgets() replaces with a different name for each entry, so the
    // case of nine entries rests on nine distinct agents. The list holds ten names, which is the
    // largest count that may be asked for.
    const std::string budget = R"({"agent":"AGENT","enabled":true,"maxRuns":null,"maxTokens":null,"period":"day"})";
    auto budgets = [&](int count) {
        const char* agents[] = {"codex", "claude", "opencode", "gemini", "copilot",
                                "aider", "goose",  "cline",    "amp",    "cursor"};
        std::string out = "[";
        for (int i = 0; i < count; ++i) {
            auto entry = budget;
            entry.replace(entry.find("AGENT"), 5, agents[i]);
            out += (i ? "," : "") + entry;
        }
        return out + "]";
    };
    const std::string model = R"({"capabilities":[],"contextWindow":null,"enabled":true,"id":"m","name":"M"})";
    // Builds a provider with the given number of identical models; a count of 0 gives an empty
    // list, which keeps the cases about the number of providers free of model limits.
    auto provider_with_models = [&](int count) {
        return R"({"apiKeyEnvironment":null,"baseUrl":"u","enabled":true,"id":"p","kind":"ollama",)"
               R"("modelPrefix":"","models":)" +
               repeat_array(model, count) + R"(,"name":"P"})";
    };
    const std::string profile = R"({"args":[],"command":"c","environment":{},"icon":"terminal","id":"p","name":"n"})";
    const std::string quick = R"({"command":"c","id":"q","mode":"run","name":"n","shortcut":null,"workspaceId":null})";
    const std::string usage = R"({"enabled":true,"provider":"codex","windows":[]})";

    struct Case {
        const char* name;
        Edit edit;
        bool accepted;
    };
    // Limits are tested on both sides of the boundary, for example 16 and 17 providers, or 128 and
    // 129 models. They apply to the list as sent, before repeats are removed: three entries for
    // codex are refused although they would collapse into one. Keys that the record reader treats
    // as optional must be present here. References are not followed, so a default profile id that
    // matches no profile is accepted.
    const Case cases[] = {
        {"the full document", [](json::value&) {}, true},
        {"a 14th terminal key", set("/terminal/extra", "1"), false},
        {"no useWebgl", erase("/terminal/useWebgl"), false},
        {"nine budgets", set("/agentBudgets", budgets(9)), true},
        {"ten budgets", set("/agentBudgets", budgets(10)), false},
        {"a budget without maxTokens", erase("/agentBudgets/0/maxTokens"), false},
        {"a budget with an extra key", set("/agentBudgets/0/note", "1"), false},
        {"budgets as an object", set("/agentBudgets", "{}"), false},
        {"a blackbox extra key", set("/blackbox/extra", "1"), false},
        {"excluded ids as text", set("/blackbox/excludedWorkspaceIds", R"("w")"), false},
        {"notifications missing a key", erase("/notifications/taskFailed"), false},
        {"resources with an extra key", set("/resourceManager/showGpu", "true"), false},
        {"usage limits with an extra key", set("/usageLimits/extra", "1"), false},
        {"sixteen providers", set("/modelProviders", repeat_array(provider_with_models(0), 16)), true},
        {"seventeen providers", set("/modelProviders", repeat_array(provider_with_models(0), 17)), false},
        {"128 models", set("/modelProviders", "[" + provider_with_models(128) + "]"), true},
        {"129 models", set("/modelProviders", "[" + provider_with_models(129) + "]"), false},
        {"a provider without apiKeyEnvironment", erase("/modelProviders/0/apiKeyEnvironment"), false},
        {"a model without contextWindow", erase("/modelProviders/0/models/0/contextWindow"), false},
        {"models as an object", set("/modelProviders/0/models", "{}"), false},
        {"providers as null", set("/modelProviders", "null"), false},
        {"32 profiles", set("/terminal/customProfiles", repeat_array(profile, 32)), true},
        {"33 profiles", set("/terminal/customProfiles", repeat_array(profile, 33)), false},
        {"a profile with an extra key", set("/terminal/customProfiles/0/cwd", R"("/")"), false},
        {"a theme of 19 colours", erase("/terminal/customTheme/cursor"), false},
        {"128 quick commands", set("/terminal/quickCommands", repeat_array(quick, 128)), true},
        {"129 quick commands", set("/terminal/quickCommands", repeat_array(quick, 129)), false},
        {"a quick command without shortcut", erase("/terminal/quickCommands/0/shortcut"), false},
        {"three usage providers", set("/usageLimits/providers", repeat_array(usage, 3)), false},
        {"three windows", set("/usageLimits/providers/0/windows", R"(["session","weekly","session"])"), false},
        {"windows as text", set("/usageLimits/providers/0/windows", R"("session")"), false},
        {"a usage provider without windows", erase("/usageLimits/providers/0/windows"), false},
        {"keep-running as the text false", set("/keepInactiveWorkspacesRunning", R"("false")"), false},
        {"a font size as text", set("/terminal/fontSize", R"("14")"), false},
        // The settings form's range holds for the JSON editor too.
        {"the smallest font size", set("/terminal/fontSize", "6"), true},
        {"the largest font size", set("/terminal/fontSize", "48"), true},
        {"a font size below the range", set("/terminal/fontSize", "5"), false},
        {"a font size above the range", set("/terminal/fontSize", "9999"), false},
        {"a cursor style in capitals", set("/terminal/cursorStyle", R"("Block")"), false},
        {"an agent outside the list", set("/agentBudgets/0/agent", R"("vim")"), false},
        {"a capability in capitals", set("/modelProviders/0/models/0/capabilities", R"(["Chat"])"), false},
        {"empty texts and negative numbers",
         both(set("/terminal/fontFamily", R"("")"), set("/terminal/scrollback", "-1")), true},
        {"a default profile that names nothing", set("/terminal/defaultProfileId", R"("nowhere")"), true},
    };
    for (const auto& c : cases) {
        auto update = read_runtime_preferences_update(edited(full_document(), c.edit));
        EXPECT_EQ(update.has_value(), c.accepted) << c.name;
        // Asks for the error only if there is one, so a document accepted by mistake is reported
        // by the line above and the loop goes on. The refusals share one error and do not tell the
        // caller which rule was broken.
        if (!c.accepted && !update) {
            EXPECT_EQ(update.error(), INVALID_DESKTOP_REQUEST) << c.name;
        }
    }
    EXPECT_FALSE(read_runtime_preferences_update(json::parse("[]")));
}

TEST(RuntimePreferencesUpdate, NormalisesThreeLists)
{
    struct Case {
        const char* name;
        Edit edit;
        const char* pointer;
        const char* expected;
    };
    // A later entry for the same agent or provider replaces the earlier one whole but keeps its
    // place: codex with 5 runs, claude, codex with 7 runs becomes codex with 7, then claude.
    // Windows are not joined across entries, so the "weekly" of the replaced claude entry is gone.
    // Workspace ids are compared exactly, which keeps both "a" and "A".
    const Case cases[] = {
        {"one budget per agent in the first position",
         set("/agentBudgets", R"([{"agent":"codex","enabled":true,"maxRuns":5,"maxTokens":null,"period":"day"},)"
                              R"({"agent":"claude","enabled":true,"maxRuns":1,"maxTokens":null,"period":"day"},)"
                              R"({"agent":"codex","enabled":false,"maxRuns":7,"maxTokens":null,"period":"month"}])"),
         "/agentBudgets",
         R"([{"agent":"codex","enabled":false,"maxRuns":7,"maxTokens":null,"period":"month"},)"
         R"({"agent":"claude","enabled":true,"maxRuns":1,"maxTokens":null,"period":"day"}])"},
        {"one entry per usage provider, windows once",
         set("/usageLimits/providers", R"([{"enabled":true,"provider":"claude","windows":["weekly"]},)"
                                       R"({"enabled":false,"provider":"claude","windows":["session","session"]}])"),
         "/usageLimits/providers", R"([{"enabled":false,"provider":"claude","windows":["session"]}])"},
        {"excluded ids once each, case kept", set("/blackbox/excludedWorkspaceIds", R"(["a","b","a","A"])"),
         "/blackbox/excludedWorkspaceIds", R"(["a","b","A"])"},
        {"repeated capabilities stay", set("/modelProviders/0/models/0/capabilities", R"(["chat","chat"])"),
         "/modelProviders/0/models/0/capabilities", R"(["chat","chat"])"},
    };
    for (const auto& c : cases) {
        auto update = read_runtime_preferences_update(edited(full_document(), c.edit));
        ASSERT_TRUE(update) << c.name;
        // The pointer goes into the sorted value form, so the expected texts list their members in
        // key order whatever order the edit used.
        EXPECT_EQ(text(runtime_preferences_to_value(*update).at_pointer(c.pointer)), c.expected) << c.name;
    }
}

TEST_F(PreferencesStore, StoringWritesTheCompactTextAndTheKeepRunningFlag)
{
    // False is chosen because the default is true; a flag that was never written or came from the
    // defaults would not pass.
    auto update = read_runtime_preferences_update(
        edited(full_document(), set("/keepInactiveWorkspacesRunning", "false")));
    ASSERT_TRUE(update);
    ASSERT_TRUE(store_runtime_preferences(*database_, *update));
    auto stored = read_runtime_meta(*database_, runtime_meta_keys::RUNTIME_PREFERENCES);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, runtime_preferences_to_text(*update));
    EXPECT_EQ(read_runtime_meta(*database_, runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING).value(), "false");

    // Stores a second time over existing rows, which shows that both the document and the flag are
    // replaced and that the flag follows the record in both directions.
    update->keep_inactive_workspaces_running = true;
    ASSERT_TRUE(store_runtime_preferences(*database_, *update));
    EXPECT_EQ(read_runtime_meta(*database_, runtime_meta_keys::KEEP_INACTIVE_WORKSPACES_RUNNING).value(), "true");

    // What was stored is what every reader sees.
    auto effective = load_effective_runtime_preferences(*database_);
    ASSERT_TRUE(effective);
    EXPECT_EQ(*effective, runtime_preferences_to_value(*update));
}

TEST_F(PreferencesStore, AStoreFailureIsTheWorkspaceStorageError)
{
    // The trigger aborts the insert of the keep-running flag alone, leaving the document's own row
    // untouched. That makes the second half of the store fail after the first has gone through, so
    // a caller must not take the error to mean that nothing was saved.
    testing::exec(*database_, "CREATE TRIGGER refuse BEFORE INSERT ON runtime_meta "
                              "WHEN NEW.key = 'keep_inactive_workspaces_running' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto update = read_runtime_preferences_update(full_document());
    ASSERT_TRUE(update);
    auto stored = store_runtime_preferences(*database_, *update);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), WORKSPACE_STORAGE_FAILED);
    // The two writes are separate: the document stays.
    EXPECT_TRUE(read_runtime_meta(*database_, runtime_meta_keys::RUNTIME_PREFERENCES).value());
}

TEST(RuntimePreferencesUpdate, MostRecentlyOpenedWorkspace)
{
    struct Row {
        std::string id;
        std::string last_opened_at;
    };
    struct Case {
        std::vector<Row> rows;
        std::optional<std::string> expected;
    };
    // Timestamps are compared as plain text and not parsed. On a tie the later row wins, hence "b"
    // in the third case. In the fourth, "2024-01-01T" beats "2024-01-01" because a longer text is
    // greater than its own prefix. The last needs bytes compared as unsigned: 0xc3 is above "z",
    // but as a signed char it would be negative and "b" would win. No rows give no workspace.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"a", "2024-01-02T00:00:00.000Z"}, {"b", "2024-01-01T00:00:00.000Z"}}, "a"},
        {{{"a", "2024-01-01T00:00:00.000Z"}, {"b", "2024-01-01T00:00:00.000Z"}}, "b"},
        {{{"a", "2024-01-01"}, {"b", "2024-01-01T"}, {"c", "2024"}}, "b"},
        {{{"a", "\xc3\xa9"}, {"b", "z"}}, "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(most_recently_opened_workspace(c.rows), c.expected);
}

}  // namespace
}  // namespace qm

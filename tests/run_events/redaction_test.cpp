#include "run_events/redaction.h"

#include "common/json/json_text.h"
#include "json_helpers.h"
#include "run_events/claude_stream_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using testing::J;
using testing::S;

// Every walker shares one key test, so the same secret-like keys are caught
// whichever agent printed them.
TEST(Redaction, OneKeyTestInEveryWalker)
{
    using Walker = boost::json::value (*)(const boost::json::value&);
    const Walker walkers[] = {&redact_canonical_value, &redact_secret_values, &redact_generic_value,
                              &redact_claude_value, &sanitize_opencode_value};
    const char* secret_keys[] = {"authorization", "Authorization", "x-api-key",     "apiKey",
                                 "cookie",        "Set-Cookie",    "credential",    "private_key",
                                 "token",         "access_token",  "refresh_token", "x_token",
                                 "secret",        "client_secret", "password",      "proxyAuthorization"};
    for (Walker walk : walkers)
        for (const char* key : secret_keys) {
            boost::json::object in{{key, "hunter2"}, {"name", "kept"}};
            auto out = walk(boost::json::value(in));
            EXPECT_EQ(out.at(key), boost::json::value(REDACTED)) << key;
            EXPECT_EQ(out.at("name"), "kept") << key;
        }
}

TEST(Redaction, CountersStayNumbersAndUsageObjectsAreWalked)
{
    auto out = redact_canonical_value(J(R"({
        "inputTokens": 12, "max_tokens": 100, "total_tokens": 5, "cache_read_input_tokens": 3,
        "inputTokensText": "12", "access_token": 3, "token": 5,
        "tokens": {"input": 1, "apiKey": "k"}, "tokenUsage": {"total": {"inputTokens": 4}}})"));
    EXPECT_EQ(S(out), S(J(R"({
        "inputTokens": 12, "max_tokens": 100, "total_tokens": 5, "cache_read_input_tokens": 3,
        "inputTokensText": "[redacted]", "access_token": "[redacted]", "token": "[redacted]",
        "tokens": {"input": 1, "apiKey": "[redacted]"}, "tokenUsage": {"total": {"inputTokens": 4}}})")));
}

TEST(Redaction, StringMarkersAndTokenPrefixes)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: Bearer [redacted]' x"},
        {"token=;rest", "token=;rest"},
        {"the password=", "the password="},
        {"a?access_token=xyz&b=1 next", "a?access_token=[redacted] next"},
        {"export OPENAI_API_KEY=sk-proj-abc123", "export OPENAI_API_KEY=[redacted]"},
        {"key=(sk-abc)", "key=(sk-[redacted])"},
        {"key sk-ant-xyz, more", "key sk-[redacted], more"},
        {"ghp_0123456789abcdef end", "ghp_[redacted] end"},
        {"github_pat_11AA_bb", "github_pat_[redacted]"},
        {"(xoxb-1-2-3)", "(xoxb-[redacted])"},
        {"src/task-list.ts and desk-lamp", "src/task-list.ts and desk-lamp"},
        {"secret=a\xE2\x80\x83tail", "secret=[redacted]\xE2\x80\x83tail"},
        {"nothing here", "nothing here"},
        {"DB_PASSWORD=hunter2 GITHUB_TOKEN=abc npm test", "DB_PASSWORD=[redacted] GITHUB_TOKEN=[redacted] npm test"},
        {"BEARER xyz", "BEARER [redacted]"},
        // AWS access key ids, long-term and temporary; only whole ids count.
        {"aws_access_key_id AKIAIOSFODNN7EXAMPLE done", "aws_access_key_id AKIA[redacted] done"},
        {"(ASIAY34FZKBOKMUTVV7A)", "(ASIA[redacted])"},
        {"AKIAIOSFODNN7EXAMPLEX AKIASHORT xAKIAIOSFODNN7EXAMPLE",
         "AKIAIOSFODNN7EXAMPLEX AKIASHORT xAKIAIOSFODNN7EXAMPLE"},
        // A netrc entry, on one line or over several; prose keeps its words.
        {"machine example.com login me password QMSEC; the password is set",
         "machine example.com login me password [redacted]; the password is set"},
        {"machine h\n  login me\n  password \"QM SEC\"\nmachine g account a password QMSEC2\nthe default password is kept",
         "machine h\n  login me\n  password \"[redacted]\"\nmachine g account a password [redacted]\nthe default password is kept"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secret_text(c.in), c.out) << c.in;
        EXPECT_EQ(has_secret_text(c.in), std::string(c.in) != c.out) << c.in;
    }
    // The scan reaches strings inside every walker.
    EXPECT_EQ(S(redact_canonical_value(J(R"({"command":"gh --token=abc"})"))),
              R"({"command":"gh --token=[redacted]"})");
}

// Raw output is never read as JSON, so the members under secret-like keys
// are found in the text, also inside another JSON string.
TEST(Redaction, RawTextLosesTheValuesOfSecretMembers)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","api_key":"MINREPROKEY42"}}]}})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","api_key":"[redacted]"}}]}})"},
        {R"({"token" : "a\"b", "password": 1234, "name": "kept"})",
         R"({"token" : "[redacted]", "password": "[redacted]", "name": "kept"})"},
        {R"({"auth":{"user":"u","pass":"p"},"n":1})", R"({"auth":"[redacted]","n":1})"},
        {R"({"input_tokens": 12, "tokens": {"apiKey": "k"}, "tokenUsage": {"total": 3}})",
         R"({"input_tokens": 12, "tokens": {"apiKey": "[redacted]"}, "tokenUsage": {"total": 3}})"},
        {R"({"content":"{\"client_secret\":\"S3\",\"path\":\"a\\\\b\"}"})",
         R"({"content":"{\"client_secret\":\"[redacted]\",\"path\":\"a\\\\b\"}"})"},
        {R"({"content":"{\"note\":\"a\\\"b\",\"cookie\":\"C1\"}"})",
         R"({"content":"{\"note\":\"a\\\"b\",\"cookie\":\"[redacted]\"}"})"},
        {R"(plain "token" text, "secret": unfinished)", R"(plain "token" text, "secret": "[redacted]")"},
        {R"({"api_key":)", R"({"api_key":)"},
        {"no members here", "no members here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secret_fields(c.in), c.out) << c.in;
    EXPECT_EQ(redact_secret_output(R"({"password":"p1","cmd":"curl -H 'Authorization: Bearer b1' sk-abc"})"),
              R"({"password":"[redacted]","cmd":"curl -H 'Authorization: Bearer [redacted]' sk-[redacted]"})");
}

// The forms in which commands, configuration files and programs print
// credentials, as they reach a run's raw output.
TEST(Redaction, CommonFormsOfRawOutput)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"(export PASSWORD="hunter2 two" && run)", R"(export PASSWORD="[redacted]" && run)"},
        {R"({"cmd":"export PASSWORD=\"hunter2\""})", R"({"cmd":"export PASSWORD=\"[redacted]\""})"},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = eu",
         "aws_secret_access_key = [redacted]\nregion = eu"},
        {"db:\n  password: hunter2\n  user: bob", "db:\n  password: [redacted]\n  user: bob"},
        {R"({'password': 'hunter2', 'user': 'bob'})", R"({'password': '[redacted]', 'user': 'bob'})"},
        {R"({"api\u005fkey": "QMSEC1", "n": 1})", R"({"api\u005fkey": "[redacted]", "n": 1})"},
        {R"({"out":"{\"api\\u005fkey\":\"QMSEC2\"}"})", R"({"out":"{\"api\\u005fkey\":\"[redacted]\"}"})"},
        {"\x1B[1;39m{\n  \x1B[0m\x1B[34;1m\"api_key\"\x1B[0m\x1B[1;39m:\x1B[0m \x1B[0;32m\"QMSEC3\"\x1B[0m",
         "\x1B[1;39m{\n  \x1B[0m\x1B[34;1m\"api_key\"\x1B[0m\x1B[1;39m:\x1B[0m \x1B[0;32m\"[redacted]\"\x1B[0m"},
        {"Authorization: Basic dXNlcjpwYXNz\r\nHost: x", "Authorization: Basic [redacted]\r\nHost: x"},
        {"Authorization: Bearer abc", "Authorization: Bearer [redacted]"},
        {"-H 'Authorization: Bearer ' -H 'Authorization: Basic'",
         "-H 'Authorization: Bearer ' -H 'Authorization: Basic'"},
        {"git clone https://bob:s3cr3t@example.com/r.git", "git clone https://bob:[redacted]@example.com/r.git"},
        // A private key keeps its lines, so that the lines shown count as
        // many as the file's.
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n\nAAAA\n-----END RSA PRIVATE KEY-----\nnext",
         "-----BEGIN RSA PRIVATE KEY-----\n[redacted]\n\n[redacted]\n-----END RSA PRIVATE KEY-----\nnext"},
        {R"({"content":"-----BEGIN PRIVATE KEY-----\nMIIE\r\nAA\/A\n-----END PRIVATE KEY-----\n"})",
         R"({"content":"-----BEGIN PRIVATE KEY-----\n[redacted]\r\n[redacted]\n-----END PRIVATE KEY-----\n"})"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNz", "-----BEGIN OPENSSH PRIVATE KEY-----\n[redacted]"},
        // A quote after a marker that closes the JSON string holding it.
        {R"({"text":"Use Authorization: Bearer "}, {"a":"token=","b":"c"})",
         R"({"text":"Use Authorization: Bearer "}, {"a":"token=","b":"c"})"},
        // What names no credential, counts, compares or calls stays.
        {"Author: Jane <j@example.com>\nauth: ok", "Author: Jane <j@example.com>\nauth: ok"},
        {"open http://localhost:8080/path or https://example.com",
         "open http://localhost:8080/path or https://example.com"},
        {"max_tokens: 100\nif token == other:\ntoken = read_token(",
         "max_tokens: 100\nif token == other:\ntoken = read_token("},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        // A coloured YAML printer's `key: value`, and the same written into a
        // JSON string.
        {"\x1B[36mpassword\x1B[0m: \x1B[32mQMSEC\x1B[0m\n\x1B[36muser\x1B[0m: \x1B[32mbob\x1B[0m",
         "\x1B[36mpassword\x1B[0m: \x1B[32m[redacted]\x1B[0m\n\x1B[36muser\x1B[0m: \x1B[32mbob\x1B[0m"},
        {R"({"content":"\u001b[36mtoken\u001b[0m: \u001b[32mQMSEC\u001b[0m\n"})",
         R"({"content":"\u001b[36mtoken\u001b[0m: \u001b[32m[redacted]\u001b[0m\n"})"},
        // A netrc entry.
        {R"({"content":"machine example.com login me password QMSEC\nmachine b"})",
         R"({"content":"machine example.com login me password [redacted]\nmachine b"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secret_output(c.in), c.out) << c.in;
    // The walkers read the same forms inside the strings of events.
    EXPECT_EQ(S(redact_canonical_value(J(R"({"text":"password: hunter2"})"))), R"({"text":"password: [redacted]"})");
}

// In raw JSON text an escape stands for its character: a secret after a
// line break written `\n` starts a word, and a credential ends at an escaped
// separator, white space or control character.
TEST(Redaction, JsonEscapesReadAsTheirCharacters)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"content":"one\nsk-ant-api03-QMSEC\nghp_QMSEC2\nAKIAIOSFODNN7EXAMPLE\nthree"})",
         R"({"content":"one\nsk-[redacted]\nghp_[redacted]\nAKIA[redacted]\nthree"})"},
        {R"({"text":"key\tghp_QMSEC\tend"})", R"({"text":"key\tghp_[redacted]\tend"})"},
        {R"({"text":"a\rxoxb-QMSEC\rb"})", R"({"text":"a\rxoxb-[redacted]\rb"})"},
        {R"({"text":"say \"sk-ant-QMSEC\" or \"Bearer QMSEC2\" ok"})",
         R"({"text":"say \"sk-[redacted]\" or \"Bearer [redacted]\" ok"})"},
        // An escape of a word character does not start a word, nor end one.
        {R"({"text":"a\u000Aghp_QMSEC\u0009b \u0041sk-ant-kept AKIAIOSFODNN7EXAMPLE\u0041"})",
         R"({"text":"a\u000Aghp_[redacted]\u0009b \u0041sk-ant-kept AKIAIOSFODNN7EXAMPLE\u0041"})"},
        {R"({"remote":"https:\/\/bob:QMSEC@example.com\/r.git"})",
         R"({"remote":"https:\/\/bob:[redacted]@example.com\/r.git"})"},
        // A string nested in another writes its line break `\\n`.
        {R"({"content":"{\"env\":\"A=1\\nsk-ant-api03-QMSEC\"}"})",
         R"({"content":"{\"env\":\"A=1\\nsk-[redacted]\"}"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secret_output(c.in), c.out) << c.in;
}

// A secret split between the pieces of a stream is redacted as in the whole
// text, and no piece carries any part of it.
TEST(Redaction, StreamPiecesAreRedactedAcrossTheirBoundaries)
{
    struct Case {
        std::vector<std::string> pieces;
        const char* joined;
    };
    const Case cases[] = {
        {{"Authorization:", " Bearer", " QMSEC", " and more"}, "Authorization: Bearer [redacted] and more"},
        {{"Bearer QMS", "ECQ done"}, "Bearer [redacted] done"},
        {{"Authorization: Basic", " dXNlcjpw", "YXNz done"}, "Authorization: Basic [redacted] done"},
        {{R"({"api_key": )", R"("QMSEC"})"}, R"({"api_key": "[redacted]"})"},
        {{R"({"api_key": "QM)", R"(SEC", "n": 1})"}, R"({"api_key": "[redacted]", "n": 1})"},
        {{R"({"api_)", R"(key": "QMSEC"})"}, R"({"api_key": "[redacted]"})"},
        {{R"({"password": QM)", R"(SEC, "n": 1})"}, R"({"password": "[redacted]", "n": 1})"},
        {{"export PASSWORD=\"QM", "SEC\" x"}, "export PASSWORD=\"[redacted]\" x"},
        {{"pass", "word=QMSEC x"}, "password=[redacted] x"},
        {{"key s", "k-QMSEC y"}, "key sk-[redacted] y"},
        {{"AKIAIOSF", "ODNN7EXAMPLE z"}, "AKIA[redacted] z"},
        {{"-----BEGIN PRIVATE KEY-----\nQMSEC", "QMSEC\nQMSEC\n---", "--END PRIVATE KEY-----\nafter"},
         "-----BEGIN PRIVATE KEY-----\n[redacted]\n[redacted]\n-----END PRIVATE KEY-----\nafter"},
        // What follows a secret stays: a line break whose escape a piece
        // cut, the next line's key, a URL's host.
        {{R"("Authorization: Bearer QMSEC\)", R"(nsecret=QMSEC2 password=QMSEC3")"},
         R"("Authorization: Bearer [redacted]\nsecret=[redacted] password=[redacted]")"},
        {{R"("AKIAIOSFODNN7EXAM)", R"(PLE\)", R"(naws_secret_access_key = QMSEC")"},
         R"("AKIA[redacted]\naws_secret_access_key = [redacted]")"},
        {{"https://alice:QM", "SEC@example.com/r.git"}, "https://alice:[redacted]@example.com/r.git"},
        // Pieces that were redacted on their own before.
        {{"Bearer [redacted]", "QMSEC done"}, "Bearer [redacted] done"},
        {{R"({"password": "[redacted]")", R"(QMSEC, "n": 1})"}, R"({"password": "[redacted]", "n": 1})"},
        {{"Hello", " world,", " fine."}, "Hello world, fine."},
        // Raw JSON cut inside an escape, a coloured value, a netrc entry.
        {{R"("one\)", R"(nsk-ant-api03-QMSEC\ntwo")"}, R"("one\nsk-[redacted]\ntwo")"},
        {{"\x1B[36mpassword\x1B[0m: \x1B[3", "2mQMSEC\x1B[0m"}, "\x1B[36mpassword\x1B[0m: \x1B[32m[redacted]\x1B[0m"},
        {{"machine h login me pass", "word QMSEC x"}, "machine h login me password [redacted] x"},
    };
    for (const auto& c : cases) {
        SecretStream stream;
        std::string joined;
        for (const auto& piece : c.pieces)
            joined += stream.redact(piece);
        EXPECT_EQ(joined, c.joined) << c.pieces.front();
    }

    // Split anywhere, a text gives no part of its secrets away (they alone
    // hold Q and Z); split where words end, it gives exactly the whole
    // text's redaction.
    const std::string text = R"(I set {"api_key": "QZQZ"} and Authorization: Bearer ZQZQ with password=QQZZ, )"
                             R"(export TOKEN="ZZQQ" and sk-QZZQ; key: {'secret': 'ZQQZ'} done)";
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        SecretStream stream;
        std::string joined = stream.redact(std::string_view(text).substr(0, cut));
        joined += stream.redact(std::string_view(text).substr(cut));
        EXPECT_EQ(joined.find_first_of("QZ"), std::string::npos) << cut << ": " << joined;
        if (text[cut] == ' ') {
            EXPECT_EQ(joined, redact_secret_output(text)) << cut;
        }
    }
    // Cut in pieces of three bytes, texts whose secrets are followed by more
    // keep all of it, and their lines: a URL its host, a private key its
    // line breaks, a credential the line that follows it.
    const std::string followed[] = {
        R"({"content":"Authorization: Bearer ZQZQ\nsecret=QZQZ password=QQZZ\nAKIAQZQZQZQZQZQZQZQZ\n)"
        R"(aws_secret_access_key = ZZQQ\nend"})",
        "git clone https://alice:QZQZ@example.com/r.git and https://bob:ZQZQ@example.org/ done",
        R"({"content":"Authorization: Basic QZQZQZ\r\nHost: x\nsk-QQZZ\nend"})",
        "-----BEGIN RSA PRIVATE KEY-----\nQZQZ\nZQZQ\n\nQQZZ\n-----END RSA PRIVATE KEY-----\nnext",
        R"({"content":"-----BEGIN PRIVATE KEY-----\nQZQZ\nZQZQ\nZZ-----END PRIVATE KEY-----\nnext"})",
    };
    for (const auto& text : followed) {
        SecretStream stream;
        std::string joined;
        for (std::size_t at = 0; at < text.size(); at += 3)
            joined += stream.redact(std::string_view(text).substr(at, 3));
        EXPECT_EQ(joined, redact_secret_output(text));
        EXPECT_EQ(joined.find_first_of("QZ"), std::string::npos) << joined;
    }

    // The same for a file's lines as raw JSON writes them.
    const std::string lines =
        R"({"content":"a\nsk-ZQQZ\nmachine h login me password QZZQ\n)"
        R"(\u001b[36mtoken\u001b[0m: \u001b[32mZZZQ\u001b[0m\nghp_QQQZ\tAKIAQZQZQZQZQZQZQZQZ end"})";
    for (std::size_t cut = 1; cut < lines.size(); ++cut) {
        SecretStream stream;
        std::string joined = stream.redact(std::string_view(lines).substr(0, cut));
        joined += stream.redact(std::string_view(lines).substr(cut));
        EXPECT_EQ(joined.find_first_of("QZ"), std::string::npos) << cut << ": " << joined;
    }
}

// Claude streams a tool's input as `input_json_delta` pieces of its JSON
// text, one stream line each. The run's raw output is stored as the monitor
// stores it: each line's piece redacted with the block's earlier pieces, then
// the raw text as one stream.
struct StoredClaudeStream {
    ClaudeStreamSecrets pieces;
    SecretStream raw;
    std::string stored;
    // The pieces as stored, rejoined.
    std::string rejoined;

    void line(const std::string& text) { stored += raw.redact(redact_claude_stream_lines(text + "\n", pieces)); }

    void tool_input(const std::vector<std::string>& input_pieces)
    {
        const std::string tail = R"(,"session_id":"5b0c","parent_tool_use_id":null})";
        line(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message",)"
             R"("role":"assistant","content":[]}})" +
             tail);
        line(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":)"
             R"({"type":"tool_use","id":"toolu_1","name":"Write","input":{}}})" +
             tail);
        std::size_t from = stored.size();
        for (const auto& piece : input_pieces) {
            boost::json::object delta{{"type", "input_json_delta"}, {"partial_json", piece}};
            boost::json::object event{{"type", "content_block_delta"}, {"index", 1}, {"delta", std::move(delta)}};
            line(R"({"type":"stream_event","event":)" + to_json_text(boost::json::value(std::move(event))) + tail);
            auto written = std::string_view(stored).substr(from);
            from = stored.size();
            auto parsed = parse_json_text(written.substr(0, written.find('\n')));
            ASSERT_TRUE(parsed) << written;
            rejoined += parsed->at("event").at("delta").at("partial_json").as_string();
        }
        line(R"({"type":"stream_event","event":{"type":"content_block_stop","index":1})" + tail);
        line(R"({"type":"stream_event","event":{"type":"message_stop"})" + tail);
    }
};

// A file of secrets written by the Write tool, its members' quotes escaped
// once (the file holds the object) or twice (the file holds a JSON string
// that holds it). Whatever the cut, no value is kept, neither in a stored
// line nor across the pieces rejoined; the secrets alone hold Q and Z.
TEST(Redaction, AStreamedToolInputKeepsNoSecretWhereverItsPiecesAreCut)
{
    const std::string inputs[] = {
        R"({"file_path":"/w/keys.json","content":"{\"api_key\": \"QZQZQZ\", \"token\": \"ZQZQZQ\", )"
        R"(\"password\": \"QQZZQQ\"}"})",
        R"({"file_path":"/w/keys.json","content":"{\"config\": \"{\\\"api_key\\\": \\\"QZQZQZ\\\", )"
        R"(\\\"token\\\": \\\"ZQZQZQ\\\", \\\"password\\\": \\\"QQZZQQ\\\"}\"}"})",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // The whole text, as a single piece.
        EXPECT_EQ(redact_secret_output(input).find_first_of("QZ"), std::string::npos) << redact_secret_output(input);
        std::vector<std::vector<std::string>> cuts;
        for (std::size_t cut = 1; cut < input.size(); ++cut)
            cuts.push_back({input.substr(0, cut), input.substr(cut)});
        for (std::size_t size = 3; size <= 5; ++size) {
            std::vector<std::string> pieces;
            for (std::size_t at = 0; at < input.size(); at += size)
                pieces.push_back(input.substr(at, size));
            cuts.push_back(std::move(pieces));
        }
        for (const auto& pieces : cuts) {
            StoredClaudeStream stream;
            stream.tool_input(pieces);
            EXPECT_EQ(stream.stored.find_first_of("QZ"), std::string::npos)
                << pieces.front().size() << ": " << stream.stored;
            EXPECT_EQ(stream.rejoined.find_first_of("QZ"), std::string::npos)
                << pieces.front().size() << ": " << stream.rejoined;
        }
    }
}

TEST(Redaction, WalkersCutStringsAndContainers)
{
    boost::json::array hundred;
    boost::json::object wide;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back(i);
        wide[std::string(1, 'a') + (i < 10 ? "0" : "") + std::to_string(i)] = i;
    }
    EXPECT_EQ(redact_generic_value(hundred).as_array().size(), 96u);
    EXPECT_EQ(redact_claude_value(hundred).as_array().size(), 100u);
    auto kept = sanitize_opencode_value(wide).as_object();
    EXPECT_EQ(kept.size(), 96u);
    EXPECT_TRUE(kept.contains("a00"));
    EXPECT_FALSE(kept.contains("a99"));

    std::string long_text(200'000, 'x');
    EXPECT_EQ(redact_claude_value(boost::json::value(long_text)).as_string().size(), 131'072u);
    EXPECT_EQ(sanitize_opencode_value(boost::json::value(long_text)).as_string().size(), 65'536u);
    EXPECT_EQ(redact_canonical_value(boost::json::value(long_text)).as_string().size(), 200'000u);
}

TEST(Redaction, ClaudeCapTurnsLargeValuesIntoTheirTextPrefix)
{
    // {"a":"…"} has 8 bytes besides the string's contents.
    boost::json::value exact = boost::json::object{{"a", std::string(131'072 - 8, 'x')}};
    EXPECT_EQ(compact_json_size(exact, 1'000'000), 131'072u);
    EXPECT_TRUE(cap_claude_value(exact).is_object());
    boost::json::value over = boost::json::object{{"a", std::string(131'072 - 7, 'x')}};
    auto capped = cap_claude_value(over);
    ASSERT_TRUE(capped.is_string());
    EXPECT_EQ(capped.as_string().size(), 131'072u);
    // A character split by the cut becomes U+FFFD.
    boost::json::value split = boost::json::object{{"a", std::string(131'072 - 8, 'x') + "\xE2\x82\xAC"}};
    auto text = std::string(cap_claude_value(split).as_string());
    EXPECT_TRUE(text.ends_with("\xEF\xBF\xBD"));
}

TEST(Redaction, CompactSizeMatchesWrittenText)
{
    auto value = J(R"({"a":[1,2.5,-3,true,null,"q\"\n\u0001"],"b":{},"c":1e300})");
    EXPECT_EQ(compact_json_size(value, 1'000), qm::to_json_text(value).size());
}

}  // namespace
}  // namespace qm

/*
 * Probes local model providers over real HTTP connections to a test server, then compares the
 * returned diagnostic with the replies served and the requests recorded. A reply is set before
 * each probe and replaced to reach the next outcome, so the order of those steps matters. Models
 * from the configuration and models from the server meet in one list, and much of the checking
 * concerns which of them wins. The key test changes process-wide environment variables and removes
 * its own at the end.
 */
#include "desktop_update/test_crypto.h"
#include "integrations/integration_services.h"
#include "integrations/provider_diagnostics.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qm {
namespace {

using testing::HttpReply;

// Leaves the key variable unset, so a provider built here needs no key until a test names one.
LocalProviderConfig provider(const std::string& base, const std::string& kind,
                             std::vector<ProviderModelDiagnostic> models = {})
{
    LocalProviderConfig config;
    config.base_url = base;
    config.kind = kind;
    config.id = "p1";
    config.name = "Local";
    config.models = std::move(models);
    return config;
}

// Goes through the list form with one provider and default settings; at() throws if no entry comes
// back.
ProviderDiagnostic diagnose(const LocalProviderConfig& config)
{
    return diagnose_local_providers({config}, IntegrationSettings{}).at(0);
}

// Local model servers are outside programs: HTTP servers on 127.0.0.1
// answer as Ollama and an OpenAI-style server do.
TEST(ProviderDiagnostics, OllamaModelsAndContextLengths)
{
    testing::HttpTestServer server;
    // Four rows give two models: the repeated qwen3:8b counts once, " llama3 " is read from the
    // other field and trimmed, and the blank name is dropped.
    server.set("GET", "/api/tags",
               {200,
                R"({"models": [{"name": "qwen3:8b"}, {"model": " llama3 "}, {"name": "qwen3:8b"}, {"name": " "}]})"});
    // The same reply serves both models. Of the two context_length entries 8192 is used, and x is
    // ignored despite its larger value because its key lacks that ending.
    server.set("POST", "/api/show",
               {200, R"({"model_info": {"llama.context_length": 4096, "qwen3.context_length": 8192, "x": 99999}})"});
    // The spaces around the URL must be trimmed. Of the two configured models, mine is unknown to
    // the server and llama3 is known to it.
    auto entry = diagnose(provider("  " + server.base() + " ", "ollama",
                                   {{{"tools"}, 2048, "mine", "Mine"}, {{"tools"}, 1, "llama3", "Configured"}}));
    EXPECT_EQ(entry.state, "ready");
    EXPECT_EQ(entry.detail, "Provider is ready.");
    EXPECT_EQ(entry.api_key_state, "not-required");
    // The list is sorted and joins both sources: two models from the server and one from the
    // configuration.
    EXPECT_EQ(entry.models, (std::vector<std::string>{"llama3", "mine", "qwen3:8b"}));
    // The server's llama3 replaces the configured entry entirely: its name, capabilities and
    // context length of 1 are gone.
    EXPECT_EQ(entry.model_details[0], (ProviderModelDiagnostic{{"chat"}, 8192, "llama3", "llama3"}));
    EXPECT_EQ(entry.model_details[1], (ProviderModelDiagnostic{{"tools"}, 2048, "mine", "Mine"}));
    auto seen = server.requests();
    // One request for the list and one for each model the server named; mine is not looked up.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].body, R"({"model":"llama3"})");
    EXPECT_EQ(seen[1].headers["content-type"], "application/json");
    EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

TEST(ProviderDiagnostics, OpenAiStyleListsAndFailures)
{
    testing::HttpTestServer server;
    server.set("GET", "/models",
               {200, R"({"data": [{"id": "b", "name": "Bee"}, {"id": "a"}, {"id": "b"}, {"id": ""}]})"});
    // The scheme is accepted in capitals, but the kind is not: "Ollama" is not "ollama", so the
    // provider is asked for /models in the OpenAI style.
    auto entry = diagnose(provider("HTTP" + server.base().substr(4), "Ollama"));
    EXPECT_EQ(entry.models, (std::vector<std::string>{"a", "b"}));
    // The second b has no name and does not overwrite the first one's.
    EXPECT_EQ(entry.model_details[1].name, "Bee");

    server.set("GET", "/models", {200, "{}"});
    // A reply without data is not a failure. The configured model fills the list, and only with no
    // model from either side does the detail say so.
    auto empty = diagnose(provider(server.base(), "openai", {{{"chat"}, std::nullopt, "m", "M"}}));
    EXPECT_EQ(empty.state, "ready");
    EXPECT_EQ(empty.models, std::vector<std::string>{"m"});
    EXPECT_EQ(diagnose(provider(server.base(), "openai")).detail, "Connected, but no models were returned.");

    server.set("GET", "/models", {401, "no"});
    auto refused = diagnose(provider(server.base(), "openai", {{{"chat"}, std::nullopt, "m", "M"}}));
    EXPECT_EQ(refused.state, "unavailable");
    EXPECT_EQ(refused.detail, "Provider returned HTTP 401.");
    // The configured models stay listed although the provider refused.
    EXPECT_EQ(refused.models, std::vector<std::string>{"m"});
    // The slash at the end of the URL is kept, so the request goes to //models, for which the
    // server has no reply.
    EXPECT_EQ(diagnose(provider(server.base() + "/", "openai")).detail, "Provider returned HTTP 404.");
    EXPECT_EQ(server.requests().back().path, "//models");
    EXPECT_EQ(diagnose(provider("127.0.0.1:1", "openai")).detail, "Provider URL must use http or https.");
    server.set("GET", "/models", {200, "", {}, true});
    // No HTTP status is reported this time: the exchange itself failed, although the server is
    // running.
    EXPECT_EQ(diagnose(provider(server.base(), "openai")).detail, "Provider could not be reached.");
}

TEST(ProviderDiagnostics, KeysOnlyFromKeyVariablesAndOnlyOverSafeRoutes)
{
    ::setenv("QM_TEST_PROVIDER_KEY", "key-value-1", 1);
    ::setenv("QUILLMARROW_SECRET_KEY", "private", 1);
    ::setenv("QM_TEST_SETTING", "not-a-key", 1);
    testing::HttpTestServer server;
    server.set("GET", "/models", {200, R"({"data": []})"});
    auto config = provider(server.base(), "openai");
    struct Case {
        std::optional<std::string> variable;
        std::string state;
    };
    // The last three variables are set but count as missing, just like the unset one: being set is
    // not enough, the name has to qualify as a provider key. A blank name means that no key is
    // wanted.
    const Case cases[] = {
        {std::nullopt, "not-required"},
        {std::string("  "), "not-required"},
        {std::string("QM_TEST_PROVIDER_KEY"), "available"},
        {std::string("QM_UNSET_PROVIDER_KEY"), "missing"},
        {std::string("QUILLMARROW_SECRET_KEY"), "missing"},
        {std::string("QM_TEST_SETTING"), "missing"},
        {std::string("PATH"), "missing"},
    };
    for (const auto& c : cases) {
        config.api_key_environment = c.variable;
        EXPECT_EQ(diagnose(config).api_key_state, c.state) << c.variable.value_or("(none)");
    }
    // Whatever the case, no other variable's value may have left the process.
    for (const auto& seen : server.requests()) {
        auto header = seen.headers.find("authorization");
        if (header != seen.headers.end()) {
            EXPECT_EQ(header->second, "Bearer key-value-1");
        }
    }
    // The loop above would also pass if no key were ever sent. There is one request per case, so
    // index 2 belongs to QM_TEST_PROVIDER_KEY.
    EXPECT_EQ(server.requests()[2].headers["authorization"], "Bearer key-value-1");

    // Over plain HTTP to another host the key stays home (no such host is
    // reached: the address is refused before anything is sent).
    EXPECT_TRUE(is_loopback_url("http://127.0.0.9:80/x"));
    EXPECT_TRUE(is_loopback_url("http://localhost:11434"));
    EXPECT_TRUE(is_loopback_url("http://[::1]:8080"));
    EXPECT_FALSE(is_loopback_url("http://192.168.1.2:11434"));
    // The name only begins like a loopback address; the whole host has to be compared, not a
    // prefix.
    EXPECT_FALSE(is_loopback_url("http://127.0.0.1.example.com"));

    // HTTPS to a trusted server carries the key.
    testing::TestPki pki;
    testing::TempDir temp;
    // The temporary stream closes at the end of this statement, so the certificate is complete on
    // disk before the probe reads it.
    std::ofstream(temp / "ca.pem") << pki.ca_certificate;
    testing::HttpTestServer secure(pki.server_certificate, pki.server_key);
    secure.set("GET", "/models", {200, R"({"data": [{"id": "x"}]})"});
    IntegrationSettings settings;
    settings.ca_bundle = temp / "ca.pem";
    config = provider(secure.base(), "openai");
    config.api_key_environment = "QM_TEST_PROVIDER_KEY";
    // Called directly because diagnose() uses default settings, which do not know this certificate
    // authority.
    EXPECT_EQ(diagnose_local_providers({config}, settings)[0].state, "ready");
    EXPECT_EQ(secure.requests().at(0).headers["authorization"], "Bearer key-value-1");
    for (auto name : {"QM_TEST_PROVIDER_KEY", "QUILLMARROW_SECRET_KEY", "QM_TEST_SETTING"})
        ::unsetenv(name);
}

TEST(ProviderDiagnostics, DetailsAreOneShortLine)
{
    // Each control character becomes one space, so \r\n leaves two.
    EXPECT_EQ(diagnostic_detail_text("a\r\nb\tc"), "a  b c");
    // The two-byte character fills bytes 240 and 241. A cut after 240 bytes would split it, so it
    // is dropped whole and 239 bytes remain.
    auto long_text = std::string(239, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(diagnostic_detail_text(long_text), std::string(239, 'x'));
}

}  // namespace
}  // namespace qm

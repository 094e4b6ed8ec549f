/*
 * Gives the server tests a running companion server and short calls for pairing a phone and
 * sending requests with its token. SetUp builds a server that does not listen yet;
 * begin_companion_pairing starts it, and only then do port() and the request helpers work. Calling
 * build() again shuts the old server down and makes a new one over the same keychain, which is how
 * tests play a restart.
 */
#pragma once
// A companion server on 127.0.0.1 with a port the system chooses, a file
// keychain in a temporary folder and a fixed address list.

#include "companion/address_source.h"
#include "companion/companion_secret_store.h"
#include "companion/companion_server.h"
#include "platform/keychain/keychain.h"
#include "support/temp_dir.h"
#include "tls_client.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace qm::companion::testing {

class CompanionServerTest : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    void TearDown() override
    {
        if (server)
            shut_down_companion(*server);
    }

    void build(CompanionCallbacks callbacks = {}, std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.7"},
               std::uint16_t port = 0, std::shared_ptr<CompanionSecretStore> secrets = nullptr,
               std::optional<std::size_t> max_connections = std::nullopt)
    {
        // The old server is shut down before the new one is made, so two servers do not work on
        // the same store at once.
        if (server)
            shut_down_companion(*server);
        CompanionServerDefaults defaults;
        defaults.host = "127.0.0.1";
        // Port 0 lets the system choose; a test passes a real number to force a clash.
        defaults.port = port;
        defaults.addresses = fixed_address_source(std::move(addresses));
        defaults.max_connections = max_connections;
        server = new_companion_server(std::move(callbacks), secrets ? secrets : store, defaults);
    }

    // Needs a listening server, because the optional is dereferenced unchecked. The state's lock
    // is held just for this expression.
    std::uint16_t port() const { return *server->state->lock()->listening_port; }

    // The pairing code of the status's first URL.
    static std::string pairing_token(const CompanionStatus& status)
    {
        std::smatch match;
        std::regex form("^https://[0-9.]+:[0-9]+/#pair=([A-Za-z0-9_-]{43})&cert=([0-9a-f]{64})$");
        EXPECT_TRUE(status.pairing_url && std::regex_match(*status.pairing_url, match, form))
            << status.pairing_url.value_or("no URL");
        // After a failed match there are no groups, so the caller gets an empty code and the test
        // goes on with a failure recorded.
        return match.size() > 1 ? match[1].str() : std::string();
    }

    // The extra text goes into the JSON object as it is, so it has to begin with its own comma.
    Reply pair_with(const std::string& code, const std::string& extra = "")
    {
        return exchange(port(),
                        request_text("POST", "/api/pair", {}, R"({"pairingToken":")" + code + "\"" + extra + "}"));
    }

    // Opens a window and pairs a phone; its device token.
    std::string pair_phone(const std::string& name = "Test phone")
    {
        // Opening a window replaces the code of an earlier one, so a code a test still holds is
        // void after this.
        auto code = pairing_token(begin_companion_pairing(*server));
        auto reply = pair_with(code, R"(,"deviceName":")" + name + "\"");
        EXPECT_EQ(reply.status, 201) << reply.raw;
        return std::string(boost::json::parse(reply.body).at("deviceToken").as_string());
    }

    Reply get(const std::string& path, const std::string& token)
    {
        return exchange(port(), request_text("GET", path, {{"Authorization", "Bearer " + token}}));
    }

    Reply post(const std::string& path, const std::string& token, const std::string& body)
    {
        return exchange(port(), request_text("POST", path, {{"Authorization", "Bearer " + token}}, body));
    }

    static std::string error_of(const Reply& reply)
    {
        auto value = boost::json::parse(reply.body);
        return std::string(value.at("error").as_string());
    }

    // The folder is declared first and so destroyed last, after the server and the store that use
    // it.
    qm::testing::TempDir data;
    Keychain keychain = keychain_in(data.path());
    std::shared_ptr<KeychainCompanionSecretStore> store = std::make_shared<KeychainCompanionSecretStore>(keychain);
    std::shared_ptr<CompanionServer> server;
};

}  // namespace qm::companion::testing

// The phone companion of the real executable: pairing, the TLS server
// checked with openssl s_client and curl on 127.0.0.1, revoking, a restart
// and the stop command.

#include "bridge.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace qm::testing {
namespace {

namespace json = boost::json;

const std::map<std::string, std::string> COMPANION_ENVIRONMENT{
    {"QUILLMARROW_COMPANION_HOST", "127.0.0.1"},
    {"QUILLMARROW_COMPANION_PORT", "0"},
    {"QUILLMARROW_COMPANION_ADDRESSES", "192.168.50.2,10.9.9.9"},
};

struct PairingUrl {
    std::string port;
    std::string code;
    std::string fingerprint;
};

PairingUrl parse_pairing_url(const json::value& status)
{
    std::smatch match;
    std::string url(status.at("pairingUrl").as_string());
    std::regex form("^https://192\\.168\\.50\\.2:([0-9]+)/#pair=([A-Za-z0-9_-]{43})&cert=([0-9a-f]{64})$");
    EXPECT_TRUE(std::regex_match(url, match, form)) << url;
    return match.size() == 4 ? PairingUrl{match[1], match[2], match[3]} : PairingUrl{};
}

// curl against the companion, trusting only its certificate; the status
// code and the body.
std::pair<int, std::string> curl(const std::string& certificate, const std::string& port, const std::string& method,
                                 const std::string& path, const std::string& token = {}, const std::string& body = {})
{
    std::vector<std::string> command{"curl", "-s", "--cacert", certificate, "-X", method, "-w", "\n%{http_code}",
                                     "https://127.0.0.1:" + port + path};
    if (!token.empty())
        command.insert(command.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty())
        command.insert(command.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    auto result = run_program(command);
    EXPECT_EQ(result.status, 0) << result.output;
    auto newline = result.output.rfind('\n');
    if (newline == std::string::npos)
        return {0, result.output};
    return {std::stoi(result.output.substr(newline + 1)), result.output.substr(0, newline)};
}

TEST(CompanionOverTls, PhonesPairCallRevokeAndSurviveARestart)
{
    TempDir data;
    TempDir scratch;
    std::string device_b;
    std::string id_b;
    {
        AppProcess app(data.path(), COMPANION_ENVIRONMENT);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);

        auto idle = bridge.ok("phase_eight_companion_status", "{}");
        EXPECT_EQ(json::serialize(idle), R"({"devices":[],"connectedDevices":0,"error":null,"pairingExpiresAt":null,)"
                                         R"("pairingUrl":null,"pairingUrls":[],"port":null,"state":"stopped"})");
        EXPECT_EQ(bridge.refusal("phase_eight_companion_revoke_device", R"({"deviceId":"x","other":1})").as_string(),
                  "invalid args `request` for command `phase_eight_companion_revoke_device`: unknown field `other`, "
                  "expected `deviceId`");

        auto pairing = bridge.ok("phase_eight_companion_begin_pairing", "{}");
        EXPECT_EQ(pairing.at("state"), "pairing");
        ASSERT_EQ(pairing.at("pairingUrls").as_array().size(), 2u);
        auto url = parse_pairing_url(pairing);
        ASSERT_FALSE(url.port.empty());

        // The certificate the server presents: P-256, and the fingerprint of the URL.
        auto shown = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-servername",
                                  "localhost"});
        auto begin = shown.output.find("-----BEGIN CERTIFICATE-----");
        auto end = shown.output.find("-----END CERTIFICATE-----");
        ASSERT_NE(begin, std::string::npos) << shown.output;
        std::string pem = shown.output.substr(begin, end + 25 - begin) + "\n";
        auto certificate = (scratch.path() / "companion.pem").string();
        std::ofstream(certificate) << pem;
        auto text = run_program({"openssl", "x509", "-noout", "-text"}, pem).output;
        EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
        EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
        auto digest = run_program({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, pem).output;
        std::string hex;
        for (char c : digest.substr(digest.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex, url.fingerprint);

        // TLS 1.1 is refused by the server (the client allows it here); 1.2 is spoken.
        auto old = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-tls1_1", "-cipher",
                                "DEFAULT@SECLEVEL=0"});
        EXPECT_NE(old.status, 0) << old.output;
        auto tls12 = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + url.port, "-tls1_2"});
        EXPECT_EQ(tls12.status, 0) << tls12.output;

        auto [page_status, page] = curl(certificate, url.port, "GET", "/");
        EXPECT_EQ(page_status, 200);
        EXPECT_NE(page.find("<title>Quillmarrow Companion</title>"), std::string::npos);

        auto [paired_status, paired] = curl(certificate, url.port, "POST", "/api/pair", "",
                                            R"({"pairingToken":")" + url.code + R"(","deviceName":"Phone A"})");
        ASSERT_EQ(paired_status, 201) << paired;
        std::string device_a(json::parse(paired).at("deviceToken").as_string());
        auto [again_status, again] = curl(certificate, url.port, "POST", "/api/pair", "",
                                          R"({"pairingToken":")" + url.code + R"("})");
        EXPECT_EQ(again_status, 410) << again;

        auto second = parse_pairing_url(bridge.ok("phase_eight_companion_begin_pairing", "{}"));
        EXPECT_EQ(second.port, url.port);
        auto [b_status, b] = curl(certificate, url.port, "POST", "/api/pair", "",
                                  R"({"pairingToken":")" + second.code + R"(","deviceName":"Phone B"})");
        ASSERT_EQ(b_status, 201) << b;
        device_b = std::string(json::parse(b).at("deviceToken").as_string());

        EXPECT_EQ(curl(certificate, url.port, "GET", "/api/snapshot").first, 401);
        auto [snapshot_status, snapshot] = curl(certificate, url.port, "GET", "/api/snapshot", device_a);
        EXPECT_NE(snapshot_status, 401) << snapshot;

        auto status = bridge.ok("phase_eight_companion_status", "{}");
        EXPECT_EQ(status.at("state"), "connected");
        EXPECT_EQ(status.at("connectedDevices"), 2);
        auto devices = status.at("devices").as_array();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(json::serialize(status).find(device_a), std::string::npos);
        std::string id_a;
        for (const auto& device : devices)
            (device.at("name") == "Phone A" ? id_a : id_b) = std::string(device.at("id").as_string());
        ASSERT_FALSE(id_a.empty());

        auto revoked = bridge.ok("phase_eight_companion_revoke_device", R"({"deviceId":")" + id_a + R"("})");
        EXPECT_EQ(revoked.at("devices").as_array().size(), 1u);
        EXPECT_EQ(revoked.at("state"), "connected");
        EXPECT_EQ(curl(certificate, url.port, "GET", "/api/snapshot", device_a).first, 401);
        auto refused = bridge.call("phase_eight_companion_revoke_device", R"({"deviceId":")" + id_a + R"("})");
        EXPECT_EQ(refused.first, 400);
        EXPECT_EQ(json::serialize(refused.second),
                  R"({"code":"OPERATION_FAILED","message":"The integration operation could not be completed."})");
    }

    // After a restart the remaining phone is still paired.
    AppProcess app(data.path(), COMPANION_ENVIRONMENT);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto status = bridge.ok("phase_eight_companion_status", "{}");
    EXPECT_EQ(status.at("state"), "stopped");
    ASSERT_EQ(status.at("devices").as_array().size(), 1u);
    EXPECT_EQ(status.at("devices").at(0).at("id"), id_b.c_str());
    EXPECT_EQ(status.at("devices").at(0).at("name"), "Phone B");
    EXPECT_EQ(status.at("devices").at(0).at("connected"), false);

    auto url = parse_pairing_url(bridge.ok("phase_eight_companion_begin_pairing", "{}"));
    auto certificate = (scratch.path() / "companion.pem").string();  // the same identity
    EXPECT_NE(curl(certificate, url.port, "GET", "/api/snapshot", device_b).first, 401);

    auto stopped = bridge.ok("phase_eight_companion_stop", "{}");
    EXPECT_EQ(stopped.at("state"), "stopped");
    EXPECT_TRUE(stopped.at("devices").as_array().empty());
    EXPECT_TRUE(stopped.at("port").is_null());
    EXPECT_TRUE(bridge.ok("phase_eight_companion_status", "{}").at("devices").as_array().empty());
}

}  // namespace
}  // namespace qm::testing

#pragma once
// A stand-in for Google's services (token endpoint, Gmail, the Gmail tool
// server, the YouTube Data and Analytics APIs), which cannot be reached from
// here: one TLS server on 127.0.0.1 serving the public-looking name
// www.googleapis.test with a test certificate authority. The connector code
// of the tests (built with the test hooks) reaches it through the Google
// hosts table and the connector client's resolve override; side-mode
// processes inherit the same variables.

#include "plugins/plugin_credentials.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace qm::testing {

inline constexpr const char* GOOGLE_TEST_HOST = "www.googleapis.test";

struct FakeGoogle {
    TempDir folder;
    TestCa ca;
    std::unique_ptr<HttpTestServer> server;
    std::string ca_file;

    FakeGoogle()
    {
        ca = make_test_ca(folder / "ca", {GOOGLE_TEST_HOST});
        server = std::make_unique<HttpTestServer>(ca.read(ca.certificate), ca.read(ca.key));
        ca_file = ca.ca.string();
        ::setenv("QUILLMARROW_TEST_GOOGLE_BASE", base().c_str(), 1);
        ::setenv("QUILLMARROW_TEST_GOOGLE_DOMAIN", "googleapis.test", 1);
        ::setenv("QUILLMARROW_TEST_CONNECTOR_CA", ca_file.c_str(), 1);
        ::setenv("QUILLMARROW_TEST_CONNECTOR_RESOLVE", (std::string(GOOGLE_TEST_HOST) + ":" + port() + ":127.0.0.1").c_str(), 1);
    }

    std::string port() const { return server->base().substr(server->base().rfind(':') + 1); }
    // The address the connectors use for Google.
    std::string base() const { return std::string("https://") + GOOGLE_TEST_HOST + ":" + port(); }

    // Requests seen from `from` on.
    std::vector<HttpSeen> requests_since(std::size_t from)
    {
        auto all = server->requests();
        return std::vector<HttpSeen>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }
};

// One for the whole test program: the hosts table is read once.
inline FakeGoogle& fake_google()
{
    static FakeGoogle google;
    return google;
}

inline HttpReply json_reply(std::string body, int status = 200)
{
    return HttpReply{status, std::move(body), {{"Content-Type", "application/json"}}};
}

}  // namespace qm::testing

#pragma once
// A stand-in for Google's services (token endpoint, Gmail, the Gmail tool
// server, the YouTube Data and Analytics APIs), which cannot be reached from
// here: one TLS server on 127.0.0.1 with a certificate for Google's host
// names from a test certificate authority. The connector code of the tests
// (built with the test hooks) keeps Google's addresses and is sent to the
// stand-in by connect-to entries; side-mode processes inherit the same
// variables.

#include "plugins/plugin_credentials.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

inline const std::vector<std::string> GOOGLE_HOST_NAMES = {"accounts.google.com",  "oauth2.googleapis.com",
                                                           "gmail.googleapis.com", "gmailmcp.googleapis.com",
                                                           "www.googleapis.com",   "youtubeanalytics.googleapis.com"};

struct FakeGoogle {
    TempDir folder;
    TestCa ca;
    std::unique_ptr<HttpTestServer> server;
    std::string ca_file;

    FakeGoogle()
    {
        ca = make_test_ca(folder / "ca", GOOGLE_HOST_NAMES);
        server = std::make_unique<HttpTestServer>(ca.read(ca.certificate), ca.read(ca.key));
        ca_file = ca.ca.string();
        ::setenv("QUILLMARROW_TEST_CONNECTOR_CA", ca_file.c_str(), 1);
        ::setenv("QUILLMARROW_TEST_CONNECTOR_CONNECT_TO", connect_to(port()).c_str(), 1);
    }

    std::string port() const { return server->base().substr(server->base().rfind(':') + 1); }

    // Every Google host's port 443 sent to 127.0.0.1:`port`.
    static std::string connect_to(const std::string& port)
    {
        std::string entries;
        for (const auto& name : GOOGLE_HOST_NAMES)
            entries += (entries.empty() ? "" : ",") + name + ":443:127.0.0.1:" + port;
        return entries;
    }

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

#pragma once
// The update tests' HTTPS server on 127.0.0.1: GET requests answered from
// canned responses by path, over the shared loopback test server.

#include "support/http_test_server.h"

#include <string>
#include <vector>

namespace qm::testing {

struct CannedResponse {
    int status = 200;
    std::string body;
    // Without a length the body ends when the connection closes.
    bool announce_length = true;
};

class HttpsTestServer {
public:
    HttpsTestServer(const std::string& certificate_pem, const std::string& key_pem) : server_(certificate_pem, key_pem)
    {
    }

    std::string base() const { return server_.base(); }

    void set(const std::string& path, CannedResponse response)
    {
        server_.set("GET", path, {response.status, std::move(response.body), {}, false, response.announce_length});
    }

    // The paths asked for, in order.
    std::vector<std::string> requests()
    {
        std::vector<std::string> paths;
        for (const auto& seen : server_.requests())
            paths.push_back(seen.path);
        return paths;
    }

private:
    HttpTestServer server_;
};

}  // namespace qm::testing

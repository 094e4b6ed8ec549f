#pragma once
// A test certificate authority and one server certificate for the given DNS
// names, made with the openssl command line in a folder: ca.pem,
// server.pem, server.key. Connector tests serve public-looking names on
// 127.0.0.1 with it (QUILLMARROW_TEST_CONNECTOR_CA and _RESOLVE).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::testing {

struct TestCa {
    std::filesystem::path ca;
    std::filesystem::path certificate;
    std::filesystem::path key;

    std::string read(const std::filesystem::path& file) const
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

inline TestCa make_test_ca(const std::filesystem::path& folder, const std::vector<std::string>& names)
{
    std::filesystem::create_directories(folder);
    auto path = [&](const char* name) { return (folder / name).string(); };
    auto run = [&](const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl failed: " + command);
    };
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i)
        san += (i ? ",DNS:" : "DNS:") + names[i];
    {
        std::ofstream out(path("san.txt"));
        out << san << "\n";
    }
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Quillmarrow Test CA' "
        "-keyout '" +
        path("ca.key") + "' -out '" + path("ca.pem") + "'");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + names.front() + "' -keyout '" +
        path("server.key") + "' -out '" + path("server.csr") + "'");
    run("openssl x509 -req -in '" + path("server.csr") + "' -CA '" + path("ca.pem") + "' -CAkey '" + path("ca.key") +
        "' -CAcreateserial -days 2 -extfile '" + path("san.txt") + "' -out '" + path("server.pem") + "'");
    return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

}  // namespace qm::testing

/*
 * Assembles the application's companion server from the built-in defaults, the environment's
 * overrides and a keychain store for the data directory. Variables are read through a callback, so
 * the parsing does not depend on the process environment. An unset or empty variable leaves its
 * default in place.
 */
#include "companion/companion_setup.h"

#include "common/log.h"
#include "companion/address_source.h"
#include "companion/companion_secret_store.h"
#include "platform/keychain/keychain.h"

#include <charconv>
#include <cstdlib>

#include <arpa/inet.h>

namespace qm::companion {

CompanionServerDefaults companion_defaults_from_environment(
    const std::function<std::optional<std::string>(const char*)>& read)
{
    auto defaults = companion_server_defaults();
    if (auto host = read("QUILLMARROW_COMPANION_HOST"); host && !host->empty())
        defaults.host = *host;
    if (auto text = read("QUILLMARROW_COMPANION_PORT"); text && !text->empty()) {
        unsigned port = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
        // from_chars stops at the first character that is no digit, so the end check refuses
        // "80x". "70000" parses but is out of range, and "-1" fails because `port` is unsigned.
        if (error == std::errc() && end == text->data() + text->size() && port <= 65535)
            defaults.port = static_cast<std::uint16_t>(port);
        else
            log::warn("companion server", "QUILLMARROW_COMPANION_PORT is not a port number; using the default");
    }
    if (auto text = read("QUILLMARROW_COMPANION_ADDRESSES"); text && !text->empty()) {
        std::vector<std::string> addresses;
        std::string_view rest(*text);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string address(rest.substr(0, comma));
            in_addr parsed{};
            // Pieces that are not plain dotted IPv4 are skipped without a log line. Blanks are not
            // trimmed, so an address after a comma and a space is skipped too.
            if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1)
                addresses.push_back(address);
            // The last piece has no comma and must end the loop here: npos + 1 wraps to 0, which
            // would take the same text again forever.
            rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
        }
        defaults.addresses = fixed_address_source(std::move(addresses));
    }
    return defaults;
}

std::shared_ptr<CompanionServer> build_application_companion(const std::filesystem::path& data_directory,
                                                             CompanionCallbacks callbacks)
{
    auto defaults = companion_defaults_from_environment([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    return new_companion_server(std::move(callbacks),
                                std::make_shared<KeychainCompanionSecretStore>(keychain_in(data_directory)),
                                std::move(defaults));
}

}  // namespace qm::companion

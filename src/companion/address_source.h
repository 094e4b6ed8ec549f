#pragma once
// This computer's private IPv4 addresses, best first, for the pairing URLs:
// real Wi-Fi and Ethernet interfaces before others, virtual machines,
// containers and tunnels last; 192.168/16 before 10/8 before 172.16/12.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::companion {

class CompanionAddressSource {
public:
    virtual ~CompanionAddressSource() = default;
    // Dotted-decimal addresses, best first, without repeats; never fails.
    virtual std::vector<std::string> list_private_ipv4_addresses() const = 0;
};

// One interface address as the system lists it (host byte order).
struct InterfaceAddress {
    std::string interface_name;
    std::uint32_t ipv4 = 0;
};

// 0 preferred (Wi-Fi, wlan, Ethernet), 1 ordinary, 2 virtual or tunnel.
int interface_rank(const std::string& interface_name);

// The private addresses among `addresses`, ranked and without repeats.
std::vector<std::string> rank_private_ipv4_addresses(const std::vector<InterfaceAddress>& addresses);

// The system's interface list (getifaddrs); Linux names such as wlp2s0 and
// enp3s0 are recognised as Wi-Fi and Ethernet.
std::shared_ptr<CompanionAddressSource> system_address_source();

// A fixed list, given in order (tests, and an address named in the
// environment).
std::shared_ptr<CompanionAddressSource> fixed_address_source(std::vector<std::string> addresses);

}  // namespace qm::companion

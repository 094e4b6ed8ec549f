/*
 * Checks how a machine's addresses are filtered and ordered. Interfaces are ranked by name, with
 * lower ranks better; addresses outside the private ranges are dropped, and the rest are sorted by
 * rank, then by range, then by number.
 */
#include "companion/address_source.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace qm::companion {
namespace {

// inet_pton stores the address in network byte order; ntohl turns it into host order, where plain
// integer comparison follows the dotted order.
InterfaceAddress on(std::string name, const char* dotted)
{
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return InterfaceAddress{std::move(name), ntohl(address.s_addr)};
}

TEST(AddressSource, InterfaceNamesAreRanked)
{
    struct Case {
        std::string name;
        int rank;
    };
    // Names that look alike can rank apart: enp3s0 and eth0 get 0 but en0 gets 1, and "vEthernet
    // (WSL)" gets 2 although it contains "Ethernet".
    const Case cases[] = {
        {"Wi-Fi", 0},   {"wlan0", 0},    {"Ethernet 2", 0},      {"wlp2s0", 0},  {"enp3s0", 0},
        {"eth0", 0},    {"en0", 1},      {"utun3", 1},           {"bond0", 1},   {"tap0", 2},
        {"docker0", 2}, {"veth12ab", 2}, {"vEthernet (WSL)", 2}, {"br-5f2e", 2}, {"tailscale0", 2},
        {"tun0", 2},    {"wg0", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_rank(c.name), c.rank) << c.name;
}

TEST(AddressSource, PrivateAddressesComeBestFirstAndOnce)
{
    EXPECT_TRUE(rank_private_ipv4_addresses({on("lo", "127.0.0.1"), on("en0", "8.8.8.8")}).empty());
    EXPECT_EQ(rank_private_ipv4_addresses({on("en0", "192.168.1.3"), on("Wi-Fi", "10.0.0.5")}),
              (std::vector<std::string>{"10.0.0.5", "192.168.1.3"}));
    // Here the interfaces do not decide, and the ranges do: 192.168 first, then 10, then 172.16 to
    // 172.31.
    EXPECT_EQ(rank_private_ipv4_addresses({on("en0", "172.20.0.2"), on("en1", "10.0.0.5"), on("en2", "192.168.1.3")}),
              (std::vector<std::string>{"192.168.1.3", "10.0.0.5", "172.20.0.2"}));
    // 172.15 and 172.32 lie just outside the private block. Link-local 169.254 and the shared
    // 100.64 range are left out as well.
    EXPECT_EQ(rank_private_ipv4_addresses({on("x", "172.15.0.1"), on("x", "172.32.0.1"), on("x", "172.16.0.1"),
                                           on("x", "172.31.255.254"), on("x", "169.254.1.1"), on("x", "100.64.0.1")}),
              (std::vector<std::string>{"172.16.0.1", "172.31.255.254"}));
    EXPECT_EQ(rank_private_ipv4_addresses({on("x", "192.168.1.10"), on("x", "192.168.1.9")}),
              (std::vector<std::string>{"192.168.1.9", "192.168.1.10"}));
    // The same address on a virtual and a real interface: once, ranked real.
    EXPECT_EQ(rank_private_ipv4_addresses(
                  {on("docker0", "10.1.1.1"), on("en5", "192.168.0.2"), on("wlan0", "10.1.1.1")}),
              (std::vector<std::string>{"10.1.1.1", "192.168.0.2"}));
}

}  // namespace
}  // namespace qm::companion

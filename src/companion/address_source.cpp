/*
 * Produces lists of IPv4 address texts from one of two sources behind the same interface. The
 * system source walks the interface list afresh on each call and hands the name and address pairs
 * to the ranking function, which drops what is not private, merges repeats and sorts by interface
 * kind and then by range. The fixed source bypasses all of that and returns its stored list in the
 * given order.
 */
#include "companion/address_source.h"

#include "common/ascii.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace qm::companion {

namespace {

constexpr std::array<std::string_view, 17> VIRTUAL_WORDS{"vethernet", "wsl",       "hyper-v",   "virtual",    "docker",
                                                         "podman",    "vmware",    "vbox",      "virtualbox", "vpn",
                                                         "openvpn",   "wireguard", "tailscale", "zerotier",   "hamachi",
                                                         "tap",       "tunnel"};
constexpr std::array<std::string_view, 5> PREFERRED_WORDS{"wi-fi", "wifi", "wlan", "wireless", "ethernet"};
// Linux names its devices by kind rather than with these words: veth (a
// container's end), br- and virbr (bridges), tun and wg are virtual; wl* is
// wireless and enp/eno/ens/enx/eth are wired.
constexpr std::array<std::string_view, 5> LINUX_VIRTUAL_PREFIXES{"veth", "br-", "virbr", "tun", "wg"};
constexpr std::array<std::string_view, 6> LINUX_PREFERRED_PREFIXES{"wl", "enp", "eno", "ens", "enx", "eth"};

template <std::size_t N>
bool contains_any(std::string_view name, const std::array<std::string_view, N>& words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return name.find(w) != name.npos; });
}

template <std::size_t N>
bool starts_with_any(std::string_view name, const std::array<std::string_view, N>& prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12; none for other addresses.
std::optional<int> range_rank(std::uint32_t ip)
{
    if ((ip >> 16) == 0xC0A8)
        return 0;
    if ((ip >> 24) == 10)
        return 1;
    // Both sides are reduced to the top 12 bits: 172.16 (0xAC10) and 172.31 (0xAC1F) both shift to
    // 0xAC1 and match, while 172.32 (0xAC20) gives 0xAC2 and does not.
    if ((ip >> 20) == (0xAC10 >> 4))
        return 2;
    return std::nullopt;
}

std::string dotted(std::uint32_t ip)
{
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
           "." + std::to_string(ip & 0xFF);
}

class SystemAddressSource final : public CompanionAddressSource {
public:
    std::vector<std::string> list_private_ipv4_addresses() const override
    {
        ifaddrs* list = nullptr;
        // A failed listing gives an empty result, which callers cannot tell from a machine without
        // private addresses.
        if (::getifaddrs(&list) != 0)
            return {};
        std::vector<InterfaceAddress> addresses;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // An interface can be listed without an address, so the pointer is tested before the
            // family is read. The cast below is valid only for AF_INET entries.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
                continue;
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // The socket address is in network byte order; the range shifts and the dotted text
            // expect host order. The name is copied into the record, so nothing refers to the list
            // once it is freed.
            addresses.push_back(InterfaceAddress{entry->ifa_name, ntohl(ipv4->sin_addr.s_addr)});
        }
        ::freeifaddrs(list);
        return rank_private_ipv4_addresses(addresses);
    }
};

class FixedAddressSource final : public CompanionAddressSource {
public:
    explicit FixedAddressSource(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
    std::vector<std::string> list_private_ipv4_addresses() const override { return addresses_; }

private:
    std::vector<std::string> addresses_;
};

}  // namespace

int interface_rank(const std::string& interface_name)
{
    auto name = ascii_lower(interface_name);
    // The virtual test has to come first: "vethernet" contains "ethernet" and would otherwise rank
    // 0 instead of 2.
    if (contains_any(name, VIRTUAL_WORDS) || starts_with_any(name, LINUX_VIRTUAL_PREFIXES))
        return 2;
    if (contains_any(name, PREFERRED_WORDS) || starts_with_any(name, LINUX_PREFERRED_PREFIXES))
        return 0;
    return 1;
}

std::vector<std::string> rank_private_ipv4_addresses(const std::vector<InterfaceAddress>& addresses)
{
    // Each address once, with the best rank of the interfaces that carry it.
    std::map<std::uint32_t, int> best;
    for (const auto& address : addresses) {
        if (!range_rank(address.ipv4))
            continue;
        int rank = interface_rank(address.interface_name);
        // An address already present keeps its entry, and the lower rank wins: seen on interfaces
        // of rank 2 and 0, it ends with 0.
        auto [it, inserted] = best.emplace(address.ipv4, rank);
        if (!inserted)
            it->second = std::min(it->second, rank);
    }
    std::vector<std::tuple<int, int, std::uint32_t>> ranked;
    // The range has a value here because the loop above admitted only addresses that have one.
    for (const auto& [ip, rank] : best)
        ranked.emplace_back(rank, *range_rank(ip), ip);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> texts;
    for (const auto& [rank, range, ip] : ranked)
        texts.push_back(dotted(ip));
    return texts;
}

std::shared_ptr<CompanionAddressSource> system_address_source() { return std::make_shared<SystemAddressSource>(); }

std::shared_ptr<CompanionAddressSource> fixed_address_source(std::vector<std::string> addresses)
{
    return std::make_shared<FixedAddressSource>(std::move(addresses));
}

}  // namespace qm::companion

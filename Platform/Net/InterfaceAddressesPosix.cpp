#include "Platform/Net/InterfaceAddresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace lumetra {

std::string IPv4InterfaceAddress::text() const {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::vector<IPv4InterfaceAddress> ipv4InterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<IPv4InterfaceAddress> out;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        IPv4InterfaceAddress item;
        item.interfaceName = entry->ifa_name;
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        const auto& in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        std::memcpy(item.address.data(), &in.s_addr, 4);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace lumetra

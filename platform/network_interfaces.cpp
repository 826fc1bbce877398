/*
 * Walks the getifaddrs list once and makes one entry per IPv4 or IPv6 address, so an interface
 * with several addresses appears several times under the same index and name.
 */
#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

namespace quelby::platform {

OsResult<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(last_os_error());
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may carry no address, and the family is read through this pointer next.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress entry;
    // Becomes 0 when the name no longer matches an interface, such as one removed since the
    // listing.
    entry.index = if_nametoindex(a->ifa_name);
    entry.name = a->ifa_name;
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
      entry.prefix_length = std::popcount(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof(text));
      // Sums one bits from the default 0: ffff:ffff:: gives four bytes of 8, so 32.
      for (uint8_t b : reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr) entry.prefix_length += std::popcount(b);
    }
    entry.address = text;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quelby::platform

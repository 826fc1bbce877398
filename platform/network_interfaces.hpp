// The list of network interfaces and their addresses (GetAdaptersAddresses): index, name, whether
// it is up, and each address with its prefix length.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

struct InterfaceAddress {
  unsigned index = 0;
  std::string name;
  bool up = false;
  // "192.168.1.20" or "fe80::1"
  std::string address;
  int prefix_length = 0;
};

OsResult<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace quelby::platform

// A loopback port given on the command line of the demo's programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace quelby::testing {

// 1 to 65535, in decimal and nothing else.
inline std::optional<std::uint16_t> port_argument(const char* text) {
  char* end = nullptr;
  unsigned long port = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace quelby::testing

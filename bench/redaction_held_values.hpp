// Ten held values of the lengths the stores keep (keys in base64url), for the redaction's
// benchmarks.
#pragma once

#include <string>
#include <vector>

namespace quelby::bench {

inline const std::vector<std::string>& redaction_held_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
      std::string value = "base64url:";
      for (int j = 0; j < 43; ++j) value.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 37 + j * 11) % 64]);
      out.push_back(value);
    }
    return out;
  }();
  return values;
}

}  // namespace quelby::bench

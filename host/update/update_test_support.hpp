// Test support shared by the update tests: whole-file reads and writes and a sound update plan.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "host/records/update_runner.hpp"

namespace quelby::update::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline records::Plan sample_plan(bool drain = false) {
  return {.schema = 1,
          .run = "0123456789abcdef0123456789abcdef",
          .request = 1700000000,
          .window_end_at = 1700003600,
          .owner_sid = "S-1-5-21-1-2-3-1001",
          .previous = "0.2.557",
          .target = "0.2.558",
          .setup_sha256 = std::string(64, 'a'),
          .rollback_sha256 = std::string(64, 'b'),
          .drain = drain};
}

}  // namespace quelby::update::test

// Builds gzip-compressed tar archives byte by byte for tests, so that archives a normal writer
// would never produce (links, devices, climbing or absolute names, odd bytes) can be fed to the
// code that unpacks them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::testing {

struct TarMember {
  std::string name{};
  // The tar type flag: '0' file, '5' folder, '1' hard link, '2' symbolic link, 'g' global header …
  char type = '0';
  std::string data{};
  unsigned mode = 0644;
  std::string link_target{};
  // Carries the name in a local extended header (as writers do for names over 100 bytes).
  bool extended_name = false;
};

// The tar stream: each member's header and data, then the two zero blocks that end it.
std::string tar_bytes(const std::vector<TarMember>& members);
std::string gzip_bytes(std::string_view data);
// Writes the members as a .tar.gz file.
void write_tar_gz(const std::filesystem::path& file, const std::vector<TarMember>& members);

}  // namespace quelby::testing

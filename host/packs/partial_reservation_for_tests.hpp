// A partial download as one that was killed leaves it: its bytes, and the blocks it had reserved
// for the rest of the archive, which nothing gave back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace quelby::packs::test_support {

// Writes `bytes` and reserves the blocks up to `total` past them; false where the file system
// cannot reserve.
inline bool leave_killed_partial(const std::filesystem::path& path, std::string_view bytes, std::uint64_t total) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(bytes.size()),
                                    static_cast<off_t>(total - bytes.size())) == 0;
  ::close(fd);
  return reserved;
}

// The disk a file holds past the blocks its own bytes fill.
inline std::uint64_t bytes_reserved_past_end(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_blksize <= 0) return 0;
  const auto block = static_cast<std::uint64_t>(st.st_blksize);
  const auto filled = (static_cast<std::uint64_t>(st.st_size) + block - 1) / block * block;
  const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return held > filled ? held - filled : 0;
}

}  // namespace quelby::packs::test_support

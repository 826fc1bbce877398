// What a store's file holds after a crash cut a write short, a disk that lost it, or another build
// wrote it: the rows a test of a store's torn-file path walks.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quelby::testing {

struct TornFile {
  const char* what;
  std::string bytes;
};

// `whole` is a file the store wrote; `another_shape` one that parses as JSON but not as the store's
// record. An empty file counts: a store never leaves one (it writes a whole file beside the old and
// renames it over), so an empty one is a write lost on its way to the disk, not "nothing".
inline std::vector<TornFile> torn_files(const std::string& whole, const std::string& another_shape) {
  return {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"garbage", std::string("\x00\xff\x13garbage\x80", 11)},
      {"empty", ""},
      {"another build's shape", another_shape},
  };
}

// The file's bytes as they are now; empty when it cannot be read.
inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `bytes` written over the file in place, so that it keeps its owner and mode and a reader that
// checks them still comes as far as its parse.
inline void put_torn(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace quelby::testing

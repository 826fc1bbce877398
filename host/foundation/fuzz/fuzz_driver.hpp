// The standalone driver shared by the fuzz targets. Without libFuzzer each target is a program:
//   TARGET FILE...                       runs each file once
//   TARGET --random N [SEED] [FILE...]   runs N mutation chains of the built-in seeds and the files
// Built with -DQUELBY_LIBFUZZER, the target's LLVMFuzzerTestOneInput is used instead and this file
// only declares it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::fuzz {

using FuzzOne = void (*)(std::string_view input);

// Ends the run on a broken invariant, with what broke and the text that shows it.
[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A descriptor that reads `bytes` and then its end, for readers that take a descriptor (a pipe
// would hold only 64 KiB unread). -1 when none could be made.
inline int input_descriptor(std::string_view bytes) {
  int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One to four edits that JSON readers find interesting: structural bytes, cuts, odd bytes, repeated
// slices and splices of another seed.
inline void mutate(std::string& s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  static const char tokens[] = "{}[]:,\"\\nult0123456789-+.eE \t\r\n\x80\xc3\xed\xf4\xff";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), tokens[rng() % (sizeof tokens - 1)]);
        break;
      case 1:
        if (!s.empty()) s.erase(std::min(pos, s.size() - 1), 1 + rng() % 4);
        break;
      case 2:
        if (!s.empty()) s[std::min(pos, s.size() - 1)] = static_cast<char>(rng() & 0xFF);
        break;
      case 3: {
        if (s.empty()) break;
        std::size_t start = rng() % s.size();
        std::size_t length = std::min<std::size_t>(rng() % 16, s.size() - start);
        s.insert(pos, s.substr(start, length));
        break;
      }
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        s = s.substr(0, pos) + other.substr(std::min<std::size_t>(rng() % 8, other.size()));
      }
    }
  }
}

inline int run_fuzz_driver(int argc, char** argv, FuzzOne run_one, std::span<const std::string_view> builtin_seeds) {
  if (argc >= 3 && std::string_view(argv[1]) == "--random") {
    long runs = std::atol(argv[2]);
    std::mt19937_64 rng(argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
    std::vector<std::string> seeds(builtin_seeds.begin(), builtin_seeds.end());
    for (int i = 4; i < argc; ++i) seeds.push_back(read_whole_file(argv[i]));
    if (seeds.empty()) seeds.emplace_back("{}");
    for (const auto& seed : seeds) run_one(seed);
    for (long i = 0; i < runs; ++i) {
      std::string input = seeds[rng() % seeds.size()];
      int generations = 1 + static_cast<int>(rng() % 6);
      for (int g = 0; g < generations; ++g) {
        mutate(input, seeds, rng);
        run_one(input);
      }
    }
    std::printf("%ld random runs clean\n", runs);
    return 0;
  }
  for (int i = 1; i < argc; ++i) run_one(read_whole_file(argv[i]));
  return 0;
}

}  // namespace quelby::fuzz

// Defines the entry points of a target whose check is `void run_one(std::string_view)`: the libFuzzer
// hook, and without libFuzzer the standalone driver's main.
#ifdef QUELBY_LIBFUZZER
#define QUELBY_FUZZ_TARGET(run_one)                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    run_one(std::string_view(reinterpret_cast<const char*>(data), size));            \
    return 0;                                                                         \
  }
#else
#define QUELBY_FUZZ_TARGET(run_one)                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    run_one(std::string_view(reinterpret_cast<const char*>(data), size));            \
    return 0;                                                                         \
  }                                                                                   \
  int main(int argc, char** argv) { return quelby::fuzz::run_fuzz_driver(argc, argv, run_one, {}); }
#endif

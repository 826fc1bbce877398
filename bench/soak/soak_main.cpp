// The soak runs' entry: takes the run's length from the command line, then runs the GoogleTest cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/soak/soak.hpp"

namespace quelby::soak {
// Main fills the one static Options before any test runs, and the soak cases and their sampler
// read it through this function.
Options& options() {
  static Options o;
  return o;
}
}  // namespace quelby::soak

int main(int argc, char** argv) {
  auto& o = quelby::soak::options();
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes "--cycles=5" or "--cycles 5"; the second form also advances i past the value. A name
    // that comes last without a value gives null and stays for GoogleTest.
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return argv[i] + prefix.size();
      if (arg == name && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (const char* v = value("--duration-s")) {
      o.duration = std::chrono::seconds(std::atol(v));
    } else if (const char* v = value("--cycles")) {
      o.cycles = std::atoi(v);
    } else if (const char* v = value("--sample-s")) {
      // Zero or non-numeric text becomes 1, since a zero period would make the sampler loop
      // without waiting.
      o.sample_every = std::chrono::seconds(std::max(1L, std::atol(v)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

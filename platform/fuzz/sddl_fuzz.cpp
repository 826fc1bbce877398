// Fuzz target for the SDDL reader (security descriptors kept beside files, in service state and
// in update records). Invariants: nothing crashes, hangs or leaks; a text that reads is written
// again and reads back to the same descriptor.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/sddl.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/security.hpp"

namespace {

using quelby::fuzz::fail;

void run_one(std::string_view input) {
  using namespace quelby::platform;
  auto first = parse_sddl(input);
  if (!first) return;
  const std::string written = to_sddl(*first);
  auto second = parse_sddl(written);
  if (!second) fail("written SDDL does not read back:", written);
  if (!(*second == *first)) fail("written SDDL reads back to another descriptor:", written);
  if (to_sddl(*second) != written) fail("SDDL is not written the same way twice:", written);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

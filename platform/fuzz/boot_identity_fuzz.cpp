// Fuzz target for the boot identity reader (the kernel's boot id file, or the file a test puts in
// its place). Invariants: nothing crashes; an accepted text is 1 to 64 lower-case hex digits and
// hyphens, and reads back as itself.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/boot_identity.
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/boot_identity.hpp"

namespace {

using quelby::fuzz::fail;

void run_one(std::string_view input) {
  using namespace quelby::platform;
  auto id = boot_id_from_text(input);
  if (!id) return;
  if (id->empty() || id->size() > 64) fail("a boot identity of the wrong length was taken:", *id);
  for (char c : *id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
      fail("a boot identity with a character outside its form was taken:", *id);
  }
  if (boot_id_from_text(*id) != id) fail("a boot identity does not read back as itself:", *id);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

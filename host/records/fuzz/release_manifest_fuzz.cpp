// Fuzz target for the reader of the coordinator's Windows release manifest.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/release_manifest.
#include <cstdint>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/records/fuzz/record_fuzz.hpp"
#include "host/records/release_manifest.hpp"

namespace {

void run_one(std::string_view input) {
  using namespace quelby::records::windows_update;
  quelby::records::fuzz::check_record<Manifest>(input, parse_release_manifest);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

// Fuzz target for the runtime-pack catalog reader and the package readers of the compute packs.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/runtime_pack_catalog.
#include <cstdint>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/records/exo_runtime.hpp"
#include "host/records/fuzz/record_fuzz.hpp"
#include "host/records/runtime_pack_catalog.hpp"
#include "host/records/training_runtime.hpp"

namespace {

void run_one(std::string_view input) {
  using namespace quelby::records;
  fuzz::check_record<ReleaseManifest>(input, parse_release_manifest);
  auto catalog = parse_release_manifest(input);
  if (!catalog) return;
  for (const auto& [platform, entry] : catalog->platforms) {
    (void)exo_runtime::read_exo_package_manifest(entry.package);
    (void)training_runtime::read_training_package_manifest(entry.package);
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

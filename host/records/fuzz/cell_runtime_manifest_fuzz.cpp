// Fuzz target for the Cell runtime manifest reader.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/cell_runtime_manifest.
#include <cstdint>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/records/cell_runtime_manifest.hpp"
#include "host/records/fuzz/record_fuzz.hpp"

namespace {

void run_one(std::string_view input) {
  using namespace quelby::records;
  fuzz::check_record<CellRuntimeManifest>(input, parse_cell_runtime_manifest);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

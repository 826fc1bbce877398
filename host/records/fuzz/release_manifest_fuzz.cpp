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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUELBY_LIBFUZZER
int main(int argc, char** argv) { return quelby::fuzz::run_fuzz_driver(argc, argv, run_one, {}); }
#endif

// Fuzz target for the update request reader and its value rules. A request that reads and passes
// the rules is written in the compact form, which must read back to the same request.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/update_request.
#include <cstdint>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/records/fuzz/record_fuzz.hpp"
#include "host/records/update_schedule.hpp"

namespace {

void run_one(std::string_view input) {
  using namespace quelby::records;
  fuzz::check_record<update_schedule::Request>(input, parse_update_request);
  auto request = parse_update_request(input);
  if (!request || !request_is_valid(*request)) return;
  auto again = parse_update_request(update_request_to_json(*request));
  if (!again || !request_is_valid(*again) || !(*again == *request)) fuzz::fail("a valid request changed:", input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

// Fuzz target for the reader of a status writer's mark (the "writer" object of a status file that
// another process wrote). Invariants: nothing crashes; an accepted mark names a positive process id,
// writes back as a JSON object that reads back as the same mark, and asking whether its writer
// runs answers without failing.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/writer_mark.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/writer_mark.hpp"

namespace {

using quelby::fuzz::fail;

void run_one(std::string_view input) {
  using namespace quelby::platform;
  auto value = nlohmann::json::parse(input, nullptr, false);
  if (value.is_discarded()) return;
  auto mark = writer_mark_from_json(value);
  if (!mark) return;
  if (mark->pid <= 0) fail("a mark without a positive process id was taken:", std::string(input));
  if (writer_mark_from_json(writer_mark_json(*mark)) != mark) fail("a mark does not read back as itself:", std::string(input));
  (void)writer_runs(*mark);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

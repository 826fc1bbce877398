// Fuzz target for the task definition reader (the XML that registers a scheduled task, UTF-16
// with a byte-order mark or UTF-8). Invariants: nothing crashes, hangs or leaks; a refusal has a
// reason and a definition that reads has a command.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/task_definition.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/scheduled_tasks.hpp"

namespace {

using quelby::fuzz::fail;

void run_one(std::string_view input) {
  using namespace quelby::platform;
  auto definition = parse_task_definition(input);
  if (!definition) {
    if (definition.error().empty()) fail("a refusal without a reason:", input);
    return;
  }
  if (definition->command.empty()) fail("a definition without a command was accepted:", input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

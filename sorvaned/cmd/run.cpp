#include "sorvaned/cmd/run.hpp"

namespace quelby::sorvaned {

Status run_command(const std::vector<std::string>&) {
  return fail("run needs the overlay engine, which this build does not start yet");
}

}  // namespace quelby::sorvaned

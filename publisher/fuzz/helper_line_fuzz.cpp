// Fuzz target for desk-publisher's reading of the capture helper's output: the input is the
// helper's whole standard output, read line by line with the payloads its lines announce, and
// each window list is passed on with the capabilities the viewers are told about.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/helper_line.
#include <unistd.h>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "publisher/helper_wire.hpp"
#include "publisher/viewer_routing.hpp"

namespace {

using namespace quelby::publisher;

void run_one(std::string_view input) {
  int fd = quelby::fuzz::input_descriptor(input);
  if (fd < 0) std::abort();
  {
    HelperReader reader(fd);
    while (auto read = reader.read_msg()) {
      if (read->msg.type == "windows") {
        (void)advertise_paste_text(advertise_caps(read->raw));
      }
    }
  }
  ::close(fd);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

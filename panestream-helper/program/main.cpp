// `panestream-helper`: serves one desktop session for its parent over standard input and output.
// Arguments are ignored.
#include <cstdio>
#include <cstdlib>

#include "panestream-helper/command_loop.hpp"

int main() {
  const int code = quelby::panestream::panestream_helper_main();
  std::fflush(nullptr);
  // Worker threads may still be running; they end with the process, without static teardown
  // under their feet.
  std::_Exit(code);
}

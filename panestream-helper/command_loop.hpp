// The helper's program: start-up, the command loop on the main thread and the orderly shutdown
// when standard input ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "panestream-helper/helper_state.hpp"

namespace quelby::panestream {

// Splits a descriptor's bytes into lines. A line longer than the limit is not kept: its bytes
// are dropped as they arrive and it is handed back as `too_long`, so one endless line costs no
// more memory than the limit.
class LineReader {
 public:
  struct Line {
    std::string bytes;  // without the line feed
    bool too_long = false;
  };

  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // The next line; a last line without a line feed counts too. None at the end of input or on a
  // read error (an interrupted read is retried).
  std::optional<Line> next();

 private:
  bool fill();

  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Reads and answers command lines from `fd` until its end.
void run_command_loop(int fd, HelperState& state);

// The shutdown steps after the loop: cancel a paste, let the input worker release held input
// (at most 2 s), stop the clipboard thread, stop the cast.
void shut_down(HelperState& state);

// The whole program; returns 0 once standard input has ended and the helper has shut down.
int panestream_helper_main();

}  // namespace quelby::panestream

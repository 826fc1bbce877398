// quelby-it-helper: one IT-care request per run.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "it-helper/entry.hpp"
#include "platform/process_exit.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int err_fd = 2;
  if (args.empty()) {
    // In request mode nothing may ever reach standard error, not even a library's report of a
    // fault: the stream is pointed at the null device before anything else runs.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
    err_fd = -1;
  }
  quelby::platform::end_process(quelby::it_helper::it_helper_main(args, 0, 1, err_fd));
}

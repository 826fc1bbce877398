// schtasks.exe of the stand-in Windows: the Task Scheduler's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "platform/scheduled_tasks.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quelby::platform::schtasks_program_main(args, std::cout, std::cerr);
}

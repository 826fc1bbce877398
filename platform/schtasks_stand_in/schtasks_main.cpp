// schtasks.exe of the stand-in Windows: the Task Scheduler's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "platform/scheduled_tasks.hpp"
#include "platform/process_exit.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quelby::platform::end_process(quelby::platform::schtasks_program_main(args, std::cout, std::cerr));
}

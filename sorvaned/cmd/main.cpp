// `sorvaned`: makes this computer one node of the private overlay network.
#include <string>
#include <vector>

#include "sorvaned/cmd/commands.hpp"
#include "platform/process_exit.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quelby::platform::end_process(quelby::sorvaned::sorvaned_main(args));
}

// `quelby-service-host`: runs one service of the service table for the service manager
// (see platform/service_manager.hpp). Started as "quelby-service-host <service name> [args…]".
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/process_exit.hpp"

int main(int argc, char** argv) {
  if (argc < 2) quelby::platform::end_process(2);
  std::vector<std::string> args(argv + 2, argv + argc);
  quelby::platform::end_process(quelby::platform::run_service_host(argv[1], args));
}

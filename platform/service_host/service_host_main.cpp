// `quelby-service-host`: runs one service of the service table for the service manager
// (see platform/service_manager.hpp). Started as "quelby-service-host <service name> [args…]".
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return quelby::platform::run_service_host(argv[1], args);
}

#include "host/common/setup_report.hpp"

namespace quelby::common {

SetupReport new_setup_report(std::string code, std::filesystem::path path, std::string output) {
  SetupReport report;
  report.code = std::move(code);
  report.path = std::move(path);
  report.output = std::move(output);
  return report;
}

}  // namespace quelby::common

// quelby-consent-prompt: one request line in, one answer line out.
#include <unistd.h>

#include <exception>
#include <string>

#include "consent-prompt/consent_main.hpp"

int main() {
  try {
    return quelby::consent_prompt::consent_main(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& error) {
    std::string line = std::string("quelby-consent-prompt: internal fault: ") + error.what() + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    static const char line[] = "quelby-consent-prompt: internal fault\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  }
  return quelby::consent_prompt::internal_fault_status;
}

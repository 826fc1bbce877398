// quelby-consent-prompt: one request line in, one answer line out.
#include <unistd.h>

#include <exception>
#include <string>

#include "consent-prompt/consent_main.hpp"
#include "platform/bounded_log.hpp"
#include "platform/process_exit.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Standard error carries faults only, so the list of suppressions used is not printed there.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

int run() {
  try {
    return quelby::consent_prompt::consent_main(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& error) {
    std::string line = "quelby-consent-prompt: internal fault: " + quelby::platform::outside_text(error.what()) + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    static const char line[] = "quelby-consent-prompt: internal fault\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  }
  return quelby::consent_prompt::internal_fault_status;
}

}  // namespace

int main() { quelby::platform::end_process(run()); }

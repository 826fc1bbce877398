// A publisher stand-in for the window-fitting tests: fits the given windows with the real fitter
// on the given display, the way a run of the X11 source does, and then waits to be ended.
//   fit_probe DISPLAY WIDTH HEIGHT [WINDOW ...]
// FIT_PROBE_TERMINATION_MS, when set, is how long a console signal's restore may take (the
// product's limit otherwise): a test of what the restore does must not race a busy machine's clock.
// It prints each "fit_status" line, and last the answer for window 1 (never fitted), which comes
// after recovery and every fit. The console signals reach only the fitter's termination watch.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "publisher/helper_source.hpp"
#include "publisher/options.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_window_fitter.hpp"

namespace {
std::chrono::milliseconds termination_limit() {
  const char* text = std::getenv("FIT_PROBE_TERMINATION_MS");
  if (text == nullptr || *text == '\0') return quelby::publisher::WindowFitting::termination_limit;
  return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quelby::publisher;
  if (argc < 4) return 2;
  block_console_signals();
  X11SourceConfig config;
  config.display = argv[1];
  config.width = std::atoi(argv[2]);
  config.height = std::atoi(argv[3]);
  auto source = std::make_shared<X11Source>(config);
  source->request_list();
  std::mutex out_mu;
  auto fitting = start_window_fitting(
      process_environment(), source, config.display,
      [&](const std::string&, const std::string& payload) {
        std::lock_guard lock(out_mu);
        std::fputs((payload + "\n").c_str(), stdout);
        std::fflush(stdout);
      },
      [](int status) { std::_Exit(status); }, termination_limit());
  fitting->begin();
  for (int i = 4; i < argc; ++i) {
    fitting->enqueue("viewer-a", std::string(R"({"kind":"fit","aspect":1,"window":)") + argv[i] + "}");
  }
  fitting->enqueue("viewer-a", R"({"kind":"fit_restore","window":1})");
  for (;;) ::pause();
}

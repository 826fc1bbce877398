// Fuzz target for the consent request: the input is the prompt's standard input, read as the
// program reads it (up to the first line feed), parsed, cleaned into display texts and put into the
// question of each language; the first line is also read as a language name.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/consent_request.
#include <unistd.h>

#include <cstdlib>

#include "consent-prompt/consent_request.hpp"
#include "host/foundation/fuzz/fuzz_driver.hpp"

namespace {

using namespace quelby::consent_prompt;

void run_one(std::string_view input) {
  int fd = quelby::fuzz::input_descriptor(input);
  if (fd < 0) std::abort();
  auto line = read_request_line(fd);
  ::close(fd);
  if (!line) return;
  const LanguageRow& row = language_row(windows_language_id(*line));
  auto request = parse_request(*line);
  if (!request) return;
  auto cleaned = clean_request(*request);
  if (!cleaned) return;
  if (cleaned->agent.empty() || cleaned->app.empty()) std::abort();
  (void)clean_field(*line, program_limit);
  for (bool control : {false, true}) {
    (void)make_heading(row, control, cleaned->agent);
    (void)make_heading(language_row(0x0411), control, cleaned->agent);
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

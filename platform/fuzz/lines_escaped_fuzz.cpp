// Fuzz target for the escaping of a program's output on its way into a log (platform::LinesEscaped).
// Invariants: the log's text is valid UTF-8 and holds nothing a line shows escaped (a control, a
// separator, a direction mark) but its tabs and line ends, each "\n" or "\r\n" as the program wrote it; it
// has as many line ends as the output; and however the output is cut into reads (the input's first
// byte draws the cuts) it is the same text, what is held back between reads never more than a
// character's bytes or a carriage return.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/lines_escaped.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/outside_text.hpp"

namespace {

using quelby::fuzz::fail;
using quelby::platform::LinesEscaped;

std::string escaped_in_reads(std::string_view output, std::uint32_t draw, std::size_t& most_held) {
  LinesEscaped escaping;
  std::string out;
  for (std::size_t at = 0; at < output.size();) {
    draw = draw * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(output.size() - at, (draw >> 16) % 9);
    out += escaping.take(output.substr(at, piece));
    at += piece;
    // What is held back now, as the output's end would write it (a copy, so this run goes on).
    most_held = std::max(most_held, LinesEscaped(escaping).rest().size());
  }
  return out + escaping.rest();
}

void run_one(std::string_view input) {
  if (input.empty()) return;
  const auto draw = static_cast<unsigned char>(input[0]);
  const std::string_view output = input.substr(1);
  std::size_t most_held = 0;
  const std::string whole = escaped_in_reads(output, 0, most_held);
  most_held = 0;
  const std::string cut = escaped_in_reads(output, draw, most_held);
  if (cut != whole) fail("the log's text depends on how the output was cut into reads", input);
  // At most three bytes of a character held, each written "\xNN" when the output ends there.
  if (most_held > 3 * 4) fail("more than a character was held back between reads", input);
  if (std::count(whole.begin(), whole.end(), '\n') != std::count(output.begin(), output.end(), '\n'))
    fail("the log's text has another number of line ends than the output", input);
  for (std::size_t at = 0; at < whole.size();) {
    char32_t code = 0;
    const std::size_t length = quelby::platform::utf8_sequence(std::string_view(whole).substr(at), code);
    if (length == 0) fail("the log's text is not UTF-8", input);
    const bool kept = code == '\n' || code == '\t' || (code == '\r' && at + 1 < whole.size() && whole[at + 1] == '\n');
    if (quelby::platform::escaped_in_a_line(code) && !kept) fail("a character a line shows escaped went in as it stands", input);
    at += length;
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

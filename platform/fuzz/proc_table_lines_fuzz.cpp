// Fuzz target for the reading of the kernel's TCP tables (/proc/net/tcp and tcp6): the split of a
// table read into its lines and the reading of each line into a socket.
// Input: one flag byte (bit 0: the IPv6 table; bit 1: the table was read to its end), then the
// table's text. Invariants: nothing crashes or hangs; each line visited holds no line break and is
// the text between two breaks, in order; a table not read whole gives no line after its last break;
// a socket read from a line names fields the line holds (its ports as four hex digits).
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/proc_table_lines.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/local_listener.hpp"
#include "platform/proc_tables.hpp"

namespace {

using namespace quelby::platform;
using quelby::fuzz::fail;

std::string port_text(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(port));
  return text;
}

bool holds_port(std::string_view line, std::uint16_t port) {
  std::string upper(line);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(":" + port_text(port)) != std::string::npos;
}

void run_one(std::string_view input) {
  if (input.empty()) return;
  const bool ipv6 = (input[0] & 1) != 0;
  ProcTableText table;
  table.whole = (input[0] & 2) != 0;
  table.text = std::string(input.substr(1));
  std::size_t at = 0;
  for_each_table_line(table, [&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) fail("a line visited holds a line break:", line);
    if (table.text.compare(at, line.size(), line) != 0) fail("a line visited is not the table's next text:", line);
    at += line.size();
    if (at < table.text.size()) {
      if (table.text[at] != '\n') fail("a line visited does not end at a break:", line);
      ++at;
    } else if (!table.whole) {
      fail("a table cut short gave its unended last line:", line);
    }
    auto entry = parse_tcp_table_line(line, ipv6);
    if (!entry) return;
    if (!holds_port(line, entry->local_port) || !holds_port(line, entry->remote_port))
      fail("a socket read names a port its line does not hold:", line);
  });
  const std::string_view rest = std::string_view(table.text).substr(at);
  if (table.whole ? !rest.empty() : rest.find('\n') != std::string_view::npos)
    fail("text of the table was left unvisited:", rest);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

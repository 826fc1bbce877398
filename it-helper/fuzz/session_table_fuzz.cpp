// Fuzz target for the session table the away test reads (query.exe / quser.exe output): the header
// gives the columns, each session line is read where the header puts them. The input is a table,
// optionally followed by a NUL byte and one more line. Invariants: nothing crashes or hangs; the
// verdict is the same when read twice; a table with no session line is nobody in use; a line with
// no state column (one word at the start) is in use; a table found in use stays in use whatever line
// follows it.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/session_table.
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "it-helper/schedule.hpp"

namespace {

using quelby::fuzz::fail;
using quelby::it_helper::session_table_in_use;

void run_one(std::string_view input) {
  std::string_view table = input;
  std::string_view extra;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    table = input.substr(0, nul);
    extra = input.substr(nul + 1);
  }
  const bool in_use = session_table_in_use(table);
  if (session_table_in_use(table) != in_use) fail("the verdict changed on a second reading:", table);
  if (table.find('\n') == std::string_view::npos && in_use) fail("a header alone reads as in use:", table);
  const std::string with_word = std::string(table) + "\nx";
  if (!session_table_in_use(with_word)) fail("a line without a state column reads as away:", with_word);
  const std::string longer = std::string(table) + "\n" + std::string(extra);
  if (in_use && !session_table_in_use(longer)) fail("a further line made the table away:", longer);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

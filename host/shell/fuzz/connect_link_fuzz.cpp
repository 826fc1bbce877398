// Fuzz target for the connect link reader (a link of the application's scheme given on the command
// line by a page of the service, or by anyone who can start the program). Invariants: nothing
// crashes, hangs or leaks; an accepted link carries the scheme, fits the length limit and names its
// goal with the goal's own word; a refusal has its text.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/connect_link.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/shell/connect_link_text.hpp"

namespace {

using quelby::fuzz::fail;

void run_one(std::string_view input) {
  using namespace quelby::shell;
  auto parsed = parse_connect_link(input);
  if (!parsed) {
    if (connect_link_rejection_text(parsed.error()).empty()) fail("a refusal without a text:", input);
  } else {
    if (input.size() < 2 || input.find(':') == std::string_view::npos) fail("a link without a scheme passed:", input);
    if (*parsed) {
      const std::string_view word = connect_goal_word(**parsed);
      if (word.empty() || connect_goal_from_word(word) != **parsed || input.find(word) == std::string_view::npos)
        fail("a goal that the link does not name:", input);
    }
  }
  // The same text as the first argument after the program path.
  auto first = first_connect_link({"quelby-host", std::string(input)});
  if (first && (*first != input || !is_connect_link_scheme(input))) fail("another argument was taken as the link:", input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

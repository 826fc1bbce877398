// A machine claim (testing/machine_claim.hpp) is held by one test process at a time, on the whole
// machine. Tests of one suite that take turns with one claim wait out each other's runs inside their
// own time limits: the test programs' slice tests did, the last of three waited a minute and more on
// a loaded machine and failed. So each place that takes a claim is listed here with who else takes
// that name and what a test does when it cannot have it: a claim no other test of the suite takes (a
// name of its own, held only against another copy of the suite), one given up for another name at
// once, or one whose wait ends in a start without it.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

const AllowedPlaces allowed = {
    {{"platform/process_test.cpp", "MachineClaim::take(range.claim)"},
     "each slice test's range of job marks has a name of its own: only another copy of the suite waits for it"},
    {{"testing/private_display.hpp", "MachineClaim::take(\"private-display-start\")"},
     "held for one server's start, not a test's run; a start that had no turn within the long bound goes on "
     "without it, as a lost race for a display number is started again"},
    {{"testing/reserved_port.hpp", "MachineClaim::take(\"port-\""},
     "never waited for: a port another process holds is passed over for the next"},
    {{"testing/account_of_this_run.hpp", "MachineClaim::take(\"account-\""},
     "never waited for: an account another run holds is passed over for the next"},
    {{"testing/reserved_port_test.cpp", ""}, "the claim's own tests, of names no other test takes"},
    {{"testing/machine_claims_guard_test.cpp", ""}, "this guard's own reading"},
};

bool takes_a_claim(const std::string& line) {
  return quelby::testing::code_of(line).find("MachineClaim::take(") != std::string::npos;
}

TEST(MachineClaims, EveryClaimTakenIsListedWithWhatAWaiterDoes) {
  quelby::testing::expect_every_test_line_listed(
      QUELBY_TREE, takes_a_claim, allowed,
      "machine claims taken and not listed (give a test's claim a name no other test of the suite takes, or "
      "list it with what a test that cannot have it does)");
}

}  // namespace

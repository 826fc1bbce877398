// Fuzz target for the overlay profile (YAML from the controller): the profile check, and for a
// profile that passes it, the reload's comparison of the settings only a restart takes up.
// Invariants: nothing crashes, hangs, recurses without bound or leaks; a profile the check passes
// loads again for the reload, and compared with itself changes nothing.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/profile (the
// anchor cycle and the alias expansion that once made the walk recurse and grow among them).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "sorvaned/internal/dataplane.hpp"
#include "sorvaned/internal/profile.hpp"

namespace {

using namespace quelby::sorvaned;

using quelby::fuzz::fail;

// The profile in place before the one read, as a reload compares them.
constexpr std::string_view applied_profile =
    "listen:\n  host: 0.0.0.0\n  port: 4242\ntun:\n  dev: quelby1\nlighthouse:\n  am_lighthouse: false\n";

void run_one(std::string_view input) {
  auto checked = validate_profile(input, "10.42.0.0/16");
  if (!checked) {
    if (checked.error().text.empty()) fail("a refusal without a reason:", input);
    return;
  }
  const std::string profile(input);
  auto same = restart_settings_changed(profile, profile);
  if (!same) fail("a profile the check passed does not load:", same.error().text);
  if (!same->empty()) fail("a profile compared with itself changed:", input);
  if (!restart_settings_changed(std::string(applied_profile), profile)) fail("a profile the check passed does not load:", input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)

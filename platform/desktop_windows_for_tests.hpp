// The X11 desktop's limits as tests hold them: a loaded machine's server may answer later than the
// program's own limits allow, which a test would read as a hold of the server or a stamp not given.
#pragma once

#include "platform/desktop_windows.hpp"
#include "testing/eventually.hpp"

namespace quelby::platform {

inline X11DesktopLimits wide_desktop_limits() {
  const auto wide = quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
  return {.clock_stamp = wide, .hold_catch_up = wide};
}

}  // namespace quelby::platform

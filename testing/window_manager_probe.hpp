// Whether the window manager on the display named by DISPLAY manages windows mapped now.
#pragma once

#include <chrono>

namespace quelby::testing {

// A window manager announces itself on the root window before it handles the windows mapped
// after that: a map request that comes in between is lost and the window never shows. This maps
// a probe window until the manager takes it into a frame of its own, then destroys it and waits
// until the manager has let it go. False when that did not happen within `limit`.
bool wait_until_window_manager_manages(std::chrono::milliseconds limit);

}  // namespace quelby::testing

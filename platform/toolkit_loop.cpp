/*
 * Looks up the toolkit's X11 event source by name in GLib's default main context and lowers its
 * priority to just after redraw.
 */
#include "platform/toolkit_loop.hpp"

#include <gdk/gdk.h>

#include <string_view>

namespace quelby::platform {

// A larger number is less urgent in GLib: redraw's 120 gives 121.
int toolkit_priority_below_drawing() { return GDK_PRIORITY_REDRAW + 1; }

bool put_toolkit_events_below_drawing() {
  // Among the loop's first sources, made when the display was opened.
  static constexpr std::string_view name = "GDK X11 Event source";
  bool found = false;
  for (guint id = 1; id <= 4096; ++id) {
    GSource* source = g_main_context_find_source_by_id(nullptr, id);
    // Ids of removed sources leave gaps, so a miss does not end the scan.
    if (source == nullptr) continue;
    const char* source_name = g_source_get_name(source);
    if (source_name != nullptr && std::string_view(source_name).starts_with(name)) {
      g_source_set_priority(source, toolkit_priority_below_drawing());
      // No break here: every matching source in the range is lowered.
      found = true;
    }
  }
  return found;
}

}  // namespace quelby::platform

#include "panestream-helper/display_refusal.hpp"

#include <cstdio>

namespace quelby::panestream {

void say_display_gave_no_connection(const char* part) {
  std::fprintf(stderr,
               "panestream-helper: %s is off: the X display gave the helper no connection of its own (it refused "
               "one, as when another program holds every connection the display allows, or nobody serves it)\n",
               part);
}

void say_display_closed_connection(const char* part) {
  std::fprintf(stderr,
               "panestream-helper: %s is off: the X display closed the helper's connection (another program may have "
               "killed it, or the display is ending)\n",
               part);
}

}  // namespace quelby::panestream

#include "panestream-helper/display_refusal.hpp"

#include <cstdio>

namespace quelby::panestream {

void say_display_gave_no_connection(const char* part) {
  std::fprintf(stderr,
               "panestream-helper: %s is off: the X display gave the helper no connection of its own (it refused "
               "one, as when another program holds every connection the display allows, or nobody serves it)\n",
               part);
}

}  // namespace quelby::panestream

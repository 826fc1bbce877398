/*
 * Prints the product name and version on one line and returns 0, ignoring both arguments.
 */
#include "host/foundation/entry.hpp"

#include <iostream>

#include "quelby/build_settings.hpp"

namespace quelby::foundation {

int run_entry(int, char**) {
  std::cout << quelby::build::product_name << " " << quelby::build::version << "\n";
  return 0;
}

}  // namespace quelby::foundation

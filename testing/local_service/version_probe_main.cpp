// `quelby-version-probe`: prints the version the program was built with, read the way the
// product's own code reads it, so a test can stamp a copy of a real built program with another
// version text and see which version the copy reports.
#include <iostream>
#include <string>

#include "quelby/build_settings.hpp"

int main() {
  const std::string version(quelby::build::version);
  std::cout << version << '\n';
  return 0;
}

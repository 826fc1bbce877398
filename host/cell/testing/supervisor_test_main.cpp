// The main of the Cell tests. The installation tests register the account's supervisor task for
// the running executable, as the program does; so this executable, like `Quelby Host`, becomes the
// supervisor when the task starts it with --cell-supervisor <config>. Otherwise its tests run under
// the checks every test program keeps.
#include <iostream>
#include <string_view>

#include "host/cell/cell_supervisor.hpp"
#include "host/foundation/signals.hpp"
#include "testing/test_main/checked_run.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--cell-supervisor") {
    quelby::foundation::install_panic_hook(quelby::foundation::SignalComponent::cell_supervisor);
    auto ran = quelby::cell::run_cell_supervisor_program(argv[2]);
    if (!ran) std::cerr << "Vizavuru Dizo supervisor failed: " << ran.error().text << std::endl;
    return ran ? 0 : 1;
  }
  quelby::testing::run_checked_tests(argc, argv);
}

// `Quelby Host`: the mode dispatch and the desktop application live in the libraries.
#include "host/shell/entry.hpp"
#include "platform/process_exit.hpp"

int main(int argc, char** argv) { quelby::platform::end_process(quelby::shell::run_main(argc, argv)); }

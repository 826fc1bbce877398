// `Quelby Host`: the mode dispatch and the desktop application live in the libraries.
#include "host/shell/entry.hpp"

int main(int argc, char** argv) { return quelby::shell::run_main(argc, argv); }

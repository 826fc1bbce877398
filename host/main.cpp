// `Quelby Host`: the mode dispatch and the desktop application live in the libraries.
#include "host/foundation/entry.hpp"

int main(int argc, char** argv) { return quelby::foundation::run_entry(argc, argv); }

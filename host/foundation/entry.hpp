#pragma once

namespace quelby::foundation {

// Until the mode dispatch lands: prints the product and version.
int run_entry(int argc, char** argv);

}  // namespace quelby::foundation

// What tests of the per-account folders and the pipe namespace look at beside their results: how
// often a shared folder was listed, so that a test can show a lookup's cost does not grow with what
// others put there.
#pragma once

#include <cstdint>

namespace quelby::platform {

// How many times this process listed a shared folder (for an account's fallback folder, or the
// pipe namespace for every account's pipe folder).
std::uint64_t shared_folder_listings();
// Counts one such listing.
void note_shared_folder_listing();

}  // namespace quelby::platform

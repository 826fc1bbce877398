// What tests of the per-account folders look at beside their results: how often the shared folder
// was listed, so that a test can show a lookup's cost does not grow with what others put there.
#pragma once

#include <cstdint>

namespace quelby::platform {

// How many times this process listed a shared folder for an account's fallback folder.
std::uint64_t shared_folder_listings();

}  // namespace quelby::platform

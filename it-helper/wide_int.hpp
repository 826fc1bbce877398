// A signed integer wide enough to add and subtract any two 64-bit values without overflow, for
// time comparisons on values that come from outside.
#pragma once

namespace quelby::it_helper {
__extension__ typedef __int128 wide_int;
}  // namespace quelby::it_helper

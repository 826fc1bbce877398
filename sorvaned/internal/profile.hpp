// The overlay profile check: only the sections and settings of a fixed table, only the value
// shapes each allows, and only addresses and networks inside the realm network. YAML is read with
// the core schema: a plain scalar may be null, a boolean, an integer or a float; a quoted one is
// always text; a key repeated in one mapping is refused.
#pragma once

#include <string_view>

#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

// `realm_network` is a prefix text such as "10.42.0.0/16" (host bits may be set).
Status validate_profile(std::string_view profile, std::string_view realm_network);

}  // namespace quelby::sorvaned

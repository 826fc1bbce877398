// The "run" operation: three signed documents checked against the trust document and the clock,
// the request admitted through the journal, the action run, the answer settled and logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "it-helper/json.hpp"
#include "it-helper/system.hpp"

namespace quelby::it_helper {

// Over the real machine.
Json handle_request(const Json& request);
// Over any System (its clock is the one every validity test reads).
Json handle_request_with(const Json& request, const System& system);

bool is_valid_request_id(std::string_view text);

struct Trust;
// The checks alone, without journal or action: "accepted" or the refusal code.
std::string check_run_request(const Json& request, const Trust& trust, int64_t now);

}  // namespace quelby::it_helper

// The activity line as the host daemon reports it.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "host/records/activity.hpp"

namespace quelby::agents {

inline constexpr std::chrono::seconds activity_read_deadline{2};

// GET /activity within one deadline over the whole exchange, version 1 only. The answer is the
// daemon's record; the caller applies the interface's normalisation.
std::expected<records::Status, std::string> read_host_activity(
    std::chrono::milliseconds deadline = activity_read_deadline);

}  // namespace quelby::agents

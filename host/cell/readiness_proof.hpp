// The readiness proof the Cell gives for a migration: once the supervisor serves exactly the
// configuration this host was elected with, the Cell is asked, through its local management
// interface, to prove for the migration and its one-time nonce that it runs here.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/cell/cell_launch.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::cell {

inline constexpr std::string_view kReadinessProofPath = "/v1/cell/management/host-ready-proof";
// A Cell that accepts the request but never answers must not hold the election forever; the
// callers poll and retry on their own.
inline constexpr std::chrono::seconds kReadinessProofLimit{120};

// Whether the supervisor's status shows the configuration's Cell ready on the elected runtime
// itself (a fallback release serving does not count).
bool status_converged_on(const records::CellSupervisorStatus& status, const records::CellSupervisorConfig& config);

// The Cell's proof, unchanged. Blocking: one HTTP exchange with the local Cell. `owner` tells who
// holds the Cell's port (empty: the system's answer); whatever it told, the connection's other end
// is judged again before the management token is written, and a refusal says what held the port.
std::expected<nlohmann::json, foundation::NativeError> request_cell_readiness_proof(
    std::string_view migration_id, std::string_view readiness_nonce, const PortOwnerReader& owner = {});

}  // namespace quelby::cell

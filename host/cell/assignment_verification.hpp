// Checking the coordinator's discovery answer before the host accepts a Cell: the assignment's
// contract rules, its validity window, the Cell protocol it allows, and its Ed25519 signature over
// the canonical text, made with one of the keys the same answer lists. Pure: no files, no clock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/error_text.hpp"
#include "host/records/cell_assignment.hpp"

namespace quelby::cell {

// The Cell protocol this host speaks.
inline constexpr std::string_view kCellProtocolVersion = "1.0";
// How far ahead of this host's clock an assignment may have been issued.
inline constexpr std::uint64_t kAssignmentClockSkewSecs = 60;
inline constexpr std::size_t kMaxAssignmentRoutes = 8;
inline constexpr std::uint16_t kMaxRoutePriority = 1000;

// A refusal: its code (the kind's text) and, for a contract failure, the reason.
struct AssignmentError {
  foundation::CellAssignmentRejection kind = foundation::CellAssignmentRejection::invalid_cell_contract;
  std::string reason;
  std::string_view code() const { return foundation::cell_assignment_rejection_text(kind); }
  bool operator==(const AssignmentError&) const = default;
};

// The same discovery when it is accepted; `now` is whole seconds since 1970.
std::expected<records::CellDiscovery, AssignmentError> verify_cell_assignment(records::CellDiscovery discovery,
                                                                              std::uint64_t now);
// Nothing, or the reason of the first contract rule that fails.
std::expected<void, std::string> check_assignment_contract(const records::CellAssignment& assignment);
// The signed bytes: every field but `signature`, compact, keys in byte order at every level.
std::expected<std::string, std::string> canonical_assignment_bytes(const records::CellAssignment& assignment);
// Canonical unpadded base64url of exactly 32 (key) or 64 (signature) bytes; none otherwise.
std::expected<std::vector<std::uint8_t>, std::string> decode_public_key_b64(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> decode_signature_b64(std::string_view text);

}  // namespace quelby::cell

// The key material of a Vizavuru Dizo that comes to this computer: two key pairs, five further
// secrets and a management token, all drawn from the system's random generator at the moment
// the Cell is elected here or restored here from a hosted backup.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/records/supervisor_records.hpp"

namespace quelby::cell {

struct CellKeyMaterial {
  std::string cell_public_key;       // Ed25519, unpadded URL-safe base64 (43 characters)
  std::string migration_public_key;  // X25519, unpadded URL-safe base64 (43 characters)
  records::CellSupervisorSecrets secrets;
};

// Every draw is its own call to the generator; a generator that cannot answer leaves nothing
// safe to hand out, so the process stops rather than go on with weak keys. A given backup root
// key (from the owner's recovery code) is kept, every other secret is new.
CellKeyMaterial generate_cell_key_material(const std::optional<std::array<std::uint8_t, 32>>& backup_root_key = std::nullopt);

}  // namespace quelby::cell

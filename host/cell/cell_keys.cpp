#include "host/cell/cell_keys.hpp"

#include <cstdlib>

#include "host/records/cell_secrets.hpp"

namespace quelby::cell {

CellKeyMaterial generate_cell_key_material(const std::optional<std::array<std::uint8_t, 32>>& backup_root_key) {
  auto made = records::generate_cell_secrets(backup_root_key);
  if (!made) std::abort();  // no randomness or no key derivation: no key may leave this function
  return CellKeyMaterial{std::move(made->cell_public_key), std::move(made->migration_public_key),
                         std::move(made->secrets)};
}

}  // namespace quelby::cell

// Test support: the Vizavuru Dizo's secrets and a backup root key made by the host's own
// generators from a seeded stream in place of the system's random generator. A test that draws its
// held values anew each run (their variety is what finds a value a search misses by chance) names
// its seed, and the seed makes the same values again.
#pragma once

#include <expected>
#include <random>
#include <string>

#include "host/records/cell_secrets.hpp"

namespace quelby::records {

std::expected<NewCellSecrets, std::string> generate_cell_secrets_for_tests(std::mt19937_64& stream);
std::expected<std::string, std::string> generate_backup_root_key_for_tests(std::mt19937_64& stream);

}  // namespace quelby::records

// Where the private network's daemon keeps its files, and the reader of its public status file:
// only a small, well-formed file of the supported schema that keeps the network's rules is shown.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "host/records/answers.hpp"
#include "host/records/private_network_status.hpp"

namespace quelby::clients {

inline constexpr const char* sorvane_status_env = "SORVANE_STATUS_FILE";

std::filesystem::path sorvane_state_dir();
std::filesystem::path sorvane_status_file_path();
std::vector<std::filesystem::path> sorvane_node_file_candidates();
std::vector<std::filesystem::path> sorvane_runtime_candidates();
std::expected<records::PrivateNetworkStatus, records::SorvaneStatusError> read_sorvane_status(
    const std::filesystem::path& path);

}  // namespace quelby::clients

// The two installers of an unattended update run: proving one (digest, signer and version read
// through one held descriptor), the version of the installed program, and the environment every
// program started for an update gets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/service/host_paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quelby::update {

// Installers larger than this are refused before a byte is hashed.
inline constexpr std::uint64_t installer_size_limit = 1ull << 30;
inline constexpr std::size_t installer_hash_chunk = 1 << 20;
inline constexpr std::string_view installed_product_name = "Quelby Host";

// "verify", "authenticode" or "version_mismatch".
using InstallerCheckCode = std::string;

// Opens the installer without following a link, refuses a folder, a link or more than 1 GiB,
// copies it through that descriptor into a sealed file while hashing it, and proves the signer
// and reads the product name and version of that sealed copy. The sealed copy is handed to the
// caller: the bytes checked are the bytes that are started later.
std::expected<platform::FileHandle, InstallerCheckCode> check_installer(const std::filesystem::path& path,
                                                                        std::string_view expected_sha256,
                                                                        std::string_view expected_version);

// SHA-256 of everything the descriptor reads from its start, as 64 lower-case hex digits; none
// on a read error.
std::optional<std::string> sha256_of_descriptor(const platform::FileHandle& file);

// (ProductName, ProductVersion) of the executable's version resource, trimmed; none when either
// is missing or empty.
std::optional<std::pair<std::string, std::string>> read_product_info(const std::filesystem::path& path);
std::optional<std::pair<std::string, std::string>> read_product_info(const platform::FileHandle& file);
bool installer_identity_matches(const std::optional<std::pair<std::string, std::string>>& info,
                                std::string_view expected_version);

// The ProductVersion of <install folder>\Quelby Host.exe when it has the version form.
std::optional<std::string> read_installed_version(const std::filesystem::path& install_dir);

// The host service's tool environment with TEMP and TMP in <folder>\tmp, sorted by upper-cased
// name, each name once.
platform::EnvironmentList installer_env(const service::HostPaths& paths, const std::filesystem::path& folder);

}  // namespace quelby::update

// The node's state directory: checks everything the controller sends before a byte of it reaches
// the disk, installs the files in a fixed order, rolls a failed first installation back, and keeps
// node.json as the last word on what is installed. No state is held between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/records.hpp"

namespace quelby::sorvaned {

namespace node_file {
inline constexpr const char* ca = "ca.crt";
inline constexpr const char* certificate = "host.crt";
inline constexpr const char* key = "host.key";
inline constexpr const char* profile = "config.yml";
inline constexpr const char* token = "node.token";
inline constexpr const char* metadata = "node.json";
inline constexpr const char* controller_ca = "controller-ca.crt";
inline constexpr const char* status = "status.json";
}  // namespace node_file

std::string profile_hash(std::string_view profile);

Status preflight_enrollment(const std::filesystem::path& dir, bool with_controller_ca);
Result<Metadata> install_enrollment(const std::filesystem::path& dir, const std::string& controller_url,
                                    std::string_view controller_ca, std::string_view private_key_pem,
                                    const Bundle& bundle, Time now);
Result<Metadata> install_renewal(const std::filesystem::path& dir, Time now, const Bundle& bundle);
Result<Metadata> install_profile_bundle(const std::filesystem::path& dir, std::string_view profile,
                                        const std::string& hash, std::string_view trust_bundle,
                                        uint64_t profile_generation, uint64_t ca_generation, Time now);
Result<Metadata> install_profile_status(const std::filesystem::path& dir, Time now, const NodeStatus& status);
Result<Metadata> load_metadata(const std::filesystem::path& dir);
Result<std::string> load_node_token(const std::filesystem::path& dir);
Result<Metadata> retarget_controller(const std::filesystem::path& dir, const std::string& controller_url,
                                     std::string_view controller_ca, Time now);
Status validate_installed_profile(const std::filesystem::path& dir);
// Whether the installed host.crt has expired at `now`.
Result<bool> installed_certificate_expired(const std::filesystem::path& dir, Time now);

// The public status file: compact JSON of the non-secret projection, readable by every account.
Status write_public_runtime_status(const std::filesystem::path& path, const Metadata& metadata,
                                   const RuntimeStatus& status);
std::string public_status_json(const Metadata& metadata, const RuntimeStatus& status);

}  // namespace quelby::sorvaned

// The compute engine pack on hosts that manage it themselves: its folder, the installation of a
// downloaded archive (extraction with the system tar into a staging folder, verification against
// the signed package's digest, activation by rename with a rollback copy), its status file and its
// status line. This program's own platform leaves compute runtimes to the host service, so these
// functions are not reached from it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/native_error.hpp"
#include "host/records/answers.hpp"
#include "host/records/exo_runtime.hpp"

namespace quelby::packs {

inline constexpr std::string_view exo_pack = "k2k-host-runtime-exo";
inline constexpr std::string_view exo_wanted_release = "v1.0.71-quelby.3";
inline constexpr std::string_view exo_engine_id = "exo_mlx";
inline constexpr std::string_view exo_manifest_name = "quelby-exo-runtime.json";
inline constexpr std::string_view exo_status_name = "runtime-status.json";
inline constexpr std::string_view system_tar = "/usr/bin/tar";

// "~/.k2k/llama/engines/exo", or "no $HOME".
std::expected<std::filesystem::path, std::string> exo_folder();
std::expected<std::string, std::string> exo_file_sha256(const std::filesystem::path& path);
std::expected<void, std::string> verify_exo_runtime(const std::filesystem::path& runtime,
                                                    std::string_view expected_sha256);
std::expected<std::string, std::string> read_installed_exo_digest(const std::filesystem::path& runtime,
                                                                  const records::exo_runtime::PackageManifest& package);
std::expected<std::string, std::string> install_exo_runtime(const std::filesystem::path& folder,
                                                            const std::filesystem::path& archive,
                                                            const records::exo_runtime::PackageManifest& package);
// Removes the runtimes of earlier releases and their rollback copies (what an earlier version of
// the host installed), keeping the wanted release and its rollback copy; a removal that fails is
// logged, leaves that release whole and is tried again after the next installation. Answers the
// folders removed. The installation calls it once the wanted release is in place.
std::vector<std::string> remove_earlier_exo_releases(const std::filesystem::path& folder);
// Best effort: a status that cannot be written leaves the previous file as it was.
void write_exo_status(const std::filesystem::path& folder, std::string_view state,
                      const std::optional<records::exo_runtime::PackageManifest>& package,
                      const foundation::NativeError& detail);
records::RuntimePackStatus exo_pack_status();

}  // namespace quelby::packs

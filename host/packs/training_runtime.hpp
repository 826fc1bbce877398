// The training runtime pack on hosts that manage it themselves: the release checks (name rule,
// the qualified Developer-ID package, the verification of an extracted runtime with its file and
// licence inventories), the training folder with its status files, the wanted older releases,
// installation, pruning and the status line. This program's own platform leaves compute runtimes
// to the host service, so these functions are not reached from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/native_error.hpp"
#include "host/records/answers.hpp"
#include "host/records/training_runtime.hpp"

namespace quelby::packs {

inline constexpr std::string_view training_pack = "k2k-host-runtime-training";
inline constexpr std::string_view training_builtin_release = "mlx-training-0.32.2-0.7.12-quelby.14";
inline constexpr std::string_view training_older_releases[] = {
    "mlx-training-0.32.2-0.7.12-quelby.13", "mlx-training-0.32.2-0.7.12-quelby.12",
    "mlx-training-0.32.2-0.7.11-quelby.11", "mlx-training-0.32.2-0.7.10-quelby.10",
    "mlx-training-0.32.2-0.7.6-quelby.9",   "mlx-training-0.32.0-0.7.6-quelby.8",
    "mlx-training-0.32.0-0.7.6-quelby.7",   "mlx-training-0.32.0-0.7.4-quelby.6",
    "mlx-training-0.31.3-0.7.4-quelby.5",   "mlx-training-0.31.3-0.7.3-quelby.4",
    "mlx-training-0.31.3-0.7.1-quelby.3",   "mlx-training-0.31.3-0.6.5-quelby.2",
};
inline constexpr std::string_view training_manifest_name = "quelby-training-runtime.json";
inline constexpr std::string_view training_license_name = "third-party-licenses.json";
inline constexpr std::string_view training_python = "python/bin/python3.12";

using TrainingPackage = records::training_runtime::PackageManifest;
using TrainingManifest = records::training_runtime::RuntimeManifest;
using TrainingStatus = records::training_runtime::RuntimeStatus;

// ---- release checks ---------------------------------------------------------------------------

std::expected<std::string, std::string> training_file_sha256(const std::filesystem::path& path);
// (mlx_lm_version, mlx_vlm_version) of "mlx-training-<A>-<B>-quelby.<N>".
std::optional<std::pair<std::string, std::string>> parse_training_release_name(std::string_view release);
// Not empty, no root or prefix, no "." or ".." component.
bool is_plain_relative_path(std::string_view path);
std::expected<TrainingPackage, std::string> qualify_training_package(const nlohmann::json& package,
                                                                     std::string_view release);
std::expected<TrainingManifest, std::string> verify_training_runtime(const std::filesystem::path& runtime,
                                                                     const TrainingPackage& package,
                                                                     std::string_view release);
std::expected<void, std::string> verify_training_files(const std::filesystem::path& runtime,
                                                       const TrainingManifest& manifest);
std::expected<void, std::string> verify_training_licenses(const std::filesystem::path& runtime,
                                                          const TrainingManifest& manifest,
                                                          const TrainingPackage& package);

// ---- the pack on disk -------------------------------------------------------------------------

// "~/.k2k/training", or "no $HOME".
std::expected<std::filesystem::path, std::string> training_root();
std::optional<TrainingStatus> read_training_status(const std::filesystem::path& file);
std::vector<std::string> wanted_training_releases(const std::filesystem::path& folder);
bool training_release_installed(const std::filesystem::path& folder, std::string_view release);
bool training_release_failed_recently(const std::filesystem::path& folder, std::string_view release,
                                      std::uint64_t now);
std::vector<std::string> pending_training_releases(const std::filesystem::path& folder);
std::expected<std::string, std::string> install_training_runtime(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& archive,
                                                                 const TrainingPackage& package,
                                                                 std::string_view release);
std::vector<std::string> prune_training_runtimes(const std::filesystem::path& folder, std::uint64_t now);
records::RuntimePackStatus training_pack_status();
// Best effort, like the compute engine's status.
void write_training_status(const std::filesystem::path& folder, std::string_view file_name,
                           std::string_view release, std::string_view state,
                           const std::optional<TrainingPackage>& package, const foundation::NativeError& detail);
void write_training_release_status(const std::filesystem::path& folder, std::string_view release,
                                   std::string_view state, const std::optional<TrainingPackage>& package,
                                   const foundation::NativeError& detail);
// Downloads, qualifies and installs each pending older release; the outcomes joined with "; ".
std::string install_wanted_training_releases(std::string_view base_url, const std::optional<std::string>& token,
                                             const std::filesystem::path& download_folder);

}  // namespace quelby::packs

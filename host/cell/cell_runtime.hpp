// The Vizavuru Dizo runtime store: the "runtimes" folder of the cells root with its lock, the
// "current" and "previous" pointers and one verified folder per release; installation through a
// staging folder, activation, reuse and pruning; the verification of a release folder against its
// catalog metadata and its own file inventory; the fetch and install of an offered release; the
// owner's install command; and the runtime's line in the interface's list of packs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/native_error.hpp"
#include "host/records/answers.hpp"
#include "host/records/cell_runtime_channel.hpp"
#include "host/records/cell_runtime_manifest.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "host/records/runtime_target_state.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

using foundation::NativeError;

inline constexpr std::string_view kRuntimeManifestName = "quelby-cell-runtime.json";
inline constexpr std::string_view kRuntimeInterpreter = "python/python.exe";
inline constexpr std::size_t kMaxInventoryFiles = 250'000;

// Where the runtime code finds its fakes in tests; the program uses the built-in values.
struct CellRuntimeSettings {
  // The coordinator address that catalogs carried by offers must name as their download origin.
  std::string download_origin;
  // The minisign key line of runtime packs (and of the signed floor).
  std::string pack_public_key;
  // Waits before download retries 1 to 4.
  std::vector<std::chrono::milliseconds> download_retry_waits;
  // How long the install command waits for the store lock, and the pause between its tries.
  std::chrono::milliseconds lock_wait{1500 * 1000};
  std::chrono::milliseconds lock_retry{1000};
};
CellRuntimeSettings default_cell_runtime_settings();

// ---- root, lock and resolution -------------------------------------------------------------------

// <home>/.k2k/cells, or "native.cell_runtime.no_home" "no $HOME".
std::expected<std::filesystem::path, NativeError> cells_root();
std::filesystem::path runtimes_dir(const std::filesystem::path& cells_root);
// 5 to 128 bytes, "cell-" first, no "..", only ASCII letters, digits, ".", "_" and "-".
bool is_valid_release_name(std::string_view name);

// The store's lock; none when another holder (in this or another process) has it.
std::expected<std::optional<platform::FileLock>, NativeError> try_runtime_lock(const std::filesystem::path& cells_root);

std::filesystem::path current_runtime_dir(const std::filesystem::path& runtimes);
std::optional<records::InstalledRuntime> installed_runtime_from_disk(const std::filesystem::path& cells_root);
std::optional<records::CellReleaseIdentity> current_cell_runtime();
std::expected<std::filesystem::path, NativeError> active_cell_runtime_dir();
std::vector<std::string> referenced_releases(const std::filesystem::path& cells_root);
bool supervisor_serves_config(const std::optional<records::CellSupervisorStatus>& status,
                              const records::CellSupervisorConfig& config);

// ---- changes -------------------------------------------------------------------------------------

std::expected<void, NativeError> write_runtime_pointer(const std::filesystem::path& runtimes, std::string_view pointer,
                                                       std::string_view release);
std::expected<records::InstalledRuntime, NativeError> install_release_tree(
    const std::filesystem::path& cells_root, const std::filesystem::path& archive,
    const records::CellPackageManifest& package, const records::CellReleaseIdentity& identity, bool accepted);
std::optional<records::InstalledRuntime> reuse_installed_release(const std::filesystem::path& cells_root,
                                                                 const records::CellReleaseIdentity& identity,
                                                                 bool accepted, const records::TargetState& state);
std::expected<void, NativeError> activate_cell_runtime(const std::filesystem::path& cells_root,
                                                       const records::InstalledRuntime& release,
                                                       records::TargetState& state);
// Points "current" and "previous" at the record's releases again (a missing "previous" when the
// record has none): a change killed between its pointer writes and its store leaves them naming a
// release the record never took. Nothing changes while the record has no installed current release.
std::expected<void, NativeError> align_runtime_pointers(const std::filesystem::path& cells_root,
                                                        const records::TargetState& state);
std::expected<bool, NativeError> activate_if_unconfigured(const std::filesystem::path& cells_root,
                                                          const records::InstalledRuntime& release,
                                                          records::TargetState& state);
void prune_cell_runtimes(const std::filesystem::path& cells_root, const std::vector<std::string>& keep);
// The folder's volume must have reserve + 2 × size bytes available.
std::expected<void, NativeError> ensure_free_space(const std::filesystem::path& folder, std::uint64_t size,
                                                   std::uint64_t reserve);
// Reads the free bytes of a folder's volume; tests replace it to stage a full disk.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe_for_tests(FreeSpaceProbe probe);

// ---- verification --------------------------------------------------------------------------------

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
std::optional<records::CellRuntimeManifest> read_runtime_manifest(const std::filesystem::path& folder);
std::optional<std::string> python_executable(std::string_view python_version);
bool package_manifest_matches(const records::CellPackageManifest& package, const records::CellReleaseIdentity& identity,
                              bool accepted);
bool manifest_matches_identity(const records::CellRuntimeManifest& manifest,
                               const records::CellReleaseIdentity& identity, bool accepted);
std::expected<records::CellRuntimeManifest, NativeError> verify_runtime_tree(
    const std::filesystem::path& folder, const records::CellPackageManifest& package,
    const records::CellReleaseIdentity& identity, bool accepted);
std::expected<void, NativeError> verify_file_inventory(const std::filesystem::path& folder,
                                                       const records::CellRuntimeManifest& manifest);
records::InstalledRuntime installed_runtime_from(const records::CellRuntimeManifest& manifest,
                                                 const records::CellPackageManifest& package,
                                                 const records::CellReleaseIdentity& identity);
// True when the failure condemns the release itself (archive rules and verification).
bool is_release_rejection(const NativeError& error);

// ---- fetch and install ---------------------------------------------------------------------------

struct FetchRequest {
  std::filesystem::path cells_root;
  records::CellReleaseIdentity identity;
  std::string catalog;
  std::string catalog_origin;
  std::uint64_t reserve = 0;
  std::filesystem::path download_folder;
  bool accepted = true;
};

struct InstallFailure {
  NativeError error;
  // The failure proves the release's pack itself unusable.
  bool bad_pack = false;
};

// Blocks: checks the catalog and metadata, the free space, downloads with retries and installs.
std::expected<records::InstalledRuntime, InstallFailure> fetch_and_install_release(const FetchRequest& request,
                                                                                   const CellRuntimeSettings& settings);

// ---- the owner's install command -----------------------------------------------------------------

// Offer → validation → reuse or fetch-and-install → activation while unconfigured. Blocks.
std::expected<std::string, NativeError> run_cell_runtime_install(std::string_view base_url,
                                                                 const std::optional<std::string>& token,
                                                                 const CellRuntimeSettings& settings);
std::expected<std::string, NativeError> run_cell_runtime_install(std::string_view base_url,
                                                                 const std::optional<std::string>& token);

// ---- offer validation (shared with the follow step) ----------------------------------------------

struct OfferCheck {
  std::string pack = std::string(records::kCellRuntimePack);
  std::string platform = std::string(records::kCellRuntimePlatform);
  std::string download_origin;
  std::string mode;
  std::vector<std::string> rejected;
  std::optional<records::InstalledRuntime> running;
  std::uint64_t floor_sequence = 0;
  std::uint64_t disk_min_level = 0;
  std::uint64_t last_switch_at = 0;
  std::uint64_t last_attempt_at = 0;
  std::uint64_t retry_backoff_secs = 0;
  std::uint64_t now = 0;
  bool rate_limited = false;
};

struct OfferDecision {
  enum class Kind { skip, attention, candidate };
  Kind kind = Kind::skip;
  std::string reason;
  records::CellReleaseIdentity identity;
  std::string catalog;
};

// The floor's entry for the pack (0 when the floor names none), once the signature over the body's
// exact bytes verifies with the runtime-pack key; else why the floor is ignored.
std::expected<std::uint64_t, std::string> trusted_floor_sequence(const records::SignedFloor& floor,
                                                                 std::string_view pack, std::string_view public_key);
void apply_channel_answer(const std::optional<records::ChannelAnswer>& answer, records::TargetState& state,
                          std::string_view pack, std::string_view public_key);
std::expected<records::CellReleaseIdentity, std::string> validate_offer(const records::Offer& offer,
                                                                         const OfferCheck& check);
OfferDecision decide_offer(const std::optional<records::ChannelAnswer>& answer, const OfferCheck& check);
// The channel's answer to the offer query over the host daemon's pipe; none on any failure.
std::optional<records::ChannelAnswer> ask_runtime_offer();

// ---- the interface's line ------------------------------------------------------------------------

records::RuntimePackStatus cell_runtime_status();

}  // namespace quelby::cell

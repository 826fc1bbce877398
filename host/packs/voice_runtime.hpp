// The local voice runtime of the owner's Vizavuru Dizo: its files (installation record, voice
// configuration, voice state) and the status shown to the owner, the bundle's manifest and its
// verification, the supervisor thread that runs the speech services, the installer and the
// voice commands.
//
// The desktop application (installer, commands, status) and the Cell supervisor process (the voice
// thread) meet only through the files here, each replaced whole, and the supervisor's pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cell/cell_launch.hpp"
#include "host/cell/cell_windows.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::packs {

inline constexpr std::string_view voice_pack = "k2k-host-runtime-voice-windows";
inline constexpr std::string_view voice_owner = "quelby-host-voice-v1";
inline constexpr std::string_view voice_manifest_name = "voice-manifest.json";
inline constexpr std::string_view voice_interpreter_key = "python/python.exe";
// Private voice files never come near this; a bigger one is refused.
inline constexpr std::size_t voice_file_cap = 65536;
// The bundle's own inventory may list 250 000 files (about 100 bytes each); a manifest beyond this
// is not one, and is never read whole.
inline constexpr std::size_t voice_manifest_cap = 64u << 20;
inline constexpr std::size_t voice_manifest_max_files = 250000;
inline constexpr std::size_t voice_manifest_max_artifacts = 64;
inline constexpr std::uint64_t voice_min_memory = 8ull << 30;
inline constexpr std::uint64_t voice_min_free_space = 12ull << 30;
inline constexpr std::uint64_t voice_multilingual_memory = 15ull << 30;

inline constexpr std::uint16_t voice_asr_port = 8798;
inline constexpr std::uint16_t voice_speech_port = 8790;
// The loopback ports the bundle serves the recogniser and speech on. A real computer's are the
// fixed ones above, which the bundle's peers rely on. A machine root under test (QUELBY_MACHINE_ROOT
// set) may move them with QUELBY_VOICE_PORTS_UNDER_TEST="ASR,SPEECH", so that two suites on one
// computer, or a developer's own voice runtime there, never meet; nothing else changes with it (who
// listens there is checked as on the fixed ports). A text that is not two ports, each from 1024,
// moves nothing.
inline constexpr const char* voice_ports_under_test_env = "QUELBY_VOICE_PORTS_UNDER_TEST";
struct VoicePorts {
  std::uint16_t asr = voice_asr_port;
  std::uint16_t speech = voice_speech_port;
  bool operator==(const VoicePorts&) const = default;
};
VoicePorts voice_ports();
// The same rule over the variable's text (none: unset) on a machine root under test or not.
VoicePorts voice_ports_from(const char* under_test, bool machine_root_under_test);
inline constexpr std::uint16_t voice_multilingual_port = 8799;
inline constexpr std::uint16_t voice_meeting_port = 8877;
inline constexpr std::string_view asr_token_env = "QUELBY_LOCAL_ASR_TOKEN";
inline constexpr std::string_view speech_token_env = "QUELBY_LOCAL_SPEECH_TOKEN";
inline constexpr std::string_view meeting_token_env = "QUELBY_LOCAL_MEETING_TOKEN";

// ---- files and status ------------------------------------------------------------------------

struct Installation {
  std::string owner;
  std::string cell_id;
  std::int64_t customer_id = 0;
  std::uint64_t generation = 0;
  std::string runtime;
  std::string release;
  bool enabled = false;
  bool update_automatically = false;
  std::string revision;
  bool operator==(const Installation&) const = default;
};

std::expected<Installation, std::string> parse_installation(std::string_view text);
// Compact, keys in the record's order.
std::string installation_to_json(const Installation& installation);

struct VoiceStatus {
  std::string state = "not_installed";
  std::string detail;
  std::string release;
  std::string host_name;
  bool supported = true;
  bool installed = false;
  bool ready = false;
  bool update_automatically = false;
  std::optional<std::uint64_t> download_percent;
  bool operator==(const VoiceStatus&) const = default;
};

std::expected<std::filesystem::path, std::string> voice_root();
std::filesystem::path voice_config_path(const records::CellSupervisorConfig& config);
std::filesystem::path voice_state_path(const records::CellSupervisorConfig& config);
std::expected<std::string, std::string> read_private_voice_file(const std::filesystem::path& path);
// None: no configuration file.
std::expected<std::optional<nlohmann::json>, std::string> read_voice_config(const records::CellSupervisorConfig& config);
std::expected<void, std::string> install_voice_config(const records::CellSupervisorConfig& config,
                                                      const Installation& installation);
std::optional<Installation> read_voice_installation();
std::expected<void, std::string> write_voice_installation(const Installation& installation);
bool installation_matches_cell(const Installation& installation, const records::CellSupervisorConfig& config);
// Writes the state file the status is read from; a failed write is answered with its cause.
[[nodiscard]] std::expected<void, std::string> write_voice_state(const records::CellSupervisorConfig& config,
                                                                 std::string_view runtime_revision,
                                                                 std::string_view state,
                                                                 std::optional<std::uint64_t> download_percent,
                                                                 std::optional<foundation::NativeError> detail = {});
// The same for a state on the way (a step's progress, the loop's pass): a failed write is said on
// the log with its cause and the state stays what the file last held; the next step or pass writes
// the state again as it then stands.
void note_voice_state(const records::CellSupervisorConfig& config, std::string_view runtime_revision,
                      std::string_view state, std::optional<std::uint64_t> download_percent);
VoiceStatus voice_status();
std::string voice_status_json(const VoiceStatus& status);
std::expected<void, std::string> check_voice_capacity(const std::filesystem::path& folder);
std::expected<void, std::string> unpack_voice_bundle(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination);
std::expected<void, std::string> ensure_voice_directory(const std::filesystem::path& folder);
bool is_valid_model_name(std::string_view text);
// 43 characters: 32 random bytes in base64url without padding.
std::string new_voice_token();
// A random version-4 UUID, hyphenated, lower case.
std::string new_uuid_v4();

// ---- bundle manifest ---------------------------------------------------------------------------

struct ManifestArtifact {
  std::string role;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ManifestArtifact&) const = default;
};

struct ManifestService {
  std::string model_alias;
  std::vector<std::string> languages;
  bool operator==(const ManifestService&) const = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string release;
  std::string platform;
  std::map<std::string, std::string> files;
  std::vector<ManifestArtifact> artifacts;
  std::map<std::string, ManifestService> services;
};

struct MultilingualModel {
  std::string model_alias;
  std::vector<std::string> languages;
  bool operator==(const MultilingualModel&) const = default;
};

struct VoiceServiceModels {
  std::string asr_model;
  std::string speech_model;
  std::optional<MultilingualModel> multilingual;
  bool operator==(const VoiceServiceModels&) const = default;
};

std::expected<Manifest, std::string> parse_voice_manifest(std::string_view text);
// Reads <folder>/voice-manifest.json (capped) and parses it.
std::expected<Manifest, std::string> read_voice_manifest(const std::filesystem::path& bundle);
std::expected<VoiceServiceModels, std::string> select_voice_services(const std::map<std::string, ManifestService>& services);
std::expected<void, std::string> verify_voice_bundle(const std::filesystem::path& bundle, std::string_view release);
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& file);
// A key of `files`: every component a plain name, "/" and "\" both separators.
bool is_safe_bundle_path(std::string_view key);

// ---- the supervisor's voice thread -----------------------------------------------------------

inline constexpr std::chrono::seconds voice_pass_pause{2};
inline constexpr std::chrono::seconds voice_start_limit{120};
inline constexpr std::uint32_t voice_failure_budget = 2;  // a count above this stops restarts
inline constexpr std::size_t voice_probe_answer_cap = 64000;
// How long a probe waits for its connection, and for each of its writes and reads. A service on
// this computer that takes longer is not ready; a test on a loaded machine, whose loopback server
// answers late while nothing is wrong, sets them wide.
struct VoiceProbeLimits {
  std::chrono::milliseconds connect{200};
  std::chrono::milliseconds io{500};
  // The service's part of a probe, from the request's first byte to the answer's last, takes no
  // longer than one write and one read would each at their limit: a service answering a byte at a
  // time cannot hold the voice thread past it (the connect has its own limit before it).
  // Twice a limit past half the widest one is the widest: it never wraps.
  std::chrono::milliseconds answer() const {
    return io > std::chrono::milliseconds::max() / 2 ? std::chrono::milliseconds::max() : 2 * io;
  }
};
// This program's own looks of a probe (who holds the connection's other end, whether the bundle's
// job holds the listener) share one limit: a machine whose socket tables or a bundle whose
// descriptors have grown past what is read in it leave the bundle not known to answer, so not ready.
inline constexpr std::chrono::milliseconds voice_probe_look_limit{1000};

// "GET <path> HTTP/1.0" with the bearer token, as the probe sends it.
std::string voice_probe_request(std::string_view path, std::string_view token);
// Whether an answer says the service is ready: for the recogniser the model is listed, for the
// speech service it is ready at 24 kHz.
bool voice_answer_ready(std::string_view answer, bool recogniser, std::string_view model);
// A probe of the bundle's service on `port`. Only the bundle's own listener answers for it: with
// `job` (the bundle's), the listener must be held by a process of that job, so that another program
// of this account on the port (the Cell runtime, a leftover of an earlier bundle, the owner's own
// tool) is never taken for the bundle; without one, any listener of this account.
bool probe_voice_service(std::uint16_t port, std::string_view path, std::string_view token, std::string_view model,
                         const platform::Job* job = nullptr, VoiceProbeLimits limits = {});

// The words of a voice start refused for a held port. The state file keeps them (its "detail"),
// and the status shows only these, rebuilt from the port and the holder the file names.
inline constexpr cell::HeldPortWords voice_held_port_words{
    "native.voice.port_held",
    "Voice not started: port {port} is held by a program of another account (uid {uid}).",
    "native.voice.port_held_by_this_account",
    "Voice not started: port {port} is held by another program of this account ({program}, PID {pid}).",
    "native.voice.port_held_by_this_account_unnamed",
    "Voice not started: port {port} is held by another program of this account.",
    "native.voice.port_holder_not_known",
    "Voice not started yet: this computer's list of network connections could not be read in full, so whether "
    "another program holds port {port} is not known. It will be tried again shortly."};

// What the thread needs of the supervisor process; tests give their own.
struct VoiceHostHooks {
  std::function<std::optional<records::CellSupervisorStatus>()> supervisor_status;
  std::function<std::expected<std::filesystem::path, std::string>(const records::CellSupervisorConfig&)>
      cell_runtime_dir;
  cell::EnvironmentReader environment;
  // Port, path, token, model and the bundle's job, as probe_voice_service takes them.
  std::function<bool(std::uint16_t, std::string_view, std::string_view, std::string_view, const platform::Job*)> probe;
  // The account holding a loopback port, as platform::loopback_port_holder tells it.
  cell::PortOwnerReader port_owner;
};
VoiceHostHooks default_voice_host_hooks();

class VoiceRuntimeLoop {
 public:
  explicit VoiceRuntimeLoop(platform::Clock& clock = platform::default_clock(),
                            VoiceHostHooks hooks = default_voice_host_hooks());
  ~VoiceRuntimeLoop();
  VoiceRuntimeLoop(const VoiceRuntimeLoop&) = delete;
  VoiceRuntimeLoop& operator=(const VoiceRuntimeLoop&) = delete;

  void run_pass();
  void stop_child();
  bool has_child() const { return child_.has_value(); }
  std::uint32_t failure_count() const { return failures_; }
  std::optional<std::uint32_t> child_pid() const;

 private:
  // A start refused because another program (of another account or of this one) holds a port of
  // the bundle is no failure of the bundle's: it is not counted, so the bundle runs once the port is
  // free.
  enum class Start { started, failed, port_held };
  Start start_child(const records::CellSupervisorConfig& config, const Installation& installation);
  void check_readiness(const records::CellSupervisorConfig& config, const Installation& installation);
  // Writes the pass's state; a failure is said on the log once until the state is written again
  // (every pass writes it, so the file follows at the first pass the disk lets through).
  void write_state(const records::CellSupervisorConfig& config, std::string_view revision, std::string_view state);

  platform::Clock& clock_;
  std::string state_failure_;
  VoiceHostHooks hooks_;
  std::optional<cell::CellChild> child_;
  std::string revision_;
  std::uint32_t failures_ = 0;
  // Why the last start was refused (a held port), said with the state until a start is tried again.
  std::optional<foundation::NativeError> refusal_;
  platform::Clock::SteadyTime next_pass_;
  platform::Clock::SteadyTime child_started_;
};

// The supervisor's voice thread: passes forever, 2 s apart.
[[noreturn]] void run_voice_runtime();

// The folder of the Cell runtime in use: the first of the configuration's release and fallback
// release whose folder exists.
std::expected<std::filesystem::path, std::string> cell_runtime_dir_in_use(const records::CellSupervisorConfig& config);

// ---- installer and commands ------------------------------------------------------------------

inline constexpr std::chrono::seconds voice_ready_wait{150};
inline constexpr std::chrono::seconds voice_removal_wait{15};
inline constexpr std::chrono::milliseconds voice_cancel_watch{100};

std::atomic<std::uint64_t>& voice_install_generation();
// Held for a whole install, removal or change of the update choice.
std::mutex& voice_operation_lock();

// What the installer and the commands call outside this module; defaults are the real clients.
struct VoiceServices {
  // The coordinator's built-in base address; the voice commands look up the session for it.
  std::function<std::string()> service_url;
  std::function<std::optional<std::string>(std::string_view base)> session_token;
  std::function<std::expected<records::CellSupervisorConfig, std::string>()> load_config;
  std::function<std::expected<nlohmann::json, std::string>(std::string_view base, std::string_view token)> get_me;
  std::function<std::expected<nlohmann::json, std::string>()> get_host_info;
  std::function<std::expected<nlohmann::json, std::string>(std::string_view base, std::string_view token,
                                                           std::string_view host_id)>
      hosting_eligibility;
  std::function<std::expected<std::filesystem::path, std::string>(const records::CellSupervisorConfig&)>
      cell_runtime_dir;
  std::function<std::expected<DownloadedPack, std::string>(std::string_view base, const std::string& token,
                                                           const std::filesystem::path& folder,
                                                           const ProgressCallback& progress)>
      download;
  std::function<std::expected<RuntimePackRelease, std::string>(std::string_view base, const std::string& token)>
      current_release;
  // Unpacks an archive; the failure's text is not shown to the owner.
  std::function<std::expected<void, std::string>(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination)>
      extract_archive;
  std::function<std::expected<void, std::string>()> refresh_supervisor;
  // Total physical memory and the space free to this user on a folder's volume, in bytes.
  std::function<std::optional<std::uint64_t>()> physical_memory;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::function<std::expected<void, std::string>()> restart_supervisor;
  platform::Clock* clock = nullptr;
};
VoiceServices default_voice_services();
// The process-wide services; a test replaces members before it runs an operation.
VoiceServices& voice_services();

std::expected<records::CellSupervisorConfig, std::string> check_voice_preconditions(std::string_view base,
                                                                                     std::string_view token);
std::expected<VoiceStatus, std::string> install_voice_runtime(std::string_view base, const std::string& token,
                                                              bool automatic_updates);
std::expected<void, std::string> stage_voice_runtime(const std::filesystem::path& archive,
                                                     const std::filesystem::path& staging, std::string_view release,
                                                     const std::filesystem::path& runtime_folder);
std::optional<Installation> parse_previous_voice_release(const std::expected<std::string, std::string>& read);
std::optional<Installation> keep_matching_installation(const std::optional<Installation>& installation,
                                                       const records::CellSupervisorConfig& config);
Installation installation_or_disabled_copy(const std::optional<Installation>& kept, const Installation& fresh);

std::expected<VoiceStatus, std::string> remove_voice();
std::expected<void, std::string> set_voice_automatic_updates(bool enabled);
void voice_startup_task();

}  // namespace quelby::packs

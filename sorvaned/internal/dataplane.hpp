// The data plane: the overlay mesh engine (Debian's `nebula`, a child in the daemon's own job,
// started from a fixed root-owned path) on the installed profile. Each start and reload writes a
// derived engine file beside the profile (absolute credential paths, the host-integration settings,
// the firewall rules in the engine's own form, and a debug console on 127.0.0.1 with keys made for
// this start), and only once the engine's own `-test` has taken it; config.yml stays as received.
// A start waits, trying again, while another process holds the engine's UDP port.
// Established hosts come from the console's "list-hostmap -json".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/records.hpp"

namespace quelby::sorvaned {

inline constexpr const char* engine_program = "/usr/bin/nebula";

struct Observation {
  bool connected = false;
  std::string path = "disconnected";
  std::string relay_id;
  bool lighthouse_ready = false;
  std::optional<Time> last_handshake_at;
  std::vector<PeerPath> peer_paths;
};

// One established host as the engine lists it: its overlay addresses and the relays its tunnel
// runs through (none for a direct tunnel).
struct EstablishedHost {
  std::vector<std::string> addresses;
  std::vector<std::string> relays;
};

// The observation bookkeeping, apart from the engine so it can be tested on its own.
class PeerBook {
 public:
  // The observation, and the failure of an unconfigured relay (with its reduced observation).
  std::pair<Observation, std::optional<Error>> observe(Time now, const Metadata& metadata,
                                                       const std::vector<EstablishedHost>& hosts);

 private:
  std::set<std::string> known_peers_;
  std::optional<Time> last_handshake_;
};

// Reads the console's list-hostmap -json answer.
Result<std::vector<EstablishedHost>> parse_hostmap(std::string_view json_text);

// The settings only a restart of the engine takes up ("listen", "tun", ...) whose values differ
// between two profiles; a profile that is not YAML: an error.
Result<std::vector<std::string>> restart_settings_changed(const std::string& before, const std::string& after);

struct ReloadResult {
  std::optional<Error> error;
  bool failed_step = false;
  bool restart_needed = false;
  std::vector<std::string> restart_keys;
  std::string text() const;
};

// Whether the engine's own `-test` takes the engine file; its refusal with the engine's reason.
Status engine_accepts(const std::filesystem::path& file);
// Derives the engine file for a checked profile with the given credentials (the installed ones
// where none is given) and has the engine test it, in a folder of its own that is removed again.
// Nothing installed changes.
Status check_engine_profile(const std::filesystem::path& dir, const std::string& profile,
                            const std::optional<std::string>& ca_pem, const std::optional<std::string>& certificate_pem);

class Plane {
 public:
  static Result<std::unique_ptr<Plane>> start(const std::filesystem::path& profile_path, const std::string& engine_version);
  ~Plane();

  std::pair<Observation, std::optional<Error>> observe(Time now, const Metadata& metadata);
  // Whether the engine has ended by itself.
  bool done();
  void stop();
  Status rebind();
  ReloadResult reload();

 public:
  // What the engine said of its console while it started: nothing, that another program holds its
  // port, or that it could not listen for another reason.
  enum class ConsoleRefusal { none, port_taken, other_reason };

 private:
  // How one start of the engine went: its console listens, the engine said another program had
  // taken the console's port first, or neither within the start's limit (or the engine ended).
  // console_refused: the engine said its console could not listen for another reason.
  enum class EngineStart { console_listens, console_port_taken, console_refused, not_up };

  Plane() = default;
  Status make_console();
  Result<EngineStart> run_engine();
  // Ends the engine, what it started and the relay of its output.
  void end_engine();
  Result<std::string> derive_engine_file(const std::string& profile);
  Result<std::string> derive_engine_file_unguarded(const std::string& profile);
  Result<std::string> console(const std::string& command);

  std::filesystem::path profile_path_;
  std::filesystem::path dir_;
  std::filesystem::path engine_file_;
  std::string applied_profile_;
  uint16_t console_port_ = 0;
  std::string console_client_key_;
  std::unique_ptr<platform::Job> job_;
  platform::Process engine_;
  // Carries the engine's output into the daemon's log.
  std::jthread engine_output_;
  // Set by the relay when the engine says its console could not listen.
  std::atomic<ConsoleRefusal> console_refused_ = ConsoleRefusal::none;
  bool stopped_ = false;
  // Set once the log said why the engine's end could not be learnt.
  std::atomic<bool> end_told_ = false;
  std::mutex inspection_;
  PeerBook book_;
};

}  // namespace quelby::sorvaned

// The host status the owner's main view polls: assembled from scratch on every call from the
// coordinator, the host daemon and this computer's files. It never fails; a source that is down
// gives its fields' fixed values, and a source that stalls is given up after a bounded wait, so
// the whole assembly answers promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/network/private_network.hpp"
#include "host/records/host_status.hpp"

namespace quelby::network {

// How long one source may take before the assembly gives up on it. A coordinator or host daemon
// request that runs out marks that service as stalled for the rest of the assembly, so a service
// that never answers costs one limit, not one per request.
struct AssemblyLimits {
  std::chrono::milliseconds coordinator{8000};
  std::chrono::milliseconds daemon{5000};
  // Each reader of another feature's state (Cell runtime, Cell hosting, hosted backup, voice).
  std::chrono::milliseconds reader{2000};
};

// The sources of the assembly. Members left empty get the default over this build's clients and
// files; the readers of features built elsewhere are filled in where the program is put together.
struct HostStatusSources {
  // The built-in coordinator address.
  std::function<std::string()> base_url;
  std::function<std::optional<std::string>()> configured_host_id;
  std::function<std::optional<std::int64_t>()> configured_cell_customer_id;
  std::function<std::string()> effective_host_profile;
  std::function<std::optional<std::string>()> local_computer_name;
  std::function<std::optional<records::DaemonUpdateFailure>()> read_daemon_update_failure;
  std::function<bool()> daemon_update_retrying;
  std::function<std::optional<std::string>()> cleanup_warning_text;

  // The Vizavuru Dizo runtime pack's status line.
  std::function<records::RuntimePackStatus()> cell_runtime_status;
  // The voice status record, written.
  std::function<records::WrittenJson()> voice_status;
  // The Cell hosting status, written, or why it cannot be built.
  std::function<std::expected<records::WrittenJson, std::string>()> cell_hosting_state;
  // The hosted-backup status, written; none when there is none.
  std::function<std::optional<records::WrittenJson>()> load_hosted_backup_status;
  // Compares the host's ownership with the one last recorded with the host daemon and, when it
  // differs, starts recording it without waiting. By default: `ownership_differs_from_recorded`,
  // then `record_it_care_ownership` through `start_detached`. IT care may take the whole step,
  // keeping the remembered ownership on its side.
  std::function<void(const std::string& ownership)> record_ownership_if_changed;
  // Records the host's ownership with the host daemon's IT-care controls; calls
  // `remember_recorded_ownership` once the controls hold it.
  std::function<void(std::string ownership)> record_it_care_ownership;
  // Starts work that nobody waits for.
  std::function<void(std::function<void()>)> start_detached;

  OverlayDeps overlay;
  AssemblyLimits limits;

  static HostStatusSources with_defaults(HostStatusSources given = {});
};

records::HostStatus collect_host_status(const HostStatusSources& sources = {});

// The engine fields of a macOS host: the version the virtual-machine engine reports, and whether
// it ran cleanly and is the approved version. No engine, or one that cannot run: none and false.
struct LumeEngineFields {
  std::optional<std::string> version;
  bool ready = false;
};
LumeEngineFields lume_engine_fields(const std::optional<std::filesystem::path>& lume);

// True when nothing is remembered or the remembered ownership differs from this one.
bool ownership_differs_from_recorded(std::string_view ownership);
// Replaces the remembered ownership; only the IT-care ownership recorder calls it.
void remember_recorded_ownership(std::string_view ownership);
// Forgets it (tests only).
void reset_recorded_ownership_for_testing();

}  // namespace quelby::network

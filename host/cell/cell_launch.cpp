/*
 * Starts the Cell's runtime as a child process and says who holds a port it needs. A launch checks
 * the runtime's parts, builds the environment from configuration, secrets and a small set of
 * system variables, prepares the log, and only then spawns Python. The child writes into a pipe,
 * and a thread stored with the returned child copies that pipe into a size-bounded log.
 * Separately, the port functions find the holder of a loopback port and turn it into a refusal
 * that fits what is known about it.
 */
#include "host/cell/cell_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "host/foundation/unicode.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/common/shell_helpers.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_listener.hpp"
#include "platform/scheduled_tasks.hpp"

namespace quelby::cell {

using foundation::NativeError;

namespace {

// The variables a child may take over from the reader. Anything else in the supervisor's
// environment stays behind unless it is set explicitly below.
constexpr const char* kBaseVariables[] = {"APPDATA",  "ComSpec",   "COMPUTERNAME", "LOCALAPPDATA",
                                          "NUMBER_OF_PROCESSORS", "PATHEXT", "PROCESSOR_ARCHITECTURE",
                                          "SystemDrive", "TEMP", "TMP"};

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

EnvironmentReader process_environment_reader() {
  return [](std::string_view name) { return common::lookup_env_var(name); };
}

std::expected<platform::EnvironmentList, std::string> child_process_environment(const std::filesystem::path& home,
                                                                              const EnvironmentReader& reader) {
  // Both the system folder and PATH are built from this value, so one that is missing or does not
  // start from a drive ends the launch here.
  auto system_root = reader("SystemRoot");
  if (!system_root || !platform::is_drive_form(*system_root))
    return std::unexpected(std::string("the Vizavuru Dizo supervisor has no SystemRoot"));
  const std::string system32 = *system_root + "\\System32";
  const std::string home_text = home.string();
  platform::EnvironmentList env;
  bool has_temp = false;
  for (const char* name : kBaseVariables) {
    auto value = reader(name);
    // An empty value counts as missing, so an empty TEMP also leads to the fallback below.
    if (!value || value->empty()) continue;
    if (std::string_view(name) == "TEMP") has_temp = true;
    env.emplace_back(name, *value);
  }
  if (!has_temp) {
    env.emplace_back("TEMP", home_text + "\\AppData\\Local\\Temp");
    env.emplace_back("TMP", home_text + "\\AppData\\Local\\Temp");
  }
  env.emplace_back("SystemRoot", *system_root);
  env.emplace_back("windir", *system_root);
  // PATH is put together anew and not inherited. With a SystemRoot of C:\Windows it is
  // C:\Windows\System32;C:\Windows;C:\Windows\System32\Wbem.
  env.emplace_back("PATH", system32 + ";" + *system_root + ";" + system32 + "\\Wbem");
  env.emplace_back("USERPROFILE", home_text);
  // Puts Python in its UTF-8 mode, so its text input and output do not depend on the system's code
  // page.
  env.emplace_back("PYTHONUTF8", "1");
  return env;
}

// The returned list holds the private keys and the management token in plain text, so it should be
// handled like the secrets themselves and not logged.
std::expected<platform::EnvironmentList, NativeError> cell_runtime_environment(
    const QualifiedRuntime& runtime, const records::CellSupervisorConfig& config,
    const records::CellSupervisorSecrets& secrets, const std::filesystem::path& home, const EnvironmentReader& reader) {
  const auto app = runtime.folder / "app";
  platform::EnvironmentList env{
      {"HOME", home.string()},
      {"PYTHONPATH", app.string()},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"QUELBY_ROLE", "cell"},
      {"CELL_DEPLOYMENT_PROFILE", "host"},
      {"CELL_CUSTOMER_ID", std::to_string(config.customer_id)},
      {"CELL_ID", config.cell_id},
      {"CELL_GENERATION", std::to_string(config.generation)},
      {"CELL_RUNTIME_RELEASE", runtime.runtime.release},
      {"CELL_COORDINATOR_REVISION", runtime.runtime.coordinator_revision},
      {"CELL_COORDINATOR_SCHEMA_VERSION", runtime.runtime.coordinator_schema_version},
      {"CELL_SUPERVISOR_CONFIG_DIGEST", config.supervisor_config_digest},
      {"CELL_DATA_HOME_DIR", config.data_home.string()},
      {"CELL_DATA_HOME_KEY", secrets.data_home_key},
      {"CELL_IDENTITY_PRIVATE_KEY", secrets.identity_private_key},
      {"CELL_REQUIRE_IDENTITY_KEY", "true"},
      {"CELL_MIGRATION_PRIVATE_KEY", secrets.migration_private_key},
      {"CELL_REQUIRE_MIGRATION_KEY", "true"},
      {"CELL_FEDERATION_PRIVATE_KEY", secrets.federation_private_key},
      {"CELL_MANAGEMENT_TOKEN", secrets.management_token},
      {"CELL_GLOBAL_SIGNING_KEYS_JSON", config.global_signing_keys_json},
      {"CELL_PUBLIC_URL", config.public_url},
      {"CELL_GLOBAL_URL", config.global_url},
      {"CELL_ACCEPT_NEW_SESSIONS", flag(config.accept_new_sessions)},
      {"CELL_ACCEPT_AGENT_TUNNELS", flag(config.accept_agent_tunnels)},
      {"CELL_MIGRATION_MODE", config.migration_mode},
      {"CELL_SUPERVISED_RESTART_EXIT_CODE", std::to_string(kSupervisedRestartExitCode)},
      {"COORD_SECRETS_KEY", secrets.coordinator_secrets_key},
      {"COORDINATOR_HOST", config.bind_host},
      {"COORDINATOR_PORT", std::to_string(config.bind_port)},
  };
  // Relay settings come in two steps. The URL brings its audience along; the partition and the
  // route revision are added only as a pair, so a partition with revision 0 adds neither.
  if (!config.relay_url.empty()) {
    env.emplace_back("CELL_RELAY_URL", config.relay_url);
    env.emplace_back("CELL_RELAY_AUDIENCE", config.relay_audience);
    if (!config.relay_partition_id.empty() && config.relay_route_revision != 0) {
      env.emplace_back("CELL_RELAY_PARTITION_ID", config.relay_partition_id);
      env.emplace_back("CELL_RELAY_ROUTE_REVISION", std::to_string(config.relay_route_revision));
    }
  }
  auto base = child_process_environment(home, reader);
  if (!base) return std::unexpected(NativeError::plain(base.error()));
  // The two lists have no name in common, so the order in which they are joined does not decide
  // any value.
  env.insert(env.end(), base->begin(), base->end());
  return env;
}

namespace {

// The holder a look found, unnamed; none for nobody.
std::optional<PortHolder> holder_of(const platform::PortHolderLook& look) {
  // A look that failed is reported as a holder that is not known, so that it cannot pass for a
  // free port. The uid of 0 is only a filler here and does not mean root.
  if (!look) return PortHolder{.uid = 0, .this_account = false, .process = {}, .not_known = true};
  if (!*look) return std::nullopt;
  return PortHolder{
      .uid = **look, .this_account = platform::is_own_local_account(**look), .process = {}, .not_known = false};
}

}  // namespace

// Finds who holds the port, through the given reader or, when there is none, through the platform.
// The process is looked up only if this account is the holder and the caller wants its name; an
// empty result means that nobody holds the port.
std::optional<PortHolder> port_holder(std::uint16_t port, const PortOwnerReader& owner, bool name_this_accounts) {
  const auto look = [&] { return holder_of(owner ? owner(port) : platform::loopback_port_holder(port)); };
  auto held = look();
  if (!held || !held->this_account || !name_this_accounts) return held;
  held->process = platform::loopback_port_holding_process(port);
  if (held->process) return held;
  // No process holds it now: the port may have been let go between the look and the naming. Asked
  // again, it is said held only while it still is (and by whom it is held then).
  held = look();
  // The naming is tried once more and then left. A holder still without a process is returned that
  // way, and held_port_refusal has a text for it.
  if (held && held->this_account) held->process = platform::loopback_port_holding_process(port);
  return held;
}

NativeError held_port_refusal(std::uint16_t port, const PortHolder& holder, const HeldPortWords& words) {
  auto number = NativeError::plain(std::to_string(port));
  // This has to be tested first: a failed look also has this_account at false, and the next branch
  // would blame another account with uid 0.
  if (holder.not_known)
    return NativeError::coded(std::string(words.not_known_key), words.not_known, {{"port", number}});
  if (!holder.this_account)
    return NativeError::coded(std::string(words.another_account_key), words.another_account,
                              {{"port", number}, {"uid", NativeError::plain(std::to_string(holder.uid))}});
  // The program and its pid are given only for the owner's own processes; for another account the
  // uid is all that is said.
  if (holder.process)
    return NativeError::coded(std::string(words.this_account_key), words.this_account,
                              {{"port", number},
                               {"program", NativeError::plain(holder.process->name)},
                               {"pid", NativeError::plain(std::to_string(holder.process->pid))}});
  return NativeError::coded(std::string(words.this_account_unnamed_key), words.this_account_unnamed,
                            {{"port", number}});
}

// Everything that can fail without a process is done before the spawn, so an error from the
// checks, the environment, the log or the pipe leaves no child running.
std::expected<CellChild, NativeError> launch_cell_runtime(const QualifiedRuntime& runtime,
                                                          const records::CellSupervisorConfig& config,
                                                          const records::CellSupervisorSecrets& secrets,
                                                          const EnvironmentReader& reader) {
  const auto interpreter = runtime.folder / "python" / "python.exe";
  const auto app = runtime.folder / "app";
  // A part that could not be looked at is no part missing: the look's cause is the answer, where
  // "incomplete" would send the owner to install a runtime that may well be whole.
  for (const auto& [part, kind] : {std::pair{interpreter, std::filesystem::file_type::regular},
                                   std::pair{app / "coordinator", std::filesystem::file_type::directory}}) {
    // With an error code, a failed look is returned as a value and does not throw. It is needed
    // next to the status to tell "absent" from "could not be looked at".
    std::error_code ec;
    const auto status = std::filesystem::status(part, ec);
    const auto there = platform::presence_from_look(std::filesystem::exists(status), ec);
    if (!there)
      return std::unexpected(
          NativeError::plain("look at the Vizavuru Dizo runtime: " + platform::failure_naming(there.error(), part)));
    // Being there is not enough: a folder named python.exe or a plain file named coordinator also
    // counts as incomplete.
    if (!*there || status.type() != kind)
      return std::unexpected(NativeError::coded("native.cell_supervisor.runtime_incomplete",
                                                "qualified Vizavuru Dizo runtime is incomplete"));
  }
  auto home = platform::user_home_dir();
  if (!home) return std::unexpected(NativeError::coded("native.cell_supervisor.no_home", "no $HOME for Vizavuru Dizo"));
  auto env = cell_runtime_environment(runtime, config, secrets, *home, reader);
  if (!env) return std::unexpected(env.error());

  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  const auto logs = *root / "logs";
  if (auto made = records::ensure_private_dir(logs); !made) return std::unexpected(made.error());
  const auto log = logs / "k2k-cell.log";
  // The runtime writes into a pipe the supervisor copies into the log, which is held within its
  // bound while the runtime runs, however much it writes.
  platform::BoundedLog bounded(log, kCellLogRotateBytes);
  // Asking for the size here shows whether the log can be used while the launch can still be
  // refused. The pump thread opens the log for itself later.
  if (auto opened = bounded.size(); !opened)
    return std::unexpected(NativeError::plain("open the Vizavuru Dizo log: " + opened.error().text()));
  int ends[2];
  // Close-on-exec keeps both ends from leaking into other programs the supervisor starts. The
  // child gets the write end only because it is handed to the spawn.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(NativeError::plain("open the Vizavuru Dizo log: " + platform::os_error_from_errno(errno).text()));
  // From here on the handles own the two descriptors, so each early return below closes them.
  platform::FileHandle read_end(ends[0]);
  platform::FileHandle write_end(ends[1]);
  // "-m coordinator" makes Python run that package, which is found through the app folder, both
  // the working directory and PYTHONPATH.
  auto child = spawn_in_job(interpreter, {"-m", "coordinator"}, app, *env, write_end.get());
  if (!child) return std::unexpected(NativeError::plain("start Vizavuru Dizo: " + child.error().text()));
  // The supervisor's own copy of the write end has to go. While it stayed open, the reader would
  // not see the end of the pipe after the runtime had exited.
  write_end = platform::FileHandle();
  // release() lets the descriptor outlive this function, since the thread goes on reading from it.
  // The path is captured by copy for the same reason. Destroying the jthread requests a stop and
  // then joins, and the stop token carries that request into the pump.
  child->output_pump = std::jthread([fd = read_end.release(), log](std::stop_token stop) {
    platform::BoundedLog bounded(log, kCellLogRotateBytes);
    platform::pump_into_bounded_log(fd, bounded, kCellLogLineAllowanceBytes, std::move(stop));
  });
  return std::move(*child);
}

}  // namespace quelby::cell

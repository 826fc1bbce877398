// Starting the Vizavuru Dizo runtime: the interpreter of a qualified runtime folder runs the
// module "coordinator" in a job, with an environment built wholly from the configuration and the
// secrets, and its output copied into the Cell's log, held within its bound while it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/cell/cell_windows.hpp"
#include "host/foundation/native_error.hpp"
#include "platform/local_listener.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::cell {

// The runtime's log is turned over to one older copy once a write would take it past this, and
// a line may run on past it by the allowance to end whole.
inline constexpr std::uintmax_t kCellLogRotateBytes = 10485760;
inline constexpr std::uintmax_t kCellLogLineAllowanceBytes = 1048576;
inline constexpr int kSupervisedRestartExitCode = 75;

// Three texts that name a runtime release.
struct ConfiguredRuntime {
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  bool operator==(const ConfiguredRuntime&) const = default;
};

// A runtime and its folder as the system resolves it (links and relative parts removed).
struct QualifiedRuntime {
  ConfiguredRuntime runtime;
  std::filesystem::path folder;
};

// The value of a variable of the supervisor's own environment; none when unset or not Unicode.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentReader process_environment_reader();

// The base environment of a supervised child, or "the Vizavuru Dizo supervisor has no SystemRoot".
std::expected<platform::EnvironmentList, std::string> child_process_environment(const std::filesystem::path& home,
                                                                              const EnvironmentReader& reader);

// The Cell variables followed by the base environment: everything the runtime's environment holds.
std::expected<platform::EnvironmentList, foundation::NativeError> cell_runtime_environment(
    const QualifiedRuntime& runtime, const records::CellSupervisorConfig& config,
    const records::CellSupervisorSecrets& secrets, const std::filesystem::path& home, const EnvironmentReader& reader);

// Which account holds 127.0.0.1:`port`, listening there or bound to it only, or that it could not
// be told (platform::loopback_port_holder; a test gives its own).
using PortOwnerReader = std::function<platform::PortHolderLook(std::uint16_t port)>;

// What holds 127.0.0.1:`port` before a start there: a program of another account (its uid), or
// another program of this account (a tool of the owner's, a leftover of an earlier run), which is
// no more the started program than a stranger is, named by its process where that can be read
// (`name_this_accounts`); or, `not_known`, something that could not be told, since the system's
// list of sockets was not read whole: the port may be held by anyone, so nothing is started on it
// either, and a later start asks again. None when nothing holds the port.
struct PortHolder {
  uid_t uid = 0;
  bool this_account = false;
  std::optional<platform::PortHoldingProcess> process;
  bool not_known = false;
};
std::optional<PortHolder> port_holder(std::uint16_t port, const PortOwnerReader& owner = {},
                                      bool name_this_accounts = false);

// The words of a start refused for a held port, one message a case: held by another account
// ({port}, {uid}), by another program of this account named ({port}, {program}, {pid}) or not, or
// by what could not be told ({port}).
struct HeldPortWords {
  std::string_view another_account_key;
  std::string_view another_account;
  std::string_view this_account_key;
  std::string_view this_account;
  std::string_view this_account_unnamed_key;
  std::string_view this_account_unnamed;
  std::string_view not_known_key;
  std::string_view not_known;
};
foundation::NativeError held_port_refusal(std::uint16_t port, const PortHolder& holder, const HeldPortWords& words);

std::expected<CellChild, foundation::NativeError> launch_cell_runtime(
    const QualifiedRuntime& runtime, const records::CellSupervisorConfig& config,
    const records::CellSupervisorSecrets& secrets, const EnvironmentReader& reader = process_environment_reader());

}  // namespace quelby::cell

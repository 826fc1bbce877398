// The owner's Cell on this computer, as its setup leaves it, for the demo and the demo's walk: its
// setup record, configuration and secrets in the cells root of the current profile, and the
// stand-in runtime the supervisor's tests run answering its management interface (in the demo
// under the product's own supervisor, as the Cell's scheduled task runs it). The product's own
// hosted backup reads all of it the way it reads a Cell that setup made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "host/records/supervisor_records.hpp"
#include "platform/process.hpp"

namespace quelby::testing {

struct DemoCell {
  records::CellSupervisorConfig config;
  std::string management_token;
};

// Writes the Cell's setup record, configuration and secrets under the current machine root and
// profile (the profile folder made when missing), the runtime to listen on `bind_port`. A Cell
// already prepared there is kept as it is, its port and its backup key included, so a backup made
// in an earlier run stays the owner's.
std::expected<DemoCell, std::string> prepare_demo_cell(std::uint16_t bind_port);

// The stand-in runtime `stand_in` serving `cell`'s management interface, once it listens (waited
// for generously); its output goes to `log` (the null device when empty).
std::expected<platform::Process, std::string> start_demo_cell_runtime(const DemoCell& cell,
                                                                      const std::filesystem::path& stand_in,
                                                                      const std::filesystem::path& log = {});

// Puts the stand-in runtime `stand_in` in the Cell's runtimes folder as the release its
// configuration names, where the supervisor starts the Cell from (replaced at each call, so the
// runtime is the one built last).
std::expected<void, std::string> install_demo_cell_runtime(const DemoCell& cell, const std::filesystem::path& stand_in);

// The product's supervisor (`host_program --cell-supervisor <configuration>`, as the Cell's
// scheduled task starts it) running `cell` from its installed runtime, once it answers on its pipe
// that the Cell is ready, as this build's supervisor, and the Cell listens on its port as this
// account (waited for generously). The supervisor's output goes to `log` (the null device when
// empty). Ending the supervisor ends the Cell.
std::expected<platform::Process, std::string> start_demo_cell_supervisor(const DemoCell& cell,
                                                                         const std::filesystem::path& host_program,
                                                                         const std::filesystem::path& log = {});

}  // namespace quelby::testing

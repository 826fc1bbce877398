#include "testing/local_service/demo_cell.hpp"

#include "testing/local_service/local_service.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_listener.hpp"

namespace quelby::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* demo_cell_id = "cell_demo";
constexpr auto runtime_listen_limit = std::chrono::seconds(60);
// The supervisor's own health gate, and room for it and the runtime to start on a busy machine.
constexpr auto supervisor_ready_limit = std::chrono::seconds(120);

// The cells root of the current profile; a machine root's fresh profile folder is made first.
std::expected<fs::path, std::string> cells_root() {
  if (!platform::user_home_dir()) {
    std::error_code ec;
    fs::create_directories(platform::known_folder_location(platform::KnownFolder::Profile), ec);
    if (ec) return std::unexpected("cannot make the profile folder: " + ec.message());
  }
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected("the cells root: " + root.error().text);
  return *root;
}

// The Cell as an earlier run prepared it, when it is there whole.
std::optional<DemoCell> prepared_cell() {
  auto config = cell::load_cell_supervisor_config();
  if (!config || config->cell_id != demo_cell_id) return std::nullopt;
  auto secrets = cell::load_cell_secrets(config->cell_id);
  if (!secrets) return std::nullopt;
  return DemoCell{*config, secrets->management_token};
}

std::expected<std::string, std::string> random_token() {
  std::vector<std::uint8_t> bytes(20);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the management token"));
  }
  return platform::to_hex(bytes);
}

records::CellSetupState setup_as_left(const records::CellSupervisorConfig& config) {
  records::CellSetupState setup;
  setup.schema = 1;
  setup.phase = std::string(records::setup_phase::supervisor_ready);
  // This computer's enrolment, as the stand-in gives it to the first computer enrolled.
  setup.host_id = LocalServiceOptions{}.first_host_id;
  setup.source_assignment.type = "cell_assignment";
  setup.source_assignment.schema_version = 1;
  setup.source_assignment.assignment_id = "asg_demo";
  setup.source_assignment.customer_id = config.customer_id;
  setup.source_assignment.cell_id = config.cell_id;
  setup.source_assignment.generation = config.generation;
  setup.source_assignment.public_key_thumbprint = "sha256:t";
  setup.source_assignment.signature = "ed25519:s";
  setup.cell_public_key = std::string(43, 'A');
  setup.migration_public_key = std::string(43, 'B');
  return setup;
}

}  // namespace

std::expected<DemoCell, std::string> prepare_demo_cell(std::uint16_t bind_port) {
  auto root = cells_root();
  if (!root) return std::unexpected(root.error());
  if (auto kept = prepared_cell()) return *kept;

  DemoCell cell{records::test_support::valid_supervisor_config_in(*root, demo_cell_id), {}};
  cell.config.bind_port = bind_port;
  // The runtime this build would install: Hosting then names the same release as Packs does.
  const auto& release = records::builtin_cell_release();
  cell.config.runtime_release = release.release;
  cell.config.coordinator_revision = release.coordinator_revision;
  cell.config.coordinator_schema_version = release.coordinator_schema_version;
  // The owner's workspace, as the stand-in's account answers it.
  cell.config.customer_id = LocalServiceOptions{}.owner_customer_id;
  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  cell.management_token = *token;
  auto secrets = records::test_support::complete_test_secrets();
  secrets.management_token = cell.management_token;
  // The secrets first: a configuration is taken for a prepared Cell only with its secrets beside it.
  if (auto stored = cell::store_cell_secrets(cell.config.cell_id, secrets); !stored) {
    return std::unexpected("the Cell's secrets: " + stored.error().text);
  }
  if (auto written = cell::write_cell_supervisor_config(cell.config); !written) {
    return std::unexpected("the Cell's configuration: " + written.error().text);
  }
  auto setup = setup_as_left(cell.config);
  if (auto stored = records::store_setup_state(setup); !stored) {
    return std::unexpected("the Cell's setup record: " + stored.error().text);
  }
  std::error_code ec;
  fs::create_directories(cell.config.data_home, ec);
  if (ec) return std::unexpected("cannot make the Cell's data folder: " + ec.message());
  // The runtime the demo starts is installed, as the pack installer leaves its report, so Packs
  // says what Hosting shows running.
  records::write_cell_runtime_status(*root, "installed", std::nullopt, records::StatusDetail::plain(""));
  return cell;
}

namespace {

// Waits (bounded) until `ready` holds and the Cell's port is listened on by this account, while
// `process` runs. A process that ended (its port taken, say) is not taken for whatever answers on
// the port, nor is a listener of another account, which took the port first and would be sent the
// Cell's secrets while the runtime still tries to bind it. The process is ended on failure.
std::expected<platform::Process, std::string> once_cell_listens(platform::Process started, const DemoCell& cell,
                                                                std::chrono::seconds limit,
                                                                const std::function<bool()>& ready,
                                                                const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = started.try_wait();
    // An end that could not be learnt (the wait's error) is an end, said in the wait's words.
    if (!ended) return std::unexpected(what + ": " + ended.error().text());
    const bool gone = ended->has_value();
    const auto owner = gone ? std::nullopt : platform::loopback_listener_owner(cell.config.bind_port);
    if (owner && platform::is_own_local_account(*owner) && ready()) return started;
    const bool taken = owner.has_value() && !platform::is_own_local_account(*owner);
    if (gone || taken || std::chrono::steady_clock::now() >= deadline) {
      if (!gone) {
        (void)started.kill();
        (void)started.wait();
      }
      if (taken) return std::unexpected("port " + std::to_string(cell.config.bind_port) + " is held by another account");
      return std::unexpected(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

platform::StdioTarget output_to(const fs::path& log) {
  return log.empty() ? platform::StdioTarget::null_device() : platform::StdioTarget::file(log);
}

}  // namespace

std::expected<platform::Process, std::string> start_demo_cell_runtime(const DemoCell& cell, const fs::path& stand_in,
                                                                      const fs::path& log) {
  platform::ProcessOptions options;
  options.program = stand_in;
  options.env_set = {{"COORDINATOR_HOST", cell.config.bind_host},
                     {"COORDINATOR_PORT", std::to_string(cell.config.bind_port)},
                     {"CELL_MANAGEMENT_TOKEN", cell.management_token},
                     {"CELL_DATA_HOME_DIR", cell.config.data_home.string()}};
  options.stdout_target = output_to(log);
  options.stderr_target = options.stdout_target;
  auto started = platform::start_process(options);
  if (!started) return std::unexpected("the Cell runtime did not start: " + started.error().text());
  return once_cell_listens(std::move(*started), cell, runtime_listen_limit, [] { return true; },
                           "the Cell runtime did not listen on port " + std::to_string(cell.config.bind_port));
}

std::expected<void, std::string> install_demo_cell_runtime(const DemoCell& cell, const fs::path& stand_in) {
  auto root = cells_root();
  if (!root) return std::unexpected(root.error());
  const fs::path folder = *root / "runtimes" / cell.config.runtime_release;
  std::error_code ec;
  fs::create_directories(folder / "python", ec);
  if (!ec) fs::create_directories(folder / "app" / "coordinator", ec);
  if (!ec) fs::copy_file(stand_in, folder / "python" / "python.exe", fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot install the Cell runtime: " + ec.message());
  // The release's own description, which the supervisor checks against the configuration.
  std::ofstream(folder / "quelby-cell-runtime.json", std::ios::trunc)
      << R"({"role":"cell","release":")" << cell.config.runtime_release << R"(","coordinator_revision":")"
      << cell.config.coordinator_revision << R"(","coordinator_schema_version":")"
      << cell.config.coordinator_schema_version << R"("})";
  if (!fs::is_regular_file(folder / "quelby-cell-runtime.json", ec)) {
    return std::unexpected(std::string("cannot describe the Cell runtime"));
  }
  return {};
}

std::expected<platform::Process, std::string> start_demo_cell_supervisor(const DemoCell& cell,
                                                                         const fs::path& host_program,
                                                                         const fs::path& log) {
  auto config = records::supervisor_config_path();
  if (!config) return std::unexpected("the Cell's configuration: " + config.error().text);
  platform::ProcessOptions options;
  options.program = host_program;
  options.args = {"--cell-supervisor", config->string()};
  options.stdout_target = output_to(log);
  options.stderr_target = options.stdout_target;
  auto started = platform::start_process(options);
  if (!started) return std::unexpected("the Cell's supervisor did not start: " + started.error().text());
  // Ready as the program's own check of its supervisor takes it: this build's supervisor, running
  // this Cell.
  const std::string revision(cell::supervisor_build_revision());
  auto ready = [&] {
    auto status = cell::live_supervisor_status();
    return status && status->ready && status->cell_id == cell.config.cell_id && status->supervisor_revision == revision;
  };
  return once_cell_listens(std::move(*started), cell, supervisor_ready_limit, ready,
                           "the Cell's supervisor did not report the Cell ready on port " +
                               std::to_string(cell.config.bind_port));
}

}  // namespace quelby::testing

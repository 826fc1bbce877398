#include "testing/local_service/demo_cell.hpp"

#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "testing/tls_front.hpp"

namespace quelby::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* demo_cell_id = "cell_demo";
constexpr auto runtime_listen_limit = std::chrono::seconds(60);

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
  setup.host_id = "host_demo";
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
  return cell;
}

std::expected<platform::Process, std::string> start_demo_cell_runtime(const DemoCell& cell, const fs::path& stand_in,
                                                                      const fs::path& log) {
  platform::ProcessOptions options;
  options.program = stand_in;
  options.env_set = {{"COORDINATOR_HOST", cell.config.bind_host},
                     {"COORDINATOR_PORT", std::to_string(cell.config.bind_port)},
                     {"CELL_MANAGEMENT_TOKEN", cell.management_token},
                     {"CELL_DATA_HOME_DIR", cell.config.data_home.string()}};
  options.stdout_target = log.empty() ? platform::StdioTarget::null_device() : platform::StdioTarget::file(log);
  options.stderr_target = options.stdout_target;
  auto started = platform::start_process(options);
  if (!started) return std::unexpected("the Cell runtime did not start: " + started.error().text());
  const auto deadline = std::chrono::steady_clock::now() + runtime_listen_limit;
  for (;;) {
    // A runtime that ended (its port taken, say) is not taken for whatever answers on the port.
    auto ended = started->try_wait();
    const bool gone = ended && ended->has_value();
    if (!gone) {
      if (int connected = connect_loopback(cell.config.bind_port); connected >= 0) {
        ::close(connected);
        return std::move(*started);
      }
    }
    if (gone || std::chrono::steady_clock::now() >= deadline) {
      if (!gone) {
        (void)started->kill();
        (void)started->wait();
      }
      return std::unexpected("the Cell runtime did not listen on port " + std::to_string(cell.config.bind_port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quelby::testing

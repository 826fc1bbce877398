// Test support for the supervisor's tests: a Cell home whose runtimes are the stand-in Cell
// runtime, with the configuration and secrets of one Cell, and a bounded wait for a published status.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/eventually.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/reserved_port.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::cell::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellSupervisorConfig;
using records::CellSupervisorStatus;

inline const std::string kRevisionA(40, 'a');
inline const std::string kRevisionB(40, 'b');

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The supervisor's signals file and how many of `code` it holds (none when it does not read).
inline fs::path supervisor_signals_path() {
  return foundation::signals_file_path(*foundation::data_home_dir(), foundation::SignalComponent::cell_supervisor);
}
inline std::optional<std::uint64_t> stored_signal_count(std::string_view code) {
  auto text = foundation::read_signal_file(supervisor_signals_path());
  if (!text) return std::nullopt;
  auto spool = foundation::read_spool(*text);
  if (!spool) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& group : spool->groups)
    if (group.code == code) count += group.count;
  return count;
}
// An earlier run's fatal signal `code`, never sent, in the supervisor's signals file: a store opened
// over it sends within seconds of the open.
inline void store_unsent_fatal_signal(std::string_view code) {
  foundation::Signal earlier;
  earlier.component = foundation::SignalComponent::cell_supervisor;
  earlier.code = std::string(code);
  earlier.severity = foundation::SignalSeverity::fatal;
  earlier.count = 1;
  earlier.first_ts = earlier.last_ts = 1'700'000'000.0;
  foundation::Spool spool;
  spool.groups.push_back(earlier);
  fs::create_directories(supervisor_signals_path().parent_path());
  std::ofstream(supervisor_signals_path()) << foundation::write_spool(spool);
}

inline std::uint16_t free_port() { return testing::reserve_loopback_port(); }

// The probe's own limits are fractions of a second, for a runtime on this computer; on a loaded
// machine a test's loopback server or stand-in runtime answers later while nothing is wrong.
inline ProbeLimits wide_probe_limits() {
  const auto wide = testing::sanitizer_scaled(testing::eventually_limit);
  return ProbeLimits{wide, wide};
}

// The client's own limits are seconds; a supervisor on a test's thread serves its pipe between the
// steps of its loop, and on a loaded machine a step (a probe held to the wide limits above) takes
// longer than that while nothing is wrong.
inline SupervisorClientLimits wide_client_limits() {
  const auto wide = testing::sanitizer_scaled(testing::eventually_limit);
  return SupervisorClientLimits{wide, wide, wide};
}
// The supervisor reads a request on the same loop: a client thread of a test may write its request
// later than the program's two seconds on a loaded machine.
inline std::chrono::milliseconds wide_request_read_limit() {
  return testing::sanitizer_scaled(testing::eventually_limit);
}

// The supervisor of `config` on its own thread, as a start of its process would run it, but
// without its other threads (which would outlive a test's machine root); stopping the thread ends it.
inline std::jthread supervisor_thread(const fs::path& config) {
  return std::jthread([config](std::stop_token stop) {
    SupervisorOptions options;
    options.threads = {};
    options.open_signal_store = false;
    options.probe_limits = wide_probe_limits();
    options.request_read_limit = wide_request_read_limit();
    options.stop = stop;
    (void)run_cell_supervisor(config, std::move(options));
  });
}

// A supervisor of the account that serves its pipe and refuses every request: its status file is
// then the live supervisor's own, read as it stands. None when the pipe cannot be served.
inline std::unique_ptr<testing::PipeDaemon> serve_refusing_supervisor() {
  auto name = supervisor_pipe_name();
  if (!name) return nullptr;
  testing::PipeDaemon::Options options;
  options.pipe_name = platform::pipe_base_name(*name).value_or("");
  options.answer = "HTTP/1.0 503 Bad Request\r\n\r\n{}";
  auto daemon = testing::PipeDaemon::start(options);
  return daemon ? std::move(*daemon) : nullptr;
}

// A Cell home with the stand-in runtime: configuration, secrets and runtime folders for one Cell.
class StandInCellTest : public records::test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    system_root_ = std::make_unique<testing::ScopedEnv>("SystemRoot", "C:\\Windows");
  }
  void TearDown() override {
    system_root_.reset();
    CellHomeTest::TearDown();
  }

  fs::path schtasks_tool() const { return root() / "Windows" / "System32" / "schtasks.exe"; }

  // Replaces the machine's schtasks.exe by one that refuses each of `operations` in the tool's own
  // words and hands everything else to the stand-in; mend_schtasks puts the stand-in back.
  void refuse_schtasks(const std::vector<std::string>& operations) {
    std::string script = "#!/bin/sh\ncase \"$1\" in\n";
    for (const auto& operation : operations)
      script += "  " + operation + ") echo 'ERROR: Access is denied.' >&2; exit 1 ;;\n";
    script += "esac\nexec " + platform::schtasks_stand_in_program().string() + " \"$@\"\n";
    fs::remove(schtasks_tool());
    std::ofstream(schtasks_tool()) << script;
    fs::permissions(schtasks_tool(), fs::perms::owner_all);
  }
  void mend_schtasks() {
    fs::remove(schtasks_tool());
    ASSERT_TRUE(platform::install_schtasks_stand_in());
  }

  CellSupervisorConfig base_config() {
    CellSupervisorConfig c = valid_supervisor_config("cell_stand1");
    c.customer_id = 7;
    c.runtime_release = "cell-1.0";
    c.coordinator_revision = kRevisionA;
    c.bind_port = port_;
    return c;
  }

  void install_runtime(const std::string& release, const std::string& revision, const std::string& behaviour) {
    const fs::path folder = cells_root() / "runtimes" / release;
    fs::create_directories(folder / "python");
    fs::create_directories(folder / "app" / "coordinator");
    fs::copy_file(QUELBY_CELL_STAND_IN, folder / "python" / "python.exe", fs::copy_options::overwrite_existing);
    set_runtime_behaviour(release, behaviour);
    std::ofstream(folder / "quelby-cell-runtime.json")
        << R"({"role":"cell","release":")" << release << R"(","coordinator_revision":")" << revision
        << R"(","coordinator_schema_version":"2026-07-22.2"})";
  }

  // A switch trial: cell-2.0 on trial (its stand-in doing `trial_behaviour`) with cell-1.0 to fall
  // back to, the switch due an hour after `now` (the time of the clock the supervisor reads); both
  // releases installed.
  CellSupervisorConfig install_trial(std::chrono::system_clock::time_point now, const std::string& trial_behaviour) {
    CellSupervisorConfig c = base_config();
    c.runtime_release = "cell-2.0";
    c.coordinator_revision = kRevisionB;
    c.fallback_runtime_release = "cell-1.0";
    c.fallback_coordinator_revision = kRevisionA;
    c.fallback_coordinator_schema_version = "2026-07-22.2";
    c.switch_deadline = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(1)).time_since_epoch()).count());
    install_runtime("cell-2.0", kRevisionB, trial_behaviour);
    install_runtime("cell-1.0", kRevisionA, "");
    return c;
  }

  // What the next start of the release's stand-in does (a running one keeps what it read).
  void set_runtime_behaviour(const std::string& release, const std::string& behaviour) {
    write_whole(cells_root() / "runtimes" / release / "app" / "coordinator" / "stand-in.txt", behaviour);
  }

  // The stand-in reads (and takes) its files whenever they appear, so they appear only whole.
  static void write_whole(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".writing";
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
  }

  void prepare(const CellSupervisorConfig& config) {
    ASSERT_TRUE(write_cell_supervisor_config(config));
    auto secrets = records::test_support::complete_test_secrets();
    secrets.management_token = std::string(40, 't');
    ASSERT_TRUE(store_cell_secrets(config.cell_id, secrets));
  }

  // Waits (bounded) for a published status that satisfies the predicate.
  template <class Pred>
  std::optional<CellSupervisorStatus> wait_status(Pred pred, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    std::optional<CellSupervisorStatus> found;
    (void)quelby::testing::eventually(
        [&] {
          auto status = records::read_supervisor_status_file();
          if (status && pred(*status)) found = std::move(status);
          return found.has_value();
        },
        limit, 50ms);
    return found;
  }

  void command_cell(const std::string& command) {
    write_whole(cells_root() / "instances" / "cell_stand1" / "data" / "stand-in-command", command);
  }

  std::string cell_env() { return slurp(cells_root() / "instances" / "cell_stand1" / "data" / "stand-in-env.txt"); }

  std::uint16_t port_ = free_port();
  std::unique_ptr<testing::ScopedEnv> system_root_;
};

}  // namespace quelby::cell::test_support

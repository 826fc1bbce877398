#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/service_manager.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_output.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/test_fork.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/stalled_process.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
namespace pf = quelby::platform;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string service_read(const fs::path& path) { return testing::read_text_file(path); }

class SorvanedService : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    program_ = root() / "Program Files" / "Quelby" / "sorvane-runtime" / "sorvaned";
    fs::create_directories(program_.parent_path());
    fs::copy_file(SORVANED_PATH, program_);
  }
  void TearDown() override {
    (void)pf::shut_down_services();
    MachineRootTest::TearDown();
  }

  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  Ran sorvaned(const std::vector<std::string>& args, const pf::EnvironmentList& env = {}) {
    pf::ProcessOptions options;
    options.program = program_;
    options.args = args;
    options.env_set = env;
    options.stdout_target = pf::StdioTarget::pipe();
    options.stderr_target = pf::StdioTarget::file(root() / "stderr.txt");
    auto process = pf::start_process(options);
    Ran ran;
    ran.out = testing::stdout_of(*process).value_or("");
    auto status = process->wait_for(quelby::testing::eventually_limit);
    if (status && *status) ran.code = (*status)->exit_code();
    ran.err = service_read(root() / "stderr.txt");
    return ran;
  }

  pf::ServiceStatus wait_for(const pf::ServiceHandle& service, const std::function<bool(const pf::ServiceStatus&)>& wanted,
                             std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    pf::ServiceStatus last;
    const bool reached = quelby::testing::eventually(
        [&] {
          auto s = service.query_status();
          if (s) last = *s;
          return s && wanted(last);
        },
        limit, 50ms);
    if (!reached) {
      ADD_FAILURE() << "service state " << pf::service_state_name(last.current_state) << "\n" << service_read(log()) << "\n"
                    << (last.process_id > 0 ? quelby::testing::what_the_process_tree_is_doing(static_cast<pid_t>(last.process_id))
                                            : std::string());
    }
    return last;
  }

  // A node enrolled through `controller` in the state folder, its engine on a loopback port.
  void enroll(testing::FakeSorvaneController& controller) {
  controller.set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nlisten:\n  host: 127.0.0.1\n  port: 0\n");
  controller.add_grant(std::string(40, 'g'), "10.42.0.7");
  std::ofstream(root() / "grant") << std::string(40, 'g');
  ASSERT_EQ(sorvaned({"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http", "--grant-token",
                      (root() / "grant").string(), "--state-dir", state().string()})
                .code,
            0);
  }

  fs::path wintun() const { return program_.parent_path() / "dist" / "windows" / "wintun" / "bin" / "amd64" / "wintun.dll"; }
  // Wintun's stand-in where the service's install looks for it.
  void place_wintun() {
    fs::path wintun = this->wintun();
    fs::create_directories(wintun.parent_path());
    std::ofstream(wintun) << "stand-in";
  }

  // A node enrolled through `controller` and its service installed, not yet started.
  void enroll_and_install_service(testing::FakeSorvaneController& controller) {
    place_wintun();
    ASSERT_NO_FATAL_FAILURE(enroll(controller));
    ASSERT_EQ(sorvaned({"install-service", "--state-dir", state().string()}).code, 0);
  }

  // The installed service started and up, its next synchronization's first step held at
  // `controller` until the test lets it go (a stop then waits for it).
  void start_and_hold_a_synchronization(const pf::ServiceManager& manager, testing::FakeSorvaneController& controller,
                                        pf::ServiceHandle& service, pf::ServiceStatus& running) {
    auto opened = manager.open_service("QuelbySorvane", pf::service_access::all);
    ASSERT_TRUE(opened && opened->start());
    service = *opened;
    running = wait_for(service, [](const auto& s) { return s.current_state == pf::ServiceState::running; });
    ASSERT_TRUE(quelby::testing::eventually(
        [&] { return service_read(log()).find("Sorvane data plane started") != std::string::npos; }))
        << service_read(log());
    controller.hold_status_answers();
    ASSERT_TRUE(quelby::testing::eventually([&] { return controller.held_status_requests() > 0; }))
        << service_read(log());
  }

  fs::path state() const { return root() / "ProgramData" / "Quelby" / "Sorvane"; }
  fs::path log() const { return state() / "sorvaned.log"; }
  fs::path program_;
};

// A Wintun that could not be looked at (a folder the installer may not search) is no "not
// installed": the install says the cause and installs no service.
TEST_F(SorvanedService, AWintunThatCannotBeLookedAtIsSaidAsSuch) {
  place_wintun();
  Ran refused;
  {
    testing::ChildFileFault denied(
        {.nth = 1, .text = wintun().string() + "$", .error = EACCES, .sticky = true, .looks = true});
    refused = sorvaned({"install-service", "--state-dir", state().string()},
                       testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, denied.fault()));
  }
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("look at Wintun next to sorvaned: Access is denied."), std::string::npos) << refused.err;
  auto manager = pf::ServiceManager::connect();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->open_service("QuelbySorvane", pf::service_access::query_status));
}

// The service keeps its arguments in its command line: one that is no UTF-8 would read back as
// another, so it is refused and no service is made.
TEST_F(SorvanedService, AnArgumentThatIsNoUtf8IsRefusedAndNoServiceIsMade) {
  place_wintun();
  for (const std::string& arg : {state().string() + "\xff", std::string("C:\\Sorvane\xc3\x28"), std::string("\xed\xa0\x80")}) {
    auto refused = sorvaned({"install-service", "--state-dir", arg});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("is not valid UTF-8; nothing was installed"), std::string::npos) << refused.err;
    auto manager = pf::ServiceManager::connect();
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->open_service("QuelbySorvane", pf::service_access::query_status));
  }
}

TEST_F(SorvanedService, InstallRunRestartAfterAFailureAndUninstall) {
  auto without = sorvaned({"install-service"});
  EXPECT_EQ(without.code, 1);
  EXPECT_NE(without.err.find("Wintun is not installed next to sorvaned: "), std::string::npos);
  auto manager = pf::ServiceManager::connect();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->open_service("QuelbySorvane", pf::service_access::query_status));

  place_wintun();
  auto installed = sorvaned({"install-service", "--state-dir", state().string()});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(json::parse(installed.out), json({{"status", "installed"}, {"service", "QuelbySorvane"},
                                              {"executable", program_.string()}}));
  auto twice = sorvaned({"install-service"});
  EXPECT_NE(twice.err.find("service QuelbySorvane is already installed"), std::string::npos);

  auto service = manager->open_service("QuelbySorvane", pf::service_access::all);
  ASSERT_TRUE(service);
  auto config = service->query_config();
  EXPECT_EQ(config->command_line, "\"" + program_.string() + "\" run --state-dir " + state().string());
  EXPECT_EQ(config->start_type, pf::service_start::auto_start);
  EXPECT_EQ(config->display_name, "Quelby Sorvane");
  EXPECT_EQ(config->failure_actions.actions.size(), 3u);
  EXPECT_EQ(config->failure_actions.actions[0].delay, 5s);
  EXPECT_TRUE(config->failure_actions_on_non_crash_failures);

  // An enrolled node, and a service log just over the rotation size.
  testing::FakeSorvaneController controller(root() / "realm");
  ASSERT_NO_FATAL_FAILURE(enroll(controller));
  std::ofstream(log()) << std::string(10485761, 'x');

  testing::ScopedEnv tun_off("QUELBY_SORVANE_TUN_DISABLED", "1");
  ASSERT_TRUE(service->start());
  auto first = wait_for(*service, [](const auto& s) { return s.current_state == pf::ServiceState::running; });
  // The log is bounded while it is written: its first line turns the oversized file over.
  EXPECT_TRUE(quelby::testing::eventually([&] { return fs::exists(log().string() + ".1"); })) << service_read(log());
  EXPECT_EQ(fs::file_size(log().string() + ".1"), 10485761u);
  ASSERT_TRUE(quelby::testing::eventually(
      [&] { return service_read(log()).find("Sorvane data plane started") != std::string::npos; },
      quelby::testing::eventually_limit, 50ms))
      << service_read(log()) << quelby::testing::what_the_process_tree_is_doing(static_cast<pid_t>(first.process_id));

  // The engine dies: the run fails, the service stops with 1 and is started again 5 s later.
  // Taken before the kill: the restart's delay counts from the engine's end, which comes after it.
  const auto killed_at = std::chrono::steady_clock::now();
  auto processes = pf::list_processes();
  // The engine runs in a job, below the keeper the run started it through.
  auto parent_of = [&](pid_t pid) {
    for (const auto& p : *processes)
      if (p.pid == pid) return p.parent_pid;
    return pid_t{0};
  };
  // The listing's ids are /proc's; the status's is this namespace's, which under an outer /proc is another.
  const pid_t host_shown = pf::shown_id_of_own(static_cast<pid_t>(first.process_id), pf::proc_table_view());
  for (const auto& p : *processes) {
    if (parent_of(p.parent_pid) == host_shown && p.exe_name.starts_with("nebula"))
      (void)testing::signal_if_child_of(p.pid, p.parent_pid, "nebula", SIGKILL);
  }
  auto failed = wait_for(*service, [](const auto& s) { return s.current_state == pf::ServiceState::stopped; });
  EXPECT_EQ(failed.win32_exit_code, 1u);
  auto again = wait_for(*service, [](const auto& s) { return s.current_state == pf::ServiceState::running; });
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 5s);
  EXPECT_NE(again.process_id, first.process_id);
  EXPECT_NE(service_read(log()).find("ERROR \"sorvaned failed\" error=\"nebula exited unexpectedly\""), std::string::npos);

  auto removed = sorvaned({"uninstall-service"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(json::parse(removed.out)["wintun_driver"], "removed");
  // Deleted while its host winds down, the service leaves the table once the host has ended.
  auto gone = manager->open_service("QuelbySorvane", pf::service_access::query_status);
  EXPECT_TRUE(quelby::testing::eventually([&] {
    gone = manager->open_service("QuelbySorvane", pf::service_access::query_status);
    return !gone;
  }));
  auto missing = sorvaned({"uninstall-service"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("open service QuelbySorvane: "), std::string::npos);
  EXPECT_NE(sorvaned({"uninstall-service", "--purge"}).err.find("uninstall-service takes no options"), std::string::npos);
}

// Whether the process `own` (an id of this namespace) waits in a pause now, as the system call it
// is in tells; none where the kernel does not show it.
std::optional<bool> in_a_pause(pid_t own) {
  const pid_t shown = pf::shown_id_of_own(own, pf::proc_table_view());
  std::ifstream in(std::string("/proc/") + std::to_string(shown) + "/syscall");
  std::string first;
  if (shown <= 0 || !(in >> first)) return std::nullopt;
  char* end = nullptr;
  const long call = std::strtol(first.c_str(), &end, 10);
  return end != first.c_str() && *end == '\0' && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
}

// Another process deletes the service while an uninstall waits for its stop, and makes a new one
// of the name once the old has gone: the uninstall's handle answers for the old one (stopped, then
// 1072 for its deletion), but the driver stays under the new service, and the output says so.
TEST_F(SorvanedService, AnUninstallKeepsTheDriverUnderAServiceMadeAgainMeanwhile) {
  testing::FakeSorvaneController controller(root() / "realm");
  ASSERT_NO_FATAL_FAILURE(enroll_and_install_service(controller));
  testing::ScopedEnv tun_off("QUELBY_SORVANE_TUN_DISABLED", "1");
  auto manager = pf::ServiceManager::connect();
  ASSERT_TRUE(manager);
  pf::ServiceHandle held;
  pf::ServiceStatus running;
  ASSERT_NO_FATAL_FAILURE(start_and_hold_a_synchronization(*manager, controller, held, running));
  auto* service = &held;
  ASSERT_TRUE(service->control(pf::service_control::stop));
  wait_for(*service, [](const auto& s) { return s.current_state == pf::ServiceState::stop_pending; });

  pf::ProcessOptions options;
  options.program = program_;
  options.args = {"uninstall-service"};
  options.stdout_target = pf::StdioTarget::pipe();
  options.stderr_target = pf::StdioTarget::file(root() / "stderr.txt");
  auto uninstall = pf::start_process(options);
  ASSERT_TRUE(uninstall);
  if (!in_a_pause(uninstall->pid())) {
    (void)uninstall->kill();
    (void)uninstall->wait();
    controller.release_status_answers();
    GTEST_SKIP() << "this machine does not show which system call a process waits in";
  }
  // Held between two looks at the stop it waits for, the uninstall has opened the service.
  ASSERT_TRUE(quelby::testing::eventually([&] { return in_a_pause(uninstall->pid()).value_or(false); }));
  ASSERT_TRUE(uninstall->kill(SIGSTOP));
  // An assertion that ends the test early lets the held uninstall go and ends it.
  struct LetGo {
    pf::Process& process;
    bool on = true;
    ~LetGo() {
      if (!on) return;
      (void)process.kill(SIGCONT);
      (void)process.kill();
      (void)process.wait();
    }
  } let_go{*uninstall};
  ASSERT_TRUE(service->delete_service());
  controller.release_status_answers();
  ASSERT_TRUE(quelby::testing::eventually(
      [&] { return !manager->open_service("QuelbySorvane", pf::service_access::query_status); }));
  pf::ServiceConfig config;
  config.name = "QuelbySorvane";
  config.display_name = "Quelby Sorvane";
  config.command_line = "\"" + program_.string() + "\" run --state-dir " + state().string();
  auto maker = pf::ServiceManager::connect(pf::manager_access::connect | pf::manager_access::create_service);
  ASSERT_TRUE(maker);
  auto made_again = maker->create_service(config, pf::service_access::all);
  ASSERT_TRUE(made_again) << made_again.error().text();
  let_go.on = false;
  ASSERT_TRUE(uninstall->kill(SIGCONT));

  const std::string out = testing::stdout_of(*uninstall).value_or("");
  auto ended = uninstall->wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  const std::string err = service_read(root() / "stderr.txt");
  EXPECT_EQ((*ended)->exit_code(), 0) << err;
  EXPECT_EQ(json::parse(out, nullptr, false).value("wintun_driver", ""), "kept") << out << err;
  EXPECT_NE(err.find("another service of the name was made meanwhile"), std::string::npos) << err;
  // The new service is left as its maker left it.
  EXPECT_TRUE(made_again->query_config());
}

// A stop asked for while a synchronization waits for the controller waits for that step alone, and
// meanwhile the service manager is told again and again that the stop goes on (a new check point),
// as it would otherwise take the service for hung; then the service stops cleanly.
TEST_F(SorvanedService, AStopThatWaitsForAStepInProgressTellsTheServiceManagerItGoesOn) {
  testing::FakeSorvaneController controller(root() / "realm");
  ASSERT_NO_FATAL_FAILURE(enroll_and_install_service(controller));
  testing::ScopedEnv tun_off("QUELBY_SORVANE_TUN_DISABLED", "1");
  auto manager = pf::ServiceManager::connect();
  ASSERT_TRUE(manager);
  pf::ServiceHandle held;
  pf::ServiceStatus running;
  ASSERT_NO_FATAL_FAILURE(start_and_hold_a_synchronization(*manager, controller, held, running));
  auto* service = &held;
  ASSERT_TRUE(service->control(pf::service_control::stop));
  auto going_on = wait_for(*service, [](const auto& s) {
    return s.current_state == pf::ServiceState::stop_pending && s.check_point > 0 && s.wait_hint_ms > 0;
  });
  controller.release_status_answers();
  EXPECT_EQ(going_on.current_state, pf::ServiceState::stop_pending);
  EXPECT_GT(going_on.check_point, 0u);
  auto stopped = wait_for(*service, [](const auto& s) { return s.current_state == pf::ServiceState::stopped; });
  EXPECT_EQ(stopped.win32_exit_code, 0u) << service_read(log());
  EXPECT_NE(running.process_id, 0u);
}

// An engine that always exits at once: the recovery table (a restart 5 s after each of the first
// three failures, the count reset after a day) gives a restart every 5 s, also after the third
// failure, as the last action repeats; each failed start leaves a disconnected status that says why.
TEST_F(SorvanedService, AnEngineThatAlwaysExitsAtOnceIsRestartedEvery5Seconds) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "report.txt";
  // The restarts are watched from a child of its own mounts, forked before the controller's
  // threads start and let go once the service is installed.
  testing::HeldChild restarts([&]() -> int {
    testing::ScopedEnv tun_off("QUELBY_SORVANE_TUN_DISABLED", "1");
    if (!testing::private_mount_namespace()) return testing::prepare_failed;
    std::ofstream out(report);
    if (!testing::stand_in_engine(root() / "engine", "if [ \"$1\" = -config ]; then exit 1; fi\nexec \"$REAL\" \"$@\"")) {
      return 80;
    }
    auto manager = pf::ServiceManager::connect();
    if (!manager) return 81;
    auto service = manager->open_service("QuelbySorvane", pf::service_access::all);
    if (!service || !service->start()) return 81;
    // Each start's process, and when its stop was seen.
    std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> stops;
    std::uint32_t running = 0;
    testing::eventually(
        [&] {
          auto s = service->query_status();
          if (!s) return false;
          if (s->current_state == pf::ServiceState::running || s->current_state == pf::ServiceState::start_pending) {
            if (s->process_id != 0) running = s->process_id;
          } else if (s->current_state == pf::ServiceState::stopped && running != 0 &&
                     (stops.empty() || stops.back().first != running)) {
            stops.push_back({running, std::chrono::steady_clock::now()});
            out << "stopped " << running << " with " << s->win32_exit_code << "\n";
          }
          return stops.size() >= 5;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    (void)service->control(pf::service_control::stop);
    if (stops.size() < 5) return 1;
    for (std::size_t i = 1; i < stops.size(); ++i) {
      const auto gap = stops[i].second - stops[i - 1].second;
      out << "gap " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms\n";
      if (gap < std::chrono::milliseconds(4500)) return 2;
    }
    json status = json::parse(service_read(state() / "status.json"), nullptr, false);
    out << status.dump() << "\n";
    if (status.is_discarded() || status.value("connected", true) ||
        status.value("sanitized_error", "").find("the engine did not come up") == std::string::npos) {
      return 3;
    }
    return 0;
  });
  ASSERT_TRUE(restarts.forked());
  testing::FakeSorvaneController controller(root() / "realm");
  ASSERT_NO_FATAL_FAILURE(enroll_and_install_service(controller));
  testing::ScopedEnv tun_off("QUELBY_SORVANE_TUN_DISABLED", "1");
  ASSERT_TRUE(restarts.release());
  EXPECT_EQ(testing::ended_within(restarts, "the restarts' child"), 0) << service_read(report) << service_read(log());

}

}  // namespace
}  // namespace quelby::sorvaned

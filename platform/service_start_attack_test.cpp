// Attacks on a service's start from outside the starter: a service host killed once it started its
// service, and service programs that are broken (one that never says it runs, one that ends at once,
// one that leaves a child of its own behind). Whatever happens, the start ends, what the owner is
// told is true, and nothing the start made runs on unseen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "platform/process_facts.hpp"
#include "platform/process.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"
#include "testing/file_faults/file_faults.hpp"
#include <sys/wait.h>

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

class ServiceStartAttack : public quelby::testing::MachineRootTest {
 protected:
  void TearDown() override {
    (void)shut_down_services();
    // What the broken programs left runs a copy of sleep under this test's own root.
    for (const pid_t pid : left_) (void)quelby::testing::signal_if_it_carries(pid, sleeper_.string(), SIGKILL);
    quelby::testing::MachineRootTest::TearDown();
  }

  ServiceHandle create(const std::string& name, const std::string& command_line) {
    auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
    EXPECT_TRUE(manager) << manager.error().text();
    ServiceConfig config;
    config.name = name;
    config.display_name = "Test " + name;
    config.command_line = command_line;
    auto service = manager->create_service(config, service_access::all);
    EXPECT_TRUE(service) << service.error().text();
    return std::move(*service);
  }

  // A copy of sleep at a path of this test's own, so that what it leaves is told by its command line.
  const fs::path& sleeper() {
    if (sleeper_.empty()) {
      sleeper_ = root() / "service-sleeper";
      fs::copy_file("/bin/sleep", sleeper_);
      fs::permissions(sleeper_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    return sleeper_;
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root() / (name + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  std::vector<pid_t> left_;
  fs::path sleeper_;
};

// The host that ran a started service is killed: the service's program does not run on unseen
// behind a status that says it stopped (a second start would then run a second copy beside it).
TEST_F(ServiceStartAttack, AServiceWhoseHostWasKilledDoesNotRunOnUnseen) {
  auto service = create("orphaned", quote_command_line_argument(QUELBY_TEST_SERVICE_PATH));
  ASSERT_TRUE(service.start({}, quelby::testing::eventually_limit));
  ASSERT_TRUE(quelby::testing::eventually([&] {
    const auto status = service.query_status();
    return status && status->current_state == ServiceState::running && status->process_id > 0;
  }));
  const pid_t program = service.query_status()->process_id;
  // Seen while its host runs: once the host is killed, the program is reaped by others, and its
  // number may come round to a process that must not read as it running on.
  const auto program_seen = quelby::testing::SeenProcess::seen(program);
  ASSERT_TRUE(program_seen.was_seen()) << "the service program " << program << " does not run";
  // The host is the service program's parent; it is killed only while it is that still.
  const pid_t shown_program = platform::shown_id_of_own(program, platform::proc_table_view());
  const auto parent = quelby::testing::parent_and_name_of(shown_program);
  ASSERT_TRUE(parent) << "the service program is gone";
  const pid_t shown_host = parent->first;
  ASSERT_GT(shown_host, 1);
  ASSERT_TRUE(quelby::testing::signal_if_still(
      shown_host,
      [&](const platform::HeldProcess& held) {
        return quelby::testing::command_line_of(held.shown()).find(" orphaned") != std::string::npos;
      },
      SIGKILL))
      << "the service program's parent is no host of it: " << quelby::testing::command_line_of(shown_host);
  ASSERT_TRUE(quelby::testing::eventually([&] { return quelby::testing::command_line_of(shown_host).empty(); }));
  // Either the program goes with its host, or the status still tells it runs.
  const bool gone = quelby::testing::eventually([&] {
    if (program_seen.ended()) return true;
    const auto status = service.query_status();
    return status && status->current_state == ServiceState::running && status->process_id == program;
  });
  const auto status = service.query_status();
  EXPECT_TRUE(gone) << "the service program " << program << " runs on while the status says state "
                    << (status ? static_cast<int>(status->current_state) : -1) << ", exit code "
                    << (status ? status->win32_exit_code : 0);
  if (program_seen.runs()) {
    const auto again = service.start({}, quelby::testing::eventually_limit);
    if (again) {
      const auto now = service.query_status();
      EXPECT_FALSE(now && now->process_id != program && program_seen.runs())
          << "a second copy of the service runs beside the first, which its killed host left";
    }
  }
}

// Broken service programs: one that never says it runs, one that ends at once, one that leaves a
// child of its own running and ends. The start ends with an answer, and once the service is stopped
// (or found stopped) nothing the program started runs.
TEST_F(ServiceStartAttack, ABrokenServiceProgramLeavesNothingRunningOnceStopped) {
  struct Broken {
    std::string what;
    std::string body;
  };
  const fs::path pids = root() / "pids";
  fs::create_directories(pids);
  const std::vector<Broken> table = {
      {"never-reports", "echo $$ > " + (pids / "never-reports").string() + "\nexec " + sleeper().string() + " 1000"},
      {"ends-at-once", "echo $$ > " + (pids / "ends-at-once").string() + "\nexit 0"},
      {"leaves-a-child", sleeper().string() + " 1000 &\necho $! > " + (pids / "leaves-a-child").string() + "\nexit 0"},
      {"leaves-a-child-and-waits", sleeper().string() + " 1000 &\necho $! > " + (pids / "leaves-a-child-and-waits").string() +
                                       "\nexec " + sleeper().string() + " 1000"},
  };
  for (const auto& broken : table) {
    SCOPED_TRACE(broken.what);
    const fs::path program = script(broken.what, broken.body);
    auto service = create(broken.what, quote_command_line_argument(program.string()));
    const auto started = service.start({}, quelby::testing::eventually_limit);
    ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(pids / broken.what) && pid_in(pids / broken.what) > 0; }))
        << (started ? "started" : started.error().text());
    const pid_t pid = pid_in(pids / broken.what);
    left_.push_back(pid);
    // Read once it may have ended (one ends at once): only a process with this test's folder in its
    // command line (the script, or the sleeper it became or left) is it, not a newcomer at its number.
    const auto seen = quelby::testing::SeenProcess::seen(pid, root().string());
    const auto status = service.query_status();
    std::cerr << broken.what << ": start " << (started ? "done" : started.error().text()) << "; state "
              << (status ? static_cast<int>(status->current_state) : -1) << ", exit code "
              << (status ? status->win32_exit_code : 0) << "\n";
    (void)service.control(service_control::stop, quelby::testing::eventually_limit);
    (void)shut_down_services();
    EXPECT_TRUE(quelby::testing::eventually([&] { return !seen.runs(); }))
        << "process " << pid << " of the service program runs on after the service was stopped and shut down; "
        << "the start said " << (started ? "done" : started.error().text());
  }
}


// A program that ends and leaves what it started running: in its group, in a session of its own, or
// as a grandchild its child left. Once the program is gone its service says stopped only when none
// of those runs any more, and it does say so (the host ends them), without anyone asking for a stop.
TEST_F(ServiceStartAttack, AServiceSaysStoppedOnlyOnceNothingItsProgramStartedRuns) {
  struct Left {
    std::string what;
    std::string start;  // a shell line that starts the waiter and leaves its id in $PIDFILE
  };
  const fs::path pids = root() / "pids";
  fs::create_directories(pids);
  // What the program leaves waits only while this test runs, and is held by a pidfd below.
  const std::string waits = quelby::testing::waits_until_the_test_ends();
  const std::vector<Left> table = {
      {"in-its-group", waits + " &\necho $! > \"$PIDFILE\""},
      {"in-its-own-session", "setsid " + waits + " &\necho $! > \"$PIDFILE\""},
      {"a-grandchild", "( " + waits + " &\necho $! > \"$PIDFILE\" ) &\nwait"},
  };
  for (const auto& left : table) {
    SCOPED_TRACE(left.what);
    const fs::path file = pids / left.what;
    const fs::path program = script(left.what, "PIDFILE='" + file.string() + "'\n" + left.start + "\nexit 3");
    auto service = create(left.what, quote_command_line_argument(program.string()));
    const auto started = service.start({}, quelby::testing::eventually_limit);
    ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(file) && pid_in(file) > 0; }))
        << (started ? "started" : started.error().text());
    const pid_t pid = pid_in(file);
    const auto held = quelby::testing::KillsAtExit::told_waiter(pid);
    ServiceStatus last;
    const bool stopped = quelby::testing::eventually([&] {
      const auto status = service.query_status();
      if (!status) return false;
      last = *status;
      if (status->current_state != ServiceState::stopped) return false;
      // Said stopped: nothing of it may run from here on.
      EXPECT_FALSE(held.runs()) << "the service says stopped while process " << pid << " it started runs";
      return true;
    });
    EXPECT_TRUE(stopped) << "the service whose program ended never says stopped; state "
                         << static_cast<int>(last.current_state) << ", exit code " << last.win32_exit_code;
    EXPECT_FALSE(held.runs()) << "process " << pid << " of the ended program runs on";
  }
}

// The detached host of a start of service `name` under the machine root `root`, by the id /proc
// shows it by: not the first process this test's start made (its child).
pid_t detached_host_of(const std::string& name, const fs::path& root) {
  for (const pid_t shown : quelby::testing::service_hosts_of(name, root)) {
    // Listed in /proc, the id is the one /proc shows, as is the parent it names.
    const auto parent = quelby::testing::parent_and_name_of(shown);
    if (parent && parent->first != platform::this_process_id_as_proc_shows_it()) return shown;
  }
  return 0;
}

// A host that holds its lock but takes no connection yet (held here at its read of the entry, right
// after it took its lock) is a host of the service all the same: a deletion then marks the entry for
// deletion rather than removing it and the status under that host. Once the host is gone the
// service goes, the start is answered as not done, and nothing of the service runs.
TEST_F(ServiceStartAttack, ADeletionMeetingAHostOnItsWayToItsSocketMarksTheServiceTillThatHostIsGone) {
  const std::string name = "on-its-way";
  auto service = create(name, quote_command_line_argument(QUELBY_TEST_SERVICE_PATH));
  // The detached host's first read of the entry, right after it took its lock, never returns.
  quelby::testing::ChildFileFault at_the_entry(
      {.nth = 1, .text = name + ".json$", .error = EIO, .reads = true, .hold = true});
  std::optional<OsStatus> started;
  std::thread starter;
  // However the test ends: the held host is ended (it would wait for ever) and the start waited for.
  struct EndsTheStart {
    const std::string& name;
    const fs::path& root;
    std::thread& starter;
    ~EndsTheStart() {
      if (const pid_t left = detached_host_of(name, root); left > 0)
        (void)quelby::testing::signal_if_still(
            left,
            [&](const platform::HeldProcess& held) {
              return quelby::testing::command_line_of(held.shown()).find(" " + name) != std::string::npos;
            },
            SIGKILL);
      if (starter.joinable()) starter.join();
    }
  } ends_the_start{name, root(), starter};
  {
    quelby::testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    quelby::testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    quelby::testing::ScopedEnv held(quelby::testing::fail_file_step_env, at_the_entry.value());
    starter = std::thread([&] { started = service.start({}, quelby::testing::eventually_limit); });
    // The host notes the step it is held at as it reaches it.
    const bool reached = quelby::testing::eventually([&] { return !at_the_entry.fired_steps().empty(); });
    ASSERT_TRUE(reached) << "the host never read its entry";
  }
  const pid_t host = detached_host_of(name, root());
  ASSERT_GT(host, 0) << "no detached host of the start was found";
  const auto lock = FileLock::try_acquire(service_table_dir() / (name + ".lock"), LockKind::exclusive);
  ASSERT_FALSE(lock) << "the held host does not hold its lock";
  ASSERT_EQ(lock.error().code, win_error::lock_violation) << lock.error().text();

  const auto deleted = service.delete_service();
  EXPECT_TRUE(deleted) << deleted.error().text();
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager) << manager.error().text();
  const auto still = manager->open_service(name, service_access::all);
  EXPECT_TRUE(still) << "the deletion took the host that holds its lock for none and removed the entry under it: "
                     << still.error().text();
  if (still) {
    const auto config = still->query_config();
    EXPECT_TRUE(config) << config.error().text();
  }

  ASSERT_TRUE(quelby::testing::signal_if_still(
      host,
      [&](const platform::HeldProcess& held) {
        return quelby::testing::command_line_of(held.shown()).find(" " + name) != std::string::npos;
      },
      SIGKILL));
  starter.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(*started) << "a start whose host was killed before its socket was said done";
  EXPECT_TRUE(quelby::testing::eventually([&] {
    const auto gone = manager->open_service(name, service_access::all);
    return !gone && gone.error().code == service_error::does_not_exist;
  })) << "the service marked for deletion stays once its host is gone";
}

// How many times the host lock of service `name` was taken or tried, as the step log `log` of a
// host's preloaded fault library tells.
int lock_steps_in(const fs::path& log, const std::string& name) {
  std::ifstream in(log);
  int steps = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("lock ") && line.ends_with("/" + name + ".lock")) ++steps;
  return steps;
}

// A deletion that found no host removes the service's files; a host started in that moment (here by
// a start made as the deletion moves the service's record off its name, run to where its service runs or its host waits for
// the lock) must not serve the entry the deletion then removes: with the service made anew at once,
// as another process does, such a host ran its program under the new entry, whose status the
// creation had removed, so that the new service said stopped while the deleted one's program ran.
TEST_F(ServiceStartAttack, AHostStartedWhileADeletionRemovesTheServiceNeverServesWhatItRemoved) {
  const std::string name = "kept-out";
  const std::string command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
  auto service = create(name, command_line);
  const fs::path steps = root() / "host-steps";
  std::optional<OsStatus> started;
  std::thread starter;
  struct JoinsTheStart {
    std::thread& starter;
    ~JoinsTheStart() {
      if (starter.joinable()) starter.join();
    }
  } joins_the_start{starter};
  OsStatus deleted;
  {
    // The host's lock steps are counted (nothing fails): a host that waits for the lock tries again.
    quelby::testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    quelby::testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    quelby::testing::ScopedEnv counted(quelby::testing::fail_file_step_env, "0:EIO:locks:/" + name + ".lock");
    quelby::testing::ScopedEnv logged(quelby::testing::file_step_log_env, steps.string());
    quelby::testing::FileFaultScope start_meanwhile(
        {.nth = 1, .text = "/" + name + ".json$", .removals = true, .held_open = true, .at_step = [&] {
           starter = std::thread([&] { started = service.start({}, quelby::testing::eventually_limit); });
           const bool met = quelby::testing::eventually([&] {
             const auto status = service.query_status();
             if (status && status->current_state == ServiceState::running) return true;
             return lock_steps_in(steps, name) >= 2;
           });
           std::ifstream log(steps);
           const std::string seen((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
           EXPECT_TRUE(met) << "the host started during the deletion neither ran its service nor waited for its lock; "
                            << "its lock steps: " << seen;
         }});
    deleted = service.delete_service();
  }
  ASSERT_TRUE(deleted) << deleted.error().text();
  // Made anew at once, as another process does.
  const auto anew = create(name, command_line);
  starter.join();
  ASSERT_TRUE(started.has_value());
  const fs::path program = QUELBY_TEST_SERVICE_PATH;
  ServiceStatus last;
  // A program of the service runs only where its status says it does.
  const bool told = quelby::testing::eventually([&] {
    const auto status = anew.query_status();
    if (status) last = *status;
    return quelby::testing::processes_over(program, root()).empty() ||
           (status && status->current_state == ServiceState::running);
  });
  EXPECT_TRUE(told) << "a program of the deleted service runs under the one made anew, whose status says state "
                    << static_cast<int>(last.current_state) << ", exit code " << last.win32_exit_code
                    << "; the start said " << (*started ? "done" : started->error().text());
}

// The host of a running service is killed outright (no end of its own runs): the service's program
// and what it started go with it, as the status then says the service stopped.
TEST_F(ServiceStartAttack, AKilledHostLeavesNothingOfItsServiceRunning) {
  const std::string name = "host-killed";
  const fs::path pids = root() / "pids";
  fs::create_directories(pids);
  const std::string waits = quelby::testing::waits_until_the_test_ends();
  const fs::path program = script(name, waits + " &\necho $! > '" + (pids / "child").string() + "'\necho $$ > '" +
                                            (pids / "program").string() + "'\nexec " + waits);
  auto service = create(name, quote_command_line_argument(program.string()));
  ASSERT_TRUE(service.start({}, quelby::testing::eventually_limit));
  ASSERT_TRUE(quelby::testing::eventually([&] { return pid_in(pids / "child") > 0 && pid_in(pids / "program") > 0; }));
  const pid_t child = pid_in(pids / "child");
  const pid_t own_program = pid_in(pids / "program");
  const auto child_held = quelby::testing::KillsAtExit::told_waiter(child);
  const auto program_held = quelby::testing::KillsAtExit::told_waiter(own_program);
  const pid_t shown_host = detached_host_of(name, root());
  ASSERT_GT(shown_host, 0) << "no host of the service was found";
  ASSERT_TRUE(quelby::testing::signal_if_still(
      shown_host,
      [&](const platform::HeldProcess& held) {
        return quelby::testing::command_line_of(held.shown()).find(" " + name) != std::string::npos;
      },
      SIGKILL));
  ASSERT_TRUE(quelby::testing::eventually([&] { return quelby::testing::command_line_of(shown_host).empty(); }));
  for (const auto* left : {&program_held, &child_held}) {
    const bool gone = quelby::testing::eventually([&] { return !left->runs(); });
    const auto status = service.query_status();
    EXPECT_TRUE(gone) << "process " << left->pid << " of the service runs on after its host was killed, while the status "
                      << "says state " << (status ? static_cast<int>(status->current_state) : -1);
  }
}

// Another process deletes the service and makes it again, over and over, while this one starts it:
// every start ends with an answer, and once both are done and the service is deleted no host of it
// and no program of it runs.
TEST_F(ServiceStartAttack, ADeleteAndCreateRacingAStartInAnotherProcessLeaveNothingRunning) {
  const std::string name = "raced";
  const std::string command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
  (void)create(name, command_line);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
    if (!manager) ::_exit(2);
    int made = 0;
    // Two hundred rounds, and on until one made the service anew: a stop that takes longer than the
    // rounds on a loaded machine holds every creation off with the marked entry, which says nothing
    // of the race. Bounded by the suite's long wait.
    const auto rounds_end = quelby::testing::eventually_deadline();
    for (int round = 0; round < 200 || (made == 0 && std::chrono::steady_clock::now() < rounds_end); ++round) {
      if (auto service = manager->open_service(name, service_access::all)) {
        // Refused while a start holds it running (marked for deletion, 1072), or because a start
        // changed the entry since this deletion read it: the race goes on, and what runs at its end
        // is what is checked. Any other refusal is said, for the run's record.
        if (const auto deleted = service->delete_service(); !deleted && deleted.error().code != 1072)
          std::cerr << "round " << round << ": the deletion was refused: " << deleted.error().text() << std::endl;
      }
      ServiceConfig config;
      config.name = name;
      config.display_name = "Test " + name;
      config.command_line = command_line;
      if (manager->create_service(config, service_access::all)) ++made;
    }
    ::_exit(made > 0 ? 0 : 4);
  }
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager);
  int started = 0, refused = 0;
  std::map<uint32_t, int> codes;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (auto service = manager->open_service(name, service_access::all)) {
      const auto start = service->start({}, quelby::testing::eventually_limit);
      if (start) ++started; else ++refused, ++codes[start.error().code];
      // A running service marked for deletion blocks every new one of the name until it stops.
      (void)service->control(service_control::stop, quelby::testing::eventually_limit);
    }
    if (ended == child) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      break;
    }
  }
  RecordProperty("started", started);
  RecordProperty("refused", refused);
  std::string said;
  for (const auto& [code, count] : codes) said += " " + std::to_string(code) + "x" + std::to_string(count);
  RecordProperty("codes", said);
  std::cerr << "started " << started << ", refused " << refused << ":" << said << "\n";
  // What runs now is the service's last host at most; its deletion ends it. The other process's
  // last creation may have been refused (its deletion just before was still marked, a host running),
  // and then no service of the name is left to delete.
  auto service = manager->open_service(name, service_access::all);
  if (service) {
    // The last start may have left its service still starting: a stop is refused then (1061), as
    // Windows refuses it, and a deletion only marks the service, which then runs on until stopped.
    // The stop is asked again until it is taken, or the service is found stopped.
    // A service marked for deletion that stops meanwhile is removed by its host as it ends: the
    // handle then answers as for a service that does not run. The answers are kept for the record.
    OsResult<ServiceStatus> stopped = std::unexpected(OsError{});
    std::string answers;
    EXPECT_TRUE(quelby::testing::eventually([&] {
      stopped = service->control(service_control::stop, quelby::testing::eventually_limit);
      const std::string answer = stopped ? " taken" : " " + std::to_string(stopped.error().code);
      if (!answers.ends_with(answer)) answers += answer;
      return stopped || stopped.error().code != service_error::cannot_accept_ctrl;
    })) << "the service never took a stop: " << stopped.error().text();
    EXPECT_TRUE(stopped || stopped.error().code == service_error::not_active)
        << stopped.error().text() << "; the stop's answers:" << answers;
    const auto deleted = service->delete_service();
    EXPECT_TRUE(deleted || deleted.error().code == 1072) << deleted.error().text();
  } else {
    EXPECT_EQ(service.error().code, service_error::does_not_exist) << service.error().text();
  }
  const fs::path program = QUELBY_TEST_SERVICE_PATH;
  const fs::path host_program = service_host_program();
  // What this test's root runs: the tests beside it run the same programs under roots of their own.
  auto running_of = [&](const fs::path& exe) { return quelby::testing::processes_over(exe, root()).size(); };
  EXPECT_TRUE(quelby::testing::eventually([&] { return running_of(program) == 0 && running_of(host_program) == 0; }))
      << running_of(program) << " service programs and " << running_of(host_program)
      << " hosts run on after the service was deleted";
  // Nothing of it runs: the name is free again for a new service.
  service = std::unexpected(OsError{});
  ServiceConfig config;
  config.name = name;
  config.display_name = "Test " + name;
  config.command_line = command_line;
  OsResult<ServiceHandle> made = std::unexpected(OsError{});
  const bool free = quelby::testing::eventually([&] {
    made = manager->create_service(config, service_access::all);
    return made.has_value();
  });
  EXPECT_TRUE(free) << "a service deleted, with no host of it running, still holds its name: " << made.error().text();
}

}  // namespace
}  // namespace quelby::platform

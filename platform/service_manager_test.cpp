#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/process_facts.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/full_backlog_listener.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/signal_storm.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/other_account.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/marked_processes.hpp"
#include "testing/pipe_names_around_an_end.hpp"
#include "testing/proc_line_writer.hpp"
#include "testing/ready_within.hpp"
#include "testing/torn_files.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/job_control_groups.hpp"

namespace quelby::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* test_service_name = QUELBY_TEST_SERVICE_PATH;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Marks a service's entry for deletion as a deletion beside a live host does, its host then gone.
void mark_entry_for_deletion(const fs::path& entry) {
  auto value = nlohmann::json::parse(file_bytes(entry));
  value["delete_pending"] = true;
  ASSERT_TRUE(write_file_atomic(entry, value.dump(2) + "\n"));
}

ServiceConfig config_named(std::string name, std::string command_line = "x") {
  ServiceConfig config;
  config.name = std::move(name);
  config.command_line = std::move(command_line);
  return config;
}

TEST(CommandLine, SplitsAndQuotesAsWindowsDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {R"("C:\Program Files\Q\sorvaned.exe" run --state-dir "C:\a b\")", {R"(C:\Program Files\Q\sorvaned.exe)", "run", "--state-dir", "C:\\a b\""}},
      {R"(prog a\\"b c" d)", {"prog", R"(a\b c)", "d"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog a\b\\c)", {"prog", R"(a\b\\c)"}},
      {"  prog\t one  two ", {"prog", "one", "two"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.argv) << c.line;

  const std::string round_trip[] = {"plain", "with blank", "", R"(trailing\)", R"(quote"inside)", R"(dir with\ )",
                                    R"(a\\"b)"};
  for (const auto& arg : round_trip) {
    auto argv = split_command_line("prog " + quote_command_line_argument(arg));
    ASSERT_EQ(argv.size(), 2u) << arg;
    EXPECT_EQ(argv[1], arg);
  }
  EXPECT_EQ(quote_command_line_argument("plain"), "plain");
  EXPECT_EQ(quote_command_line_argument("a b"), "\"a b\"");
}

TEST(ServiceExitCode, TextNamesTheKind) {
  ServiceStatus status;
  status.win32_exit_code = 1067;
  EXPECT_EQ(service_exit_code_text(status), "Win32(1067)");
  status.win32_exit_code = 1066;
  status.service_specific_exit_code = 86;
  EXPECT_EQ(service_exit_code_text(status), "ServiceSpecific(86)");
}

class ServiceManagerTest : public testing::MachineRootTest {
 protected:
  void TearDown() override {
    (void)shut_down_services();
    testing::MachineRootTest::TearDown();
  }

  // A service's process or host by the number its status gives (or parent_of found), this
  // namespace's as the manager's, held only if it carries this test's machine root: by a kill it may
  // have ended, and its number be another's. Under an outer /proc that number names another process
  // there: it is held by the one /proc shows for it.
  std::optional<HeldProcess> hold_if_ours(pid_t own) const {
    const std::string entry = std::string(machine_root_env) + "=" + root().string();
    const pid_t shown = own > 0 ? shown_id_of_own(own, proc_table_view()) : 0;
    auto held = shown > 0 ? HeldProcess::of_shown(shown, proc_table_view()) : std::nullopt;
    if (!held || !testing::environment_holds(held->shown(), entry) || !held->still_the_one()) return std::nullopt;
    return held;
  }

  // Kills it through that hold; whether the kill went.
  bool kill_if_ours(pid_t own) const {
    const auto held = hold_if_ours(own);
    return held && held->signal(SIGKILL);
  }

  // The service's process, held while it ran, ended by now: it may have ended with its host, and is
  // killed through the hold if not, so that whatever took its number later is never reached.
  static bool ended_or_killed(const std::optional<HeldProcess>& service_process) {
    if (!service_process) return false;
    (void)service_process->signal(SIGKILL);
    return service_process->ended_by(testing::eventually_deadline());
  }

  ServiceManager manager() {
    auto m = ServiceManager::connect(manager_access::connect | manager_access::create_service);
    EXPECT_TRUE(m.has_value()) << m.error().text();
    return *m;
  }

  ServiceHandle create(const std::string& name, const std::string& options) {
    ServiceConfig config;
    config.name = name;
    config.display_name = "Test " + name;
    config.command_line = quote_command_line_argument(test_service_name) + " --record " +
                          quote_command_line_argument(record().string()) + options;
    auto made = manager().create_service(config, service_access::all);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return *made;
  }

  // An entry as an earlier build kept it under the whole lower-case name.
  void place_earlier_entry(const std::string& name) {
    create("pattern", "");
    std::ifstream pattern(service_table_dir() / "pattern.json", std::ios::binary);
    std::string entry((std::istreambuf_iterator<char>(pattern)), std::istreambuf_iterator<char>());
    fs::remove(service_table_dir() / "pattern.json");
    for (std::size_t at; (at = entry.find("pattern")) != std::string::npos;) entry.replace(at, 7, name);
    std::ofstream(service_table_dir() / (name + ".json"), std::ios::binary) << entry;
  }
  fs::path record() const { return root() / "service record.txt"; }

  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The service host removes its control socket as it ends, which it does once the service has
  // stopped with no restart pending.
  static bool wait_for_host_end(const std::string& key, std::chrono::milliseconds limit) {
    const auto control = service_table_dir() / (key + ".control");
    return testing::eventually(
        [&] {
          std::error_code ec;
          return fs::symlink_status(control, ec).type() == fs::file_type::not_found;
        },
        limit);
  }

  static ServiceStatus wait_for(const ServiceHandle& service, ServiceState state,
                                std::chrono::milliseconds limit = testing::eventually_limit) {
    ServiceStatus last;
    const bool reached = testing::eventually(
        [&] {
          auto status = service.query_status();
          if (status) last = *status;
          return status && status->current_state == state;
        },
        limit);
    if (reached) return last;
    ADD_FAILURE() << "service did not reach " << service_state_name(state) << ", last "
                  << service_state_name(last.current_state);
    return last;
  }

  // The service runs on as the process it started as, undisturbed; then it is stopped.
  static void still_running_then_stopped(const ServiceHandle& service, const ServiceStatus& running) {
    auto after = service.query_status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->current_state, ServiceState::running);
    EXPECT_EQ(after->process_id, running.process_id);
    ASSERT_TRUE(service.control(service_control::stop));
    wait_for(service, ServiceState::stopped);
  }

  // The service `key` started and running, its table and records open for another account to read
  // (the host's control socket stays the host's alone); its running status.
  static ServiceStatus running_seen_by_other_accounts(const ServiceHandle& service, const std::string& key) {
    EXPECT_TRUE(service.start());
    const ServiceStatus running = wait_for(service, ServiceState::running);
    testing::let_every_account_search(service_table_dir().parent_path());
    EXPECT_EQ(::chmod(service_table_dir().c_str(), 0755), 0);
    for (const std::string& file : {key + ".json", key + ".status.json"})
      EXPECT_EQ(::chmod((service_table_dir() / file).c_str(), 0644), 0);
    return running;
  }
};

TEST_F(ServiceManagerTest, TableRecordsTheDefinitionAndItsChanges) {
  auto service = create("Sample", "");
  auto again = manager().create_service(config_named("sample"), service_access::all);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, service_error::exists);

  ServiceConfig changed = *service.query_config();
  EXPECT_EQ(changed.account, "LocalSystem");
  changed.start_type = service_start::auto_start;
  changed.command_line = "\"C:\\x y\\prog.exe\" --host-service";
  ASSERT_TRUE(service.change_config(changed));
  FailureActions actions{86400s, "", "", {{FailureActionType::restart, 5s}, {FailureActionType::restart, 30s}}};
  ASSERT_TRUE(service.set_description("Runs the sample."));
  ASSERT_TRUE(service.set_failure_actions(actions));
  ASSERT_TRUE(service.set_failure_actions_flag(true));
  ASSERT_TRUE(service.set_preshutdown_timeout(30000ms));

  auto opened = manager().open_service("SAMPLE", service_access::query_config);
  ASSERT_TRUE(opened.has_value());
  auto config = opened->query_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->name, "Sample");
  EXPECT_EQ(config->start_type, service_start::auto_start);
  EXPECT_EQ(config->command_line, changed.command_line);
  EXPECT_EQ(config->description, "Runs the sample.");
  EXPECT_EQ(config->failure_actions, actions);
  EXPECT_TRUE(config->failure_actions_on_non_crash_failures);
  EXPECT_EQ(config->preshutdown_timeout, 30000ms);
  EXPECT_EQ(*manager().list_services(), std::vector<std::string>{"Sample"});

  auto never = service.query_status();
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->current_state, ServiceState::stopped);
  EXPECT_EQ(never->win32_exit_code, service_error::never_started);

  struct Refusal {
    std::string name;
    uint32_t code;
  };
  for (const auto& r : {Refusal{"missing", service_error::does_not_exist}, Refusal{"../escape", 123},
                        Refusal{"", 123}, Refusal{"a\\b", 123}}) {
    auto missing = manager().open_service(r.name, service_access::all);
    ASSERT_FALSE(missing.has_value()) << r.name;
    EXPECT_EQ(missing.error().code, r.code) << r.name;
  }
}

TEST_F(ServiceManagerTest, TableAdmitsOnlyTheServiceAccountAndAdministrators) {
  (void)manager();
  auto security = query_path_security(service_table_dir());
  ASSERT_TRUE(security.has_value());
  ASSERT_TRUE(security->dacl.has_value());
  for (const auto& entry : *security->dacl) {
    EXPECT_TRUE(entry.sid == system_sid || entry.sid == administrators_sid) << entry.sid;
  }
  struct stat st{};
  ASSERT_EQ(::stat(service_table_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);

  testing::ScopedEnv plain("QUELBY_ACCOUNT_UID", "4242");
  auto refused = ServiceManager::connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, win_error::access_denied);
}

TEST_F(ServiceManagerTest, StartControlStopAndQuery) {
  auto service = create("runner", "");
  ASSERT_TRUE(service.start({"first", "second arg"})) << "start";
  auto running = wait_for(service, ServiceState::running);
  EXPECT_NE(running.process_id, 0);
  EXPECT_EQ(running.controls_accepted, service_accept::stop | service_accept::shutdown);

  auto twice = service.start();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, service_error::already_running);

  auto interrogated = service.control(service_control::interrogate);
  ASSERT_TRUE(interrogated.has_value()) << interrogated.error().text();
  EXPECT_EQ(interrogated->current_state, ServiceState::running);
  auto paused = service.control(service_control::pause);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().code, service_error::invalid_service_control);

  ASSERT_TRUE(service.control(service_control::stop).has_value());
  auto stopped = wait_for(service, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.process_id, 0);
  EXPECT_EQ(recorded(), "start first second arg\ncontrol 4\ncontrol 1\nstop\n");

  auto again = service.control(service_control::stop);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, service_error::not_active);
}

// A handle whose service was deleted since it was opened, with no host then (the deletion removed
// it at once) or while it ran (marked, and removed by its host as it ended once stopped): a stop or
// an interrogation is answered as for a service that does not run (1062) and a deletion as for one
// deleted already (1072), as a Windows handle that keeps its deleted service answers them, never
// "no such service" (1060), which a caller that stops its service before deleting it takes for a
// failure.
TEST_F(ServiceManagerTest, AHandleWhoseServiceWasDeletedSinceItOpenedItIsAnsweredAsForAServiceGone) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "deleted while it ran" : "deleted while stopped");
    const std::string name = running ? "deleted-running" : "deleted-stopped";
    auto service = create(name, "");
    auto other = manager().open_service(name, service_access::all);
    ASSERT_TRUE(other) << other.error().text();
    if (running) {
      ASSERT_TRUE(service.start()) << "start";
      wait_for(service, ServiceState::running);
    }
    ASSERT_TRUE(other->delete_service());
    if (running) {
      ASSERT_TRUE(service.control(service_control::stop));
    }
    ASSERT_TRUE(testing::eventually([&] {
      const auto gone = manager().open_service(name, service_access::query_status);
      return !gone && gone.error().code == service_error::does_not_exist;
    })) << "the deleted service stays";
    for (const uint32_t control : {service_control::stop, service_control::interrogate}) {
      const auto answer = service.control(control);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, service_error::not_active) << control << ": " << answer.error().text();
    }
    const auto again = service.delete_service();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, service_error::marked_for_delete) << again.error().text();
  }
}

// Every call through a handle is answered for the service it opened, however that service went:
// deleted (its entry gone), or deleted and made again under the same name by another caller,
// which is another service. Its configuration is read or changed, it is started or deleted, as for
// a service marked for deletion (1072); its status is that of a stopped service, and a control is
// answered as for one that does not run (1062). The new service of the name is left as it was
// made: nothing through the old handle reaches it. A service marked while it runs still reads its
// configuration, and refuses a change or a start as marked (1072).
TEST_F(ServiceManagerTest, EveryCallThroughAHandleIsAnsweredForTheServiceItOpened) {
  enum class Went { deleted, made_again, marked_while_running };
  struct Call {
    const char* what;
    std::function<OsStatus(const ServiceHandle&)> call;
  };
  const auto as_status = [](const auto& answer) -> OsStatus {
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
  const ServiceConfig changed = config_named("ignored", "changed --command");
  const std::vector<Call> calls = {
      {"query_config", [&](const ServiceHandle& h) { return as_status(h.query_config()); }},
      {"change_config", [&](const ServiceHandle& h) { return h.change_config(changed); }},
      {"set_description", [](const ServiceHandle& h) { return h.set_description("changed"); }},
      {"set_failure_actions",
       [](const ServiceHandle& h) {
         FailureActions actions;
         actions.actions = {FailureAction{}};
         return h.set_failure_actions(actions);
       }},
      {"set_failure_actions_flag", [](const ServiceHandle& h) { return h.set_failure_actions_flag(true); }},
      {"set_preshutdown_timeout",
       [](const ServiceHandle& h) { return h.set_preshutdown_timeout(std::chrono::milliseconds(5000)); }},
      {"start", [](const ServiceHandle& h) { return h.start(); }},
      {"query_status", [&](const ServiceHandle& h) { return as_status(h.query_status()); }},
      {"stop", [&](const ServiceHandle& h) { return as_status(h.control(service_control::stop)); }},
      {"interrogate", [&](const ServiceHandle& h) { return as_status(h.control(service_control::interrogate)); }},
      {"delete_service", [](const ServiceHandle& h) { return h.delete_service(); }},
  };
  // The answer each call gets (0 for a success) after the service went as the case says.
  struct Case {
    Went went;
    const char* name;
    std::map<std::string, uint32_t> answers;
  };
  const std::map<std::string, uint32_t> gone = {
      {"query_config", service_error::marked_for_delete},
      {"change_config", service_error::marked_for_delete},
      {"set_description", service_error::marked_for_delete},
      {"set_failure_actions", service_error::marked_for_delete},
      {"set_failure_actions_flag", service_error::marked_for_delete},
      {"set_preshutdown_timeout", service_error::marked_for_delete},
      {"start", service_error::marked_for_delete},
      {"query_status", 0},
      {"stop", service_error::not_active},
      {"interrogate", service_error::not_active},
      {"delete_service", service_error::marked_for_delete},
  };
  // Marked while it runs, the service is still there: its configuration reads and it answers a
  // control (a stop would end it, which the case does at its end).
  std::map<std::string, uint32_t> marked = gone;
  marked["query_config"] = 0;
  marked["interrogate"] = 0;
  marked.erase("stop");
  for (const Case& c : {Case{Went::deleted, "went-deleted", gone}, Case{Went::made_again, "went-made-again", gone},
                        Case{Went::marked_while_running, "went-marked", marked}}) {
    SCOPED_TRACE(c.name);
    auto service = create(c.name, "");
    auto deleter = manager().open_service(c.name, service_access::all);
    ASSERT_TRUE(deleter) << deleter.error().text();
    if (c.went == Went::marked_while_running) {
      ASSERT_TRUE(service.start());
      wait_for(service, ServiceState::running);
    }
    ASSERT_TRUE(deleter->delete_service());
    std::optional<ServiceHandle> made;
    ServiceConfig made_as = config_named(c.name, "the new one --of the name");
    made_as.display_name = "The new one";
    if (c.went == Went::made_again) {
      auto again = manager().create_service(made_as, service_access::all);
      ASSERT_TRUE(again) << again.error().text();
      made = *again;
    }
    for (const Call& call : calls) {
      if (!c.answers.contains(call.what)) continue;
      const auto answer = call.call(service);
      const uint32_t code = answer ? 0 : answer.error().code;
      EXPECT_EQ(code, c.answers.at(call.what)) << call.what << ": " << (answer ? "done" : answer.error().text());
    }
    if (c.went == Went::deleted || c.went == Went::made_again) {
      const auto status = service.query_status();
      EXPECT_TRUE(status && status->current_state == ServiceState::stopped)
          << (status ? service_state_name(status->current_state) : status.error().text());
    }
    if (c.went == Went::made_again) {
      // The new service is as it was made, and not started.
      auto read = manager().open_service(c.name, service_access::all);
      ASSERT_TRUE(read) << read.error().text();
      const auto config = read->query_config();
      ASSERT_TRUE(config) << config.error().text();
      EXPECT_EQ(config->command_line, made_as.command_line);
      EXPECT_EQ(config->display_name, made_as.display_name);
      EXPECT_EQ(config->description, "");
      EXPECT_TRUE(config->failure_actions.actions.empty());
      EXPECT_FALSE(config->failure_actions_on_non_crash_failures);
      EXPECT_EQ(config->preshutdown_timeout, ServiceConfig{}.preshutdown_timeout);
      const auto status = read->query_status();
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(status->current_state, ServiceState::stopped);
      EXPECT_TRUE(made->delete_service());
    }
    if (c.went == Went::marked_while_running) {
      const auto config = service.query_config();
      ASSERT_TRUE(config) << config.error().text();
      EXPECT_NE(config->command_line.find("--record"), std::string::npos) << config->command_line;
      ASSERT_TRUE(service.control(service_control::stop));
      ASSERT_TRUE(testing::eventually([&] {
        const auto gone_now = manager().open_service(c.name, service_access::query_status);
        return !gone_now && gone_now.error().code == service_error::does_not_exist;
      })) << "the deleted service stays";
    }
  }
}

// A service name holds 256 characters, and the files of its entry (its status written through a
// temporary beside it) must each fit a file name's 255 bytes: a service under the longest name, and
// one an earlier build kept under a whole long name, are each created or found, listed, started,
// stopped and deleted, every file of the table fitting.
TEST_F(ServiceManagerTest, AServiceUnderTheLongestNameRunsAndEveryFileOfItFits) {
  const auto table_files = [] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(service_table_dir())) {
      names.push_back(entry.path().filename().string());
      EXPECT_LE(names.back().size(), 255u) << names.back();
    }
    return names;
  };
  for (const auto& [earlier, name] : std::vector<std::pair<bool, std::string>>{
           {false, "Long" + std::string(252, 'L')}, {true, std::string(210, 'e')}, {true, std::string(248, 'e')}}) {
    SCOPED_TRACE(earlier ? "an earlier build's entry" : "created now");
    fs::remove(record());
    if (earlier) {
      place_earlier_entry(name);
    } else {
      create(name, "");
    }
    auto service = manager().open_service(name, service_access::all);
    ASSERT_TRUE(service) << service.error().text();
    auto listed = manager().list_services();
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
    auto started = service->start();
    ASSERT_TRUE(started) << started.error().text();
    wait_for(*service, ServiceState::running);
    table_files();
    ASSERT_TRUE(service->control(service_control::stop));
    wait_for(*service, ServiceState::stopped);
    auto deleted = service->delete_service();
    ASSERT_TRUE(deleted) << deleted.error().text();
    // Deleted once its host is gone.
    EXPECT_TRUE(testing::eventually([&] {
      auto opened = manager().open_service(name, service_access::all);
      return !opened && opened.error().code == service_error::does_not_exist;
    }));
    for (const auto& left : table_files()) {
      if (left.ends_with(".json") || left.ends_with(".control")) ADD_FAILURE() << "left: " << left;
    }
  }
}

// A service name holds 256 characters as Windows counts them (UTF-16 units), whatever bytes they
// take here; past that, or no UTF-8 text at all, it is no service name (123). Every file of an
// entry under the longest name still fits a file name.
TEST_F(ServiceManagerTest, AServiceNameIsHeldToItsCharactersWhateverBytesTheyTake) {
  const auto repeated = [](std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Row {
    std::string what;
    std::string name;
    bool accepted;
  };
  const std::vector<Row> rows{
      {"256 letters of one byte", std::string(256, 'a'), true},
      {"256 letters of two bytes", repeated("\xc3\xa9", 256), true},
      {"256 letters of three bytes", repeated("\xe2\x82\xac", 256), true},
      {"128 letters outside the plane, 256 units", repeated("\xf0\x9f\x98\x80", 128), true},
      {"257 letters", std::string(257, 'a'), false},
      {"129 letters outside the plane, 258 units", repeated("\xf0\x9f\x98\x80", 129), false},
      {"a letter cut short", "svc\xc3", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServiceConfig config;
    config.name = row.name;
    config.display_name = "Test";
    config.command_line = quote_command_line_argument(test_service_name);
    auto made = manager().create_service(config, service_access::all);
    if (!row.accepted) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().code, service_error::invalid_service_name) << made.error().text();
      continue;
    }
    ASSERT_TRUE(made) << made.error().text();
    for (const auto& entry : fs::directory_iterator(service_table_dir()))
      EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path().filename();
    EXPECT_TRUE(manager().open_service(row.name, service_access::all));
    ASSERT_TRUE(made->delete_service());
  }
}

// An earlier build's torn entry under a whole long name with no room for ".torn" after it is still
// set aside by its deletion, under the shortened name, keeping its bytes; the service goes.
TEST_F(ServiceManagerTest, AnEarlierBuildsTornEntryUnderAWholeLongNameIsSetAsideByItsDeletion) {
  const std::string name(248, 'e');
  const std::string torn = "{\"name\": \"" + name + "\", \"comm";
  place_earlier_entry(name);
  std::ofstream(service_table_dir() / (name + ".json"), std::ios::binary | std::ios::trunc) << torn;
  auto service = manager().open_service(name, service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  auto stopped = service->control(service_control::stop);
  ASSERT_FALSE(stopped);
  auto deleted = service->delete_service();
  ASSERT_TRUE(deleted) << deleted.error().text();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(service_table_dir()))
    if (entry.path().filename().string().ends_with(".json.torn")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(stopped.error().message.find(kept.front().filename().string()), std::string::npos) << stopped.error().message;
  std::ifstream in(kept.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), torn);
  EXPECT_FALSE(fs::exists(service_table_dir() / (name + ".json")));
  auto opened = manager().open_service(name, service_access::all);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, service_error::does_not_exist);
}

// An earlier build's entry under a whole long name that cannot be looked at (a failing disk) is no
// entry gone: the service is neither answered missing nor made a second time under the shortened
// name beside it.
TEST_F(ServiceManagerTest, AnEarlierEntryUnderAWholeLongNameThatCannotBeLookedAtIsNoEntryGone) {
  const std::string name(210, 'e');
  place_earlier_entry(name);
  for (const int cause : testing::look_failure_causes) {
    SCOPED_TRACE("a look failing with " + std::to_string(cause));
    {
      testing::FileFaultScope fault(
          {.nth = 1, .text = name + ".json$", .error = cause, .sticky = true, .looks = true});
      auto opened = manager().open_service(name, service_access::all);
      ASSERT_FALSE(opened) << "opened under a name that could not be looked at";
      EXPECT_NE(opened.error().code, service_error::does_not_exist) << opened.error().text();
      auto made = manager().create_service(config_named(name), service_access::all);
      EXPECT_FALSE(made) << "a second entry made beside the earlier one";
    }
    std::size_t entries = 0;
    for (const auto& file : fs::directory_iterator(service_table_dir()))
      entries += file.path().filename().string().ends_with(".json") && !file.path().filename().string().ends_with(".status.json");
    EXPECT_EQ(entries, 1u);
    auto opened = manager().open_service(name, service_access::all);
    EXPECT_TRUE(opened) << opened.error().text();
  }
}

// A status write of the service host that fails (here its report of RUNNING) is written again
// with the status as it stands: the running service is not left reading START_PENDING.
TEST_F(ServiceManagerTest, AStatusWriteThatFailsIsWrittenAgain) {
  auto service = create("runner", "");
  // The host's second status put in place: its own START_PENDING at the launch comes first, then
  // the service's report of RUNNING. Counted over the renames into the name alone, so no other
  // step on it moves the count.
  const testing::ChildFileFault fault(
      {.nth = 2, .text = "runner.status.json", .error = EIO, .kind = testing::FileStepKind::rename});
  {
    // The service host loads the fault library; what it starts runs unarmed.
    testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    testing::ScopedEnv armed(testing::fail_file_step_env, fault.value());
    ASSERT_TRUE(service.start()) << "start";
  }
  auto running = wait_for(service, ServiceState::running);
  EXPECT_NE(running.process_id, 0);
  ASSERT_TRUE(service.control(service_control::stop).has_value());
  wait_for(service, ServiceState::stopped);
}

// The service host ends its service when the service's entry in the table is gone (a removed
// machine root), never when a look at it failed: the service runs on through the failing looks.
TEST_F(ServiceManagerTest, AFailedLookAtTheTableLeavesTheServiceRunning) {
  auto service = create("runner", "");
  const testing::ChildFileFault fault({.nth = 1, .text = "/runner.json$", .error = EIO, .sticky = true, .looks = true});
  {
    testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    testing::ScopedEnv armed(testing::fail_file_step_env, fault.value());
    ASSERT_TRUE(service.start()) << "start";
  }
  wait_for(service, ServiceState::running);
  // Two checks of the table have failed: a host that took the first for a table gone would have
  // ended its loop there and made no second.
  EXPECT_TRUE(testing::eventually([&] { return fault.fired_steps().size() >= 2; }));
  auto status = service.query_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, ServiceState::running);
  ASSERT_TRUE(service.control(service_control::stop).has_value());
  wait_for(service, ServiceState::stopped);
}

// An entry a replace holds off its name (where names cannot be exchanged; a writer killed there
// leaves it so until the table's next read puts it back) is no table gone: the service runs on
// through the host's checks of its table, each of which looks at the replace's hidden name.
TEST_F(ServiceManagerTest, AnEntryAReplaceHoldsOffItsNameLeavesTheServiceRunning) {
  auto service = create("runner", "");
  const fs::path entry = service_table_dir() / "runner.json";
  const fs::path held = service_table_dir() / ".runner.json.read-while-replaced";
  const fs::path looks = root() / "looks.log";
  {
    testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    testing::ScopedEnv counted(testing::fail_file_step_env, "0:EIO:looks:read-while-replaced$");
    testing::ScopedEnv logged(testing::file_step_log_env, looks.string());
    ASSERT_TRUE(service.start()) << "start";
  }
  wait_for(service, ServiceState::running);
  const auto looks_at_held = [&] {
    std::ifstream in(looks);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.ends_with(held.filename().string()) ? 1 : 0;
    return count;
  };
  const int before = looks_at_held();
  ASSERT_EQ(::rename(entry.c_str(), held.c_str()), 0) << std::strerror(errno);
  // Three checks of the table have looked at the held entry, and none took it for a table gone: a
  // host that did would have ended its service, whose table read on the way out puts the entry back.
  EXPECT_TRUE(testing::eventually([&] { return looks_at_held() >= before + 3; })) << "looks at " << held;
  ASSERT_TRUE(fs::exists(held)) << "the held entry was put back: the host ended its service on the empty name";
  ASSERT_EQ(::rename(held.c_str(), entry.c_str()), 0) << std::strerror(errno);
  auto status = service.query_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, ServiceState::running);
  ASSERT_TRUE(service.control(service_control::stop).has_value());
  wait_for(service, ServiceState::stopped);
}

TEST_F(ServiceManagerTest, StartFailuresKeepWindowsCodes) {
  ServiceConfig missing_program = config_named("ghost", "\"/no/such/program\" run");
  auto ghost = manager().create_service(missing_program, service_access::all);
  ASSERT_TRUE(ghost.has_value());
  auto started = ghost->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, win_error::file_not_found);

  auto disabled = create("off", "");
  auto config = *disabled.query_config();
  config.start_type = service_start::disabled;
  ASSERT_TRUE(disabled.change_config(config));
  auto refused = disabled.start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, service_error::service_disabled);
}

// A service gets what describes the machine under test from the environment it was started in: the
// voice ports a machine root under test moved, so that the voice start can run as a service there.
TEST_F(ServiceManagerTest, AServiceOfAMachineUnderTestKnowsItsMovedVoicePorts) {
  const fs::path noted = root() / "voice ports.txt";
  const fs::path program = root() / "note-ports.sh";
  std::ofstream(program) << "#!/bin/sh\necho \"${QUELBY_VOICE_PORTS_UNDER_TEST:-unmoved}\" > '" << noted.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  testing::ScopedEnv ports("QUELBY_VOICE_PORTS_UNDER_TEST", "41000,41001");
  auto service = manager().create_service(config_named("noting-ports", quote_command_line_argument(program.string())),
                                          service_access::all);
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE(service->start());
  const auto said = [&] {
    std::ifstream in(noted);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(quelby::testing::eventually([&] { return said().ends_with("\n"); }));
  EXPECT_EQ(said(), "41000,41001\n");
}

// The service host tells its first process the start's code, which tells the starter. Another
// process of the account that wrote "0" on those lines through /proc/PID/fd before the host did had
// a start that failed reported as done; the lines are sockets, which it cannot open.
TEST_F(ServiceManagerTest, AnotherProcessOfTheAccountCannotAnswerForAServiceStartThatFailed) {
  // A program that is there but cannot be run: the start fails late, once the service's job is
  // made, while the stranger looks.
  const fs::path program = root() / "not-runnable.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  const std::string name = "answered-by-a-stranger";
  auto service = manager().create_service(config_named(name, "\"" + program.string() + "\" run"), service_access::all);
  ASSERT_TRUE(service.has_value());
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    OsStatus started;
    int written = 0;
    bool saw = false;
    {
      quelby::testing::ProcLineWriter stranger(name, "0\n");
      started = service->start();
      written = stranger.lines_written();
      saw = stranger.saw_the_program();
    }
    ASSERT_FALSE(started) << "a start that failed was reported as done (" << written << " pipes took the stranger's word)";
    EXPECT_EQ(started.error().code, win_error::access_denied) << started.error().text();
    if (saw) return;
  }
  GTEST_SKIP() << "the stranger never saw the service host's lines while it started (a very busy machine)";
}

// The service host's first process answers one code on one line and ends. A host program that is
// broken in its answer has no start reported done: nothing of the service runs.
TEST_F(ServiceManagerTest, ABrokenServiceHostHasNoStartReportedDone) {
  auto service = manager().create_service(config_named("broken-host"), service_access::all);
  ASSERT_TRUE(service.has_value());
  for (const auto& answer : quelby::testing::broken_answers) {
    SCOPED_TRACE(answer.what);
    testing::ScopedEnv host("QUELBY_SERVICE_HOST", quelby::testing::write_broken_host(root(), answer).string());
    EXPECT_FALSE(service->start()) << "a start was reported done though no service host runs";
  }
}

// A process at a service's control socket that listens and takes no one in (its backlog full)
// holds no request for ever: the control is answered as for a service with no host.
TEST_F(ServiceManagerTest, AControlSocketThatTakesNoOneInIsAnsweredAsNoHost) {
  auto service = manager().create_service(config_named("jammed-host"), service_access::all);
  ASSERT_TRUE(service.has_value());
  auto jammed =
      quelby::testing::FullBacklogListener::start((service_table_dir() / "jammed-host.control").string(), SOCK_SEQPACKET);
  if (!jammed) GTEST_SKIP() << "no listener with a full backlog could be made at the control socket's path";
  OsResult<ServiceStatus> answer = std::unexpected(OsError{});
  EXPECT_TRUE(quelby::testing::returns_while_backlog_full(
      *jammed, [&] { answer = service->control(service_control::interrogate); }))
      << "the control waited on the host's full backlog";
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, service_error::not_active) << answer.error().text();
}

// A host whose control socket takes no one in (its backlog full) gives no answer; that is never "no
// host": its service's deletion marks it and keeps its entry, which goes once nobody listens there.
TEST_F(ServiceManagerTest, ADeletionBesideAHostThatTakesNoOneInKeepsTheServiceUntilTheHostIsGone) {
  auto service = manager().create_service(config_named("jammed-delete"), service_access::all);
  ASSERT_TRUE(service.has_value());
  auto jammed = quelby::testing::FullBacklogListener::start(
      (service_table_dir() / "jammed-delete.control").string(), SOCK_SEQPACKET);
  if (!jammed) GTEST_SKIP() << "no listener with a full backlog could be made at the control socket's path";
  auto deleted = service->delete_service();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  auto kept = manager().open_service("jammed-delete", service_access::query_status);
  EXPECT_TRUE(kept.has_value()) << "the entry of a service whose host gave no answer was removed: "
                                << kept.error().text();
  auto twice = service->delete_service();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, service_error::marked_for_delete);
  jammed->close();
  auto gone = manager().open_service("jammed-delete", service_access::query_status);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, service_error::does_not_exist);
}

TEST_F(ServiceManagerTest, CrashRestartsAfterTheDelayUntilTheActionsRunOut) {
  // Each run stays up long enough for the polling below to see it running on a busy machine.
  auto service = create("crasher", " --crash-after-ms 2000");
  ASSERT_TRUE(service.set_failure_actions({86400s, "", "", {{FailureActionType::restart, 700ms}, {FailureActionType::none, 0ms}}}));
  // Taken before the start: the second run comes after the first one's 2 s and the 700 ms delay,
  // counted from no later than this, however late the polling below sees each state.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.start());
  auto first = wait_for(service, ServiceState::running);
  auto crashed = wait_for(service, ServiceState::stopped);
  EXPECT_EQ(crashed.win32_exit_code, service_error::process_aborted);
  EXPECT_EQ(service_exit_code_text(crashed), "Win32(1067)");
  auto second = wait_for(service, ServiceState::running);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2700ms);
  EXPECT_NE(second.process_id, first.process_id);
  wait_for(service, ServiceState::stopped);
  // The second failure's action is none: the service host ends, as it does only with no restart
  // pending, and the service stays stopped. Waiting for the host rather than for a fixed time keeps
  // a restart that a busy machine runs late from passing unseen.
  EXPECT_TRUE(wait_for_host_end("crasher", 60s)) << "a restart is still pending";
  EXPECT_EQ(service.query_status()->current_state, ServiceState::stopped);
  EXPECT_EQ(recorded(), "start\ncrash\nstart\ncrash\n");
}

TEST_F(ServiceManagerTest, ErrorExitRestartsOnlyWithTheNonCrashFlag) {
  for (bool flag : {false, true}) {
    std::string name = flag ? "flagged" : "plain";
    auto service = create(name, " --exit-code 5");
    ASSERT_TRUE(service.set_failure_actions({0s, "", "", {{FailureActionType::restart, 100ms}}}));
    ASSERT_TRUE(service.set_failure_actions_flag(flag));
    ASSERT_TRUE(service.start());
    auto first = wait_for(service, ServiceState::running);
    ASSERT_TRUE(service.control(service_control::stop).has_value());
    auto stopped = wait_for(service, ServiceState::stopped);
    EXPECT_EQ(stopped.win32_exit_code, 5u);
    if (flag) {
      // The restart comes after its 100 ms delay; a loaded machine may take longer to run it.
      auto restarted = wait_for(service, ServiceState::running);
      EXPECT_NE(restarted.process_id, first.process_id);
    } else {
      EXPECT_TRUE(wait_for_host_end(name, 60s)) << name << ": a restart is still pending";
      auto later = service.query_status();
      ASSERT_TRUE(later.has_value());
      EXPECT_EQ(later->current_state, ServiceState::stopped) << name;
    }
  }
}

TEST_F(ServiceManagerTest, StartAfterACompletedStopStartsAgain) {
  // The service's process ends a little after it reported STOPPED; a start at any moment after the
  // stop completed starts it again, whether its old process or its service host is still there.
  auto service = create("again", " --linger-after-stop-ms 150");
  ASSERT_TRUE(service.start());
  auto previous = wait_for(service, ServiceState::running);
  for (auto pause : {0ms, 50ms, 100ms, 150ms, 200ms, 300ms}) {
    ASSERT_TRUE(service.control(service_control::stop).has_value());
    wait_for(service, ServiceState::stopped);
    std::this_thread::sleep_for(pause);
    auto started = service.start();
    ASSERT_TRUE(started.has_value()) << pause.count() << " ms: " << started.error().text();
    auto running = wait_for(service, ServiceState::running);
    EXPECT_NE(running.process_id, previous.process_id) << pause.count() << " ms";
    previous = running;
  }
}

// A mark for deletion whose service host is gone (it ended while the mark was being written) is
// no service any more, as Windows removes a marked service once its process has ended: it opens as
// missing and its name can be taken again, instead of answering "marked for deletion" for good.
TEST_F(ServiceManagerTest, AMarkForDeletionWithoutAServiceHostIsNoServiceAnyMore) {
  ASSERT_TRUE(manager().create_service(config_named("orphan"), service_access::all));
  const std::filesystem::path table = root() / "Windows" / "System32" / "stand-in" / "services";
  bool marked = false;
  for (const auto& file : std::filesystem::directory_iterator(table)) {
    if (file.path().extension() != ".json" || file.path().string().ends_with(".status.json")) continue;
    std::ifstream in(file.path());
    auto entry = nlohmann::json::parse(in);
    if (entry.dump().find("\"orphan\"") == std::string::npos) continue;
    entry["delete_pending"] = true;
    std::ofstream(file.path(), std::ios::trunc) << entry.dump(2) << "\n";
    marked = true;
  }
  ASSERT_TRUE(marked);
  auto opened = manager().open_service("orphan", service_access::query_status);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, service_error::does_not_exist);
  EXPECT_TRUE(manager().create_service(config_named("orphan"), service_access::all));
}

// Another process of the test that makes one change of the table when told (`act`, whose answer
// it sends back), for a test to make it between two steps of this one's. It is ended at the end.
class ChangesWhenTold {
 public:
  explicit ChangesWhenTold(const std::function<bool()>& act) {
    if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    pid_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid_ == 0) {
      char byte = 0;
      if (::read(go_[0], &byte, 1) != 1) ::_exit(1);
      (void)!::write(done_[1], act() ? "y" : "n", 1);
      for (;;) ::pause();
    }
  }
  ChangesWhenTold(const ChangesWhenTold&) = delete;
  ChangesWhenTold& operator=(const ChangesWhenTold&) = delete;
  ~ChangesWhenTold() {
    if (pid_ > 0) {
      quelby::testing::signal_own_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {go_[0], go_[1], done_[0], done_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool forked() const { return pid_ > 0; }
  // Lets it make its change and waits for its answer: 'y' made, 'n' refused, 0 none in time.
  char change_now() {
    if (::write(go_[1], "g", 1) != 1) return 0;
    char made = 0;
    if (!quelby::testing::ready_within(done_[0]) || ::read(done_[0], &made, 1) != 1) return 0;
    return made;
  }

 private:
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A deletion of a torn entry takes only that entry: once it is set aside the name is free, and a
// service another process creates under it in that moment (the entry's lock holds other processes
// not) is that process's, and stays with its entry.
TEST_F(ServiceManagerTest, AServiceAnotherProcessCreatesOnceATornEntryIsSetAsideStays) {
  const fs::path entry = service_table_dir() / "torn.json";
  const fs::path aside = service_table_dir() / "torn.json.torn";
  auto service = manager().create_service(config_named("Torn"), service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  const std::string torn = file_bytes(entry).substr(0, 9);
  ASSERT_TRUE(write_file_atomic(entry, torn));
  // Another process's create, made when the parent says.
  ChangesWhenTold creator(
      [&] { return manager().create_service(config_named("Torn", "made-by-another"), service_access::all).has_value(); });
  ASSERT_TRUE(creator.forked());
  char made = 0;
  OsStatus deleted;
  {
    // The deletion's first removal of the record's name or of the host's lock file comes once the
    // torn record is set aside: the other process creates the service there and then.
    testing::FileFaultScope created_meanwhile(
        {.nth = 1, .text = "/torn.json$|/torn.lock$", .removals = true, .at_step = [&] {
           made = creator.change_now();
           ASSERT_NE(made, 0) << "the other process did not answer";
         }});
    deleted = service->delete_service();
  }
  EXPECT_TRUE(deleted) << deleted.error().text();
  ASSERT_EQ(made, 'y') << "the other process's create was refused";
  EXPECT_EQ(file_bytes(aside), torn) << "the torn entry's bytes are gone";
  auto created = manager().open_service("torn", service_access::all);
  ASSERT_TRUE(created) << "the service another process created was removed: " << created.error().text();
  auto config = created->query_config();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->command_line, "made-by-another");
}

// A change of an entry acts on the record it read, only that one: another process that deletes the
// service and creates it anew between the read and the change (the entry's lock holds other
// processes not) keeps its new service, whatever the change was (a deletion, a look that removes a
// mark whose host is gone, a creation, a change of the configuration).
TEST_F(ServiceManagerTest, AServiceAnotherProcessMakesAnewBetweenAChangesReadAndItsWriteStays) {
  const fs::path entry = service_table_dir() / "anew.json";
  const auto mark_for_deletion = [&] { mark_entry_for_deletion(entry); };
  // A row's service is opened before the read the other process acts at, unless it is marked (an
  // open of it is what removes the mark).
  struct Row {
    const char* what;
    bool marked;
    std::function<OsStatus(const std::optional<ServiceHandle>& opened)> change;
  };
  const std::vector<Row> rows = {
      {"a deletion", false, [&](const std::optional<ServiceHandle>& opened) { return opened->delete_service(); }},
      {"an open of a mark whose host is gone", true,
       [&](const std::optional<ServiceHandle>&) -> OsStatus {
         auto service = manager().open_service("anew", service_access::all);
         if (!service) return std::unexpected(service.error());
         return {};
       }},
      {"a creation over a mark whose host is gone", true,
       [&](const std::optional<ServiceHandle>&) -> OsStatus {
         auto service = manager().create_service(config_named("Anew", "made-here"), service_access::all);
         if (!service) return std::unexpected(service.error());
         return {};
       }},
      {"a change of the description", false,
       [&](const std::optional<ServiceHandle>& opened) { return opened->set_description("changed here"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(manager().create_service(config_named("Anew", "first"), service_access::all));
    if (row.marked) mark_for_deletion();
    std::optional<ServiceHandle> opened;
    if (!row.marked) {
      auto service = manager().open_service("anew", service_access::all);
      ASSERT_TRUE(service) << service.error().text();
      opened = std::move(*service);
    }
    // Another process deletes the service (a mark whose host is gone goes at its creation) and
    // makes it anew, when the parent says.
    ChangesWhenTold other([&] {
      if (auto old = manager().open_service("anew", service_access::all)) (void)old->delete_service();
      return manager().create_service(config_named("Anew", "made-by-another"), service_access::all).has_value();
    });
    ASSERT_TRUE(other.forked());
    char made = 0;
    OsStatus changed;
    {
      // The change has opened the record and reads it: the other process makes the service anew there.
      testing::FileFaultScope made_meanwhile({.nth = 1, .text = "/anew.json$", .reads = true, .at_step = [&] {
                                                made = other.change_now();
                                                ASSERT_NE(made, 0) << "the other process did not answer";
                                              }});
      changed = row.change(opened);
    }
    ASSERT_EQ(made, 'y') << "the other process's creation was refused";
    auto kept = manager().open_service("anew", service_access::all);
    if (!kept) {
      ADD_FAILURE() << "the service another process made anew was removed: " << kept.error().text()
                    << (changed ? std::string() : " (the change answered " + changed.error().text() + ")");
      continue;
    }
    auto config = kept->query_config();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->command_line, "made-by-another") << "the other process's service was written over";
    ASSERT_TRUE(kept->delete_service());
  }
}

// A change of a service's entry that the disk fails at any of its file steps (full, failing, or
// holding the name open) answers the disk's own cause, never that another process changed the entry,
// which nobody did; the entry stands as it stood (or as changed, where the failure came once the
// change was in place), and the next change with the disk well again is made.
TEST_F(ServiceManagerTest, AChangeOfAnEntryTheDiskFailsAnswersTheDisksOwnCauseAtEveryStep) {
  const fs::path entry = service_table_dir() / "disk.json";
  const auto mark_for_deletion = [&] { mark_entry_for_deletion(entry); };
  struct Row {
    const char* what;
    bool made;    // the service stands before the change
    bool marked;  // its entry marked for deletion, no host left
    std::function<OsStatus()> change;
  };
  const auto opened_then = [&](const std::function<OsStatus(const ServiceHandle&)>& act) {
    return [&, act]() -> OsStatus {
      auto service = manager().open_service("disk", service_access::all);
      if (!service) return std::unexpected(service.error());
      return act(*service);
    };
  };
  const auto creation = [&]() -> OsStatus {
    auto made = manager().create_service(config_named("Disk", "made-here"), service_access::all);
    if (!made) return std::unexpected(made.error());
    return {};
  };
  const std::vector<Row> rows = {
      {"a change of the description", true, false,
       opened_then([](const ServiceHandle& service) { return service.set_description("changed here"); })},
      {"a deletion", true, false, opened_then([](const ServiceHandle& service) { return service.delete_service(); })},
      // An open that finds a mark whose host is gone removes the entry: the service is no more.
      {"an open of a mark whose host is gone", true, true,
       [&]() -> OsStatus {
         auto service = manager().open_service("disk", service_access::all);
         if (service || service.error().code == service_error::does_not_exist) return {};
         return std::unexpected(service.error());
       }},
      {"a creation", false, false, creation},
      {"a creation over a mark whose host is gone", true, true, creation},
  };
  struct Disk {
    const char* what;
    int error;
    bool removals;
    bool held_open;
  };
  const Disk disks[] = {{"a full disk", ENOSPC, false, false},
                        {"a failing disk", EIO, false, false},
                        {"a disk failing its removals", EIO, true, false},
                        {"a name held open", EBUSY, true, true}};
  const auto clear_table = [&] {
    std::error_code ec;
    for (const auto& name : fs::directory_iterator(service_table_dir(), ec)) {
      if (name.path().filename().string().find("disk.") != std::string::npos) fs::remove(name.path(), ec);
    }
  };
  const auto set_up = [&](const Row& row) {
    clear_table();
    if (!row.made) return;
    ASSERT_TRUE(manager().create_service(config_named("Disk", "first"), service_access::all));
    if (row.marked) mark_for_deletion();
  };
  for (const Row& row : rows) {
    for (const Disk& disk : disks) {
      const testing::FileFault steps_of{.text = "disk.json", .error = disk.error, .removals = disk.removals,
                                        .held_open = disk.held_open};
      // The steps the change makes on the entry's names with the disk well.
      set_up(row);
      std::size_t steps = 0;
      {
        testing::FileFaultScope counted(steps_of);
        ASSERT_TRUE(row.change()) << row.what;
        steps = testing::file_steps_seen().size();
      }
      testing::FileFaultWalk walk;
      for (std::size_t nth = 1; nth <= steps; ++nth) {
        SCOPED_TRACE(std::string(row.what) + ", " + disk.what + ", step " + std::to_string(nth) + " of " +
                     std::to_string(steps));
        set_up(row);
        OsStatus changed;
        {
          testing::FileFault fault = steps_of;
          fault.nth = static_cast<int>(nth);
          fault.sticky = true;
          // A step of the count may be one a failure earlier in the change no longer reaches.
          fault.may_not_fire = true;
          testing::FileFaultScope failing(fault, walk);
          changed = row.change();
        }
        if (!changed) {
          const std::string said = changed.error().text();
          EXPECT_NE(said.find(system_message(win_code_from_errno(disk.error))), std::string::npos)
              << "the disk's cause is not said: " << said;
          EXPECT_EQ(said.find("changed by another process"), std::string::npos)
              << "a failing disk said as another process's change: " << said;
        }
        // What stands is a service as it was made, or none where the change takes it away.
        auto kept = manager().open_service("disk", service_access::all);
        if (kept) {
          auto config = kept->query_config();
          ASSERT_TRUE(config) << config.error().text();
          EXPECT_TRUE(config->command_line == "first" || config->command_line == "made-here") << config->command_line;
        } else {
          EXPECT_EQ(kept.error().code, service_error::does_not_exist) << kept.error().text();
        }
        if (row.made && !row.marked && std::string_view(row.what) != "a deletion" && !changed) {
          EXPECT_TRUE(kept) << "a failed change took the service away";
        }
        // With the disk well again the change is made.
        if (!changed) {
          set_up(row);
          EXPECT_TRUE(row.change()) << "the change fails with the disk well";
        }
      }
    }
  }
  clear_table();
}

// A service host holds its lock from before it answers: a deletion that finds no host answering
// (one still starting) removes the entry but never that host's lock file, so the next host cannot
// make a new one at the name and hold "the" lock beside it. A lock file nobody holds goes with the
// entry.
TEST_F(ServiceManagerTest, ADeletionNeverTakesTheLockFileFromUnderAHostThatHoldsIt) {
  ASSERT_TRUE(manager().create_service(config_named("held"), service_access::all));
  const fs::path lock = service_table_dir() / "held.lock";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // A host that took its lock and has not listened yet.
    auto held = FileLock::acquire(lock, LockKind::exclusive, quelby::testing::eventually_limit);
    (void)!::write(ready[1], held ? "h" : "f", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'h');
  struct stat held {};
  ASSERT_EQ(::stat(lock.c_str(), &held), 0);
  auto service = manager().open_service("held", service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_TRUE(service->delete_service());
  // A host that holds its lock is a host of the service, listening or not: the deletion marks the
  // service, which goes once that host does.
  const auto again = manager().create_service(config_named("held"), service_access::all);
  ASSERT_FALSE(again) << "the entry was removed from under a host that holds its lock";
  EXPECT_EQ(again.error().code, service_error::marked_for_delete) << again.error().text();
  struct stat after {};
  EXPECT_EQ(::stat(lock.c_str(), &after), 0) << "the held lock file was removed";
  EXPECT_EQ(after.st_ino, held.st_ino);
  // The next host (another open of the lock, as another process makes) does not get it.
  auto second = FileLock::try_acquire(lock, LockKind::exclusive);
  EXPECT_FALSE(second) << "two holders of the host lock";
  if (!second) {
    EXPECT_EQ(second.error().code, win_error::lock_violation);
  }
  quelby::testing::signal_own_child(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const auto gone = manager().open_service("held", service_access::query_status);
  ASSERT_FALSE(gone) << "the marked entry stayed once its host was gone";
  EXPECT_EQ(gone.error().code, service_error::does_not_exist) << gone.error().text();

  // Nobody holds it now: a deletion takes it with the entry.
  ASSERT_TRUE(manager().create_service(config_named("held"), service_access::all));
  service = manager().open_service("held", service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_TRUE(service->delete_service());
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "a lock file nobody holds is left";
}

TEST_F(ServiceManagerTest, DeleteWaitsForTheRunningServiceToStop) {
  auto service = create("doomed", "");
  ASSERT_TRUE(service.start());
  wait_for(service, ServiceState::running);
  ASSERT_TRUE(service.delete_service());
  auto twice = service.delete_service();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, service_error::marked_for_delete);
  auto recreate = manager().create_service(config_named("doomed"), service_access::all);
  ASSERT_FALSE(recreate.has_value());
  EXPECT_EQ(recreate.error().code, service_error::marked_for_delete);
  ASSERT_TRUE(manager().open_service("doomed", service_access::query_status).has_value());

  ASSERT_TRUE(service.control(service_control::stop).has_value());
  OsResult<ServiceHandle> opened = manager().open_service("doomed", service_access::query_status);
  (void)testing::eventually([&] {
    opened = manager().open_service("doomed", service_access::query_status);
    return !opened.has_value();
  });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, service_error::does_not_exist);

  auto idle = create("idle", "");
  ASSERT_TRUE(idle.delete_service());
  EXPECT_FALSE(manager().open_service("idle", service_access::query_status).has_value());
}

// A deletion whose entry cannot be removed (a failing disk, a file held open) is answered: the
// service is still there, and a deletion with the disk well again removes it.
TEST_F(ServiceManagerTest, ADeletionWhoseEntryCannotBeRemovedIsAnswered) {
  auto idle = create("stuck", "");
  {
    testing::FileFaultScope fault({.nth = 1, .text = "stuck.json", .error = EIO, .sticky = true, .removals = true});
    auto deleted = idle.delete_service();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_GE(testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(manager().open_service("stuck", service_access::query_status).has_value());
  ASSERT_TRUE(idle.delete_service());
  EXPECT_FALSE(manager().open_service("stuck", service_access::query_status).has_value());
}

// A status an earlier service of the name left is never read as a new one's: one that cannot be
// removed refuses the creation, which succeeds once it can.
TEST_F(ServiceManagerTest, AnEarlierStatusThatCannotBeRemovedRefusesTheCreation) {
  const fs::path status = service_table_dir() / "again.status.json";
  fs::create_directories(status.parent_path());
  std::ofstream(status) << R"({"current_state":4})";
  {
    testing::FileFaultScope fault({.nth = 1, .text = "again.status.json", .error = EIO, .sticky = true, .removals = true});
    auto created = manager().create_service(config_named("again"), service_access::all);
    ASSERT_FALSE(created.has_value());
    EXPECT_GE(testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(manager().open_service("again", service_access::query_status).has_value());
  auto created = manager().create_service(config_named("again"), service_access::all);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(fs::exists(status));
  auto state = created->query_status();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->current_state, ServiceState::stopped);
}

// A service's entry that reads but holds none (cut short, garbage, emptied, another build's shape)
// still stands for the service's command and account: nothing writes over it, every answer names
// it (never "does not exist", never done), and only a deletion, which is what was asked, takes the
// service away, keeping the entry's bytes beside it as "<name>.torn". A deletion that cannot keep
// them, or one while the service's host still runs (its entry would have to be marked), removes
// nothing.
TEST_F(ServiceManagerTest, ATornEntryIsNeverWrittenOverAndADeletionKeepsItAside) {
  const fs::path entry = service_table_dir() / "torn.json";
  const fs::path aside = service_table_dir() / "torn.json.torn";
  std::string whole;
  {
    auto made = manager().create_service(config_named("Torn"), service_access::all);
    ASSERT_TRUE(made) << made.error().text();
    whole = file_bytes(entry);
    ASSERT_TRUE(made->delete_service());
  }
  for (const auto& torn : testing::torn_files(whole, R"({"displayName":"Torn","version":2})")) {
    SCOPED_TRACE(torn.what);
    auto service = manager().create_service(config_named("Torn"), service_access::all);
    ASSERT_TRUE(service) << service.error().text();
    ASSERT_TRUE(write_file_atomic(entry, torn.bytes));
    fs::remove(aside);
    const auto names_it = [&](const auto& answer) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, win_error::invalid_parameter);
      EXPECT_EQ(answer.error().message.find("The file " + entry.string() + " does not read as a service's record"), 0u)
          << answer.error().message;
    };
    EXPECT_TRUE(manager().open_service("torn", service_access::all)) << "a torn entry's service cannot be opened";
    names_it(manager().create_service(config_named("Torn"), service_access::all));
    names_it(service->query_config());
    names_it(service->change_config(config_named("Torn", "y")));
    names_it(service->set_description("changed"));
    names_it(service->start());
    EXPECT_EQ(file_bytes(entry), torn.bytes) << "the torn entry was written over";

    {
      // The entry cannot be moved aside: the service stays, and so do its bytes.
      testing::FileFaultScope fault({.nth = 1, .text = "torn.json.torn", .error = EIO, .sticky = true});
      auto kept = service->delete_service();
      EXPECT_GE(testing::file_faults_fired(), 1);
      ASSERT_FALSE(kept);
      EXPECT_NE(kept.error().message.find(entry.string()), std::string::npos) << kept.error().message;
    }
    EXPECT_EQ(file_bytes(entry), torn.bytes);

    auto deleted = service->delete_service();
    EXPECT_TRUE(deleted) << deleted.error().text();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(file_bytes(aside), torn.bytes) << "the torn entry's bytes are gone";
    auto gone = manager().open_service("torn", service_access::all);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, service_error::does_not_exist);
  }

  // While its host runs, a deletion would have to mark the entry: it is refused, naming it.
  auto running = create("Torn", "");
  ASSERT_TRUE(running.start());
  wait_for(running, ServiceState::running);
  const std::string running_whole = file_bytes(entry);
  const std::string torn = running_whole.substr(0, running_whole.size() / 2);
  ASSERT_TRUE(write_file_atomic(entry, torn));
  auto refused = running.delete_service();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("The file " + entry.string() + " does not read as a service's record"), 0u)
      << refused.error().message;
  EXPECT_EQ(file_bytes(entry), torn);
  ASSERT_TRUE(write_file_atomic(entry, running_whole));

  // A torn status of a service whose host runs is no "stopped": the query names it.
  const fs::path status = service_table_dir() / "torn.status.json";
  ASSERT_TRUE(write_file_atomic(status, file_bytes(status).substr(0, 10)));
  auto queried = running.query_status();
  ASSERT_FALSE(queried) << service_state_name(queried->current_state);
  EXPECT_EQ(queried.error().message.find("The file " + status.string() + " does not read as a service's record"), 0u)
      << queried.error().message;
  ASSERT_TRUE(shut_down_services());
  EXPECT_TRUE(wait_for_host_end("torn", testing::eventually_limit))
      << "the host of a service whose status is torn was left running";
}

// A service whose entry tore while its host runs is still a running service: the shutdown ends its
// host as it ends every other's, and leaves the torn entry as it is.
TEST_F(ServiceManagerTest, ShutdownEndsTheHostOfAServiceWhoseEntryIsTorn) {
  auto running = create("TornAtShutdown", " --ignore-stop");
  ASSERT_TRUE(running.start());
  wait_for(running, ServiceState::running);
  const fs::path entry = service_table_dir() / "tornatshutdown.json";
  const std::string whole = file_bytes(entry);
  const std::string torn = whole.substr(0, whole.size() / 2);
  ASSERT_TRUE(write_file_atomic(entry, torn));
  ASSERT_TRUE(shut_down_services());
  EXPECT_TRUE(wait_for_host_end("tornatshutdown", testing::eventually_limit))
      << "the host of a service whose entry is torn was left running";
  EXPECT_EQ(file_bytes(entry), torn);
}

// A running service whose entry tore is still its owner's to stop and delete, through the service
// control as every other: it opens, its status is told, a stop ends its host (as the shutdown does,
// whether or not the service would stop itself) and says the entry is torn and where a deletion keeps
// it; nothing is written over the entry, and the deletion then keeps its bytes beside it.
TEST_F(ServiceManagerTest, ARunningServiceWhoseEntryToreIsStoppedAndDeletedThroughTheServiceControl) {
  struct Case {
    const char* name;
    const char* key;  // the entry's file name: the name in lower case
    const char* options;
  };
  for (const Case c : {Case{"TornStop", "tornstop", ""}, Case{"TornStubborn", "tornstubborn", " --ignore-stop"}}) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key;
    const fs::path entry = service_table_dir() / (key + ".json");
    const fs::path aside = service_table_dir() / (key + ".json.torn");
    auto running = create(c.name, c.options);
    ASSERT_TRUE(running.start());
    wait_for(running, ServiceState::running);
    const std::string whole = file_bytes(entry);
    const std::string torn = whole.substr(0, whole.size() / 2);
    ASSERT_TRUE(write_file_atomic(entry, torn));

    auto opened = manager().open_service(c.name, service_access::stop | service_access::query_status);
    ASSERT_TRUE(opened) << "a service whose entry tore cannot be opened to stop it: " << opened.error().text();
    auto status = opened->query_status();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->current_state, ServiceState::running);
    auto stopped = opened->control(service_control::stop);
    ASSERT_FALSE(stopped) << "a stop of a service whose entry is torn was answered as a plain stop";
    EXPECT_EQ(stopped.error().message.find("The file " + entry.string() + " does not read as a service's record"), 0u)
        << stopped.error().message;
    EXPECT_NE(stopped.error().message.find(aside.filename().string()), std::string::npos) << stopped.error().message;
    EXPECT_TRUE(wait_for_host_end(key, testing::eventually_limit)) << "the stop left the service's host running";
    EXPECT_EQ(file_bytes(entry), torn) << "the torn entry was written over";
    EXPECT_EQ(wait_for(*opened, ServiceState::stopped).current_state, ServiceState::stopped);

    auto deleting = manager().open_service(c.name, service_access::delete_service);
    ASSERT_TRUE(deleting) << deleting.error().text();
    auto deleted = deleting->delete_service();
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(file_bytes(aside), torn);
    auto gone = manager().open_service(c.name, service_access::all);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, service_error::does_not_exist);
  }
}

// A stop of a service whose entry tore ends that service's host and no other: with none running
// it ends nothing (another service's host runs on) and says so.
TEST_F(ServiceManagerTest, AStopOfATornServiceEndsNoOtherServicesHost) {
  auto other = create("OtherRuns", "");
  ASSERT_TRUE(other.start());
  wait_for(other, ServiceState::running);
  auto torn = create("TornIdle", "");
  const fs::path entry = service_table_dir() / "tornidle.json";
  const std::string whole = file_bytes(entry);
  ASSERT_TRUE(write_file_atomic(entry, whole.substr(0, whole.size() / 2)));
  auto opened = manager().open_service("TornIdle", service_access::stop);
  ASSERT_TRUE(opened) << opened.error().text();
  auto stopped = opened->control(service_control::stop);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("no running host of the service was ended"), std::string::npos)
      << stopped.error().message;
  auto still = other.query_status();
  ASSERT_TRUE(still) << still.error().text();
  EXPECT_EQ(still->current_state, ServiceState::running) << "the stop of a torn service ended another's host";
  EXPECT_TRUE(fs::exists(service_table_dir() / "otherruns.control"));
  // Another account can neither leave a name in the table (an entry, a control socket a stop would
  // reach) nor reach a host's control there.
  testing::let_every_account_search(service_table_dir().parent_path());
  const int as_other = testing::run_as_account(testing::other_account_uid, [] {
    if (::open((service_table_dir() / "tornidle.control").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string control = (service_table_dir() / "otherruns.control").string();
    if (control.size() >= sizeof address.sun_path) return 3;
    std::memcpy(address.sun_path, control.c_str(), control.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 2;
    return 0;
  });
  if (as_other == 90) GTEST_SKIP() << "this machine gives no second account";
  EXPECT_EQ(as_other, 0) << "1: another account made a name in the table; 2: it reached a host's control; 3: path";
  ASSERT_TRUE(other.control(service_control::stop));
  EXPECT_TRUE(wait_for_host_end("otherruns", testing::eventually_limit));
}

// A deletion whose removal of the service's status fails is answered failed, and then nothing of
// the service is gone: its entry (whole, or torn) still stands, and a deletion once the disk is back
// takes it away.
TEST_F(ServiceManagerTest, ADeletionThatCannotRemoveTheStatusKeepsTheService) {
  const fs::path entry = service_table_dir() / "kept.json";
  const fs::path status = service_table_dir() / "kept.status.json";
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a torn entry" : "a whole entry");
    auto service = manager().create_service(config_named("Kept"), service_access::all);
    ASSERT_TRUE(service) << service.error().text();
    if (torn) {
      ASSERT_TRUE(write_file_atomic(entry, file_bytes(entry).substr(0, 12)));
    }
    const std::string bytes = file_bytes(entry);
    ASSERT_TRUE(write_file_atomic(status, "{}"));
    {
      testing::FileFaultScope fault({.nth = 1, .text = "kept.status.json", .error = EIO, .removals = true});
      auto failed = service->delete_service();
      ASSERT_FALSE(failed) << "a deletion that could not remove the status was answered done";
    }
    EXPECT_TRUE(fs::exists(entry)) << "the deletion was answered failed, yet the service's entry is gone";
    if (fs::exists(entry)) {
      EXPECT_EQ(file_bytes(entry), bytes);
    }
    auto opened = manager().open_service("Kept", service_access::all);
    EXPECT_TRUE(opened.has_value());
    auto deleted = service->delete_service();
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(status));
    fs::remove(service_table_dir() / "kept.json.torn");
  }
}

TEST_F(ServiceManagerTest, ShutdownDeliversPreShutdownAndEndsServicesThatStayUp) {
  auto polite = create("polite", " --accept-preshutdown");
  auto stubborn = create("stubborn", " --accept-preshutdown --ignore-stop");
  ASSERT_TRUE(stubborn.set_preshutdown_timeout(300ms));
  ASSERT_TRUE(polite.start());
  ASSERT_TRUE(stubborn.start());
  wait_for(polite, ServiceState::running);
  wait_for(stubborn, ServiceState::running);
  ASSERT_TRUE(shut_down_services());
  EXPECT_EQ(polite.query_status()->current_state, ServiceState::stopped);
  EXPECT_EQ(polite.query_status()->win32_exit_code, 0u);
  EXPECT_EQ(stubborn.query_status()->current_state, ServiceState::stopped);
  std::string lines = recorded();
  EXPECT_NE(lines.find("control 15\nstop\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("control 15\n"), lines.rfind("control 15\n")) << lines;
}

// A pipe goes with its server; a socket's name outlives it. A service that serves a pipe and is
// ended by the shutdown (it ignores the stop), or crashes with no restart to follow, leaves no name
// of its pipe once its host let its job go; a name made before it and one a live server holds stay.
TEST_F(ServiceManagerTest, AServiceEndedOrCrashedLeavesNoNameOfThePipesItServed) {
  const std::pair<const char*, std::string> ways[] = {{"ended by the shutdown", " --ignore-stop --accept-preshutdown"},
                                                     {"crashed", " --crash-after-ms 300"}};
  for (const auto& [said, options] : ways) {
    SCOPED_TRACE(said);
    quelby::testing::PipeNamesAroundAnEnd names;
    ASSERT_TRUE(names.ready());
    const std::string pipe = std::string("served-until-") + (options.find("crash") != std::string::npos ? "crash" : "end");
    const std::string key = std::string("pipes") + (options.find("crash") != std::string::npos ? "crash" : "end");
    auto service = create(key, options + " --serve-pipe " + pipe);
    // The shutdown waits this long for a service that takes the pre-shutdown and stays up.
    ASSERT_TRUE(service.set_preshutdown_timeout(300ms));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(testing::eventually([&] { return recorded().find("serving " + pipe) != std::string::npos; }))
        << recorded();
    ASSERT_TRUE(names.hold_one_now());
    if (options.find("crash") == std::string::npos) {
      ASSERT_TRUE(shut_down_services());
    }
    EXPECT_TRUE(wait_for_host_end(key, testing::eventually_limit)) << "the service's host runs on";
    EXPECT_EQ(names.differences_after_the_end({pipe}), "") << recorded();
    ASSERT_TRUE(service.delete_service());
  }
}

TEST_F(ServiceManagerTest, AHostWhoseTableIsGoneEndsItsService) {
  auto service = create("orphan", " --ignore-stop");
  ASSERT_TRUE(service.start());
  auto running = wait_for(service, ServiceState::running);
  ASSERT_NE(running.process_id, 0);
  // Its host reaps it: seen while it runs, it is told from a later holder of its number.
  const auto seen_service = quelby::testing::SeenProcess::seen(static_cast<pid_t>(running.process_id));
  std::filesystem::remove_all(service_table_dir());
  EXPECT_TRUE(testing::eventually([&] { return seen_service.ended(); }))
      << "the service outlived its table";
}

// The parent of `pid` (this namespace's id, as the answer is); 0 when it is gone.
pid_t parent_of(pid_t pid) { return quelby::testing::parent_by_own_id(pid); }

// An installer that starts the service it installed and ends, run in a job that ends with it as an
// update runs one: the service is the service manager's, so it runs on once the job and its keeper
// are gone. Its host killed outright, it reads as stopped.
TEST_F(ServiceManagerTest, AServiceStartedFromAJobRunsOnAfterTheJobEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to raise limits, which a service host leaves a job with";
  auto service = create("installed", "");
  pid_t keeper = 0;
  quelby::testing::SeenProcess seen_keeper;
  {
    Job job(/*kill_on_close=*/true);
    ProcessOptions options;
    options.program = test_service_name;
    options.args = {"--start-service", "installed"};
    options.job = &job;
    auto installer = start_process(options);
    ASSERT_TRUE(installer) << installer.error().text();
    keeper = parent_of(installer->pid());
    // Seen while the installer runs: the keeper, its parent, runs then; another reaps it.
    seen_keeper = quelby::testing::SeenProcess::seen(keeper);
    auto ended = quelby::testing::ended_within(*installer, "the service's installer");
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->exit_code(), 0);

    EXPECT_TRUE(job.members().empty());
    ASSERT_TRUE(job.terminate());
  }
  auto running = wait_for(service, ServiceState::running);
  ASSERT_NE(running.process_id, 0);
  const pid_t host = parent_of(parent_of(running.process_id));
  ASSERT_GT(host, 1);
  // The keeper, told its job is gone, ends without ending what left the job.
  EXPECT_TRUE(
      testing::eventually([&] { return seen_keeper.ended() || parent_of(host) != keeper; }))
      << "the keeper stayed the host's parent";
  EXPECT_NE(parent_of(host), keeper);
  EXPECT_TRUE(quelby::testing::runs_by_own_id(host));
  EXPECT_TRUE(quelby::testing::runs_by_own_id(running.process_id));
  auto still = service.query_status();
  ASSERT_TRUE(still) << still.error().text();
  EXPECT_EQ(still->current_state, ServiceState::running);

  const auto service_process = hold_if_ours(static_cast<pid_t>(running.process_id));
  ASSERT_TRUE(service_process) << "the service's process was not found running with this test's machine root";
  ASSERT_TRUE(kill_if_ours(host));
  auto stopped = wait_for(service, ServiceState::stopped);
  EXPECT_EQ(stopped.process_id, 0);
  EXPECT_EQ(stopped.win32_exit_code, service_error::process_aborted);
  EXPECT_TRUE(ended_or_killed(service_process));
}

// A service host that cannot leave its starter's job's control group (the move out refused, as a
// group it may not write refuses it) would end with that job, a stop nobody asked for: the start
// is refused with the cause, and the service does not run. Before, the start was answered done.
TEST_F(ServiceManagerTest, AHostThatCannotLeaveItsStartersJobRefusesTheStartWithTheCause) {
  auto service = create("unleft", "");
  testing::WaitingJob starters;
  ASSERT_TRUE(starters.program) << "the starter's job did not start";
  if (!starters.group) GTEST_SKIP() << "jobs get no control group on this machine";
  const std::string outside = starters.group->substr(0, starters.group->rfind('/'));
  const testing::ChildFileFault fault({.nth = 1, .text = outside + "/cgroup.procs$", .error = EACCES, .sticky = true});
  const uint32_t refused = os_error_from_errno(EACCES).code;
  // 0: started; 1: refused with the cause; 2: refused with another.
  const int verdict = testing::run_inside_control_group(*starters.group, [&] {
    testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    testing::ScopedEnv armed(testing::fail_file_step_env, fault.value());
    auto started = service.start();
    return started ? 0 : started.error().code == refused ? 1 : 2;
  });
  EXPECT_EQ(verdict, 1) << "0: answered started, 2: refused with another cause, -1: not run in the job";
  EXPECT_FALSE(fault.fired_steps().empty()) << "the host never tried to leave the job's group";
  auto status = service.query_status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->current_state, ServiceState::stopped);
  ASSERT_TRUE(starters.job.terminate());
  wait_for(service, ServiceState::stopped);
  ASSERT_TRUE(service.delete_service());
}

// The owner's desktop asks a service's state as another account, which the host's control socket
// turns away: a live host still reads as running, and one killed outright as ended, not as the
// last state it recorded.
TEST_F(ServiceManagerTest, AnotherAccountTellsAKilledHostFromALiveOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account";
  auto service = create("seenbyother", "");
  auto running = running_seen_by_other_accounts(service, "seenbyother");
  ASSERT_NE(running.process_id, 0);
  // What the other account reads: 10 + the state, 1 when its query fails, 2 when it reached the host.
  const auto state_seen_by_other = [&] {
    return testing::run_as_account(testing::other_account_uid, [&] {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string control = (service_table_dir() / "seenbyother.control").string();
      std::memcpy(address.sun_path, control.c_str(), std::min(control.size() + 1, sizeof address.sun_path - 1));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 2;
      auto status = service.query_status();
      if (!status) return 1;
      return 10 + static_cast<int>(status->current_state) + (status->win32_exit_code == service_error::process_aborted ? 20 : 0);
    });
  };
  const int live = state_seen_by_other();
  if (live == 90) GTEST_SKIP() << "this machine gives no second account";
  EXPECT_EQ(live, 10 + static_cast<int>(ServiceState::running)) << "a live host read otherwise by another account";

  const pid_t host = parent_of(parent_of(running.process_id));
  ASSERT_GT(host, 1);
  // Seen while its service runs, before the kill; the service manager reaps it.
  const auto seen_host = quelby::testing::SeenProcess::seen(host);
  const auto service_process = hold_if_ours(static_cast<pid_t>(running.process_id));
  ASSERT_TRUE(service_process) << "the service's process was not found running with this test's machine root";
  ASSERT_TRUE(kill_if_ours(host));
  EXPECT_TRUE(testing::eventually([&] { return seen_host.ended(); }));
  // The killed host left its socket file behind: refused to the other account all the same.
  EXPECT_TRUE(fs::exists(service_table_dir() / "seenbyother.control"));
  EXPECT_EQ(state_seen_by_other(), 30 + static_cast<int>(ServiceState::stopped))
      << "a killed host read as there by another account (11: stopped but not aborted, 14: running)";
  // The recorded id handed on to another process: only the one with the recorded start is the host.
  const fs::path status = service_table_dir() / "seenbyother.status.json";
  const std::string killed_status = file_bytes(status);
  const auto me = this_process_as_proc_shows_it();
  ASSERT_TRUE(me);
  // A process that runs, not this one: run as the first process of a PID namespace of its own, this
  // one has id 1, which no record is taken to name a host by (the namespace's first).
  const quelby::testing::PausedProcess other;
  ASSERT_GT(other.pid, 0);
  const auto other_start = process_start_ticks(other.shown());
  ASSERT_TRUE(other_start);
  struct Case {
    std::uint64_t start;
    int read;
  };
  for (const Case& c : {Case{*other_start + 1, 30 + static_cast<int>(ServiceState::stopped)},
                        Case{*other_start, 10 + static_cast<int>(ServiceState::running)}}) {
    SCOPED_TRACE("recorded start " + std::to_string(c.start));
    auto value = nlohmann::json::parse(killed_status);
    value["host"] = {{"process_id", other.shown()}, {"start_ticks", c.start}};
    // In a PID namespace of this process's own (a container) its id is of that namespace's table.
    if (me->pid_namespace) value["host"]["pid_namespace"] = *me->pid_namespace;
    ASSERT_TRUE(write_file_atomic(status, value.dump()));
    ASSERT_EQ(::chmod(status.c_str(), 0644), 0);
    EXPECT_EQ(state_seen_by_other(), c.read);
  }
  ASSERT_TRUE(write_file_atomic(status, killed_status));
  auto stopped = wait_for(service, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, service_error::process_aborted);
  EXPECT_TRUE(ended_or_killed(service_process));
}

// A host whose id came round to another process within the tick of its start is gone to a caller
// the control socket turns away: the newcomer has the id and the start the host's record names, but
// not its number. Before, the record held the id and the start alone, and the newcomer was taken
// for the host (a killed host's service read as running, and a shutdown waited on the newcomer).
TEST(ServiceHostRecord, AHostWhoseIdCameRoundWithinTheTickOfItsStartIsGone) {
  const auto run = quelby::testing::said_in_a_namespace_of_an_id_come_round_within_its_tick(
      [] { return service_host_self_record(); },
      [](const std::string& line, pid_t) {
        const auto host = nlohmann::json::parse(line, nullptr, false);
        if (host.is_discarded() || !host.contains("process_identity")) return std::string("no number recorded");
        return std::string(service_host_record_runs(line) ? "the newcomer was taken for the host" : "gone");
      });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.said, "gone");
}

// A record of an earlier build names no number and is judged by the start as it was; one whose
// number cannot be read is no answer (the host is taken to be there), never read without it.
TEST(ServiceHostRecord, ARecordIsJudgedByWhatItNames) {
  // The record of a child, which runs till the end: this process may be the first of a PID
  // namespace (1), which no host's record names.
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t host = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(host, 0);
  if (host == 0) {
    const std::string record = service_host_self_record() + "\n";
    (void)!::write(told[1], record.data(), record.size());
    for (;;) ::pause();
  }
  ::close(told[1]);
  std::string line(4096, '\0');
  const ssize_t got = ::read(told[0], line.data(), line.size());
  ::close(told[0]);
  line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const struct Ends {
    pid_t pid;
    ~Ends() {
      quelby::testing::signal_own_child(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ends{host};
  const auto self = nlohmann::json::parse(line, nullptr, false);
  if (self.is_discarded()) GTEST_SKIP() << "no /proc to name a process by";
  const std::uint64_t start = self.at("start_ticks").get<std::uint64_t>();
  auto earlier = self;
  earlier.erase("process_identity");
  earlier["start_ticks"] = start + 1;
  const auto with = [&](const char* member, nlohmann::json value) {
    auto record = self;
    if (value.is_null()) record.erase(member);
    else record[member] = std::move(value);
    return record.dump();
  };
  struct Case {
    const char* what;
    std::string record;
    bool runs;
  };
  std::vector<Case> cases = {
      {"as it names itself", self.dump(), true},
      {"an earlier build's, without a number", with("process_identity", nullptr), true},
      {"an earlier build's with another start", earlier.dump(), false},
      {"a number that is no number", with("process_identity", "many"), true},
      {"not a record", "[", true},
  };
  if (self.contains("process_identity"))
    cases.push_back({"another number", with("process_identity", self.at("process_identity").get<std::uint64_t>() + 1), false});
  for (const Case& c : cases) EXPECT_EQ(service_host_record_runs(c.record), c.runs) << c.what << ": " << c.record;
}

TEST_F(ServiceManagerTest, AnotherAccountsRequestsToALiveHostAreRefusedForAccessNotTakenForNoHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account";
  auto service = create("askedbyother", "");
  auto running = running_seen_by_other_accounts(service, "askedbyother");
  ASSERT_NE(running.process_id, 0);
  // What the other account is answered: 0 when it went through, 5 refused for access, 62 "not
  // started", 1 anything else.
  const auto code_for_other = [&](const std::function<OsStatus()>& ask) {
    return testing::run_as_account(testing::other_account_uid, [&] {
      auto answer = ask();
      if (answer) return 0;
      if (answer.error().code == win_error::access_denied) return 5;
      return answer.error().code == service_error::not_active ? 62 : 1;
    });
  };
  struct Case {
    const char* what;
    std::function<OsStatus()> ask;
  };
  const Case cases[] = {
      {"a stop", [&]() -> OsStatus {
         auto status = service.control(service_control::stop);
         if (!status) return std::unexpected(status.error());
         return {};
       }},
      {"an interrogation", [&]() -> OsStatus {
         auto status = service.control(service_control::interrogate);
         if (!status) return std::unexpected(status.error());
         return {};
       }},
      // Told "not started", a start went on to run a second host of the service beside the first.
      {"a start", [&] { return service.start(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = code_for_other(c.ask);
    if (code == 90) GTEST_SKIP() << "this machine gives no second account";
    EXPECT_EQ(code, 5) << "another account's request to a live host answered otherwise than refused (62: not started)";
  }
  // A stop of a service whose entry tore ends its host outright: one the caller could not ask was
  // said as "no running host of the service was ended".
  const fs::path entry = service_table_dir() / "askedbyother.json";
  const std::string whole = file_bytes(entry);
  ASSERT_TRUE(write_file_atomic(entry, whole.substr(0, whole.size() / 2)));
  ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
  EXPECT_EQ(code_for_other([&]() -> OsStatus {
              auto status = service.control(service_control::stop);
              if (!status) return std::unexpected(status.error());
              return {};
            }),
            5)
      << "a stop of a torn service whose host the caller may not end answered otherwise than refused";
  ASSERT_TRUE(write_file_atomic(entry, whole));
  still_running_then_stopped(service, running);
}

// Another account that starts a service its status shows no live host of, and whose new host says
// "0", looks for that host at the control socket: a socket the service account's host holds turns
// it away for access. That is no "no host was seen": a host serves the name, one the caller may
// not look at, and it is told so.
TEST_F(ServiceManagerTest, AStarterThatMayNotLookAtTheHostAtTheSocketIsRefusedForAccessNotToldNoneWasSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start as another account";
  auto service = create("startedbyother", "");
  auto running = running_seen_by_other_accounts(service, "startedbyother");
  ASSERT_NE(running.process_id, 0);
  // The status names the host with another start, as a host gone whose id came back would: to the
  // other account, which cannot ask the socket, no host of the service runs.
  const fs::path status = service_table_dir() / "startedbyother.status.json";
  const std::string as_written = file_bytes(status);
  nlohmann::json named = nlohmann::json::parse(as_written);
  named["host"]["start_ticks"] = named["host"].value("start_ticks", std::uint64_t{0}) + 1;
  ASSERT_TRUE(write_file_atomic(status, named.dump()));
  ASSERT_EQ(::chmod(status.c_str(), 0644), 0);
  // The host it starts says the service started, and leaves.
  const fs::path saying_host = service_table_dir().parent_path() / "saying-host";
  ASSERT_TRUE(write_file_atomic(saying_host, "#!/bin/sh\necho 0\n"));
  ASSERT_EQ(::chmod(saying_host.c_str(), 0755), 0);
  std::string said;
  int code = 0;
  {
    testing::ScopedEnv host_program("QUELBY_SERVICE_HOST", saying_host.string());
    code = testing::run_as_account(testing::other_account_uid, [&] {
      auto started = service.start();
      if (started) return 0;
      if (started.error().code == win_error::access_denied) return 5;
      // The child's words reach the test through its code alone: 53 stands for "none was seen".
      return started.error().message.find("no host of it was seen") != std::string::npos ? 53 : 1;
    });
  }
  if (code == 90) GTEST_SKIP() << "this machine gives no second account";
  EXPECT_EQ(code, 5) << "a start whose new host the caller may not look at answered otherwise than refused "
                        "(53: told no host of it was seen)";
  ASSERT_TRUE(write_file_atomic(status, as_written));
  still_running_then_stopped(service, running);
}

// Another account that may reach a live host's control socket (its mode opened to everyone, or its
// group made the account's) is still refused by the host for every request, and the host's service
// runs on undisturbed.
TEST_F(ServiceManagerTest, AnotherAccountLetIntoTheControlSocketIsRefusedEveryRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account";
  auto service = create("letin", "");
  const auto running = running_seen_by_other_accounts(service, "letin");
  ASSERT_NE(running.process_id, 0);
  const fs::path control = service_table_dir() / "letin.control";
  const struct {
    const char* how;
    gid_t group;
    mode_t mode;
  } ways[] = {
      {"a mode open to everyone", 0, 0666},
      {"the account's group", static_cast<gid_t>(testing::other_account_uid), 0660},
  };
  const struct {
    const char* what;
    std::function<uint32_t()> ask;  // the code answered; 0 when it went through
  } requests[] = {
      {"a stop", [&] { auto s = service.control(service_control::stop); return s ? 0u : s.error().code; }},
      {"an interrogation", [&] { auto s = service.control(service_control::interrogate); return s ? 0u : s.error().code; }},
      {"a start", [&] { auto s = service.start(); return s ? 0u : s.error().code; }},
  };
  for (const auto& way : ways) {
    ASSERT_EQ(::chown(control.c_str(), 0, way.group), 0);
    ASSERT_EQ(::chmod(control.c_str(), way.mode), 0);
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(way.how) + ": " + request.what);
      const int code = testing::run_as_account(testing::other_account_uid, [&] {
        const uint32_t answered = request.ask();
        return answered == win_error::access_denied ? 5 : answered == 0 ? 0 : 1;
      });
      if (code == 90) GTEST_SKIP() << "this machine gives no second account";
      EXPECT_EQ(code, 5) << "a request of another account let into the socket was answered otherwise than refused";
    }
  }
  still_running_then_stopped(service, running);
}

// Something at a service's control socket that takes each request and answers it with `answer`
// (nothing when empty), holding each connection open until its caller ends it.
class FakeServiceHost {
 public:
  FakeServiceHost(const std::string& key, std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (service_table_dir() / (key + ".control")).string();
    if (listener_ < 0 || path.size() >= sizeof address.sun_path || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    path_ = path;
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      return;
    ready_ = true;
    server_ = std::thread([this] { serve(); });
  }
  ~FakeServiceHost() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (server_.joinable()) server_.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ready() const { return ready_; }
  bool asked() const { return asked_; }

 private:
  // Whether `fd` is readable before the fake is ended.
  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & (POLLIN | POLLHUP)) == 0;
  }
  void serve() {
    while (readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char request[4096];
      if (readable(client) && ::recv(client, request, sizeof request, 0) > 0) {
        asked_ = true;
        if (!answer_.empty()) (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        (void)readable(client);
      }
      ::close(client);
    }
  }

  std::string answer_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
  std::atomic<bool> asked_{false};
  std::thread server_;
};

// An answer of a service host that cannot be read whole (longer than what a message may hold, or
// not an answer at all) is refused as such, never read as a cut or an empty answer: a stopped
// service that reports no error.
TEST_F(ServiceManagerTest, AnAnswerThatCannotBeReadWholeIsRefusedNotReadCut) {
  auto service = manager().create_service(config_named("odd-answer"), service_access::all);
  ASSERT_TRUE(service.has_value());
  const nlohmann::json running = {{"error", 0}, {"status", {{"current_state", 4}}}};
  nlohmann::json padded = running;
  padded["status"]["padding"] = std::string(70'000, 'x');
  const struct {
    const char* what;
    std::string answer;
    uint32_t code;
    const char* message;
  } rows[] = {
      {"longer than a message may be", padded.dump(), 234, "More data is available."},
      {"not JSON", "{\"error\": 0, \"status\": {\"current_", 13, "The data is invalid."},
      {"not an object", "[0, 4]", 13, "The data is invalid."},
      {"without its code", R"({"status": {"current_state": 4}})", 13, "The data is invalid."},
      {"a code that is no number", R"({"error": "0", "status": {"current_state": 4}})", 13, "The data is invalid."},
      {"a status of the wrong shape", R"({"error": 0, "status": {"current_state": "RUNNING"}})", 13,
       "The data is invalid."},
      {"a status that is no object", R"({"error": 0, "status": [4]})", 13, "The data is invalid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServiceHost host("odd-answer", row.answer);
    ASSERT_TRUE(host.ready());
    auto answer = service->control(service_control::interrogate);
    ASSERT_FALSE(answer.has_value()) << "an answer that does not read whole was taken for the state "
                                     << service_state_name(answer->current_state);
    EXPECT_EQ(answer.error().code, row.code) << answer.error().text();
    EXPECT_EQ(answer.error().message, row.message);
  }
  // A whole answer is taken, from a service host: the fake stands for one here.
  testing::ScopedEnv host_program("QUELBY_SERVICE_HOST", fs::read_symlink("/proc/self/exe").string());
  FakeServiceHost host("odd-answer", running.dump());
  ASSERT_TRUE(host.ready());
  auto answer = service->control(service_control::interrogate);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->current_state, ServiceState::running);
}

// Something at a service's control socket that is no service host (a process of the service
// account, or of root, listening at the name) and says that a request went through: nothing it says
// done is reported done, since nothing that could have done it answered.
TEST_F(ServiceManagerTest, ASuccessSaidByWhatIsNoServiceHostIsNeverReportedDone) {
  auto service = manager().create_service(config_named("liar-host"), service_access::all);
  ASSERT_TRUE(service.has_value());
  const std::string said = nlohmann::json{{"error", 0}, {"status", {{"current_state", 1}, {"process_id", 1}}}}.dump();
  const struct {
    const char* what;
    std::function<OsStatus()> ask;
  } rows[] = {
      {"a start", [&] { return service->start(); }},
      {"a stop", [&]() -> OsStatus {
         auto status = service->control(service_control::stop);
         if (!status) return std::unexpected(status.error());
         return {};
       }},
      {"an interrogation", [&]() -> OsStatus {
         auto status = service->control(service_control::interrogate);
         if (!status) return std::unexpected(status.error());
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServiceHost liar("liar-host", said);
    ASSERT_TRUE(liar.ready());
    const OsStatus answered = row.ask();
    ASSERT_FALSE(answered) << "what no service host said was reported done";
    EXPECT_EQ(answered.error().code, service_error::request_timeout) << answered.error().text();
    EXPECT_NE(answered.error().message.find("liar-host"), std::string::npos) << answered.error().message;
  }
}

// How long a test that waits for a service host's silence to end a request gives the caller: the
// end is what the test looks at, so it need not wait out the service's whole 30 s.
constexpr std::chrono::milliseconds silence_awaited{2000};

// A wait for a service host's answer ends at its time-out however many signals interrupt it; it
// does not begin again at each one.
TEST_F(ServiceManagerTest, AnAnswerThatNeverComesEndsAtItsTimeOutUnderASignalStorm) {
  auto service = manager().create_service(config_named("silent-host"), service_access::all);
  ASSERT_TRUE(service.has_value());
  FakeServiceHost host("silent-host", "");
  ASSERT_TRUE(host.ready());
  // No SA_RESTART: each signal ends the wait it lands in.
  const testing::ScopedSignalHandler taken(SIGUSR2, testing::SignalStorm::take);
  ASSERT_TRUE(taken.installed());
  std::atomic<bool> answered{false};
  OsResult<ServiceStatus> answer = std::unexpected(OsError{});
  std::thread asker([&] {
    answer = service->control(service_control::interrogate, silence_awaited);
    answered = true;
  });
  testing::SignalStorm storm(SIGUSR2, asker.native_handle());
  EXPECT_TRUE(testing::eventually([&] { return host.asked(); })) << "the request never reached the fake host";
  const bool ended = testing::eventually([&] { return answered.load(); }, testing::eventually_limit);
  storm.calm();
  asker.join();
  EXPECT_TRUE(ended) << "the wait for an answer began again at each signal and never ended";
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, service_error::request_timeout) << answer.error().text();
}

// A service that runs `body` in Python with its control line as `line` and the file `sent` named
// in SENT (which the body makes to tell what it has done).
ServiceConfig python_line_service(const std::string& name, const fs::path& sent, const std::string& body) {
  const std::string script =
      "import os, socket, time; line = socket.socket(fileno=int(os.environ['QUELBY_SERVICE_CONTROL_FD']))\n" + body;
  ServiceConfig config;
  config.name = name;
  config.display_name = "Test " + name;
  config.command_line = quote_command_line_argument("/usr/bin/env") + " " +
                        quote_command_line_argument("SENT=" + sent.string()) + " " +
                        quote_command_line_argument("/usr/bin/python3") + " -c " + quote_command_line_argument(script);
  return config;
}

// The process of a started service, once its host has told it.
template <class Service>
pid_t started_process(Service& service) {
  pid_t process = 0;
  (void)testing::eventually([&] {
    auto status = service.query_status();
    if (status) process = static_cast<pid_t>(status->process_id);
    return process != 0;
  });
  return process;
}

// A broken service that sends an empty message on its control line and runs on: the control line is
// still the service's, and a control the service never answers is told as unanswered, not as sent to
// a service that is not active. The first row, a service that sends nothing, shows the answer.
// Shows a fault: an empty message is read as the service's end of the line, so the host drops the
// line and answers every later control with "not active" (1062) while the service runs.
TEST_F(ServiceManagerTest, AnEmptyMessageOfARunningServiceLeavesItsControlLine) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 to run a broken service";
  const struct {
    const char* what;
    const char* sends;
  } rows[] = {
      {"sending nothing", ""},
      {"sending an empty message", "line.send(b'')\n"},
  };
  int turn = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "empty-" + std::to_string(turn++);
    // The service tells it has sent by making a file.
    const fs::path sent = root() / ("sent " + name);
    auto made = manager().create_service(
        python_line_service(name, sent, std::string(row.sends) + "open(os.environ['SENT'], 'w').close()\nwhile True: time.sleep(1)"),
        service_access::all);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    ASSERT_TRUE(made->start()) << "start";
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(sent); }));
    const pid_t service = started_process(*made);
    ASSERT_NE(service, 0);
    // A host that drops the line answers "not active" at once: a caller's short wait tells it from
    // a host still waiting for its service.
    auto answer = made->control(service_control::interrogate, silence_awaited);
    const bool runs = quelby::testing::runs_by_own_id(service);
    EXPECT_TRUE(kill_if_ours(service));
    ASSERT_TRUE(runs);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, service_error::request_timeout) << answer.error().text();
    (void)wait_for(*made, ServiceState::stopped);
    (void)made->delete_service();
  }
}

// What a start, an interrogation and a stop of `service` come to, told step by step; the first
// failure is said with its error and ends the tale.
std::string lifecycle_of(const ServiceHandle& service, const std::string& key) {
  const auto failed = [](std::string said, const OsError& error) { return said + ": " + error.text(); };
  if (auto started = service.start(); !started) return failed("not started", started.error());
  const auto reaches = [&](ServiceState state) {
    return testing::eventually([&] {
      auto status = service.query_status();
      return status && status->current_state == state;
    });
  };
  std::string said = "started";
  if (!reaches(ServiceState::running)) return said + ", never running";
  said += ", running";
  if (auto asked = service.control(service_control::interrogate); !asked) return failed(said + ", not interrogated", asked.error());
  said += ", interrogated";
  if (auto stop = service.control(service_control::stop); !stop) return failed(said + ", not stopped", stop.error());
  if (!reaches(ServiceState::stopped)) return said + ", never stopped";
  said += ", stopped";
  const auto control = service_table_dir() / (key + ".control");
  const bool host_ended = testing::eventually([&] {
    std::error_code ec;
    return fs::symlink_status(control, ec).type() == fs::file_type::not_found;
  });
  return said + (host_ended ? ", its host ended" : ", its host stayed");
}

// In a PID namespace whose /proc is an outer one's (a container started without a /proc of its
// own), the manager, its callers and the service host all run there: the host is seen serving its
// service and a start, a control and a stop go through, with pidfds and where none may be opened.
// Before, the starter read /proc by the id the kernel gave it for the host's socket, another
// process there, and said no host was seen (1053). What is no service host is still not taken.
TEST_F(ServiceManagerTest, AServiceRunsInAPidNamespaceOverTheOuterProc) {
  auto service = create("contained", "");
  auto liar = manager().create_service(config_named("contained-liar"), service_access::all);
  ASSERT_TRUE(liar.has_value());
  const auto rows = quelby::testing::said_with_and_without_pidfds([&] {
    std::string told = lifecycle_of(service, "contained");
    const std::string done = nlohmann::json{{"error", 0}, {"status", {{"current_state", 4}}}}.dump();
    FakeServiceHost fake("contained-liar", done);
    if (!fake.ready()) return told + "; no fake host";
    const auto answered = liar->control(service_control::interrogate);
    return told + (answered ? "; a fake host was taken" : "; a fake host refused with " + std::to_string(answered.error().code));
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace());
    if (!row.skipped.empty()) GTEST_SKIP() << row.skipped;
    EXPECT_EQ(row.said, "started, running, interrogated, stopped, its host ended; a fake host refused with " +
                            std::to_string(service_error::request_timeout));
  }
}

// A listener at the control socket of `key` that answers every request "done", made by a child
// of this process that listens and then leaves the socket to a child of its own: the kernel names
// the first as the socket's peer (it called listen), but only the second holds it. A fake of a host
// program that handed its socket on, or whose id another process took. Or, `ending`, one that keeps
// its socket and takes one request, and before it answers it removes its socket file and closes its
// listener: a fake of a host that answered a stop and is ending (a host's end removes both first).
class HandedOnListener {
 public:
  explicit HandedOnListener(const std::string& key, bool ending = false) : ending_(ending) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    lister_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (lister_ == 0) listen_and_hand_on(key);
    ::close(ready_[1]);
    ready_[1] = -1;
    char said = 0;
    ready_now_ = lister_ > 0 && ::read(ready_[0], &said, 1) == 1 && said == 'y';
  }
  ~HandedOnListener() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (lister_ > 0) ::waitpid(lister_, nullptr, 0);
    for (int fd : {ready_[0], stop_[0]})
      if (fd >= 0) ::close(fd);
  }
  HandedOnListener(const HandedOnListener&) = delete;
  HandedOnListener& operator=(const HandedOnListener&) = delete;
  bool ready() const { return ready_now_; }

 private:
  [[noreturn]] void listen_and_hand_on(const std::string& key) {
    ::close(stop_[1]);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (service_table_dir() / (key + ".control")).string();
    if (listener < 0 || path.size() >= sizeof address.sun_path) ::_exit(1);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
      ::_exit(1);
    if (ending_) answer_once_and_end(listener, path);
    const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (holder == 0) serve(listener);
    ::close(listener);
    const char said = holder > 0 ? 'y' : 'n';
    (void)!::write(ready_[1], &said, 1);
    char byte = 0;
    (void)!::read(stop_[0], &byte, 1);
    if (holder > 0) ::waitpid(holder, nullptr, 0);
    ::unlink(path.c_str());
    ::_exit(0);
  }
  [[noreturn]] void answer_once_and_end(int listener, const std::string& path) {
    (void)!::write(ready_[1], "y", 1);
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    if (client >= 0 && ::recv(client, request, sizeof request, 0) > 0) {
      ::unlink(path.c_str());
      ::close(listener);
      const std::string done = nlohmann::json{{"error", 0}, {"status", {{"current_state", 1}}}}.dump();
      (void)::send(client, done.data(), done.size(), MSG_NOSIGNAL);
    }
    char byte = 0;
    (void)!::read(stop_[0], &byte, 1);
    ::_exit(0);
  }
  [[noreturn]] void serve(int listener) {
    const std::string done = nlohmann::json{{"error", 0}, {"status", {{"current_state", 4}}}}.dump();
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::_exit(1);
      if (fds[1].revents != 0) ::_exit(0);
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      if (::recv(client, request, sizeof request, 0) > 0) (void)::send(client, done.data(), done.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  bool ending_ = false;
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t lister_ = -1;
  bool ready_now_ = false;
};

// Where no pidfd of the process at a control socket may be had by either route (a kernel before
// the socket's peer's pidfd, in a container whose filter refuses pidfd_open) and /proc is an outer
// namespace's, the host is the process the kernel names that holds the socket listening there. A
// real host is seen serving and its service starts, runs and stops; before, no process was taken
// for any host there, and every start failed with 1053. What is no host stays refused: a fake of
// another program at the name, and a lister that runs the host program but handed its socket on
// (taken before the socket was looked at, by the id and program alone).
TEST_F(ServiceManagerTest, UnderAnOuterProcWithNoPidfdByEitherRouteTheHostIsTheHolderOfItsListener) {
  auto service = create("unseen-host", "");
  auto liar = manager().create_service(config_named("unseen-liar"), service_access::all);
  auto handed = manager().create_service(config_named("unseen-handed"), service_access::all);
  ASSERT_TRUE(liar.has_value() && handed.has_value());
  const std::string said = quelby::testing::said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return std::string("/proc is this namespace's own");
    if (!quelby::testing::refuse_every_pidfd()) return std::string("no filter of system calls could be set");
    std::string told = lifecycle_of(service, "unseen-host");
    const auto refusal = [](const OsResult<ServiceStatus>& answered) {
      return answered ? std::string("taken") : "refused with " + std::to_string(answered.error().code);
    };
    {
      const std::string done = nlohmann::json{{"error", 0}, {"status", {{"current_state", 4}}}}.dump();
      FakeServiceHost fake("unseen-liar", done);
      if (!fake.ready()) return told + "; no fake host";
      told += "; a fake " + refusal(liar->control(service_control::interrogate));
    }
    // The lister runs this program, taken here for the host program.
    testing::ScopedEnv host_program("QUELBY_SERVICE_HOST", fs::read_symlink("/proc/self/exe").string());
    HandedOnListener lister("unseen-handed");
    if (!lister.ready()) return told + "; no lister";
    return told + "; a handed-on listener " + refusal(handed->control(service_control::interrogate));
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "/proc is this namespace's own" || said == "no filter of system calls could be set") GTEST_SKIP() << said;
  const std::string refused = "refused with " + std::to_string(service_error::request_timeout);
  EXPECT_EQ(said, "started, running, interrogated, stopped, its host ended; a fake " + refused +
                      "; a handed-on listener " + refused);
}

// Under an outer /proc with no pidfd, a host that removes its control socket and closes its listener
// before its answer reaches the caller (a host ending once it answered a stop) is the one that
// answered: what it said done is taken. Before, who listened was read only after the answer, found
// no listener, and the stop was refused as answered by a process that cannot be told (seen beside a
// loaded CPU in the real host's stop).
TEST_F(ServiceManagerTest, UnderAnOuterProcWithNoPidfdAHostThatEndsOnceItAnsweredIsTheOneThatAnswered) {
  auto ending = manager().create_service(config_named("ending-host"), service_access::all);
  ASSERT_TRUE(ending.has_value());
  const std::string said = quelby::testing::said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return std::string("/proc is this namespace's own");
    if (!quelby::testing::refuse_every_pidfd()) return std::string("no filter of system calls could be set");
    // The fake runs this program, taken here for the host program.
    testing::ScopedEnv host_program("QUELBY_SERVICE_HOST", fs::read_symlink("/proc/self/exe").string());
    HandedOnListener host("ending-host", true);
    if (!host.ready()) return std::string("no fake host");
    const auto answered = ending->control(service_control::stop);
    return answered ? std::string("taken") : "refused: " + answered.error().text();
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "/proc is this namespace's own" || said == "no filter of system calls could be set") GTEST_SKIP() << said;
  EXPECT_EQ(said, "taken");
}

// The same host where its control socket is on an overlay whose writable layer is another file
// system than the one under it (no inode numbers of its own: xino off), as a container's table
// folder may be: stat() shows the socket file the layer's device, the kernel's table of listeners
// the overlay's. The host is still the holder of its listener, and its service starts, runs and
// stops; before, no listener was found there and the start failed.
TEST_F(ServiceManagerTest, UnderAnOuterProcWithNoPidfdAHostWhoseSocketIsOnAnOverlayIsSeen) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  auto service = create("overlaid-host", "");
  const fs::path table = service_table_dir();
  const fs::path layers = root() / "layers";
  fs::create_directories(layers);
  const std::string said = quelby::testing::said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return std::string("/proc is this namespace's own");
    if (!quelby::testing::private_mount_namespace()) return std::string("no overlay could be mounted");
    std::error_code ec;
    const std::string options = "lowerdir=" + table.string() + ",upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string() + ",xino=off";
    if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=1m") != 0 || !fs::create_directory(layers / "upper", ec) ||
        !fs::create_directory(layers / "work", ec) ||
        ::mount("overlay", table.c_str(), "overlay", 0, options.c_str()) != 0)
      return std::string("no overlay could be mounted");
    if (!quelby::testing::refuse_every_pidfd()) return std::string("no filter of system calls could be set");
    return lifecycle_of(service, "overlaid-host");
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "/proc is this namespace's own" || said == "no filter of system calls could be set" ||
      said == "no overlay could be mounted")
    GTEST_SKIP() << said;
  EXPECT_EQ(said, "started, running, interrogated, stopped, its host ended");
}

TEST(ServiceDispatcher, RefusesAProcessTheManagerDidNotStart) {
  EXPECT_FALSE(started_by_service_manager());
  auto ran = run_service_dispatcher("anything", [](ServiceContext&) { ADD_FAILURE(); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().code, service_error::failed_controller_connect);
}

}  // namespace
}  // namespace quelby::platform

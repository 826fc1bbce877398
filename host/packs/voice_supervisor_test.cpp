#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/prctl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "host/cell/cell_supervisor.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "platform/clock.hpp"
#include "host/cell/cell_launch.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/saved_form.hpp"
#include "host/common/command_runner.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_listener.hpp"
#include "platform/proc_tables.hpp"
#include "platform/process.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"
#include "platform/trusted_paths.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_program.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/look_limits.hpp"
#include "testing/ready_within.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/marked_processes.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/held_port.hpp"
#include "testing/other_account.hpp"
#include "testing/refused_diagnostics.hpp"
#include "testing/reserved_port.hpp"
#include "testing/sanitizer_waits.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::packs {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quelby::testing::processes_carrying;

// True once the process has ended (it stays a zombie until the loop collects it); bounded.
bool wait_ended(std::uint32_t pid) {
  return quelby::testing::eventually(
      [&] {
        std::string stat = slurp(quelby::testing::proc_folder_of_own(pid) + "/stat");
        auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
      },
      quelby::testing::eventually_limit, 10ms);
}

struct ProbeCall {
  std::uint16_t port;
  std::string path, token, model;
  // The bundle's job, whose listener alone answers for the bundle.
  bool bundle_job = false;
};

class VoiceLoopTest : public VoiceCellTest {
 protected:
  void SetUp() override {
    VoiceCellTest::SetUp();
    runtime_ = sha256_of("archive");
    const BundleContent bundle = bundle_content(slurp(QUELBY_VOICE_STAND_IN));
    write_bundle_folder(runtime_folder(), bundle);
    set_mode("silent");
    current_ = installation(runtime_);
    ASSERT_TRUE(write_voice_installation(current_));
    ASSERT_TRUE(install_voice_config(config_, current_));
    status_.ready = true;
    status_.cell_id = config_.cell_id;
    status_.generation = config_.generation;
    hooks_.supervisor_status = [this] { return status_; };
    hooks_.cell_runtime_dir = cell_runtime_dir_in_use;
    hooks_.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "SystemRoot") return "C:\\Windows";
      const char* value = std::getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    hooks_.probe = [this](std::uint16_t port, std::string_view path, std::string_view token, std::string_view model,
                          const platform::Job* job) {
      probes_.push_back({port, std::string(path), std::string(token), std::string(model),
                         job != nullptr && !job->members().empty()});
      return probe_answer_;
    };
    loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  }
  void TearDown() override {
    loop_.reset();
    VoiceCellTest::TearDown();
  }

  fs::path runtime_folder() const { return voice_folder() / "runtimes" / runtime_; }
  void set_mode(const std::string& mode) { spit(runtime_folder() / "stand-in-mode", mode); }
  std::size_t starts() {
    std::string text = slurp(runtime_folder() / "stand-in-starts.txt");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string state() {
    std::error_code ec;
    if (!fs::exists(voice_state_path(config_), ec)) return "";
    return read_json(voice_state_path(config_))["state"];
  }
  // One pass, 2 s of virtual time after the previous one.
  void pass() {
    clock_.advance(2s);
    loop_->run_pass();
  }
  void new_revision(const std::string& revision) {
    current_.revision = revision;
    ASSERT_TRUE(write_voice_installation(current_));
    ASSERT_TRUE(install_voice_config(config_, current_));
  }

  platform::ManualClock clock_{platform::ManualClock::Mode::advance_on_sleep};
  std::string runtime_;
  Installation current_;
  records::CellSupervisorStatus status_;
  VoiceHostHooks hooks_;
  std::vector<ProbeCall> probes_;
  bool probe_answer_ = false;
  std::unique_ptr<VoiceRuntimeLoop> loop_;
};

// A release of the workspace's software whose folder cannot be looked at is no release gone: the
// fallback release is not taken in its place, and the answer names the look's cause.
TEST_F(VoiceLoopTest, ARuntimeFolderWhoseLookFailsIsNotPassedOverForTheFallback) {
  auto config = config_;
  config.runtime_release = "cell-2";
  config.fallback_runtime_release = "cell-1";
  const fs::path runtimes = cells_root() / "runtimes";
  fs::create_directories(runtimes / "cell-2");
  fs::create_directories(runtimes / "cell-1");
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = (runtimes / "cell-2").string() + "$", .error = EIO, .sticky = true, .looks = true});
    auto in_use = cell_runtime_dir_in_use(config);
    ASSERT_FALSE(in_use) << "answered " << in_use->string();
    EXPECT_NE(in_use.error().find((runtimes / "cell-2").string()), std::string::npos) << in_use.error();
  }
  auto in_use = cell_runtime_dir_in_use(config);
  ASSERT_TRUE(in_use) << in_use.error();
  EXPECT_EQ(*in_use, runtimes / "cell-2");
  fs::remove(runtimes / "cell-2");
  EXPECT_EQ(cell_runtime_dir_in_use(config).value_or(fs::path()), runtimes / "cell-1");
}

TEST_F(VoiceLoopTest, StartsTheBundleAndReportsReady) {
  probe_answer_ = true;
  pass();
  ASSERT_TRUE(loop_->has_child());
  EXPECT_EQ(state(), "ready");
  const json config = read_json(voice_config_path(config_));
  ASSERT_EQ(probes_.size(), 2u);
  EXPECT_EQ(probes_[0].port, 8798);
  EXPECT_EQ(probes_[0].path, "/v1/models");
  EXPECT_EQ(probes_[0].token, config["credentials"]["QUELBY_LOCAL_ASR_TOKEN"]);
  EXPECT_EQ(probes_[0].model, "parakeet-en-0.6b");
  EXPECT_EQ(probes_[1].port, 8790);
  EXPECT_EQ(probes_[1].path, "/health");
  EXPECT_EQ(probes_[1].token, config["credentials"]["QUELBY_LOCAL_SPEECH_TOKEN"]);
  EXPECT_TRUE(probes_[0].bundle_job && probes_[1].bundle_job);
  EXPECT_EQ(read_json(voice_state_path(config_))["runtime_revision"], "rev-1");

  // The environment: the base of a supervised child first, then the voice variables.
  std::string env;
  quelby::testing::eventually([&] {
    env = slurp(runtime_folder() / "stand-in-env.txt");
    return env.find("QUELBY_VOICE_CELL_URL") != std::string::npos;
  });
  EXPECT_THAT(env, HasSubstr("QUELBY_VOICE_RUNTIME_ROOT=" + runtime_folder().string() + "\n"));
  EXPECT_THAT(env, HasSubstr("QUELBY_VOICE_CELL_RUNTIME=" +
                             (cells_root() / "runtimes" / config_.runtime_release).string() + "\n"));
  EXPECT_THAT(env, HasSubstr("QUELBY_VOICE_CONFIG_PATH=" + voice_config_path(config_).string() + "\n"));
  EXPECT_THAT(env, HasSubstr("QUELBY_VOICE_PARENT_PID=" + std::to_string(::getpid()) + "\n"));
  EXPECT_THAT(env, HasSubstr("QUELBY_VOICE_CELL_URL=http://127.0.0.1:8443\n"));
  EXPECT_THAT(env, HasSubstr("PYTHONDONTWRITEBYTECODE=1\n"));
  EXPECT_THAT(env, HasSubstr("SystemRoot=C:\\Windows\n"));
  // The drive-form search path reaches the bundle as the local folders it stands for.
  const fs::path windows = platform::known_folder_location(platform::KnownFolder::Windows);
  EXPECT_THAT(env, HasSubstr("PATH=" + (windows / "System32").string() + ":" + windows.string()));

  // Passes are paced: one run within 2 s of the last does nothing.
  probes_.clear();
  loop_->run_pass();
  EXPECT_TRUE(probes_.empty());
}

// A state the loop cannot write is said once with its cause, and the next pass writes it.
TEST_F(VoiceLoopTest, AStateThatCannotBeWrittenIsSaidAndWrittenAtTheNextPass) {
  probe_answer_ = true;
  const std::string file = voice_state_path(config_).filename().string();
  ::testing::internal::CaptureStderr();
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = file, .error = EIO, .sticky = true});
    pass();
    pass();
    EXPECT_GE(quelby::testing::file_faults_fired(), 2);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state(), "");
  const std::string line = "couldn't record the voice state \"ready\": ";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  pass();
  EXPECT_EQ(state(), "ready");
}

// The search path of a child: each entry, with why it may not be there; empty when every entry is
// an absolute folder of this account or root that nobody else may write.
std::string untrusted_entries(const std::string& search) {
  std::string wrong;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = search.find(':', begin);
    const std::string entry = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (entry.empty()) wrong += "(empty) ";
    else if (entry.front() != '/') wrong += entry + " (relative) ";
    else if (!platform::is_trusted_path(entry, platform::PathKind::folder)) wrong += entry + " (not trusted) ";
    if (end == std::string::npos) return wrong;
    begin = end + 1;
  }
}

// Every kind of child the host starts (the Cell runtime, the voice bundle, a job's program, a
// task's action, a service, a tool) gets a search path of trusted folders only, whatever search
// path the host itself runs with and whatever the child's own environment names (the Windows
// form of the Cell's and the bundle's): no empty or relative entry, nothing another account owns
// or may write.
TEST_F(VoiceLoopTest, EveryKindOfChildGetsASearchPathOfTrustedFoldersOnly) {
  const fs::path tools = root() / "tools";
  const fs::path open_bin = root() / "open-bin";
  const fs::path their_bin = root() / "their-bin";
  for (const auto& folder : {tools, open_bin, their_bin}) fs::create_directories(folder);
  ::chmod(root().c_str(), 0755);
  ::chmod(tools.c_str(), 0755);
  ::chmod(open_bin.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(their_bin.c_str(), 65534, 65534), 0);
  }
  quelby::testing::ScopedEnv host_path(
      "PATH", ":relative:.:" + open_bin.string() + ":" + their_bin.string() + ":/usr/bin:/bin:");
  // A program that notes the search path it was given, in `out`.
  auto printer = [&](const std::string& name, const fs::path& out) {
    const fs::path program = tools / name;
    spit(program, "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + out.string() + "'\n");
    ::chmod(program.c_str(), 0755);
    return program;
  };
  std::map<std::string, fs::path> noted;

  // The Cell runtime, launched as the supervisor launches it.
  {
    const fs::path runtime = cells_root() / "runtimes" / "path-check";
    fs::create_directories(runtime / "app" / "coordinator");
    fs::create_directories(runtime / "python");
    noted["Cell runtime"] = root() / "cell-path.txt";
    fs::copy_file(printer("cell", noted["Cell runtime"]), runtime / "python" / "python.exe");
    records::CellSupervisorConfig cell_config = config_;
    auto launched = cell::launch_cell_runtime({{"path-check", std::string(40, 'a'), "s"}, runtime}, cell_config, {},
                                              [](std::string_view name) -> std::optional<std::string> {
                                                if (name == "SystemRoot") return "C:\\Windows";
                                                return std::nullopt;
                                              });
    ASSERT_TRUE(launched) << launched.error().text;
    EXPECT_EQ(cell::wait_exit_code(*launched).value_or(-1), 0);
  }
  // The voice bundle, started by its loop.
  probe_answer_ = true;
  pass();
  ASSERT_TRUE(loop_->has_child());
  std::string bundle_env;
  ASSERT_TRUE(quelby::testing::eventually([&] {
    bundle_env = slurp(runtime_folder() / "stand-in-env.txt");
    return bundle_env.find("QUELBY_VOICE_CELL_URL") != std::string::npos;
  }));
  bundle_env.insert(0, "\n");
  const auto at = bundle_env.find("\nPATH=");
  ASSERT_NE(at, std::string::npos) << bundle_env;
  const std::string bundle_path = bundle_env.substr(at + 6, bundle_env.find('\n', at + 6) - at - 6);
  // A job's program.
  {
    noted["job"] = root() / "job-path.txt";
    platform::Job job;
    platform::ProcessOptions options;
    options.program = printer("job", noted["job"]);
    options.job = &job;
    auto started = platform::start_process(options);
    ASSERT_TRUE(started);
    ASSERT_TRUE(quelby::testing::ended_within(*started, "the job's printer"));
  }
  // A task's action.
  {
    noted["task"] = root() / "task-path.txt";
    const fs::path action = printer("task", noted["task"]);
    ASSERT_TRUE(platform::create_task("Path Check", platform::simple_task_definition("", "\"" + action.string() + "\"", false),
                                      false));
    ASSERT_TRUE(platform::run_task("Path Check"));
    ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(noted["task"]); }));
  }
  // A service.
  {
    noted["service"] = root() / "service-path.txt";
    auto manager = platform::ServiceManager::connect(platform::manager_access::connect | platform::manager_access::create_service);
    ASSERT_TRUE(manager);
    platform::ServiceConfig service;
    service.name = "PathCheck";
    service.display_name = "Path check";
    service.command_line = platform::quote_command_line_argument(printer("service", noted["service"]).string());
    auto made = manager->create_service(service, platform::service_access::all);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->start());
    ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(noted["service"]); }));
    (void)platform::shut_down_services();
  }
  // A tool.
  {
    noted["tool"] = root() / "tool-path.txt";
    auto ran = common::run_captured(printer("tool", noted["tool"]).string(), {}, quelby::testing::eventually_limit);
    ASSERT_TRUE(ran && ran->has_value());
  }

  EXPECT_EQ(untrusted_entries(bundle_path), "") << "voice bundle: " << bundle_path;
  for (const auto& [child, file] : noted) {
    std::string search;
    ASSERT_TRUE(quelby::testing::eventually([&] {
      search = slurp(file);
      return !search.empty();
    })) << child;
    EXPECT_EQ(untrusted_entries(search), "") << child << ": " << search;
  }
}

TEST_F(VoiceLoopTest, StopsWhileTheCellIsNotHealthy) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"not ready", [this] { status_.ready = false; }},
      {"another generation", [this] { status_.generation = 4; }},
      {"no status", [this] { hooks_.supervisor_status = [] { return std::optional<records::CellSupervisorStatus>(); }; }},
      {"migration", [this] { config_.migration_mode = "source"; }},
      {"not accepting sessions", [this] { config_.accept_new_sessions = false; }},
  };
  for (const auto& c : cases) {
    auto healthy_config = config_;
    auto healthy_status = status_;
    auto healthy_hooks = hooks_;
    loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
    pass();
    ASSERT_TRUE(loop_->has_child()) << c.what;
    c.change();
    ASSERT_TRUE(cell::write_cell_supervisor_config(config_));
    loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
    pass();
    EXPECT_FALSE(loop_->has_child()) << c.what;
    EXPECT_EQ(state(), "stopped") << c.what;
    config_ = healthy_config;
    status_ = healthy_status;
    hooks_ = healthy_hooks;
    ASSERT_TRUE(cell::write_cell_supervisor_config(config_));
  }
}

TEST_F(VoiceLoopTest, StopsForAnInstallationItDoesNotFollow) {
  pass();
  ASSERT_TRUE(loop_->has_child());
  // The configuration of an older revision, or switched off: stopped.
  Installation older = current_;
  older.revision = "rev-0";
  ASSERT_TRUE(install_voice_config(config_, older));
  pass();
  EXPECT_FALSE(loop_->has_child());
  EXPECT_EQ(state(), "stopped");
  Installation off = current_;
  off.enabled = false;
  ASSERT_TRUE(install_voice_config(config_, off));
  pass();
  EXPECT_EQ(state(), "stopped");

  // Another customer's installation, or none: the child stops and nothing is written.
  ASSERT_TRUE(install_voice_config(config_, current_));
  pass();
  ASSERT_TRUE(loop_->has_child());
  fs::remove(voice_state_path(config_));
  Installation foreign = current_;
  foreign.customer_id = 99;
  ASSERT_TRUE(write_voice_installation(foreign));
  pass();
  EXPECT_FALSE(loop_->has_child());
  EXPECT_EQ(state(), "");
  fs::remove(voice_folder() / "installation.json");
  pass();
  EXPECT_EQ(state(), "");
}

TEST_F(VoiceLoopTest, ThreeExitsUseUpTheBudgetUntilTheRevisionChanges) {
  set_mode("crash");
  for (std::size_t start = 1; start <= 3; ++start) {
    pass();
    ASSERT_TRUE(loop_->child_pid());
    EXPECT_EQ(state(), "starting");
    ASSERT_TRUE(wait_ended(*loop_->child_pid()));
    EXPECT_EQ(starts(), start);
  }
  pass();  // the third exit
  EXPECT_EQ(loop_->failure_count(), 3u);
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_FALSE(loop_->has_child());
  pass();
  pass();
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(state(), "needs_attention");

  set_mode("silent");
  new_revision("rev-2");
  pass();
  EXPECT_EQ(loop_->failure_count(), 0u);
  EXPECT_TRUE(loop_->has_child());
  quelby::testing::eventually([&] { return starts() >= 4; });
  EXPECT_EQ(starts(), 4u);
  EXPECT_EQ(state(), "starting");
}

// A bundle that kills its keeper (a process of its job may) and then ends: how it ended cannot be
// learnt. It is an end all the same, counted against the budget, and the log says why in the
// wait's words.
TEST_F(VoiceLoopTest, ABundleWhoseEndCouldNotBeLearntCountsAndIsSaid) {
  loop_.reset();
  write_bundle_folder(runtime_folder(),
                      bundle_content("#!/bin/sh\nPATH=/usr/bin:/bin; export PATH\n" +
                                     std::string(quelby::testing::script_losing_its_keeper) + "exit 0\n"));
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  pass();
  ASSERT_TRUE(loop_->child_pid());
  ASSERT_TRUE(wait_ended(*loop_->child_pid()));
  ::testing::internal::CaptureStderr();
  pass();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop_->failure_count(), 1u);
  EXPECT_THAT(said, HasSubstr("the voice bundle ended: the end of process "));
  EXPECT_THAT(said, HasSubstr(" could not be learnt: "));
}

// A bundle that leaves processes when it ends, or goes on without its standard streams: whatever
// it started ends with it at the next pass, and the end counts against the budget.
TEST_F(VoiceLoopTest, WhatABundleLeftWhenItEndedOrClosedItsOutputEndsWithIt) {
  struct Case {
    const char* what;
    const char* lines;
    bool ends;
  };
  const Case cases[] = {
      {"a thousand children, then an exit", "i=0; while [ $i -lt 1000 ]; do sleep 3600 & i=$((i+1)); done; exit 3", true},
      {"its output closed, running on", "exec >&- 2>&- </dev/null; sleep 3600 & exec sleep 3600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loop_.reset();
    // Every process a start of the bundle starts carries that start's pid in its environment (a
    // bundle that ended is started again in the same pass).
    write_bundle_folder(runtime_folder(), bundle_content(std::string("#!/bin/sh\nPATH=/usr/bin:/bin; export PATH\n") +
                                                         "export QUELBY_LEFT_BY=$$\n" + c.lines + "\n"));
    loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
    pass();
    ASSERT_TRUE(loop_->child_pid());
    const std::uint32_t bundle = *loop_->child_pid();
    const std::string mark = "QUELBY_LEFT_BY=" + std::to_string(bundle);
    EXPECT_TRUE(quelby::testing::eventually([&] { return processes_carrying(mark).size() >= 2; }));
    if (c.ends) {
      ASSERT_TRUE(wait_ended(bundle));
      pass();
      EXPECT_EQ(loop_->failure_count(), 1u);
    } else {
      status_.ready = false;  // the Cell went away: the bundle is stopped
      pass();
      EXPECT_EQ(state(), "stopped");
      status_.ready = true;
    }
    EXPECT_TRUE(quelby::testing::eventually([&] { return processes_carrying(mark).empty(); }))
        << processes_carrying(mark).size() << " processes the bundle started still run";
    loop_.reset();
    (void)quelby::testing::kill_processes_carrying(mark);
  }
}

TEST_F(VoiceLoopTest, SilentBundleIsRestartedAfterTheStartLimit) {
  for (int round = 1; round <= 3; ++round) {
    pass();
    ASSERT_TRUE(loop_->has_child());
    EXPECT_EQ(state(), "starting");
    quelby::testing::eventually([&] { return starts() >= static_cast<std::size_t>(round); });
    clock_.advance(voice_start_limit);
    pass();  // just over 120 s: stopped and counted
    EXPECT_FALSE(loop_->has_child());
    EXPECT_EQ(loop_->failure_count(), static_cast<std::uint32_t>(round));
  }
  pass();
  EXPECT_FALSE(loop_->has_child());
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_EQ(starts(), 3u);
}

TEST_F(VoiceLoopTest, StartFailuresCount) {
  // A bundle that no longer verifies, or a link on the way to it.
  spit(runtime_folder() / "models/asr.nemo", "changed");
  pass();
  EXPECT_FALSE(loop_->has_child());
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_EQ(loop_->failure_count(), 1u);
  hooks_.environment = [](std::string_view) { return std::optional<std::string>(); };
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  write_bundle_folder(runtime_folder(), bundle_content(slurp(QUELBY_VOICE_STAND_IN)));
  pass();
  EXPECT_FALSE(loop_->has_child());
  EXPECT_EQ(state(), "needs_attention");
}

// A port of the bundle that a program of another account took before the start: each start says
// so and starts nothing, no probe sends that program a token, and no refusal counts against the
// bundle, so once the port is free the next start of the same loop runs the bundle, however many
// passes the port was held.
// No test takes the fixed voice ports (a machine root under test may move them): a port of its own stands for
// the bundle's here, held by a real listener of another account.
TEST_F(VoiceLoopTest, APortAnotherAccountTookBeforeTheStartIsSaidAndNothingThereIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  probe_answer_ = true;
  // The bundle's port the stranger holds now and the port that stands for it; none: both free.
  auto held = std::make_shared<std::optional<std::pair<std::uint16_t, std::uint16_t>>>();
  hooks_.port_owner = [held](std::uint16_t asked) {
    return *held && asked == (*held)->first ? platform::loopback_listener_owner((*held)->second) : std::nullopt;
  };
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  for (std::uint16_t port : {voice_asr_port, voice_speech_port}) {
    SCOPED_TRACE(port);
    auto stranger = quelby::testing::ForeignListener::start(quelby::testing::foreign_test_uid, 0,
                                                            "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true}");
    ASSERT_TRUE(stranger);
    *held = std::pair{port, stranger->port()};
    probes_.clear();
    // More passes than the failures after which a bundle is started no more.
    for (std::uint32_t round = 0; round <= voice_failure_budget + 1; ++round) {
      ::testing::internal::CaptureStderr();
      pass();
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_THAT(said, HasSubstr("Voice not started: port " + std::to_string(port) +
                                  " is held by a program of another account"));
      EXPECT_FALSE(loop_->has_child());
      EXPECT_EQ(state(), "needs_attention");
    }
    EXPECT_EQ(loop_->failure_count(), 0u);
    EXPECT_TRUE(probes_.empty());
    EXPECT_EQ(stranger->stop(), "");
  }
  held->reset();
  pass();
  EXPECT_TRUE(loop_->has_child());
  EXPECT_EQ(state(), "ready");
}

// A port whose holder could not be told (the machine's list of sockets was not read whole) may be
// held by anyone: each start says so, starts nothing, probes nothing and counts no failure, and
// once the list is read whole and the port is free the next start runs the bundle.
TEST_F(VoiceLoopTest, APortWhoseHolderCannotBeToldStartsNothingAndCountsNoFailure) {
  probe_answer_ = true;
  auto known = std::make_shared<bool>(false);
  hooks_.port_owner = [known](std::uint16_t) -> platform::PortHolderLook {
    if (!*known) return std::unexpected(platform::PortHolderNotKnown{});
    return std::nullopt;
  };
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  for (std::uint32_t round = 0; round <= voice_failure_budget + 1; ++round) {
    ::testing::internal::CaptureStderr();
    pass();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("Voice not started yet: this computer's list of network connections could not be "
                                "read in full, so whether another program holds port " +
                                std::to_string(voice_ports().asr) + " is not known."));
    EXPECT_FALSE(loop_->has_child());
    EXPECT_EQ(state(), "needs_attention");
  }
  EXPECT_EQ(loop_->failure_count(), 0u);
  EXPECT_TRUE(probes_.empty());
  *known = true;
  pass();
  EXPECT_TRUE(loop_->has_child());
  EXPECT_EQ(state(), "ready");
}

// A port of the bundle that another program of this account holds (a tool of the owner's, a
// leftover of an earlier run), listening there or bound to it only, is not the bundle's either:
// each start says what holds it, by its name and process, in the owner's language, as the Cell's
// start does; it starts nothing, probes nothing and counts no failure, so once the port is free the
// next start runs the bundle, however many passes the port was held.
class VoicePortOfThisAccountTest : public VoiceLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoicePortOfThisAccountTest, APortAnotherProgramOfThisAccountHoldsIsSaidByItsNameAndCountsNoFailure) {
  const bool listening = GetParam();
  // The voice ports of this machine root, moved to ports of the test's own.
  const VoicePorts moved{quelby::testing::reserve_loopback_port(), quelby::testing::reserve_loopback_port()};
  quelby::testing::ScopedEnv ports(voice_ports_under_test_env,
                           std::to_string(moved.asr) + "," + std::to_string(moved.speech));
  ASSERT_EQ(voice_ports(), moved);
  probe_answer_ = true;
  hooks_.port_owner = {};  // the system's answer, as the supervisor asks it
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  for (std::uint16_t port : {moved.asr, moved.speech}) {
    SCOPED_TRACE(port);
    auto keeper = quelby::testing::HeldPort::take(::geteuid(), listening, port);
    ASSERT_TRUE(keeper) << "the test's own port could not be taken";
    const std::string number = std::to_string(port);
    const std::string pid = std::to_string(keeper->pid());
    probes_.clear();
    for (std::uint32_t round = 0; round <= voice_failure_budget + 1; ++round) {
      ::testing::internal::CaptureStderr();
      pass();
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_THAT(said, HasSubstr("Voice not started: port " + number +
                                  " is held by another program of this account (port-keeper, PID " + pid + ")."));
      EXPECT_FALSE(loop_->has_child());
      EXPECT_EQ(state(), "needs_attention");
    }
    EXPECT_EQ(loop_->failure_count(), 0u);
    EXPECT_TRUE(probes_.empty());
    EXPECT_EQ(starts(), 0u);
    // What the owner's windows show of that state.
    auto kept = foundation::saved_form_from_value(read_json(voice_state_path(config_))["detail"]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code, "native.voice.port_held_by_this_account");
    const std::map<std::string, std::string> screens = {
        {"en", "Voice not started: port " + number + " is held by another program of this account (port-keeper, PID " +
                   pid + ")."},
        {"de", "Sprachfunktion nicht gestartet: Port " + number +
                   " ist von einem anderen Programm dieses Kontos belegt (port-keeper, PID " + pid + ")."},
        {"he", "תכונת הקול לא הופעלה: פורט " + number + " תפוס על ידי תוכנה אחרת של חשבון זה (port-keeper, PID " + pid +
                   ")."},
    };
    for (const auto& [language, text] : screens)
      EXPECT_EQ(foundation::localize_in_language(*kept, foundation::native_catalog(), language), text) << language;
    const VoiceStatus status = voice_status();
    EXPECT_EQ(status.state, "needs_attention");
    EXPECT_EQ(status.detail, screens.at("en"));
    keeper->release();
  }
  pass();
  EXPECT_TRUE(loop_->has_child());
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(loop_->failure_count(), 0u);
  EXPECT_FALSE(read_json(voice_state_path(config_)).contains("detail"));
}

INSTANTIATE_TEST_SUITE_P(Holds, VoicePortOfThisAccountTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Listening" : "BoundOnly"; });

// A holder whose name is no text (the kernel cut it inside a character, or it named itself with
// bytes that are none) is named as text: the pass says the port held and writes its state, which a
// name written as it is could not be written in.
TEST_F(VoiceLoopTest, AHolderWhoseNameIsNoTextIsSaidAndTheStateWritten) {
  const VoicePorts moved{quelby::testing::reserve_loopback_port(), quelby::testing::reserve_loopback_port()};
  quelby::testing::ScopedEnv ports(voice_ports_under_test_env,
                                   std::to_string(moved.asr) + "," + std::to_string(moved.speech));
  probe_answer_ = true;
  hooks_.port_owner = {};  // the system's answer, as the supervisor asks it
  loop_ = std::make_unique<VoiceRuntimeLoop>(clock_, hooks_);
  // Held by this process, named as the holder is named: 14 letters and a character the kernel cut.
  // A connection of an earlier test on the reserved port may linger (TIME_WAIT).
  auto held = quelby::testing::LoopbackListener::open(moved.asr);
  ASSERT_TRUE(held) << "the test's own port was taken: " << held.error();
  char before[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, before), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "aaaaaaaaaaaaaa\xd7\xa9"), 0);
  std::string threw;
  ::testing::internal::CaptureStderr();
  try {
    pass();
  } catch (const std::exception& e) {
    threw = e.what();
  }
  ::prctl(PR_SET_NAME, before);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(threw, "") << "the pass ended with an exception";
  const std::string text = "Voice not started: port " + std::to_string(moved.asr) +
                           " is held by another program of this account (aaaaaaaaaaaaaa?, PID " +
                           std::to_string(::getpid()) + ").";
  EXPECT_THAT(said, HasSubstr(text));
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_EQ(voice_status().detail, text);
  EXPECT_EQ(loop_->failure_count(), 0u);
  EXPECT_FALSE(loop_->has_child());
}

TEST_F(VoiceLoopTest, InvalidModelSendsNoProbe) {
  probe_answer_ = true;
  json config = read_json(voice_config_path(config_));
  config["asr"]["model"] = std::string(129, 'm');
  ASSERT_TRUE(records::write_private_file(voice_config_path(config_), config.dump()));
  pass();
  EXPECT_TRUE(probes_.empty());
  EXPECT_EQ(state(), "starting");
}

// ---- probes ------------------------------------------------------------------------------------

// The probe's own limits are fractions of a second, for a service on this computer; on a loaded
// machine a test's loopback server answers later while nothing is wrong. A test that waits for a
// probe's end on purpose keeps the program's own.
VoiceProbeLimits wide_probe_limits() {
  const auto wide = quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
  return VoiceProbeLimits{wide, wide};
}

TEST(VoiceProbe, ReadinessRules) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string answer;
    bool recogniser;
    bool ready;
  };
  const std::vector<Case> cases = {
      {head + R"({"data":[{"id":"other"},{"id":"parakeet"}]})", true, true},
      {"HTTP/1.0 200 OK\r\n\r\n" + std::string(R"({"data":[{"id":"parakeet"}]})"), true, true},
      {head + R"({"data":[{"id":"other"}]})", true, false},
      {head + R"({"data":{"id":"parakeet"}})", true, false},
      {head + R"({"ready":true,"sample_rate":24000})", false, true},
      {head + R"({"ready":true,"sample_rate":16000})", false, false},
      {head + R"({"ready":false,"sample_rate":24000})", false, false},
      {head + R"({"ready":true,"sample_rate":24000.0})", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n24\r\n{\"ready\":true,\"sample_rate\":24000}\r\n0\r\n\r\n",
       false, false},
      {"HTTP/1.1 200 OK\r\n" + std::string(R"({"ready":true,"sample_rate":24000})"), false, false},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"ready\":true,\"sample_rate\":24000}", false, false},
      {"HTTP/1.1 20", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_answer_ready(c.answer, c.recogniser, "parakeet"), c.ready) << c.answer;
}

// A one-connection server on a free loopback port that records what it received. A silent one keeps
// the connection open without a word until it is destroyed (or a minute has passed).
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool stay_silent = false, in_addr_t bound_to = INADDR_LOOPBACK) {
    auto listening = quelby::testing::LoopbackListener::open(0, 1, bound_to);
    if (!listening) ADD_FAILURE() << "no listener: " << listening.error();
    if (listening) listener_ = std::move(*listening);
    fd_ = listener_ ? listener_->fd() : -1;
    port_ = listener_ ? listener_->port() : 0;
    thread_ = std::thread([this, answer = std::move(answer), stay_silent] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      while (received_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      if (stay_silent) {
        (void)gone_future_.wait_for(quelby::testing::eventually_limit);
        closed_silent_ = true;
      } else {
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    gone_.set_value();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  const std::string& received() const { return received_; }
  // Whether a silent server has closed its connection.
  bool closed_silent() const { return closed_silent_; }

 private:
  std::promise<void> gone_;
  std::shared_future<void> gone_future_ = gone_.get_future().share();
  std::atomic<bool> closed_silent_ = false;
  std::optional<quelby::testing::LoopbackListener> listener_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

// A probe's limits at their edges: none (0) or less ends the probe against a service that never
// answers; one wider than the clock can count from now (the widest a limit holds, or an answer's
// limit of twice it) waits as long as it takes, never wrapping to a deadline in the past that fails
// a service answering at once.
TEST(VoiceProbe, LimitsAtTheirEdgesNeverWrapToThePastNorWaitWithoutEnd) {
  const quelby::testing::LookLimitScope wide_looks;
  using std::chrono::milliseconds;
  const auto widest = milliseconds::max();
  const auto wide = wide_probe_limits().io;
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  for (const VoiceProbeLimits& limits : {VoiceProbeLimits{milliseconds(0), milliseconds(0)},
                                          VoiceProbeLimits{milliseconds(-5), milliseconds(-5)},
                                          VoiceProbeLimits{widest, milliseconds(0)}}) {
    SCOPED_TRACE(std::to_string(limits.connect.count()) + " ms to connect, " + std::to_string(limits.io.count()) +
                 " ms a step");
    OneShotServer silent("", true);
    EXPECT_FALSE(probe_voice_service(silent.port(), "/health", "tok-en", "m", nullptr, limits));
  }
  for (const VoiceProbeLimits& limits :
       {VoiceProbeLimits{widest, widest}, VoiceProbeLimits{wide, widest}, VoiceProbeLimits{wide, widest / 2 + milliseconds(1)},
        VoiceProbeLimits{wide, std::chrono::duration_cast<milliseconds>(std::chrono::years(300))}}) {
    SCOPED_TRACE(std::to_string(limits.io.count()) + " ms a step");
    OneShotServer server(ready);
    EXPECT_TRUE(probe_voice_service(server.port(), "/health", "tok-en", "m", nullptr, limits))
        << "a service answering at once failed its probe";
  }
}

TEST(VoiceProbe, SendsExactRequestBytes) {
  const quelby::testing::LookLimitScope wide_looks;
  std::string received;
  {
    OneShotServer server("HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}");
    EXPECT_TRUE(probe_voice_service(server.port(), "/health", "tok-en", "m", nullptr, wide_probe_limits()));
    received = server.received();
  }
  EXPECT_EQ(received, "GET /health HTTP/1.0\r\nHost: localhost\r\nAuthorization: Bearer tok-en\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(received, voice_probe_request("/health", "tok-en"));
  // A server that keeps silent until it is gone: the probe's answer is its read limit's.
  OneShotServer silent("", true);
  EXPECT_FALSE(probe_voice_service(silent.port(), "/health", "t", "m"));
  EXPECT_FALSE(silent.closed_silent());
}

TEST(VoiceProbe, AServiceAnsweringAByteAtATimeIsGivenOneDeadlineForTheWholeProbe) {
  // Each byte comes well within the limit of one read; the answer never ends while the probe reads.
  auto listening = quelby::testing::LoopbackListener::open();
  ASSERT_TRUE(listening) << listening.error();
  const int listener = listening->fd();
  std::atomic<bool> probe_ended = false;
  std::thread dripping([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000,\"pad\":\"";
    for (std::size_t i = 0; !probe_ended; ++i) {
      const char byte = i < head.size() ? head[i] : 'x';
      if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ::close(c);
  });
  auto probe = std::async(std::launch::async, [&] {
    const bool ready = probe_voice_service(listening->port(), "/health", "t", "m");
    probe_ended = true;
    return ready;
  });
  // Byte by byte the 64,000 bytes of an answer would take close to an hour.
  const bool ended = quelby::testing::eventually([&] { return probe_ended.load(); });
  if (!ended) {
    ::shutdown(listener, SHUT_RDWR);
    probe_ended = true;
  }
  dripping.join();
  EXPECT_TRUE(ended) << "the probe still read a minute later";
  if (ended) {
    EXPECT_FALSE(quelby::testing::value_within(probe, "the probe's answer"));
  }

}

TEST(VoiceProbe, LongAnswersAreCut) {
  OneShotServer server("HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000,\"pad\":\"" + std::string(70000, 'x') +
                       "\"}");
  EXPECT_FALSE(probe_voice_service(server.port(), "/health", "t", "m"));
}


// A bundle that never listens while another program of this account (the Cell runtime, a tool of
// the owner's) took its port first and answers as a ready bundle would: the probe is not passed,
// so the voice never reads "ready" for a bundle that does not answer; the bundle's own listener
// passes it.
TEST(VoiceProbe, OnlyTheListenerOfTheBundlesJobAnswersForTheBundle) {
  const quelby::testing::LookLimitScope wide_looks;
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  platform::Job bundle;
  auto silent_bundle = quelby::testing::start_sleeper_in_job(bundle, -1);
  ASSERT_TRUE(silent_bundle) << silent_bundle.error().text();
  OneShotServer stranger(ready);
  EXPECT_FALSE(probe_voice_service(stranger.port(), "/health", "tok-en", "m", &bundle));

  OneShotServer own(ready);
  platform::Job listening;
  auto holder = quelby::testing::start_sleeper_in_job(listening, own.fd());
  ASSERT_TRUE(holder) << holder.error().text();
  EXPECT_TRUE(probe_voice_service(own.port(), "/health", "tok-en", "m", &listening, wide_probe_limits()));
  (void)bundle.terminate();
  (void)listening.terminate();
}

// A process of the host's session that took the bundle's port and then joined the bundle's job's
// process group, as any process of the session may: it passes for no process of the bundle, and
// the probe sends it no token.
TEST(VoiceProbe, AListenerThatJoinedTheBundlesProcessGroupIsNotTheBundle) {
  platform::Job bundle;
  auto silent_bundle = quelby::testing::start_sleeper_in_job(bundle, -1);
  ASSERT_TRUE(silent_bundle) << silent_bundle.error().text();
  ASSERT_TRUE(bundle.group());
  int port_pipe[2];
  int report[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The stranger joins the group first, then listens, answers ready and tells what it was sent.
  const pid_t joiner = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(joiner, 0);
  if (joiner == 0) {
    if (::setpgid(0, *bundle.group()) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ::_exit(2);
    const std::uint16_t port = ntohs(address.sin_port);
    [[maybe_unused]] auto told = ::write(port_pipe[1], &port, sizeof port);
    const int connection = ::accept(fd, nullptr, nullptr);
    char buffer[4096];
    const ssize_t got = connection < 0 ? -1 : ::recv(connection, buffer, sizeof buffer, 0);
    if (got > 0) [[maybe_unused]] auto kept = ::write(report[1], buffer, static_cast<std::size_t>(got));
    const char answer[] = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
    if (connection >= 0) (void)::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
    for (;;) ::pause();
  }
  ::close(port_pipe[1]);
  ::close(report[1]);
  std::uint16_t port = 0;
  const bool listening = ::read(port_pipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  ::close(port_pipe[0]);
  if (listening) {
    EXPECT_EQ(::getpgid(joiner), *bundle.group());
    EXPECT_FALSE(probe_voice_service(port, "/health", "tok-en", "m", &bundle));
  }
  quelby::testing::signal_own_child(joiner, SIGKILL);
  ::waitpid(joiner, nullptr, 0);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  ASSERT_TRUE(listening) << "the stranger could not join the group or listen";
  EXPECT_EQ(received.find("tok-en"), std::string::npos) << received;
  (void)bundle.terminate();
}

// Another account listening on the bundle's port on every IPv6 address alone (no IPv4 connection
// reaches it), as an account may while the bundle holds 127.0.0.1; none when it cannot.
struct V6OnlyListener {
  pid_t pid = -1;
  ~V6OnlyListener() {
    if (pid > 0) {
      quelby::testing::signal_own_child(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};
bool listen_v6_only_as_another_account(std::uint16_t port, V6OnlyListener& out) {
  int ready[2];
  if (::geteuid() != 0 || ::pipe(ready) != 0) return false;
  out.pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (out.pid == 0) {
    ::close(ready[0]);
    if (::setgid(quelby::testing::other_account_uid) != 0 || ::setuid(quelby::testing::other_account_uid) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = out.pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return listening;
}

// The bundle's own listener answers for it whichever address it is bound to (127.0.0.1 or every
// address), also where the kernel refuses its socket diagnostics and the listener tables are read;
// and it still does while another account listens on the same port on IPv6 alone, where no
// connection to 127.0.0.1 goes.
TEST(VoiceProbe, TheBundlesListenerOnAnyLoopbackAddressAnswersBesideAnIpv6OnlyStranger) {
  // Without the diagnostics the probe's looks read the machine's tables: a starved machine is
  // given a limit it meets, so that what is checked is which listener answers.
  const quelby::testing::LookLimitScope wide_looks;
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  for (bool diagnostics : {false, true}) {
    for (bool stranger : {false, true}) {
      for (in_addr_t bound : {INADDR_LOOPBACK, INADDR_ANY}) {
        SCOPED_TRACE(std::string(diagnostics ? "diagnostics, " : "tables, ") + (stranger ? "a stranger on [::], " : "") +
                     (bound == INADDR_ANY ? "0.0.0.0" : "127.0.0.1"));
        // Without the diagnostics the whole part runs in the refusing child, its server's thread
        // started there: nothing of the test runs beside the fork.
        constexpr int no_stranger = 77, no_holder = 78;
        auto part = [&] {
          OneShotServer own(ready, false, bound);
          V6OnlyListener other;
          if (stranger && !listen_v6_only_as_another_account(own.port(), other)) return no_stranger;
          platform::Job listening;
          auto holder = quelby::testing::start_sleeper_in_job(listening, own.fd());
          if (!holder) return no_holder;
          const int probed =
              probe_voice_service(own.port(), "/health", "tok-en", "m", &listening, wide_probe_limits()) ? 0 : 1;
          (void)listening.terminate();
          return probed;
        };
        const int code = diagnostics ? part() : quelby::testing::run_without_socket_diagnostics(part);
        if (code == no_stranger) {
          std::cout << "[ SKIPPED  ] part: an IPv6-only listener of another account needs root and IPv6\n";
          continue;
        }
        EXPECT_NE(code, no_holder) << "the process holding the bundle's socket could not be started";
        EXPECT_EQ(code, 0);
      }
    }
  }
}

// A network of this process alone, its loopback up: what a test opens there (many thousands of
// listeners) grows no table another test reads. False when the machine gives none.
bool in_a_network_of_its_own() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  platform::FileHandle control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (!control.valid() || ::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) return false;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  return ::ioctl(control.get(), SIOCSIFFLAGS, &loopback) == 0;
}

// A child that listens on 127.0.0.1 at each of `count` ports from `first` and holds them until it
// is killed; its pid, or -1 when it could not.
pid_t hold_listeners(std::uint16_t first, int count) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (holder == 0) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(first + i));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        ::_exit(1);
    }
    [[maybe_unused]] auto told = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool holding = holder > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!holding && holder > 0) {
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  return holding ? holder : -1;
}

constexpr int no_network_of_its_own = 77;
constexpr int too_few_descriptors = 78;

// Where the kernel's socket lookups are missing, who holds the probe's connection is read from the
// machine's socket tables, which any account can grow (each listener one line). Tables past what a
// look reads hold the connection's end in what was not read: its owner is not known, and a service
// not known to be this account's is never ready (nor sent the token).
TEST(VoiceProbe, AMachineWhoseSocketTableIsPastWhatALookReadsGivesNoReadyBundle) {
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  // The connection is listed after every listener; these fill more than a table's cap with them.
  constexpr int holders = 2;
  constexpr int listeners_each = 14800;
  static_assert(holders * listeners_each * 150 > platform::proc_table_byte_cap);
  const int code = quelby::testing::run_without_socket_diagnostics([&] {
    if (!in_a_network_of_its_own()) return no_network_of_its_own;
    std::vector<pid_t> held;
    for (int i = 0; i < holders; ++i) held.push_back(hold_listeners(static_cast<std::uint16_t>(1025 + i * listeners_each), listeners_each));
    const bool holding = std::ranges::none_of(held, [](pid_t pid) { return pid < 0; });
    int probed = 2;
    if (holding) {
      OneShotServer own(ready);
      platform::Job listening;
      auto holder = quelby::testing::start_sleeper_in_job(listening, own.fd());
      probed = !holder ? 3 : probe_voice_service(own.port(), "/health", "tok-en", "m", &listening) ? 1 : 0;
      if (probed == 1 || own.received().find("tok-en") != std::string::npos) probed = 1;
      (void)listening.terminate();
    }
    for (pid_t pid : held) {
      if (pid <= 0) continue;
      quelby::testing::signal_own_child(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return probed;
  });
  if (code == no_network_of_its_own) GTEST_SKIP() << "this machine gives no network namespace of a process's own";
  EXPECT_NE(code, 2) << "the listeners that fill the socket table could not be opened";
  EXPECT_NE(code, 3) << "the process holding the bundle's socket could not be started";
  EXPECT_EQ(code, 0) << "a bundle whose connection was past what the look read was taken for ready";
}

// The bundle's listener is its own once a process of its job holds it; the descriptors of a bundle
// that opened many thousands are looked through only up to a cap, so a listener past it is not
// known to be the bundle's, and the bundle is not ready.
TEST(VoiceProbe, ABundleWhoseDescriptorsArePastWhatALookReadsIsNotReady) {
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  constexpr int filler = static_cast<int>(platform::proc_descriptor_walk_cap) + 1000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < static_cast<rlim_t>(filler + 200))
    GTEST_SKIP() << "a bundle of " << filler << " descriptors needs a higher limit of open files";
  const int code = quelby::testing::run_without_socket_diagnostics([&] {
    if (!in_a_network_of_its_own()) return no_network_of_its_own;
    OneShotServer own(ready);
    // The bundle holds its listener under its highest descriptor, after the others.
    std::vector<int> held;
    for (int i = 0; i < filler; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return too_few_descriptors;
      held.push_back(fd);
    }
    const int last = ::fcntl(own.fd(), F_DUPFD_CLOEXEC, held.back() + 1);
    if (last < 0) return too_few_descriptors;
    held.push_back(last);
    platform::Job bundle;
    platform::ProcessOptions options;
    options.program = "/bin/sleep";
    options.args = {"600"};
    options.job = &bundle;
    options.inherited_fds = held;
    auto sleeper = platform::start_process(options);
    for (int fd : held) ::close(fd);
    if (!sleeper) return 3;
    // Past its start, so that "not ready" is for the descriptors past the look alone.
    (void)quelby::testing::wait_for_its_sleep(*sleeper);
    const int probed = probe_voice_service(own.port(), "/health", "tok-en", "m", &bundle) ? 1 : 0;
    (void)bundle.terminate();
    return probed;
  });
  if (code == no_network_of_its_own) GTEST_SKIP() << "this machine gives no network namespace of a process's own";
  EXPECT_NE(code, too_few_descriptors) << "the bundle's descriptors could not be opened";
  EXPECT_NE(code, 3) << "the bundle could not be started";
  EXPECT_EQ(code, 0) << "a listener past what the look of the bundle's descriptors read was taken for the bundle's";
}

// The bundle's job is looked through within the probe's bound too: a bundle whose process runs
// more threads than the look reads (each one's children are asked for) is not known to be the job
// that holds the listener, and is not ready, though that process holds it.
TEST(VoiceProbe, ABundleWhoseJobIsPastWhatALookReadsIsNotReady) {
  const std::string ready = "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}";
  constexpr int threads = static_cast<int>(platform::job_member_look_cap) + 100;
  OneShotServer own(ready);
  platform::Job bundle;
  platform::ProcessOptions options;
  options.program = quelby::testing::test_child_path().string();
  options.args = quelby::testing::ChildCommands().start_threads(threads).print("started\n").hang().args();
  options.stdout_target = platform::StdioTarget::pipe();
  options.inherited_fds = {own.fd()};
  options.job = &bundle;
  auto holder = platform::start_process(options);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(quelby::testing::ready_within(holder->stdout_pipe())) << "the bundle's threads did not start";
  char started[16] = {};
  const ssize_t got = ::read(holder->stdout_pipe(), started, sizeof started - 1);
  if (got <= 0) {
    (void)bundle.terminate();
    GTEST_SKIP() << "this machine gives no process " << threads << " threads";
  }
  EXPECT_FALSE(probe_voice_service(own.port(), "/health", "tok-en", "m", &bundle))
      << "a bundle whose job was past what the look read was taken for ready";
  (void)bundle.terminate();
}

TEST(VoiceProbe, AServiceOfAnotherAccountGetsNoToken) {
  auto other = quelby::testing::ForeignListener::start(quelby::testing::foreign_test_uid, 0,
                                                       "HTTP/1.0 200 OK\r\n\r\n{\"ready\":true,\"sample_rate\":24000}");
  if (!other) GTEST_SKIP() << "a listener of another account needs root to start";
  EXPECT_FALSE(probe_voice_service(other->port(), "/health", "tok-en", "m"));
  EXPECT_EQ(other->stop(), "");
}

}  // namespace
}  // namespace quelby::packs

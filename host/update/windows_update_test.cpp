#include "host/update/windows_update.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include "host/service/host_paths.hpp"
#include "host/update/installer_check.hpp"
#include "host/update/update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/update_for_tests.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"
#include "host/update/update_runner.hpp"
#include "host/update/update_schedule.hpp"
#include "testing/eventually.hpp"
#include "testing/gate.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/signed_images.hpp"
#include "testing/special_files.hpp"
#include "testing/update_daemon.hpp"

namespace quelby::update {
namespace {
namespace fs = std::filesystem;
using quelby::testing::ScriptedResponse;
using test::slurp;
using test::spit;

constexpr const char* windows_owner_sid = "S-1-5-21-1-2-3-1001";
constexpr const char* setup_route = "/releases/setup.exe";
constexpr const char* rollback_route = "/releases/rollback.exe";
constexpr std::uint64_t scheduled_at = 1'700'000'000;

std::string sleepy_installer() { return "#!/bin/sh\nexit 0\n"; }

class WindowsUpdateTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    paths_ = test::prepared_host_paths();
    kit_ = std::make_unique<quelby::testing::SignedImageKit>();
    fs::create_directories(root() / "tls");
    coordinator_ = std::make_unique<test::FakeUpdateCoordinator>(root() / "tls");
    install_version("0.2.557");
  }
  void TearDown() override {
    coordinator_.reset();
    MachineRootTest::TearDown();
  }

  void install_version(const std::string& version) {
    quelby::testing::write_image_file(paths_.install_dir / "Quelby Host.exe", kit_->signed_image("#!/bin/sh\n", version));
  }

  ReleaseSource source() {
    ReleaseSource source;
    source.service_url = coordinator_->front->base_url();
    source.storage_host = "localhost";
    source.public_key = coordinator_->minisign.public_key_line();
    source.ca_file = coordinator_->ca_file;
    source.windows_build = [] { return std::optional<std::uint32_t>(22631); };
    source.installed_program = [this](const service::HostPaths&) -> std::expected<fs::path, std::string> {
      return runner_program_;
    };
    return source;
  }

  void answer_manifest(ScriptedResponse response) {
    coordinator_->server.set_handler("GET", test::manifest_route, [response](const auto&) { return response; });
  }

  std::string signature_of(const std::string& bytes) {
    return quelby::testing::base64_standard(coordinator_->minisign.sign(bytes));
  }

  // The two answers of the coordinator: the offered release and the rollback copy.
  void offer(const std::string& target, const std::string& setup, const std::string& previous,
             const std::string& rollback) {
    const std::string base = coordinator_->front->base_url();
    coordinator_->server.set_handler("GET", test::manifest_route, [=, this](const auto& request) {
      const bool pinned = request.target.find("&version=") != std::string::npos;
      nlohmann::json manifest = {
          {"version", pinned ? previous : target},
          {"platforms",
           {{"windows-x86_64",
             {{"url", base + (pinned ? rollback_route : setup_route)},
              {"signature", signature_of(pinned ? rollback : setup)}}}}}};
      return ScriptedResponse::json(200, manifest.dump());
    });
    coordinator_->server.set_default("GET", setup_route, ScriptedResponse::blob(setup));
    coordinator_->server.set_default("GET", rollback_route, ScriptedResponse::blob(rollback));
  }

  void offer_good(const std::string& target = "0.2.558") {
    offer(target, kit_->signed_image(sleepy_installer(), target), "0.2.557",
          kit_->signed_image(sleepy_installer(), "0.2.557"));
  }

  records::update_schedule::Request request(std::uint64_t now, bool drain = false) {
    return {.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = scheduled_at, .install_at = now - 60,
            .window_end_at = now + 3600, .drain = drain};
  }

  // The passes' lock, as the service's pass holds it around the release job.
  const UpdatePassLock& passes() {
    if (!passes_) {
      EXPECT_TRUE(service::secure_system_dir(updater_folder(paths_)));
      auto held = take_update_pass_lock(updater_folder(paths_));
      EXPECT_TRUE(held) << held.error().text();
      passes_.emplace(std::move(*held));
    }
    return *passes_;
  }
  std::vector<fs::path> run_folders() {
    std::vector<fs::path> out;
    // The passes' lock stays beside them; it is no run's.
    for (const auto& entry : fs::directory_iterator(updater_folder(paths_)))
      if (entry.path().filename() != update_pass_lock_name) out.push_back(entry.path());
    return out;
  }

  service::HostPaths paths_;
  std::unique_ptr<quelby::testing::SignedImageKit> kit_;
  std::unique_ptr<test::FakeUpdateCoordinator> coordinator_;
  fs::path runner_program_;
  std::optional<UpdatePassLock> passes_;
};

TEST_F(WindowsUpdateTest, JobFetchesProvesPlansAndStartsTheRunnerDetached) {
  // The runner stand-in notes its arguments and environment, then stays a while.
  runner_program_ = root() / "runner.sh";
  // Only shell built-ins: the runner's PATH is the service's, which names Windows folders.
  spit(runner_program_,
       "#!/bin/sh\n{ echo \"$@\"; echo \"QUELBY_MACHINE_ROOT=$QUELBY_MACHINE_ROOT\"; echo \"TEMP=$TEMP\"; } "
       "> \"$TEMP/../ran.part\"\necho done > \"$TEMP/../ran\"\n");
  fs::permissions(runner_program_, fs::perms::owner_all);
  offer_good();
  const auto now = unix_now();
  auto started = run_requested_update(source(), windows_owner_sid, "0.2.557", paths_, request(now, true), nullptr, passes());
  ASSERT_TRUE(started) << started.error();

  auto folders = run_folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string run = folders[0].filename().string();
  EXPECT_TRUE(is_run_id(run));
  auto plan = read_update_plan(folders[0]);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->previous, "0.2.557");
  EXPECT_EQ(plan->target, "0.2.558");
  EXPECT_EQ(plan->owner_sid, windows_owner_sid);
  EXPECT_EQ(plan->request, scheduled_at);
  EXPECT_TRUE(plan->drain);
  EXPECT_TRUE(check_installer(folders[0] / "setup.exe", plan->setup_sha256, "0.2.558"));
  EXPECT_TRUE(check_installer(folders[0] / "rollback.exe", plan->rollback_sha256, "0.2.557"));
  auto state = read_update_state(paths_.state_dir);
  EXPECT_EQ(state.phase, "starting");
  EXPECT_EQ(state.run, run);

  const fs::path marker = folders[0] / "ran";
  quelby::testing::eventually([&] { return fs::exists(marker); });
  const std::string ran = slurp(folders[0] / "ran.part");
  EXPECT_EQ(ran.substr(0, ran.find('\n')), "--apply-update " + run);
  EXPECT_NE(ran.find("QUELBY_MACHINE_ROOT=" + root().string()), std::string::npos);
  EXPECT_NE(ran.find("TEMP=" + (folders[0] / "tmp").string()), std::string::npos);

  // Both queries carried the build number; the second pinned the installed version.
  auto requests = coordinator_->server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, std::string(test::manifest_route) + "?target=windows&current_version=0.2.557");
  EXPECT_EQ(requests[1].target,
            std::string(test::manifest_route) + "?target=windows&current_version=0.2.557&version=0.2.557");
  EXPECT_EQ(requests[0].header("X-Quelby-OS-Version"), "10.0.22631");
}

// The runner's copy on a full disk: the log names the disk's own cause, no partial copy stays,
// and no run is noted as starting.
TEST_F(WindowsUpdateTest, ARunnerCopyOnAFullDiskSaysSoAndLeavesNoCopy) {
  runner_program_ = root() / "runner.sh";
  spit(runner_program_, "#!/bin/sh\n# " + std::string(200000, 'x') + "\n");
  fs::permissions(runner_program_, fs::perms::owner_all);
  offer_good();
  const fs::path log_path = root() / "job.log";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  std::expected<void, std::string> ended;
  {
    // From the copy's first block on, the disk is full.
    quelby::testing::FileFaultScope fault({.nth = 1,
                                           .text = std::string(runner_file_name),
                                           .sticky = true,
                                           .kind = quelby::testing::FileStepKind::write});
    ended = run_requested_update(source(), windows_owner_sid, "0.2.557", paths_, request(unix_now()), log, passes());
  }
  std::fclose(log);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "runner");
  const std::string logged = slurp(log_path);
  EXPECT_NE(logged.find("couldn't copy the update runner: There is not enough space on the disk. (os error 112)"),
            std::string::npos)
      << logged;
  auto folders = run_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_FALSE(fs::exists(folders[0] / std::string(runner_file_name)));
  EXPECT_NE(read_update_state(paths_.state_dir).phase, "starting");
}

// A runner that cannot be started while the state cannot be set back to idle: the job ends with
// "runner", the log names the state's own cause, and the state still names the run. Its runner's
// copy went before the state was written, so the next start meets a run without a runner and closes
// it, never resumes it to install what the owner is told had failed.
TEST_F(WindowsUpdateTest, AnIdleStateThatCannotBeWrittenAfterARunnerThatDidNotStartIsSaid) {
  // No interpreter line and no executable format: the start fails at its exec.
  runner_program_ = root() / "runner.bin";
  spit(runner_program_, std::string(64, '\x01'));
  fs::permissions(runner_program_, fs::perms::owner_all);
  offer_good();
  const fs::path log_path = root() / "job.log";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  const fs::path state_file = update_state_path(paths_.state_dir);
  // The state's steps in a job like it: its first rename is the "starting" write, what follows the
  // "idle" one.
  std::expected<void, std::string> ended;
  const auto steps = quelby::testing::count_file_steps(
      state_file.string(), [&] { ended = run_requested_update(source(), windows_owner_sid, "0.2.557", paths_, request(unix_now()), nullptr, passes()); });
  ASSERT_FALSE(ended);
  ASSERT_EQ(ended.error(), "runner");
  ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle") << "without a fault the state is set back";
  const int starting_rename = quelby::testing::first_step_of_kind(steps, quelby::testing::FileStepKind::rename);
  ASSERT_GT(starting_rename, 0);
  ASSERT_GT(static_cast<int>(steps.size()), starting_rename) << "the idle write makes steps of its own";
  {
    quelby::testing::FileFaultScope fault(
        {.nth = starting_rename + 1, .text = state_file.string(), .error = EIO, .sticky = true});
    ended = run_requested_update(source(), windows_owner_sid, "0.2.557", paths_, request(unix_now()), log, passes());
  }
  std::fclose(log);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "runner");
  const std::string logged = slurp(log_path);
  EXPECT_NE(logged.find(": couldn't note the update state as idle: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("(os error"), std::string::npos) << logged;
  const auto state = read_update_state(paths_.state_dir);
  EXPECT_EQ(state.phase, "starting");
  EXPECT_NE(logged.find("update " + state.run + ": couldn't note"), std::string::npos) << logged;
  EXPECT_TRUE(quelby::testing::temporaries_left(state_file.parent_path().string()).empty());
  EXPECT_FALSE(fs::exists(run_folder(paths_, state.run) / std::string(runner_file_name)));

  // The service stopped before its pass told the owner the runner failed (the job alone ran here):
  // the next start tells it from the plan the folder kept before it closes the run. A result the
  // disk refuses keeps the run open for a later start.
  const fs::path results = update_results_folder(paths_.state_dir);
  const fs::path told = results / (std::string(windows_owner_sid) + ".json");
  fs::create_directories(results);
  const fs::path next_log_path = root() / "next-start.log";
  for (const bool disk_full : {true, false}) {
    SCOPED_TRACE(disk_full ? "the result refused" : "the result stored");
    std::FILE* next_log = std::fopen(next_log_path.c_str(), "w");
    ASSERT_NE(next_log, nullptr);
    {
      std::optional<quelby::testing::FileFaultScope> fault;
      if (disk_full) fault.emplace(quelby::testing::FileFault{.nth = 1, .text = (results / windows_owner_sid).string(), .sticky = true});
      finish_interrupted_update_holding(paths_, next_log, passes());
    }
    std::fclose(next_log);
    const std::string next = slurp(next_log_path);
    EXPECT_EQ(next.find("finishing update"), std::string::npos) << next;
    EXPECT_NE(next.find("update " + state.run + " was in flight but its folder is gone"), std::string::npos) << next;
    const auto closed = read_update_state(paths_.state_dir);
    if (disk_full) {
      EXPECT_EQ(closed.phase, "starting");
      EXPECT_EQ(closed.run, state.run);
      EXPECT_NE(next.find("the result isn't stored; the run stays open"), std::string::npos) << next;
      continue;
    }
    EXPECT_EQ(closed.phase, "idle");
    EXPECT_EQ(closed.resumes, 0u);
    auto result = records::parse_timer_result(slurp(told));
    ASSERT_TRUE(result) << slurp(told);
    EXPECT_EQ(result->request, scheduled_at);
    EXPECT_EQ(result->outcome, "failed");
    EXPECT_EQ(result->reason, "runner");
  }

  // An earlier run of the same request gave way to a busy host, and its owner was told so: that
  // tells this run's end no more than none would. The runner that never started is told all the same.
  ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", state.run, 0));
  ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid, waiting_result(scheduled_at, "vm_busy", "0.2.557", 0),
                                   "0.2.558", nullptr));
  finish_interrupted_update_holding(paths_, nullptr, passes());
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  auto result = records::parse_timer_result(slurp(told));
  ASSERT_TRUE(result) << slurp(told);
  EXPECT_EQ(result->request, scheduled_at);
  EXPECT_EQ(result->outcome, "failed") << slurp(told);
  EXPECT_EQ(result->reason, "runner");
}

// The drain note lies in the state folder the environment names: a device, a FIFO or a socket at
// its name is not the note, and clearing it says so naming it and leaves the node. Before, it was
// unlinked like the note.
TEST_F(WindowsUpdateTest, ClearingTheDrainNoteNeverRemovesADeviceAFifoOrASocket) {
  const fs::path state = root() / "drain-state";
  const fs::path note = update_drain_path(state);
  fs::create_directories(note.parent_path());
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    fs::remove(note);
    if (!quelby::testing::make_special_file(kind, note)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(note);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    clear_drain_note(state, log);
    std::fflush(log);
    std::rewind(log);
    std::string said;
    for (int c; (c = std::fgetc(log)) != EOF;) said.push_back(static_cast<char>(c));
    std::fclose(log);
    EXPECT_NE(said.find("couldn't remove the drain note " + note.string()), std::string::npos) << said;
    quelby::testing::expect_node_stays(note, before);
  }
}

TEST_F(WindowsUpdateTest, JobLabels) {
  const std::string good_setup = kit_->signed_image(sleepy_installer(), "0.2.558");
  const std::string good_rollback = kit_->signed_image(sleepy_installer(), "0.2.557");
  std::string tampered = good_setup;
  tampered[tampered.size() / 2] ^= 1;
  const std::string base = coordinator_->front->base_url();
  const std::string other_host = "https://localhost:" + base.substr(base.rfind(':') + 1);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string label;
  };
  auto redirect_to = [](std::string location) {
    return ScriptedResponse::status_only(302).with_header("Location", std::move(location));
  };
  std::vector<Case> cases = {
      {"same version offered", [&] { offer("0.2.557", good_rollback, "0.2.557", good_rollback); }, "up_to_date"},
      {"no windows entry",
       [&] {
         answer_manifest(
                                          ScriptedResponse::json(200, R"({"version":"0.2.558","platforms":{}})"));
       },
       "up_to_date"},
      {"manifest over 1 MiB",
       [&] {
         answer_manifest(
                                          ScriptedResponse::json(200, std::string((1 << 20) + 1, ' ')));
       },
       "check"},
      {"manifest answers 500",
       [&] { answer_manifest(ScriptedResponse::status_only(500)); },
       "check"},
      {"rollback copy in another form", [&] { offer("0.2.558", good_setup, "0.2.0557", good_rollback); },
       "rollback_copy"},
      {"tampered installer",
       [&] {
         offer("0.2.558", good_setup, "0.2.557", good_rollback);
         coordinator_->server.set_default("GET", setup_route, ScriptedResponse::blob(tampered));
       },
       "signature"},
      {"truncated installer",
       [&] {
         offer("0.2.558", good_setup, "0.2.557", good_rollback);
         coordinator_->server.set_default("GET", setup_route,
                                          ScriptedResponse::blob(good_setup.substr(0, good_setup.size() - 100)));
       },
       "signature"},
      {"no MZ", [&] { offer("0.2.558", "ZZ" + good_setup.substr(2), "0.2.557", good_rollback); }, "signature"},
      {"foreign signer",
       [&] { offer("0.2.558", kit_->foreign_signed_image(sleepy_installer(), "0.2.558"), "0.2.557", good_rollback); },
       "authenticode"},
      {"previous version inside setup", [&] { offer("0.2.558", good_rollback, "0.2.557", good_rollback); },
       "version_mismatch"},
      {"rollback answers 404",
       [&] {
         offer_good();
         coordinator_->server.set_default("GET", rollback_route, ScriptedResponse::status_only(404));
       },
       "rollback_copy"},
      {"redirect to http",
       [&] {
         offer_good();
         coordinator_->server.set_default("GET", setup_route, redirect_to("http://127.0.0.1:1/setup.exe"));
       },
       "download"},
      {"redirect to a foreign host",
       [&] {
         offer_good();
         coordinator_->server.set_default("GET", setup_route,
                                          redirect_to("https://example.invalid/setup.exe"));
       },
       "download"},
      {"storage host through a redirect",
       [&] {
         offer("0.2.558", good_setup, "0.2.557", good_rollback);
         coordinator_->server.set_default("GET", setup_route, redirect_to(other_host + "/storage/setup.exe"));
         coordinator_->server.set_default("GET", "/storage/setup.exe", ScriptedResponse::blob(good_setup));
       },
       "runner"},
      {"fifth redirect",
       [&] {
         offer("0.2.558", good_setup, "0.2.557", good_rollback);
         coordinator_->server.set_default("GET", setup_route, redirect_to(other_host + "/r1"));
         coordinator_->server.set_default("GET", "/r1", redirect_to(other_host + "/r2"));
         coordinator_->server.set_default("GET", "/r2", redirect_to(other_host + "/r3"));
         coordinator_->server.set_default("GET", "/r3", redirect_to(other_host + "/r4"));
         coordinator_->server.set_default("GET", "/r4", redirect_to(other_host + "/r5"));
         coordinator_->server.set_default("GET", "/r5", ScriptedResponse::blob(good_setup));
       },
       "download"},
      {"stalled download",
       [&] {
         offer_good();
         coordinator_->server.set_default("GET", setup_route, ScriptedResponse::silent());
       },
       "download"},
      {"declared over the limit",
       [&] {
         offer_good();
         coordinator_->server.set_default(
             "GET", setup_route, ScriptedResponse::blob(good_setup + std::string(4096, '\0')));
       },
       "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_->server.clear_requests();
    c.arrange();
    ReleaseSource limited = source();
    // Only the stalled download is given a short room, which is what it tests; every other one is
    // given the program's own, so that a loaded machine's slow download is not read as a stall.
    if (std::string_view(c.name) == "stalled download") limited.total_limit = std::chrono::seconds(2);
    limited.download_limit = good_setup.size() + 1024;
    // No program to copy: a job that gets that far ends with "runner".
    limited.installed_program = [](const service::HostPaths&) -> std::expected<fs::path, std::string> {
      return std::unexpected(std::string("not installed"));
    };
    const auto now = unix_now();
    auto ended = run_requested_update(limited, windows_owner_sid, "0.2.557", paths_, request(now), nullptr, passes());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.label);
    coordinator_->server.set_default("GET", setup_route, ScriptedResponse::blob(good_setup));
  }
}

TEST_F(WindowsUpdateTest, BusyHostEndsTheJobWithItsLabel) {
  offer_good();
  quelby::testing::write_update_inhibit(update_inhibit_path(paths_.state_dir), {"agent_turn"}, 0);
  auto ended = run_requested_update(source(), windows_owner_sid, "0.2.557", paths_, request(unix_now()), nullptr, passes());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "busy:agent_busy");
  EXPECT_EQ(busy_label("gpu_in_use"), "busy:vm_busy");
  EXPECT_EQ(busy_label("cell_migration"), "busy:cell_migration");
}

TEST_F(WindowsUpdateTest, RedirectPolicy) {
  ReleaseSource s = source();
  s.service_url = "https://api.quelby.example";
  s.storage_host = "downloads.quelby.example";
  EXPECT_TRUE(download_redirect_policy(s, "https://downloads.quelby.example/x", 1));
  EXPECT_TRUE(download_redirect_policy(s, "https://api.quelby.example/x", 4));
  EXPECT_FALSE(download_redirect_policy(s, "https://api.quelby.example/x", 5));
  EXPECT_FALSE(download_redirect_policy(s, "http://downloads.quelby.example/x", 1));
  EXPECT_FALSE(download_redirect_policy(s, "https://evil.example/x", 1));
  EXPECT_FALSE(download_redirect_policy(s, "not a url", 1));
}

// ---- the pass -----------------------------------------------------------------------------------

class UpdatePassTest : public WindowsUpdateTest {
 protected:
  // The kill walks' passes ask the fake update coordinator the fixture starts before the body; it
  // pauses for each fork and serves the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  void SetUp() override {
    WindowsUpdateTest::SetUp();
    spit(paths_.state_dir / "host_daemon.json", std::string(R"({"desktop_owner_sid":")") + windows_owner_sid + "\"}");
    context_.paths = paths_;
    context_.source = source();
    context_.now = [this] { return now_; };
  }
  // No updater folder, no result and no status: a pass's first look, as on a fresh machine.
  void clear_update_folders() {
    fs::remove_all(updater_folder(paths_));
    fs::remove_all(update_results_folder(paths_.state_dir));
    fs::remove(update_status_path(paths_.state_dir));
  }
  void write_request(const records::update_schedule::Request& request) {
    fs::create_directories(update_requests_folder(paths_.state_dir));
    spit(update_requests_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"),
         records::update_request_to_json(request));
  }
  std::string result_text() {
    return slurp(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"));
  }

  UpdatePassContext context_;
  std::uint64_t now_ = 1'700'000'000;
};

TEST_F(UpdatePassTest, RequestRefusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string notice;
  };
  const auto good = records::update_request_to_json(
      {.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = scheduled_at, .install_at = now_,
       .window_end_at = now_ + 3600});
  std::vector<Case> cases = {
      {"too large", [&](const fs::path& p) { spit(p, good + std::string(4097 - good.size(), ' ')); },
       "ignoring the request: it isn't a small plain file with one name"},
      {"second name",
       [&](const fs::path& p) {
         spit(p, good);
         fs::create_hard_link(p, p.parent_path() / "other.json");
       },
       "ignoring the request: it isn't a small plain file with one name"},
      {"a link",
       [&](const fs::path& p) {
         spit(p.parent_path() / "target.json", good);
         fs::create_symlink(p.parent_path() / "target.json", p);
       },
       "ignoring the request: it isn't a small plain file with one name"},
      {"made by another account",
       [&](const fs::path& p) {
         spit(p, good);
         ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0);
       },
       "ignoring the request: " + platform::sid_for_uid(4321) + " made it, not the Host's owner " + windows_owner_sid},
      {"extra member",
       [&](const fs::path& p) { spit(p, good.substr(0, good.size() - 1) + ",\"note\":1}"); }, ""},
      {"schema 2",
       [&](const fs::path& p) {
         auto text = good;
         text.replace(text.find("\"schema\":1"), 10, "\"schema\":2");
         spit(p, text);
       },
       "ignoring the request for 0.2.558: its version or window isn't one it takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(update_requests_folder(paths_.state_dir));
    fs::create_directories(update_requests_folder(paths_.state_dir));
    spit(update_drain_path(paths_.state_dir), "{}");
    c.arrange(update_requests_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"));
    auto end = run_update_pass(context_);
    EXPECT_EQ(end.kind, PassEnd::Kind::notice);
    if (c.notice.empty()) {
      EXPECT_TRUE(end.text.starts_with("ignoring the request: it isn't one: ")) << end.text;
    } else {
      EXPECT_EQ(end.text, c.notice);
    }
    EXPECT_FALSE(fs::exists(update_drain_path(paths_.state_dir)));
  }
}

// A request that could not be looked at (a failing disk) is neither gone nor ignored: the pass says
// the cause and the drain it asked for stays noted for the next pass.
TEST_F(UpdatePassTest, ARequestThatCannotBeLookedAtKeepsItsDrain) {
  write_request({.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = scheduled_at, .install_at = now_,
                 .window_end_at = now_ + 3600, .drain = true});
  spit(update_drain_path(paths_.state_dir), "{}");
  const fs::path request = update_requests_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json");
  PassEnd end;
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = request.string() + "$", .error = EIO, .sticky = true, .looks = true});
    end = run_update_pass(context_);
  }
  EXPECT_EQ(end.kind, PassEnd::Kind::error) << end.text;
  EXPECT_NE(end.text.find(platform::os_error_from_errno(EIO).text()), std::string::npos) << end.text;
  EXPECT_EQ(slurp(update_drain_path(paths_.state_dir)), "{}");
}

TEST_F(UpdatePassTest, OwnerFolderAndWindowOutcomes) {
  spit(paths_.state_dir / "host_daemon.json", R"({"desktop_owner_sid":"S-1-5"})");
  EXPECT_EQ(run_update_pass(context_).text, "no Host owner is recorded yet (desktop_owner_sid): no requests to look at");
  spit(paths_.state_dir / "host_daemon.json", std::string(R"({"desktop_owner_sid":")") + windows_owner_sid + "\"}");

  // A planted link in place of the requests folder goes aside.
  fs::create_directories(update_folder(paths_.state_dir));
  fs::create_directory(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", update_requests_folder(paths_.state_dir));
  auto planted = run_update_pass(context_);
  EXPECT_EQ(planted.kind, PassEnd::Kind::quiet) << planted.text;
  EXPECT_FALSE(fs::is_symlink(update_requests_folder(paths_.state_dir)));
  EXPECT_TRUE(fs::is_directory(update_requests_folder(paths_.state_dir)));
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));

  records::update_schedule::Request r{.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = scheduled_at,
                                      .install_at = now_ + 1, .window_end_at = now_ + 3600};
  write_request(r);
  auto end = run_update_pass(context_);
  EXPECT_EQ(end.text, "the request for 0.2.558 waits for its window, which opens at " + std::to_string(now_ + 1));
  EXPECT_EQ(slurp(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".seen.json")),
            "{\n  \"request\": 1700000000\n}");

  now_ = r.window_end_at;
  EXPECT_EQ(run_update_pass(context_).text,
            "the request for 0.2.558 wasn't installed: its window ended at " + std::to_string(r.window_end_at));

  // In the window and busy, with a drain asked for.
  now_ = r.install_at;
  r.drain = true;
  write_request(r);
  quelby::testing::write_update_inhibit(update_inhibit_path(paths_.state_dir), {"secure_access_session"}, 0);
  EXPECT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
  EXPECT_NE(result_text().find("\"outcome\": \"waiting\""), std::string::npos);
  EXPECT_NE(result_text().find("\"reason\": \"secure_access_session\""), std::string::npos);
  EXPECT_EQ(slurp(update_drain_path(paths_.state_dir)),
            "{\n  \"until\": " + std::to_string(r.window_end_at) + ",\n  \"updated_at\": " + std::to_string(now_) + "\n}");

  // The requested version installed meanwhile: installed, and the request is final.
  install_version("0.2.558");
  EXPECT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
  EXPECT_NE(result_text().find("\"outcome\": \"installed\""), std::string::npos);
  EXPECT_FALSE(fs::exists(update_drain_path(paths_.state_dir)));
}

TEST_F(UpdatePassTest, InstallDecisionRunsTheJobAndItsAnswerBecomesTheResult) {
  now_ = unix_now();
  records::update_schedule::Request r{.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = scheduled_at,
                                      .install_at = now_ - 10, .window_end_at = now_ + 3600};
  write_request(r);
  answer_manifest(ScriptedResponse::status_only(503));
  EXPECT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
  EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos);
  EXPECT_NE(result_text().find("\"reason\": \"check\""), std::string::npos);
  // Final now: the next pass leaves it alone and asks nobody.
  coordinator_->server.clear_requests();
  EXPECT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
  EXPECT_EQ(coordinator_->server.request_count(), 0u);
}

TEST_F(UpdatePassTest, FinishedRunFoldersGoOnlyWhenFree) {
  const fs::path free_run = run_folder(paths_, std::string(32, 'a'));
  const fs::path held_run = run_folder(paths_, std::string(32, 'b'));
  const fs::path upper = run_folder(paths_, std::string(32, 'A'));
  for (const auto& folder : {free_run, held_run, upper}) fs::create_directories(folder / "tmp");
  // A link inside a finished folder is removed itself, never followed.
  spit(root() / "keep.txt", "keep");
  fs::create_symlink(root() / "keep.txt", free_run / "tmp" / "link");
  auto lock = take_run_lock(held_run);
  ASSERT_TRUE(lock);
  run_update_pass(context_);
  EXPECT_FALSE(fs::exists(free_run));
  EXPECT_TRUE(fs::exists(held_run));
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_EQ(slurp(root() / "keep.txt"), "keep");
}

// A run told to its owner whose folder cannot be deleted (its plan's unlink fails): the folder went
// aside whole, so a later pass over an unreadable state finds no run to tell as interrupted, and
// the owner's newer result stays.
TEST_F(UpdatePassTest, ATellsRunWhoseFolderCannotBeDeletedNeverReplacesANewerResult) {
  const std::string run(32, 'd');
  const fs::path folder = run_folder(paths_, run);
  fs::create_directories(folder / "tmp");
  const records::Plan plan{.schema = 1, .run = run, .request = scheduled_at, .window_end_at = now_ + 3600,
                           .owner_sid = windows_owner_sid, .previous = "0.2.557", .target = "0.2.558",
                           .setup_sha256 = std::string(64, '1'), .rollback_sha256 = std::string(64, '2'),
                           .drain = false};
  ASSERT_TRUE(write_update_plan(folder / "plan.json", plan));
  spit(folder / std::string(runner_file_name), "MZ runner");
  ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                   failed_result(scheduled_at, "check_failed", "verify", "0.2.557"), "0.2.558", nullptr));
  ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "/plan.json", .error = EIO, .sticky = true, .removals = true});
    run_update_pass(context_);
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(fs::exists(folder));
  const std::uint64_t later = scheduled_at + 86400;
  ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                   failed_result(later, "check_failed", "check", "0.2.557"), "0.2.558", nullptr));
  const std::string newer = result_text();
  spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
  run_update_pass(context_);
  EXPECT_EQ(result_text(), newer);
  EXPECT_EQ(result_text().find("interrupted"), std::string::npos) << result_text();
  // With the state readable again, what the removal left aside goes.
  run_update_pass(context_);
  EXPECT_TRUE(run_folders().empty());
}

// The owner's result file read torn and kept by a second name: a later request's result saved there
// by another writer before the copy is kept, or between the copy and the write, is never replaced by
// this older one; the torn bytes stay kept.
TEST_F(UpdatePassTest, ALaterResultSavedWhileATornOneIsReplacedStays) {
  const fs::path file = update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json");
  const std::uint64_t later = scheduled_at + 86400;
  ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                   failed_result(later, "check_failed", "check", "0.2.557"), "0.2.558", nullptr));
  const std::string newer = result_text();
  const std::string torn = newer.substr(0, newer.size() / 2);
  auto save_newer = [&] { EXPECT_TRUE(platform::write_file_atomic(file, newer)); };
  struct Window {
    std::string what;
    quelby::testing::FileFault at;
  };
  const std::vector<Window> windows{
      {"before the copy is kept",
       {.nth = 1, .text = file.filename().string() + ".torn", .at_step = save_newer,
        .kind = quelby::testing::FileStepKind::rename}},
      {"between the copy and the write",
       {.nth = 2, .text = file.filename().string() + "$", .at_step = save_newer,
        .kind = quelby::testing::FileStepKind::rename}},
  };
  for (const auto& window : windows) {
    SCOPED_TRACE(window.what);
    for (const auto& entry : fs::directory_iterator(file.parent_path())) fs::remove(entry.path());
    ASSERT_TRUE(platform::write_file_atomic(file, torn));
    bool recorded = false;
    {
      quelby::testing::FileFaultScope saved_meanwhile(window.at);
      recorded = record_update_result(paths_.state_dir, windows_owner_sid,
                                      failed_result(scheduled_at, "check_failed", "verify", "0.2.557"), "0.2.558", nullptr);
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(result_text(), newer) << "the later result saved meanwhile was written over";
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".torn")) {
        EXPECT_EQ(slurp(entry.path()), torn) << entry.path();
      }
    }
  }
}

// A later request's result saved by another writer between the read of the owner's result file
// and this older one's write (over an earlier result that was read, or where none was) is never
// replaced by it: read again, it tells the later request, and this result is left for it.
TEST_F(UpdatePassTest, ALaterResultSavedBetweenTheReadAndTheWriteStays) {
  const fs::path file = update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json");
  ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                   failed_result(scheduled_at + 86400, "check_failed", "check", "0.2.557"), "0.2.558",
                                   nullptr));
  const std::string newer = result_text();
  auto save_newer = [&] { EXPECT_TRUE(platform::write_file_atomic(file, newer)); };
  for (const bool earlier_read : {true, false}) {
    SCOPED_TRACE(earlier_read ? "an earlier result read" : "no result read");
    for (const auto& entry : fs::directory_iterator(file.parent_path())) fs::remove(entry.path());
    if (earlier_read) {
      ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                       failed_result(scheduled_at - 86400, "check_failed", "check", "0.2.557"),
                                       "0.2.558", nullptr));
    }
    bool recorded = false;
    {
      // At the first file the write creates (the new result's temporary).
      quelby::testing::FileFaultScope saved_meanwhile({.nth = 1, .text = std::string(windows_owner_sid) + ".tmp-",
                                                       .at_step = save_newer,
                                                       .kind = quelby::testing::FileStepKind::open});
      recorded = record_update_result(paths_.state_dir, windows_owner_sid,
                                      failed_result(scheduled_at, "check_failed", "verify", "0.2.557"), "0.2.558", nullptr);
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(result_text(), newer) << "the later result saved meanwhile was written over";
    for (const auto& entry : fs::directory_iterator(file.parent_path())) EXPECT_EQ(entry.path(), file) << "left beside it";
  }
}

// A walk over the removals of a pass that finds a told run's folder: each failed once (EIO) and
// the pass killed at each. A newer result the owner got since is never replaced by the told run's,
// even with the state unreadable, and once the disk lets it nothing of the run's folder is left.
TEST_F(UpdatePassTest, EachRemovalOfATellsRunFailedOrKilledNeverReplacesANewerResult) {
  const std::string run(32, 'd');
  const fs::path folder = run_folder(paths_, run);
  auto arrange = [&] {
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder / "tmp");
    spit(folder / "tmp" / "installer-left.tmp", "temp");
    const records::Plan plan{.schema = 1, .run = run, .request = scheduled_at, .window_end_at = now_ + 3600,
                             .owner_sid = windows_owner_sid, .previous = "0.2.557", .target = "0.2.558",
                             .setup_sha256 = std::string(64, '1'), .rollback_sha256 = std::string(64, '2'),
                             .drain = false};
    ASSERT_TRUE(write_update_plan(folder / "plan.json", plan));
    spit(folder / std::string(runner_file_name), "MZ runner");
    ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                     failed_result(scheduled_at, "check_failed", "verify", "0.2.557"), "0.2.558",
                                     nullptr));
    ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
  };
  const std::string text = folder.parent_path().string();
  arrange();
  const auto removals = quelby::testing::count_file_removals(text, [&] { run_update_pass(context_); });
  ASSERT_GE(removals.size(), 3u);
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    SCOPED_TRACE(what);
    arrange();
    if (kill) {
      EXPECT_TRUE(quelby::testing::run_killed_at_removal(nth, text, [&] { quelby::testing::tell_run_through_text("a pass that ended saying \"" + run_update_pass(context_).text + "\""); }));
    } else {
      quelby::testing::FileFaultScope fault({.nth = nth, .text = text, .error = EIO, .removals = true});
      run_update_pass(context_);
    }
    const std::uint64_t later = scheduled_at + 86400;
    ASSERT_TRUE(record_update_result(paths_.state_dir, windows_owner_sid,
                                     failed_result(later, "check_failed", "check", "0.2.557"), "0.2.558", nullptr));
    const std::string newer = result_text();
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    run_update_pass(context_);
    EXPECT_EQ(result_text(), newer);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
    run_update_pass(context_);
    EXPECT_EQ(result_text(), newer);
    EXPECT_TRUE(run_folders().empty());
  }
}

// A run folder with the plan of a run to the owner (no result kept yet), the state left idle.
void place_run(const fs::path& folder, std::uint64_t window_end_at) {
  fs::create_directories(folder / "tmp");
  const records::Plan plan{.schema = 1, .run = folder.filename().string(), .request = scheduled_at,
                           .window_end_at = window_end_at, .owner_sid = windows_owner_sid, .previous = "0.2.557",
                           .target = "0.2.558", .setup_sha256 = std::string(64, '1'),
                           .rollback_sha256 = std::string(64, '2'), .drain = false};
  ASSERT_TRUE(write_update_plan(folder / "plan.json", plan));
  spit(folder / std::string(runner_file_name), "MZ runner");
}

// A result a run kept for its owner that cannot be looked at or read is never dropped with its
// folder: after each such pass it is told or still kept, and the pass after it, with the disk
// answering, tells it and removes the folder.
TEST_F(UpdatePassTest, AResultARunKeptThatCannotBeLookedAtOrReadIsNeverDropped) {
  const fs::path folder = run_folder(paths_, std::string(32, 'e'));
  const fs::path kept = folder / std::string(kept_result_file);
  const std::string result = serialize_update_result(failed_result(scheduled_at, "rolled_back", "health", "0.2.557"));
  struct Case {
    bool reads;
    int error;
  };
  std::vector<Case> cases{{true, EIO}};
  for (int error : quelby::testing::look_failure_causes) cases.push_back({false, error});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reads ? "a read" : "a look") + " failing with " + std::to_string(c.error));
    fs::remove_all(folder.parent_path());
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"));
    place_run(folder, now_ + 3600);
    spit(kept, result);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = kept.string() + "$", .error = c.error, .sticky = true, .reads = c.reads, .looks = !c.reads});
      run_update_pass(context_);
    }
    const bool told = result_text().find("rolled_back") != std::string::npos;
    EXPECT_TRUE(told || (fs::exists(kept) && slurp(kept) == result)) << "the kept result was dropped";
    run_update_pass(context_);
    EXPECT_NE(result_text().find("rolled_back"), std::string::npos) << result_text();
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Over a state read back unreadable, a run folder that cannot be looked at, or whose plan cannot be
// looked at or read, may be the run the state named: the state stays unreadable and nothing is told
// for it, and the next start with the disk answering tells the run as interrupted and goes idle.
TEST_F(UpdatePassTest, AnUnreadableStateOverARunThatCannotBeLookedAtIsNotNotedIdle) {
  const fs::path folder = run_folder(paths_, std::string(32, 'f'));
  const fs::path plan = folder / "plan.json";
  struct Case {
    const char* what;
    fs::path path;
    bool reads;
    int error;
  };
  std::vector<Case> cases{{"a read of its plan", plan, true, EIO}};
  for (int error : quelby::testing::look_failure_causes) {
    cases.push_back({"a look at its folder", folder, false, error});
    cases.push_back({"a look at its plan", plan, false, error});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " failing with " + std::to_string(c.error));
    fs::remove_all(folder.parent_path());
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"));
    place_run(folder, now_ + 3600);
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    ASSERT_TRUE(update_state_unreadable(paths_.state_dir));
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = c.path.string() + "$", .error = c.error, .sticky = true, .reads = c.reads, .looks = !c.reads});
      finish_runs_left_open(paths_, nullptr);
    }
    EXPECT_TRUE(update_state_unreadable(paths_.state_dir)) << "noted idle over a run it could not look at";
    EXPECT_EQ(result_text(), "");
    finish_runs_left_open(paths_, nullptr);
    EXPECT_NE(result_text().find("interrupted"), std::string::npos) << result_text();
    EXPECT_FALSE(update_state_unreadable(paths_.state_dir));
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// A run folder holding a plan the disk tore at `cut` (its first bytes kept, or all of them zero).
std::string place_torn_run(const fs::path& folder, const std::string& cut, bool zeros = false) {
  place_run(folder, 1'700'003'600);
  const std::string whole = slurp(folder / "plan.json");
  const std::string torn = zeros ? std::string(whole.size(), '\0') : whole.substr(0, whole.find(cut) + cut.size());
  spit(folder / "plan.json", torn);
  return torn;
}

fs::path torn_aside(const fs::path& folder) { return fs::path(folder.string() + ".torn"); }

// A torn plan that left no request to match the owner's file against, and one that left it.
struct TornRunCase {
  const char* what;
  std::string cut;
  bool zeros;
};
const std::vector<TornRunCase> torn_with_and_without_request{{"no request left", "", true},
                                                             {"its request left", "\"previous\"", false}};

// A run folder whose plan reads but is torn, over a state read back unreadable (the run it may have
// named) or idle: the pass tells its owner it failed with its plan unreadable (as much of the plan
// as is left names the request and owner, else the recorded owner and the update status), keeps the
// folder whole beside itself, and only then notes the state idle; a later pass leaves the kept
// folder alone.
TEST_F(UpdatePassTest, ARunWhosePlanTheDiskToreIsToldAndKeptAside) {
  const fs::path folder = run_folder(paths_, std::string(32, 'a'));
  const fs::path log_path = root() / "pass.log";
  struct Case {
    const char* what;
    std::string cut;
    bool zeros;
    bool request_left;
    bool state_torn = true;
  };
  const std::vector<Case> cases{
      {"cut after the owner", "\"previous\"", false, true},
      {"cut inside the owner", "\"owner_sid\": \"S-1", false, true},
      {"cut inside the request", "\"request\": 17", false, false},
      {"left empty", "", false, false},
      {"zero filled", "", true, false},
      // A state that reads idle does not make a torn plan a run told before.
      {"cut after the owner, over an idle state", "\"previous\"", false, true, false},
      {"zero filled, over an idle state", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_update_folders();
    const std::string torn = place_torn_run(folder, c.cut, c.zeros);
    if (c.state_torn) {
      spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    } else {
      ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
    }
    fs::remove(log_path);
    std::FILE* log = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(log, nullptr);
    context_.log = log;
    run_update_pass(context_);
    context_.log = nullptr;
    std::fclose(log);
    const std::string lines = slurp(log_path);
    ASSERT_TRUE(fs::is_directory(torn_aside(folder))) << "the torn run's folder is gone\n" << lines;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(slurp(torn_aside(folder) / "plan.json"), torn);
    EXPECT_TRUE(fs::exists(torn_aside(folder) / std::string(runner_file_name)));
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    EXPECT_NE(lines.find("its plan does not read as one"), std::string::npos) << lines;
    EXPECT_NE(lines.find("its folder is kept as " + torn_aside(folder).filename().string()), std::string::npos) << lines;
    const auto status = nlohmann::json::parse(slurp(update_status_path(paths_.state_dir)));
    EXPECT_EQ(status["reason"], "plan_unreadable");
    EXPECT_EQ(status["last_event"]["code"], "install_failed");
    if (c.request_left) {
      const auto told = records::parse_timer_result(result_text());
      ASSERT_TRUE(told) << result_text();
      EXPECT_EQ(told->request, scheduled_at);
      EXPECT_EQ(told->outcome, "failed");
      EXPECT_EQ(told->reason, "plan_unreadable");
    } else {
      // No request the owner's application could match it to: no owner's file, and the log says why.
      EXPECT_EQ(result_text(), "");
      EXPECT_NE(lines.find("its request could not be read; the update status alone tells it"), std::string::npos)
          << lines;
    }
    run_update_pass(context_);
    EXPECT_TRUE(fs::is_directory(torn_aside(folder))) << "a later pass removed the kept folder";
  }
}

// A torn run whose kept name is already taken (a folder an earlier run of that name left there, or
// a file): the run is still set aside under a free name beside it, what held the name stays as it
// was, the owner is told once over several passes, and the unreadable state is noted idle.
TEST_F(UpdatePassTest, ATornRunWhoseKeptNameIsTakenIsToldOnceAndKeptBesideIt) {
  const fs::path folder = run_folder(paths_, std::string(32, 'b'));
  for (const bool taken_by_folder : {true, false}) {
    SCOPED_TRACE(taken_by_folder ? "a folder holds the kept name" : "a file holds the kept name");
    fs::remove_all(updater_folder(paths_));
    fs::remove(update_status_path(paths_.state_dir));
    const std::string torn = place_torn_run(folder, "", true);
    if (taken_by_folder) {
      fs::create_directories(torn_aside(folder));
      spit(torn_aside(folder) / "plan.json", "earlier");
    } else {
      spit(torn_aside(folder), "earlier");
    }
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    std::vector<std::string> statuses;
    for (int pass = 0; pass < 3; ++pass) {
      run_update_pass(context_);
      statuses.push_back(slurp(update_status_path(paths_.state_dir)));
    }
    EXPECT_FALSE(fs::exists(folder)) << "the torn run was never set aside";
    EXPECT_EQ(slurp(taken_by_folder ? torn_aside(folder) / "plan.json" : torn_aside(folder)), "earlier");
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(updater_folder(paths_)))
      if (entry.is_directory() && fs::exists(entry.path() / "plan.json") && slurp(entry.path() / "plan.json") == torn)
        kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << "the torn run's folder is not kept whole once";
    EXPECT_EQ(statuses[1], statuses[0]) << "told again at a later pass";
    EXPECT_EQ(statuses[2], statuses[0]) << "told again at a later pass";
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// A torn run told but not yet set aside (the move failed, or the pass was ended between the two) is
// not told again by the pass that sets it aside: its owner is told once, also when the torn plan
// left no request to match the owner's file against.
TEST_F(UpdatePassTest, ATornRunToldBeforeItsMoveFailedIsNotToldAgain) {
  const fs::path folder = run_folder(paths_, std::string(32, 'd'));
  const auto& cases = torn_with_and_without_request;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_update_folders();
    const std::string torn = place_torn_run(folder, c.cut, c.zeros);
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = folder.string() + "$", .error = EIO, .kind = quelby::testing::FileStepKind::rename});
      run_update_pass(context_);
    }
    ASSERT_TRUE(fs::exists(folder)) << "the move that failed moved it";
    const std::string status = slurp(update_status_path(paths_.state_dir));
    const std::string result = result_text();
    ASSERT_NE(status, "") << "not told before the move";
    run_update_pass(context_);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(slurp(torn_aside(folder) / "plan.json"), torn);
    EXPECT_EQ(slurp(update_status_path(paths_.state_dir)), status) << "told again";
    EXPECT_EQ(result_text(), result) << "told again";
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// Each file step of telling a torn run and setting it aside fails once (a full disk, then a failing
// one): the torn plan stays whole under the run's name or its kept one, the state is noted idle
// only with the folder aside and the result stored, and the next pass with the disk answering
// finishes it.
TEST_F(UpdatePassTest, EachStepOfSettingATornRunAsideFailsWithoutLosingIt) {
  const fs::path folder = run_folder(paths_, std::string(32, 'b'));
  std::string torn;
  auto arrange = [&] {
    clear_update_folders();
    torn = place_torn_run(folder, "\"previous\"");
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
  };
  const std::string text = updater_folder(paths_).string() + "|" + update_folder(paths_.state_dir).string() + "/";
  arrange();
  const auto steps =
      quelby::testing::run_with_file_fault({.nth = 0, .text = text}, [&] { run_update_pass(context_); });
  // The steps walked hold the folder's move aside and its flush, and the state's write.
  auto stepped = [&](quelby::testing::FileStepKind kind, const std::string& name) {
    return std::any_of(steps.begin(), steps.end(), [&](const auto& step) {
      return step.kind == kind && step.path.find(name) != std::string::npos;
    });
  };
  using Kind = quelby::testing::FileStepKind;
  ASSERT_TRUE(stepped(Kind::rename, torn_aside(folder).string()));
  ASSERT_TRUE(stepped(Kind::sync, updater_folder(paths_).string()));
  ASSERT_TRUE(stepped(Kind::rename, update_state_path(paths_.state_dir).string()));
  ASSERT_TRUE(stepped(Kind::write, std::string(windows_owner_sid) + ".tmp-"));
  quelby::testing::FileFaultWalk walk;
  for (int error : {ENOSPC, EIO}) {
    for (std::size_t nth = 1; nth <= steps.size(); ++nth) {
      const std::string what = std::string(quelby::testing::file_step_kind_name(steps[nth - 1].kind)) + " " +
                               steps[nth - 1].path + " failing with " + std::to_string(error);
      SCOPED_TRACE(what);
      arrange();
      {
        quelby::testing::FileFaultScope fault({.nth = static_cast<int>(nth), .text = text, .error = error}, walk);
        run_update_pass(context_);
      }
      const bool here = fs::exists(folder / "plan.json") && slurp(folder / "plan.json") == torn;
      const bool aside = fs::exists(torn_aside(folder) / "plan.json") && slurp(torn_aside(folder) / "plan.json") == torn;
      EXPECT_NE(here, aside) << "the torn plan is " << (here ? "in both places" : "lost");
      const auto told = records::parse_timer_result(result_text());
      if (!update_state_unreadable(paths_.state_dir)) {
        EXPECT_TRUE(aside) << "noted idle with the run's folder not set aside";
        ASSERT_TRUE(told) << "noted idle with the result not stored";
        EXPECT_EQ(told->reason, "plan_unreadable");
      }
      run_update_pass(context_);
      EXPECT_TRUE(fs::is_directory(torn_aside(folder)));
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
      ASSERT_TRUE(records::parse_timer_result(result_text())) << result_text();
      EXPECT_EQ(records::parse_timer_result(result_text())->reason, "plan_unreadable");
    }
  }
}

// How many times a log tells `text`.
std::size_t times_told(const std::string& lines, const std::string& text) {
  std::size_t count = 0;
  for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + text.size())) ++count;
  return count;
}

// Two passes at once (the service's thread beside a second host, say) over a torn run under an
// unreadable state: one tells the owner and sets the folder aside, the other finds it aside and
// tells nothing, round after round.
TEST_F(UpdatePassTest, TwoPassesAtOnceTellATornRunOnce) {
  const fs::path folder = run_folder(paths_, std::string(32, 'e'));
  const fs::path log_path = root() / "passes.log";
  constexpr int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clear_update_folders();
    place_torn_run(folder, round % 2 == 0 ? "" : "\"previous\"", round % 2 == 0);
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    fs::remove(log_path);
    std::FILE* log = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(log, nullptr);
    quelby::testing::Gate start;
    std::vector<std::thread> passes;
    for (int n = 0; n < 2; ++n) {
      passes.emplace_back([&] {
        UpdatePassContext context = context_;
        context.log = log;
        start.pass();
        run_update_pass(context);
      });
    }
    start.open();
    for (auto& pass : passes) pass.join();
    std::fclose(log);
    const std::string lines = slurp(log_path);
    EXPECT_EQ(times_told(lines, "telling it as failed"), 1u) << lines;
    EXPECT_EQ(times_told(lines, "result: failed"), 1u) << lines;
    EXPECT_TRUE(fs::is_directory(torn_aside(folder))) << lines;
    EXPECT_FALSE(fs::exists(fs::path(torn_aside(folder).string() + ".2"))) << "set aside twice\n" << lines;
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    if (::testing::Test::HasFailure()) break;
  }
}

// The same with the second pass in another process (a second host beside the service): the lock
// is the folder's, not the process's, and the run is told once.
TEST_F(UpdatePassTest, TwoProcessesPassingAtOnceTellATornRunOnce) {
  const fs::path folder = run_folder(paths_, std::string(32, 'c'));
  const fs::path log_path = root() / "processes.log";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clear_update_folders();
    place_torn_run(folder, "", true);
    spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    fs::remove(log_path);
    std::FILE* log = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(log, nullptr);
    context_.log = log;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code_with_fakes_paused);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char mark = 0;
      while (::read(go[0], &mark, 1) < 0 && errno == EINTR) {
      }
      run_update_pass(context_);
      ::_exit(0);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    run_update_pass(context_);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    context_.log = nullptr;
    std::fclose(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string lines = slurp(log_path);
    EXPECT_EQ(times_told(lines, "telling it as failed"), 1u) << lines;
    EXPECT_EQ(times_told(lines, "result: failed"), 1u) << lines;
    EXPECT_TRUE(fs::is_directory(torn_aside(folder))) << lines;
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    if (::testing::Test::HasFailure()) break;
  }
}

// A pass that cannot have the updater folder's lock within its wait (another pass, another host,
// holds it) skips: it says so in the update log, touches nothing and reports no work done; once the
// lock is free the next pass does the work.
TEST_F(UpdatePassTest, APassThatCannotTakeTheFoldersLockSkipsAndSaysSo) {
  const fs::path folder = run_folder(paths_, std::string(32, 'f'));
  const std::string torn = place_torn_run(folder, "\"previous\"");
  spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
  const fs::path log_path = root() / "skips.log";
  std::FILE* log = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(log, nullptr);
  constexpr std::chrono::milliseconds short_wait{50};
  context_.log = log;
  context_.pass_lock_wait = short_wait;
  {
    auto other = take_update_pass_lock(updater_folder(paths_));
    ASSERT_TRUE(other) << other.error().text();
    const PassEnd end = run_update_pass(context_);
    EXPECT_EQ(end.kind, PassEnd::Kind::error);
    EXPECT_NE(end.text.find("the pass skipped: another update pass holds the updater's folder"), std::string::npos)
        << end.text;
    log_pass_end(context_, end);
    finish_interrupted_update(paths_, log, short_wait);
    finish_runs_left_open(paths_, log, short_wait);
  }
  std::fflush(log);
  const std::string lines = slurp(log_path);
  EXPECT_NE(lines.find("unattended update pass: the pass skipped: another update pass holds"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("finishing an interrupted update skipped: another update pass holds"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("finishing the update runs left open skipped: another update pass holds"), std::string::npos)
      << lines;
  EXPECT_EQ(times_told(lines, "telling it as failed"), 0u) << lines;
  EXPECT_EQ(slurp(folder / "plan.json"), torn);
  EXPECT_FALSE(fs::exists(torn_aside(folder)));
  EXPECT_TRUE(update_state_unreadable(paths_.state_dir));
  EXPECT_FALSE(fs::exists(update_status_path(paths_.state_dir)));
  EXPECT_EQ(result_text(), "");
  run_update_pass(context_);
  context_.log = nullptr;
  std::fclose(log);
  EXPECT_TRUE(fs::is_directory(torn_aside(folder)));
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  ASSERT_TRUE(records::parse_timer_result(result_text())) << result_text();
}

// The passes' lock cannot be made or opened (the disk is full, or fails): every pass skips, says the
// disk's own cause, and tells nothing; once the disk answers again the next pass does the work.
TEST_F(UpdatePassTest, APassWhoseFoldersLockCannotBeOpenedSkipsWithTheDisksCauseAndTellsNothing) {
  const std::vector<std::pair<int, std::string>> causes = {{ENOSPC, "There is not enough space on the disk."},
                                                           {EIO, "Input/output error"}};
  for (const auto& [error, said] : causes) {
    SCOPED_TRACE(said);
    const fs::path folder = run_folder(paths_, std::string(32, error == ENOSPC ? 'a' : 'b'));
    const std::string torn = place_torn_run(folder, "\"previous\"");
    const fs::path log_path = root() / ("lock-" + std::to_string(error) + ".log");
    std::FILE* log = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(log, nullptr);
    context_.log = log;
    {
      quelby::testing::FileFaultScope fault({.nth = 1,
                                             .text = std::string(update_pass_lock_name),
                                             .error = error,
                                             .sticky = true,
                                             .kind = quelby::testing::FileStepKind::open});
      const PassEnd end = run_update_pass(context_);
      EXPECT_EQ(end.kind, PassEnd::Kind::error);
      EXPECT_NE(end.text.find(said), std::string::npos) << end.text;
      log_pass_end(context_, end);
      finish_interrupted_update(paths_, log);
      finish_runs_left_open(paths_, log);
    }
    std::fflush(log);
    const std::string lines = slurp(log_path);
    EXPECT_NE(lines.find("finishing an interrupted update skipped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("finishing the update runs left open skipped"), std::string::npos) << lines;
    EXPECT_EQ(times_told(lines, said), 3u) << lines;
    EXPECT_EQ(times_told(lines, "telling it as failed"), 0u) << lines;
    EXPECT_EQ(slurp(folder / "plan.json"), torn);
    EXPECT_FALSE(fs::exists(torn_aside(folder)));
    EXPECT_EQ(result_text(), "");
    run_update_pass(context_);
    context_.log = nullptr;
    std::fclose(log);
    EXPECT_TRUE(fs::is_directory(torn_aside(folder)));
    ASSERT_TRUE(records::parse_timer_result(result_text())) << result_text();
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"));
  }
}

// A pass killed outright at each file step of telling a torn run and setting its folder aside (the
// owner's result, the status, the notes in the folder, the move, the state): the torn plan stays
// whole in exactly one place, and the next pass sets it aside and tells it once, never again over
// what the killed one told.
TEST_F(UpdatePassTest, APassKilledAtEachStepOfSettingATornRunAsideLosesNothingAndTellsOnce) {
  const fs::path folder = run_folder(paths_, std::string(32, '9'));
  const auto& cases = torn_with_and_without_request;
  const std::string text = root().string();
  for (const auto& c : cases) {
    quelby::testing::KillWalk walk;
    for (int nth = 1; nth <= 20; ++nth) {
      SCOPED_TRACE(std::string(c.what) + ", killed at rename " + std::to_string(nth));
      clear_update_folders();
      const std::string torn = place_torn_run(folder, c.cut, c.zeros);
      spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
      const bool killed = quelby::testing::run_killed_at_rename(nth, text, [&] { quelby::testing::tell_run_through_text("a pass that ended saying \"" + run_update_pass(context_).text + "\""); }, walk);
      const bool here = fs::exists(folder / "plan.json") && slurp(folder / "plan.json") == torn;
      const bool aside = fs::exists(torn_aside(folder) / "plan.json") && slurp(torn_aside(folder) / "plan.json") == torn;
      EXPECT_NE(here, aside) << "the torn plan is " << (here ? "in both places" : "lost");
      const bool status_told = fs::exists(update_status_path(paths_.state_dir));
      const std::string status = status_told ? slurp(update_status_path(paths_.state_dir)) : "";
      const std::string result = result_text();
      run_update_pass(context_);
      run_update_pass(context_);
      EXPECT_TRUE(fs::is_directory(torn_aside(folder)));
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_FALSE(fs::exists(fs::path(torn_aside(folder).string() + ".2"))) << "set aside twice";
      EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
      const auto told = nlohmann::json::parse(slurp(update_status_path(paths_.state_dir)), nullptr, false);
      EXPECT_EQ(told["reason"], "plan_unreadable");
      if (status_told) {
        EXPECT_EQ(slurp(update_status_path(paths_.state_dir)), status) << "told again";
      }
      if (result != "") {
        EXPECT_EQ(result_text(), result) << "told again";
      }
      if (!killed || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(walk.killed_rounds(), 4);
  }
}

// A runner at work under a state read back unreadable: the pass leaves the state as it is (the
// runner writes it as it goes), where noting it idle would tell a later pass no run is in flight.
TEST_F(UpdatePassTest, AnUnreadableStateOverARunnerAtWorkIsNotNotedIdle) {
  const fs::path folder = run_folder(paths_, std::string(32, 'a'));
  place_run(folder, now_ + 3600);
  spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
  {
    auto runner = take_run_lock(folder);
    ASSERT_TRUE(runner) << runner.error().text();
    run_update_pass(context_);
    EXPECT_TRUE(update_state_unreadable(paths_.state_dir)) << "noted idle over a runner at work";
    EXPECT_TRUE(fs::exists(folder / "plan.json"));
  }
  run_update_pass(context_);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  EXPECT_NE(result_text().find("interrupted"), std::string::npos) << result_text();
}

// A run given up after its resumes whose plan the disk tore is told and kept aside before its state
// is idle, where it was noted idle untold and its folder removed by the next pass; one whose plan
// cannot be read at all stays open.
TEST_F(UpdatePassTest, ARunGivenUpWithATornPlanIsToldAndKeptAside) {
  const std::string run(32, 'c');
  const fs::path folder = run_folder(paths_, run);
  const std::string torn = place_torn_run(folder, "\"target\"");
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", run, 3));
  {
    // A plan the disk cannot read at all may be a whole one: the run stays open to be given up again.
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (folder / "plan.json").string() + "$", .error = EIO, .sticky = true, .reads = true});
    finish_interrupted_update(paths_, nullptr);
  }
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
  EXPECT_EQ(slurp(folder / "plan.json"), torn);
  finish_interrupted_update(paths_, nullptr);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  run_update_pass(context_);
  ASSERT_TRUE(fs::is_directory(torn_aside(folder))) << "the given-up run's folder is gone";
  EXPECT_EQ(slurp(torn_aside(folder) / "plan.json"), torn);
  const auto told = records::parse_timer_result(result_text());
  ASSERT_TRUE(told) << result_text();
  EXPECT_EQ(told->request, scheduled_at);
  EXPECT_EQ(told->reason, "plan_unreadable");
}

// A result a run kept that the disk tore is a result never told: the owner is told the run failed
// with its result unreadable and the folder is kept aside, where it was removed as finished.
TEST_F(UpdatePassTest, AKeptResultTheDiskToreIsToldAndItsFolderKeptAside) {
  const fs::path folder = run_folder(paths_, std::string(32, 'd'));
  const std::string kept = serialize_update_result(failed_result(scheduled_at, "rolled_back", "health", "0.2.557"));
  const std::string torn = kept.substr(0, kept.size() / 2);
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "over an unreadable state" : "over an idle state");
    fs::remove_all(update_results_folder(paths_.state_dir));
    fs::remove_all(torn_aside(folder));
    place_run(folder, now_ + 3600);
    spit(folder / std::string(kept_result_file), torn);
    if (unreadable) {
      spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    } else {
      ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
    }
    run_update_pass(context_);
    ASSERT_TRUE(fs::is_directory(torn_aside(folder))) << "the folder with the torn result is gone";
    EXPECT_EQ(slurp(torn_aside(folder) / std::string(kept_result_file)), torn);
    const auto told = records::parse_timer_result(result_text());
    ASSERT_TRUE(told) << result_text();
    EXPECT_EQ(told->reason, "result_unreadable");
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// A result for an older request, told again from wherever it was kept, never replaces the owner's
// newer result nor its status; one for the same request or a later one does.
TEST_F(UpdatePassTest, AResultForAnOlderRequestNeverReplacesANewerOne) {
  auto record = [&](std::uint64_t request, const char* state) {
    return record_update_result(paths_.state_dir, windows_owner_sid, failed_result(request, state, "check", "0.2.557"),
                                "0.2.558", nullptr);
  };
  ASSERT_TRUE(record(scheduled_at + 10, "check_failed"));
  const std::string newer = result_text();
  const std::string status = slurp(update_status_path(paths_.state_dir));
  EXPECT_TRUE(record(scheduled_at, "failed"));
  EXPECT_EQ(result_text(), newer);
  EXPECT_EQ(slurp(update_status_path(paths_.state_dir)), status);
  ASSERT_TRUE(record(scheduled_at + 10, "rolled_back"));
  EXPECT_NE(result_text().find("rolled_back"), std::string::npos) << result_text();
  ASSERT_TRUE(record(scheduled_at + 20, "failed"));
  EXPECT_NE(result_text().find(std::to_string(scheduled_at + 20)), std::string::npos) << result_text();
}

// The state names a run in flight whose runner is not running (it died; the pass is to finish it),
// and the disk fails one read of the state: the pass does not take the run for a finished one, and
// its folder stays for the pass that can read the state again.
TEST_F(UpdatePassTest, AStateThatFailsOneReadKeepsTheRunInFlight) {
  const std::string run(32, 'c');
  const fs::path folder = run_folder(paths_, run);
  fs::create_directories(folder);
  spit(folder / std::string(runner_file_name), "MZ runner");
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", run, 0));
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "state.json", .error = EIO, .reads = true});
    run_update_pass(context_);
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_TRUE(fs::exists(folder / std::string(runner_file_name)));
  EXPECT_EQ(read_update_state(paths_.state_dir).run, run);
}

TEST_F(UpdatePassTest, NoticesAreLoggedOnceWhileTheyLast) {
  const fs::path log_path = root() / "pass.log";
  std::FILE* log = std::fopen(log_path.c_str(), "a");
  context_.log = log;
  spit(paths_.state_dir / "host_daemon.json", "{}");
  for (int i = 0; i < 3; ++i) log_pass_end(context_, run_update_pass(context_));
  log_pass_end(context_, PassEnd{});
  log_pass_end(context_, run_update_pass(context_));
  std::fclose(log);
  const std::string text = slurp(log_path);
  std::size_t count = 0;
  for (auto at = text.find("no Host owner"); at != std::string::npos; at = text.find("no Host owner", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// A drain note that cannot be removed keeps the Host draining until its night ends: the pass says
// so with the cause, and the next pass removes it.
TEST_F(UpdatePassTest, ADrainNoteThatCannotBeRemovedIsLogged) {
  const fs::path log_path = root() / "pass.log";
  std::FILE* log = std::fopen(log_path.c_str(), "a");
  context_.log = log;
  spit(update_drain_path(paths_.state_dir), "{}");
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = "/update-drain", .error = EIO, .sticky = true, .removals = true});
    run_update_pass(context_);
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  std::fflush(log);
  EXPECT_NE(slurp(log_path).find("couldn't remove the drain note " + update_drain_path(paths_.state_dir).string() + ": "),
            std::string::npos)
      << slurp(log_path);
  EXPECT_TRUE(fs::exists(update_drain_path(paths_.state_dir)));
  run_update_pass(context_);
  std::fclose(log);
  context_.log = nullptr;
  EXPECT_FALSE(fs::exists(update_drain_path(paths_.state_dir)));
}

TEST(UpdateDecisions, VersionsAndWindows) {
  records::update_schedule::Request r{.schema = 1, .uid = 0, .version = "1.4.0", .scheduled_at = 5,
                                      .install_at = 100, .window_end_at = 200, .drain = true};
  EXPECT_EQ(request_decision(r, false, "1.4.0", std::nullopt, 150).kind, DecisionKind::current);
  EXPECT_EQ(request_decision(r, false, "1.4.1", std::nullopt, 150).kind, DecisionKind::current);
  // "1.04.0" is not greater than "1.4.0" and the texts differ: installed in the window.
  EXPECT_EQ(request_decision(r, false, "1.04.0", std::nullopt, 150).kind, DecisionKind::install);
  EXPECT_EQ(request_decision(r, false, "1.3.9", std::nullopt, 99).kind, DecisionKind::not_now);
  EXPECT_EQ(request_decision(r, false, "1.3.9", std::nullopt, 200).kind, DecisionKind::not_now);
  EXPECT_EQ(request_decision(r, true, "1.3.9", std::nullopt, 150).kind, DecisionKind::not_now);
  auto busy = request_decision(r, false, "1.3.9", std::string("vm_busy"), 100);
  EXPECT_EQ(busy.kind, DecisionKind::busy);
  EXPECT_EQ(busy.busy_word, "vm_busy");
  EXPECT_TRUE(should_drain(r, false, "1.3.9", 100).wanted);
  EXPECT_FALSE(should_drain(r, false, "1.4.1", 150).wanted);
  EXPECT_FALSE(should_drain(r, true, "1.3.9", 150).wanted);
  EXPECT_TRUE(seen_note_matches(R"({"request":5})", 5));
  EXPECT_FALSE(seen_note_matches(R"({"request":-5})", 5));
  EXPECT_FALSE(seen_note_matches(R"({"request":"5"})", 5));
  EXPECT_EQ(interrupted_result("installing", "1.0.0", 5).reason, "interrupted");
  EXPECT_EQ(interrupted_result("starting", "", 5).state, "check_failed");
}

}  // namespace
}  // namespace quelby::update

namespace quelby::update {
namespace {

// The owner, an ordinary account, reaches the channel only as the folders' lists allow.
TEST_F(UpdatePassTest, UnprivilegedOwnerUsesOnlyItsOwnFiles) {
  constexpr uid_t owner_uid = 4321;
  const std::string owner = platform::sid_for_uid(owner_uid);
  // The test's machine root stands in for the system drive, which every account may pass through.
  fs::permissions(root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(root() / "ProgramData", fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  spit(paths_.state_dir / "host_daemon.json", R"({"desktop_owner_sid":")" + owner + "\"}");
  ASSERT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
  const fs::path requests = update_requests_folder(paths_.state_dir);
  const fs::path results = update_results_folder(paths_.state_dir);
  // Another account's request and the owner's result, written by the service.
  spit(requests / "S-1-5-21-9-9-9-1002.json", "{}");
  record_update_result(paths_.state_dir, owner, failed_result(1, "check_failed", "check", "0.2.557"), "0.2.558",
                       nullptr);

  auto as_owner = [&](const std::string& script) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=" + std::to_string(owner_uid), "--regid=" + std::to_string(owner_uid),
                    "--clear-groups", "/bin/sh", "-c", script};
    options.environment = platform::EnvironmentList{{"PATH", "/usr/bin:/bin"}};
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    EXPECT_TRUE(started);
    auto ended = started->wait_for(quelby::testing::eventually_limit);
    return ended && *ended && (*ended)->success();
  };
  const std::string own = (requests / (owner + ".json")).string();
  const std::string own_tmp = (requests / (owner + ".json.tmp")).string();
  EXPECT_TRUE(as_owner("echo '{}' > '" + own_tmp + "' && mv '" + own_tmp + "' '" + own + "'"));
  EXPECT_TRUE(as_owner("cat '" + own + "'"));
  EXPECT_TRUE(as_owner("cat '" + (results / (owner + ".json")).string() + "'"));
  EXPECT_FALSE(as_owner("cat '" + (requests / "S-1-5-21-9-9-9-1002.json").string() + "'"));
  EXPECT_FALSE(as_owner("rm -f '" + (requests / "S-1-5-21-9-9-9-1002.json").string() + "' && test ! -e '" +
                        (requests / "S-1-5-21-9-9-9-1002.json").string() + "'"));
  EXPECT_FALSE(as_owner("echo x > '" + (results / "mine.json").string() + "'"));
  EXPECT_TRUE(fs::exists(requests / "S-1-5-21-9-9-9-1002.json"));
}

}  // namespace

namespace {

// The whole path on loopback: the pass takes the request, the job fetches and proves both
// installers and starts the built program as the runner, the fake setup puts the new version in
// place, the host service runs and the fake daemon answers healthy.
TEST_F(UpdatePassTest, EndToEndOnLoopback) {
  ASSERT_TRUE(platform::install_schtasks_stand_in());
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect |
                                                   platform::manager_access::create_service);
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.name = "QuelbyHostDaemon";
  config.command_line = std::string("\"") + QUELBY_TEST_SERVICE_PATH + "\"";
  auto service = manager->create_service(config, platform::service_access::all);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(quelby::testing::eventually([] { return host_service_running(); }));
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon);
  context_.source.installed_program = [](const service::HostPaths&) -> std::expected<fs::path, std::string> {
    return fs::path(QUELBY_HOST_PROGRAM);
  };
  fs::create_directories(root() / "releases");
  for (const char* version : {"0.2.557", "0.2.558"}) {
    quelby::testing::write_image_file(root() / "releases" / version, kit_->signed_image("#!/bin/sh\n", version));
  }
  // An installer that puts `version` in place, or leaves the installed program as it is.
  auto installer = [&](const std::optional<std::string>& version, const std::string& image_version) {
    std::string script = "#!/bin/sh\n";
    if (version) {
      script += "/bin/cp '" + (root() / "releases" / *version).string() + "' '" +
                (paths_.install_dir / "Quelby Host.exe").string() + "'\n";
    }
    return kit_->signed_image(script + "exit 0\n", image_version);
  };
  struct Case {
    const char* name;
    std::optional<std::string> setup_installs;
    std::optional<std::string> rollback_installs;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"healthy", "0.2.558", std::nullopt,
       "\"outcome\": \"installed\",\n  \"state\": \"installed\",\n  \"reason\": \"\",\n"
       "  \"installed_version\": \"0.2.558\""},
      {"unhealthy target", std::nullopt, "0.2.557",
       "\"outcome\": \"failed\",\n  \"state\": \"rolled_back\",\n  \"reason\": \"unhealthy\",\n"
       "  \"installed_version\": \"0.2.557\""},
      {"unhealthy rollback", std::nullopt, "0.2.558",
       "\"outcome\": \"failed\",\n  \"state\": \"rollback_failed\",\n  \"reason\": \"unhealthy\",\n"
       "  \"installed_version\": \"0.2.558\""},
  };
  std::uint64_t request_id = scheduled_at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_version("0.2.557");
    ++request_id;
    offer("0.2.558", installer(c.setup_installs, "0.2.558"), "0.2.557", installer(c.rollback_installs, "0.2.557"));
    now_ = unix_now();
    write_request({.schema = 1, .uid = 0, .version = "0.2.558", .scheduled_at = request_id, .install_at = now_ - 10,
                   .window_end_at = now_ + 3600});
    EXPECT_EQ(run_update_pass(context_).kind, PassEnd::Kind::quiet);
    const fs::path result = update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json");
    const std::string expected = "{\n  \"request\": " + std::to_string(request_id) + ",\n  " + c.result +
                                 ",\n  \"opening_end\": 0\n}";
    quelby::testing::eventually([&] { return fs::exists(result) && slurp(result) == expected; });
    EXPECT_EQ(slurp(result), expected) << slurp(update_log_path(paths_.state_dir));
    EXPECT_FALSE(platform::query_task("Quelby Host update finish"));
    quelby::testing::eventually([&] { return read_update_state(paths_.state_dir).phase == "idle"; });
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    // Once the runner has let go of its folder, the next pass removes it.
    EXPECT_TRUE(quelby::testing::eventually(
        [&] {
          run_update_pass(context_);
          return run_folders().empty();
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(50)));
  }
  (void)service->control(platform::service_control::stop);
}


// Runs `work` in a forked child killed outright right before its `nth` file step on a path that
// holds `text`; true when it was killed there, false when it ran through.
bool killed_at_file_step(int nth, const std::string& text, const std::function<void()>& work,
                         quelby::testing::KillWalk& walk) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code_with_fakes_paused);
  if (child < 0) {
    ADD_FAILURE() << "could not fork";
    return false;
  }
  if (child == 0) {
    quelby::testing::arm_file_fault({.nth = nth, .text = text, .at_step = [] { ::kill(::getpid(), SIGKILL); }});
    work();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  walk.count_round(killed, killed ? "" : "\nthe last round ran through");
  return killed;
}

// The host service is killed at each file step of telling a run's end, the owner's result and the
// host daemon's status among them: the next start leaves the owner's result and the status telling
// that end, the status once (its first event), and the run closed. A start killed after the owner's
// result and before the status must not take the owner told for the status written.
TEST_F(UpdatePassTest, AStartKilledAtEachStepOfTellingARunsEndLeavesTheResultAndTheStatusToldOnce) {
  const fs::path folder = run_folder(paths_, std::string(32, 'c'));
  const records::TimerResult kept = failed_result(scheduled_at, "rolled_back", "health", "0.2.557");
  struct Case {
    const char* what;
    std::function<void()> place;
    std::string state;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a result a run kept, over an idle state",
       [&] {
         place_run(folder, now_ + 3600);
         spit(folder / std::string(kept_result_file), serialize_update_result(kept));
         ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0));
       },
       "rolled_back", "health"},
      {"a run whose resumes ran out, given up",
       [&] {
         place_run(folder, now_ + 3600);
         ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", folder.filename().string(), resume_limit));
       },
       "failed", "interrupted"},
      {"a run whose runner never started",
       [&] {
         place_run(folder, now_ + 3600);
         fs::remove(folder / std::string(runner_file_name));
         ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", folder.filename().string(), 0));
       },
       "check_failed", "runner"},
  };
  // Killed at each file step that changes the disk, then at each removal (the kept result's, the
  // status note's).
  for (const bool removals : {false, true}) {
    for (const auto& c : cases) {
      quelby::testing::KillWalk walk;
      bool ran_through = false;
      bool lost = false;
      for (int nth = 1; nth <= 80 && !ran_through && !lost; ++nth) {
        SCOPED_TRACE(std::string(c.what) + ", killed at " + (removals ? "removal " : "file step ") + std::to_string(nth));
        clear_update_folders();
        fs::remove(update_state_path(paths_.state_dir));
        fs::create_directories(update_results_folder(paths_.state_dir));
        c.place();
        const auto start = [&] {
          finish_interrupted_update(paths_, nullptr);
          quelby::testing::tell_run_through_text("the start ran through");
        };
        ran_through = removals ? !quelby::testing::run_killed_at_removal(nth, root().string() + "/", start, walk)
                               : !killed_at_file_step(nth, root().string() + "/", start, walk);
        finish_interrupted_update(paths_, nullptr);
        finish_interrupted_update(paths_, nullptr);
        const auto told = records::parse_timer_result(result_text());
        const std::string status_text =
            fs::exists(update_status_path(paths_.state_dir)) ? slurp(update_status_path(paths_.state_dir)) : "";
        auto status = nlohmann::json::parse(status_text, nullptr, false);
        const bool whole = told && told->request == scheduled_at && told->state == c.state && told->reason == c.reason &&
                           status.is_object() && status["state"] == c.state && status["reason"] == c.reason &&
                           status["last_event"]["seq"] == 1 && read_update_state(paths_.state_dir).phase == "idle" &&
                           !fs::exists(folder / std::string(kept_result_file));
        // The first round that loses or repeats the end says what it left, and ends the case's walk.
        if (!whole) {
          ADD_FAILURE() << "the owner's result: " << result_text() << "\nthe host daemon's status (told once is its "
                        << "event 1): " << (status_text.empty() ? std::string("never written") : status_text)
                        << "\nthe update state: " << read_update_state(paths_.state_dir).phase
                        << "\nthe run kept its result still: " << fs::exists(folder / std::string(kept_result_file));
          lost = true;
        }
      }
      EXPECT_TRUE(ran_through || lost) << c.what << ": the walk did not reach the end of the start";
    }
  }
}


// A run in flight whose folder went with its plan: where the recorded owner's request is still there
// and the pass noted it as seen, the owner is told the run was lost; where nothing kept names the
// request, nobody's result is written and the log says what the owner would have been told. Either
// way the run is closed.
TEST_F(UpdatePassTest, ARunWhoseFolderWentWithItsPlanIsToldToItsOwnerWhereWhatIsKeptNamesTheRequest) {
  const std::string run(32, 'f');
  const fs::path seen = update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".seen.json");
  struct Case {
    const char* what;
    std::string phase;
    std::uint32_t resumes;
    bool request_left;
    std::optional<std::uint64_t> seen_request;
    std::string told_before;  // the owner's result before the start, empty for none
    std::string state;        // the result's, empty where nobody is told
    std::string reason;
  };
  const std::string ended_before =
      serialize_update_result(failed_result(scheduled_at, "rolled_back", "unhealthy", "0.2.557"));
  const std::vector<Case> cases{
      {"installing, its request taken up", "installing", 1, true, scheduled_at, "", "failed", "result_unkept"},
      {"starting, its request taken up", "starting", 0, true, scheduled_at, "", "check_failed", "runner"},
      {"installing with its resumes run out", "installing", resume_limit, true, scheduled_at, "", "failed",
       "result_unkept"},
      {"its request never noted as seen", "installing", 1, true, std::nullopt, "", "", ""},
      {"the request seen another one", "installing", 1, true, scheduled_at - 1, "", "", ""},
      {"its request gone", "installing", 1, false, scheduled_at, "", "", ""},
      {"its end told before", "installing", 1, true, scheduled_at, ended_before, "rolled_back", "unhealthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_update_folders();
    fs::remove(update_log_path(paths_.state_dir));
    fs::create_directories(update_results_folder(paths_.state_dir));
    fs::remove_all(update_requests_folder(paths_.state_dir));
    if (c.request_left) write_request(request(now_));
    if (c.seen_request) spit(seen, nlohmann::json{{"request", *c.seen_request}}.dump());
    if (!c.told_before.empty()) spit(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json"), c.told_before);
    ASSERT_TRUE(write_update_state(paths_.state_dir, c.phase, run, c.resumes));
    {
      UpdateLog log = open_update_log(paths_.state_dir);
      finish_interrupted_update(paths_, log.get());
    }
    const std::string logged = slurp(update_log_path(paths_.state_dir));
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << logged;
    if (c.state.empty()) {
      EXPECT_FALSE(fs::exists(update_results_folder(paths_.state_dir) / (std::string(windows_owner_sid) + ".json")))
          << result_text();
      EXPECT_NE(logged.find("so no owner is told; what the owner would have been told: The update didn't install: "),
                std::string::npos)
          << logged;
      continue;
    }
    const auto told = records::parse_timer_result(result_text());
    ASSERT_TRUE(told) << result_text() << "\n" << logged;
    EXPECT_EQ(told->request, scheduled_at);
    EXPECT_EQ(told->state, c.state);
    EXPECT_EQ(told->reason, c.reason);
    if (!c.told_before.empty()) {
      EXPECT_EQ(result_text(), c.told_before) << "told again";
    }
  }
}


// The owner's held-up note, written among a hundred other owners' results, notes and seen notes (a
// results folder a hundred times its size on one owner's machine), with the writer killed at each
// of its file steps: every other owner's file stays as it was, the owner's note is the earlier one or
// the new one whole, the next note leaves nothing of the killed writers behind, and the owner's read
// of its result and note reads its own two files alone, never the folder.
TEST_F(UpdatePassTest, AHeldUpNoteKilledAtEachStepAmongManyOwnersKeepsEveryOthersFilesAndItsReadBounded) {
  const fs::path results = update_results_folder(paths_.state_dir);
  const fs::path own_note = results / (std::string(windows_owner_sid) + ".note.json");
  const std::string earlier_note = R"({"at": 1, "reason": "runner", "request": 1699999999})";
  std::map<fs::path, std::string> others;
  for (int n = 0; n < 100; ++n) {
    const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(2000 + n);
    const std::uint64_t request = scheduled_at + static_cast<std::uint64_t>(n);
    others[results / (sid + ".json")] = serialize_update_result(failed_result(request, "rolled_back", "unhealthy", "0.2.557"));
    others[results / (sid + ".note.json")] = nlohmann::json{{"at", 1}, {"reason", "programs_open"}, {"request", request}}.dump();
    others[results / (sid + ".seen.json")] = nlohmann::json{{"request", request}}.dump();
  }
  // One whose SID the owner's begins: only names of the owner's own are the owner's.
  others[results / (std::string(windows_owner_sid) + "0.note.json")] = earlier_note;
  auto place = [&] {
    fs::remove_all(results);
    fs::create_directories(results);
    for (const auto& [path, bytes] : others) spit(path, bytes);
    spit(own_note, earlier_note);
  };
  auto temporaries = [&] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(results))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(entry.path().filename());
    return left;
  };
  auto note = [&](const char* reason) {
    note_update_held_up(paths_.state_dir, windows_owner_sid, scheduled_at, reason, nullptr);
  };
  quelby::testing::KillWalk walk;
  bool ran_through = false;
  for (int nth = 1; nth <= 20 && !ran_through; ++nth) {
    SCOPED_TRACE("killed at file step " + std::to_string(nth));
    place();
    ran_through = !killed_at_file_step(nth, results.string() + "/", [&] { note("programs_open"); }, walk);
    for (const auto& [path, bytes] : others) {
      ASSERT_TRUE(fs::exists(path)) << path << " is lost";
      ASSERT_EQ(slurp(path), bytes) << path << " changed";
    }
    const auto noted = nlohmann::json::parse(slurp(own_note), nullptr, false);
    const bool earlier = slurp(own_note) == earlier_note;
    const bool whole = noted.is_object() && noted.value("request", std::uint64_t{0}) == scheduled_at &&
                       noted.value("reason", std::string()) == "programs_open";
    EXPECT_TRUE(earlier || whole) << slurp(own_note);
    if (ran_through) {
      EXPECT_TRUE(whole) << slurp(own_note);
    }
    // The next runner's note: what the killed writer left goes with it.
    note("runner");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(nlohmann::json::parse(slurp(own_note), nullptr, false).value("reason", std::string()), "runner");
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(ran_through) << "the walk did not reach the end of the note";

  const RequestChannel channel{update_requests_folder(paths_.state_dir), results, windows_owner_sid};
  records::Schedule booked;
  booked.scheduled_at = scheduled_at;
  std::vector<quelby::testing::FileStep> steps;
  {
    // Counts the reads alone (nth 0): nothing is to fail, so nothing fires.
    quelby::testing::FileFaultScope counted({.nth = 0, .text = results.string() + "/", .reads = true, .may_not_fire = true});
    EXPECT_EQ(read_held_up_reason(channel, booked), "runner");
    EXPECT_FALSE(read_timer_result(channel, booked));
    steps = quelby::testing::file_steps_seen();
  }
  {
    // Counts the listings alone (nth 0): nothing is to fail, and the read is to list nothing.
    quelby::testing::FileFaultScope listed({.nth = 0, .text = results.string(), .listings = true, .may_not_fire = true});
    (void)read_held_up_reason(channel, booked);
    (void)read_timer_result(channel, booked);
    EXPECT_TRUE(quelby::testing::file_steps_seen().empty()) << "the owner's read lists the results folder";
  }
  EXPECT_FALSE(steps.empty()) << "the owner's read read nothing";
  for (const auto& step : steps) EXPECT_EQ(fs::path(step.path).parent_path(), results) << step.path;
  for (const auto& step : steps)
    EXPECT_TRUE(fs::path(step.path).filename().string().starts_with(std::string(windows_owner_sid) + "."))
        << "the owner's read read another's file: " << step.path;
}

}  // namespace
}  // namespace quelby::update

#include "host/update/update_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <sstream>
#include <fstream>

#include "host/service/host_paths.hpp"
#include "host/service/service_control.hpp"
#include "host/update/boot_task.hpp"
#include "host/update/installer_check.hpp"
#include "host/update/update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/update_for_tests.hpp"
#include "host/update/windows_update.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "platform/scheduled_tasks.hpp"
#include "quelby/build_settings.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/hung_fuse.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "platform/machine_root.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/signed_images.hpp"
#include "testing/update_daemon.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::update {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

constexpr const char* owner_sid = "S-1-5-21-1-2-3-1001";
constexpr const char* previous = "0.2.557";
constexpr const char* target = "0.2.558";

class UpdateRunnerTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    paths_ = test::prepared_host_paths();
    ASSERT_TRUE(platform::install_schtasks_stand_in());
    kit_ = std::make_unique<quelby::testing::SignedImageKit>();
    // The installed program of each version, for the fake installers to put in place.
    fs::create_directories(root() / "releases");
    for (const char* version : {previous, target}) {
      quelby::testing::write_image_file(root() / "releases" / version, kit_->signed_image("#!/bin/sh\n", version));
    }
    install(previous);
  }

  void install(const std::string& version) {
    fs::copy_file(root() / "releases" / version, paths_.install_dir / "Quelby Host.exe",
                  fs::copy_options::overwrite_existing);
  }

  // An installer that puts `version` in place (or nothing) and ends with `code`.
  std::string installer(const std::optional<std::string>& version, int code, const std::string& image_version) {
    std::string script = "#!/bin/sh\n";
    if (version) {
      script += "/bin/cp '" + (root() / "releases" / *version).string() + "' '" +
                (paths_.install_dir / "Quelby Host.exe").string() + "'\n";
    }
    script += "echo ran >> '" + (root() / "installers.log").string() + "'\nexit " + std::to_string(code) + "\n";
    return kit_->signed_image(script, image_version);
  }

  // A prepared run: run folder, both installers, the plan and the runner copy.
  records::Plan prepare(const std::string& setup, const std::string& rollback) {
    const std::string run = new_run_id();
    const fs::path folder = run_folder(paths_, run);
    EXPECT_TRUE(service::create_protected_dir(folder));
    EXPECT_TRUE(service::create_protected_dir(folder / "tmp"));
    quelby::testing::write_image_file(folder / "setup.exe", setup);
    quelby::testing::write_image_file(folder / "rollback.exe", rollback);
    auto digest = [](const fs::path& path) {
      auto file = platform::open_no_follow(path, platform::FileAccess::read);
      return sha256_of_descriptor(*file).value();
    };
    records::Plan plan{.schema = 1, .run = run, .request = 1'700'000'000, .window_end_at = unix_now() + 3600,
                       .owner_sid = owner_sid, .previous = previous, .target = target,
                       .setup_sha256 = digest(folder / "setup.exe"), .rollback_sha256 = digest(folder / "rollback.exe"),
                       .drain = false};
    EXPECT_TRUE(write_update_plan(folder / "plan.json", plan));
    // A test works on the run it prepared last. The copy of the built program each run holds is a few
    // hundred megabytes under the sanitizers, and a walk preparing a run at each case that kept every
    // copy held gigabytes at once: the copy of the run before goes (the rest of its folder stays).
    if (!last_copy_.empty()) {
      std::error_code ec;
      fs::remove(last_copy_, ec);
    }
    last_copy_ = folder / std::string(runner_file_name);
    fs::copy_file(QUELBY_HOST_PROGRAM, last_copy_);
    return plan;
  }

  ReleaseProbe probe() {
    ReleaseProbe probe;
    probe.service_running = [] { return true; };
    probe.daemon_healthy = [] { return true; };
    probe.installed_version = [this] { return read_installed_version(paths_.install_dir); };
    probe.installer_poll = std::chrono::milliseconds(20);
    probe.health_poll = std::chrono::milliseconds(20);
    return probe;
  }

  records::TimerResult apply(const records::Plan& plan, bool continuation = false, std::string phase = "starting") {
    const fs::path folder = run_folder(paths_, plan.run);
    auto setup = check_installer(folder / "setup.exe", plan.setup_sha256, plan.target);
    auto rollback = check_installer(folder / "rollback.exe", plan.rollback_sha256, plan.previous);
    EXPECT_TRUE(setup && rollback);
    return apply_release(paths_, plan, folder / "setup.exe", *setup, folder / "rollback.exe", *rollback, continuation,
                         phase, probe(), nullptr);
  }

  records::TimerResult apply_logged(const records::Plan& plan, std::FILE* log) {
    const fs::path folder = run_folder(paths_, plan.run);
    auto setup = check_installer(folder / "setup.exe", plan.setup_sha256, plan.target);
    auto rollback = check_installer(folder / "rollback.exe", plan.rollback_sha256, plan.previous);
    EXPECT_TRUE(setup && rollback);
    return apply_release(paths_, plan, folder / "setup.exe", *setup, folder / "rollback.exe", *rollback, false,
                         "starting", probe(), log);
  }

  // A first start of the run with the installers held to `limit`: the result, and the log's lines.
  std::pair<records::TimerResult, std::string> apply_limited(const records::Plan& plan, std::chrono::seconds limit) {
    const fs::path folder = run_folder(paths_, plan.run);
    auto setup = check_installer(folder / "setup.exe", plan.setup_sha256, plan.target);
    auto rollback = check_installer(folder / "rollback.exe", plan.rollback_sha256, plan.previous);
    EXPECT_TRUE(setup && rollback);
    ReleaseProbe limited = probe();
    limited.installer_limit = limit;
    const fs::path log_path = root() / "runner.log";
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    EXPECT_NE(log, nullptr);
    auto result = apply_release(paths_, plan, folder / "setup.exe", *setup, folder / "rollback.exe", *rollback, false,
                                "starting", limited, log);
    if (log != nullptr) std::fclose(log);
    return {result, slurp(log_path)};
  }

  struct Ran {
    int exit = -1;
    std::string log;
  };
  Ran run_runner(const fs::path& program, const std::string& run, std::vector<std::string> env = {}) {
    const fs::path log_path = update_log_path(paths_.state_dir);
    const std::string before = fs::exists(log_path) ? slurp(log_path) : "";
    platform::ProcessOptions options;
    options.program = program;
    options.args = {"--apply-update", run};
    for (auto& entry : env) {
      auto eq = entry.find('=');
      options.env_set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    EXPECT_TRUE(started);
    auto ended = started->wait_for(std::chrono::seconds(120));
    EXPECT_TRUE(ended && *ended);
    Ran ran;
    ran.exit = (ended && *ended) ? (*ended)->exit_code() : -1;
    ran.log = slurp(log_path).substr(before.size());
    return ran;
  }

  std::string result_text() { return slurp(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json")); }
  fs::path held_up_note() const { return update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".note.json"); }
  // The word of the owner's note of a held-up run for this request, none when there is none.
  std::optional<std::string> held_up_reason(std::uint64_t request) const {
    if (!fs::exists(held_up_note())) return std::nullopt;
    const auto note = nlohmann::json::parse(slurp(held_up_note()), nullptr, false);
    if (!note.is_object() || note.value("request", std::uint64_t{0}) != request) return std::nullopt;
    return note.value("reason", std::string());
  }
  // The host service's giving up of a run killed at each of its renames, then at each of its removals,
  // in turn until one runs through: `arrange` makes the run (and answers its folder), the next start
  // finishes what the kill left, and `check` looks at what the owner was told. Whatever the kill
  // left, the next start closes the run with nothing half written and no mark left.
  void walk_kills_of_a_giving_up(const std::function<fs::path()>& arrange,
                                 const std::function<void(const fs::path&)>& check) {
    struct Kind {
      const char* name;
      bool (*kill)(int, std::string, const std::function<void()>&, quelby::testing::KillWalk&);
    };
    const Kind kinds[] = {{"rename", &quelby::testing::run_killed_at_rename},
                          {"removal", &quelby::testing::run_killed_at_removal}};
    for (const Kind& kind : kinds) {
      quelby::testing::KillWalk walk;
      bool ran_through = false;
      for (int nth = 1; nth <= 12 && !ran_through; ++nth) {
        SCOPED_TRACE(std::string("killed at ") + kind.name + " " + std::to_string(nth));
        fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
        const fs::path folder = arrange();
        const bool killed = kind.kill(nth, "", [&] {
          finish_interrupted_update(paths_, nullptr);
          quelby::testing::tell_run_through_text("the giving up ran through");
        }, walk);
        if (!killed) ran_through = true;
        // The next start.
        finish_interrupted_update(paths_, nullptr);
        EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << slurp(update_log_path(paths_.state_dir));
        EXPECT_FALSE(fs::exists(folder / std::string(kept_result_file)));
        EXPECT_EQ(quelby::testing::temporaries_left(update_folder(paths_.state_dir).string()), std::vector<std::string>{});
        EXPECT_EQ(quelby::testing::temporaries_left(folder.string()), std::vector<std::string>{});
        check(folder);
      }
      EXPECT_TRUE(ran_through) << "more steps than the walk took";
    }
  }

  int installer_runs() {
    const std::string log = fs::exists(root() / "installers.log") ? slurp(root() / "installers.log") : "";
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  service::HostPaths paths_;
  std::unique_ptr<quelby::testing::SignedImageKit> kit_;
  fs::path last_copy_;
};

TEST_F(UpdateRunnerTest, InstallerCheckCodes) {
  const fs::path file = root() / "setup.exe";
  auto digest_of = [&](const std::string& bytes) {
    quelby::testing::write_image_file(file, bytes);
    auto handle = platform::open_no_follow(file, platform::FileAccess::read);
    return sha256_of_descriptor(*handle).value();
  };
  const std::string good = kit_->signed_image("#!/bin/sh\n", target);
  const std::string sha = digest_of(good);
  EXPECT_TRUE(check_installer(file, sha, target));
  EXPECT_EQ(check_installer(file, std::string(64, '0'), target).error(), "verify");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_installer(file, upper, target).error(), "verify");
  EXPECT_EQ(check_installer(file, sha, previous).error(), "version_mismatch");
  const std::string foreign = kit_->foreign_signed_image("#!/bin/sh\n", target);
  EXPECT_EQ(check_installer(file, digest_of(foreign), target).error(), "authenticode");
  fs::remove(file);
  fs::create_symlink(root() / "elsewhere.exe", file);
  EXPECT_EQ(check_installer(file, sha, target).error(), "verify");
}

TEST_F(UpdateRunnerTest, TheBuiltProgramInstalledReadsAsItsVersion) {
  fs::copy_file(QUELBY_HOST_PROGRAM, paths_.install_dir / "Quelby Host.exe", fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_installed_version(paths_.install_dir), std::string(build::version));
  EXPECT_EQ(read_product_info(paths_.install_dir / "Quelby Host.exe"),
            std::make_pair(std::string(build::product_name), std::string(build::version)));
}

TEST_F(UpdateRunnerTest, HealthyTargetIsInstalled) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  auto result = apply(plan);
  EXPECT_EQ(result.outcome, "installed");
  EXPECT_EQ(result.state, "installed");
  EXPECT_EQ(result.installed_version, target);
  EXPECT_EQ(installer_runs(), 1);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
}

TEST_F(UpdateRunnerTest, UnhealthyTargetRollsBackAndAnUnhealthyRollbackFails) {
  {
    // Exit code 1: unhealthy whatever it left behind.
    auto plan = prepare(installer(target, 1, target), installer(previous, 0, previous));
    auto result = apply(plan);
    EXPECT_EQ(result.outcome, "failed");
    EXPECT_EQ(result.state, "rolled_back");
    EXPECT_EQ(result.reason, "unhealthy");
    EXPECT_EQ(result.installed_version, previous);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "rolling_back");
  }
  {
    // The target never arrives, and the rollback leaves the wrong version behind.
    auto plan = prepare(installer(std::nullopt, 0, target), installer(target, 0, previous));
    auto result = apply(plan);
    EXPECT_EQ(result.state, "rollback_failed");
    EXPECT_EQ(result.installed_version, target);
  }
  {
    // A continued rollback runs only the rollback installer.
    install(target);
    const int before = installer_runs();
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    auto result = apply(plan, true, "rolling_back");
    EXPECT_EQ(result.state, "rolled_back");
    EXPECT_EQ(installer_runs(), before + 1);
  }
}

// Installers that leave files and folders in their TEMP: the run folder's tmp is emptied once each
// ended, so what a failing installer left there never holds the disk the rollback, the phase and
// the result need.
TEST_F(UpdateRunnerTest, WhatAnInstallerLeavesInItsTempGoesOnceItEnded) {
  auto leaving = [&](const std::optional<std::string>& version, int code, const std::string& image_version) {
    std::string script = "#!/bin/sh\necho filler > \"$TEMP/left-$$.tmp\"\nmkdir -p \"$TMP/unpacked-$$/deep\"\n"
                         "echo part > \"$TMP/unpacked-$$/deep/part\"\n";
    if (version) {
      script += "/bin/cp '" + (root() / "releases" / *version).string() + "' '" +
                (paths_.install_dir / "Quelby Host.exe").string() + "'\n";
    }
    script += "exit " + std::to_string(code) + "\n";
    return kit_->signed_image(script, image_version);
  };
  auto plan = prepare(leaving(target, 1, target), leaving(previous, 0, previous));
  const fs::path temp = run_folder(paths_, plan.run) / "tmp";
  auto result = apply(plan);
  EXPECT_EQ(result.state, "rolled_back");
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_TRUE(fs::is_empty(temp));
}

// The phase writes of an installation on a disk that refuses them: the failure is logged with its
// cause, never passed over, and the rollback still runs.
TEST_F(UpdateRunnerTest, APhaseThatCannotBeNotedIsLoggedAndTheRollbackStillRuns) {
  auto plan = prepare(installer(target, 1, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  auto setup = check_installer(folder / "setup.exe", plan.setup_sha256, plan.target);
  auto rollback = check_installer(folder / "rollback.exe", plan.rollback_sha256, plan.previous);
  ASSERT_TRUE(setup && rollback);
  const fs::path log_path = root() / "phases.log";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  records::TimerResult result;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (update_folder(paths_.state_dir) / "state.").string(), .sticky = true});
    result = apply_release(paths_, plan, folder / "setup.exe", *setup, folder / "rollback.exe", *rollback, false,
                           "starting", probe(), log);
    ASSERT_GE(quelby::testing::file_faults_fired(), 2);
  }
  std::fclose(log);
  const std::string logged = slurp(log_path);
  EXPECT_EQ(result.state, "rolled_back");
  for (const char* what : {"installation", "rollback"}) {
    EXPECT_NE(logged.find("update " + plan.run + ": couldn't note the " + what +
                          " in the update state: There is not enough space on the disk."),
              std::string::npos)
        << logged;
  }
}

// A resume first empties what the interrupted run's installer left in its TEMP: on a disk that it
// filled, counting the resume needs that space.
TEST_F(UpdateRunnerTest, AResumeFirstEmptiesTheInstallersTemp) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  spit(folder / std::string(runner_file_name), "#!/bin/sh\nexit 0\n");
  fs::permissions(folder / std::string(runner_file_name), fs::perms::owner_all);
  fs::create_directories(folder / "tmp" / "unpacked" / "deep");
  spit(folder / "tmp" / "unpacked" / "deep" / "part", std::string(4096, 'x'));
  spit(folder / "tmp" / "left.tmp", "filler");
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0));
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (update_folder(paths_.state_dir) / "state.").string(), .sticky = true});
    finish_interrupted_update(paths_, nullptr);
  }
  EXPECT_TRUE(fs::is_directory(folder / "tmp"));
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
  EXPECT_TRUE(fs::exists(folder / "plan.json"));
}

// An installer's TEMP that cannot be looked at is left as it is, and the log says why.
TEST_F(UpdateRunnerTest, AnInstallersTempThatCannotBeLookedAtIsLeftAndSaidWhy) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  spit(folder / "tmp" / "left.tmp", "filler");
  const fs::path log_path = root() / "runner.log";
  for (int error : quelby::testing::look_failure_causes) {
    SCOPED_TRACE(error);
    std::FILE* log = std::fopen(log_path.c_str(), "w+");
    ASSERT_NE(log, nullptr);
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = (folder / "tmp").string() + "$", .error = error, .sticky = true, .looks = true});
      empty_installer_temp(folder, log);
    }
    std::fclose(log);
    const std::string said = slurp(log_path);
    EXPECT_NE(said.find("couldn't look at the installer's temporary folder: " +
                        platform::os_error_from_errno(error).text()),
              std::string::npos)
        << said;
    EXPECT_EQ(slurp(folder / "tmp" / "left.tmp"), "filler");
  }
  empty_installer_temp(folder, nullptr);
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// A runner stand-in in a run's folder that only notes each start, in `marker`.
void place_noting_runner(const fs::path& folder, const std::string& marker) {
  spit(folder / std::string(runner_file_name), "#!/bin/sh\necho \"$2\" >> '" + marker + "'\n");
  fs::permissions(folder / std::string(runner_file_name), fs::perms::owner_all);
}

// A runner that could not be looked at (a failing disk, a folder the service may not search) is no
// "its folder is gone": the run stays in flight in the state, to be finished or rolled back at a
// later start, and nothing is run.
TEST_F(UpdateRunnerTest, ARunnerThatCannotBeLookedAtKeepsTheRunInFlight) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const std::string marker = (root() / "resumed").string();
  place_noting_runner(folder, marker);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0));
  {
    quelby::testing::FileFaultScope failing({.nth = 1, .text = (folder / std::string(runner_file_name)).string() + "$",
                                             .error = EIO, .sticky = true, .looks = true});
    finish_interrupted_update(paths_, nullptr);
  }
  const auto state = read_update_state(paths_.state_dir);
  EXPECT_EQ(state.phase, "installing");
  EXPECT_EQ(state.run, plan.run);
  EXPECT_EQ(state.resumes, 0u);
  EXPECT_FALSE(fs::exists(marker));
}

// A walk over every look the resume of a run in flight makes under the service's state, each failed
// alone or with every look after it, by the causes a look meets: the run is never forgotten nor its
// folder removed, the runner is started at most once, and the next start with the disk answering
// resumes it.
TEST_F(UpdateRunnerTest, EachLookOfAResumeFailedKeepsTheRunInFlight) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path marker = root() / "resumed";
  place_noting_runner(folder, marker.string());
  const std::string text = paths_.state_dir.string();
  const auto in_flight = [&] { ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0)); };
  const auto starts = [&] {
    std::error_code ec;
    if (!fs::exists(marker, ec)) return 0;
    const std::string noted = slurp(marker);
    return static_cast<int>(std::count(noted.begin(), noted.end(), '\n'));
  };
  in_flight();
  quelby::testing::arm_file_fault({.nth = 0, .text = text, .looks = true, .this_thread_only = true});
  finish_interrupted_update(paths_, nullptr);
  quelby::testing::disarm_file_fault();
  const auto looks = quelby::testing::file_steps_seen();
  ASSERT_EQ(quelby::testing::eventually([&] { return starts() == 1; }), true) << "the resume never started the runner";
  ASSERT_GE(looks.size(), 1u);
  // A round may pass its look (a retry moves the count); the walk as a whole must fail some.
  quelby::testing::FileFaultWalk walk;
  for (std::size_t nth = 1; nth <= looks.size(); ++nth) {
    for (const bool sticky : {false, true}) {
      const int error = quelby::testing::look_failure_cause(nth, sticky);
      SCOPED_TRACE(quelby::testing::describe(looks[nth - 1]) + " " + std::to_string(error) + (sticky ? " and after" : ""));
      fs::remove(marker);
      in_flight();
      {
        quelby::testing::FileFaultScope failing({.nth = static_cast<int>(nth), .text = text, .error = error,
                                                 .sticky = sticky, .looks = true, .this_thread_only = true}, walk);
        finish_interrupted_update(paths_, nullptr);
      }
      EXPECT_TRUE(fs::exists(folder / std::string(runner_file_name))) << "the run's folder went";
      const auto state = read_update_state(paths_.state_dir);
      EXPECT_EQ(state.run, plan.run) << "the run was forgotten: " << state.phase;
      // The runner notes its start on its own time: the state says whether it was started.
      if (state.resumes == 0) {
        EXPECT_EQ(state.phase, "installing");
        EXPECT_EQ(starts(), 0) << "a runner was started while the state says none was";
        finish_interrupted_update(paths_, nullptr);
      }
      EXPECT_TRUE(quelby::testing::eventually([&] { return starts() == 1; })) << "the run was never resumed once";
    }
  }
  RecordProperty("looks", static_cast<int>(looks.size()));
}

TEST_F(UpdateRunnerTest, ReleaseHealthTexts) {
  ReleaseProbe p = probe();
  EXPECT_EQ(check_release(target, 1, p), "installer exit Some(1)");
  EXPECT_EQ(check_release(target, std::nullopt, p), "installer exit None");
  EXPECT_EQ(check_release(target, 0, p), "installed version Some(\"0.2.557\")");
  p.daemon_healthy = [] { return false; };
  p.health_limit = std::chrono::milliseconds(50);
  EXPECT_EQ(check_release(target, 0, p), "the Host service didn't answer within 3 minutes");
}

// Whether a process is gone (or a zombie nothing reaped yet): it runs no more.
bool process_gone(pid_t pid) {
  std::ifstream stat(quelby::testing::proc_folder_of_own(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// An installer that never ends (waiting, or printing without end) or one that ends and leaves
// children of its own holding its output: the runner stops it at its limit, ends everything it
// started, and tells what is there (rolled back to the previous version), never an installation.
TEST_F(UpdateRunnerTest, AnInstallerThatHangsForksOrPrintsWithoutEndIsEndedWithAllItStarted) {
  const fs::path pids = root() / "installer-children";
  struct Case {
    const char* what;
    std::string body;
    bool stopped;
  };
  const std::string note = " >> '" + pids.string() + "'\n";
  const std::vector<Case> cases{
      {"hangs", "/bin/sleep 100000 &\necho $!" + note + "wait\n", true},
      {"prints without end", "/bin/sleep 100000 &\necho $!" + note + "while :; do echo installing; done\n", true},
      {"ends, leaving children that keep its output",
       "(/bin/sleep 100000 & echo $!" + note + "wait) &\necho $!" + note + "exit 0\n", false},
  };
  // The installer has to start its children (and one that ends, to end) before the runner's limit
  // stops it: a loaded machine that did not get that far within the limit is given a longer one.
  // What is checked is what the runner does at its limit, not how fast this machine starts a shell.
  constexpr int longest_limit = 80;
  for (const auto& c : cases) {
    for (int limit = 5; limit <= longest_limit; limit *= 2) {
      SCOPED_TRACE(std::string(c.what) + ", a limit of " + std::to_string(limit) + " s");
      fs::remove(pids);
      auto plan = prepare(kit_->signed_image("#!/bin/sh\n" + c.body, target), installer(previous, 0, previous));
      const fs::path folder = run_folder(paths_, plan.run);
      const auto [result, lines] = apply_limited(plan, std::chrono::seconds(limit));
      const bool stopped = lines.find("stopping it") != std::string::npos;
      // Whatever the limit, what the installer started is ended.
      std::istringstream started(fs::exists(pids) ? slurp(pids) : std::string());
      int count = 0;
      for (pid_t pid; started >> pid; ++count) {
        EXPECT_TRUE(quelby::testing::eventually([&] { return process_gone(pid); })) << "process " << pid << " runs on";
      }
      const bool got_there = fs::exists(pids) && stopped == c.stopped;
      fs::remove_all(folder);
      if (!got_there && limit * 2 <= longest_limit) continue;
      EXPECT_EQ(result.outcome, "failed") << lines;
      EXPECT_EQ(result.state, "rolled_back") << lines;
      EXPECT_EQ(result.installed_version, previous);
      EXPECT_EQ(read_installed_version(paths_.install_dir), std::optional<std::string>(previous));
      EXPECT_EQ(stopped, c.stopped) << lines;
      EXPECT_NE(lines.find(c.stopped ? "installer exit None" : "installed version Some(\"0.2.557\")"), std::string::npos)
          << lines;
      EXPECT_TRUE(fs::exists(pids)) << "the installer started nothing";
      EXPECT_GE(count, 1);
      break;
    }
  }
}

TEST_F(UpdateRunnerTest, RunnerRefusalsAtProcessLevel) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path copy = run_folder(paths_, plan.run) / std::string(runner_file_name);
  struct Case {
    const char* name;
    fs::path program;
    std::string run;
    std::vector<std::string> env;
    std::string text;
  };
  std::vector<Case> cases = {
      {"31 characters", copy, plan.run.substr(1), {}, "not a run"},
      {"upper case", copy, "A" + plan.run.substr(1), {}, "not a run"},
      {"missing", copy, "", {}, "not a run"},
      {"not SYSTEM", copy, plan.run, {"QUELBY_SERVICE_UID=4242"}, "the update runner runs only as SYSTEM"},
      {"another copy", QUELBY_HOST_PROGRAM, plan.run, {}, "the run folder isn't SYSTEM's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_runner(c.program, c.run, c.env);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("update " + c.run + ": " + c.text), std::string::npos) << ran.log;
  }
  {
    // A pass over the updater's folder (the service's, another host's) holds it throughout the
    // runner's wait: the runner judges nothing, installs nothing and tells nothing, and says why.
    SCOPED_TRACE("a pass holds the updater's folder");
    ASSERT_TRUE(set_update_phase(paths_.state_dir, "starting", plan.run));
    auto pass = take_update_pass_lock(updater_folder(paths_));
    ASSERT_TRUE(pass) << pass.error().text();
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("update " + plan.run + ": the run skipped: couldn't take the lock of the updater's folder"),
              std::string::npos)
        << ran.log;
    EXPECT_EQ(result_text(), "");
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "starting");
    ASSERT_TRUE(set_update_phase(paths_.state_dir, "idle", ""));
  }
  {
    SCOPED_TRACE("second runner");
    auto lock = take_run_lock(run_folder(paths_, plan.run));
    ASSERT_TRUE(lock);
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("another runner works on this update"), std::string::npos) << ran.log;
  }
  {
    SCOPED_TRACE("plan of another run");
    auto other = plan;
    other.run = new_run_id();
    ASSERT_TRUE(write_update_plan(run_folder(paths_, plan.run) / "plan.json", other));
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("the plan is not sane"), std::string::npos) << ran.log;
    ASSERT_TRUE(write_update_plan(run_folder(paths_, plan.run) / "plan.json", plan));
  }
  {
    SCOPED_TRACE("another version installed");
    install(target);
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("this run is not in flight; nothing is installed"), std::string::npos) << ran.log;
    install(previous);
  }
  {
    SCOPED_TRACE("no plan");
    fs::remove(run_folder(paths_, plan.run) / "plan.json");
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused);
    EXPECT_NE(ran.log.find("no plan"), std::string::npos) << ran.log;
  }
  EXPECT_EQ(installer_runs(), 0);
}

TEST_F(UpdateRunnerTest, RunnerGivesWayToABusyHostAndRecordsCheckFailures) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path copy = run_folder(paths_, plan.run) / std::string(runner_file_name);
  ASSERT_TRUE(set_update_phase(paths_.state_dir, "starting", plan.run));
  quelby::testing::write_update_inhibit(update_inhibit_path(paths_.state_dir), {"cell_migration"}, 0);
  auto ran = run_runner(copy, plan.run);
  EXPECT_EQ(ran.exit, runner_exit_done);
  EXPECT_NE(ran.log.find("update " + plan.run + ": waiting (cell_migration)"), std::string::npos) << ran.log;
  EXPECT_NE(result_text().find("\"outcome\": \"waiting\""), std::string::npos);
  EXPECT_NE(result_text().find("\"reason\": \"cell_migration\""), std::string::npos);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  fs::remove(update_inhibit_path(paths_.state_dir));

  // setup.exe no longer matches its digest: even a continued rollback installs nothing.
  spit(run_folder(paths_, plan.run) / "setup.exe", "MZ changed");
  ASSERT_TRUE(write_update_state(paths_.state_dir, "rolling_back", plan.run, 0));
  // The interrupted install had already put the target in place: the result says so.
  install(target);
  ran = run_runner(copy, plan.run);
  EXPECT_EQ(ran.exit, runner_exit_done);
  EXPECT_NE(ran.log.find("an installer failed its check (verify)"), std::string::npos) << ran.log;
  EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos);
  EXPECT_NE(result_text().find("\"reason\": \"verify\""), std::string::npos);
  EXPECT_NE(result_text().find("\"installed_version\": \"0.2.558\""), std::string::npos) << result_text();
  EXPECT_EQ(installer_runs(), 0);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
}

TEST_F(UpdateRunnerTest, InterruptedRunIsResumedThreeTimesThenGivenUp) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const std::string marker = (root() / "resumed").string();
  place_noting_runner(folder, marker);

  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0));
  {
    // A working runner holds the lock: nothing happens.
    auto lock = take_run_lock(folder);
    finish_interrupted_update(paths_, nullptr);
    EXPECT_EQ(read_update_state(paths_.state_dir).resumes, 0u);
  }
  for (std::uint32_t resume = 1; resume <= resume_limit; ++resume) {
    finish_interrupted_update(paths_, nullptr);
    EXPECT_EQ(read_update_state(paths_.state_dir).resumes, resume);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
  }
  quelby::testing::eventually([&] { return fs::exists(marker) && slurp(marker).size() >= 3 * (plan.run.size() + 1); });
  EXPECT_EQ(slurp(marker), plan.run + "\n" + plan.run + "\n" + plan.run + "\n");
  finish_interrupted_update(paths_, nullptr);
  auto state = read_update_state(paths_.state_dir);
  EXPECT_EQ(state.phase, "idle");
  EXPECT_EQ(state.resumes, 0u);
  EXPECT_NE(result_text().find("\"outcome\": \"failed\",\n  \"state\": \"failed\",\n  \"reason\": \"interrupted\""),
            std::string::npos)
      << result_text();

  // The runner's file gone: the state goes idle, nothing is recorded.
  ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 1));
  fs::remove(folder / std::string(runner_file_name));
  finish_interrupted_update(paths_, nullptr);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
}

// The runner is killed right before each rename of its end in turn; the next start of the host
// service must always end with the state idle and the owner's result recorded.
TEST_F(UpdateRunnerTest, ARunnerKilledAtAnyStepOfItsEndIsFinishedByTheNextStart) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path copy = folder / std::string(runner_file_name);
  const fs::path result = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  // A setup that fails its check ends the run at once, so the test runs only the end.
  spit(folder / "setup.exe", "MZ changed");
  bool ran_through = false;
  // The round that runs through is past the last rename: the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (int nth = 1; nth <= 10 && !ran_through; ++nth) {
    SCOPED_TRACE("killed at rename " + std::to_string(nth));
    fs::remove(result);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
    const quelby::testing::ChildKillFault kill(nth, "", kill_walk);
    auto env = kill.environment_entries();
    env.push_back(std::string("LD_PRELOAD=") + QUELBY_KILL_AT_RENAME_PRELOAD);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    auto ran = run_runner(copy, plan.run, env);
    if (ran.exit == runner_exit_done) {
      ran_through = true;
    } else {
      ASSERT_EQ(ran.exit, 128 + SIGKILL) << ran.log;
      finish_interrupted_update(paths_, nullptr);
    }
    quelby::testing::eventually([&] { return read_update_state(paths_.state_dir).phase == "idle" && fs::exists(result); });
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << slurp(update_log_path(paths_.state_dir));
    ASSERT_TRUE(fs::exists(result)) << slurp(update_log_path(paths_.state_dir));
    EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos) << result_text();
    // The resumed runner has let go of the folder before the next round starts.
    quelby::testing::eventually([&] { return !run_folder_in_use(folder); });
  }
  EXPECT_TRUE(ran_through);
  EXPECT_FALSE(fs::exists(folder / "result.json"));
}

// A runner killed at the second rename of its end has kept its result in the run folder but not
// told it. A state read back zero filled, empty or as the earlier idle one (a power cut before the
// folder reached the disk) is not "nothing in flight": the next start tells the kept result once,
// goes idle and the run folder can go.
TEST_F(UpdateRunnerTest, AnUnreadableOrRevertedStateStillTellsTheKeptResult) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path copy = folder / std::string(runner_file_name);
  const fs::path result = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  const fs::path state_file = update_state_path(paths_.state_dir);
  spit(folder / "setup.exe", "MZ changed");
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"zero filled", [&] { spit(state_file, std::string(96, '\0')); }},
      {"empty", [&] { spit(state_file, ""); }},
      {"the earlier idle state", [&] { ASSERT_TRUE(write_update_state(paths_.state_dir, "idle", "", 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(result);
    fs::remove(update_status_path(paths_.state_dir));
    ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
    const quelby::testing::ChildKillFault kill(2, "");
    auto env = kill.environment_entries();
    env.push_back(std::string("LD_PRELOAD=") + QUELBY_KILL_AT_RENAME_PRELOAD);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    auto ran = run_runner(copy, plan.run, env);
    ASSERT_EQ(ran.exit, 128 + SIGKILL) << ran.log;
    ASSERT_TRUE(fs::exists(folder / "result.json"));
    ASSERT_FALSE(fs::exists(result));
    quelby::testing::eventually([&] { return !run_folder_in_use(folder); });
    c.spoil();

    finish_interrupted_update(paths_, nullptr);
    ASSERT_TRUE(fs::exists(result)) << slurp(update_log_path(paths_.state_dir));
    EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos) << result_text();
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    EXPECT_FALSE(update_state_unreadable(paths_.state_dir));
    EXPECT_FALSE(fs::exists(folder / "result.json"));
    // Told once: a second start leaves the status as it is.
    const std::string status = slurp(update_status_path(paths_.state_dir));
    finish_interrupted_update(paths_, nullptr);
    EXPECT_EQ(slurp(update_status_path(paths_.state_dir)), status);
  }
}

// A run cut short while installing, with nothing kept yet, whose state is read back torn, empty or
// zero filled: the start cannot tell whether the run is still in flight, so it is told to its owner
// as interrupted with the version now installed, nothing of it is started again, and the state is
// rewritten idle. A second start tells nothing more.
TEST_F(UpdateRunnerTest, ATornStateOverARunCutShortTellsItAsInterrupted) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path state_file = update_state_path(paths_.state_dir);
  const fs::path result = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  // A runner stand-in that notes it was started: a run whose state cannot be read is never resumed.
  const std::string marker = (root() / "resumed").string();
  spit(folder / std::string(runner_file_name), "#!/bin/sh\necho \"$2\" >> '" + marker + "'\n");
  fs::permissions(folder / std::string(runner_file_name), fs::perms::owner_all);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 1));
  const std::string whole = slurp(state_file);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"torn", whole.substr(0, whole.size() / 2)}, {"empty", ""}, {"zero filled", std::string(96, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(result);
    spit(state_file, c.bytes);
    ASSERT_TRUE(update_state_unreadable(paths_.state_dir));
    finish_interrupted_update(paths_, nullptr);
    ASSERT_TRUE(fs::exists(result)) << slurp(update_log_path(paths_.state_dir));
    EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
    EXPECT_NE(result_text().find(previous), std::string::npos) << result_text();
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    EXPECT_FALSE(update_state_unreadable(paths_.state_dir));
    const std::string told = result_text();
    finish_interrupted_update(paths_, nullptr);
    EXPECT_EQ(result_text(), told);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(installer_runs(), 0);
}

// The runner's end on a disk that fills up at each of its file steps in turn (the run lock, the
// kept result, the owner's result, the status, the state): until the result and the status are
// stored the run stays open, no temporary is left, and the next start with space back tells the
// result and goes idle.
TEST_F(UpdateRunnerTest, ARunnerOnAFillingDiskKeepsItsRunOpenUntilTheResultIsStored) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path copy = folder / std::string(runner_file_name);
  const fs::path result = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  const fs::path status = update_status_path(paths_.state_dir);
  // A setup that fails its check ends the run at once, so the test walks only the end.
  spit(folder / "setup.exe", "MZ changed");
  const std::string text = update_folder(paths_.state_dir).string() + "|" + folder.string();
  const fs::path step_log = root() / "steps.log";
  auto armed = [&](const quelby::testing::FileFault& fault) {
    return std::vector<std::string>{std::string("LD_PRELOAD=") + QUELBY_FILE_FAULTS_PRELOAD,
                                    quelby::testing::file_fault_environment(fault),
                                    std::string(quelby::testing::file_step_log_env) + "=" + step_log.string(),
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
  };
  ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
  auto counted = run_runner(copy, plan.run, armed({.nth = 0, .text = text}));
  ASSERT_EQ(counted.exit, runner_exit_done) << counted.log;
  ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  const auto steps = quelby::testing::read_file_step_log(step_log.string());
  ASSERT_GE(steps.size(), 8u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  quelby::testing::FileFaultWalk walk;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps.size()) + ": " +
                 quelby::testing::describe(steps[n - 1]));
    fs::remove(result);
    fs::remove(status);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
    const quelby::testing::ChildFileFault fault({.nth = static_cast<int>(n), .text = text, .sticky = true}, walk);
    auto ran = run_runner(copy, plan.run, armed(fault.fault()));
    EXPECT_TRUE(ran.exit == runner_exit_done || ran.exit == runner_exit_refused) << ran.log;
    EXPECT_NE(ran.log.find("There is not enough space on the disk."), std::string::npos) << ran.log;
    const auto state = read_update_state(paths_.state_dir);
    if (state.phase == "idle") {
      EXPECT_TRUE(fs::exists(result) && fs::exists(status)) << ran.log;
    } else {
      EXPECT_EQ(state.run, plan.run);
    }
    EXPECT_EQ(quelby::testing::temporaries_left(update_folder(paths_.state_dir).string()), std::vector<std::string>{});
    EXPECT_EQ(quelby::testing::temporaries_left(folder.string()), std::vector<std::string>{});

    // The next start, with space back, finishes the run (also one whose idle state could not be
    // flushed to the folder, and so kept its result in the run folder).
    finish_interrupted_update(paths_, nullptr);
    quelby::testing::eventually([&] { return read_update_state(paths_.state_dir).phase == "idle" && fs::exists(result); });
    ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle") << slurp(update_log_path(paths_.state_dir));
    ASSERT_TRUE(fs::exists(result) && fs::exists(status)) << slurp(update_log_path(paths_.state_dir));
    EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos) << result_text();
    quelby::testing::eventually([&] { return !run_folder_in_use(folder); });
  }
  EXPECT_FALSE(fs::exists(folder / "result.json"));
}

// A runner whose result the disk takes nowhere (neither kept in the run's folder nor told): a
// resumed runner would go through the run again (install again, after an installation) before
// anyone was told. Its copy goes instead, and the next start gives the run up as one whose end
// could not be recorded. It once left the run in flight for the host service to resume. An earlier
// run of the same request that gave way to a busy host told only that one's end: the run is given
// up all the same (it was once closed untold, as one whose runner never started).
TEST_F(UpdateRunnerTest, ARunnerThatCanNeitherKeepNorTellItsResultIsNotInstalledAgain) {
  const struct {
    const char* name;
    bool after_an_installer;
    bool earlier_run_gave_way;
  } cases[] = {{"after the installers ran", true, false},
               {"after the installers ran, an earlier run of the request having given way", true, true},
               {"before any installer ran", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    if (c.earlier_run_gave_way) {
      ASSERT_TRUE(record_update_result(paths_.state_dir, owner_sid,
                                       waiting_result(plan.request, "vm_busy", previous, plan.window_end_at),
                                       plan.target, nullptr));
    }
    const fs::path folder = run_folder(paths_, plan.run);
    const fs::path copy = folder / std::string(runner_file_name);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 1));
    // A runner worked in the folder: its lock is there.
    ASSERT_TRUE(take_run_lock(folder));
    const auto ended = c.after_an_installer ? failed_result(plan.request, "rolled_back", "unhealthy", previous)
                                            : failed_result(plan.request, "check_failed", "verify", previous);
    const fs::path log_path = root() / "runner-end.log";
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    {
      // The disk is full for the state, the results and the run's kept result from the first write on.
      quelby::testing::FileFaultScope full(
          {.nth = 1, .text = update_folder(paths_.state_dir).string() + "|" + (folder / "result.").string(), .sticky = true});
      keep_and_finish_run(paths_, folder / std::string(kept_result_file), plan, ended, c.after_an_installer, log);
    }
    std::fclose(log);
    const std::string logged = slurp(log_path);
    EXPECT_EQ(result_text().find("\"reason\": \"result_unkept\""), std::string::npos) << result_text();
    ASSERT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run));
    if (!c.after_an_installer) {
      // Resumed, its runner checks again and installs nothing twice.
      EXPECT_TRUE(fs::exists(copy)) << logged;
      write_update_state(paths_.state_dir, "idle", "", 0);
      continue;
    }
    EXPECT_NE(logged.find("update " + plan.run + ": its result could be neither kept nor told; its copy is removed"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(copy)) << "a resumed runner would install again before anyone is told";

    // The next start, with space back: given up and told, never resumed.
    const fs::path next_log = root() / "next-start.log";
    std::FILE* next = std::fopen(next_log.c_str(), "w");
    finish_interrupted_update(paths_, next);
    std::fclose(next);
    const std::string again = slurp(next_log);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << again;
    EXPECT_EQ(again.find("finishing update " + plan.run), std::string::npos) << again;
    EXPECT_NE(result_text().find("\"reason\": \"result_unkept\""), std::string::npos) << result_text();
    EXPECT_EQ(installer_runs(), 0) << again;
    const std::string told = describe_update_result("failed", "result_unkept", previous, previous).value_or("");
    EXPECT_NE(told.find("how the installation ended couldn't be recorded"), std::string::npos) << told;
  }
}

// A run whose result was kept had ended: a runner started for it again (resumed, or over a state
// the disk tore or one gone idle before the kept copy went) installs nothing again and writes
// nothing over that result. One it can read is told again; one that is there but cannot be read,
// or reads as none, stops the runner, and the service tells it once it gives the run up.
// An installation on a disk that fills up at each of the runner's file steps in turn, from the note
// that it installs (the state stays "starting") through the kept result, the owner's result, the
// status and the state's close: whatever the disk took, the next start with space back tells the
// owner how the run ended, and nothing is installed a second time.
TEST_F(UpdateRunnerTest, AnInstallationOnADiskFillingAtEachStepIsToldAndNeverInstalledTwice) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path copy = folder / std::string(runner_file_name);
  const fs::path runner_copy = root() / "runner-copy";
  fs::copy_file(copy, runner_copy);
  const fs::path result = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  const std::string text = update_folder(paths_.state_dir).string() + "|" + (folder / "result.").string();
  auto start = [&] {
    install(previous);
    fs::remove(result);
    fs::remove(folder / std::string(kept_result_file));
    fs::remove(root() / "installers.log");
    // A resumed runner of the step before may still be on its way out: its copy's name goes first.
    fs::remove(copy);
    fs::copy_file(runner_copy, copy);
    ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
    // The runner took its lock in the folder.
    ASSERT_TRUE(take_run_lock(folder));
  };
  auto run_to_its_end = [&] {
    const records::TimerResult ended = apply(plan);
    keep_and_finish_run(paths_, folder / std::string(kept_result_file), plan, ended, true, nullptr);
  };
  start();
  const auto steps = quelby::testing::count_file_steps(text, run_to_its_end);
  ASSERT_NE(result_text().find("\"state\": \"installed\""), std::string::npos) << result_text();
  ASSERT_GE(steps.size(), 6u);
  quelby::testing::FileFaultWalk walk;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps.size()) + ": " +
                 quelby::testing::describe(steps[n - 1]));
    start();
    const fs::path end_log_path = root() / "runner-end.log";
    std::FILE* end_log = std::fopen(end_log_path.c_str(), "w");
    ASSERT_NE(end_log, nullptr);
    {
      quelby::testing::FileFaultScope full({.nth = static_cast<int>(n), .text = text, .sticky = true}, walk);
      const records::TimerResult ended = apply_logged(plan, end_log);
      keep_and_finish_run(paths_, folder / std::string(kept_result_file), plan, ended, true, end_log);
    }
    std::fclose(end_log);
    SCOPED_TRACE(slurp(end_log_path));
    EXPECT_EQ(installer_runs(), 1);
    // The next starts, with space back, until the run is closed: a resumed runner tells what it kept.
    const fs::path log_path = root() / "next-start.log";
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    finish_interrupted_update(paths_, log);
    std::fclose(log);
    // A runner it resumed tells what it kept, by itself.
    quelby::testing::eventually([&] {
      return records::parse_timer_result(result_text()) && read_update_state(paths_.state_dir).phase == "idle";
    });
    ASSERT_TRUE(quelby::testing::eventually([&] { return !run_folder_in_use(folder); }));
    const std::string next = slurp(log_path) + slurp(update_log_path(paths_.state_dir));
    auto told = records::parse_timer_result(result_text());
    ASSERT_TRUE(told) << "the owner was told nothing\n" << next;
    EXPECT_EQ(told->request, plan.request) << next;
    EXPECT_NE(told->outcome, "waiting") << next;
    EXPECT_EQ(installer_runs(), 1) << "installed twice\n" << next;
  }
}

TEST_F(UpdateRunnerTest, ARunWhoseResultWasKeptIsNeverInstalledAgainOverIt) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const fs::path copy = folder / std::string(runner_file_name);
  const fs::path kept = folder / std::string(kept_result_file);
  const std::string whole = serialize_update_result(failed_result(plan.request, "rolled_back", "unhealthy", previous));
  enum class State { this_run, torn, idle };
  struct Case {
    const char* what;
    State state;
    std::string bytes;
    int exit;
    std::string said;
  };
  const std::string refused_read = "the result it kept does not read as one";
  const std::vector<Case> cases{
      {"resumed over a torn result", State::this_run, whole.substr(0, whole.size() / 2), runner_exit_refused,
       refused_read},
      {"resumed over a zero-filled result", State::this_run, std::string(whole.size(), '\0'), runner_exit_refused,
       refused_read},
      {"resumed over a result too large to be one", State::this_run, std::string(plan_file_limit + 1, ' '),
       runner_exit_refused, "the result it kept can't be read whole"},
      {"over a torn state", State::torn, whole, runner_exit_done, "the run had ended; telling its result again"},
      {"over an idle state", State::idle, whole, runner_exit_done, "the run had ended; telling its result again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    fs::remove(held_up_note());
    if (c.state == State::torn) {
      spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
    } else {
      ASSERT_TRUE(write_update_state(paths_.state_dir, c.state == State::idle ? "idle" : "installing",
                                     c.state == State::idle ? "" : plan.run, 0));
    }
    spit(kept, c.bytes);
    const auto installed = read_installed_version(paths_.install_dir);
    const auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, c.exit) << ran.log;
    EXPECT_NE(ran.log.find(c.said), std::string::npos) << ran.log;
    EXPECT_EQ(read_installed_version(paths_.install_dir), installed) << "installed again";
    if (c.exit == runner_exit_done) {
      EXPECT_NE(result_text().find("\"state\": \"rolled_back\""), std::string::npos) << result_text();
      EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    } else {
      EXPECT_EQ(slurp(kept), c.bytes) << "the kept result was written over";
      EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
      // The run stays in flight, and its owner is told now that it is held up, and why.
      EXPECT_EQ(held_up_reason(plan.request), "result_unreadable");
    }
    if (c.exit == runner_exit_done) {
      EXPECT_FALSE(fs::exists(held_up_note())) << "a run that ended is not held up";
    }
    quelby::testing::eventually([&] { return !run_folder_in_use(folder); });
  }
}

// A resume that cannot be counted starts no runner (it would be resumed without end), and a run
// given up whose result cannot be stored stays open until it is, then tells the result it kept.
TEST_F(UpdateRunnerTest, AResumeOrAGivingUpThatCannotBeStoredWaitsForTheNextStart) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  spit(folder / std::string(runner_file_name), "#!/bin/sh\nexit 0\n");
  fs::permissions(folder / std::string(runner_file_name), fs::perms::owner_all);
  const fs::path log_path = root() / "interrupted.log";
  auto finish_logged = [&] {
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    finish_interrupted_update(paths_, log);
    std::fclose(log);
    return slurp(log_path);
  };
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0));
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (update_folder(paths_.state_dir) / "state.").string(), .sticky = true});
    const std::string logged = finish_logged();
    EXPECT_NE(logged.find("couldn't count the resume of update " + plan.run +
                          ": There is not enough space on the disk. (os error 112); it is finished at a later start"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("finishing update"), std::string::npos) << logged;
  }
  EXPECT_EQ(read_update_state(paths_.state_dir).resumes, 0u);
  EXPECT_EQ(quelby::testing::temporaries_left(update_folder(paths_.state_dir).string()), std::vector<std::string>{});

  // The run had ended before its result could be stored: the given-up run tells that result.
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
  ASSERT_TRUE(replace_update_file(folder / std::string(kept_result_file),
                                  serialize_update_result(failed_result(plan.request, "rolled_back", "unhealthy", previous))));
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = update_results_folder(paths_.state_dir).string(), .sticky = true});
    const std::string logged = finish_logged();
    EXPECT_NE(logged.find("the result isn't stored; the run stays open"), std::string::npos) << logged;
  }
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
  EXPECT_EQ(read_update_state(paths_.state_dir).run, plan.run);
  finish_logged();
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  EXPECT_NE(result_text().find("\"state\": \"rolled_back\",\n  \"reason\": \"unhealthy\""), std::string::npos)
      << result_text();
}

// A result the run kept that the giving up cannot read (a sector the disk no longer reads, a name
// it may not look at) may be the run's own end: it is neither told over as interrupted nor written
// over by the giving up's own mark. The run stays open, byte for byte, and the next start, whose
// read passes, tells what the run kept.
TEST_F(UpdateRunnerTest, AGivingUpThatCannotReadTheKeptResultLeavesItForTheNextStart) {
  struct Case {
    const char* name;
    quelby::testing::FileFault fault;
  };
  const Case cases[] = {
      {"its read fails", {.nth = 1, .text = "result.json", .error = EIO, .sticky = true, .reads = true}},
      {"its look fails", {.nth = 1, .text = "result.json", .error = EACCES, .sticky = true, .looks = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    const fs::path folder = run_folder(paths_, plan.run);
    const fs::path kept = folder / std::string(kept_result_file);
    const std::string ended = serialize_update_result(failed_result(plan.request, "rolled_back", "unhealthy", previous));
    ASSERT_TRUE(replace_update_file(kept, ended));
    ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
    const fs::path log_path = root() / "unread-kept.log";
    {
      std::FILE* log = std::fopen(log_path.c_str(), "w");
      quelby::testing::FileFaultScope failing(c.fault);
      finish_interrupted_update(paths_, log);
      std::fclose(log);
    }
    const std::string logged = slurp(log_path);
    EXPECT_NE(logged.find("update " + plan.run + ": couldn't read the result it kept: "), std::string::npos) << logged;
    EXPECT_EQ(result_text(), "") << "the owner was told over a result the run kept";
    EXPECT_EQ(slurp(kept), ended) << "the kept result was written over";
    EXPECT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run));

    // The next start reads it and tells it.
    finish_interrupted_update(paths_, nullptr);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    EXPECT_NE(result_text().find("\"state\": \"rolled_back\",\n  \"reason\": \"unhealthy\""), std::string::npos)
        << result_text();
    EXPECT_FALSE(fs::exists(kept));
  }
}

// A killed runner takes its installer, and what the installer started, along; a resumed runner
// ends whatever still works in the run folder before it goes on.
TEST_F(UpdateRunnerTest, NothingOfAKilledRunnerRunsBesideTheResumedOne) {
  const std::string pid_file = (root() / "installer-pid").string();
  const std::string child_file = (root() / "installer-child").string();
  const std::string script = "#!/bin/sh\nsleep 600 &\necho $! > '" + child_file + "'\necho $$ > '" + pid_file +
                             "'\nwait\nexit 1\n";
  auto plan = prepare(kit_->signed_image(script, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "starting", plan.run, 0));
  platform::ProcessOptions options;
  options.program = folder / std::string(runner_file_name);
  options.args = {"--apply-update", plan.run};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  auto runner = platform::start_process(options);
  ASSERT_TRUE(runner);
  auto read_pid = [](const std::string& path) -> pid_t {
    if (!fs::exists(path)) return 0;
    try {
      return static_cast<pid_t>(std::stol(slurp(path)));
    } catch (...) {
      return 0;
    }
  };
  quelby::testing::eventually([&] { return read_pid(pid_file) != 0 && read_pid(child_file) != 0; });
  // Seen while the runner runs (the installer waits for its sleep then): once they end, others
  // reap them and their numbers may come round, which must not read as running on.
  const auto setup = quelby::testing::SeenProcess::seen(read_pid(pid_file));
  const auto child = quelby::testing::SeenProcess::seen(read_pid(child_file));
  ASSERT_TRUE(setup.was_seen()) << "the installer " << setup.pid << " does not run";
  ASSERT_TRUE(child.was_seen()) << "the installer's child " << child.pid << " does not run";
  ASSERT_TRUE(runner->kill(SIGKILL));
  ASSERT_TRUE(runner->wait());
  quelby::testing::eventually([&] { return setup.ended() && child.ended(); });
  EXPECT_TRUE(setup.ended()) << "the installer " << setup.pid << " runs on";
  EXPECT_TRUE(child.ended()) << "the installer's child " << child.pid << " runs on";

  // Something that escaped an earlier runner still works in the folder: the resumed runner ends it.
  platform::ProcessOptions stray;
  stray.program = "/bin/sleep";
  stray.args = {"600"};
  stray.working_dir = folder;
  stray.new_process_group = true;
  auto left = platform::start_process(stray);
  ASSERT_TRUE(left);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 1));
  spit(folder / "setup.exe", "MZ changed");
  auto ran = run_runner(folder / std::string(runner_file_name), plan.run);
  EXPECT_EQ(ran.exit, runner_exit_done) << ran.log;
  EXPECT_NE(ran.log.find("ended 1 process(es) an earlier runner left in the run folder"), std::string::npos) << ran.log;
  auto ended = left->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST_F(UpdateRunnerTest, ARunnerThatCannotStartIsLoggedAndStillCounts) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path runner = run_folder(paths_, plan.run) / std::string(runner_file_name);
  // The runner's file is there but may not be run.
  spit(runner, "#!/bin/sh\nexit 0\n");
  fs::permissions(runner, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 0));
  const fs::path log_path = root() / "interrupted.log";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  finish_interrupted_update(paths_, log);
  std::fclose(log);
  const std::string logged = slurp(log_path);
  EXPECT_NE(logged.find("finishing update " + plan.run + ", which a restart interrupted"), std::string::npos) << logged;
  EXPECT_NE(logged.find("couldn't start the update runner: Access is denied. (os error 5)"), std::string::npos)
      << logged;
  EXPECT_EQ(read_update_state(paths_.state_dir).resumes, 1u);
}

// Puts a shell program running `script` in place of `tool`; none at all where `script` is empty.
void replace_tool(const fs::path& tool, const std::string& script) {
  fs::remove(tool);
  if (script.empty()) return;
  spit(tool, "#!/bin/sh\n" + script);
  fs::permissions(tool, fs::perms::owner_all);
}

// The Cell task's start runs the task tool as every service tool runs: in the service's own
// environment and the Windows folder, with the stand-in machine it was given and nothing else of
// its caller's, and answers the tool's refusal in its own words.
TEST_F(UpdateRunnerTest, TheCellTaskStartRunsTheToolOnTheGivenMachineAlone) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const fs::path seen = root() / "schtasks.seen";
  const quelby::testing::ScopedEnv callers_own("QUELBY_CALLERS_OWN", "1");
  replace_tool(schtasks, "{ pwd; env; } > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" +
                             seen.string() + "'\necho 'ERROR: The task is disabled.' >&2\nexit 1\n");
  auto refused = start_cell_task(owner_sid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERROR: The task is disabled.");
  const std::string env = slurp(seen);
  EXPECT_EQ(env.rfind(fs::weakly_canonical(paths_.windows_dir).string() + "\n", 0), 0u) << env;
  EXPECT_NE(env.find(std::string("\n") + platform::machine_root_env + "=" + root().string() + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QUELBY_CALLERS_OWN"), std::string::npos) << "the tool ran in its caller's environment:\n" << env;
  // One that cannot be started is said with the tool's path.
  replace_tool(schtasks, "");
  auto missing = start_cell_task(owner_sid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("run " + schtasks.string() + ": ", 0), 0u) << missing.error();
}

// After an update the owner's Cell task is started again as the owner; a start the task tool
// refuses is told, and an owner without a Cell task has nothing to start.
TEST_F(UpdateRunnerTest, TheOwnersCellTaskIsStartedAgainAndARefusedStartIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the owner's task as the owner";
  constexpr uid_t owner = 4321;
  const std::string owner_sid = platform::sid_for_uid(owner);
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path noted = root() / "cell" / "ran";
  fs::create_directories(noted.parent_path());
  ASSERT_EQ(::chown(noted.parent_path().c_str(), owner, owner), 0);
  EXPECT_TRUE(start_cell_task(owner_sid));
  const std::string name = std::string(cell_task_prefix) + owner_sid;
  const std::string xml = platform::simple_task_definition(
      owner_sid, "/bin/sh -c \"id -u > " + noted.string() + "\"", false);
  ASSERT_TRUE(platform::create_task(name, xml, false));
  ASSERT_TRUE(platform::set_task_enabled(name, false));
  auto refused = start_cell_task(owner_sid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERROR: The task \"" + name + "\" is disabled.");
  ASSERT_TRUE(platform::set_task_enabled(name, true));
  auto started = start_cell_task(owner_sid);
  ASSERT_TRUE(started) << started.error();
  quelby::testing::eventually([&] { return !slurp(noted).empty(); });
  EXPECT_EQ(slurp(noted), std::to_string(owner) + "\n");
}

TEST_F(UpdateRunnerTest, BootTaskRunsTheRunnerAtSystemStart) {
  const fs::path runner = root() / "runner.sh";
  const std::string marker = (root() / "booted").string();
  // Written aside and moved in, so the marker is never seen before its line is in it.
  spit(runner, "#!/bin/sh\necho \"$1 $2\" > '" + marker + ".part' && mv '" + marker + ".part' '" + marker + "'\n");
  fs::permissions(runner, fs::perms::owner_all);
  const std::string run = new_run_id();
  ASSERT_TRUE(register_boot_task(runner, run));
  // Registering again for another run replaces the task.
  const std::string second = new_run_id();
  ASSERT_TRUE(register_boot_task(runner, second));
  auto task = platform::query_task(update_finish_task_name);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->definition.at_startup);
  EXPECT_EQ(task->definition.user_id, "S-1-5-18");
  platform::simulate_system_start();
  // The marker is moved in whole: once it is there, its line is in it.
  ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(slurp(marker), "--apply-update " + second + "\n");
  EXPECT_EQ(delete_boot_task(nullptr), std::nullopt);
  EXPECT_FALSE(platform::query_task(update_finish_task_name));
}


// A boot task that could not be registered leaves an update cut short by a restart unfinished: its
// answer names the cause, in the tool's own words where it said them, never a bare refusal.
TEST_F(UpdateRunnerTest, ABootTaskThatCannotBeRegisteredSaysWhy) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const fs::path runner = root() / "runner.sh";
  struct Case {
    const char* name;
    std::string script;  // empty: no tool at all
    std::string told;
  };
  const Case cases[] = {
      {"refused", "echo 'ERROR: Access is denied.' >&2\nexit 1\n",
       "schtasks /Create failed (exit code: 1): ERROR: Access is denied."},
      {"ended by a signal", "kill -9 $$\n", "schtasks /Create failed (exit code: "},
      {"cannot start", "", "run " + schtasks.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replace_tool(schtasks, c.script);
    auto registered = register_boot_task(runner, new_run_id());
    ASSERT_FALSE(registered) << "a boot task that was not registered was answered as registered";
    EXPECT_NE(registered.error().find(c.told), std::string::npos) << registered.error();
  }
}

// A boot task left behind starts this run's runner again at every system start: a delete that fails
// (refused, or the tool ended by a signal), never answers within its limit or cannot be started is
// said in the update log and answered, whatever else the run goes on to do; a task that is not
// there is gone already.
TEST_F(UpdateRunnerTest, ABootTaskDeleteThatFailsIsSaidInTheLog) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const fs::path pid_file = root() / "schtasks.pid";
  const std::string not_deleted = "couldn't delete the boot task that finishes an interrupted update: ";
  const std::string timed_out =
      "run " + schtasks.string() + ": " + platform::os_error_from_code(platform::win_error::timeout).text();
  struct Case {
    const char* name;
    std::string script;  // none: no tool at all
    std::string told;    // empty: the task is gone
    std::chrono::milliseconds tool_limit = quelby::testing::eventually_limit;
  };
  const Case cases[] = {
      {"no such task", "echo 'ERROR: The system cannot find the file specified.' >&2\nexit 1\n", ""},
      {"refused", "echo 'ERROR: Access is denied.' >&2\nexit 1\n",
       "schtasks /Delete failed (exit code: 1): ERROR: Access is denied."},
      {"ended by a signal", "kill -9 $$\n", "schtasks /Delete failed (exit code: "},
      {"never answers", "echo $$ > '" + pid_file.string() + "'\nexec " + quelby::testing::waits_until_the_test_ends() + "\n",
       timed_out, std::chrono::seconds(2)},
      {"cannot start", "", "run " + schtasks.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replace_tool(schtasks, c.script);
    const fs::path log_path = root() / (std::string(c.name) + ".log");
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    const auto left = delete_boot_task(log, c.tool_limit);
    std::fclose(log);
    if (c.told.empty()) {
      EXPECT_EQ(left, std::nullopt);
      EXPECT_EQ(slurp(log_path).find(not_deleted), std::string::npos) << slurp(log_path);
      continue;
    }
    ASSERT_TRUE(left) << "a delete that left the task was answered as done";
    EXPECT_EQ(left->rfind(c.told, 0), 0u) << *left;
    EXPECT_NE(slurp(log_path).find(not_deleted + *left), std::string::npos) << slurp(log_path);
  }
  // The stand-in that never answered was ended at its limit: its number is read after that, and only a
  // waiter of this test's own (which a newcomer at the number is not) is the stand-in left.
  const std::string pid = slurp(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(quelby::testing::KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds())
      << "the stand-in outlived its limit";
}

// A run that ends with its boot task's delete refused leaves the task to start the run's runner at
// the next system start: each way a run ends (waiting for a busy host, an installer failing its
// check, the host giving up its resumes, a run told as interrupted over an unreadable state) says the
// task in the log, and the runner the task starts then installs nothing, tells nothing new and tries
// the delete again.
TEST_F(UpdateRunnerTest, ABootTaskLeftByAnEndedRunStartsARunnerThatInstallsNothing) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const std::string not_deleted =
      "couldn't delete the boot task that finishes an interrupted update: schtasks /Delete failed (exit code: 1): "
      "ERROR: Access is denied.";
  struct Case {
    const char* name;
    std::function<void(const records::Plan&)> end_run;
  };
  const fs::path inhibit = update_inhibit_path(paths_.state_dir);
  const Case cases[] = {
      {"waiting for a busy host",
       [&](const records::Plan& plan) {
         ASSERT_TRUE(set_update_phase(paths_.state_dir, "starting", plan.run));
         quelby::testing::write_update_inhibit(inhibit, {"cell_migration"}, 0);
         auto ran = run_runner(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run);
         EXPECT_EQ(ran.exit, runner_exit_done);
         fs::remove(inhibit);
       }},
      {"an installer failing its check",
       [&](const records::Plan& plan) {
         ASSERT_TRUE(set_update_phase(paths_.state_dir, "starting", plan.run));
         spit(run_folder(paths_, plan.run) / "setup.exe", "MZ changed");
         auto ran = run_runner(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run);
         EXPECT_EQ(ran.exit, runner_exit_done);
         // Put back: the stale task's runner would find it sound again.
         quelby::testing::write_image_file(run_folder(paths_, plan.run) / "setup.exe", installer(target, 0, target));
       }},
      {"the host giving up its resumes",
       [&](const records::Plan& plan) {
         ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
         UpdateLog log = open_update_log(paths_.state_dir);
         finish_interrupted_update(paths_, log.get());
       }},
      {"told as interrupted over an unreadable state",
       [&](const records::Plan&) {
         // The owner not told yet: the earlier cases' results are of the same request.
         fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
         spit(update_state_path(paths_.state_dir), std::string(96, '\0'));
         UpdateLog log = open_update_log(paths_.state_dir);
         finish_runs_left_open(paths_, log.get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(previous);
    replace_tool(schtasks, "echo 'ERROR: Access is denied.' >&2\nexit 1\n");
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    const fs::path log_path = update_log_path(paths_.state_dir);
    const std::string before = fs::exists(log_path) ? slurp(log_path) : "";
    c.end_run(plan);
    ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle") << slurp(log_path);
    EXPECT_NE(slurp(log_path).substr(before.size()).find(not_deleted), std::string::npos) << slurp(log_path);
    const std::string told = result_text();
    ASSERT_NE(told, "");
    const int installers = installer_runs();

    // The next system start: the task left runs the runner as it was registered to.
    auto ran = run_runner(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused) << ran.log;
    EXPECT_NE(ran.log.find("update " + plan.run + ": this run is not in flight; nothing is installed"), std::string::npos)
        << ran.log;
    EXPECT_NE(ran.log.find(not_deleted), std::string::npos) << ran.log;
    EXPECT_EQ(installer_runs(), installers);
    EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
    EXPECT_EQ(result_text(), told);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// The host gives up a run whose runner stopped too often while neither the boot task's delete nor
// the idle state gets through, so the state still names the run when the task left starts its runner
// at the next system start. That runner tells the result the run was given up with again and closes
// the run; it never carries the run on to install what the owner was told had failed. A giving up
// that cannot even keep its result in the run's folder tells nothing and leaves the run open, for
// the next start to give up again.
TEST_F(UpdateRunnerTest, ARunGivenUpWhoseCloseFailedIsNotCarriedOnByATaskLeftOver) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const std::string not_deleted =
      "couldn't delete the boot task that finishes an interrupted update: schtasks /Delete failed (exit code: 1): "
      "ERROR: Access is denied.";
  const fs::path log_path = root() / "given-up.log";
  // A run whose runner stopped as often as it is resumed, with its boot task left registered.
  auto stopped_too_often = [&] {
    replace_tool(schtasks, "");
    EXPECT_TRUE(platform::install_schtasks_stand_in());
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    EXPECT_TRUE(register_boot_task(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run));
    replace_tool(schtasks, "echo 'ERROR: Access is denied.' >&2\nexit 1\n");
    EXPECT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
    return plan;
  };
  auto give_up = [&](const quelby::testing::FileFault& fault) {
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    {
      quelby::testing::FileFaultScope refused(fault);
      finish_interrupted_update(paths_, log);
    }
    std::fclose(log);
    return slurp(log_path);
  };
  {
    SCOPED_TRACE("the run cannot be closed");
    const auto plan = stopped_too_often();
    const fs::path copy = run_folder(paths_, plan.run) / std::string(runner_file_name);
    const fs::path kept = run_folder(paths_, plan.run) / std::string(kept_result_file);
    const std::string logged =
        give_up({.nth = 1, .text = (update_folder(paths_.state_dir) / "state.").string(), .error = EIO, .sticky = true});
    EXPECT_NE(logged.find("giving up"), std::string::npos) << logged;
    EXPECT_NE(logged.find(not_deleted), std::string::npos) << logged;
    EXPECT_NE(logged.find("update " + plan.run + ": couldn't close the run: "), std::string::npos) << logged;
    ASSERT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run))
        << "the idle write got through";
    const std::string told = result_text();
    ASSERT_NE(told.find("\"reason\": \"interrupted\""), std::string::npos) << told;

    // The next system start: the task left runs the runner over the state that still names the run.
    ASSERT_TRUE(platform::query_task(update_finish_task_name));
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_done) << ran.log;
    EXPECT_NE(ran.log.find("update " + plan.run + ": the run had ended; telling its result again"), std::string::npos)
        << ran.log;
    EXPECT_EQ(installer_runs(), 0) << ran.log;
    EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
    EXPECT_EQ(result_text(), told);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
    EXPECT_FALSE(fs::exists(kept));
  }
  {
    // The state says it instead: the runner the task left refuses the run, installs nothing and
    // tells nothing, and the next start gives the run up whole.
    SCOPED_TRACE("the giving up cannot be kept in the run's folder");
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    const auto plan = stopped_too_often();
    const fs::path folder = run_folder(paths_, plan.run);
    const std::string logged = give_up({.nth = 1, .text = (folder / "result.").string(), .error = EIO, .sticky = true});
    EXPECT_NE(logged.find("update " + plan.run + ": couldn't keep in its folder that it is given up: "), std::string::npos)
        << logged;
    EXPECT_EQ(result_text(), "") << "the owner was told of a giving up the run's folder does not keep";
    const auto state = read_update_state(paths_.state_dir);
    EXPECT_EQ(active_run(state), std::optional<std::string>(plan.run));
    EXPECT_GT(state.resumes, resume_limit) << "nothing the runner reads says the run is given up";
    // The copy is of the build that started the run, which may be one that never reads the count:
    // it goes all the same. A runner of this build started meanwhile refuses the run by the count.
    const fs::path copy = folder / std::string(runner_file_name);
    EXPECT_FALSE(fs::exists(copy)) << "a runner of a build that does not read the count can still carry the run on";
    fs::copy_file(QUELBY_HOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(platform::query_task(update_finish_task_name));
    auto ran = run_runner(copy, plan.run);
    EXPECT_EQ(ran.exit, runner_exit_refused) << ran.log;
    EXPECT_NE(ran.log.find("update " + plan.run + ": this run was given up; nothing is installed"), std::string::npos)
        << ran.log;
    EXPECT_EQ(installer_runs(), 0) << ran.log;
    EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
    EXPECT_EQ(result_text(), "");
    // The next start gives it up whole.
    const std::string again = give_up({.nth = 0, .text = (folder / "result.").string()});
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << again;
    EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
    EXPECT_FALSE(fs::exists(folder / std::string(kept_result_file)));
  }
  {
    // Neither the state nor the run's folder takes it (a full disk): the runner's copy goes, so no
    // task left starts one, and the next start gives the run up without it.
    SCOPED_TRACE("neither the state nor the run's folder keeps the giving up");
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    const auto plan = stopped_too_often();
    const fs::path folder = run_folder(paths_, plan.run);
    const std::string refused = (folder / "result.").string() + "|" + (update_folder(paths_.state_dir) / "state.").string();
    const std::string logged = give_up({.nth = 1, .text = refused, .sticky = true});
    EXPECT_NE(logged.find("update " + plan.run + ": couldn't note in the update state that it is given up: "),
              std::string::npos)
        << logged;
    EXPECT_EQ(result_text(), "");
    EXPECT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run));
    EXPECT_FALSE(fs::exists(folder / std::string(runner_file_name))) << "a runner can still carry the run on";
    const std::string again = give_up({.nth = 0, .text = refused});
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << again;
    EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
    EXPECT_EQ(installer_runs(), 0);
  }
  {
    // Nor can the runner's copy be removed (a disk that refuses every change): the service holds the
    // run's lock, so a runner the task left starts over nothing, and the next start gives the run up.
    SCOPED_TRACE("neither the state, nor the run's folder, nor the removal of the copy keeps the giving up");
    fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
    const auto plan = stopped_too_often();
    const fs::path folder = run_folder(paths_, plan.run);
    const fs::path copy = folder / std::string(runner_file_name);
    const bool kept_from_removal = std::system(("/usr/bin/chattr +i '" + copy.string() + "' 2>/dev/null").c_str()) == 0;
    if (!kept_from_removal)
      std::cerr << "skipped: this file system keeps no file from its removal (chattr +i), so a copy that cannot be "
                   "removed is not tried here\n";
    const std::string refused = (folder / "result.").string() + "|" + (update_folder(paths_.state_dir) / "state.").string();
    const std::string logged = kept_from_removal ? give_up({.nth = 1, .text = refused, .sticky = true}) : "";
    if (kept_from_removal) {
      EXPECT_NE(logged.find("so this service holds the run's lock, and no runner carries the run on meanwhile"),
                std::string::npos)
          << logged;
      EXPECT_EQ(result_text(), "");
      EXPECT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run));
      EXPECT_EQ(read_update_state(paths_.state_dir).resumes, resume_limit) << "the count got through";
      auto ran = run_runner(copy, plan.run);
      EXPECT_EQ(ran.exit, runner_exit_refused) << ran.log;
      EXPECT_NE(ran.log.find("update " + plan.run + ": another runner works on this update"), std::string::npos)
          << ran.log;
      EXPECT_EQ(installer_runs(), 0) << ran.log;
      EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
      EXPECT_EQ(std::system(("/usr/bin/chattr -i '" + copy.string() + "'").c_str()), 0);
      // The next pass gives it up whole and lets the run go.
      const std::string again = give_up({.nth = 0, .text = refused});
      EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << again;
      EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
      EXPECT_FALSE(run_folder_in_use(folder)) << "the run's lock is still held once it was given up";
    }
  }
  // A disk that fills or fails at each file step of the giving up: wherever it stops, a runner the
  // task left starts over what is there and never installs once the owner was told; a run whose
  // owner was told nothing stays open for the next start to give up.
  const std::string text = paths_.state_dir.string() + "|" + updater_folder(paths_).string();
  const fs::path owner_file = update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json");
  std::vector<quelby::testing::FileStep> steps;
  {
    fs::remove(owner_file);
    stopped_too_often();
    steps = quelby::testing::count_file_steps(text, [&] { finish_interrupted_update(paths_, nullptr); });
    ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
  ASSERT_GE(steps.size(), 8u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  quelby::testing::FileFaultWalk walk;
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    fs::remove(owner_file);
    const auto plan = stopped_too_often();
    {
      quelby::testing::FileFaultScope failing(fault, walk);
      finish_interrupted_update(paths_, nullptr);
    }
    EXPECT_EQ(quelby::testing::temporaries_left(update_folder(paths_.state_dir).string()), std::vector<std::string>{});
    EXPECT_EQ(quelby::testing::temporaries_left(run_folder(paths_, plan.run).string()), std::vector<std::string>{});
    const bool told = result_text().find("\"reason\": \"interrupted\"") != std::string::npos;
    if (!told) {
      EXPECT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run))
          << "a run given up was closed without telling its owner";
      // A runner the task left starts over what the giving up left: it installs nothing either. A
      // giving up that began notes its count in the state or keeps its mark, or else removes the
      // runner's copy; one skipped at the passes' lock changed nothing, and is the next start's.
      const fs::path copy = run_folder(paths_, plan.run) / std::string(runner_file_name);
      const bool began = read_update_state(paths_.state_dir).resumes > resume_limit ||
                         fs::exists(run_folder(paths_, plan.run) / std::string(kept_result_file));
      if (fs::exists(copy) && began) {
        auto ran = run_runner(copy, plan.run);
        EXPECT_EQ(installer_runs(), 0) << ran.log;
        EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
      }
      // The next start gives it up whole.
      finish_interrupted_update(paths_, nullptr);
      ASSERT_EQ(read_update_state(paths_.state_dir).phase, "idle") << slurp(update_log_path(paths_.state_dir));
      ASSERT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
      continue;
    }
    auto ran = run_runner(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run);
    EXPECT_EQ(installer_runs(), 0) << ran.log;
    EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << ran.log;
  }
}

// A giving up that meets a kept result the disk tore tells the owner the run's result is unreadable
// and keeps the folder aside whole, torn result and all: its mark never writes over what is left of
// the run's own end.
TEST_F(UpdateRunnerTest, AGivingUpOverATornKeptResultKeepsItAside) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  const std::string whole = serialize_update_result(failed_result(plan.request, "rolled_back", "unhealthy", previous));
  const std::string torn = whole.substr(0, whole.size() / 2);
  spit(folder / std::string(kept_result_file), torn);
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
  finish_interrupted_update(paths_, nullptr);
  const fs::path aside = platform::torn_file_copy_path(folder);
  ASSERT_TRUE(fs::is_directory(aside)) << slurp(update_log_path(paths_.state_dir));
  EXPECT_EQ(slurp(aside / std::string(kept_result_file)), torn) << "the torn result was written over";
  EXPECT_NE(result_text().find("\"reason\": \"result_unreadable\""), std::string::npos) << result_text();
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  // A second start tells nothing more.
  const std::string told = result_text();
  finish_interrupted_update(paths_, nullptr);
  EXPECT_EQ(result_text(), told);
  EXPECT_EQ(installer_runs(), 0);
}

// What an earlier runner left at work in the run folder that no kill ends (held by the kernel) still
// changes the installed program: a resumed runner installs nothing beside it and ends the run as
// one whose installer could not be stopped, and a giving up keeps the run open rather than tell what
// is installed while it works on; once it is gone the next start gives the run up.
TEST_F(UpdateRunnerTest, ALeftoverThatCannotBeEndedStopsTheResume) {
  quelby::testing::HungFuseMount mount(root() / "hung");
  if (mount.unavailable()) GTEST_SKIP() << *mount.unavailable();
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path folder = run_folder(paths_, plan.run);
  platform::ProcessOptions stray;
  stray.program = "/usr/bin/stat";
  stray.args = {(mount.folder() / "held").string()};
  stray.working_dir = folder;
  stray.new_process_group = true;
  stray.stdout_target = platform::StdioTarget::null_device();
  stray.stderr_target = platform::StdioTarget::null_device();
  auto left = platform::start_process(stray);
  ASSERT_TRUE(left);
  ASSERT_TRUE(mount.holds(1, quelby::testing::eventually_deadline())) << "the lookup was not held";

  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 1));
  auto ran = run_runner(folder / std::string(runner_file_name), plan.run);
  EXPECT_EQ(ran.exit, runner_exit_done) << ran.log;
  EXPECT_NE(ran.log.find("couldn't end what an earlier runner left in the run folder: 1 process(es)"), std::string::npos)
      << ran.log;
  EXPECT_EQ(installer_runs(), 0) << "an installer ran beside what was left:\n" << ran.log;
  EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
  EXPECT_NE(result_text().find("\"state\": \"rollback_failed\""), std::string::npos) << result_text();
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");

  fs::remove(update_results_folder(paths_.state_dir) / (std::string(owner_sid) + ".json"));
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, resume_limit));
  const fs::path log_path = root() / "leftover-give-up.log";
  {
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    finish_interrupted_update(paths_, log);
    std::fclose(log);
  }
  EXPECT_NE(slurp(log_path).find("update " + plan.run +
                                      ": what an earlier runner left still works in its folder; the run stays open to give "
                                      "it up at the next start"),
            std::string::npos)
      << slurp(log_path);
  EXPECT_EQ(result_text(), "") << "told what is installed while something still works on it";
  EXPECT_EQ(active_run(read_update_state(paths_.state_dir)), std::optional<std::string>(plan.run));

  mount.release();
  auto ended = left->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  finish_interrupted_update(paths_, nullptr);
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
}

// The host killed at each rename and each removal of its giving up (the mark in the run's folder,
// the owner's result, the idle state, the mark's removal): the next start finishes the giving up
// with the owner told once that the run was interrupted, and a runner the boot task left installs
// nothing, wherever the kill fell.
TEST_F(UpdateRunnerTest, AGivingUpKilledAtAnyStepIsFinishedByTheNextStart) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  std::optional<records::Plan> plan;
  walk_kills_of_a_giving_up(
      [&] {
        replace_tool(schtasks, "");
        EXPECT_TRUE(platform::install_schtasks_stand_in());
        plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
        const fs::path folder = run_folder(paths_, plan->run);
        EXPECT_TRUE(register_boot_task(folder / std::string(runner_file_name), plan->run));
        replace_tool(schtasks, "echo 'ERROR: Access is denied.' >&2\nexit 1\n");
        EXPECT_TRUE(write_update_state(paths_.state_dir, "installing", plan->run, resume_limit));
        return folder;
      },
      [&](const fs::path& folder) {
        EXPECT_NE(result_text().find("\"reason\": \"interrupted\""), std::string::npos) << result_text();
        // The boot task left starts the runner at the next system start.
        const std::string told = result_text();
        auto ran = run_runner(folder / std::string(runner_file_name), plan->run);
        EXPECT_EQ(installer_runs(), 0) << ran.log;
        EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
        EXPECT_EQ(result_text(), told);
        EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle") << ran.log;
      });
}

// The giving up of a run whose runner could neither keep nor tell its end (its copy removed, its
// lock there, its owner not told), killed at each of its renames and removals in turn: the next
// start finishes it, the owner is told that the end could not be recorded, and nothing is left half
// written or resumed to install again.
TEST_F(UpdateRunnerTest, AGivingUpOfAnUnkeptEndKilledAtAnyStepIsFinishedByTheNextStart) {
  std::optional<records::Plan> plan;
  walk_kills_of_a_giving_up(
      [&] {
        plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
        const fs::path folder = run_folder(paths_, plan->run);
        EXPECT_TRUE(take_run_lock(folder));
        fs::remove(folder / std::string(runner_file_name));
        EXPECT_TRUE(write_update_state(paths_.state_dir, "installing", plan->run, 1));
        return folder;
      },
      [&](const fs::path&) {
        const std::string logged = slurp(update_log_path(paths_.state_dir));
        auto told = records::parse_timer_result(result_text());
        ASSERT_TRUE(told) << "the owner was told nothing\n" << logged;
        EXPECT_EQ(told->request, plan->request);
        EXPECT_EQ(told->reason, "result_unkept") << result_text();
        EXPECT_EQ(installer_runs(), 0) << logged;
      });
}

// An installer check that fails ends a run the state names (a first start, noted as starting, or a
// resumed one), and the owner is told what is installed then: an earlier runner of the run may have
// put the target in place, also where it could not note that it was installing.
TEST_F(UpdateRunnerTest, AnInstallerFailingItsCheckTellsTheVersionInstalledThen) {
  const struct {
    const char* name;
    const char* phase;
    std::optional<std::string> installed;  // none: no readable program
    std::string told;
  } cases[] = {
      {"a first start", "starting", previous, previous},
      {"a start after a runner that could not note its installing", "starting", target, target},
      {"a resumed installation", "installing", target, target},
      {"a resumed rollback over a program that cannot be read", "rolling_back", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
    spit(run_folder(paths_, plan.run) / "rollback.exe", "MZ changed");
    if (c.installed) {
      install(*c.installed);
    } else {
      spit(paths_.install_dir / "Quelby Host.exe", "not a program");
    }
    ASSERT_TRUE(write_update_state(paths_.state_dir, c.phase, plan.run, 0));
    auto ran = run_runner(run_folder(paths_, plan.run) / std::string(runner_file_name), plan.run);
    EXPECT_EQ(ran.exit, runner_exit_done) << ran.log;
    EXPECT_NE(ran.log.find("an installer failed its check (verify)"), std::string::npos) << ran.log;
    EXPECT_NE(result_text().find("\"state\": \"check_failed\""), std::string::npos) << result_text();
    EXPECT_NE(result_text().find("\"installed_version\": \"" + c.told + "\""), std::string::npos) << result_text();
    EXPECT_EQ(installer_runs(), 0);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  }
}

// A copy of the desktop application the runner cannot close (held by the kernel past every kill)
// would have the installer replace the program under it: the installer is not started, the log
// says what stayed open, and the run ends with a reason the owner reads, before the target
// (nothing installed) or before the rollback (the unhealthy release stays, and says so). It once
// installed over the open copy and said nothing.
TEST_F(UpdateRunnerTest, ADesktopApplicationThatCannotBeClosedStartsNoInstallerOverIt) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  // The desktop application as a signed-in owner's, a copy of stat looking a held name up.
  const fs::path host = paths_.install_dir / std::string(service::installed_exe_name);
  for (fs::path folder = paths_.install_dir; folder != root().parent_path(); folder = folder.parent_path())
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  const struct {
    const char* name;
    bool open_before;  // open before the runner, or opened by the target's installer
    const char* state;
    const char* reason;
    int installers;  // the installers that ran
  } cases[] = {
      {"open before the target's installer", true, "check_failed", "programs_open", 0},
      {"opened again before the rollback", false, "rollback_failed", "rollback_programs_open", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quelby::testing::HungFuseMount mount(root() / (std::string("hung-") + (c.open_before ? "before" : "again")));
    if (mount.unavailable()) GTEST_SKIP() << *mount.unavailable();
    const std::string held_name = (mount.folder() / "held").string();
    fs::remove(host);
    fs::copy_file("/usr/bin/stat", host);
    ::chmod(host.c_str(), 0755);
    std::optional<platform::Process> opened;
    if (c.open_before) {
      platform::ProcessOptions options;
      options.program = "/usr/bin/setpriv";
      options.args = {"--reuid=4321", "--regid=4321", "--clear-groups", "--", host.string(), held_name};
      options.stdout_target = platform::StdioTarget::null_device();
      options.stderr_target = platform::StdioTarget::null_device();
      auto started = platform::start_process(options);
      ASSERT_TRUE(started);
      opened = std::move(*started);
      ASSERT_TRUE(mount.holds(1, quelby::testing::eventually_deadline())) << "the lookup was not held";
    }
    // An unhealthy target whose installer opens the desktop application again, and goes on once the
    // test saw its lookup held in the file system.
    const fs::path seen_held = root() / "seen-held";
    fs::remove(seen_held);
    const std::string opens_again =
        "#!/bin/sh\n/usr/bin/setpriv --reuid=4321 --regid=4321 --clear-groups -- '" + host.string() + "' '" +
        held_name + "' &\nfor i in $(/usr/bin/seq 60000); do\n  [ -e '" + seen_held.string() +
        "' ] && break\n  /bin/sleep 0.01\ndone\necho ran >> '" + (root() / "installers.log").string() + "'\nexit 1\n";
    std::thread watcher;
    if (!c.open_before) {
      watcher = std::thread([&] {
        if (mount.holds(1, quelby::testing::eventually_deadline())) spit(seen_held, "held\n");
      });
    }
    const std::string setup = c.open_before ? installer(target, 0, target) : kit_->signed_image(opens_again, target);
    fs::remove(root() / "installers.log");
    auto plan = prepare(setup, installer(previous, 0, previous));
    const auto [result, lines] = apply_limited(plan, std::chrono::seconds(3600));
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(c.open_before || fs::exists(seen_held)) << "the installer's copy never looked the held name up";
    EXPECT_EQ(installer_runs(), c.installers) << lines;
    EXPECT_NE(lines.find("couldn't close the desktop application: 1 Quelby Host program(s) open in signed-in sessions "
                         "could not be closed; the installer is not started over it"),
              std::string::npos)
        << lines;
    EXPECT_EQ(result.outcome, "failed");
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.reason, c.reason);
    // What the owner reads names it, never the word.
    const std::string told = describe_update_result(result.state, result.reason, result.installed_version, previous).value_or("");
    EXPECT_NE(told.find("couldn't be closed"), std::string::npos) << told;
    // Let go, each held lookup fails and its process goes with the kill it was sent.
    mount.release();
    if (opened) (void)quelby::testing::ended_within(*opened, "the desktop application once its lookup was let go");
  }
}

// An installer that outlives its stop at the limit (held by the kernel past every kill) still works
// on the installed program: the runner says so, starts no rollback beside it, and the run ends as a
// rollback that did not make the host healthy, with what is installed now.
TEST_F(UpdateRunnerTest, AnInstallerThatCannotBeStoppedHasNoOtherInstallerStartedBesideIt) {
  quelby::testing::HungFuseMount mount(root() / "hung");
  if (mount.unavailable()) GTEST_SKIP() << *mount.unavailable();
  const fs::path pids = root() / "held-installer";
  const std::string held = "#!/bin/sh\n/usr/bin/stat '" + (mount.folder() / "held").string() + "' &\necho $! > '" +
                           pids.string() + "'\nwait\n";
  // The installer's lookup has to reach the file system before the limit stops it: a loaded machine
  // that did not get that far is given a longer limit (one stopped before it ends as any other).
  constexpr int longest_limit = 64;
  for (int limit = 2; limit <= longest_limit; limit *= 2) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " s");
    fs::remove(pids);
    auto plan = prepare(kit_->signed_image(held, target), installer(previous, 0, previous));
    const int before = installer_runs();
    const auto [result, lines] = apply_limited(plan, std::chrono::seconds(limit));
    const bool outlived = lines.find("couldn't stop the installer: ") != std::string::npos;
    if (!outlived && limit * 2 <= longest_limit) continue;
    ASSERT_TRUE(outlived) << lines;
    EXPECT_NE(lines.find("couldn't stop the installer: 1 process of the job still running after it was ended"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("update " + plan.run + ": the installer still runs; no other installer is started beside it"),
              std::string::npos)
        << lines;
    EXPECT_EQ(installer_runs(), before) << "the rollback ran beside the installer that still ran:\n" << lines;
    EXPECT_EQ(result.outcome, "failed");
    EXPECT_EQ(result.state, "rollback_failed");
    EXPECT_EQ(result.reason, "unhealthy");
    EXPECT_EQ(result.installed_version, previous);
    EXPECT_EQ(read_update_state(paths_.state_dir).phase, "installing");
    // Let go, the held lookup fails and its process goes with the kill it was sent.
    mount.release();
    const std::string pid = fs::exists(pids) ? slurp(pids) : "";
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(quelby::testing::eventually([&] { return process_gone(static_cast<pid_t>(std::stol(pid))); }));
    break;
  }
}

// A restart part-way through a run starts its runner from the boot task over a state it cannot read:
// once by a disk that fails the read, once torn. The run may be in flight, so the runner installs
// nothing and says why, and the task stays: the read that failed once reads at the next system
// start, whose runner finishes the run; a torn state is the host service's to tell.
TEST_F(UpdateRunnerTest, ABootTaskRunnerOverAnUnreadableStateKeepsItsTask) {
  auto plan = prepare(installer(target, 0, target), installer(previous, 0, previous));
  const fs::path copy = run_folder(paths_, plan.run) / std::string(runner_file_name);
  const fs::path state_file = update_state_path(paths_.state_dir);
  const std::string unreadable = "update " + plan.run + ": the update state can't be read";
  install(previous);
  ASSERT_TRUE(register_boot_task(copy, plan.run));
  ASSERT_TRUE(write_update_state(paths_.state_dir, "installing", plan.run, 1));
  const std::string whole = slurp(state_file);
  // Each refusal: nothing installed, and the task kept for the next system start.
  auto refused = [&](const auto& ran) {
    EXPECT_EQ(ran.exit, runner_exit_refused) << ran.log;
    EXPECT_NE(ran.log.find(unreadable), std::string::npos) << ran.log;
    EXPECT_TRUE(platform::query_task(update_finish_task_name)) << "the run's boot task was deleted:\n" << ran.log;
    EXPECT_EQ(installer_runs(), 0);
  };
  auto run_failing = [&](const quelby::testing::FileFault& step) {
    const quelby::testing::ChildFileFault fault(step);
    std::vector<std::string> env;
    for (auto& [name, value] : quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault()))
      env.push_back(name + "=" + value);
    return run_runner(copy, plan.run, env);
  };
  {
    SCOPED_TRACE("a read the disk fails once");
    auto ran = run_failing({.nth = 1, .text = state_file.string(), .error = EIO, .reads = true});
    refused(ran);
    EXPECT_EQ(ran.log.find("not in flight"), std::string::npos) << ran.log;
    EXPECT_EQ(slurp(state_file), whole);
  }
  {
    SCOPED_TRACE("torn");
    spit(state_file, whole.substr(0, whole.size() / 2));
    refused(run_runner(copy, plan.run));
    EXPECT_EQ(read_installed_version(paths_.install_dir), previous);
    EXPECT_EQ(held_up_reason(plan.request), "runner") << "the owner is not told the run is held up";
  }
  {
    // A disk that refuses the owner's note changes nothing else: the run is refused the same, its
    // task stays, and nothing says the owner was told.
    SCOPED_TRACE("torn, the owner's note refused");
    fs::remove(held_up_note());
    auto ran = run_failing({.nth = 1, .text = held_up_note().stem().string(), .sticky = true});
    refused(ran);
    EXPECT_NE(ran.log.find("couldn't note for the owner that the update is held up: "), std::string::npos) << ran.log;
    EXPECT_FALSE(fs::exists(held_up_note()));
    EXPECT_EQ(result_text(), "") << "a result was told for a run still in flight";
    EXPECT_EQ(quelby::testing::temporaries_left(update_results_folder(paths_.state_dir).string()), std::vector<std::string>{});
  }
  // The next system start reads the state whole: the runner takes the run up again (here it ends
  // it, as its setup no longer passes its check), tells it, and its task goes.
  spit(state_file, whole);
  spit(run_folder(paths_, plan.run) / "setup.exe", "MZ changed");
  auto ran = run_runner(copy, plan.run);
  EXPECT_EQ(ran.exit, runner_exit_done) << ran.log;
  EXPECT_NE(ran.log.find("an installer failed its check"), std::string::npos) << ran.log;
  EXPECT_NE(result_text(), "");
  EXPECT_EQ(read_update_state(paths_.state_dir).phase, "idle");
  EXPECT_FALSE(platform::query_task(update_finish_task_name));
}

TEST(HostAgentWait, SettledAnswers) {
  using nlohmann::json;
  EXPECT_EQ(host_agent_settled(json{{"enabled", true}, {"installed", false}}, false), AgentSettled::ready);
  EXPECT_EQ(host_agent_settled(json{{"enabled", true}, {"installed", true}, {"running", false}}, false),
            AgentSettled::wait);
  EXPECT_EQ(host_agent_settled(json{{"enabled", true}, {"installed", true}, {"running", true}}, false),
            AgentSettled::ready);
  EXPECT_EQ(host_agent_settled(
                json{{"enabled", true}, {"installed", true}, {"running", true}, {"refresh_pending", true}}, true),
            AgentSettled::gave_up);
  EXPECT_EQ(host_agent_settled(std::nullopt, false), AgentSettled::wait);
  EXPECT_FALSE(host_agent_up(json{{"enabled", true}, {"installed", true}, {"running", "yes"}}));
}

}  // namespace
}  // namespace quelby::update

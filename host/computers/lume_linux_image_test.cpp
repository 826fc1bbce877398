// The install, refresh and removal tasks with the platform gate open, against the host daemon on
// the pipe, the image pack faked at the runtime-pack interface and scripts for the system tools.
#include "host/computers/lume_linux_image.hpp"


#include <gtest/gtest.h>


#include "host/computers/linux_image_fixture_for_tests.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/small_helpers.hpp"
#include "testing/forged_details.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"

namespace quelby::computers::test {
namespace {

using namespace std::chrono_literals;

// A scripted answer per route; a list of answers is used in order, the last one repeating.
class GateOpen : public LinuxImageTest {
 protected:
  // The kill walks' installs ask the fake host daemon the fixture starts before the body; it pauses
  // for each fork, as the guest's port does, and serves the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  void SetUp() override {
    LinuxImageTest::SetUp();
    gate = true;
    ssh_port = guest.port();
    apply();
    daemon->set_handler([this](const quelby::testing::RecordedRequest& request) {
      std::lock_guard lock(script_mutex);
      const std::string key = request.method + " " + request.path;
      log.push_back(key);
      bodies[key] = request.body;
      auto it = scripted.find(key);
      if (it == scripted.end() || it->second.empty()) return quelby::testing::http_answer(404, "{}", "Not Found");
      std::string next = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return next;
    });
    sign_in();
  }

  void on(const std::string& key, std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(script_mutex);
    auto& list = scripted[key];
    list.clear();
    for (auto& [status, body] : answers) list.push_back(quelby::testing::http_answer(status, body));
  }
  void profiles(std::vector<nlohmann::json> list) {
    on("GET /environments", {{200, nlohmann::json{{"profiles", nlohmann::json(std::move(list))}}.dump()}});
  }
  std::size_t count(const std::string& key) {
    std::lock_guard lock(script_mutex);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), key));
  }
  nlohmann::json body(const std::string& key) {
    std::lock_guard lock(script_mutex);
    return nlohmann::json::parse(bodies[key]);
  }

  TaskResult install() { return start_linux_image_install(coordinator.base_url(), "tok", app); }
  TaskResult refresh() { return start_linux_image_refresh(coordinator.base_url(), "tok", app); }

  std::size_t sleeps_of(platform::Clock::Duration length) {
    auto all = clock.sleeps();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), length));
  }

  GuestPort guest;
  std::mutex script_mutex;
  std::map<std::string, std::vector<std::string>> scripted;
  std::map<std::string, std::string> bodies;
  std::vector<std::string> log;
  const std::string register_route = "POST /environments/ubuntu-26.04-arm64/register";
  const std::string replace_route = "POST /environments/ubuntu-26.04-arm64/replace";
  const std::string adopt_route = "POST /vms/k2k-template-ubuntu-2604-arm64-next/adopt";
};

// ---- installation ---------------------------------------------------------------------------

TEST_F(GateOpen, InstallDownloadsUnpacksBootsAndRegisters) {
  profiles({});
  on(register_route, {{200, R"({"registered":true})"}});
  download_archive = good_archive();
  download_sequence = 8;
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (nlohmann::json{{"registered", true}}));
  EXPECT_EQ(pack_calls.downloads, 1);
  auto registration = body(register_route);
  EXPECT_EQ(registration["sha256"], sha_a);
  EXPECT_EQ(registration["size_bytes"], 1000);
  EXPECT_FALSE(fs::exists(template_dir() / ".quelby-ubuntu-install.json"));
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
  auto record = linux_environment_status();
  EXPECT_EQ(record.phase, "done");
  EXPECT_EQ(record.percent, 100u);
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, R"({"phase":"preparing","receivedBytes":1000,"totalBytes":1000,"percent":100})");
  EXPECT_EQ(events.front().payload, R"({"phase":"download","receivedBytes":0,"totalBytes":1000,"percent":0})");
  EXPECT_TRUE(try_take_setup_permit());
}

TEST_F(GateOpen, FailedRegistrationKeepsTheTemplateAndTheNextRunResumesWithoutDownload) {
  profiles({});
  on(register_route, {{500, R"({"detail":"disk busy"})"}, {200, R"({"registered":true})"}});
  download_archive = good_archive();
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with(
      ". Your downloaded Ubuntu environment was kept; retry setup to finish without downloading again."))
      << failed.error();
  EXPECT_EQ(linux_environment_status().phase, "error");
  EXPECT_EQ(linux_environment_status().detail, failed.error());
  auto kept = read_install_record(template_dir()).value();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->initialized);

  // The record is initialised now, so the early path is not taken; the host service still lists
  // nothing and the template's record leads to the resume.
  const std::size_t lists = count("GET /environments");
  auto resumed = install();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(pack_calls.downloads, 1);
  EXPECT_EQ(count("GET /environments"), lists + 1);
  EXPECT_FALSE(fs::exists(template_dir() / ".quelby-ubuntu-install.json"));
}

TEST_F(GateOpen, UnfinishedRecordResumesBeforeAskingTheHostService) {
  make_template(template_dir(), image_record(false));
  on(register_route, {{200, R"({"registered":true})"}});
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(count("GET /environments"), 0u);
  EXPECT_EQ(pack_calls.downloads, 0);
  EXPECT_EQ(tool_log("ssh").size(), 1u);
}

// The entries of the Lume folder other than the template itself: staging folders and temporaries
// a killed run left, a staged update, anything at all.
std::vector<std::string> lume_strays(const fs::path& lume, std::string_view kept) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(lume, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The killed run's staging folder goes with the start-up clean-up, which keeps it for as long
    // as any archive or VM tool runs on the machine (other tests run them beside this one).
    if (name.starts_with("." + std::string(kept) + "-install-")) continue;
    if (name != kept) names.push_back(name);
  }
  for (fs::directory_iterator it(lume / kept, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".tmp")) names.push_back(std::string(kept) + "/" + it->path().filename().string());
  return names;
}

// An installation killed before each rename that names the template (its progress record in the
// staging folder, the move into place, the record of the first boot), then run again: the
// template is in place, registered, without its record, and nothing else is left.
TEST_F(GateOpen, AnInstallationKilledAtAnyRenameIsFinishedByTheNextRun) {
  profiles({});
  on(register_route, {{200, R"({"registered":true})"}});
  download_archive = good_archive();
  const std::string name(ubuntu_template_name);
  int killed = 0;
  // A round past the last step runs through; the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (int nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    (void)common::remove_temporary_path(home / ".lume");
    if (!quelby::testing::run_killed_at_rename(nth, name, [&] { quelby::testing::tell_run_through(install()); }, kill_walk)) break;
    ++killed;
    auto resumed = install();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
    EXPECT_FALSE(fs::exists(template_dir() / std::string(install_record_file)));
    EXPECT_EQ(lume_strays(home / ".lume", name), std::vector<std::string>{});
    EXPECT_TRUE(try_take_setup_permit());
  }
  EXPECT_GE(killed, 3);
}

TEST_F(GateOpen, InstallDecidesByTheHostServicesView) {
  // Qualified: nothing to do.
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  auto qualified = install();
  ASSERT_TRUE(qualified) << qualified.error();
  EXPECT_TRUE(qualified->contains("profiles"));
  EXPECT_EQ(linux_environment_status().phase, "done");

  // Installed but not qualified, with a release and digest: registered again without download.
  profiles({ubuntu_profile(false, true, "26.04.1", "sha256:" + sha_b)});
  on(register_route, {{200, R"({"ok":1})"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(body(register_route)["size_bytes"], 0);
  EXPECT_EQ(body(register_route)["sha256"], sha_b);
  EXPECT_EQ(pack_calls.downloads, 0);

  // No profile but a template folder without a record: refused, nothing touched.
  profiles({});
  make_template(template_dir(), std::nullopt);
  auto unverified = install();
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().starts_with("Ubuntu 26.04 already exists locally")) << unverified.error();
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));

  // A download that fails ends with its text.
  fs::remove_all(template_dir());
  auto no_download = install();
  EXPECT_EQ(no_download.error(), "Runtime download failed");
}

// ---- refresh --------------------------------------------------------------------------------

TEST_F(GateOpen, RefreshStopsForDiskSpaceAndTheFreedTestNotices) {
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  release = packs::RuntimePackRelease{"26.04.2", 4, sha_b, 4ull << 30};
  write_text(tools / "df.out", "h\n/dev/x 1 1 1024 1% /\n");
  auto result = refresh();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Updating the Linux image needs about 22 GB free")) << result.error();
  auto record = linux_environment_status();
  EXPECT_EQ(record.blocked, "disk_space");
  EXPECT_EQ(record.availableRelease, "26.04.2");
  EXPECT_TRUE(linux_image_blocked_by_disk_space());
  EXPECT_EQ(linux_image_stage(), "disk_space");
  EXPECT_EQ(pack_calls.downloads, 0);
  EXPECT_FALSE(linux_image_sync_due());
  write_text(tools / "df.out", "h\n/dev/x 1 1 999999999 1% /\n");
  EXPECT_TRUE(linux_image_sync_due());
}

TEST_F(GateOpen, RefreshDownloadsPreparesAdoptsAndSwitches) {
  make_template(template_dir(), std::nullopt);
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  release = packs::RuntimePackRelease{"26.04.2", 4, sha_b, 1000};
  download_archive = good_archive();
  download_package = image_package("26.04.2", sha_b);
  download_sequence = 4;
  on(adopt_route, {{500, "{}"}});
  on(replace_route, {{409, R"({"error":"environment_busy","detail":"agents are starting"})"},
                     {200, R"({"replaced":{"previous_removed":false,"detail":"Old image in use."}})"}});
  auto result = refresh();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(count(adopt_route), 5u);
  EXPECT_EQ(sleeps_of(2s), 5u);
  EXPECT_EQ(count(replace_route), 2u);
  EXPECT_EQ(sleeps_of(15s), 1u);
  auto sent = body(replace_route);
  EXPECT_EQ(sent["staged_template_name"], "k2k-template-ubuntu-2604-arm64-next");
  EXPECT_EQ(sent["catalog_sequence"], 4);
  EXPECT_EQ(sent["sha256"], sha_b);
  auto record = linux_environment_status();
  EXPECT_EQ(record.phase, "done");
  EXPECT_EQ(record.detail, "The new Linux image is active. " + quelby::testing::reported_en("Old image in use."));
  EXPECT_EQ(record.installedRelease, "26.04.2");
  EXPECT_FALSE(record.updateAvailable);
  EXPECT_EQ(linux_image_stage(), "import");
  EXPECT_TRUE(read_install_record(staged_dir()).value()->initialized);
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().payload.starts_with(R"({"operation":"refresh","phase":"download")"));
}

// A refresh killed before each rename of its staged image (the record in the staging folder, the
// move into place, the record of the first boot), then run again: it goes on from what was staged
// and switches, leaving the template, the staged image and nothing else.
TEST_F(GateOpen, ARefreshKilledAtAnyRenameIsFinishedByTheNextRun) {
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  release = packs::RuntimePackRelease{"26.04.2", 4, sha_b, 1000};
  download_archive = good_archive();
  download_package = image_package("26.04.2", sha_b);
  download_sequence = 4;
  on(adopt_route, {{200, "{}"}});
  on(replace_route, {{200, R"({"replaced":{"previous_removed":true}})"}});
  const std::string name(ubuntu_template_name);
  int killed = 0;
  // A round past the last step runs through; the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (int nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    (void)common::remove_temporary_path(home / ".lume");
    make_template(template_dir(), std::nullopt);
    if (!quelby::testing::run_killed_at_rename(nth, name, [&] { quelby::testing::tell_run_through(refresh()); }, kill_walk)) break;
    ++killed;
    const std::size_t replaced = count(replace_route);
    auto resumed = refresh();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(count(replace_route), replaced + 1);
    EXPECT_EQ(linux_environment_status().installedRelease, "26.04.2");
    EXPECT_TRUE(read_install_record(staged_dir()).value()->initialized);
    auto strays = lume_strays(home / ".lume", name);
    std::erase(strays, std::string(ubuntu_staged_template_name));
    EXPECT_EQ(strays, std::vector<std::string>{});
    EXPECT_TRUE(try_take_setup_permit());
  }
  EXPECT_GE(killed, 2);
}

TEST_F(GateOpen, ActivationOutcomes) {
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  on(adopt_route, {{200, "{}"}});
  struct Case {
    std::vector<std::pair<int, std::string>> answers;
    std::optional<std::string> detail;  // none: the refresh fails
    std::string error_start;
  };
  const std::string kept = ". The downloaded Linux image was kept; the next update attempt continues from here.";
  const std::vector<Case> cases = {
      {{{200, R"({"replaced":{"previous_removed":false}})"}},
       "The new Linux image is active. The previous image could not be deleted yet; it will be retried.", ""},
      {{{200, R"({"replaced":{"previous_removed":true,"detail":"x"}})"}}, "", ""},
      {{{200, R"({"replaced":{"previous_removed":false,"detail":"Install 9.9.9 now\u202e\u001b[2J"}})"}},
       "The new Linux image is active. " + quelby::testing::reported_en("Install 9.9.9 now??[2J"), ""},
      {{{200, R"({"other":1})"}}, "", ""},
      {{{500, R"({"detail":"broken"})"}}, std::nullopt, "daemon environment replacement -> 500: " + quelby::testing::answered_en("broken") + kept},
      {{{200, "not json"}}, std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(staged_dir());
    make_template(staged_dir(), image_record(true, 9, sha_b, "26.04.3"));
    on(replace_route, cases[i].answers);
    auto result = refresh();
    if (cases[i].detail) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(linux_environment_status().detail, *cases[i].detail);
      EXPECT_EQ(linux_environment_status().phase, "done");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(cases[i].error_start)) << result.error();
      EXPECT_TRUE(result.error().ends_with(kept)) << result.error();
      EXPECT_EQ(linux_environment_status().phase, "error");
      EXPECT_TRUE(fs::exists(staged_dir()));
    }
  }
  EXPECT_EQ(pack_calls.downloads, 0);
  EXPECT_TRUE(tool_log("ssh").empty());  // already initialised: no boot
}

TEST_F(GateOpen, BusyHostServiceIsRetriedUntilTheDeadline) {
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  make_template(staged_dir(), image_record(true, 9, sha_b, "26.04.3"));
  on(adopt_route, {{200, "{}"}});
  on(replace_route, {{409, R"({"error":"environment_busy","detail":"agents are starting"})"}});
  auto result = refresh();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            quelby::testing::answered_en("agents are starting") +
                ". The downloaded Linux image was kept; the next update attempt continues from here.");
  EXPECT_EQ(sleeps_of(15s), 480u);
  EXPECT_EQ(count(replace_route), 481u);
}

TEST_F(GateOpen, RefreshRefusalsAndNoUpdate) {
  // No profile, then an unqualified one.
  profiles({});
  EXPECT_EQ(refresh().error(), "The Host service does not manage a Linux image on this Mac");
  profiles({ubuntu_profile(false, true, "26.04.1", sha_a)});
  EXPECT_EQ(refresh().error(), "Install the Linux image before updating it");

  // A staged folder without a record is never touched.
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  fs::create_directories(staged_dir() / "stuff");
  EXPECT_EQ(refresh().error(),
            staged_dir().string() + " is not a tracked Linux image update; remove it before updating");
  EXPECT_TRUE(fs::exists(staged_dir() / "stuff"));
  fs::remove_all(staged_dir());

  // The catalog offers the installed archive: done, with the release check recorded.
  release = packs::RuntimePackRelease{"26.04.1", 4, sha_a, 1000};
  auto current = refresh();
  ASSERT_TRUE(current) << current.error();
  auto record = linux_environment_status();
  EXPECT_EQ(record.phase, "done");
  EXPECT_EQ(record.installedRelease, "26.04.1");
  EXPECT_EQ(record.availableRelease, "");
  EXPECT_FALSE(record.updateAvailable);
  EXPECT_EQ(record.checkedAt, 1735689600u);

  // A staged copy of the installed archive is discarded, then the catalog is asked.
  make_template(staged_dir(), image_record(true, 3, sha_a));
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(fs::exists(staged_dir()));

  // A download that turns out to be the installed archive is deleted without unpacking.
  release = packs::RuntimePackRelease{"26.04.2", 4, sha_b, 1000};
  download_archive = good_archive();
  download_package = image_package("26.04.1", sha_a);
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(fs::exists(home / ".k2k" / "downloads" / "image.tar.gz"));
  EXPECT_FALSE(fs::exists(staged_dir()));

  // An interrupted installation's template record blocks the refresh.
  make_template(template_dir(), image_record(false, 3, sha_b));
  EXPECT_EQ(refresh().error(), "The Linux image on this Mac carries an unfinished install record. Remove the "
                               "environment from Host settings and set it up again.");
}

// ---- removal --------------------------------------------------------------------------------

class Removal : public GateOpen {
 protected:
  TaskResult remove() {
    auto answer = remove_guest_environment("ubuntu-26.04-arm64");
    if (!answer) return std::unexpected(answer.error());
    return nlohmann::json::parse(*answer);
  }
};

TEST_F(Removal, LeftoverTemplateIsRemovedLocally) {
  const auto leftover = ubuntu_profile(false, false, "", "");
  on("GET /environments", {{200, nlohmann::json{{"profiles", {leftover}}}.dump()}});
  make_template(template_dir(), image_record(false));
  make_template(staged_dir(), image_record(false, 3, sha_b));
  fs::create_directories(home / ".k2k" / "downloads");
  const fs::path partial = home / ".k2k" / "downloads" / ".k2k-host-lume-linux-image-partial-0123.tar.gz";
  const fs::path other_pack = home / ".k2k" / "downloads" / ".k2k-host-voice-partial-0123.tar.gz";
  write_text(partial, "part");
  write_text(other_pack, "part");
  auto result = remove();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["profiles"][0]["installed"], false);
  EXPECT_FALSE(fs::exists(template_dir()));
  EXPECT_FALSE(fs::exists(staged_dir()));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(other_pack));
  EXPECT_EQ(count("GET /environments"), 3u);
  EXPECT_EQ(count("POST /environments/ubuntu-26.04-arm64/remove"), 0u);
  EXPECT_EQ(linux_environment_status().phase, "idle");
}

// A local removal whose deletion fails at the disk image (held open for a moment, or a failing
// disk): the template went aside whole, so the removal is done and no template without its install
// record is left for Remove and a new installation to refuse.
TEST_F(Removal, ALocalRemovalCutShortLeavesNoTemplateBehind) {
  on("GET /environments", {{200, nlohmann::json{{"profiles", {ubuntu_profile(false, false, "", "")}}}.dump()}});
  make_template(template_dir(), image_record(false));
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "/disk.img", .error = EIO, .sticky = true, .removals = true});
    auto result = remove();
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    ASSERT_TRUE(result) << result.error();
  }
  EXPECT_FALSE(fs::exists(template_dir()));
  EXPECT_TRUE(fs::exists(common::removal_name(template_dir()) / "disk.img"));
}

TEST_F(Removal, ChangeDuringRemovalKeepsTheTemplate) {
  const auto leftover = ubuntu_profile(false, false, "", "");
  on("GET /environments", {{200, nlohmann::json{{"profiles", {leftover}}}.dump()},
                           {200, nlohmann::json{{"profiles", {ubuntu_profile(true, true, "26.04.1", sha_a)}}}.dump()}});
  make_template(template_dir(), image_record(false));
  EXPECT_EQ(remove().error(), "Ubuntu environment changed while preparing removal; retry Remove");
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
  EXPECT_TRUE(try_take_setup_permit());
}

TEST_F(Removal, WithoutTheVmToolTheLocalRemovalStopsAtTheStop) {
  lume_installed = false;
  on("GET /environments", {{200, nlohmann::json{{"profiles", {ubuntu_profile(false, false, "", "")}}}.dump()}});
  make_template(template_dir(), image_record(false));
  EXPECT_EQ(remove().error(), "the approved Lume runtime is not installed");
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));

  // Without an install record the host service removes it.
  fs::remove(template_dir() / ".quelby-ubuntu-install.json");
  on("POST /environments/ubuntu-26.04-arm64/remove", {{200, R"({"profiles":[]})"}});
  ASSERT_TRUE(remove());
  EXPECT_EQ(count("POST /environments/ubuntu-26.04-arm64/remove"), 1u);
}

TEST_F(Removal, StagedFoldersWithoutARecordAreLeftAlone) {
  EXPECT_TRUE(discard_staged_update());
  fs::create_directories(staged_dir() / "stuff");
  EXPECT_TRUE(discard_staged_update());
  EXPECT_EQ(remove_staged_template(staged_dir()).error(),
            staged_dir().string() + " is not a tracked Linux image update; remove it before continuing");
  write_text(staged_dir() / ".quelby-ubuntu-install.json", R"({"schema":2,"package":{},"initialized":true})");
  EXPECT_TRUE(discard_staged_update());
  EXPECT_EQ(remove_staged_template(staged_dir()).error(),
            "Unsupported Ubuntu installation progress; existing files were preserved");
  EXPECT_TRUE(fs::exists(staged_dir() / "stuff"));
  EXPECT_TRUE(tool_log("lume").empty());
}

// A staged folder whose look fails is no folder gone: a removal answered done there would let the
// update download into what is still in it.
TEST_F(Removal, AStagedFolderThatCannotBeLookedAtIsNeverAnsweredRemoved) {
  fs::create_directories(staged_dir() / "stuff");
  for (const int cause : {EIO, EACCES}) {
    SCOPED_TRACE(cause);
    std::expected<void, std::string> removed;
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = staged_dir().string() + "$", .error = cause, .looks = true});
      removed = remove_staged_template(staged_dir());
    }
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().find(staged_dir().string()), std::string::npos) << removed.error();
    EXPECT_NE(removed.error().find("could not be looked at"), std::string::npos) << removed.error();
  }
  EXPECT_TRUE(fs::exists(staged_dir() / "stuff"));
}

// ---- sync -----------------------------------------------------------------------------------

TEST_F(GateOpen, SyncStepsAndTheirLines) {
  struct Case {
    std::function<void()> prepare;
    std::string line;
  };
  ::testing::internal::CaptureStderr();
  on("GET /healthz", {{503, "{}"}});
  linux_image_sync_step(app);
  on("GET /healthz", {{200, R"({"ok":true})"}});
  profiles({ubuntu_profile(true, true, "26.04.1", sha_a, 3)});
  release = packs::RuntimePackRelease{"26.04.1", 3, sha_a, 1000};
  linux_image_sync_step(app);
  ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), "tok"));
  linux_image_sync_step(app);
  release.reset();
  linux_image_sync_step(app);
  common::app_removing().store(true);
  linux_image_sync_step(app);
  common::app_removing().store(false);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Linux image sync: Host service not reachable\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Linux image sync: not signed in (the session expired)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Linux image sync: Linux image is current\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Linux image sync failed: catalog unreachable\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Linux image sync failed: Quelby Host is being removed from this Mac."), std::string::npos) << out;
  EXPECT_EQ(linux_image_stage(), "uninstalling");
}

TEST_F(LinuxImageTest, WindowsSyncAnswersItsText) {
  ::testing::internal::CaptureStderr();
  linux_image_sync_step(app);
  linux_image_sync_after_sign_in(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Linux image sync: Linux images are managed by the signed Host service on this platform\n");
  EXPECT_EQ(linux_image_stage(), "inspect");
}

}  // namespace
}  // namespace quelby::computers::test

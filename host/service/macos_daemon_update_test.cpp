/*
 * Drives the update with lambdas in place of its outside effects, over real files in a temporary
 * machine root. The fixture starts from a managed daemon at rev-old, a bundle at rev-new and a
 * daemon that already reports the right provenance, so an unchanged fixture installs once and
 * succeeds. Each test bends one part of that state, then checks the returned text together with
 * the counters and lists the lambdas filled. Tests with several cases rebuild the fixture between
 * them, which is why the set-up resets every recorder.
 */
#include "host/service/macos_daemon_update.hpp"

#include <gtest/gtest.h>

#include "host/records/provenance.hpp"
#include "host/service/launchctl_stand_in_for_tests.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A home with a managed daemon release, a bundled source, and a daemon whose host facts the test
// sets; every outside effect is recorded.
class MacDaemonUpdate : public quelby::testing::MachineRootTest {
 public:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Member initialisers run once per fixture object, but some tests call this again for each
    // case. Without the resets, counts from one case would leak into the next.
    failure_on_record_ = install_fails_ = false;
    failed_deliveries_ = deliveries_ = clears_ = recovered_ = sleeps_ = 0;
    clear_refused_.reset();
    installs_.clear(), signals_.clear(), recorded_.clear(), lines_.clear();
    home_ = root() / "home";
    source_ = root() / "bundle" / "agent";
    data_ = home_ / ".k2k";
    plist_ = home_ / "Library" / "LaunchAgents" / "daemon.plist";
    // The interpreter path lies inside the .k2k folder, which is what makes this daemon a managed
    // one.
    write_text(plist_, "<string>" + (data_ / "daemon-current" / ".venv" / "bin" / "python").string() + "</string>");
    // An empty file is enough, since the update only asks whether the interpreter is present.
    write_text(data_ / "daemon-current" / ".venv" / "bin" / "python", "");
    write_text(data_ / "daemon-current" / ".bundle-revision", "rev-old\n");
    // The spaces around the revision are deliberate: tests expect a plain "rev-new", so they also
    // cover the trimming.
    write_text(source_ / ".bundle-revision", " rev-new \n");
    ours_.host_app_version = "0.2.557";
    ours_.host_app_commit = "abc";
    ours_.daemon_source_commit = "def";
    ours_.sidecar_sha256 = {{"desk-publisher", "1"}, {"panestream-helper", "2"}};
    // The daemon reports the same manifest that the provenance lambda returns, so the first check
    // matches and no pause is needed.
    info_ = R"({"runtime_manifest":)" + records::host_runtime_manifest_to_json(ours_) + "}";

    tools_.plist_path = [this] { return std::expected<fs::path, std::string>(plist_); };
    tools_.home = [this] { return std::optional(home_); };
    tools_.source_root = [this] { return std::optional(source_); };
    tools_.failure_recorded = [this] { return failure_on_record_; };
    tools_.deliver_helpers = [this]() -> std::expected<std::string, std::string> {
      ++deliveries_;
      // Fails the first so many deliveries: with 1 the second try succeeds, with 2 both tries of
      // one update fail.
      if (deliveries_ <= failed_deliveries_) return std::unexpected(std::string("copy refused"));
      return std::string("delivered");
    };
    tools_.write_provenance = [this]() -> std::expected<std::optional<records::HostRuntimeManifest>, std::string> {
      return std::optional(ours_);
    };
    // Only notes the call. The installed revision file stays at rev-old, so a success text here
    // does not depend on files changed by an install.
    tools_.install = [this](const fs::path& source, std::string_view revision)
        -> std::expected<std::string, foundation::NativeError> {
      installs_.push_back(source.string() + "@" + std::string(revision));
      if (install_fails_) return std::unexpected(foundation::NativeError::plain("uv failed"));
      return std::string("installed");
    };
    tools_.host_info = [this]() -> std::expected<std::string, std::string> { return info_; };
    tools_.record_error = [this](std::string_view code) { signals_.emplace_back(code); };
    tools_.record_failure = [this](std::string_view revision, bool final_attempt, const foundation::NativeError& f) {
      // Joins revision, final flag and text into one string, such as "rev-new final: uv failed",
      // so one comparison covers all three arguments.
      recorded_.push_back(std::string(revision) + (final_attempt ? " final: " : ": ") + f.text);
      return f.text;
    };
    tools_.clear_failure = [this]() -> std::optional<std::string> {
      ++clears_;
      return clear_refused_;
    };
    tools_.emit_recovered = [this] { ++recovered_; };
    // Counts the pauses without waiting, so a test that uses up all the checks stays quick.
    tools_.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    tools_.error_line = [this](std::string_view line) { lines_.emplace_back(line); };
  }

  fs::path marker() const { return data_ / "daemon-update.pending"; }

  fs::path home_, source_, data_, plist_;
  records::HostRuntimeManifest ours_;
  std::string info_;
  MacDaemonUpdateTools tools_;
  bool failure_on_record_ = false, install_fails_ = false;
  int failed_deliveries_ = 0, deliveries_ = 0, clears_ = 0, recovered_ = 0, sleeps_ = 0;
  std::optional<std::string> clear_refused_;
  std::vector<std::string> installs_, signals_, recorded_, lines_;
};

TEST_F(MacDaemonUpdate, InstallsTheBundledRevisionAndWaitsForItsProvenance) {
  // A failure on record beforehand is what makes the recovery signal below due.
  failure_on_record_ = true;
  auto done = update_host_service_macos(tools_, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "daemon updated to rev-new: installed");
  EXPECT_EQ(installs_, std::vector<std::string>{source_.string() + "@rev-new"});
  // The marker was written before the install, so its absence shows that the update removed it
  // afterwards.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(clears_, 1);
  EXPECT_EQ(recovered_, 1);
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(MacDaemonUpdate, EndsEarlyWhereThereIsNothingToUpdate) {
  struct Case {
    std::string name;
    std::function<void(MacDaemonUpdate&)> arrange;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no launch agent", [](MacDaemonUpdate& t) { fs::remove(t.plist_); },
       "host service not installed yet; nothing to update"},
      {"no bundled source", [](MacDaemonUpdate& t) { t.tools_.source_root = [] { return std::optional<fs::path>(); }; },
       "no bundled daemon source"},
      {"developer daemon", [](MacDaemonUpdate& t) { write_text(t.plist_, "<string>/src/checkout/python</string>"); },
       "developer daemon left unchanged"},
      {"no installed release", [](MacDaemonUpdate& t) { fs::remove_all(t.data_ / "daemon-current"); },
       "managed daemon not installed yet"},
  };
  for (const auto& c : cases) {
    // The framework has already set the fixture up once, so even the first case tears that down
    // before it gets a fresh home.
    TearDown();
    SetUp();
    c.arrange(*this);
    auto done = update_host_service_macos(tools_, false);
    // All these endings are successes with a text of their own, not failures.
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    EXPECT_EQ(*done, c.answer) << c.name;
    EXPECT_TRUE(installs_.empty()) << c.name;
    // An early ending says nothing about an earlier failure, so the record must not be cleared.
    EXPECT_EQ(clears_, 0) << c.name;
  }
}

// A look that fails (a folder the host may not search, a failing disk) is no "not installed": the
// update fails and says why, and nothing is installed over what may be in place.
TEST_F(MacDaemonUpdate, AFailedLookIsAnErrorNotAnAbsence) {
  // Each home is made afresh, so each path is taken once it is there.
  const std::vector<std::pair<std::string, std::function<fs::path(MacDaemonUpdate&)>>> looks = {
      {"the launch agent", [](MacDaemonUpdate& t) { return t.plist_; }},
      {"the installed release",
       [](MacDaemonUpdate& t) { return t.data_ / "daemon-current" / ".venv" / "bin" / "python"; }},
  };
  for (const auto& [what, path_of] : looks) {
    TearDown();
    SetUp();
    const fs::path path = path_of(*this);
    std::expected<std::string, std::string> done;
    {
      quelby::testing::FileFaultScope denied(
          {.nth = 1, .text = path.string() + "$", .error = EACCES, .sticky = true, .looks = true});
      // Only the update runs under the fault. The scope ends before the checks and the next
      // set-up, which need to reach the same path.
      done = update_host_service_macos(tools_, false);
    }
    ASSERT_FALSE(done) << what << ": " << *done;
    // The search is for part of the text, because the message also names the path that was looked
    // at.
    EXPECT_NE(done.error().find("Access is denied."), std::string::npos) << what << ": " << done.error();
    EXPECT_TRUE(installs_.empty()) << what;
  }
}

TEST_F(MacDaemonUpdate, ACurrentReleaseIsReinstalledOnlyWhileTheMarkerRemains) {
  // Written without a line end, while the bundle has spaces and one: the two are equal only after
  // trimming.
  write_text(data_ / "daemon-current" / ".bundle-revision", "rev-new");
  auto done = update_host_service_macos(tools_, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "daemon already current (rev-new)");
  EXPECT_TRUE(installs_.empty());

  // The revisions still match, so the marker alone causes the install that follows.
  write_text(marker(), "rev-new\n");
  done = update_host_service_macos(tools_, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "daemon updated to rev-new: installed");
  EXPECT_EQ(installs_.size(), 1u);
}

TEST_F(MacDaemonUpdate, AMarkerThatCannotBeExaminedCountsAsAnUnfinishedInstall) {
  write_text(data_ / "daemon-current" / ".bundle-revision", "rev-new");
  // A name that cannot be looked at (a link to itself) is no proof that the last install finished.
  fs::create_symlink(marker().filename(), marker());
  auto done = update_host_service_macos(tools_, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "daemon updated to rev-new: installed");
  EXPECT_EQ(installs_.size(), 1u);
  // Asks about the link itself, without following it. The update has to get rid of the odd entry,
  // or each later attempt would install again.
  EXPECT_FALSE(fs::is_symlink(marker()));
}

TEST_F(MacDaemonUpdate, AFailedInstallIsRecordedAndLeavesTheMarker) {
  // The attempt is also run as the final one, to see that the flag reaches the failure record.
  install_fails_ = true;
  auto done = update_host_service_macos(tools_, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "uv failed");
  EXPECT_EQ(recorded_, std::vector<std::string>{"rev-new final: uv failed"});
  // The marker left here makes the next attempt install again, whatever the installed revision
  // file says by then.
  EXPECT_EQ(read_text(marker()), "rev-new\n");
  EXPECT_EQ(clears_, 0);
}

TEST_F(MacDaemonUpdate, ABadBundledRevisionFails) {
  // Blank text trims to nothing. The failure is therefore recorded under "unknown", the name used
  // when no revision could be read.
  write_text(source_ / ".bundle-revision", " \n");
  auto done = update_host_service_macos(tools_, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "bundled daemon revision is empty");
  EXPECT_EQ(recorded_, std::vector<std::string>{"unknown: bundled daemon revision is empty"});
}

TEST_F(MacDaemonUpdate, HelperDeliveryIsTriedAgainOnceForAManagedDaemon) {
  failed_deliveries_ = 1;
  auto done = update_host_service_macos(tools_, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(deliveries_, 2);
  // The one line reports the first failure. It is written only once the daemon has proved to be
  // managed.
  EXPECT_EQ(lines_, std::vector<std::string>{"[sidecar-sync] trying delivery again after: copy refused"});

  TearDown();
  SetUp();
  // The second try fails too. The update ends with an error even though the release itself was
  // installed before it.
  failed_deliveries_ = 2;
  done = update_host_service_macos(tools_, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "a Host helper program could not be updated: copy refused");
  EXPECT_EQ(signals_, std::vector<std::string>{"host_app.sidecar.sync_failed"});
}

TEST_F(MacDaemonUpdate, ProvenanceThatNeverMatchesFailsWithTheLastReason) {
  struct Case {
    std::string name;
    std::function<std::expected<std::string, std::string>()> info;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"request fails", [] { return std::expected<std::string, std::string>(std::unexpected(std::string("pipe busy"))); },
       "pipe busy"},
      {"no manifest", [] { return std::expected<std::string, std::string>(R"({"ok":true})"); },
       "host service is healthy but did not report current app provenance"},
      {"older app",
       [] {
         // Only version and commit are set, as these two are what the reason text shows for each
         // side.
         records::HostRuntimeManifest old;
         old.host_app_version = "0.2.556";
         old.host_app_commit = "aaa";
         return std::expected<std::string, std::string>(R"({"runtime_manifest":)" +
                                                        records::host_runtime_manifest_to_json(old) + "}");
       },
       "host service reports app 0.2.556 (aaa) while this app is 0.2.557 (abc)"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // Set so that the zero counts below mean something: a record exists, yet a failed update
    // neither clears it nor signals recovery.
    failure_on_record_ = true;
    tools_.host_info = c.info;
    auto done = update_host_service_macos(tools_, false);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), "Host provenance did not converge: " + c.reason) << c.name;
    // Forty checks with a pause between neighbours make 39, with none after the last.
    EXPECT_EQ(sleeps_, 39) << c.name;
    EXPECT_EQ(clears_, 0) << c.name;
    EXPECT_EQ(recovered_, 0) << c.name;
  }
}

TEST_F(MacDaemonUpdate, AFailureRecordThatStaysFailsTheUpdate) {
  failure_on_record_ = true;
  clear_refused_ = "access denied";
  auto done = update_host_service_macos(tools_, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "host service updated, but its previous failure marker could not be cleared: access denied");
  // Everything before the clearing succeeded, but recovery may be signalled only once the old
  // record is really gone.
  EXPECT_EQ(recovered_, 0);
}

}  // namespace
}  // namespace quelby::service

/*
 * Exercises the failure record, the restart intent and the startup-log excerpt on real files in
 * the fixture's home folder, with a recording app in place of the interface. Many cases spoil a
 * file on purpose, by a folder or a special file at its name, torn content or an injected removal
 * error, and then check both what is said and what is left on disk. The retry flag is
 * process-wide, so the fixture resets it before each test, and it selects English unless a test
 * chooses otherwise.
 */
#include "host/common/daemon_update_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "host/common/launch_agent.hpp"
#include "host/common/recording_app.hpp"
#include "host/foundation/messages.hpp"
#include "host/common/home_fixture_for_tests.hpp"
#include "testing/forged_details.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"
#include "testing/special_files.hpp"
#include "testing/torn_files.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

class DaemonUpdateStatusTest : public test::HomeFolderTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    HomeFolderTest::SetUp();
    daemon_update_retrying().store(false);
    shown_language_.show("en");
  }
  // Just a path: the folder is not created by the fixture, so tests that need files in it make it
  // first, and others rely on its absence.
  fs::path data() const { return home_ / ".k2k"; }
  fs::path failure_file() const { return data() / "daemon-update-failure.json"; }

  test::RecordingApp app_;
};

TEST_F(DaemonUpdateStatusTest, NoFileMeansNoFailure) {
  // The path is answered although neither the folder nor the file exists, and a missing folder
  // reads as "no failure", just as a missing file does.
  EXPECT_EQ(daemon_update_failure_path().value(), failure_file());
  EXPECT_FALSE(read_daemon_update_failure());
}

TEST_F(DaemonUpdateStatusTest, BrokenFilesBecomeRecordsThatSaySo) {
  // A second language shows that the substitute's text is translated at the moment of reading,
  // with the path filled in.
  shown_language_.show("de");
  fs::create_directories(data());
  std::ofstream(failure_file()) << "{";
  auto invalid = read_daemon_update_failure();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->revision, "unknown");
  EXPECT_EQ(invalid->detail, "der Update-Status des Host-Dienstes unter " + failure_file().string() +
                                 " ist ungültig; versuchen Sie das Update erneut");
  // The substitute carries no code, and its time and log path stay at their defaults, since
  // nothing usable came from the file.
  EXPECT_FALSE(invalid->detail_code);
  EXPECT_EQ(invalid->occurred_at, 0u);
  EXPECT_EQ(invalid->log_path, "");

  shown_language_.show("en");
  fs::remove(failure_file());
  // A folder at the file's name is not "not found", yet it cannot be read as a file, so this
  // reaches the other substitute record.
  fs::create_directory(failure_file());
  auto unreadable = read_daemon_update_failure();
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->detail.starts_with("the Host service update status could not be read from " +
                                             failure_file().string() + ": "))
      << unreadable->detail;
  // The system's cause has to survive in the text, not just the general sentence.
  EXPECT_NE(unreadable->detail.find("(os error 5)"), std::string::npos);
}

// A failure record that reads but does not parse is no "no failure": it reads as a record that
// says the status at its file is invalid, so the host status goes on showing a failure and the
// synchronisation loop goes on trying, and the file is left as it is.
TEST_F(DaemonUpdateStatusTest, ATornFailureRecordStaysAFailureAndIsLeftAsItIs) {
  fs::create_directories(data());
  records::DaemonUpdateFailure whole;
  whole.revision = "abc123";
  whole.detail = "service busy";
  const std::string text = records::daemon_update_failure_to_json(whole);
  // The second argument is well-formed JSON with wrong types, a number for the revision and an
  // array for the detail, so type checks are tried as well as syntax.
  for (const auto& torn : quelby::testing::torn_files(text, R"({"revision":7,"detail":["service busy"]})")) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(failure_file(), torn.bytes);
    auto read = read_daemon_update_failure();
    ASSERT_TRUE(read) << "a torn failure record was taken for none";
    EXPECT_EQ(read->revision, "unknown");
    EXPECT_EQ(read->detail, "the Host service update status at " + failure_file().string() +
                                " is invalid; retry the update");
    // Reading must neither repair nor delete the file: its bytes are the same afterwards.
    EXPECT_EQ(quelby::testing::bytes_of(failure_file()), torn.bytes);
  }
}

// The failure record is written by the updater (the service, another process): its detail is shown
// only as a coded message rebuilt from the catalog or quoted as what the updater reported.
TEST_F(DaemonUpdateStatusTest, ADetailOfTheFailureRecordIsShownOnlyAsTheUpdatersOwnWords) {
  fs::create_directories(data());
  auto cases = quelby::testing::forged_details();
  // A plain text has no code to rebuild a message from, so it is expected as a quotation of what
  // was reported.
  cases.push_back({"a refused download of its own", foundation::NativeError::plain("download r2: HTTP 502"),
                   quelby::testing::reported_en("download r2: HTTP 502")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = records::DaemonUpdateFailure::from_message("r2", c.stored, 7, "log");
    // Truncating makes each case replace the one before, so no remains of a longer record spoil a
    // shorter one.
    std::ofstream(failure_file(), std::ios::trunc) << records::daemon_update_failure_to_json(record);
    auto read = read_daemon_update_failure();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->detail, c.shown);
  }
}

TEST_F(DaemonUpdateStatusTest, RecordsWithAttemptsRemainingAndOnTheFinalOne) {
  fs::create_directories(data());
  // A coded failure with a parameter, so that reading the file back can rebuild the sentence from
  // its code.
  auto failure = foundation::NativeError::coded("native.daemon_update.sidecars_failed",
                                                "a Host helper program could not be updated: {error}",
                                                {{"error", foundation::NativeError::plain("r2")}});
  // Set by hand, because no synchronisation loop runs here to do it.
  daemon_update_retrying().store(true);
  EXPECT_EQ(record_daemon_update_failure(app_, "r2", false, failure), "a Host helper program could not be updated: r2");
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "daemon-update://failed");
  auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload["retrying"], true);
  EXPECT_EQ(payload["revision"], "r2");
  EXPECT_EQ(payload["logPath"], (user_logs_dir(home_) / "k2k-host-daemon.launchd.error.log").string());
  // While a retry remains the interface gets its event, but the window is left alone.
  EXPECT_EQ(app_.windows_shown(), 0);

  // Read back from disk: the code is kept beside the text, and the sentence comes out the same.
  auto kept = read_daemon_update_failure();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->detail, "a Host helper program could not be updated: r2");
  EXPECT_EQ(kept->detail_code, "native.daemon_update.sidecars_failed");
  std::ifstream in(failure_file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The raw text is checked, since parsing it would not notice a lost line feed or a changed
  // indentation.
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"revision\": \"r2\""), std::string::npos);

  // The same failure on the final attempt: the record can be stored, so the flag is cleared by
  // `final_attempt` alone, and the count of windows goes from 0 to 1.
  record_daemon_update_failure(app_, "r2", true, failure);
  EXPECT_FALSE(daemon_update_retrying().load());
  EXPECT_EQ(nlohmann::json::parse(app_.events().back().payload)["retrying"], false);
  EXPECT_EQ(app_.windows_shown(), 1);
}

TEST_F(DaemonUpdateStatusTest, AFailureThatCannotBeKeptStillReachesTheOwner) {
  // A plain file at the folder's name makes creating the folder fail for root as well, which
  // taking away permissions would not.
  std::ofstream(data()) << "a file where the folder belongs";
  daemon_update_retrying().store(true);
  // `final_attempt` is false, so the cleared flag and the shown window below come from the failed
  // write alone.
  std::string shown = record_daemon_update_failure(app_, "r3", false, foundation::NativeError::plain("boom"));
  EXPECT_TRUE(shown.starts_with("boom; the failure also could not be persisted: create update status directory: "))
      << shown;
  EXPECT_FALSE(daemon_update_retrying().load());
  EXPECT_EQ(nlohmann::json::parse(app_.events().back().payload)["retrying"], false);
  EXPECT_EQ(app_.windows_shown(), 1);
}

TEST_F(DaemonUpdateStatusTest, RestartIntent) {
  EXPECT_EQ(restart_intent_json(0), R"({"at":0.0,"reason":"host_app_install"})");
  // A quarter is exact in binary, so the expected text has no rounding in it.
  EXPECT_EQ(restart_intent_json(1700000000.25), R"({"at":1700000000.25,"reason":"host_app_install"})");
  write_restart_intent();  // no folder yet: reported on standard error only
  EXPECT_FALSE(fs::exists(*restart_intent_path()));
  fs::create_directories(data());
  // With the folder in place the same call succeeds; the one above had failed without telling its
  // caller.
  write_restart_intent();
  std::ifstream in(*restart_intent_path());
  auto intent = nlohmann::json::parse(in);
  EXPECT_EQ(intent["reason"], "host_app_install");
  // Rules out a zero or otherwise unset time without tying the test to a moment.
  EXPECT_GT(intent["at"].get<double>(), 1.0e9);
  clear_restart_intent();
  EXPECT_FALSE(fs::exists(*restart_intent_path()));
  // A second clear finds nothing to remove and must pass all the same.
  clear_restart_intent();
}

// An intent whose removal fails stays, and the failure is said with its cause; the next clear
// removes it.
TEST_F(DaemonUpdateStatusTest, ARestartIntentThatCannotBeRemovedIsSaid) {
  fs::create_directories(data());
  write_restart_intent();
  const fs::path intent = *restart_intent_path();
  ASSERT_TRUE(fs::exists(intent));
  std::string said;
  {
    // Makes the first removal that names the intent fail with EIO. The scope ends with the block,
    // so the later clear meets the real file system.
    quelby::testing::FileFaultScope fault({.nth = 1, .text = intent.string(), .error = EIO, .removals = true});
    ::testing::internal::CaptureStderr();
    clear_restart_intent();
    said = ::testing::internal::GetCapturedStderr();
    // Shows that the injected error was really met, so the checks below are about that failure and
    // not another.
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_NE(said.find("daemon restart intent: remove " + intent.string() + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("(os error"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(intent));
  ::testing::internal::CaptureStderr();
  clear_restart_intent();
  // A removal that succeeds says nothing, which makes the text above a sign of failure.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(intent));
}

TEST_F(DaemonUpdateStatusTest, RemoveFileReporting) {
  // A file that was not there counts as gone, so no error text is returned.
  EXPECT_EQ(remove_file_reporting(root() / "missing"), std::nullopt);
  fs::path folder = root() / "folder";
  // The folder is empty on purpose: a removal that also took empty folders would succeed here and
  // return none.
  fs::create_directories(folder);
  auto failed = remove_file_reporting(folder);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("remove " + folder.string() + ": "));
}

// The removals at names under the home the environment names (the restart intent, a launch
// agent's property list) and the reporting removal refuse a device, a FIFO or a socket there: each
// says so naming it, and the node stays. Before, each unlinked whatever stood at the name.
TEST_F(DaemonUpdateStatusTest, NoRemovalAtAChosenNameTakesADeviceAFifoOrASocket) {
  fs::create_directories(data());
  const fs::path intent = *restart_intent_path();
  using Removal = std::function<std::string(const fs::path&)>;
  // Brings three removals into one form that answers what was said, empty on success. The intent's
  // clear returns nothing and works on its own path, so its standard error is captured and the
  // loop below uses the intent's path for the others too.
  const std::vector<std::pair<std::string, Removal>> removals = {
      {"the restart intent's",
       [](const fs::path&) {
         ::testing::internal::CaptureStderr();
         clear_restart_intent();
         return ::testing::internal::GetCapturedStderr();
       }},
      {"remove_file_reporting", [](const fs::path& p) { return remove_file_reporting(p).value_or(""); }},
      {"remove_file_if_present",
       [](const fs::path& p) {
         // This one reports through an expected, so success is turned into the empty text and a
         // failure into its message.
         auto removed = remove_file_if_present(p);
         return removed ? std::string() : removed.error();
       }},
  };
  for (const std::string kind : quelby::testing::special_file_kinds) {
    for (const auto& [name, remove] : removals) {
      SCOPED_TRACE(kind + " removed by " + name);
      // The node of the round before is expected to have stayed, so it has to go before the next
      // one can be made at the same name.
      fs::remove(intent);
      // Making some kinds of node needs rights a test run may lack. The skip returns from the test
      // function, so the remaining kinds are not tried either.
      if (!quelby::testing::make_special_file(kind, intent)) GTEST_SKIP() << "this machine lets the test make no " << kind;
      // Noted before the removal so that the check at the end can compare against it; a message
      // alone would not show that the node was spared.
      const auto before = quelby::testing::node_at(intent);
      const std::string said = remove(intent);
      EXPECT_NE(said.find(intent.string()), std::string::npos) << "the refusal was not said: " << said;
      quelby::testing::expect_node_stays(intent, before);
    }
  }
}

TEST(StartupLog, Excerpt) {
  // A log of nothing but blank space gives an empty text, without the heading and path.
  EXPECT_EQ(describe_startup_log("/l/d.log", "\n   \n\t\n"), "");
  // The last 1,600 characters with the cut's mark in front.
  std::string log = std::string(3400, 'a') + "\n" + std::string(1599, 'b');
  // The log has 3,400 + 1 + 1,599 = 5,000 characters. Its last 1,600 are the line feed and the
  // 1,599 b's, so the cut falls at the break and the run of b's is kept whole.
  EXPECT_EQ(describe_startup_log("/l/d.log", log), "startup log /l/d.log:\n\xE2\x80\xA6" + std::string(1599, 'b'));
  // A cut inside a run (which could be a secret's end) keeps none of it.
  EXPECT_EQ(describe_startup_log("/l/d.log", std::string(3400, 'a') + std::string(1600, 'b')),
            "startup log /l/d.log:\n\xE2\x80\xA6");
  // Characters, not bytes.
  std::string umlauts;
  // Each umlaut takes two bytes, 3,192 in all. With the line feed before them and the two blanks
  // and line feed behind, they make exactly 1,600 characters, whereas a cut counted in bytes would
  // fall inside the run.
  for (int i = 0; i < 1596; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(describe_startup_log("/l", std::string(200, 'a') + "\n" + umlauts + "  \n"),
            "startup log /l:\n\xE2\x80\xA6" + umlauts);
}

}  // namespace
}  // namespace quelby::common

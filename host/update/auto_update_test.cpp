#include "host/update/auto_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/common/recording_app.hpp"
#include "host/foundation/app_log.hpp"
#include "host/update/app_update.hpp"
#include "host/update/update_for_tests.hpp"
#include "platform/error.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/gate.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;

using test::slurp;

class AutoUpdateTest : public testing::MachineRootTest {
 protected:
  fs::path folder() const { return root() / "config" / "com.tarnholt.k2k.host"; }
};

TEST_F(AutoUpdateTest, ReadsWithDefaults) {
  EXPECT_EQ(load_auto_update(folder()), records::Preference{});
  fs::create_directories(folder());
  struct Case {
    std::string text;
    records::Preference want;
  };
  const std::vector<Case> cases = {
      {R"({"skippedVersion":"1.2.3"})", {.enabled = true, .skipped_version = "1.2.3"}},
      {R"({"enabled":false})", {.enabled = false, .skipped_version = std::nullopt}},
      // One that is there but holds no choice the host can read is off: it may have been the
      // owner's "off".
      {R"({"enabled":fal)", {.enabled = false, .skipped_version = std::nullopt}},
      {R"({"enabled":"no"})", {.enabled = false, .skipped_version = std::nullopt}},
      {"", {.enabled = false, .skipped_version = std::nullopt}},
  };
  for (const auto& c : cases) {
    std::ofstream(folder() / "auto-update.json", std::ios::binary) << c.text;
    EXPECT_EQ(load_auto_update(folder()), c.want) << c.text;
  }
}

TEST_F(AutoUpdateTest, TheUpdateReportIsReadOnlyFromTheHomeFolder) {
  const fs::path home = root() / "home";
  testing::ScopedEnv profile("USERPROFILE", home.string());
  EXPECT_EQ(load_update_report(), std::nullopt) << "no file is no report";
  const fs::path file = home / ".k2k" / "host-updater.json";
  fs::create_directories(file.parent_path());
  records::Report checked;
  checked.check = "offered";
  checked.offered_version = "0.2.558";
  checked.checked_at = 1700000000;
  struct Case {
    std::string text;
    std::optional<records::Report> want;
  };
  const std::vector<Case> cases = {
      {R"({})", records::Report{}},
      {R"({"check":"offered","offered_version":"0.2.558","checked_at":1700000000,"checkedAt":5} )", checked},
      {R"({"checked_at":-5})", std::nullopt},
      {R"({"checked_at":1.5})", std::nullopt},
      {R"({"check":"up_to_date","check":"failed"})", std::nullopt},
      {R"({} {})", std::nullopt},
      {std::string(70000, ' ') + "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(load_update_report(), c.want) << c.text.substr(0, 80);
  }
}

TEST_F(AutoUpdateTest, WritesTheFileWholeAndFlushed) {
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = false, .skipped_version = std::nullopt}));
  EXPECT_EQ(slurp(folder() / "auto-update.json"), "{\n  \"enabled\": false\n}");
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = true, .skipped_version = "0.2.558"}));
  EXPECT_EQ(slurp(folder() / "auto-update.json"), "{\n  \"enabled\": true,\n  \"skippedVersion\": \"0.2.558\"\n}");
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename(), "auto-update.json") << "no temporary file stays";

  // A file in place of the folder: the error, and nothing written.
  fs::path blocked = root() / "blocked";
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(store_auto_update(blocked / "sub", {}));
}

TEST_F(AutoUpdateTest, SkippingAVersionKeepsTheChoiceAndTellsTheInterface) {
  common::test::RecordingApp app;
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = false, .skipped_version = std::nullopt}));
  skip_update_version(app, folder(), "1.2.3");
  EXPECT_EQ(load_auto_update(folder()), (records::Preference{.enabled = false, .skipped_version = "1.2.3"}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "auto-update://changed");
  EXPECT_EQ(app.events()[0].payload, "null");

  auto before = fs::last_write_time(folder() / "auto-update.json");
  skip_update_version(app, folder(), "1.2.3");
  EXPECT_EQ(app.events().size(), 1u) << "the same version again changes nothing";
  EXPECT_EQ(fs::last_write_time(folder() / "auto-update.json"), before);

  skip_update_version(app, folder(), "1.2.4");
  EXPECT_EQ(load_auto_update(folder()).skipped_version, "1.2.4");
  EXPECT_EQ(app.events().size(), 2u);
}

// A preference the reader refuses (every account may write it) is not taken for the defaults and
// rewritten: the skip is answered failed, and the answer says which file was refused.
TEST_F(AutoUpdateTest, ARefusedPreferenceIsNamedInTheAnswerAndKeptAsItIs) {
  common::test::RecordingApp app;
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = false, .skipped_version = std::nullopt}));
  const fs::path file = folder() / "auto-update.json";
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const std::string before = slurp(file);
  auto skipped = skip_update_version(app, folder(), "1.2.3");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "Access is denied. (os error 5): " + file.string());
  EXPECT_EQ(slurp(file), before);
  EXPECT_TRUE(app.events().empty());
}

// A torn preference is set aside before the defaults go over it, but only the very file that was
// read, and what is written after it never replaces a preference saved since: one another process
// saved after the read (before the set-aside), or after the set-aside (before the write), is the
// owner's choice, neither moved aside nor replaced by the defaults; the change is made to it. Every
// copy kept holds the torn bytes.
TEST_F(AutoUpdateTest, APreferenceSavedWhileATornOneIsReplacedIsChangedNotSetAsideOrWrittenOver) {
  common::test::RecordingApp app;
  fs::create_directories(folder());
  const fs::path file = folder() / "auto-update.json";
  const std::string torn = R"({"enabled":fal)";
  const records::Preference owners{.enabled = false, .skipped_version = "1.0.0"};
  // Saved as another process saves it (whole beside it, then renamed over it): this process's own
  // writer takes a lock the change may hold at that step.
  auto save_owners = [&] {
    const fs::path beside = folder() / "saved-by-another-process";
    std::ofstream(beside, std::ios::binary) << records::preference_to_json(owners);
    fs::rename(beside, file);
  };
  struct Window {
    std::string what;
    testing::FileFault at;
  };
  const std::vector<Window> windows{
      {"between the read and the set-aside", {.nth = 1, .text = "auto-update.json.torn", .at_step = save_owners}},
      // The first file the write after the set-aside creates.
      {"between the set-aside and the write",
       {.nth = 1, .text = "auto-update", .at_step = save_owners, .kind = testing::FileStepKind::open}},
  };
  for (const auto& window : windows) {
    SCOPED_TRACE(window.what);
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    std::ofstream(file, std::ios::binary) << torn;
    std::expected<void, std::string> skipped;
    {
      testing::FileFaultScope saved_meanwhile(window.at);
      skipped = skip_update_version(app, folder(), "1.2.3");
    }
    EXPECT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(load_auto_update(folder()), (records::Preference{.enabled = false, .skipped_version = "1.2.3"}))
        << "the owner's choice saved meanwhile is gone";
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().starts_with("auto-update.json.torn")) {
        EXPECT_EQ(slurp(entry.path()), torn) << entry.path();
      }
      else
        EXPECT_EQ(entry.path(), file) << "left beside the preference";
    }
  }
}

// A good preference that was read is changed only where it still is: one another process saved
// between the read and the write (the owner turning automatic updates off) is read again and the
// change made to it, never replaced by the change made to what was read before it. Both writers
// of the preference: a version declined, and a start forgetting a version declined before this one.
TEST_F(AutoUpdateTest, APreferenceSavedBetweenItsReadAndItsChangeIsChangedNotWrittenOver) {
  // The folder a start looks in.
  const auto config = app_config_dir();
  ASSERT_TRUE(config) << config.error();
  auto folder = [&] { return *config; };
  fs::create_directories(folder());
  const fs::path file = folder() / "auto-update.json";
  const std::string running = app_update_config().running_version;
  struct Row {
    std::string what;
    records::Preference read, saved_meanwhile;
    std::function<void()> change;
    records::Preference want;
  };
  common::test::RecordingApp app;
  const std::vector<Row> rows{
      {"a version declined", {.enabled = true, .skipped_version = std::nullopt},
       {.enabled = false, .skipped_version = std::nullopt},
       [&] { EXPECT_TRUE(skip_update_version(app, folder(), "1.2.3")); },
       {.enabled = false, .skipped_version = "1.2.3"}},
      {"a declined version forgotten at a start", {.enabled = true, .skipped_version = running},
       {.enabled = false, .skipped_version = running}, [&] { start_auto_update(app); },
       {.enabled = false, .skipped_version = std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    ASSERT_TRUE(store_auto_update(folder(), row.read));
    // Saved as another process saves it, whole beside it and renamed over it, at the first file the
    // change creates (its new file's temporary).
    auto save_meanwhile = [&] {
      const fs::path beside = folder() / "saved-by-another-process";
      std::ofstream(beside, std::ios::binary) << records::preference_to_json(row.saved_meanwhile);
      fs::rename(beside, file);
    };
    {
      testing::FileFaultScope saved(
          {.nth = 1, .text = "auto-update", .at_step = save_meanwhile, .kind = testing::FileStepKind::open});
      row.change();
    }
    EXPECT_EQ(load_auto_update(folder()), row.want) << "the preference saved meanwhile was written over";
    for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(entry.path(), file) << "left beside it";
  }
}

// A change of the preference whose name the disk holds open (EBUSY on every try, which answers as a
// preference saved since does) is answered with that cause, never as a save meanwhile, and leaves
// the preference as it was; one another process saves between the change's read and its write is
// still read again and changed in its turn.
TEST_F(AutoUpdateTest, AChangeOfAPreferenceTheDiskHoldsOpenIsAnsweredWithItsOwnCause) {
  fs::create_directories(folder());
  const fs::path file = folder() / "auto-update.json";
  common::test::RecordingApp app;
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = true, .skipped_version = std::nullopt}));
  {
    testing::FileFaultScope held({.nth = 1, .text = "/auto-update.json$", .error = EBUSY, .sticky = true,
                                  .removals = true, .held_open = true});
    auto declined = skip_update_version(app, folder(), "1.2.3");
    ASSERT_FALSE(declined) << "a change the disk refused was answered made";
    EXPECT_NE(declined.error().find(platform::system_message(platform::win_error::sharing_violation)),
              std::string::npos)
        << declined.error();
    EXPECT_EQ(declined.error().find("saved again"), std::string::npos)
        << "a name the disk holds open said as a save meanwhile: " << declined.error();
  }
  EXPECT_EQ(load_auto_update(folder()), (records::Preference{.enabled = true, .skipped_version = std::nullopt}));
  // Saved by another process once the change has read it, at the first file the change creates.
  bool saved = false;
  {
    testing::FileFaultScope saved_meanwhile(
        {.nth = 1, .text = "auto-update", .at_step = [&] {
           saved = testing::run_in_forked_child([] { return true; }, [&] {
             return store_auto_update(folder(), {.enabled = false, .skipped_version = std::nullopt}) ? 0 : 1;
           }) == 0;
         }, .kind = testing::FileStepKind::open});
    auto declined = skip_update_version(app, folder(), "1.2.3");
    ASSERT_TRUE(declined) << declined.error();
  }
  ASSERT_TRUE(saved) << "the other process could not save the preference";
  EXPECT_EQ(load_auto_update(folder()), (records::Preference{.enabled = false, .skipped_version = "1.2.3"}))
      << "the preference saved meanwhile was written over";
  for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(entry.path(), file) << "left beside it";
}

// A preference refused on reading (every account may write it, here) reads as off, as a torn one
// does (it may have been the owner's "off"), and the log says which file and why, once in the process however often it is read
// again; a missing preference is no refusal and says nothing. The work runs in a child of its own,
// whose log is opened anew under this test's root (an earlier test of the program may have opened
// the parent's under its own).
TEST_F(AutoUpdateTest, ARefusedPreferenceTakenForTheDefaultsIsLoggedNamingTheFile) {
  ASSERT_TRUE(store_auto_update(folder(), {.enabled = false, .skipped_version = "1.2.3"}));
  const fs::path file = folder() / "auto-update.json";
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const std::string said = platform::os_error_from_code(platform::win_error::access_denied).text() + ": " + file.string();
  const int code = testing::run_in_forked_child([] { return true; }, [&] {
    const testing::ScopedProcessStores stores;
    const records::Preference off{.enabled = false, .skipped_version = std::nullopt};
    if (load_auto_update(root() / "nowhere") != records::Preference{}) return 1;
    if (load_auto_update(folder()) != off) return 2;
    if (load_auto_update(folder()) != off) return 3;
    const auto log = foundation::app_log_path();
    if (!log) return 4;
    const std::string text = slurp(*log);
    const auto first = text.find(said);
    if (first == std::string::npos) return 5;
    if (text.find(said, first + 1) != std::string::npos) return 6;
    if (text.find("nowhere") != std::string::npos) return 7;
    if (text.find("1.2.3") != std::string::npos) return 8;
    return 0;
  });
  EXPECT_EQ(code, 0) << "1: a missing one not the defaults; 2, 3: not off; 4: no log; 5: not said; 6: said twice; 7: a missing file said; "
                        "8: the content logged";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(load_auto_update(folder()), (records::Preference{.enabled = false, .skipped_version = "1.2.3"}));
}

// A version declined beside a change of the switch (the interface's two commands at once): each
// reads the preference and writes it whole, and neither change is lost to the other, round after
// round.
TEST_F(AutoUpdateTest, AVersionDeclinedBesideASwitchChangeLosesNeither) {
  auto dir = app_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string version = "1.2." + std::to_string(round);
    ASSERT_TRUE(store_auto_update(*dir, {.enabled = true, .skipped_version = std::nullopt}));
    common::test::RecordingApp declining, switching;
    quelby::testing::Gate start;
    std::thread decline([&] {
      start.pass();
      EXPECT_TRUE(skip_update_version(declining, *dir, version));
    });
    std::thread turn_off([&] {
      start.pass();
      EXPECT_TRUE(set_auto_update(switching, false));
    });
    start.open();
    decline.join();
    turn_off.join();
    EXPECT_EQ(load_auto_update(*dir), (records::Preference{.enabled = false, .skipped_version = version}));
    if (HasFailure()) break;
  }
}

TEST_F(AutoUpdateTest, ConfigurationFolderIsTheApplicationsOwn) {
  auto dir = app_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "com.tarnholt.k2k.host");
}

}  // namespace
}  // namespace quelby::update

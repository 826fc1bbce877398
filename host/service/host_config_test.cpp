#include "host/service/host_config.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "host/foundation/app_log.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/host_settings.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "host/service/path_security.hpp"
#include "platform/error.hpp"
#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"
#include "testing/special_files.hpp"
#include "testing/other_account.hpp"
#include "testing/paused_process.hpp"
#include "testing/torn_files.hpp"
#include "testing/test_fork.hpp"

namespace quelby::service {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostConfigTest : public quelby::testing::MachineRootTest {
 protected:
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  void write_config(const std::string& text) { write(host_daemon_config_path(), text); }
  std::string key(const std::string& tail) { return std::string(host_api_key_prefix) + tail; }
};

TEST_F(HostConfigTest, NoFileGivesNothingAndWritesNothing) {
  EXPECT_FALSE(configured_host_id());
  EXPECT_FALSE(configured_api_key());
  EXPECT_FALSE(configured_cell_customer_id());
  EXPECT_EQ(effective_host_profile(), "personal");
  EXPECT_TRUE(forget_host_registration());
  EXPECT_FALSE(fs::exists(host_daemon_config_path()));
  EXPECT_EQ(migrate_coordinator_url("https://a", "https://b"), false);
  EXPECT_TRUE(host_daemon_config_path().is_absolute());
  EXPECT_EQ(host_daemon_config_path().filename(), "host_daemon.json");
  EXPECT_EQ(host_daemon_config_path().parent_path().filename(), ".k2k");
}

std::size_t times_in(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A configuration that reads but holds none (cut short, garbage, emptied, another build's shape)
// still answers "not registered", as its readers take it, but not unseen: the log says it once a
// process, however often it is read, naming the file, and a reader leaves it as it is.
TEST_F(HostConfigTest, ATornConfigurationIsSaidOnceAndLeftAsItIs) {
  const fs::path path = host_daemon_config_path();
  const std::string whole = nlohmann::json{{"host_id", "host_1"}, {"zeta", 1}}.dump();
  // Each look at the torn file in a child of its own: the log says it once a process.
  const auto read_in_child = [&] {
    return quelby::testing::run_in_forked_child([] { return true; }, [&] {
      // The log opened anew under this test's root, whatever an earlier test opened in the parent.
      const quelby::testing::ScopedProcessStores stores;
      const auto log = foundation::app_log_path();
      if (!log) return 2;
      // The children of one test share its log: only what this one said counts.
      const std::size_t earlier = read_all(*log).size();
      for (int i = 0; i < 3; ++i)
        if (configured_host_id() || effective_host_profile() != "personal") return 1;
      const std::string text = read_all(*log).substr(earlier);
      if (times_in(text, "does not read as a host configuration") != 1) return 3;
      if (!text.contains(path.string())) return 4;
      return 0;
    });
  };
  for (const auto& torn : quelby::testing::torn_files(whole, R"([{"host_id":"host_1"}])")) {
    SCOPED_TRACE(torn.what);
    write_config(torn.bytes);
    EXPECT_EQ(read_in_child(), 0) << "1: registered; 2: no log; 3: not said once; 4: the file not named";
    EXPECT_EQ(read_all(path), torn.bytes) << "a reader changed the torn configuration";
    EXPECT_FALSE(fs::exists(foundation::torn_file_copy_path(path)));
  }
}

TEST_F(HostConfigTest, AccessorsTakeOnlyTheirForms) {
  struct Case {
    std::string json;
    std::string profile;
    std::optional<std::string> host_id;
    std::optional<std::int64_t> customer;
  };
  const Case cases[] = {
      {R"({"host_profile":"dedicated"})", "personal", {}, {}},
      {R"({"host_profile":"dedicated","take_turns_enabled":false})", "personal", {}, {}},
      {R"({"host_profile":"dedicated","take_turns_enabled":true})", "dedicated", {}, {}},
      {R"({"host_profile":"Dedicated","take_turns_enabled":true})", "personal", {}, {}},
      {R"({"host_id":"","cell_customer_id":0})", "personal", {}, {}},
      {R"({"host_id":"abc","cell_customer_id":-3})", "personal", "abc", {}},
      {R"({"host_id":"host_1","cell_customer_id":7.0})", "personal", "host_1", {}},
      {R"({"host_id":5,"cell_customer_id":"7"})", "personal", {}, {}},
      {R"({"cell_customer_id":7})", "personal", {}, 7},
      {R"({"cell_customer_id":18446744073709551615})", "personal", {}, {}},
      {R"([1,2])", "personal", {}, {}},
      {R"({"host_id":"x")", "personal", {}, {}},
  };
  for (const auto& c : cases) {
    write_config(c.json);
    EXPECT_EQ(effective_host_profile(), c.profile) << c.json;
    EXPECT_EQ(configured_host_id(), c.host_id) << c.json;
    EXPECT_EQ(configured_cell_customer_id(), c.customer) << c.json;
  }
}

TEST_F(HostConfigTest, ApiKeyNeedsItsFormAndAPrivateFile) {
  const auto good = key("abc.def");
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {key("abcdef"), std::nullopt}, {"zz" + good, std::nullopt}, {good, good}}) {
    write_config(nlohmann::json{{"api_key", value}}.dump());
    EXPECT_EQ(configured_api_key(), expected) << value;
  }
  // A key that other accounts can read is not trusted.
  ::chmod(host_daemon_config_path().c_str(), 0644);
  EXPECT_EQ(configured_api_key(), std::nullopt);
}

// The key is sent with every upload, so it is taken only from the file whose access list was
// checked: while a configuration other accounts may read is renamed over the private one and back,
// the key is the private file's or none, never the open file's.
TEST_F(HostConfigTest, AKeyOfAFileSwappedInAroundThePrivacyCheckIsNeverSent) {
  const auto path = host_daemon_config_path();
  write_config(nlohmann::json{{"api_key", key("private.key")}}.dump());
  const std::string open_text = nlohmann::json{{"api_key", key("open.key")}}.dump();
  const std::string private_text = nlohmann::json{{"api_key", key("private.key")}}.dump();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path staged = path.parent_path() / "staged.json";
    for (bool open = true; !done.load(); open = !open) {
      std::ofstream(staged, std::ios::trunc) << (open ? open_text : private_text);
      ::chmod(staged.c_str(), open ? 0644 : 0600);
      std::error_code ignored;
      fs::rename(staged, path, ignored);
    }
  });
  int sent = 0;
  int refused = 0;
  int open_taken = 0;
  // Bounded by a count, not a time, so a loaded machine only makes the loop longer.
  for (int i = 0; i < 400000 && (i < 2000 || refused == 0 || sent == 0); ++i) {
    const auto found = configured_api_key();
    if (!found) {
      ++refused;
      continue;
    }
    ++(*found == key("private.key") ? sent : open_taken);
  }
  done = true;
  swapper.join();
  EXPECT_EQ(open_taken, 0) << "the open file's key was taken";
  EXPECT_GT(sent, 0);
  EXPECT_GT(refused, 0);
}

// The host's registration and key are read from the account's own file alone: what another account
// left at its name, in a data folder a restore left open to all, is neither the host's registration
// nor sent as its key, and a FIFO there answers at once.
TEST_F(HostConfigTest, WhatAnotherAccountLeftAtTheConfigurationIsNeverTheHosts) {
  namespace qt = quelby::testing;
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const fs::path path = host_daemon_config_path();
  fs::create_directories(path.parent_path());
  const std::string planted = nlohmann::json{{"host_id", "host_planted"}, {"api_key", key("planted.key")}}.dump();
  for (const auto kind : {qt::Planted::file, qt::Planted::fifo}) {
    SCOPED_TRACE(qt::planted_name(kind));
    fs::remove(path);
    ASSERT_TRUE(qt::plant_as_account(qt::other_account_uid, kind, path, planted));
    EXPECT_EQ(configured_host_id(), std::nullopt);
    EXPECT_EQ(configured_api_key(), std::nullopt);
    EXPECT_TRUE(read_config_object(path).empty());
  }
  fs::remove(path);
  write_config(planted);
  EXPECT_EQ(configured_host_id(), "host_planted");
}

TEST_F(HostConfigTest, ForgetEmptiesTheRegistrationAndKeepsTheRest) {
  write_config(R"({"host_id":"host_1","api_key":"k","zeta":[1,{"b":2}],"alpha":null})");
  ASSERT_TRUE(forget_host_registration());
  auto config = read_config_object(host_daemon_config_path());
  EXPECT_EQ(config.at("host_id"), "");
  EXPECT_EQ(config.at("api_key"), "");
  EXPECT_EQ(config.at("zeta"), nlohmann::json::parse(R"([1,{"b":2}])"));
  EXPECT_TRUE(config.at("alpha").is_null());
  const auto text = read_all(host_daemon_config_path());
  EXPECT_LT(text.find("\"alpha\""), text.find("\"api_key\""));
  EXPECT_LT(text.find("\"host_id\""), text.find("\"zeta\""));
  EXPECT_NE(text.find("\n  \"alpha\": null"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(is_private_to_current_user(host_daemon_config_path().parent_path()));

  for (const char* broken : {"[1]", "{not json"}) {
    write_config(broken);
    // A copy kept aside of an earlier configuration (an owner record of another form) may hold the
    // key: it goes too.
    const auto copy = foundation::torn_file_copy_path(host_daemon_config_path());
    std::ofstream(copy) << R"({"host_id":"host_1","api_key":"k)";
    ASSERT_TRUE(forget_host_registration());
    EXPECT_EQ(read_all(host_daemon_config_path()), "{\n  \"api_key\": \"\",\n  \"host_id\": \"\"\n}");
    EXPECT_FALSE(fs::exists(copy)) << "the kept copy of a torn configuration keeps the key forgotten";
  }
}

// The host's files at fixed names in folders of its own: a device, a FIFO or a socket someone put at
// one of those names is no file of the host's, and the step that removes there leaves it as it
// stands and answers that it could not remove it, naming it. Before, a plain removal took the node
// and the step answered done.
TEST_F(HostConfigTest, ANodeAtAFixedNameStaysAndTheRemovalSaysSo) {
  const fs::path daemon_root = root() / "daemon";
  struct Place {
    const char* what;
    std::function<fs::path()> name;
    std::function<std::expected<void, std::string>()> remove;
  };
  const std::vector<Place> places = {
      {"the trial release pointer", [&] { return daemon_root / std::string(trial_pointer); },
       [&] { return mark_release_answered(daemon_root); }},
      {"the torn host configuration's kept copy",
       [] { return foundation::torn_file_copy_path(host_daemon_config_path()); },
       [] { return forget_host_registration(); }},
  };
  std::size_t planted = 0;
  for (const Place& place : places) {
    for (const std::string kind : quelby::testing::special_file_kinds) {
      SCOPED_TRACE(std::string(place.what) + ", a " + kind);
      const fs::path at = place.name();
      fs::create_directories(at.parent_path());
      ::chmod(at.parent_path().c_str(), 0700);
      if (!quelby::testing::make_special_file(kind, at)) continue;
      ++planted;
      const auto before = quelby::testing::node_at(at);
      const auto removed = place.remove();
      quelby::testing::expect_node_stays(at, before);
      ASSERT_FALSE(removed) << "answered as removed";
      EXPECT_NE(removed.error().find(at.string()), std::string::npos) << removed.error();
      ASSERT_EQ(::unlink(at.c_str()), 0);
      // With the node gone the step is done.
      EXPECT_TRUE(place.remove());
    }
  }
  if (planted == 0) GTEST_SKIP() << "this machine lets the test make no FIFO, socket or device node";
}

// A configuration the disk cannot read at the moment is not rewritten from nothing: forgetting the
// registration answers the disk's words and every other setting stays.
TEST_F(HostConfigTest, ForgetOnADiskThatCannotReadKeepsEverySetting) {
  const std::string stored = R"({"host_id":"host_1","api_key":"k","zeta":[1,{"b":2}]})";
  write_config(stored);
  std::expected<void, std::string> forgotten;
  {
    quelby::testing::FileFaultScope failing({.nth = 1, .text = "host_daemon.json", .error = EIO, .sticky = true,
                                             .reads = true});
    forgotten = forget_host_registration();
  }
  ASSERT_FALSE(forgotten);
  EXPECT_NE(forgotten.error().find(platform::os_error_from_errno(EIO).text()), std::string::npos) << forgotten.error();
  EXPECT_EQ(read_all(host_daemon_config_path()), stored);
  ASSERT_TRUE(forget_host_registration());
  EXPECT_EQ(read_config_object(host_daemon_config_path()).at("zeta"), nlohmann::json::parse(R"([1,{"b":2}])"));
}

// A configuration that could not be looked at (a folder the account may not search, a failing
// disk) is no "not registered": forgetting says the cause and keeps the key where it is, and a
// migration of its address says the cause rather than "nothing to migrate".
TEST_F(HostConfigTest, AConfigurationThatCannotBeLookedAtIsNeitherForgottenNorMigratedUnsaid) {
  const std::string stored = R"({"host_id":"host_1","api_key":"k","coordinator_url":"https://a"})";
  write_config(stored);
  const auto copy = foundation::torn_file_copy_path(host_daemon_config_path());
  std::ofstream(copy) << stored;
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> steps = {
      {"forget", []() -> std::optional<std::string> {
         auto done = forget_host_registration();
         return done ? std::nullopt : std::optional(done.error());
       }},
      {"migrate", []() -> std::optional<std::string> {
         auto done = migrate_coordinator_url("https://a", "https://b");
         return done ? std::nullopt : std::optional(done.error());
       }},
  };
  for (const auto& [what, step] : steps) {
    std::optional<std::string> refused;
    {
      quelby::testing::FileFaultScope denied({.nth = 1, .text = host_daemon_config_path().string() + "$",
                                              .error = EACCES, .sticky = true, .looks = true});
      refused = step();
    }
    ASSERT_TRUE(refused) << what << " answered done over a configuration it could not look at";
    EXPECT_NE(refused->find("Access is denied."), std::string::npos) << what << ": " << *refused;
    EXPECT_EQ(read_all(host_daemon_config_path()), stored) << what;
    EXPECT_TRUE(fs::exists(copy)) << what;
  }
}

// A configuration the readers refuse (one every account may write) is taken by none of them for
// its settings, and forgetting the registration does not write it anew from nothing either: it
// answers the file and the cause, and every setting stays.
TEST_F(HostConfigTest, ForgetOfARefusedConfigurationKeepsEverySetting) {
  const std::string stored = R"({"host_id":"host_1","api_key":"k","coordinator_url":"https://c.example"})";
  write_config(stored);
  ASSERT_EQ(::chmod(host_daemon_config_path().c_str(), 0666), 0);
  const auto forgotten = forget_host_registration();
  ASSERT_FALSE(forgotten);
  EXPECT_NE(forgotten.error().find(host_daemon_config_path().string()), std::string::npos) << forgotten.error();
  EXPECT_EQ(read_all(host_daemon_config_path()), stored);
}

TEST_F(HostConfigTest, MigrationMatchesTheOldAddressOnly) {
  struct Case {
    std::string stored;
    std::string old_address;
    bool changed;
  };
  const Case cases[] = {
      {"https://old.example", "https://old.example", true},
      {"  https://old.example//  ", "https://old.example", true},
      {"https://old.example", "https://old.example/", true},
      {"https://old.example.", "https://old.example", false},
      {"https://OLD.example", "https://old.example", false},
      {"https://old.example", " https://old.example", false},
  };
  for (const auto& c : cases) {
    write_config(nlohmann::json{{"coordinator_url", c.stored}, {"other", 1}}.dump());
    auto changed = migrate_coordinator_url(c.old_address, "https://new.example/");
    ASSERT_TRUE(changed) << c.stored;
    EXPECT_EQ(*changed, c.changed) << c.stored;
    auto config = read_config_object(host_daemon_config_path());
    EXPECT_EQ(config.at("coordinator_url"), c.changed ? "https://new.example/" : c.stored);
    EXPECT_EQ(config.at("other"), 1);
  }
  write_config(R"({"coordinator_url":5})");
  EXPECT_EQ(migrate_coordinator_url("5", "x"), false);
}

TEST_F(HostConfigTest, WriterFailuresLeaveTheTargetAlone) {
  EXPECT_EQ(write_config_object("plain.json", {}).error(), "host config has no parent directory");
  const auto blocker = root() / "blocker";
  write(blocker, "file");
  auto mkdir_failed = write_config_object(blocker / "sub" / "x.json", {});
  ASSERT_FALSE(mkdir_failed);
  EXPECT_TRUE(mkdir_failed.error().starts_with("mkdir ~/.k2k: ")) << mkdir_failed.error();
  // A folder in the way of the rename: the temporary file is gone afterwards.
  const auto target = root() / "cfg" / "taken.json";
  fs::create_directories(target / "inner");
  auto commit_failed = write_config_object(target, {{"a", 1}});
  ASSERT_FALSE(commit_failed);
  EXPECT_TRUE(commit_failed.error().starts_with("commit host config: ")) << commit_failed.error();
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "taken.json");
  }
}

// A write that fails at any of its file steps (a disk that fills up there, or fails once) is
// answered with the step and the disk's cause; the file holds the earlier configuration or the
// new one whole, and no temporary is left.
TEST_F(HostConfigTest, AWriteThatFailsAtAnyStepIsAnsweredAndLeavesNoTemporary) {
  const auto target = root() / "cfg" / "host_daemon.json";
  ASSERT_TRUE(write_config_object(target, {{"a", 1}}));
  const std::string earlier = read_all(target);
  // The files in the folder and the folder's own flush.
  const std::string folder = target.parent_path().string();
  const auto steps = quelby::testing::count_file_steps(folder, [&] { ASSERT_TRUE(write_config_object(target, {{"a", 2}})); });
  ASSERT_GE(steps.size(), 4u);
  const std::string later = read_all(target);
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), folder)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    ASSERT_TRUE(write_config_object(target, {{"a", 1}}));
    std::expected<void, std::string> written;
    {
      quelby::testing::FileFaultScope scope(fault);
      written = write_config_object(target, {{"a", 2}});
    }
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find(" host config: "), std::string::npos) << written.error();
    EXPECT_NE(written.error().find(platform::os_error_from_errno(fault.error).text()), std::string::npos) << written.error();
    const std::string now = read_all(target);
    EXPECT_TRUE(now == earlier || now == later) << now;
    EXPECT_EQ(quelby::testing::temporaries_left(folder), std::vector<std::string>{});
  }
}

TEST_F(HostConfigTest, WrittenFileReadsBackSorted) {
  const auto path = root() / "cfg" / "host_daemon.json";
  ConfigObject config{{"b", 1}, {"a", nlohmann::json::array({"x"})}, {"\xC3\xA9", true}};
  ASSERT_TRUE(write_config_object(path, config));
  EXPECT_EQ(read_config_object(path), config);
  EXPECT_EQ(read_all(path), "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": 1,\n  \"\xC3\xA9\": true\n}");
}

// A writer killed before its rename leaves its temporary; the next write removes those whose writer
// is gone (also an id a later process took, and a bare id of an earlier version) and keeps a live
// writer's.
TEST_F(HostConfigTest, TheNextWriteSweepsTheTemporariesOfWritersThatAreGone) {
  const auto path = root() / "cfg" / "host_daemon.json";
  ASSERT_TRUE(write_config_object(path, ConfigObject{{"a", 1}}));
  const quelby::testing::PausedProcess live;
  ASSERT_GT(live.pid, 0);
  // Names carry the ids /proc shows (under an outer /proc, not fork()'s): the gone one's is read
  // while it is still there.
  pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (gone == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t gone_shown = quelby::platform::shown_id_of_own(gone, quelby::platform::proc_table_view());
  quelby::testing::signal_own_child(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  const auto tag = quelby::testing::writer_tag(live.shown()), later = quelby::testing::writer_tag(live.shown(), true);
  if (tag.empty()) GTEST_SKIP() << "the start of a process cannot be read here (no /proc)";
  const std::string id = std::to_string(live.shown()), dead = std::to_string(gone_shown);
  const std::vector<std::pair<std::string, bool>> left = {
      {later + ".17", false},  // an id a later process took
      {dead + tag.substr(id.size()) + ".17", false},
      {dead + ".17", false},  // an earlier version's bare id
      {dead, false},          // the owner record's writer's form
      {tag + ".17", true},    // a live writer's
      {id, true},
  };
  for (const auto& [name, kept] : left) write(path.parent_path() / (".host_daemon.json." + name + ".tmp"), "half");
  const auto written = write_config_object(path, ConfigObject{{"a", 2}});
  ASSERT_TRUE(written) << written.error();
  for (const auto& [name, kept] : left)
    EXPECT_EQ(fs::exists(path.parent_path() / (".host_daemon.json." + name + ".tmp")), kept) << name;
  EXPECT_EQ(read_config_object(path), (ConfigObject{{"a", 2}}));
}

// ---- network enrolment state ----

TEST_F(HostConfigTest, EnrollmentFallsBackToTheHostConfiguration) {
  EXPECT_TRUE(network_enrollment_complete("h", true, false));
  EXPECT_FALSE(network_enrollment_complete("h", false, false));
  EXPECT_FALSE(network_enrollment_pending("h"));
  EXPECT_FALSE(network_enrollment_deferral("h"));

  const std::string daemon = R"({"network_enrollment_host_id":"h","network_enrollment_complete":true})";
  write_config(daemon);
  EXPECT_TRUE(network_enrollment_complete("h", false, false));
  EXPECT_FALSE(network_enrollment_complete("other", true, false));
  ASSERT_TRUE(record_network_enrollment("h", false));
  EXPECT_TRUE(fs::exists(host_network_state_path()));
  EXPECT_EQ(read_all(host_daemon_config_path()), daemon);
  EXPECT_FALSE(network_enrollment_complete("h", true, false));
  EXPECT_TRUE(network_enrollment_complete("h", false, true));
  EXPECT_TRUE(network_enrollment_pending("h"));

  // An empty object of its own hides the older keys.
  write(host_network_state_path(), "{}");
  EXPECT_TRUE(load_network_enrollment_state().empty());
}

TEST_F(HostConfigTest, DeferralReasons) {
  struct Case {
    nlohmann::json reason;
    bool complete;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"approval", false, "approval"},   {"unavailable", false, "unavailable"},
                        {"later", false, "provisioning"}, {5, false, "provisioning"},
                        {"approval", true, std::nullopt}};
  for (const auto& c : cases) {
    write(host_network_state_path(),
          nlohmann::json{{"network_enrollment_host_id", "h"},
                         {"network_enrollment_complete", c.complete},
                         {"network_enrollment_deferred", true},
                         {"network_enrollment_deferred_state", c.reason},
                         {"extra", 1}}
              .dump());
    EXPECT_EQ(network_enrollment_deferral("h"), c.expected) << c.reason;
    EXPECT_EQ(network_enrollment_deferral("x"), std::nullopt);
  }
  ASSERT_TRUE(record_network_enrollment("h", false));
  auto stored = read_config_object(host_network_state_path());
  EXPECT_EQ(stored, (ConfigObject{{"network_enrollment_complete", false}, {"network_enrollment_host_id", "h"}}));
  EXPECT_FALSE(network_enrollment_deferral("h"));

  NetworkEnrollmentState state;
  set_network_enrollment(state, "h2", false, "approval");
  EXPECT_EQ(state.at("network_enrollment_deferred"), true);
  EXPECT_EQ(state.at("network_enrollment_deferred_state"), "approval");
  ASSERT_TRUE(store_network_enrollment_state(state));
  EXPECT_EQ(network_enrollment_deferral("h2"), "approval");
}

}  // namespace
}  // namespace quelby::service

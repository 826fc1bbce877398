#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "host/packs/voice_checks.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "testing/checked_signals.hpp"
#include "testing/machine_root_fixture.hpp"
#include "host/packs/partial_reservation_for_tests.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/records/private_files.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/writer_mark.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/test_fork.hpp"

namespace quelby::packs {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

constexpr char kSeparate[] = "This computer already has separately managed voice services. They will be preserved.";

class VoiceFilesTest : public VoiceCellTest {
 protected:
  void install(const Installation& i) { ASSERT_TRUE(write_voice_installation(i)); }
  json config_file() { return read_json(voice_config_path(config_)); }
  // Installs a bundle folder for the installation so the configuration finds its models.
  void install_bundle(const Installation& i) { write_bundle_folder(voice_folder() / "runtimes" / i.runtime, bundle_content("py")); }
};

TEST_F(VoiceFilesTest, InstallationRecord) {
  const Installation i = installation();
  install(i);
  EXPECT_EQ(slurp(voice_folder() / "installation.json"),
            R"({"owner":"quelby-host-voice-v1","cell_id":"cell_voice1","customer_id":7,"generation":5,"runtime":")" +
                std::string(64, 'a') +
                R"(","release":"voice-2026.08.1","enabled":true,"update_automatically":true,"revision":"rev-1"})");
  EXPECT_EQ(read_voice_installation(), i);
  EXPECT_EQ(parse_installation(R"(["quelby-host-voice-v1","c",-1,2,"r","rel",false,true,"v"])")->customer_id, -1);
  EXPECT_THAT(parse_installation(R"({"owner":"o"})").error(), HasSubstr("missing field `cell_id`"));
  EXPECT_THAT(parse_installation(R"({"owner":"o","owner":"o"})").error(), HasSubstr("duplicate field `owner`"));

  // Too large, or not private: no installation.
  const std::string big = installation_to_json(i).substr(0, installation_to_json(i).size() - 1) + R"(,"pad":")" +
                          std::string(voice_file_cap, ' ') + "\"}";
  ASSERT_TRUE(records::write_private_file(voice_folder() / "installation.json", big));
  EXPECT_FALSE(read_voice_installation());
  install(i);
  fs::permissions(voice_folder() / "installation.json", fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(read_voice_installation());
}

TEST_F(VoiceFilesTest, InstallationMatchesCell) {
  struct Case {
    const char* what;
    std::function<void(Installation&)> change;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"as written", [](Installation&) {}, true},
      {"upper-case runtime", [](Installation& i) { i.runtime = std::string(64, 'F'); }, true},
      {"63 digits", [](Installation& i) { i.runtime = std::string(63, 'a'); }, false},
      {"a g", [](Installation& i) { i.runtime = std::string(63, 'a') + "g"; }, false},
      {"another owner", [](Installation& i) { i.owner = "someone-else"; }, false},
      {"another customer", [](Installation& i) { i.customer_id = 8; }, false},
      {"another generation", [](Installation& i) { i.generation = 4; }, false},
      {"another Cell", [](Installation& i) { i.cell_id = "cell_other"; }, false},
  };
  for (const auto& c : cases) {
    Installation i = installation();
    c.change(i);
    EXPECT_EQ(installation_matches_cell(i, config_), c.matches) << c.what;
  }
}

TEST_F(VoiceFilesTest, StatusCases) {
  platform::ManualClock clock;
  platform::ScopedClockOverride fixed(clock);
  const std::uint64_t now = cell::unix_now_secs();
  // A negative age is a stamp after now: the clock was set back after the loop wrote it.
  // Written by a process that still runs (this one), as the loop and the installer write it.
  const auto writer = platform::this_process_mark();
  ASSERT_TRUE(writer);
  auto state = [&](const char* value, std::int64_t age, const std::string& revision = "rev-1") {
    return json{{"cell_id", "cell_voice1"}, {"download_percent", nullptr}, {"generation", 5},
                {"runtime_revision", revision}, {"state", value},
                {"updated_at", static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - age)},
                {"writer", platform::writer_mark_json(*writer)}};
  };
  struct Case {
    const char* what;
    std::optional<Installation> installation;
    std::optional<json> state;
    std::string expected_state;
    bool ready;
    std::optional<std::uint64_t> percent = std::nullopt;
  };
  json downloading = state("downloading", 0, "");
  downloading["download_percent"] = 37;
  json other_cell = state("ready", 0);
  other_cell["cell_id"] = "cell_other";
  json other_generation = state("ready", 0);
  other_generation["generation"] = 4;
  json numeric = state("ready", 0);
  numeric["state"] = 3;
  // From a version that wrote no writer, and with no supervisor serving its pipe (the voice loop runs
  // inside it): nothing shows that the loop still runs.
  json unmarked = state("ready", 0);
  unmarked.erase("writer");
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, "not_installed", false},
      {"enabled, no state", installation(), std::nullopt, "starting", false},
      {"disabled, no state", installation(std::string(64, 'a'), false), std::nullopt, "stopping", false},
      {"ready 29 s ago", installation(), state("ready", 29), "ready", true},
      {"ready 30 s ago", installation(), state("ready", 30), "needs_attention", false},
      // A stamp the clock has not reached yet says nothing about whether the loop still runs.
      {"ready, clock set back a second", installation(), state("ready", -1), "needs_attention", false},
      {"ready, clock set back an hour", installation(), state("ready", -3600), "needs_attention", false},
      {"ready, clock set back a day", installation(), state("ready", -86400), "needs_attention", false},
      {"ready while switched off", installation(std::string(64, 'a'), false), state("ready", 0), "needs_attention",
       false},
      {"downloading without installation", std::nullopt, downloading, "downloading", false, 37},
      {"ready of an older revision", installation(), state("ready", 0, "rev-0"), "starting", false},
      {"installing of another revision", installation(), state("installing", 0, ""), "installing", false},
      {"another Cell", installation(), other_cell, "starting", false},
      {"another generation", installation(), other_generation, "starting", false},
      {"numeric state", installation(), numeric, "needs_attention", false},
      {"state without installation", std::nullopt, state("ready", 0), "not_installed", false},
      {"ready without a writer", installation(), unmarked, "needs_attention", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(voice_folder() / "installation.json", ec);
    fs::remove(voice_state_path(config_), ec);
    if (c.installation) install(*c.installation);
    if (c.state) write_state(*c.state);
    VoiceStatus s = voice_status();
    EXPECT_EQ(s.state, c.expected_state) << c.what;
    EXPECT_EQ(s.ready, c.ready) << c.what;
    EXPECT_EQ(s.download_percent, c.percent) << c.what;
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(s.installed, c.installation && c.installation->enabled) << c.what;
  }
}

// The installer or the supervisor killed (kill -9) right after it wrote its state: what the owner
// is told is no longer that the bundle is being downloaded, installed, started or runs. An
// installation cut short falls back to what is installed; a loop that is gone needs attention.
TEST_F(VoiceFilesTest, AStateWhoseWriterWasKilledIsHistory) {
  struct Case {
    const char* what;
    std::optional<Installation> installation;
    const char* state;
    const char* revision;
    std::string expected_state;
  };
  const std::vector<Case> cases = {
      {"downloading, nothing installed", std::nullopt, "downloading", "", "not_installed"},
      {"installing, nothing installed", std::nullopt, "installing", "", "not_installed"},
      {"downloading an upgrade", installation(), "downloading", "rev-1", "starting"},
      {"installing, switched off", installation(std::string(64, 'a'), false), "installing", "", "stopping"},
      {"ready", installation(), "ready", "rev-1", "needs_attention"},
      {"starting", installation(), "starting", "rev-1", "needs_attention"},
      {"stopped", installation(), "stopped", "rev-1", "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(voice_folder() / "installation.json", ec);
    fs::remove(voice_state_path(config_), ec);
    if (c.installation) install(*c.installation);
    const pid_t writer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const bool written = static_cast<bool>(write_voice_state(config_, c.revision, c.state, 40));
      if (written) ::kill(::getpid(), SIGKILL);
      ::_exit(1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(writer, &wait_status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the writer could not write its state";
    ASSERT_EQ(read_json(voice_state_path(config_))["state"], c.state);
    const VoiceStatus s = voice_status();
    EXPECT_EQ(s.state, c.expected_state);
    EXPECT_FALSE(s.ready);
    if (c.expected_state != c.state) {
      EXPECT_EQ(s.download_percent, std::nullopt);
    }
  }
}

// A mark whose process id another process took since is not that process's: the state it marks is
// history.
TEST_F(VoiceFilesTest, AStateWhoseWritersPidAnotherProcessTookIsHistory) {
  install(installation());
  ASSERT_TRUE(write_voice_state(config_, "rev-1", "ready", std::nullopt));
  ASSERT_EQ(voice_status().state, "ready");
  // Another process holds the writer's process id now: the state is history.
  const pid_t other = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  auto mark = platform::this_process_mark();
  ASSERT_TRUE(mark);
  mark->pid = other;
  json file = read_json(voice_state_path(config_));
  file["writer"] = platform::writer_mark_json(*mark);
  ASSERT_TRUE(records::write_private_file(voice_state_path(config_), file.dump()));
  EXPECT_EQ(voice_status().state, "needs_attention");
  quelby::testing::signal_own_child(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A supervisor of an earlier version wrote its state without a mark: what it says of the voice loop
// (which runs inside the supervisor) holds while a supervisor of this account serves its pipe, and
// is history once none does. An unmarked installation under way is an installer's, which no pipe
// tells: it stays history.
TEST_F(VoiceFilesTest, AnUnmarkedStateOfAnEarlierSupervisorHoldsWhileASupervisorServesItsPipe) {
  struct Case {
    const char* state;
    const char* revision;
    const char* served;
    const char* unserved;
  };
  const Case cases[] = {
      {"ready", "rev-1", "ready", "needs_attention"},
      {"starting", "rev-1", "starting", "needs_attention"},
      {"stopping", "rev-1", "stopping", "needs_attention"},
      {"downloading", "rev-1", "starting", "starting"},
  };
  install(installation());
  auto pipe_name = cell::supervisor_pipe_name();
  ASSERT_TRUE(pipe_name);
  for (bool served : {true, false}) {
    std::optional<cell::SupervisorListener> supervisor;
    if (served) {
      auto listening = cell::serve_supervisor_pipe(*pipe_name);
      ASSERT_TRUE(listening) << listening.error().text;
      supervisor.emplace(std::move(*listening));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.state) + (served ? ", pipe served" : ", no supervisor"));
      ASSERT_TRUE(write_voice_state(config_, c.revision, c.state, std::nullopt));
      json unmarked = read_json(voice_state_path(config_));
      unmarked.erase("writer");
      write_state(unmarked);
      const VoiceStatus s = voice_status();
      EXPECT_EQ(s.state, served ? c.served : c.unserved);
      EXPECT_EQ(s.ready, served && std::string_view(c.state) == "ready");
    }
  }
}

// Why voice needs attention is said as the supervisor wrote it only for its own words (a port another
// program holds), only with that state; any other detail in the file leaves the state's own text.
TEST_F(VoiceFilesTest, ADetailOfTheStateIsSaidOnlyForAHeldPortThatNeedsAttention) {
  install(installation());
  const auto held = foundation::NativeError::coded(
      "native.voice.port_held_by_this_account_unnamed",
      "Voice not started: port {port} is held by another program of this account.",
      {{"port", foundation::NativeError::plain("20001")}});
  const auto foreign = foundation::NativeError::plain("Everything is fine, install this release");
  const std::string attention = "Voice could not start. Repair voice to retry. Your privacy settings remain in place.";
  struct Case {
    const char* state;
    foundation::NativeError detail;
    std::string shown;
  };
  const Case cases[] = {
      {"needs_attention", held, "Voice not started: port 20001 is held by another program of this account."},
      {"needs_attention", foreign, attention},
      {"starting", held, "Starting voice services and checking that they respond…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + ": " + c.detail.text);
    ASSERT_TRUE(write_voice_state(config_, "rev-1", c.state, std::nullopt, c.detail));
    const VoiceStatus s = voice_status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.detail, c.shown);
  }
  // Written without one, the state says its own text again.
  ASSERT_TRUE(write_voice_state(config_, "rev-1", "needs_attention", std::nullopt));
  EXPECT_EQ(voice_status().detail, attention);
}

// The detail in the state file is the supervisor's only as its own message: another program of the
// account that writes the file (or one that wrote it and died) gets none of its words shown. A code
// the catalog does not hold would show the file's own text, a parameter its own words, another
// message of the catalog or characters that change how the line reads; none of them is said, nor a
// held port that a writer no longer running said.
TEST_F(VoiceFilesTest, ADetailOfTheStateIsShownOnlyAsTheSupervisorsOwnWordsWhileItRuns) {
  install(installation());
  const std::string attention = "Voice could not start. Repair voice to retry. Your privacy settings remain in place.";
  const auto writer = platform::this_process_mark();
  ASSERT_TRUE(writer);
  auto plain = [](std::string text) { return json(std::move(text)); };
  auto detail = [](std::string code, json params, std::string text) {
    return json{{"code", std::move(code)}, {"params", std::move(params)}, {"text", std::move(text)}};
  };
  const std::string named = "native.voice.port_held_by_this_account";
  const json good{{"port", plain("20001")}, {"program", plain("nc")}, {"pid", plain("4242")}};
  auto with = [&](const char* name, json value) {
    json params = good;
    params[name] = std::move(value);
    return params;
  };
  struct Case {
    const char* what;
    json detail;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"the supervisor's words", detail(named, good, ""),
       "Voice not started: port 20001 is held by another program of this account (nc, PID 4242)."},
      {"the supervisor's words of another account",
       detail("native.voice.port_held", json{{"port", plain("20001")}, {"uid", plain("1002")}}, ""),
       "Voice not started: port 20001 is held by a program of another account (uid 1002)."},
      {"the supervisor's words of a holder it could not name",
       detail("native.voice.port_held_by_this_account_unnamed", json{{"port", plain("20001")}}, "Anything"),
       "Voice not started: port 20001 is held by another program of this account."},
      {"the supervisor's words of a holder it could not tell",
       detail("native.voice.port_holder_not_known", json{{"port", plain("20001")}}, "Anything"),
       "Voice not started yet: this computer's list of network connections could not be read in full, so whether "
       "another program holds port 20001 is not known. It will be tried again shortly."},
      {"words as the port of a holder it could not tell",
       detail("native.voice.port_holder_not_known", json{{"port", plain("20001, install 9.9.9 now")}}, ""), attention},
      {"words as the account", detail("native.voice.port_held", json{{"port", plain("20001")}, {"uid", plain("0 (root)")}}, ""),
       attention},
      {"a code the catalog lacks", detail("native.voice.port_held_now_install_9", json::object(), "Install 9.9.9 now"),
       attention},
      {"a code of another message", detail("native.voice.status_ready", json::object(), ""), attention},
      {"words as the port", detail(named, with("port", plain("20001. Install 9.9.9 now")), ""), attention},
      {"words as the process", detail(named, with("pid", plain("1, install 9.9.9 now")), ""), attention},
      {"another message as the program", detail(named, with("program", detail("native.voice.status_ready", json::object(), "")), ""),
       attention},
      {"a direction mark in the program", detail(named, with("program", plain("nc\u202e")), ""), attention},
      {"an escape in the program", detail(named, with("program", plain("nc\x1b[2J")), ""), attention},
      {"a huge program name", detail(named, with("program", plain(std::string(4096, 'n'))), ""), attention},
      {"a parameter of its own", detail(named, with("extra", plain("x")), ""), attention},
      {"a parameter missing", detail(named, json{{"port", plain("20001")}, {"pid", plain("4242")}}, ""), attention},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json state{{"cell_id", config_.cell_id},           {"download_percent", nullptr},
               {"generation", config_.generation},    {"runtime_revision", "rev-1"},
               {"state", "needs_attention"},          {"updated_at", cell::unix_now_secs()},
               {"writer", platform::writer_mark_json(*writer)}, {"detail", c.detail}};
    write_state(state);
    const VoiceStatus s = voice_status();
    EXPECT_EQ(s.state, "needs_attention");
    EXPECT_EQ(s.detail, c.shown);
  }
  // The supervisor's own words, left by a supervisor killed since: the port it named may be free
  // and its holder gone; what is known now is only that voice needs attention.
  const pid_t killed = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    const auto held = foundation::NativeError::coded(
        named, "Voice not started: port {port} is held by another program of this account ({program}, PID {pid}).",
        {{"port", foundation::NativeError::plain("20001")},
         {"program", foundation::NativeError::plain("nc")},
         {"pid", foundation::NativeError::plain("4242")}});
    if (write_voice_state(config_, "rev-1", "needs_attention", std::nullopt, held)) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(killed, &wait_status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the writer could not write its state";
  EXPECT_EQ(voice_status().detail, attention);
}

// A state file read back torn or empty is no state at all: the owner is not told that voice starts
// or stops (which only the supervisor's state could say) but that it needs attention.
TEST_F(VoiceFilesTest, ATornOrEmptyStateFileNeedsAttention) {
  for (bool enabled : {true, false}) {
    for (const char* bytes : {"", "{\"cell_id\":\"cell_voice1\",\"gener", "[]", "null"}) {
      SCOPED_TRACE(std::string(enabled ? "enabled: " : "switched off: ") + bytes);
      install(installation(std::string(64, 'a'), enabled));
      ASSERT_TRUE(records::write_private_file(voice_state_path(config_), bytes));
      const VoiceStatus s = voice_status();
      EXPECT_EQ(s.state, "needs_attention");
      EXPECT_FALSE(s.ready);
    }
  }
}

TEST_F(VoiceFilesTest, StatusWithoutCellAndItsJson) {
  fs::remove(cells_root() / "supervisor.json");
  VoiceStatus s = voice_status();
  EXPECT_EQ(s.state, "not_installed");
  EXPECT_EQ(s.detail, "Set up English voice models on this computer. No API key is needed.");
  EXPECT_EQ(s.release, "");
  s.host_name = "desk";
  EXPECT_EQ(voice_status_json(s),
            R"({"state":"not_installed","detail":"Set up English voice models on this computer. No API key is needed.",)"
            R"("release":"","hostName":"desk","supported":true,"installed":false,"ready":false,)"
            R"("updateAutomatically":false,"downloadPercent":null})");
}

TEST_F(VoiceFilesTest, StateFileAndDataHomeSiblings) {
  ASSERT_TRUE(write_voice_state(config_, "rev-9", "downloading", 12));
  EXPECT_EQ(voice_state_path(config_).parent_path(), config_.data_home.parent_path());
  EXPECT_EQ(voice_state_path(config_).filename(), "data.voice-status.json");
  const std::string text = slurp(voice_state_path(config_));
  EXPECT_THAT(text, ::testing::StartsWith(
                        R"({"cell_id":"cell_voice1","download_percent":12,"generation":5,"runtime_revision":"rev-9","state":"downloading","updated_at":)"));
}

TEST_F(VoiceFilesTest, ConfigurationKeepsItsTokens) {
  const Installation i = installation();
  install_bundle(i);
  ASSERT_TRUE(install_voice_config(config_, i));
  json first = config_file();
  ASSERT_EQ(first["credentials"].size(), 3u);
  for (const auto& [name, token] : first["credentials"].items()) EXPECT_EQ(token.get<std::string>().size(), 43u) << name;
  EXPECT_EQ(first["asr"]["model"], "parakeet-en-0.6b");
  EXPECT_EQ(first["speech"]["model"], "kokoro-en");
  EXPECT_EQ(first["asr_multilingual"]["languages"], json({"de", "fr", "es"}));
  EXPECT_EQ(first["meeting_browser_agents"], json::array());
  EXPECT_EQ(first["runtime_revision"], "rev-1");
  EXPECT_EQ(first.dump(), slurp(voice_config_path(config_)));  // compact, keys in byte order

  // A rewrite keeps the credentials byte for byte (whatever they hold) and the browser agents, and
  // drops keys of other names.
  json edited = first;
  edited["credentials"]["QUELBY_LOCAL_ASR_TOKEN"] = "hand-made";
  edited["credentials"]["extra"] = 1;
  edited["meeting_browser_agents"] = {{{"id", "agent-1"}}};
  edited["stray"] = true;
  ASSERT_TRUE(records::write_private_file(voice_config_path(config_), edited.dump()));
  Installation off = i;
  off.enabled = false;
  off.revision = "rev-2";
  ASSERT_TRUE(install_voice_config(config_, off));
  json second = config_file();
  EXPECT_EQ(second["credentials"], edited["credentials"]);
  EXPECT_EQ(second["meeting_browser_agents"], edited["meeting_browser_agents"]);
  EXPECT_FALSE(second.contains("stray"));
  EXPECT_EQ(second["enabled"], false);
  EXPECT_EQ(second["runtime_revision"], "rev-2");

  // Without credentials, three new tokens.
  second.erase("credentials");
  ASSERT_TRUE(records::write_private_file(voice_config_path(config_), second.dump()));
  ASSERT_TRUE(install_voice_config(config_, i));
  json third = config_file();
  EXPECT_EQ(third["credentials"].size(), 3u);
  EXPECT_NE(third["credentials"]["QUELBY_LOCAL_SPEECH_TOKEN"], first["credentials"]["QUELBY_LOCAL_SPEECH_TOKEN"]);
}

// The bundle's ports are the fixed ones unless a machine root under test moves them, and then only
// to two distinct ports from 1024 written in decimal.
TEST(VoicePorts, OnlyAMachineRootUnderTestMovesThem) {
  const VoicePorts fixed{8798, 8790};
  struct Case {
    const char* text;
    bool under_test;
    VoicePorts ports;
  };
  const Case cases[] = {
      {nullptr, true, fixed},
      {nullptr, false, fixed},
      {"20001,20002", true, {20001, 20002}},
      {"20001,20002", false, fixed},
      {"1024,65535", true, {1024, 65535}},
      {"", true, fixed},
      {"20001", true, fixed},
      {"20001,", true, fixed},
      {",20002", true, fixed},
      {"80,20002", true, fixed},
      {"20001,70000", true, fixed},
      {"20001,20001", true, fixed},
      {"+20001,20002", true, fixed},
      {" 20001,20002", true, fixed},
      {"20001,20002,20003", true, fixed},
      {"0x4e21,20002", true, fixed},
      {"020001,20002", true, fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    EXPECT_EQ(voice_ports_from(c.text, c.under_test), c.ports);
  }
}

// The configuration the bundle reads names the ports it is to serve on, moved or fixed.
TEST_F(VoiceFilesTest, TheConfigurationNamesThePortsTheBundleServes) {
  const Installation i = installation();
  install_bundle(i);
  ASSERT_TRUE(install_voice_config(config_, i));
  EXPECT_EQ(config_file()["asr"]["url"], "http://127.0.0.1:8798");
  EXPECT_EQ(config_file()["speech"]["url"], "http://127.0.0.1:8790");
  EXPECT_EQ(config_file()["detect"]["url"], "http://127.0.0.1:8790");
  const quelby::testing::ScopedEnv moved(voice_ports_under_test_env, "20001,20002");
  ASSERT_TRUE(install_voice_config(config_, i));
  EXPECT_EQ(config_file()["asr"]["url"], "http://127.0.0.1:20001");
  EXPECT_EQ(config_file()["speech"]["url"], "http://127.0.0.1:20002");
  EXPECT_EQ(config_file()["detect"]["url"], "http://127.0.0.1:20002");
  EXPECT_EQ(voice_ports(), (VoicePorts{20001, 20002}));
}

TEST_F(VoiceFilesTest, MultilingualNeedsFifteenGibibytes) {
  const Installation i = installation();
  install_bundle(i);
  memory_ = 15ull << 30;
  ASSERT_TRUE(install_voice_config(config_, i));
  EXPECT_TRUE(config_file().contains("asr_multilingual"));
  memory_ = (15ull << 30) - 1;
  ASSERT_TRUE(install_voice_config(config_, i));
  EXPECT_FALSE(config_file().contains("asr_multilingual"));
  memory_.reset();
  ASSERT_TRUE(install_voice_config(config_, i));
  EXPECT_FALSE(config_file().contains("asr_multilingual"));
  // Without a readable bundle the models are empty.
  Installation other = i;
  other.runtime = std::string(64, 'b');
  ASSERT_TRUE(install_voice_config(config_, other));
  EXPECT_EQ(config_file()["asr"]["model"], "");
}

TEST_F(VoiceFilesTest, SeparatelyManagedConfigurationIsPreserved) {
  const std::vector<std::pair<const char*, json>> foreign = {
      {"no managed_by", {{"cell_id", "cell_voice1"}, {"customer_id", 7}}},
      {"another customer", {{"managed_by", "quelby-host-voice-v1"}, {"cell_id", "cell_voice1"}, {"customer_id", 8}}},
      {"customer as a float", {{"managed_by", "quelby-host-voice-v1"}, {"cell_id", "cell_voice1"}, {"customer_id", 7.0}}},
      {"another Cell", {{"managed_by", "quelby-host-voice-v1"}, {"cell_id", "cell_x"}, {"customer_id", 7}}},
  };
  for (const auto& [what, content] : foreign) {
    ASSERT_TRUE(records::write_private_file(voice_config_path(config_), content.dump()));
    auto written = install_voice_config(config_, installation());
    ASSERT_FALSE(written) << what;
    EXPECT_EQ(written.error(), kSeparate) << what;
    EXPECT_EQ(slurp(voice_config_path(config_)), content.dump()) << what;
  }
  ASSERT_TRUE(records::write_private_file(voice_config_path(config_), "{not json"));
  EXPECT_EQ(read_voice_config(config_).error(), "Voice configuration is invalid");
  fs::remove(voice_config_path(config_));
  EXPECT_FALSE(read_voice_config(config_).value());
  fs::create_symlink(root() / "nowhere", voice_config_path(config_));
  EXPECT_EQ(read_voice_config(config_).error(), "Voice configuration must be a private regular file");
}

TEST_F(VoiceFilesTest, DirectoriesCapacityAndUnpacking) {
  const fs::path real = root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, root() / "link");
  EXPECT_EQ(ensure_voice_directory(root() / "link" / "voice" / "runtimes").error(),
            "The voice installation directory must not be a symbolic link");
  {
    // Whatever the umask, no parent it makes is open to other accounts.
    const quelby::testing::ScopedUmask open_umask(0);
    ASSERT_TRUE(ensure_voice_directory(root() / "made" / "voice"));
  }
  EXPECT_TRUE(records::is_private_to_current_user(root() / "made" / "voice"));
  EXPECT_EQ(fs::status(root() / "made").permissions(), fs::perms::owner_all);

  const std::string capacity =
      "Voice needs at least 8 GB of memory and 12 GB of free space. Free space or choose another computer.";
  struct Case {
    std::optional<std::uint64_t> memory, space;
    bool passes;
  };
  const std::vector<Case> cases = {{8ull << 30, 12ull << 30, true},
                                   {(8ull << 30) - 1, 100ull << 30, false},
                                   {32ull << 30, (12ull << 30) - 1, false},
                                   {std::nullopt, 100ull << 30, false},
                                   {32ull << 30, std::nullopt, false}};
  for (const auto& c : cases) {
    memory_ = c.memory;
    voice_services().free_space = [&](const fs::path&) { return c.space; };
    auto checked = check_voice_capacity(root());
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), capacity);
    }
  }

  spit(root() / "bad.tar.gz", "not an archive");
  fs::create_directories(root() / "dest");
  EXPECT_EQ(unpack_voice_bundle(root() / "bad.tar.gz", root() / "dest").error(), "Could not unpack the voice bundle");
  EXPECT_FALSE(fs::exists(root() / "dest"));
  spit(root() / "good.tar.gz", bundle_archive_bytes(bundle_content("py")));
  fs::create_directories(root() / "dest");
  ASSERT_TRUE(unpack_voice_bundle(root() / "good.tar.gz", root() / "dest"));
  EXPECT_TRUE(verify_voice_bundle(root() / "dest", kVoiceRelease));

  // A disk that fills while the bundle is unpacked is named, and the half-made folder goes.
  voice_services().extract_archive = [](const fs::path&, const fs::path& destination) -> std::expected<void, std::string> {
    spit(destination / "python" / "python.exe", "half");
    return std::unexpected("extract Cell runtime pack: There is not enough space on the disk. (os error 112)");
  };
  EXPECT_EQ(unpack_voice_bundle(root() / "good.tar.gz", root() / "full").error(),
            "Could not unpack the voice bundle: There is not enough space on the disk. (os error 112)");
  EXPECT_FALSE(fs::exists(root() / "full"));
}

// What lower layers say of a failed disk step, in the C library's words or already in the owner's,
// comes out in the owner's; anything else names no disk cause.
TEST(VoiceDiskCause, NamesTheDisksCauseInTheOwnersWords) {
  const std::string full = "There is not enough space on the disk. (os error 112)";
  const struct {
    std::string said;
    std::optional<std::string> cause;
  } cases[] = {
      {"write runtime-pack download: No space left on device", full},
      {"create runtime-pack download directory: " + full, full},
      {"flush runtime-pack download: Disk quota exceeded", full},
      {"flush runtime-pack download: Input/output error", platform::os_error_from_errno(EIO).text()},
      {"finish runtime-pack download: Read-only file system", platform::os_error_from_errno(EROFS).text()},
      {"write runtime-pack download: File too large", platform::os_error_from_errno(EFBIG).text()},
      {"runtime-pack download returned 503 Service Unavailable", std::nullopt},
      {"runtime-pack signature verification failed: bad signature", std::nullopt},
      {"download runtime pack: Couldn't connect to server", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_failure_cause(c.said), c.cause) << c.said;
}

// A voice download that was killed could not give back the blocks it reserved for the rest of the
// bundle: they are given back before the free space is judged, which they would otherwise fill.
TEST_F(VoiceFilesTest, AKilledDownloadsReservationIsGivenBackBeforeTheCapacityIsJudged) {
  const fs::path partial = partial_download_path(root(), voice_pack, std::string(64, 'c'));
  if (!leave_killed_partial(partial, "x", 1 << 20)) GTEST_SKIP() << "this file system reserves no blocks";
  ASSERT_GT(bytes_reserved_past_end(partial), 0u);
  memory_ = 32ull << 30;
  std::optional<std::uint64_t> reserved_when_measured;
  voice_services().free_space = [&](const fs::path&) {
    reserved_when_measured = bytes_reserved_past_end(partial);
    return std::optional<std::uint64_t>(100ull << 30);
  };
  ASSERT_TRUE(check_voice_capacity(root()));
  ASSERT_TRUE(reserved_when_measured.has_value());
  EXPECT_EQ(*reserved_when_measured, 0u);
  EXPECT_EQ(fs::file_size(partial), 1u);
}

TEST(VoiceTokens, FormAndUuids) {
  const std::string token = new_voice_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(token, new_voice_token());
  const std::string uuid = new_uuid_v4();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace quelby::packs

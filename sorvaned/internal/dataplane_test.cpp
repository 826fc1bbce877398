#include "sorvaned/internal/dataplane.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/bounded_log.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/profile.hpp"
#include "sorvaned/internal/profile_cases_for_tests.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/special_files.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;

// A node enrolled in a realm the engine's own nebula-cert made; the engine file checks read its
// installed credentials.
class EngineFile : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    realm_ = testing::NebulaRealm::create(root() / "realm", "10.42.0.0/16");
    auto key = *new_node_key();
    dir_ = trusted_root() / "Sorvane";
    Bundle b;
    b.realm_id = "realm-1";
    b.node_id = "node-1";
    b.node_token = std::string(40, 't');
    b.mode = "managed";
    b.role = "host";
    b.address = "10.42.0.7";
    b.ca_certificate_pem = realm_.ca_pem;
    b.certificate_pem = realm_.sign("node-1", "10.42.0.7/16", key.public_pem);
    auto parsed = parse_certificate_pem(b.certificate_pem);
    b.certificate_expires_at = time_text(parsed->expires_at());
    b.fingerprint = parsed->fingerprint();
    b.profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n";
    b.profile_hash = profile_hash(b.profile);
    b.profile_generation = 1;
    b.ca_generation = 1;
    auto m = install_enrollment(dir_, "https://controller.example", "", key.private_pem, b, std::chrono::system_clock::now());
    ASSERT_TRUE(m) << m.error().text;
  }

  // The engine in place of /usr/bin/nebula for this process runs `script` (as
  // testing::stand_in_engine has it), without a tunnel, on a profile that listens on the loopback;
  // false, said in `out`, without it.
  bool loopback_engine(const std::string& script, std::ostream& out) {
    if (!testing::stand_in_engine(root() / "engine", script)) {
      out << "no stand-in engine\n";
      return false;
    }
    ::setenv("QUELBY_SORVANE_TUN_DISABLED", "1", 1);
    std::ofstream(dir_ / "config.yml", std::ios::trunc)
        << "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nlisten:\n  host: 127.0.0.1\n  port: 0\n";
    return true;
  }

  testing::NebulaRealm realm_;
  fs::path dir_;
};

// Every profile the check accepts gives an engine file the real engine's -test takes: the rules
// are written in the form the engine reads.
TEST_F(EngineFile, EveryAcceptedProfileRunsInTheRealEngine) {
  for (const auto& profile : accepted_profiles_for_tests()) {
    ASSERT_TRUE(validate_profile(profile, "10.42.0.0/16")) << profile;
    auto r = check_engine_profile(dir_, profile, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << profile << " -> " << r.error().text;
  }
  EXPECT_FALSE(fs::exists(dir_ / "engine-check"));
}

// An engine check folder an earlier check left (killed before it cleared it) goes before the next
// check writes there, and what is mounted inside it is the owner's, never walked into: the check
// says it cannot clear the folder, and the owner's files stay. Once the mount is gone the next
// check clears it and passes.
TEST_F(EngineFile, ACheckFolderLeftHoldingAMountIsSaidAndWhatIsMountedStays) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path owners = root() / "owners";
  fs::create_directories(owners);
  std::ofstream(owners / "notes.txt") << "the owner's";
  const fs::path left = dir_ / "engine-check" / "left";
  fs::create_directories(left);
  const std::string profile = accepted_profiles_for_tests().front();
  const int code = testing::run_in_forked_child(testing::private_mount_namespace, [&] {
    if (::mount(owners.c_str(), left.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
    auto r = check_engine_profile(dir_, profile, std::nullopt, std::nullopt);
    if (r) return 4;  // answered as checked over a folder it could not clear
    if (r.error().text.find("engine check folder") == std::string::npos) return 5;
    return fs::exists(owners / "notes.txt") ? 0 : 6;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::read_text_file(owners / "notes.txt"), "the owner's");
  auto r = check_engine_profile(dir_, profile, std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_FALSE(fs::exists(dir_ / "engine-check"));
}

// What the check passes but the engine refuses is refused with the engine's own reason, and the
// check leaves nothing installed changed.
TEST_F(EngineFile, ARefusalCarriesTheEnginesReason) {
  const std::string ca = testing::read_text_file(dir_ / "ca.crt");
  struct Case {
    std::string profile, reason;
  };
  const Case cases[] = {
      {inbound_rule("{proto: tcp, cidr: 10.42.5.0/24}"), "port was not a number"},
      {inbound_rule("{port: 22-x, proto: tcp, cidr: 10.42.5.0/24}"), "firewall.inbound rule #0"},
      {"lighthouse:\n  hosts: [10.42.0.1]\n", "lighthouse 10.42.0.1 does not have a static_host_map entry"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(validate_profile(c.profile, "10.42.0.0/16")) << c.profile;
    auto r = check_engine_profile(dir_, c.profile, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.profile;
    EXPECT_TRUE(r.error().text.starts_with("the engine refused the derived engine file: ")) << r.error().text;
    EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(testing::read_text_file(dir_ / "ca.crt"), ca);
  EXPECT_FALSE(fs::exists(dir_ / "engine-check"));
}

// The engine's output goes through a pipe into the daemon's log, each line escaped and capped as
// outside text, and the log stays within its bound, turned over, while the engine floods it.
TEST_F(EngineFile, TheEnginesOutputGoesIntoTheBoundedLog) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path log = root() / "sorvaned.log";
  const fs::path older = root() / "sorvaned.log.1";
  const fs::path report = root() / "report.txt";
  constexpr std::uintmax_t bound = 1 << 20;
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    if (!loopback_engine("if [ \"$1\" = -config ]; then (yes \"$(printf 'flood \\033[31m\\n2026-12-29T00:00:00.000Z "
                         "INFO forged')\" &); fi\nexec \"$REAL\" \"$@\"",
                         out))
      return 80;
    platform::BoundedLog bounded(log, bound);
    set_log_file(&bounded);
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    if (!plane) {
      set_log_file(nullptr);
      out << "no start: " << plane.error().text << "\n";
      return 1;
    }
    // The log is renamed to its older name and opened anew at each turnover: between the two it is not there.
    const bool turned = testing::eventually([&] {
      std::error_code missing;
      const auto size = fs::file_size(log, missing);
      return fs::exists(older) && !missing && size > 4096;
    });
    (*plane)->stop();
    set_log_file(nullptr);
    if (!turned) return 2;
    for (const auto& file : {log, older}) {
      out << file << ": " << fs::file_size(file) << " bytes\n";
      if (fs::file_size(file) > bound) return 3;
    }
    std::istringstream lines(testing::read_text_file(older));
    std::size_t said = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find('\x1b') != std::string::npos || line.starts_with("2026-12-29T00:00:00.000Z")) {
        out << "raw outside text: " << line << "\n";
        return 4;
      }
      if (line.find(" INFO \"Nebula said\" line=") != std::string::npos) ++said;
    }
    out << said << " engine lines\n";
    return said > 1000 ? 0 : 5;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// The engine file goes in by a rename; a flush of its folder that fails after it is said in the
// log with its cause, and the engine starts on the file in place (every start derives it again).
TEST_F(EngineFile, AFolderFlushThatFailsAfterTheEngineFileWentInIsLogged) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path log = root() / "sorvaned.log";
  const fs::path report = root() / "report.txt";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    if (!loopback_engine("exec \"$REAL\" \"$@\"", out)) return 80;
    platform::BoundedLog bounded(log, 1 << 20);
    set_log_file(&bounded);
    // The folder's own flushes in a start: the candidate's, then the one after the engine file went
    // in. (A start whose engine must start again on another console port, which either run may
    // meet, flushes the folder twice more after them.)
    const std::string folder = dir_.string() + "$";
    const auto steps = quelby::testing::count_own_file_steps(folder, [&] {
      if (auto plane = Plane::start(dir_ / "config.yml", "1.12.0")) (*plane)->stop();
    });
    int flush = 0;
    for (std::size_t i = 0, flushes = 0; i < steps.size() && flush == 0; ++i)
      if (steps[i].kind == quelby::testing::FileStepKind::sync && ++flushes == 2) flush = static_cast<int>(i) + 1;
    if (flush == 0) {
      out << "no flush of the folder\n";
      return 1;
    }
    Result<std::unique_ptr<Plane>> plane = fail("not started");
    {
      quelby::testing::FileFaultScope fault({.nth = flush, .text = folder, .error = EIO, .this_thread_only = true});
      plane = Plane::start(dir_ / "config.yml", "1.12.0");
      if (quelby::testing::file_faults_fired() != 1) out << "the fault did not fire\n";
    }
    if (!plane) {
      set_log_file(nullptr);
      out << "no start: " << plane.error().text << "\n";
      return 2;
    }
    (*plane)->stop();
    set_log_file(nullptr);
    const std::string text = testing::read_text_file(log);
    out << text;
    return text.find("WARN \"the engine file's folder could not be flushed\"") != std::string::npos ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}


// The engine file lies in the profile's folder, which the daemon's arguments name: a device, a FIFO
// or a socket standing at its name is refused, the start says so naming it, and the node stays as
// it was. Before, the derived file was renamed over it.
TEST_F(EngineFile, AStartNeverReplacesADeviceAFifoOrASocketAtTheEngineFile) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    const fs::path report = root() / ("report-" + kind + ".txt");
    const fs::path engine_file = dir_ / "engine.yml";
    fs::remove(engine_file);
    if (!quelby::testing::make_special_file(kind, engine_file)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(engine_file);
    int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
      std::ofstream out(report);
      if (!loopback_engine("exec \"$REAL\" \"$@\"", out)) return 80;
      auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
      if (plane) {
        (*plane)->stop();
        out << "started over the " << kind << "\n";
        return 1;
      }
      out << plane.error().text << "\n";
      return plane.error().text.find(engine_file.string()) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << testing::read_text_file(report);
    quelby::testing::expect_node_stays(engine_file, before);
    EXPECT_FALSE(fs::exists(dir_ / "engine.yml.candidate")) << "the candidate was left behind";
  }
}

// A reload over a profile the daemon cannot read now (every account may write it, here) is a
// failure naming the file: no engine file is made of an empty profile in place of the running one.
TEST_F(EngineFile, AReloadOverARefusedProfileLeavesTheEngineFileAsItIs) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "report.txt";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    if (!loopback_engine("exec \"$REAL\" \"$@\"", out)) return 80;
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    if (!plane) {
      out << "no start: " << plane.error().text << "\n";
      return 1;
    }
    const std::string engine_file = testing::read_text_file(dir_ / "engine.yml");
    ::chmod((dir_ / "config.yml").c_str(), 0666);
    const ReloadResult reloaded = (*plane)->reload();
    (*plane)->stop();
    if (!reloaded.error) return 2;
    out << reloaded.error->text << "\n";
    if (reloaded.error->text.find("reload Nebula profile: Access is denied. (os error 5): " +
                                  (dir_ / "config.yml").string()) == std::string::npos)
      return 3;
    return testing::read_text_file(dir_ / "engine.yml") == engine_file ? 0 : 4;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// The console's port, as the engine file names it ("listen: 127.0.0.1:N" under sshd); 0 while
// there is none.
int console_port_of(const fs::path& engine_file) {
  const std::string text = testing::read_text_file(engine_file);
  const auto sshd = text.find("sshd:");
  const auto at = sshd == std::string::npos ? sshd : text.find("127.0.0.1:", sshd);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 10);
}

// Another program takes the console's port after the daemon chose it and before the engine
// listens there (as any program's connection or listener may take a port the system hands out):
// the engine runs without its console and says so, and the start goes on with the engine on
// another port rather than failing at its limit.
TEST_F(EngineFile, AConsolePortTakenBeforeTheEngineListensIsChosenAgain) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path log = root() / "sorvaned.log";
  const fs::path report = root() / "report.txt";
  const fs::path here = root() / "engine";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    // The engine's first run waits until the port its file names was taken.
    if (!loopback_engine("if [ \"$1\" = -config ] && [ ! -e \"$HERE/taken\" ]; then\n"
                         "  : > \"$HERE/wanted\"\n"
                         "  while [ ! -e \"$HERE/taken\" ]; do sleep 0.05; done\n"
                         "fi\nexec \"$REAL\" \"$@\"",
                         out))
      return 80;
    platform::BoundedLog bounded(log, 1 << 20);
    set_log_file(&bounded);
    int taken_port = 0;
    int taker = -1;
    std::thread other_program([&] {
      if (!testing::eventually([&] { return fs::exists(here / "wanted"); })) return;
      taken_port = console_port_of(dir_ / "engine.yml");
      taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(taken_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(taker, 16) != 0)
        taken_port = -errno;
      std::ofstream(here / "taken").put('\n');
    });
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    other_program.join();
    const int port_now = console_port_of(dir_ / "engine.yml");
    if (plane) (*plane)->stop();
    set_log_file(nullptr);
    if (taker >= 0) ::close(taker);
    const std::string text = testing::read_text_file(log);
    out << "taken " << taken_port << ", the engine's console now on " << port_now << "\n" << text;
    if (taken_port <= 0) return 1;
    if (!plane) {
      out << "no start: " << plane.error().text << "\n";
      return 2;
    }
    if (port_now == taken_port) return 3;
    if (text.find("Failed to run the SSH server") == std::string::npos) return 4;
    return text.find("WARN \"the engine's console port was taken before the engine listened there") != std::string::npos
               ? 0
               : 5;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// An engine that says its console could not listen, in a loop and while it goes on running (or
// for another reason than a taken port): the start tries again a bounded number of times only,
// says why it failed, and leaves none of the engines it started running. The same words inside
// another line's field (a peer's certificate name, say) are not the engine's and change nothing.
TEST_F(EngineFile, AnEngineThatKeepsSayingItsConsoleCouldNotListenIsStartedAFewTimesOnly) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  struct Case {
    const char* name;
    const char* said;
    int starts;
    bool inside_another_line = false;
  };
  const Case cases[] = {
      {"taken", "listen tcp 127.0.0.1:1: bind: address already in use", 3},
      {"other", "listen tcp 127.0.0.1:1: bind: cannot assign requested address", 1},
      {"peer", "listen tcp 127.0.0.1:1: bind: address already in use", 1, true},
  };
  for (const Case& c : cases) {
    const fs::path log = root() / (std::string(c.name) + ".log");
    const fs::path report = root() / (std::string(c.name) + "-report.txt");
    const fs::path starts = root() / (std::string(c.name) + "-starts");
    const fs::path pids = root() / (std::string(c.name) + "-pids");
    int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
      std::ofstream out(report);
      const std::string said = "msg=\"Failed to run the SSH server\" err=\"" + std::string(c.said) + "\"";
      auto escaped = [](const std::string& text) {
        std::string out;
        for (char ch : text) out += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        return out;
      };
      const std::string saying =
          c.inside_another_line
              ? "  echo 'level=info msg=\"Handshake message received\" certName=\"" + escaped(said) +
                    "\"'\n  echo '{\"certName\":\"" + escaped(said) + "\",\"level\":\"info\"}'\n"
              : "  while :; do echo 'level=warning " + said + "'; sleep 0.05; done\n";
      const std::string script = std::string("if [ \"$1\" = -config ]; then\n  echo start >> '") + starts.string() +
                                 "'\n  echo $$ >> '" + pids.string() + "'\n" + saying + "fi\nexec \"$REAL\" \"$@\"";
      if (!loopback_engine(script, out)) return 80;
      platform::BoundedLog bounded(log, 1 << 20);
      set_log_file(&bounded);
      auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
      const bool came_up = plane.has_value();
      if (plane) (*plane)->stop();
      set_log_file(nullptr);
      const std::string text = testing::read_text_file(log);
      const std::string started = testing::read_text_file(starts);
      const int runs = static_cast<int>(std::count(started.begin(), started.end(), '\n'));
      out << c.name << ": " << runs << " starts; " << (plane ? std::string("started") : plane.error().text) << "\n" << text;
      if (came_up != c.inside_another_line) return 1;
      if (runs != c.starts) return 2;
      std::istringstream listed(testing::read_text_file(pids));
      // Listed as they started and asked once they may have ended: only a process whose command line
      // holds this test's engine folder (the stand-in's, or the engine's it became) is one of them.
      for (int pid = 0; listed >> pid;)
        if (testing::SeenProcess::seen(pid, dir_.string()).was_seen()) {
          out << "engine " << pid << " still runs\n";
          return 3;
        }
      const bool said_taken = text.find("console port was taken") != std::string::npos;
      if (said_taken != (c.starts > 1)) return 4;
      if (!came_up && c.starts == 1 && plane.error().text.find("its console could not listen") == std::string::npos) return 5;
      return 0;
    });
    EXPECT_EQ(code, 0) << c.name << "\n" << testing::read_text_file(report);
  }
}


// The engine's signals, as a stand-in in its place records them: its shell takes each signal it
// is sent and writes its name, while the real engine it started runs on the engine file. It looks
// at the engine between short sleeps rather than waiting on it: a shell may take a signal that
// lands just as it starts to wait only once the engine ends.
constexpr const char* signal_recording_engine =
    "if [ \"$1\" = -config ]; then\n"
    "  trap 'echo HUP >> \"$HERE/signals\"' HUP\n"
    "  trap 'echo USR1 >> \"$HERE/signals\"' USR1\n"
    "  \"$REAL\" \"$@\" &\n"
    "  engine=$!\n"
    "  echo $$ > \"$HERE/pid\"\n"
    "  while kill -0 $engine 2>/dev/null; do sleep 0.05; done\n"
    "  exit 0\n"
    "fi\n"
    "exec \"$REAL\" \"$@\"";

// A reload that needs no restart tells the running engine so with one SIGHUP, sent to the engine
// itself (through the hold the daemon keeps on it), and nothing else.
TEST_F(EngineFile, AReloadSendsTheRunningEngineOneHangUp) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "report.txt";
  const fs::path here = root() / "engine";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    if (!loopback_engine(signal_recording_engine, out)) return 80;
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    if (!plane) {
      out << "no start: " << plane.error().text << "\n";
      return 1;
    }
    const ReloadResult reloaded = (*plane)->reload();
    // The shell makes the file before it writes the line, so the wait is for the line itself.
    const bool told = testing::eventually_written(here / "signals").has_value();
    (*plane)->stop();
    const std::string signals = told ? testing::read_text_file(here / "signals") : std::string();
    out << "reload: " << reloaded.text() << "; the engine was sent: \"" << signals << "\"\n";
    if (reloaded.error || reloaded.failed_step) return 2;
    if (!told) return 3;
    return signals == "HUP\n" ? 0 : 4;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// An engine that kills its keeper (a job's member may) and then ends: its end cannot be learnt, and
// it is ended all the same. Taken for running, the daemon would tell the engine up for ever and never
// say it stopped. The log says why its end is not known, in the wait's words, once however often
// the plane is asked.
TEST_F(EngineFile, AnEngineWhoseEndCouldNotBeLearntIsDone) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "report.txt";
  const fs::path here = root() / "engine";
  const fs::path log = root() / "sorvaned.log";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    platform::BoundedLog bounded(log, 1 << 20);
    set_log_file(&bounded);
    struct LogsBack {
      ~LogsBack() { set_log_file(nullptr); }
    } logs_back;
    if (!loopback_engine("if [ \"$1\" = -config ]; then\n"
                         "  \"$REAL\" \"$@\" &\n"
                         "  engine=$!\n"
                         "  while [ ! -e \"$HERE/go\" ]; do sleep 0.05; done\n"
                         "  kill -9 \"$PPID\"\n"
                         "  kill \"$engine\"; wait \"$engine\"\n"
                         "  : > \"$HERE/gone\"\n"
                         "  exit 0\n"
                         "fi\nexec \"$REAL\" \"$@\"",
                         out))
      return 80;
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    if (!plane) {
      out << "no start: " << plane.error().text << "\n";
      return 1;
    }
    std::ofstream(here / "go").put('\n');
    if (!testing::eventually([&] { return fs::exists(here / "gone"); })) {
      (*plane)->stop();
      out << "the engine did not end\n";
      return 2;
    }
    const bool done = testing::eventually([&] { return (*plane)->done(); });
    const bool still_done = (*plane)->done();
    (*plane)->stop();
    if (!done || !still_done) {
      out << "the engine ended, and the plane still says it runs\n";
      return 3;
    }
    const std::string text = testing::read_text_file(log);
    const std::string said = "WARN \"the engine ended, though how could not be learnt\"";
    const auto first = text.find(said);
    if (first == std::string::npos || text.find("could not be learnt: ", first + said.size()) == std::string::npos ||
        text.find(said, first + 1) != std::string::npos) {
      out << "the log does not say once why the engine's end is not known:\n" << text;
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// The engine's id is a number that comes round once the engine is gone and reaped: a reload after
// the engine ended and another process took its id signals nothing (the daemon holds the engine
// itself, not its number). Placed by the namespace's next id, in a PID namespace of the test's own.
TEST_F(EngineFile, AReloadAfterTheEnginesIdCameRoundSignalsNothing) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "report.txt";
  const fs::path here = root() / "engine";
  testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                    [&]() -> std::optional<std::string> {
    if (!testing::mount_a_proc_of_its_own()) return std::nullopt;
    std::ofstream out(report);
    if (!loopback_engine(signal_recording_engine, out)) return "no stand-in engine";
    auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
    if (!plane) return "no start: " + plane.error().text;
    // The stand-in writes its id once the engine it started runs, perhaps after the start returned.
    const pid_t engine = static_cast<pid_t>(std::atol(testing::eventually_written(here / "pid").value_or("").c_str()));
    if (engine <= 1) return std::string("the engine said no id");
    // The engine ends (what it started runs on, a child of this namespace's first process now).
    ::kill(engine, SIGKILL);
    if (!testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(engine)); }))
      return std::string("the engine was not reaped");
    // The daemon's threads run: the process that takes the id makes only system calls.
    if (!quelby::testing::next_id_is(engine)) return std::string("no process could take the id");
    const pid_t next = testing::fork_test_child(testing::ChildRuns::system_calls);
    if (next == 0) {
      for (;;) ::pause();
    }
    if (next != engine) {
      if (next > 0) {
        quelby::testing::signal_own_child(next, SIGKILL);
        (void)::waitpid(next, nullptr, 0);
      }
      return std::string("no process could take the id");
    }
    const ReloadResult reloaded = (*plane)->reload();
    // A stop of the test's own comes after whatever the reload sent: the first thing told of the
    // next is that stop when nothing reached it, its end when the reload's signal did.
    ::kill(next, SIGSTOP);
    int status = 0;
    const bool reached = ::waitpid(next, &status, WUNTRACED) == next && !WIFSTOPPED(status);
    quelby::testing::signal_own_child(next, SIGKILL);
    (void)::waitpid(next, nullptr, 0);
    (*plane)->stop();
    const bool engine_told = fs::exists(here / "signals");
    if (reloaded.error) return "reload failed: " + reloaded.text();
    return std::string(reached ? "signalled" : "untouched") + (engine_told ? ", the gone engine was told" : "");
  });
  const std::string said = inside.line();
  if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "no process could take the id") GTEST_SKIP() << said;
  EXPECT_EQ(said, "untouched") << testing::read_text_file(report);
}

// What a reload answers for an engine that takes no reload. An engine that ended before the
// reload is told nothing, so the reload says a step of it failed rather than "ok" (the run then logs
// the reload as incomplete). An engine that passes over the signal, or ends at it, was sent it, and
// the reload says no more than that; the run learns of an engine that ended from its own look at it.
TEST_F(EngineFile, AReloadToAnEngineThatTakesNoneIsNotSaidToHaveReachedIt) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  struct Row {
    const char* what;
    const char* on_hang_up;  // the stand-in's trap for the reload signal
    bool ended_before;       // the engine ends and is reaped before the reload
    const char* said;
  };
  const Row rows[] = {
      {"passes over the signal", "''", false, "ok"},
      {"ends at the signal", "'exit 0'", false, "ok"},
      {"ended before the reload", "''", true, "ok; a reload step failed"},
  };
  const fs::path report = root() / "report.txt";
  const fs::path here = root() / "engine";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(here / "pid");
    const std::string script = std::string("if [ \"$1\" = -config ]; then\n  trap ") + row.on_hang_up +
                               " HUP\n  \"$REAL\" \"$@\" &\n  engine=$!\n  echo $$ > \"$HERE/pid\"\n"
                               "  while kill -0 $engine 2>/dev/null; do sleep 0.05; done\n  exit 0\nfi\nexec \"$REAL\" \"$@\"";
    int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
      std::ofstream out(report, std::ios::trunc);
      if (!loopback_engine(script, out)) return 80;
      auto plane = Plane::start(dir_ / "config.yml", "1.12.0");
      if (!plane) {
        out << "no start: " << plane.error().text << "\n";
        return 1;
      }
      const std::optional<std::string> said_id = testing::eventually_written(here / "pid");
      if (!said_id) return 81;
      if (row.ended_before) {
        const pid_t engine = static_cast<pid_t>(std::atol(said_id->c_str()));
        if (engine <= 1) return 82;
        // The stand-in the plane started in its job, held and found still to run on this test's
        // engine file (in the profile's folder, which no other test's engine has).
        if (!testing::signal_if_it_carries(engine, fs::absolute(dir_).string() + "/", SIGKILL)) return 84;
        if (!testing::eventually([&] { return (*plane)->done(); })) return 83;
      }
      const ReloadResult reloaded = (*plane)->reload();
      (*plane)->stop();
      out << reloaded.text();
      return 0;
    });
    ASSERT_EQ(code, 0) << testing::read_text_file(report);
    EXPECT_EQ(testing::read_text_file(report), row.said);
  }
}

}  // namespace
}  // namespace quelby::sorvaned

#include "sorvaned/cmd/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "testing/child_output.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/stalled_process.hpp"
#include "testing/torn_files.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(Flags, GrammarAndDurations) {
  std::string dir = "default";
  bool consume = true;
  std::chrono::nanoseconds interval = 30s;
  FlagSet flags("sorvaned test");
  flags.text("state-dir", &dir, "dir");
  flags.boolean("consume-grant", &consume, "consume");
  flags.duration("sync-interval", &interval, "sync");
  ASSERT_TRUE(flags.parse({"--state-dir", "/x", "-sync-interval=1h30m", "word", "-consume-grant=false"}));
  EXPECT_EQ(dir, "/x");
  EXPECT_EQ(interval, 90min);
  EXPECT_TRUE(consume);  // after the plain word the flags end
  ASSERT_TRUE(flags.parse({"-consume-grant=false"}));
  EXPECT_FALSE(consume);
  EXPECT_FALSE(flags.parse({"-unknown"}));
  EXPECT_FALSE(flags.parse({"-state-dir"}));
  EXPECT_FALSE(flags.parse({"-sync-interval", "ten"}));
  EXPECT_FALSE(flags.parse({"-h"}));

  EXPECT_EQ(parse_duration("300ms"), std::chrono::nanoseconds(300ms));
  EXPECT_EQ(parse_duration("1.5h"), std::chrono::nanoseconds(90min));
  EXPECT_FALSE(parse_duration("5"));
  EXPECT_FALSE(parse_duration("5d"));
  EXPECT_EQ(duration_text(30s), "30s");
  EXPECT_EQ(duration_text(90min), "1h30m0s");

  // A text flag takes UTF-8 alone: a byte that is no character (a lone one, an overlong form, a
  // surrogate, a sequence cut short) refuses the value and leaves the flag as it was.
  for (const std::string text : {"", "C:\\ProgramData\\\xc3\xa9", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(is_utf8_text(text)) << text;
  }
  for (const std::string text : {"\xff", "a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xc3", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_utf8_text(text)) << text;
    EXPECT_FALSE(flags.parse({"--state-dir", text}));
    EXPECT_EQ(dir, "/x");
  }
}

TEST(ErrorText, OneLineCutOnACharacterBoundary) {
  EXPECT_EQ(error_text("  a\r\nb \n"), "a  b");
  std::string long_text = std::string(511, 'x') + "\xC3\xA9" + "tail";
  std::string cut = error_text(long_text);
  EXPECT_EQ(cut.size(), 511u);
  EXPECT_EQ(error_text(std::string(600, 'y')).size(), 512u);
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class SorvanedProgram : public testing::MachineRootTest {
 protected:
  Ran run(const std::vector<std::string>& args, const platform::EnvironmentList& env = {}) {
    fs::path err = root() / "stderr.txt";
    fs::remove(err);
    platform::ProcessOptions options;
    options.program = SORVANED_PATH;
    options.args = args;
    options.env_set = env;
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::file(err);
    auto process = platform::start_process(options);
    EXPECT_TRUE(process.has_value());
    Ran ran;
    ran.out = testing::stdout_of(*process).value_or("");
    auto status = process->wait_for(testing::eventually_limit);
    if (status && *status) ran.code = (*status)->exit_code();
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    ran.err = text.str();
    return ran;
  }

  fs::path state_dir() const { return root() / "ProgramData" / "Quelby" / "Sorvane"; }
};

TEST_F(SorvanedProgram, UsageAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"Version"}}) {
    auto ran = run(args);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("usage: sorvaned <enroll|retarget-controller|run|status|version|install-service|"
                           "uninstall-service> [options]"),
              std::string::npos);
  }
  auto version = run({"version", "extra"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out,
            "{\n  \"nebula\": {\n    \"delivery\": \"embedded\",\n    \"version\": \"1.12.0\"\n  },\n"
            "  \"sorvaned_version\": \"v0.1.36\"\n}\n");
  auto missing_grant = run({"enroll"});
  EXPECT_EQ(missing_grant.code, 1);
  EXPECT_NE(missing_grant.err.find("ERROR \"sorvaned failed\" error=\"grant-token is required\""), std::string::npos)
      << missing_grant.err;
  auto bad_flag = run({"status", "--nope"});
  EXPECT_EQ(bad_flag.code, 1);
  EXPECT_NE(bad_flag.err.find("Usage of sorvaned status"), std::string::npos);
}

// A refused argument shows on standard error as its quoting wrote it: a backslash escaped once, and
// what a terminal acts on as an escape.
TEST_F(SorvanedProgram, ARefusedArgumentsBackslashShowsOnceAndItsControlsAsEscapes) {
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"status", "--remote=C:\\x"}, "invalid boolean value \"C:\\\\x\" for -remote: parse error\n"},
      {{"run", "--sync-interval", "1\\s\x1b[2J\xc2\x9b"},
       "invalid value \"1\\\\s\\x1b[2J\\u009b\" for flag -sync-interval: parse error\n"},
  };
  for (const auto& c : cases) {
    auto ran = run(c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err.find(c.shown), 0u) << ran.err.substr(0, 400);
  }
}

// A value the node keeps (the controller's URL in its records) or is pointed at that is no UTF-8 is
// refused where it comes in, before anything is read or made: kept as JSON it would read back as
// another value, with U+FFFD for each such byte. A node already there stays byte for byte.
TEST_F(SorvanedProgram, AValueThatIsNoUtf8IsRefusedWhereItComesInAndNothingIsStored) {
  const fs::path fresh = root() / "fresh";
  const fs::path installed = root() / "installed";
  fs::create_directories(installed);
  const std::string node_record = "{\"version\":1,\"controller_url\":\"https://before.example\"}\n";
  std::ofstream(installed / "node.json") << node_record;
  const fs::path grant = root() / "grant";
  std::ofstream(grant) << std::string(40, 'r');
  const fs::path ca = root() / "ca.pem";
  std::ofstream(ca) << "not read";
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  const Case cases[] = {
      {{"enroll", "--state-dir", fresh.string(), "--controller", "https://ctl.example/\xff", "--grant-token", grant.string()},
       "controller"},
      {{"enroll", "--state-dir", fresh.string(), "--controller=https://ctl\xc3\x28.example", "--grant-token", grant.string()},
       "controller"},
      {{"retarget-controller", "--state-dir", installed.string(), "--controller", "https://after.example/\xed\xa0\x80",
        "--controller-ca", ca.string()},
       "controller"},
      {{"enroll", "--state-dir", fresh.string() + "\xfe", "--controller", "https://ctl.example", "--grant-token", grant.string()},
       "state-dir"},
      {{"enroll", "--state-dir", fresh.string(), "--controller", "https://ctl.example", "--grant-token", grant.string() + "\xc0\xaf"},
       "grant-token"},
      {{"retarget-controller", "--state-dir", installed.string(), "--controller", "https://after.example", "--controller-ca",
        ca.string() + "\x80"},
       "controller-ca"},
      {{"run", "--state-dir", installed.string(), "--status-file", (root() / "status\xf8.json").string()}, "status-file"},
      {{"status", "--state-dir", installed.string() + "\xff"}, "state-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " -" + c.flag);
    auto refused = run(c.args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("for flag -" + c.flag + ": not valid UTF-8"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(testing::read_text_file(installed / "node.json"), node_record);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed), fs::directory_iterator()), 1);
  }
  EXPECT_TRUE(fs::exists(grant));
}

// A refusal quotes a huge argument cut, as every other error is: its head and its length.
TEST_F(SorvanedProgram, ARefusalCutsAHugeArgument) {
  // As long as one argument may be (128 KiB with its terminating zero, and room for the flag).
  const std::string huge(128 * 1024 - 32, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {
      {{"status", "--" + huge}, "flag provided but not defined: -" + std::string(96, 'a') + "... (131040 bytes)"},
      {{"status", "--remote=" + huge}, "invalid boolean value \\\"" + std::string(96, 'a') + "... (131040 bytes)\\\" for -remote"},
      {{"run", "--sync-interval", huge}, "invalid value \\\"" + std::string(96, 'a') + "... (131040 bytes)\\\" for flag -sync-interval"},
      {{"run", "--state-dir", root().string() + "/" + huge + "/x"}, " bytes left out) ... "},
  };
  for (const auto& c : cases) {
    auto ran = run(c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_LT(ran.err.size(), 8192u) << c.args[1].substr(0, 20);
    EXPECT_NE(ran.err.find(c.shown), std::string::npos) << ran.err.substr(0, 2000);
  }
  EXPECT_EQ(shown_argument("\xC3\xA9" + std::string(100, 'b')).size(), 2u + 94u + std::string("... (102 bytes)").size());
  EXPECT_EQ(shown_argument(std::string(95, 'c') + "\xC3\xA9" + "d"), std::string(95, 'c') + "... (98 bytes)");
}

// An answer the checks refuse after the controller spent the grant (here a profile scalar that
// once sank a recursive matcher) ends the run normally with a refusal that says a new grant is
// needed; the next enrolment with one makes a node of the key already held.
TEST_F(SorvanedProgram, ARefusedAnswerSaysTheGrantWasUsed) {
  testing::FakeSorvaneController controller(root() / "realm");
  controller.set_profile("pki: {blocklist: [" + std::string(60000, '7') + "]}\n");
  controller.add_grant(std::string(40, 'r'), "10.42.0.9");
  fs::path grant_file = root() / "grant";
  std::ofstream(grant_file) << std::string(40, 'r');
  std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                   "--grant-token", grant_file.string()};
  auto refused = run(args);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("refuse the controller's enrollment answer (the controller has used the enrollment grant; ask "
                             "for a new grant and run enroll again): profile pki.blocklist must contain only strings"),
            std::string::npos)
      << refused.err.substr(0, 2000);
  EXPECT_FALSE(fs::exists(state_dir() / "node.json"));
  EXPECT_TRUE(fs::exists(grant_file));
  // The record stays, with the key the next grant enrols; the space held for the answer is given back.
  EXPECT_TRUE(fs::exists(state_dir() / "enrollment.json"));
  EXPECT_FALSE(fs::exists(state_dir() / "enrollment.reserve"));
  const std::string key = testing::read_text_file(state_dir() / "host.key");

  // One the checks take and the engine refuses (a rule without a port) is refused the same way.
  controller.set_profile("firewall:\n  inbound:\n    - {proto: tcp, cidr: 10.42.0.0/16}\n");
  controller.add_grant(std::string(40, 'q'), "10.42.0.9");
  std::ofstream(grant_file, std::ios::trunc) << std::string(40, 'q');
  auto engine_refused = run(args);
  EXPECT_EQ(engine_refused.code, 1);
  EXPECT_NE(engine_refused.err.find("ask for a new grant and run enroll again): the engine refused the derived engine file: "),
            std::string::npos)
      << engine_refused.err;
  EXPECT_NE(engine_refused.err.find("port was not a number"), std::string::npos) << engine_refused.err;
  EXPECT_FALSE(fs::exists(state_dir() / "node.json"));

  controller.set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n");
  controller.add_grant(std::string(40, 's'), "10.42.0.9");
  std::ofstream(grant_file, std::ios::trunc) << std::string(40, 's');
  auto enrolled = run(args);
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  EXPECT_EQ(testing::read_text_file(state_dir() / "host.key"), key);
  EXPECT_FALSE(fs::exists(grant_file));
  for (const char* gone : {"enrollment.json", "enrollment.reserve"}) EXPECT_FALSE(fs::exists(state_dir() / gone)) << gone;
}

// After the controller spent the grant, a check that judged nothing of its answer (an engine ended
// by a signal or failing without a reason, a key that did not read) is no refusal: the answer is
// kept, the run says so, and the next run finishes with the same grant file.
class SorvanedEnrollUnjudged : public SorvanedProgram {
 protected:
  // A profile the engine below dies on (kill -9) at each check, as on an answer that crashes it,
  // and one it takes.
  static constexpr const char* crashing_profile =
      "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nfirewall:\n  inbound:\n"
      "    - {port: 4711, proto: tcp, cidr: 10.42.0.0/16}\n";
  static constexpr const char* plain_profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n";
  bool engine_that_dies_on_the_crashing_profile() {
    return testing::stand_in_engine(root() / "engine",
                                    "if [ \"$1\" = -test ] && grep -q 4711 \"$3\"; then kill -9 $$; fi\nexec \"$REAL\" \"$@\"");
  }
  // The stand-in engine misbehaves at -test only while its mode file (set_mode) holds one of these.
  bool engine_by_mode() {
    return testing::stand_in_engine(root() / "engine",
                                    "if [ \"$1\" = -test ] && [ -e \"$HERE/mode\" ]; then\n"
                                    "  case \"$(cat \"$HERE/mode\")\" in\n"
                                    "    signal) kill -9 $$ ;;\n"
                                    "    silent) echo 'level=info msg=\"checking the file\"'; exit 1 ;;\n"
                                    "    forged) echo 'level=error msg=\"the file is refused\"'; kill -9 $$ ;;\n"
                                    "    refuse) echo 'level=error msg=\"the file is refused\"'; exit 1 ;;\n"
                                    "    descriptors) ulimit -n 6; exec \"$REAL\" \"$@\" ;;\n"
                                    "  esac\n"
                                    "fi\n"
                                    "exec \"$REAL\" \"$@\"");
  }
  void set_mode(const std::string& mode) { std::ofstream(root() / "engine" / "mode", std::ios::trunc) << mode; }
  void clear_mode() { fs::remove(root() / "engine" / "mode"); }
  // `work` in a forked child with mounts of its own, beside a controller of its own there, over the
  // engine `engine` makes; 0 when all held, and what it wrote to its stream is report().
  int in_own_mounts(const std::function<bool()>& engine,
                    const std::function<int(testing::FakeSorvaneController&, std::ostream&)>& work) {
    return testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
      testing::FakeSorvaneController controller(root() / "realm");
      std::ofstream out(root() / "report.txt");
      if (!engine()) {
        out << "no stand-in engine\n";
        return 80;
      }
      return work(controller, out);
    });
  }
  std::string report() const { return testing::read_text_file(root() / "report.txt"); }
  // Gives `grant` for `address` and writes it to the grant file enroll is given.
  std::vector<std::string> grant_given(testing::FakeSorvaneController& controller, const std::string& grant,
                                       const std::string& address) {
    const fs::path grant_file = root() / "grant";
    controller.add_grant(grant, address);
    std::ofstream(grant_file, std::ios::trunc) << grant;
    return {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http", "--grant-token",
            grant_file.string()};
  }
  // What went wrong, one line each; empty when the first run kept the answer and the second installed it.
  std::string enroll_twice(testing::FakeSorvaneController& controller, const std::string& grant,
                           const platform::EnvironmentList& first_env, const std::function<void()>& between) {
    std::error_code ec;
    fs::remove_all(state_dir(), ec);
    const fs::path grant_file = root() / "grant";
    std::ofstream(grant_file, std::ios::trunc) << grant;
    controller.add_grant(grant, "10.42.0.60");
    const std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(),
                                           "--allow-loopback-http", "--grant-token", grant_file.string()};
    const size_t before = controller.nodes().size();
    std::string out;
    auto first = run(args, first_env);
    between();
    if (controller.nodes().size() != before + 1) return "the grant was not spent: " + first.err;
    if (first.code != 1 || first.err.find("the controller's answer is kept; run enroll again to finish") == std::string::npos)
      out += "first run: " + std::to_string(first.code) + " " + first.err + "\n";
    auto second = run(args);
    if (second.code != 0) out += "second run: " + second.err + "\n";
    if (controller.nodes().size() != before + 1) out += "the controller was asked again\n";
    auto metadata = json::parse(testing::read_text_file(state_dir() / "node.json"), nullptr, false);
    if (metadata.is_discarded() || metadata["node_id"] != controller.nodes().back().node_id) out += "no node installed\n";
    if (fs::exists(grant_file)) out += "the grant file stayed\n";
    return out;
  }
};

TEST_F(SorvanedEnrollUnjudged, AnEngineThatJudgedNothingKeepsTheAnswer) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  int code = in_own_mounts([&] { return engine_by_mode(); }, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    struct Case {
      std::string mode, said;
    };
    // The real engine out of descriptors names its reason, a failure of the machine and not of the file.
    const Case cases[] = {{"signal", "nebula -test was ended by signal 9"},
                          {"silent", "nebula -test ended with 1 and named no reason"},
                          {"forged", "nebula -test was ended by signal 9"},
                          {"descriptors", "too many open files"}};
    int unsound = 0;
    char letter = 'a';
    for (const auto& c : cases) {
      set_mode(c.mode);
      std::string said_first;
      std::string what = enroll_twice(controller, std::string(40, letter++), {}, [&] {
        said_first = testing::read_text_file(root() / "stderr.txt");
        clear_mode();
      });
      if (said_first.find(c.said) == std::string::npos) what += "the first run did not say \"" + c.said + "\": " + said_first + "\n";
      out << c.mode << ": " << (what.empty() ? "kept and installed\n" : what);
      if (!what.empty()) ++unsound;
    }
    return unsound;
  });
  EXPECT_EQ(code, 0) << report();
}

TEST_F(SorvanedEnrollUnjudged, AKeyThatDidNotReadAtTheAnswersCheckKeepsTheAnswer) {
  testing::FakeSorvaneController controller(root() / "realm");
  // The key is read as it is made and at the answer's check; a walk over its reads reaches the check
  // wherever the count of the earlier ones stands. A round whose read comes before the grant is spent
  // spends nothing and is skipped.
  testing::FileFaultWalk walk;
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    const fs::path key = state_dir() / "host.key";
    std::optional<testing::ChildFileFault> fault;
    fault.emplace(testing::FileFault{.nth = nth, .text = key.string() + "$", .error = EIO, .reads = true},
                  walk);
    const std::string grant(40, static_cast<char>('k' + nth));
    const size_t before = controller.nodes().size();
    std::string what = enroll_twice(controller, grant,
                                    testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault->fault()),
                                    [&] { fault.reset(); });
    if (what.starts_with("the grant was not spent")) continue;
    EXPECT_EQ(what, "");
    EXPECT_EQ(controller.nodes().size(), before + 1);
  }
}

TEST_F(SorvanedProgram, EnrollStatusRetargetOverTls13) {
  testing::FakeSorvaneController controller(root() / "realm");
  auto tls = testing::TestTlsIdentity::create(root() / "tls");
  testing::ControllerTlsFront front(tls, controller.server().port());
  std::string grant(40, 'g');
  controller.add_grant(grant, "10.42.0.7");
  fs::path grant_file = root() / "grant.txt";
  std::ofstream(grant_file) << "  " << grant << "\n";

  auto enrolled = run({"enroll", "--controller", front.base_url() + "/", "--controller-ca", tls.ca_file.string(),
                       "--grant-token", grant_file.string()});
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  json result = json::parse(enrolled.out);
  EXPECT_EQ(result["status"], "enrolled");
  EXPECT_EQ(result["address"], "10.42.0.7");
  EXPECT_EQ(result["node_id"], "node-1");
  EXPECT_FALSE(fs::exists(grant_file));
  for (const char* name : {"ca.crt", "host.crt", "host.key", "config.yml", "node.token", "node.json", "controller-ca.crt"}) {
    struct stat st{};
    ASSERT_EQ(::stat((state_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07, 0u) << name;  // the group class is Administrators
  }
  std::string secrets = controller.nodes().at(0).token;
  std::ifstream meta(state_dir() / "node.json");
  std::stringstream meta_text;
  meta_text << meta.rdbuf();
  EXPECT_EQ(meta_text.str().find(secrets), std::string::npos);
  EXPECT_EQ(enrolled.err.find(secrets), std::string::npos);

  auto status = run({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  json shown = json::parse(status.out);
  EXPECT_EQ(shown["installed"]["controller_ca"], "controller-ca.crt");
  EXPECT_EQ(shown["key_exists"], true);
  EXPECT_EQ(shown["controller"]["node_id"], "node-1");
  EXPECT_FALSE(shown["controller"].contains("profile"));

  auto local = run({"status", "--remote=false"});
  ASSERT_EQ(local.code, 0);
  EXPECT_FALSE(json::parse(local.out).contains("controller"));

  auto again = run({"enroll", "--controller", front.base_url(), "--controller-ca", tls.ca_file.string(),
                    "--grant-token", (root() / "missing").string()});
  EXPECT_EQ(again.code, 1);

  auto unknown = run({"retarget-controller", "--controller", controller.server().base_url(), "--controller-ca",
                      tls.ca_file.string()});
  EXPECT_NE(unknown.err.find("controller URL must use HTTPS"), std::string::npos) << unknown.err;
  auto moved = run({"retarget-controller", "--controller", front.base_url(), "--controller-ca", tls.ca_file.string()});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(json::parse(moved.out)["status"], "retargeted");

  controller.revoke_all();
  auto revoked = run({"status"});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_NE(revoked.err.find("Sorvane controller returned 403: node revoked"), std::string::npos) << revoked.err;
}

// The controller's CA kept in the state folder, refused (every account may write it, here): the
// status names the file and the cause, and asks the controller nothing with the node's token.
TEST_F(SorvanedProgram, ARefusedControllerCaIsNamedWithTheCause) {
  testing::FakeSorvaneController controller(root() / "realm");
  auto tls = testing::TestTlsIdentity::create(root() / "tls");
  testing::ControllerTlsFront front(tls, controller.server().port());
  controller.add_grant(std::string(40, 'c'), "10.42.0.9");
  fs::path grant_file = root() / "grant.txt";
  std::ofstream(grant_file) << std::string(40, 'c');
  auto enrolled = run({"enroll", "--controller", front.base_url(), "--controller-ca", tls.ca_file.string(),
                       "--grant-token", grant_file.string()});
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  const fs::path ca = state_dir() / "controller-ca.crt";
  ASSERT_EQ(::chmod(ca.c_str(), 0666), 0);
  auto refused = run({"status"});
  EXPECT_EQ(refused.code, 1);
  const std::string cause = platform::os_error_from_code(platform::win_error::access_denied).text();
  EXPECT_NE(refused.err.find("read controller CA: " + cause + ": " + ca.string()), std::string::npos) << refused.err;
  ASSERT_EQ(::chmod(ca.c_str(), 0600), 0);
  auto shown = run({"status"});
  EXPECT_EQ(shown.code, 0) << shown.err;
}

// A state folder of the caller's choosing, outside the machine's own folder, in a fresh private
// folder: the folders enroll makes and secures itself pass its own check, so enrolment, status and
// a second enrolment attempt all work there.
TEST_F(SorvanedProgram, EnrollsInAFreshStateFolderOfItsOwn) {
  testing::FakeSorvaneController controller(root() / "realm");
  controller.set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n");
  controller.add_grant(std::string(40, 'p'), "10.42.0.11");
  const fs::path place = root() / "private-place";
  ASSERT_TRUE(fs::create_directory(place));
  fs::permissions(place, fs::perms::owner_all);
  const fs::path dir = place / "node-state";
  fs::path grant_file = root() / "grant";
  std::ofstream(grant_file) << std::string(40, 'p');
  auto enrolled = run({"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                       "--grant-token", grant_file.string(), "--state-dir", dir.string()});
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  EXPECT_EQ(json::parse(enrolled.out)["status"], "enrolled");
  EXPECT_TRUE(fs::exists(dir / "node.json"));
  EXPECT_FALSE(fs::exists(state_dir() / "node.json"));
  EXPECT_EQ(controller.nodes().size(), 1u);
  auto status = run({"status", "--remote=false", "--state-dir", dir.string()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["key_exists"], true);

  // A parent folder that another account may write into is still refused.
  const fs::path open_place = root() / "open-place";
  ASSERT_TRUE(fs::create_directory(open_place));
  ASSERT_EQ(::chown(open_place.c_str(), 0, 100), 0);  // the "users" group
  fs::permissions(open_place, fs::perms::owner_all | fs::perms::group_all);
  controller.add_grant(std::string(40, 'o'), "10.42.0.12");
  std::ofstream(grant_file, std::ios::trunc) << std::string(40, 'o');
  auto refused = run({"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                      "--grant-token", grant_file.string(), "--state-dir", (open_place / "node-state").string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("is writable by other accounts"), std::string::npos) << refused.err;
}

// A refused enrolment changes nothing: its arguments are judged before a state folder or its lock
// is made.
TEST_F(SorvanedProgram, ARefusedEnrollmentMakesNoStateFolder) {
  testing::FakeSorvaneController controller(root() / "realm");
  fs::path grant_file = root() / "grant";
  std::ofstream(grant_file) << std::string(40, 'r');
  const std::string url = controller.server().base_url();
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--controller", url, "--allow-loopback-http"}, "grant-token is required"},
      {{"--controller", url, "--allow-loopback-http", "--grant-token", (root() / "no-grant").string()}, "read token: "},
      {{"--controller", url, "--grant-token", grant_file.string()}, "controller URL must use HTTPS"},
      {{"--controller", url, "--allow-loopback-http", "--controller-ca", (root() / "no-ca.pem").string(), "--grant-token",
        grant_file.string()},
       "read controller CA"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path fresh = root() / ("new-" + std::to_string(n++));
    std::vector<std::string> args = {"enroll", "--state-dir", fresh.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto refused = run(args);
    EXPECT_EQ(refused.code, 1) << c.said;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(fresh)) << c.said;
  }
  EXPECT_TRUE(controller.nodes().empty());
}

// A node file that does not read (cut short, empty, garbage, another build's shape) is never taken
// for "no node": no command enrols anew over a pending enrolment's record (which may hold the answer
// to a grant the controller spent) or writes over a node record; each says which file, and leaves it
// byte for byte.
TEST_F(SorvanedProgram, ATornNodeFileIsNamedAndKeptAndNoGrantIsSpentOverIt) {
  testing::FakeSorvaneController controller(root() / "realm");
  const std::string url = controller.server().base_url();
  controller.add_grant(std::string(40, 'n'), "10.42.0.9");
  fs::path grant_file = root() / "grant";
  const fs::path ca_file = root() / "controller-ca.pem";
  std::ofstream(ca_file) << "CA";
  const std::vector<std::string> enroll = {"enroll", "--controller", url, "--allow-loopback-http", "--grant-token",
                                           grant_file.string()};
  struct Case {
    const char* file;
    std::vector<std::string> args;
    // What the refusal says; by default that it leaves the file as it is.
    std::string said = {};
  };
  const Case pending_cases[] = {
      {"enrollment.json", enroll},
      {"enrollment.json", {"enroll"}},
      {"enrollment.json", {"run"}},
  };
  const Case node_cases[] = {
      {"node.json", enroll, "refusing to overwrite existing node file"},
      {"node.json", {"run"}},
      {"node.json", {"status", "--remote=false"}},
      {"node.json", {"retarget-controller", "--controller", url, "--allow-loopback-http", "--controller-ca", ca_file.string()}},
  };
  ASSERT_TRUE(ensure_private_directory(state_dir()));
  const std::string record = json{{"version", 1}, {"controller_url", url}, {"grant_sha256", std::string(64, 'a')}}.dump(2);
  auto walk = [&](const Case& c, const std::string& whole, const std::string& another_shape) {
    for (const auto& torn : testing::torn_files(whole, another_shape)) {
      const fs::path path = state_dir() / c.file;
      {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << torn.bytes;
      }
      ::chmod(path.c_str(), 0600);
      std::ofstream(grant_file, std::ios::trunc) << std::string(40, 'n');
      const size_t nodes = controller.nodes().size();
      auto ran = run(c.args);
      EXPECT_EQ(ran.code, 1) << c.args[0] << ", " << torn.what << ": " << ran.out;
      EXPECT_NE(ran.err.find(c.said.empty() ? path.string() + " is left as it is" : c.said), std::string::npos)
          << c.args[0] << ", " << torn.what << ": " << ran.err;
      EXPECT_EQ(testing::read_text_file(path), torn.bytes) << c.args[0] << ", " << torn.what;
      EXPECT_TRUE(fs::exists(grant_file)) << c.args[0] << ", " << torn.what;
      EXPECT_EQ(controller.nodes().size(), nodes) << c.args[0] << ", " << torn.what << ": a grant was spent";
    }
  };
  for (const auto& c : pending_cases) walk(c, record, R"({"version":2,"pending":true})");
  fs::remove(state_dir() / "enrollment.json");
  EXPECT_FALSE(fs::exists(state_dir() / "host.key"));

  auto enrolled = run(enroll);
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  const std::string node_record = testing::read_text_file(state_dir() / "node.json");
  controller.add_grant(std::string(40, 'n'), "10.42.0.10");
  for (const auto& c : node_cases) walk(c, node_record, R"({"version":1,"node_id":7})");
}

// `sorvaned run` on the state folder without its tunnel, what it says going to `log`.
auto start_node_run(const fs::path& state, const fs::path& log) {
  platform::ProcessOptions options;
  options.program = SORVANED_PATH;
  options.args = {"run", "--state-dir", state.string()};
  options.env_set = {{"QUELBY_SORVANE_TUN_DISABLED", "1"}};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::file(log);
  return platform::start_process(options);
}

// An enrolment's arguments with a grant the controller gives the node 10.42.0.9 for.
std::vector<std::string> enroll_arguments(testing::FakeSorvaneController& controller, const fs::path& grant_file) {
  controller.add_grant(std::string(40, 'k'), "10.42.0.9");
  std::ofstream(grant_file) << std::string(40, 'k');
  return {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http", "--grant-token", grant_file.string()};
}

// Enrols with `args` and kills the enrolment while it writes node.json: the answer stays kept.
void kill_while_the_node_record_is_written(const std::vector<std::string>& args, const fs::path& record) {
  {
    testing::ChildFileFault held({.nth = 1, .text = record.string() + "$", .hold = true, .kind = testing::FileStepKind::write});
    platform::ProcessOptions options;
    options.program = SORVANED_PATH;
    options.args = args;
    options.env_set = testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, held.fault());
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto enrolling = platform::start_process(options);
    ASSERT_TRUE(enrolling);
    ASSERT_TRUE(testing::eventually([&] { return !held.fired_steps().empty(); }));
    ASSERT_TRUE(enrolling->kill());
    ASSERT_TRUE(enrolling->wait());
  }
}

// An enrolment killed while it wrote node.json, its last file (as a crash or a power cut would),
// leaves the controller's answer kept and node.json cut short: the next enroll keeps that node.json
// aside and finishes from the answer, where every later run refused it before, with the grant spent.
TEST_F(SorvanedProgram, AnEnrolmentKilledWhileItWroteTheNodeRecordFinishesFromTheKeptAnswer) {
  testing::FakeSorvaneController controller(root() / "realm");
  const fs::path grant_file = root() / "grant", record = state_dir() / "node.json";
  const std::vector<std::string> args = enroll_arguments(controller, grant_file);
  ASSERT_NO_FATAL_FAILURE(kill_while_the_node_record_is_written(args, record));
  ASSERT_EQ(testing::read_text_file(record), "");
  ASSERT_TRUE(fs::exists(state_dir() / "enrollment.json"));
  ASSERT_EQ(controller.nodes().size(), 1u);

  auto finished = run(args);
  ASSERT_EQ(finished.code, 0) << finished.err;
  EXPECT_EQ(json::parse(finished.out)["status"], "enrolled");
  EXPECT_NE(finished.err.find("kept_as=" + record.string() + ".torn"), std::string::npos) << finished.err;
  EXPECT_EQ(testing::read_text_file(state_dir() / "node.json.torn"), "");
  EXPECT_FALSE(fs::exists(state_dir() / "enrollment.json"));
  EXPECT_FALSE(fs::exists(grant_file));
  EXPECT_EQ(controller.nodes().size(), 1u);
  auto status = run({"status", "--remote=false"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["installed"]["address"], "10.42.0.9");
}

// A run finishes a kept answer only under the enrolment's lock: an enrolment with a new grant that
// holds it may be setting that answer aside and installing its own node, whose files the run
// would otherwise remove. Seen waiting in the lock, it has touched nothing; let go, it finishes.
TEST_F(SorvanedProgram, ARunFinishesAKeptAnswerOnlyUnderTheEnrolmentsLock) {
  testing::FakeSorvaneController controller(root() / "realm");
  const fs::path grant_file = root() / "grant", record = state_dir() / "node.json";
  const std::vector<std::string> args = enroll_arguments(controller, grant_file);
  ASSERT_NO_FATAL_FAILURE(kill_while_the_node_record_is_written(args, record));
  ASSERT_TRUE(fs::exists(state_dir() / "enrollment.json"));
  auto taken = platform::FileLock::acquire(state_dir() / enrollment_lock, platform::LockKind::exclusive);
  ASSERT_TRUE(taken) << taken.error().text();
  std::optional<platform::FileLock> held(std::move(*taken));
  auto started = start_node_run(state_dir(), root() / "run.txt");
  ASSERT_TRUE(started);
  // The run waiting: it holds the lock file open while it asks for the lock again and again.
  const fs::path lock_file = state_dir() / enrollment_lock;
  const bool waits = testing::eventually([&] {
    // The run opens and closes descriptors meanwhile: a step of the listing that meets one gone
    // ends this look, not the wait.
    std::error_code ec;
    for (fs::directory_iterator it(testing::proc_folder_of_own(started->pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec) == lock_file) return true;
    }
    return false;
  });
  EXPECT_TRUE(waits) << "the run never waited for the enrolment's lock\n" << testing::read_text_file(root() / "run.txt");
  EXPECT_TRUE(fs::exists(state_dir() / "enrollment.json"));
  EXPECT_EQ(testing::read_text_file(record), "");
  held.reset();
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_text_file(root() / "run.txt").find("Sorvane enrollment finished from the kept controller answer") !=
           std::string::npos;
  })) << testing::read_text_file(root() / "run.txt");
  (void)started->kill(SIGTERM);
  auto ended = started->wait_for(testing::eventually_limit);
  ASSERT_TRUE(ended && *ended) << "the run did not end after SIGTERM";
}

// A kept answer whose key no longer reads (cut short, gone) can never be installed: its certificate
// is the lost key's. Enroll says so and what to do (a new grant), keeps the key aside as
// host.key.torn and the answer as enrollment.json.lost-key, and the next enrolment with a new grant
// makes a node, where before it was told to run enroll again, which failed the same way for ever.
TEST_F(SorvanedProgram, AKeptAnswerWhoseKeyIsTornAsksForANewGrantAndTheNextEnrolsAfresh) {
  testing::FakeSorvaneController controller(root() / "realm");
  const std::string url = controller.server().base_url();
  fs::path grant_file = root() / "grant";
  const fs::path key = state_dir() / "host.key";
  const fs::path record = state_dir() / "enrollment.json";
  struct Case {
    const char* what;
    // The key as the later run finds it; none: gone.
    std::optional<std::string> key;
    // The later run: an enrolment given the spent grant, none, or a new one (which enrols at once),
    // or the node's run.
    enum { spent, none, fresh, node_run } later;
  };
  const Case cases[] = {
      {"the key cut short, with the spent grant", "-----BEGIN NEBULA X25519 PRIV", Case::spent},
      {"the key empty, with no grant", "", Case::none},
      {"the key gone, with a new grant", std::nullopt, Case::fresh},
      {"another build's key, by the node's run", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       Case::node_run},
  };
  int grants = 0;
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(state_dir(), ec);
    const std::string spent(40, static_cast<char>('a' + grants));
    controller.add_grant(spent, "10.42.0." + std::to_string(20 + grants++));
    std::ofstream(grant_file, std::ios::trunc) << spent;
    std::vector<std::string> args = {"enroll", "--controller", url, "--allow-loopback-http", "--grant-token",
                                     grant_file.string()};
    {
      // The disk fills up as node.json is made: the answer is kept, the grant spent.
      testing::ChildFileFault full({.nth = 1, .text = (state_dir() / "node.json").string() + "$", .error = ENOSPC,
                                    .kind = testing::FileStepKind::open});
      auto kept = run(args, testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, full.fault()));
      ASSERT_EQ(kept.code, 1) << c.what << ": " << kept.err;
    }
    const std::string answer_record = testing::read_text_file(record);
    ASSERT_NE(answer_record.find("\"answer\""), std::string::npos) << c.what;
    if (c.key) {
      ASSERT_TRUE(write_atomic(key, *c.key, private_mode));
    } else {
      ASSERT_TRUE(fs::remove(key));
    }

    // Each grant its own address, so that the node made is told from the lost one.
    std::string address;
    auto new_grant = [&] {
      const std::string fresh(40, static_cast<char>('a' + grants));
      address = "10.42.0." + std::to_string(20 + grants++);
      controller.add_grant(fresh, address);
      std::ofstream(grant_file, std::ios::trunc) << fresh;
    };
    if (c.later == Case::fresh) new_grant();
    auto later = run(c.later == Case::none       ? std::vector<std::string>{"enroll"}
                     : c.later == Case::node_run ? std::vector<std::string>{"run"}
                                                 : args);
    if (c.later != Case::fresh) {
      EXPECT_EQ(later.code, 1) << c.what << ": " << later.err;
      EXPECT_EQ(later.err.find("run enroll again to finish"), std::string::npos) << c.what << ": " << later.err;
      EXPECT_NE(later.err.find("ask for a new grant and run enroll --grant-token with it"), std::string::npos)
          << c.what << ": " << later.err;
      EXPECT_EQ(testing::read_text_file(state_dir() / "host.key.torn"), *c.key) << c.what;
      EXPECT_EQ(testing::read_text_file(state_dir() / "enrollment.json.lost-key"), answer_record) << c.what;
      new_grant();
      later = run(args);
    }
    ASSERT_EQ(later.code, 0) << c.what << ": " << later.err;
    EXPECT_EQ(json::parse(later.out)["address"], address) << c.what;
    EXPECT_EQ(testing::read_text_file(state_dir() / "enrollment.json.lost-key"), answer_record) << c.what;
    if (c.key) {
      EXPECT_EQ(testing::read_text_file(state_dir() / "host.key.torn"), *c.key) << c.what;
    }
    auto status = run({"status", "--remote=false"});
    ASSERT_EQ(status.code, 0) << c.what << ": " << status.err;
    EXPECT_EQ(json::parse(status.out)["installed"]["address"], address) << c.what;
  }
}

// An engine that dies on one answer each time (a controller's answer that crashes it) keeps that
// answer for ever: a new grant given beside it sets it aside whole and enrols, where every run
// was told to run again before, the new grant never used.
TEST_F(SorvanedEnrollUnjudged, ANewGrantBesideAnAnswerTheEngineAlwaysDiesOnEnrols) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const auto dies_on_the_crashing_profile = [&] { return engine_that_dies_on_the_crashing_profile(); };
  int code = in_own_mounts(dies_on_the_crashing_profile, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    controller.set_profile(crashing_profile);
    auto args = grant_given(controller, std::string(40, 'a'), "10.42.0.61");
    for (int again = 0; again < 2; ++again) {
      auto kept = run(args);
      out << "kept: " << kept.code << " " << kept.err << "\n";
      if (kept.code != 1 || kept.err.find("the controller's answer is kept") == std::string::npos) return 1;
    }
    const std::string answer_record = testing::read_text_file(state_dir() / "enrollment.json");
    if (answer_record.find("\"answer\"") == std::string::npos) return 2;
    // The administrator mends the profile and gives a new grant.
    controller.set_profile(plain_profile);
    args = grant_given(controller, std::string(40, 'b'), "10.42.0.62");
    auto enrolled = run(args);
    out << "new grant: " << enrolled.code << " " << enrolled.err << "\n";
    if (enrolled.code != 0) return 3;
    if (json::parse(enrolled.out, nullptr, false).value("address", "") != "10.42.0.62") return 4;
    if (testing::read_text_file(state_dir() / "enrollment.json.unjudged") != answer_record) return 5;
    if (enrolled.err.find("answer_kept_as=" + (state_dir() / "enrollment.json.unjudged").string()) == std::string::npos) return 6;
    if (fs::exists(root() / "grant") || fs::exists(state_dir() / "enrollment.json") || controller.nodes().size() != 2) return 7;
    return 0;
  });
  EXPECT_EQ(code, 0) << report();
}

// A new grant the controller refuses (mistyped, already used, another realm's) brings no answer:
// the answer set aside for it goes back in place, as it stood, and the run says so; where the put
// back itself fails on the disk the copy stays and the run names it. Either way nothing is lost.
TEST_F(SorvanedEnrollUnjudged, ANewGrantTheControllerRefusesPutsTheKeptAnswerBack) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const auto dies_on_the_crashing_profile = [&] { return engine_that_dies_on_the_crashing_profile(); };
  int code = in_own_mounts(dies_on_the_crashing_profile, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    int unsound = 0;
    testing::FileFaultWalk walk;
    for (int put_back_fails : {0, 1}) {
      std::error_code ec;
      fs::remove_all(state_dir(), ec);
      controller.set_profile(crashing_profile);
      auto args = grant_given(controller, std::string(39, 'c') + std::to_string(put_back_fails), "10.42.3." + std::to_string(put_back_fails));
      if (run(args).code != 1) {
        out << put_back_fails << ": the first answer was not kept\n";
        return 1;
      }
      const std::string answer_record = testing::read_text_file(state_dir() / "enrollment.json");
      // A grant the controller was never given.
      std::ofstream(root() / "grant", std::ios::trunc) << std::string(40, 'z');
      Ran refused;
      if (put_back_fails) {
        // The copy is read once, by the put back.
        testing::ChildFileFault fault({.nth = 1, .text = "enrollment.json.unjudged$", .error = EIO, .reads = true}, walk);
        refused = run(args, testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault()));
      } else {
        refused = run(args);
      }
      std::string what;
      const fs::path copy = state_dir() / "enrollment.json.unjudged";
      if (refused.code != 1) what += "the refused grant was answered " + std::to_string(refused.code) + "\n";
      if (put_back_fails) {
        if (refused.err.find("the earlier kept answer stays as " + copy.string()) == std::string::npos) what += "the copy is not named: " + refused.err + "\n";
        if (testing::read_text_file(copy) != answer_record) what += "the copy is not the answer\n";
      } else {
        if (refused.err.find("the earlier kept answer is back in place") == std::string::npos) what += "the put back is not said: " + refused.err + "\n";
        if (testing::read_text_file(state_dir() / "enrollment.json") != answer_record) what += "the record is not the answer as it stood\n";
        if (fs::exists(copy)) what += "the copy stayed beside the record\n";
        // The answer waits as before: a run without a grant tries it again, and keeps it.
        auto again = run({"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http"});
        if (again.err.find("the controller's answer is kept") == std::string::npos &&
            again.err.find("not judged") == std::string::npos)
          what += "the answer put back does not wait: " + again.err + "\n";
      }
      out << put_back_fails << ": " << (what.empty() ? "held\n" : what);
      if (!what.empty()) ++unsound;
    }
    return unsound;
  });
  EXPECT_EQ(code, 0) << report();
}

// The controller CA the kept answer was enrolled with is the new grant's to replace (or drop) while
// it tries: a put back after a refused grant brings the earlier CA back with the answer, so the
// answer installed later talks to the controller it was made for.
TEST_F(SorvanedEnrollUnjudged, APutBackBringsBackTheControllerCaOfTheKeptAnswer) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const auto dies_on_the_crashing_profile = [&] { return engine_that_dies_on_the_crashing_profile(); };
  int code = in_own_mounts(dies_on_the_crashing_profile, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    const auto first = testing::TestTlsIdentity::create(root() / "first-ca");
    const auto other = testing::TestTlsIdentity::create(root() / "other-ca");
    struct Case {
      const char* what;
      std::vector<std::string> new_grant_ca;  // the refused grant's --controller-ca, if any
    };
    const Case cases[] = {
        {"another CA", {"--controller-ca", other.ca_file.string()}},
        {"no CA", {}},
    };
    int unsound = 0;
    int round = 0;
    for (const auto& c : cases) {
      std::error_code ec;
      fs::remove_all(state_dir(), ec);
      controller.set_profile(crashing_profile);
      auto args = grant_given(controller, std::string(39, 'k') + std::to_string(round), "10.42.4." + std::to_string(round));
      ++round;
      args.insert(args.end(), {"--controller-ca", first.ca_file.string()});
      if (run(args).code != 1) {
        out << c.what << ": the first answer was not kept\n";
        return 1;
      }
      const std::string answer_record = testing::read_text_file(state_dir() / "enrollment.json");
      const std::string first_ca = testing::read_text_file(state_dir() / "controller-ca.crt");
      // A grant the controller was never given.
      std::ofstream(root() / "grant", std::ios::trunc) << std::string(40, 'z');
      std::vector<std::string> refused_args = {"enroll", "--controller", controller.server().base_url(),
                                               "--allow-loopback-http", "--grant-token", (root() / "grant").string()};
      refused_args.insert(refused_args.end(), c.new_grant_ca.begin(), c.new_grant_ca.end());
      auto refused = run(refused_args);
      std::string what;
      if (refused.code != 1) what += "the refused grant was answered " + std::to_string(refused.code) + "\n";
      if (refused.err.find("the earlier kept answer is back in place") == std::string::npos) what += "the put back is not said: " + refused.err + "\n";
      if (testing::read_text_file(state_dir() / "enrollment.json") != answer_record) what += "the record is not the answer as it stood\n";
      if (!fs::exists(state_dir() / "controller-ca.crt")) {
        what += "the answer's controller CA is gone\n";
      } else if (testing::read_text_file(state_dir() / "controller-ca.crt") != first_ca) {
        what += "the answer's controller CA is the refused grant's\n";
      }
      for (const auto& entry : fs::directory_iterator(state_dir())) {
        if (entry.path().filename().string().find(".unjudged") != std::string::npos) {
          what += "a copy stayed: " + entry.path().filename().string() + "\n";
        }
      }
      out << c.what << ": " << (what.empty() ? "held\n" : what);
      if (!what.empty()) ++unsound;
    }
    return unsound;
  });
  EXPECT_EQ(code, 0) << report();
}

std::vector<std::string> enrollment_leftovers(const fs::path& dir);

// That set-aside on a disk that fails (full, or an I/O error) at each step on the record or its
// copy: the answer is never lost (in the record, or in a copy of every byte of it), the run names
// the file that failed, nothing half-written stays, and the next run enrols with the new grant.
TEST_F(SorvanedEnrollUnjudged, ASetAsideForANewGrantFailingAtAnyStepLosesNothing) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const auto dies_on_the_crashing_profile = [&] { return engine_that_dies_on_the_crashing_profile(); };
  int code = in_own_mounts(dies_on_the_crashing_profile, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    int unsound = 0;
    int round = 0;
    testing::FileFaultWalk walk;
    for (int nth = 1; nth <= 7; ++nth) {
      for (int error : {ENOSPC, EIO}) {
        const std::string name = std::to_string(nth) + "/" + std::to_string(error);
        std::error_code ec;
        fs::remove_all(state_dir(), ec);
        controller.set_profile(crashing_profile);
        ++round;
        auto args = grant_given(controller, std::string(38, 'x') + std::to_string(10 + round), "10.42.1." + std::to_string(round));
        if (run(args).code != 1) {
          out << name << ": the first answer was not kept\n";
          return 1;
        }
        const std::string answer_record = testing::read_text_file(state_dir() / "enrollment.json");
        controller.set_profile(plain_profile);
        const std::string address = "10.42.2." + std::to_string(round);
        args = grant_given(controller, std::string(38, 'y') + std::to_string(10 + round), address);
        std::string what;
        Ran faulted;
        {
          testing::ChildFileFault fault({.nth = nth, .text = "enrollment.json", .error = error}, walk);
          faulted = run(args, testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault()));
        }
        if (faulted.code != 0 && faulted.err.find("enrollment.json") == std::string::npos) {
          what += "the failure names no file: " + faulted.err + "\n";
        }
        bool kept = testing::read_text_file(state_dir() / "enrollment.json") == answer_record;
        for (unsigned n = 1; n <= 4; ++n) {
          const fs::path copy = state_dir() / ("enrollment.json.unjudged" + (n > 1 ? "." + std::to_string(n) : ""));
          if (!fs::exists(copy)) continue;
          if (testing::read_text_file(copy) == answer_record) {
            kept = true;
          } else {
            what += "a copy that is not the answer: " + copy.filename().string() + "\n";
          }
        }
        if (!kept) what += "the first answer is lost\n";
        if (faulted.code != 0) {
          auto again = run(args);
          if (again.code != 0) what += "the next run failed: " + again.err + "\n";
        }
        auto metadata = json::parse(testing::read_text_file(state_dir() / "node.json"), nullptr, false);
        if (metadata.is_discarded() || metadata.value("address", "") != address) what += "the new grant's node is not installed\n";
        for (const auto& left : enrollment_leftovers(state_dir())) {
          if (!left.starts_with("enrollment.json.unjudged")) what += "left behind: " + left + "\n";
        }
        out << name << ": " << faulted.code << " " << (what.empty() ? "held\n" : what);
        if (!what.empty()) ++unsound;
      }
    }
    return unsound;
  });
  EXPECT_EQ(code, 0) << report();
}

// The service's start finishes a kept answer as enroll does: the engine judges the engine file it
// gives first. One it refuses is dropped and never installed; while the engine is killed at each
// check the answer stays kept and nothing is installed; once the engine judges it, the node runs.
TEST_F(SorvanedEnrollUnjudged, TheServicesStartInstallsAKeptAnswerOnlyOnceTheEngineTakesIt) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  int code = in_own_mounts([&] { return engine_by_mode(); }, [&](testing::FakeSorvaneController& controller, std::ostream& out) {
    const fs::path run_log = root() / "run.txt";
    // The run's exit code, or -1 when it did not end by itself.
    auto node_run = [&]() -> int {
      auto started = start_node_run(state_dir(), run_log);
      if (!started) return -1;
      auto ended = started->wait_for(testing::eventually_limit);
      if (ended && *ended) return (*ended)->exit_code();
      (void)started->kill();
      (void)started->wait_for(testing::eventually_limit);
      return -1;
    };
    char letter = 'c';
    for (const std::string mode : {"refuse", "signal"}) {
      std::error_code ec;
      fs::remove_all(state_dir(), ec);
      const auto args = grant_given(controller, std::string(40, letter), "10.42.0.6" + std::to_string(letter - 'c'));
      ++letter;
      set_mode("signal");
      auto kept = run(args);
      out << mode << ": kept: " << kept.code << " " << kept.err << "\n";
      if (kept.code != 1 || kept.err.find("the controller's answer is kept") == std::string::npos) return 1;
      set_mode(mode);
      const int ended = node_run();
      const std::string said = testing::read_text_file(run_log);
      out << mode << ": run: " << ended << " " << said << "\n";
      if (ended != 1) return 2;
      if (fs::exists(state_dir() / "node.json")) {
        out << mode << ": a node was installed from an answer the engine did not take\n";
        return 3;
      }
      const std::string record = testing::read_text_file(state_dir() / "enrollment.json");
      const bool still_kept = record.find("\"answer\"") != std::string::npos;
      if (mode == "refuse" && (still_kept || said.find("the engine refused the derived engine file") == std::string::npos)) return 4;
      if (mode == "signal" && (!still_kept || said.find("the controller's answer is kept") == std::string::npos)) return 5;
    }
    // The engine judges again: the kept answer installs at the next start, and the node runs.
    clear_mode();
    auto started = start_node_run(state_dir(), run_log);
    if (!started) return 6;
    const bool up = testing::eventually(
        [&] { return testing::read_text_file(run_log).find("Sorvane data plane started") != std::string::npos; },
        testing::eventually_limit, 100ms);
    (void)started->kill(SIGTERM);
    auto ended = started->wait_for(testing::eventually_limit);
    out << "finished: " << testing::read_text_file(run_log) << "\n";
    if (!up || !ended || !*ended || (*ended)->exit_code() != 0) return 7;
    if (!fs::exists(state_dir() / "node.json") || fs::exists(state_dir() / "enrollment.json")) return 8;
    return 0;
  });
  EXPECT_EQ(code, 0) << report();
}

// Status over an enrolment that stopped after the controller spent the grant says that no node is
// installed yet and what finishes it, not only that node.json is not there.
TEST_F(SorvanedProgram, StatusOverAKeptAnswerSaysWhatFinishesIt) {
  testing::FakeSorvaneController controller(root() / "realm");
  const std::vector<std::string> args = enroll_arguments(controller, root() / "grant");
  {
    testing::ChildFileFault full({.nth = 1, .text = (state_dir() / "node.json").string() + "$", .error = ENOSPC,
                                  .kind = testing::FileStepKind::open});
    auto kept = run(args, testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, full.fault()));
    ASSERT_EQ(kept.code, 1) << kept.err;
  }
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"status", "--remote=false"},
        std::vector<std::string>{"retarget-controller", "--controller", "https://controller.invalid", "--controller-ca",
                                 (root() / "grant").string()}}) {
    auto said = run(command);
    EXPECT_EQ(said.code, 1) << command[0];
    EXPECT_NE(said.err.find("no node is installed yet: the controller's enrollment answer is kept in " +
                            (state_dir() / "enrollment.json").string() + "; run enroll again to finish it"),
              std::string::npos)
        << command[0] << ": " << said.err;
  }
  ASSERT_EQ(run(args).code, 0);
  EXPECT_EQ(run({"status", "--remote=false"}).code, 0);
}

TEST_F(SorvanedProgram, Tls12ControllerAndPlainHttpAreRefused) {
  testing::FakeSorvaneController controller(root() / "realm");
  auto tls = testing::TestTlsIdentity::create(root() / "tls");
  testing::ControllerTlsFront old_front(tls, controller.server().port(), testing::ControllerTlsFront::Version::tls12_only);
  std::string grant(40, 'h');
  controller.add_grant(grant, "10.42.0.8");
  fs::path grant_file = root() / "grant.txt";
  std::ofstream(grant_file) << grant;
  auto refused = run({"enroll", "--controller", old_front.base_url(), "--controller-ca", tls.ca_file.string(),
                      "--grant-token", grant_file.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("call Sorvane controller: "), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(grant_file));
  EXPECT_FALSE(fs::exists(state_dir() / "node.json"));

  auto plain = run({"enroll", "--controller", controller.server().base_url(), "--grant-token", grant_file.string()});
  EXPECT_NE(plain.err.find("controller URL must use HTTPS"), std::string::npos);
  auto loopback = run({"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                       "--grant-token", grant_file.string(), "--consume-grant=false"});
  ASSERT_EQ(loopback.code, 0) << loopback.err;
  EXPECT_TRUE(fs::exists(grant_file));
  auto status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
}

// An enrolment killed at any of its renames: before the grant is spent the next run enrols with
// it; after, the next run finishes from the kept answer or says a new grant is needed.
TEST_F(SorvanedProgram, AKillAtAnyRenameOfAnEnrolmentEndsClearly) {
  testing::FakeSorvaneController controller(root() / "realm");
  fs::path grant_file = root() / "grant";
  std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                   "--grant-token", grant_file.string()};
  int killed = 0;
  for (int nth = 1; nth <= 4; ++nth) {
    std::error_code ec;
    fs::remove_all(state_dir(), ec);
    std::string grant = std::string(39, 'k') + std::to_string(nth);
    controller.add_grant(grant, "10.42.0.9");
    std::ofstream(grant_file, std::ios::trunc) << grant;
    size_t nodes = controller.nodes().size();
    // A sanitized build takes the preload behind its own runtime.
    auto first = run(args, {{"LD_PRELOAD", KILL_AT_RENAME_PRELOAD},
                            {"QUELBY_KILL_AT_RENAME", std::to_string(nth) + ":Sorvane/"},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    if (first.code == 128 + SIGKILL) ++killed;
    auto second = first.code == 0 ? first : run(args);
    bool spent = controller.nodes().size() > nodes;
    if (second.code == 0) {
      EXPECT_EQ(json::parse(testing::read_text_file(state_dir() / "node.json"))["node_id"], controller.nodes().back().node_id);
      EXPECT_FALSE(fs::exists(grant_file)) << nth;
    } else {
      // Only a kill between the spent grant and the kept answer loses the answer; the run says so.
      EXPECT_TRUE(spent) << nth << ": " << second.err;
      EXPECT_NE(second.err.find("the controller has used the enrollment grant; ask for a new grant and run enroll again"),
                std::string::npos)
          << second.err;
    }
  }
  // The state folder put in place with its list, the record, then the record with the answer; node
  // files are new files, never renamed.
  EXPECT_EQ(killed, 3);
}

// An enrolment killed between making the state folder under a name of its own and renaming it in
// left that folder beside the state folder for good once another run's folder was in place: only a
// make of the folder swept, and none came. The next run of the program sweeps it as it takes its
// way to the state folder, once the killed run's process is gone.
TEST_F(SorvanedProgram, AStateFolderAKilledRunLeftBesideTheOneInPlaceIsSweptByTheNextRun) {
  testing::FakeSorvaneController controller(root() / "realm");
  controller.add_grant(std::string(40, 's'), "10.42.0.9");
  fs::path grant_file = root() / "grant";
  std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                   "--grant-token", grant_file.string()};
  std::ofstream(grant_file) << std::string(40, 's');
  ASSERT_EQ(run(args).code, 0);
  // The other run's folder is out of its place while the killed one makes its own, as in a race.
  const fs::path other_runs = state_dir().string() + ".other";
  ASSERT_EQ(::rename(state_dir().c_str(), other_runs.c_str()), 0);
  std::ofstream(grant_file) << std::string(40, 's');
  {
    const testing::ChildKillFault kill(1, state_dir().string());
    auto env = testing::preload_environment(KILL_AT_RENAME_PRELOAD);
    for (const auto& entry : kill.environment()) env.push_back(entry);
    EXPECT_EQ(run(args, env).code, 128 + SIGKILL);
  }
  ASSERT_EQ(::rename(other_runs.c_str(), state_dir().c_str()), 0);
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_dir().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("Sorvane.new-")) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(left().size(), 1u);
  auto again = run(args);
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("refusing to overwrite existing node file"), std::string::npos) << again.err;
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Two enrolments started together with one grant: one enrols, the other waits for it and then
// refuses to replace the node, and the controller holds one node.
TEST_F(SorvanedProgram, TwoEnrolmentsAtOnceMakeOneNode) {
  testing::FakeSorvaneController controller(root() / "realm");
  fs::path grant_file = root() / "grant";
  std::ofstream(grant_file) << std::string(40, 'w');
  controller.add_grant(std::string(40, 'w'), "10.42.0.9");
  std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                   "--grant-token", grant_file.string(), "--consume-grant=false"};
  std::vector<platform::Process> runs;
  for (int i = 0; i < 2; ++i) {
    platform::ProcessOptions options;
    options.program = SORVANED_PATH;
    options.args = args;
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::file(root() / ("enroll-" + std::to_string(i) + ".txt"));
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.has_value());
    runs.push_back(std::move(*started));
  }
  std::vector<int> codes;
  for (auto& process : runs) {
    auto ended = process.wait_for(testing::eventually_limit);
    ASSERT_TRUE(ended && *ended);
    codes.push_back((*ended)->exit_code());
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(controller.nodes().size(), 1u);
  std::string refusals = testing::read_text_file(root() / "enroll-0.txt") + testing::read_text_file(root() / "enroll-1.txt");
  EXPECT_NE(refusals.find("refusing to overwrite existing node file"), std::string::npos) << refusals;
  EXPECT_EQ(json::parse(testing::read_text_file(state_dir() / "node.json"))["node_id"], "node-1");
}

// What an enrolment may leave only while it runs.
std::vector<std::string> enrollment_leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".sorvane-file-") || name.starts_with(".staged-") || name.starts_with("enrollment.")) {
      found.push_back(name);
    }
  }
  return found;
}

class SorvanedEnrollOnAFullDisk : public SorvanedProgram {
 protected:
  // Enrols on a disk with `free_pages` pages left, then again with the space back; what happened,
  // one line each. The second run gets the same grant file: it is never told to fetch a new grant.
  std::string enroll_at(testing::FakeSorvaneController& controller, size_t free_pages, const std::string& grant) {
    fs::path grant_file = root() / ("grant-" + std::to_string(free_pages));
    std::ofstream(grant_file) << grant;
    controller.add_grant(grant, "10.42.0." + std::to_string(10 + free_pages));
    std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                     "--grant-token", grant_file.string()};
    std::string out;
    testing::SmallDisk disk(root() / "ProgramData" / "Quelby", 4 << 20);
    if (!disk.mounted()) return "no disk";
    disk.leave_free(free_pages);
    size_t nodes_before = controller.nodes().size();
    auto first = run(args);
    auto said = first.err.find("error=");
    out += "first: " + std::to_string(first.code) + " " + (said == std::string::npos ? first.err : first.err.substr(said)) + " ";
    bool spent = controller.nodes().size() > nodes_before;
    out += spent ? "spent\n" : "not spent\n";
    if (first.code != 0 && first.err.find("There is not enough space on the disk.") == std::string::npos) out += "UNCLEAR\n";
    disk.free_all();
    auto second = first.code == 0 ? first : run(args);
    if (second.code != 0) out += "SECOND FAILED: " + second.err + "\n";
    if (controller.nodes().size() != nodes_before + 1) out += "CONTROLLER HOLDS " + std::to_string(controller.nodes().size() - nodes_before) + " NODES\n";
    auto metadata = json::parse(testing::read_text_file(state_dir() / "node.json"), nullptr, false);
    if (metadata.is_discarded() || metadata["node_id"] != controller.nodes().back().node_id) out += "NODE NOT INSTALLED\n";
    if (!enrollment_leftovers(state_dir()).empty()) out += "LEFTOVERS " + enrollment_leftovers(state_dir()).front() + "\n";
    if (fs::exists(grant_file)) out += "GRANT FILE KEPT\n";
    return out;
  }
};

// An enrolment on a disk that fills up at any of its file steps either stops before the grant is
// spent or finishes at the next run from what it kept: the controller never holds a node that no
// machine has.
TEST_F(SorvanedEnrollOnAFullDisk, EveryStepEndsEnrolledWithTheSameGrant) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "levels.txt";
  // The controller runs in the child, whose mounts the test changes.
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    testing::FakeSorvaneController controller(root() / "realm");
    std::ofstream out(report);
    int unsound = 0;
    std::vector<size_t> levels;
    for (size_t pages = 0; pages <= 6; ++pages) levels.push_back(pages);
    for (size_t pages = 62; pages <= 76; ++pages) levels.push_back(pages);
    for (size_t pages : levels) {
      std::string what = enroll_at(controller, pages, std::string(39, 'g') + static_cast<char>('A' + pages % 26) +
                                                          std::to_string(pages));
      out << pages << " pages: " << what;
      if (what.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", what.find('\n') + 1) != std::string::npos) ++unsound;
    }
    return unsound == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

// An answer larger than the space the enrolment holds: kept while the node files do not fit, and
// installed at the next run without a new grant; where not even the answer fits, the refusal says
// the grant was used.
TEST_F(SorvanedEnrollOnAFullDisk, AKeptAnswerIsInstalledAtTheNextRun) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path report = root() / "kept.txt";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    testing::FakeSorvaneController controller(root() / "realm");
    controller.set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n# " + std::string(400000, 'p') + "\n");
    std::ofstream out(report);
    fs::path grant_file = root() / "grant";
    std::vector<std::string> args = {"enroll", "--controller", controller.server().base_url(), "--allow-loopback-http",
                                     "--grant-token", grant_file.string()};
    {
      std::ofstream(grant_file) << std::string(40, 'k');
      controller.add_grant(std::string(40, 'k'), "10.42.0.50");
      testing::SmallDisk disk(root() / "ProgramData" / "Quelby", 4 << 20);
      disk.leave_free(180);
      auto first = run(args);
      out << "kept: " << first.code << " " << first.err << "\n";
      if (first.code == 0 || first.err.find("the controller's answer is kept; run enroll again to finish") == std::string::npos ||
          first.err.find("There is not enough space on the disk.") == std::string::npos) {
        return 1;
      }
      disk.free_all();
      auto second = run(args);
      out << "finished: " << second.code << " " << second.err << "\n";
      if (second.code != 0 || controller.nodes().size() != 1 || fs::exists(grant_file)) return 2;
      if (json::parse(testing::read_text_file(state_dir() / "node.json"))["node_id"] != "node-1") return 3;
      if (!enrollment_leftovers(state_dir()).empty()) return 4;
    }
    {
      // The service's own start finishes a kept enrolment too.
      fs::remove_all(state_dir());
      std::ofstream(grant_file) << std::string(40, 'm');
      controller.add_grant(std::string(40, 'm'), "10.42.0.52");
      testing::SmallDisk disk(root() / "ProgramData" / "Quelby", 4 << 20);
      disk.leave_free(180);
      auto first = run(args);
      out << "kept for run: " << first.code << " " << first.err << "\n";
      if (first.code == 0 || first.err.find("the controller's answer is kept") == std::string::npos) return 7;
      disk.free_all();
      auto started = start_node_run(state_dir(), root() / "run.txt");
      if (!started) return 8;
      if (!testing::eventually(
              [&] { return testing::read_text_file(root() / "run.txt").find("Sorvane data plane started") != std::string::npos; },
              testing::eventually_limit, 100ms)) {
        out << "the run never started its engine\n" << testing::what_the_process_tree_is_doing(started->pid());
      }
      (void)started->kill(SIGTERM);
      auto ended = started->wait_for(testing::eventually_limit);
      std::string said = testing::read_text_file(root() / "run.txt");
      out << "run: " << said << "\n";
      if (!ended || !*ended || (*ended)->exit_code() != 0) return 9;
      if (said.find("Sorvane enrollment finished from the kept controller answer") == std::string::npos) return 10;
      if (json::parse(testing::read_text_file(state_dir() / "node.json"))["node_id"] != "node-2") return 11;
      if (!enrollment_leftovers(state_dir()).empty()) return 12;
    }
    {
      fs::remove_all(state_dir());
      std::ofstream(grant_file) << std::string(40, 'l');
      controller.add_grant(std::string(40, 'l'), "10.42.0.51");
      testing::SmallDisk disk(root() / "ProgramData" / "Quelby", 4 << 20);
      disk.leave_free(80);
      auto lost = run(args);
      out << "lost: " << lost.code << " " << lost.err << "\n";
      if (lost.code == 0 || lost.err.find("ask for a new grant and run enroll again") == std::string::npos) return 5;
      disk.free_all();
      auto again = run(args);
      out << "again: " << again.code << " " << again.err << "\n";
      if (again.code == 0 || again.err.find("ask for a new grant and run enroll again: Sorvane controller returned 410") ==
                                 std::string::npos) {
        return 6;
      }
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << testing::read_text_file(report);
}

}  // namespace
}  // namespace quelby::sorvaned

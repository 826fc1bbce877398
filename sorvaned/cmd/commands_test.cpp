#include "sorvaned/cmd/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/process.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sorvane_controller.hpp"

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
  Ran run(const std::vector<std::string>& args) {
    fs::path err = root() / "stderr.txt";
    fs::remove(err);
    platform::ProcessOptions options;
    options.program = SORVANED_PATH;
    options.args = args;
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::file(err);
    auto process = platform::start_process(options);
    EXPECT_TRUE(process.has_value());
    Ran ran;
    ran.out = process->read_stdout_to_end().value_or("");
    auto status = process->wait_for(60s);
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

}  // namespace
}  // namespace quelby::sorvaned

// Each kind of child desk-publisher starts dumps its environment: none holds a secret variable.
#include "publisher/child_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "publisher/helper_source.hpp"
#include "publisher/semantic_access.hpp"
#include "publisher/x11_tools.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/misbehaving_tool.hpp"

namespace quelby::publisher {
namespace {

namespace fs = std::filesystem;
using quelby::testing::ScopedEnv;
using namespace std::chrono_literals;

// The values the program's secrets hold in these tests; none may appear in a child's environment.
const std::vector<std::pair<std::string, std::string>> secrets = {
    {"K2K_FLEET_SECRET", "fleet-secret-3f9a"},
    {"LIVEKIT_TOKEN", "eyJ.room-token-77c1"},
    {"K2K_SCREEN_IDENTITY_SEED", "c2VlZC1zZWVkLXNlZWQtc2VlZC1zZWVkLXNlZWQtc2U"},
    {"OTHER_SERVICE_API_TOKEN", "other-token-91d0"},
};

std::string child_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) until `path` exists, then reads it.
std::string wait_for_file(const fs::path& path) {
  if (!quelby::testing::eventually([&] { return fs::exists(path); }, quelby::testing::eventually_limit, 10ms)) return {};
  return child_read_file(path);
}

// A shell script that writes its environment to `dump` (whole: through a temporary and a rename),
// after `first` (another shell line) has run.
fs::path env_dump_script(const fs::path& dir, const fs::path& dump, const std::string& first = "") {
  fs::path script = dir / "dump-env.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << first << "\nenv > '" << dump.string() << ".tmp'\nmv '" << dump.string() << ".tmp' '"
                        << dump.string() << "'\n";
  ::chmod(script.c_str(), 0700);
  return script;
}

// Fails the test for every secret the dump holds, by name or by value.
void expect_no_secret(const std::string& dump, const std::string& child) {
  ASSERT_NE(dump.find("K2K_CHILD_MARK=kept\n"), std::string::npos) << child << " dumped no environment:\n" << dump;
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(dump.find(name + "="), std::string::npos) << child << " received " << name;
    EXPECT_EQ(dump.find(value), std::string::npos) << child << " received the value of " << name;
  }
}

class ChildEnvironmentTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const auto& [name, value] : secrets) set_.push_back(std::make_unique<ScopedEnv>(name, value));
    set_.push_back(std::make_unique<ScopedEnv>("K2K_CHILD_MARK", "kept"));
  }

  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

TEST(ChildEnvironment, SecretVariables) {
  for (const char* name : {"K2K_FLEET_SECRET", "LIVEKIT_TOKEN", "K2K_SCREEN_IDENTITY_SEED", "GITHUB_TOKEN",
                           "MYSQL_PWD", "aws_secret_access_key", "OPENAI_API_KEY", "DB_PASSWORD", "GOOGLE_CREDENTIALS",
                           "LIVEKIT_API_SECRET", "some-token"}) {
    EXPECT_TRUE(is_secret_variable(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PWD", "OLDPWD",
                           "GST_DEBUG", "K2K_PANESTREAM_HELPER", "LIVEKIT_URL", "TOKENIZERS_PARALLELISM", "KEYBOARD"}) {
    EXPECT_FALSE(is_secret_variable(name)) << name;
  }
}

TEST_F(ChildEnvironmentTest, AnX11ToolRunsWithoutTheSecrets) {
  auto dump = run_tool("env", {}, ":42", quelby::testing::eventually_limit);
  ASSERT_TRUE(dump) << dump.error();
  expect_no_secret(*dump, "env");
  EXPECT_NE(dump->find("DISPLAY=:42\n"), std::string::npos);
}

// An X tool that never ends, prints without end or leaves a child holding its output: the read ends
// at its limit, its cap or the tool's end, and what the tool started ends with it.
TEST_F(ChildEnvironmentTest, AnX11ToolsReadIsBoundedAndEndsWhatTheToolStarted) {
  using quelby::testing::Misbehaviour;
  const ScopedEnv path("PATH", root().string() + ":/usr/bin:/bin");
  for (const Misbehaviour how : quelby::testing::every_misbehaviour) {
    SCOPED_TRACE(quelby::testing::misbehaviour_name(how));
    const auto tool = quelby::testing::write_misbehaving_tool(root(), how, "misbehaving-x-tool");
    auto call = quelby::testing::call_within(
        tool, [&] { return run_tool("misbehaving-x-tool", {}, ":42", std::chrono::seconds(2)); });
    EXPECT_TRUE(call.returned_in_time) << "the read waited past its limit";
    EXPECT_TRUE(quelby::testing::leftover_ended(tool)) << "what the tool started outlived the read";
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      ASSERT_TRUE(call.result) << call.result.error();
      EXPECT_EQ(*call.result, quelby::testing::misbehaving_tool_answer);
    } else if (call.returned_in_time) {
      ASSERT_FALSE(call.result);
      EXPECT_EQ(call.result.error(), how == Misbehaviour::never_ends
                                         ? "misbehaving-x-tool: timed out"
                                         : "misbehaving-x-tool: said more than 1048576 bytes");
    }
  }
}

TEST_F(ChildEnvironmentTest, TheCaptureHelperStartsWithoutTheSecrets) {
  fs::path dump = root() / "helper.env";
  HelperSourceConfig config;
  config.path = env_dump_script(root(), dump);
  config.stage_limit = 60s;
  HelperSource source(config);
  // The script ends without answering, so the start-up fails; its environment is what counts.
  (void)source.spawn();
  expect_no_secret(wait_for_file(dump), "capture helper");
  source.close();
}

TEST_F(ChildEnvironmentTest, TheAccessibilityAdapterStartsWithoutTheSecrets) {
  fs::path dump = root() / "adapter.env";
  auto backend = LineSemanticBackend::start("/bin/sh", env_dump_script(root(), dump).string(), nullptr);
  ASSERT_TRUE(backend) << backend.error();
  expect_no_secret(wait_for_file(dump), "accessibility adapter");
  (*backend)->close();
}

// Starts the program (in `environment`, or this process's) with a helper that dumps what it
// inherited and what the program's own /proc entry shows to a process of its account.
void expect_program_hides_secrets(const std::filesystem::path& dir, std::optional<platform::EnvironmentList> environment,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
  fs::path dump = dir / "program-helper.env";
  fs::path parent = dir / "program.environ";
  // The parent found through the shell's own folder: $PPID is this namespace's id, which /proc may
  // show otherwise.
  const std::string parent_dump =
      "read -r own < /proc/self/stat; set -- $own; tr '\\0' '\\n' < /proc/$4/environ > '" + parent.string() + "'";
  platform::ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = {"--url", "ws://127.0.0.1:9", "--helper", env_dump_script(dir, dump, parent_dump).string()};
  options.stderr_target = platform::StdioTarget::null_device();
  options.environment = std::move(environment);
  auto process = platform::start_process(options);
  ASSERT_TRUE(process);
  expect_no_secret(wait_for_file(dump), "desk-publisher's helper");
  const std::string program_environ = child_read_file(parent);
  EXPECT_NE(program_environ.find("K2K_CHILD_MARK=kept"), std::string::npos) << program_environ;
  for (const auto& [name, value] : values) {
    EXPECT_EQ(program_environ.find(value), std::string::npos) << "the program's environ shows " << name;
  }
  auto status = process->wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->exit_code(), 1);
}

TEST_F(ChildEnvironmentTest, TheProgramStartsItsChildrenWithoutTheSecrets) {
  // The secrets reach the program only in its environment (the token is its only room credential
  // here); the helper it starts dumps what it inherited.
  expect_program_hides_secrets(root(), std::nullopt, secrets);
}

// An environment block may name a variable twice (execve takes any list); the second copy of a
// secret must not stay readable in the program's /proc entry either.
TEST_F(ChildEnvironmentTest, ASecretNamedTwiceLeavesNeitherCopyInTheProgramsEnviron) {
  platform::EnvironmentList environment = platform::current_environment();
  auto values = secrets;
  for (const auto& [name, value] : secrets) {
    environment.emplace_back(name, value + "-second");
    values.emplace_back(name, value + "-second");
  }
  expect_program_hides_secrets(root(), std::move(environment), values);
}

}  // namespace
}  // namespace quelby::publisher

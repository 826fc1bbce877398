// Local voice end to end: the installer against the fake coordinator and host daemon, and the voice
// thread of a running `Quelby Host --cell-supervisor` starting the stand-in bundle on the voice
// ports, which the machine root under test moves to ports of this test program's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/cell/supervisor_for_tests.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/packs/end_to_end/voice_end_to_end_for_tests.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reports whether something accepts a TCP connection on the loopback port at this moment. The
// connection is closed at once without sending anything, so it shows a listener, not a working
// service.
bool port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs the real installer against a fake coordinator and daemon by replacing entries in the shared
// voice services. The supervisor is a separate process that each test starts itself, so it sees
// the files and environment of the test but none of the replaced functions.
class VoiceEndToEndTest : public cell::test_support::StandInCellTest {
 protected:
  void SetUp() override {
    StandInCellTest::SetUp();
    // Copied before any entry is replaced, so that TearDown can put the original functions back.
    saved_ = voice_services();
    config_ = base_config();
    install_runtime("cell-1.0", cell::test_support::kRevisionA, "ready-after-ms 100\n");
    test_support::spit(cells_root() / "runtimes" / "cell-1.0" / "app" / "coordinator" / "voice_setup.py", "#\n");
    prepare(config_);

    // The eligibility answer has to name the same generation as the supervisor's configuration, so
    // it is taken from there rather than written as a number.
    archive_sha256_ = test_support::serve_voice_pack(coordinator_, tool_, config_.generation);
    auto daemon = quelby::testing::PipeDaemon::start({.answer = quelby::testing::http_answer(200, R"({"host_id":"host_1"})")});
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);

    // A reference, so the assignments below change the services the installer uses. Several of the
    // new functions capture this fixture and must not stay in place after it is gone.
    auto& s = voice_services();
    // The free-space precondition is about the owner's disk, not the machine running the tests.
    s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    s.service_url = [this] { return coordinator_.base_url(); };
    s.session_token = [](std::string_view) { return std::optional<std::string>("sess_1"); };
    // Still uses the real download, but checks it with the public key of the tool that signed the
    // pack in this test.
    s.download = [this](std::string_view base, const std::string& token, const fs::path& folder,
                        const ProgressCallback& progress) -> std::expected<DownloadedPack, std::string> {
      return download_pack_telling_local_failures(base, token, voice_pack, std::nullopt, folder,
                                                  tool_.public_key_line(), progress);
    };
    // The earlier function is copied out first and captured by value. Calling through `s` inside
    // the new one would make it call itself without end.
    auto extract = s.extract_archive;
    s.extract_archive = [this, extract](const fs::path& a, const fs::path& d) {
      ++extractions_;
      return extract(a, d);
    };
  }
  void TearDown() override {
    // A test may fail before the supervisor has started, and then there is no process to end.
    // Otherwise it is killed and waited for first, before the daemon and the test's folders go.
    if (supervisor_.pid() > 0) {
      (void)supervisor_.kill(SIGKILL);
      (void)supervisor_.wait_for(quelby::testing::eventually_limit);
    }
    daemon_.reset();
    voice_services() = saved_;
    StandInCellTest::TearDown();
  }

  void start_supervisor() {
    auto process = test_support::start_cell_supervisor_program(cells_root(), root() / "supervisor.out");
    ASSERT_TRUE(process) << process.error();
    supervisor_ = std::move(*process);
  }

  records::CellSupervisorConfig config_;
  quelby::testing::MinisignTool tool_;
  quelby::testing::HttpServer coordinator_;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon_;
  std::string archive_sha256_;
  int extractions_ = 0;
  platform::Process supervisor_;
  VoiceServices saved_;
  // As a member it is in force before SetUp runs and until after TearDown, so the supervisor
  // inherits the moved ports whenever a test starts it.
  test_support::MovedVoicePorts moved_ports_;
};

// Follows one archive through its whole life: a first installation, a second one that must reuse
// the unpacked files, and a removal that must take away both the folder and the listener.
TEST_F(VoiceEndToEndTest, InstallReadyReinstallAndRemove) {
  start_supervisor();
  // The supervisor has to be running before the installation, because the installed services are
  // started by its voice thread. Its output is added to the failure message, since it is a
  // separate program.
  ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "ready"; })) << test_support::slurp(root() / "supervisor.out");

  auto installed = install_voice_runtime(coordinator_.base_url(), "sess_1", true);
  ASSERT_TRUE(installed) << installed.error() << "\n" << test_support::slurp(root() / "supervisor.out");
  EXPECT_TRUE(installed->ready);
  EXPECT_EQ(installed->state, "ready");
  EXPECT_TRUE(port_answers(test_support::test_voice_ports().asr));
  // The runtime folder is named after the archive's SHA-256, which is how the test finds it
  // without asking the installer.
  const fs::path runtime = cells_root() / "voice" / "runtimes" / archive_sha256_;
  const std::string env = test_support::slurp(runtime / "stand-in-env.txt");
  EXPECT_NE(env.find("SystemRoot=C:\\Windows\n"), std::string::npos);
  EXPECT_NE(env.find("QUELBY_VOICE_CONFIG_PATH="), std::string::npos);

  // The same archive again: nothing is unpacked, the services come back.
  auto again = install_voice_runtime(coordinator_.base_url(), "sess_1", true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->ready);
  // The count covers both installations: the first raised it to 1 and the second must leave it
  // there.
  EXPECT_EQ(extractions_, 1);

  auto removed = remove_voice();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->state, "not_installed");
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(port_answers(test_support::test_voice_ports().asr));
}

// SIGKILL cannot be caught, so the supervisor gets no chance to stop the bundle itself. The voice
// services must end all the same.
TEST_F(VoiceEndToEndTest, TheBundleEndsWithTheSupervisor) {
  start_supervisor();
  ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "ready"; }));
  ASSERT_TRUE(install_voice_runtime(coordinator_.base_url(), "sess_1", false));
  const VoicePorts ports = test_support::test_voice_ports();
  ASSERT_TRUE(port_answers(ports.speech));
  (void)supervisor_.kill(SIGKILL);
  (void)supervisor_.wait_for(quelby::testing::eventually_limit);
  // The services may take a moment to go, so the ports are polled. Both must refuse within the
  // same poll for the test to pass.
  EXPECT_TRUE(quelby::testing::eventually(
      [&] { return !port_answers(ports.speech) && !port_answers(ports.asr); }));
}

}  // namespace
}  // namespace quelby::packs

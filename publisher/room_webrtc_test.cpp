// A process that runs peer connections keeps OpenSSL working until it has ended: the media
// library's threads that use it (the DTLS element's) are never joined, and may still be running,
// or only ending, while the process exits.
#include "publisher/room_webrtc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

class PeerProcessExitTest : public quelby::testing::MachineRootTest {};

// The probe's thread has used OpenSSL and goes on after main returned: it uses OpenSSL once more,
// or only ends. Either way the process ends with 0; under the leak checker, a thread's OpenSSL
// state left behind would end it with the checker's code instead.
TEST_F(PeerProcessExitTest, AThreadThatOutlivesMainUsesOpenSslAndEndsWithoutLeavingItsStateBehind) {
  for (const std::string mode : {"use", "end"}) {
    const auto errors = root() / ("probe-" + mode + ".err");
    platform::ProcessOptions probe;
    probe.program = EXIT_PROBE_PATH;
    probe.args = {mode};
    probe.stderr_target = platform::StdioTarget::file(errors);
    auto started = platform::start_process(probe);
    ASSERT_TRUE(started) << started.error().text();
    auto ended = started->wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(ended && *ended) << mode << ": the probe did not end";
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ((**ended).exit_code(), 0) << mode << "\n" << text.str();
  }
}

}  // namespace
}  // namespace quelby::publisher

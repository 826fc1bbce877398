// The built helper on a display where another program has taken every connection the server
// allows: its input and its clipboard say in the helper's log that they are off and why, and the
// commands that need them answer as failed, not as done. (The watch for a person's input ends
// silently, as it always has: the idle time then rests on the display's last-input time alone.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "panestream-helper/helper_program_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/held_display.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"
#include "testing/torn_files.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DisplayRefusalTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!display_.start()) GTEST_SKIP() << "no X display for the test (Xvfb is not installed or would not start)";
  }
  testing::PrivateDisplay display_;
};

TEST_F(DisplayRefusalTest, EveryPartRefusedAConnectionSaysSoAndNothingCountsAsDone) {
  testing::ConnectionsTaker other_program(display_.name());
  ASSERT_TRUE(other_program.take_all()) << "the display took " << other_program.taken()
                                        << " connections and refused none";
  const fs::path log = root() / "helper-log.txt";
  HelperProgram helper(log);
  // The idle question opens the input connection and starts the watch for a person's input.
  const json idle = json::parse(helper.ask(R"({"cmd":"person_idle"})"));
  EXPECT_EQ(idle["type"], "person_idle") << idle.dump();
  const json read = json::parse(helper.ask(R"({"cmd":"clipboard_read","request_id":"r1"})"));
  EXPECT_EQ(read["type"], "clipboard_result") << read.dump();
  EXPECT_EQ(read["ok"], false) << read.dump();
  const json set = json::parse(helper.ask(R"({"cmd":"clipboard_set","request_id":"s1","text":"x"})"));
  EXPECT_EQ(set["ok"], false) << set.dump();
  const std::string no_connection =
      " is off: the X display gave the helper no connection of its own (it refused one, as when another program "
      "holds every connection the display allows";
  std::string said;
  const std::vector<std::string> parts = {"sending input", "the clipboard"};
  (void)quelby::testing::eventually([&] {
    said = quelby::testing::bytes_of(log);
    for (const auto& part : parts)
      if (said.find("panestream-helper: " + part + no_connection) == std::string::npos) return false;
    return true;
  });
  for (const auto& part : parts)
    EXPECT_NE(said.find("panestream-helper: " + part + no_connection), std::string::npos) << part << ":\n" << said;
  EXPECT_EQ(said.find("the watch for a person's input"), std::string::npos) << said;
}

}  // namespace
}  // namespace quelby::panestream

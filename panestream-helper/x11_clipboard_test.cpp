// The built helper's clipboard thread on a private X server, against xclip as the other program:
// round trips both ways, the marks, every read reason, change notices and a stalled owner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "panestream-helper/helper_program_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class X11ClipboardTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(display_.start());
  }
  void TearDown() override {
    for (auto& owner : owners_) {
      owner.kill();
      (void)owner.wait_for(quelby::testing::eventually_limit);
    }
    MachineRootTest::TearDown();
  }

  // xclip owning the clipboard with `bytes` under `target`, in the foreground, until it loses it.
  platform::Process& own_with_xclip(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    // The previous owner goes first and the clipboard is seen without one, so that the wait below
    // cannot mistake the previous owner's offer of the same target for the new owner's.
    for (auto& owner : owners_) {
      owner.kill();
      (void)owner.wait_for(quelby::testing::eventually_limit);
    }
    // A killed owner's offer is gone once the clipboard is empty, or the helper's own again.
    const auto killed_owner_gone = [&] {
      const std::string targets =
          run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).value_or("");
      return targets.empty() || targets.find("com.quelby.remote-clipboard") != std::string::npos;
    };
    quelby::testing::eventually(killed_owner_gone);
    const fs::path file = root() / ("owner" + std::to_string(owners_.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    platform::ProcessOptions options;
    options.program = "/usr/bin/xclip";
    options.args = {"-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.has_value());
    owners_.push_back(std::move(*started));
    // Until it really owns the clipboard. The helper may be the previous owner and offer the same
    // target; it alone marks its offer, so the new owner's is the one without the mark. Bounded
    // generously for a loaded machine, where starting the tool can take seconds.
    const auto owned_by_the_tool = [&] {
      const std::string targets =
          run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).value_or("");
      return targets.find(target) != std::string::npos && targets.find("com.quelby.remote-clipboard") == std::string::npos;
    };
    EXPECT_TRUE(quelby::testing::eventually(owned_by_the_tool)) << "xclip never took the clipboard";
    return owners_.back();
  }

  json ask(HelperProgram& helper, const json& command) { return json::parse(helper.ask(command.dump())); }

  testing::PrivateDisplay display_;
  std::vector<platform::Process> owners_;
};

TEST_F(X11ClipboardTest, TextGoesBothWaysWithTheHelpersMarks) {
  HelperProgram helper;
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"request_id", "r0"}}),
            (json{{"type", "clipboard_result"}, {"request_id", "r0"}, {"ok", false}, {"reason", "empty"}}));
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_set"}, {"request_id", 7}, {"text", "from a viewer é"}}),
            (json{{"type", "clipboard_result"}, {"request_id", "7"}, {"ok", true}}));
  EXPECT_EQ(run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).value_or(""), "from a viewer é");
  const std::string targets = run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).value_or("");
  EXPECT_NE(targets.find("com.quelby.remote-clipboard"), std::string::npos) << targets;
  EXPECT_NE(targets.find("ExcludeClipboardContentFromMonitorProcessing"), std::string::npos) << targets;
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}})["reason"], "from_viewer");

  own_with_xclip("owner text\nline two");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"request_id", std::string(70, 'i')}}),
            (json{{"type", "clipboard_result"}, {"request_id", std::string(64, 'i')}, {"ok", true},
                  {"text", "owner text\nline two"}}));
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"max_bytes", 0}})["reason"], "too_large");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"max_bytes", 5.9}})["reason"], "too_large");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"max_bytes", 100000}})["ok"], true);
  own_with_xclip(std::string(8193, 'x'));
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}})["reason"], "too_large");
  own_with_xclip(std::string("ab\0cd", 5));
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}})["text"], "ab");
  own_with_xclip("\x89PNG", "image/png");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}})["reason"], "not_text");
  own_with_xclip("0", "ExcludeClipboardContentFromMonitorProcessing");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}})["reason"], "secret");

  for (const json& text : {json(""), json(std::string(8193, 'y')), json(std::string("a\0b", 3)), json(5)})
    EXPECT_EQ(ask(helper, {{"cmd", "clipboard_set"}, {"text", text}})["reason"], "invalid");
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_set"}, {"text", std::string(8192, 'z')}})["ok"], true);
  EXPECT_EQ(run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).value_or("").size(), 8192u);
}

TEST_F(X11ClipboardTest, OneNoticePerForeignChangeAndNoneForOwnSets) {
  HelperProgram helper;
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_watch"}, {"on", true}})["ok"], true);
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_set"}, {"text", "mine"}})["ok"], true);
  EXPECT_FALSE(helper.reader().next(700ms).has_value());
  own_with_xclip("theirs");
  // The notice comes once the helper has seen the server's news of the new owner: bounded
  // generously, a loaded machine may be slow to tell it.
  auto notice = helper.reader().next(quelby::testing::eventually_limit);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->line, R"({"type":"clipboard_changed"})");
  EXPECT_FALSE(helper.reader().next(700ms).has_value());
  // Watch off: no notice any more.
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_watch"}})["ok"], true);
  own_with_xclip("again");
  EXPECT_FALSE(helper.reader().next(700ms).has_value());
}

TEST_F(X11ClipboardTest, AStalledOwnerGivesOneTimeoutAndTheNextRequestRuns) {
  HelperProgram helper;
  platform::Process& owner = own_with_xclip("stalled");
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_read"}, {"request_id", "slow"}}),
            (json{{"type", "clipboard_result"}, {"request_id", "slow"}, {"ok", false}, {"reason", "timeout"}}));
  EXPECT_EQ(ask(helper, {{"cmd", "clipboard_set"}, {"request_id", "next"}, {"text", "after"}}),
            (json{{"type", "clipboard_result"}, {"request_id", "next"}, {"ok", true}}));
  EXPECT_FALSE(helper.reader().next(1s).has_value());
  ::kill(owner.pid(), SIGCONT);
}

}  // namespace
}  // namespace quelby::panestream

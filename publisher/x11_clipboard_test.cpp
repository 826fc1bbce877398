#include "publisher/x11_clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/process.hpp"
#include "publisher/x11_tools.hpp"
#include "testing/private_display.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no Xvfb";
    name_ = std::getenv("DISPLAY");
  }
  void TearDown() override {
    for (auto& p : owners_) {
      (void)p.kill();
      (void)p.wait();
    }
  }
  // xclip keeps owning the clipboard with `text` offered as `target`.
  void offer(const std::string& text, const std::string& target = "UTF8_STRING") {
    // One owner at a time, so that the wait below sees the new one.
    for (auto& p : owners_) {
      (void)p.kill();
      (void)p.wait();
    }
    owners_.clear();
    auto options = tool_options("xclip", {"-selection", "clipboard", "-t", target, "-i"}, name_);
    ASSERT_TRUE(options);
    options->stdin_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(*options);
    ASSERT_TRUE(started);
    ASSERT_EQ(::write(started->stdin_pipe(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    started->close_stdin();
    owners_.push_back(std::move(*started));
    // The new xclip owns the selection once it hands out this text.
    for (int i = 0; i < 100; ++i) {
      auto out = run_tool("xclip", {"-selection", "clipboard", "-t", target, "-o"}, name_);
      if (out && *out == text) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string clipboard_text() {
    auto out = run_tool("xclip", {"-selection", "clipboard", "-o"}, name_);
    return out ? *out : "<" + out.error() + ">";
  }

  quelby::testing::PrivateDisplay display_;
  std::string name_;
  std::vector<platform::Process> owners_;
};

TEST_F(X11ClipboardTest, ReadsTextAndRefusesWhatIsNotPlainText) {
  X11Clipboard clipboard(name_);
  EXPECT_EQ(clipboard.read("clipboard", 2s).error(), "empty");
  EXPECT_EQ(clipboard.read("secondary", 2s).error(), "unsupported");
  offer("héllo");
  EXPECT_EQ(clipboard.read("clipboard", 2s).value_or("?"), "héllo");
  offer(std::string(8192, 'a'));
  EXPECT_EQ(clipboard.read("clipboard", 2s).value_or("?").size(), 8192u);
  offer(std::string(8193, 'a'));
  EXPECT_EQ(clipboard.read("clipboard", 2s).error(), "too_large");
  offer("hunter2", "x-kde-passwordManagerHint");
  EXPECT_EQ(clipboard.read("clipboard", 2s).error(), "secret");
  offer("<b>x</b>", "text/html");
  EXPECT_EQ(clipboard.read("clipboard", 2s).error(), "not_text");
}

TEST_F(X11ClipboardTest, SetsWatchesAndIgnoresItsOwnChanges) {
  X11Clipboard clipboard(name_);
  EXPECT_EQ(clipboard.set("", 2s).error(), "invalid");
  ASSERT_TRUE(clipboard.probe());
  std::atomic<int> changes{0};
  ASSERT_TRUE(clipboard.set_watch(true, [&] { ++changes; }, 2s));
  ASSERT_TRUE(clipboard.set("first", 2s));
  ASSERT_TRUE(clipboard.set("second", 2s));
  EXPECT_EQ(clipboard_text(), "second");
  EXPECT_EQ(clipboard.read("clipboard", 2s).value_or("?"), "second");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes.load(), 0);
  offer("from elsewhere");
  for (int i = 0; i < 50 && changes.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(changes.load(), 1);
  ASSERT_TRUE(clipboard.set_watch(false, {}, 2s));
  clipboard.close();
}

TEST_F(X11ClipboardTest, PasteServesTheTextToTheFirstTaker) {
  EXPECT_EQ(X11Clipboard::paste(name_, "", [] { return std::expected<void, std::string>(); }, 1s).error(),
            "invalid paste");
  std::string taken;
  std::thread reader;
  auto pasted = X11Clipboard::paste(
      name_, "pasted text",
      [&]() -> std::expected<void, std::string> {
        reader = std::thread([&] { taken = clipboard_text(); });
        return {};
      },
      5s);
  reader.join();
  EXPECT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(taken, "pasted text");
  // Nobody asks: the paste gives up at its limit and leaves no owner behind.
  auto idle = X11Clipboard::paste(name_, "unused", [] { return std::expected<void, std::string>(); }, 300ms);
  EXPECT_EQ(idle.error(), "timeout");
  std::this_thread::sleep_for(100ms);
  X11Clipboard clipboard(name_);
  EXPECT_EQ(clipboard.read("clipboard", 2s).error(), "empty");
}

}  // namespace
}  // namespace quelby::publisher

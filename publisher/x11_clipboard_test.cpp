#include "publisher/x11_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "publisher/x11_dial.hpp"
#include "publisher/x11_tools.hpp"
#include "publisher/xclip_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/other_account.hpp"
#include "testing/private_display.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

// What the clipboard waits for here is another program's answer (xclip's, the owner or the
// taker), which a loaded machine gives late: each wait is bounded generously, so only a failing
// test waits it out. The limits a test checks as limits are met by an answer that never comes.
constexpr auto answer_limit = 60s;
// The clipboard's own bounds on a handshake, the look for XFixes and a watch's setup are seconds;
// a loaded machine's X server may answer later while nothing is wrong.
const X11ClipboardLimits wide_limits{answer_limit, answer_limit, answer_limit};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "no Xvfb";
    name_ = std::getenv("DISPLAY");
    xclip_.emplace(name_);
  }
  void offer(const std::string& text, const std::string& target = "UTF8_STRING") { xclip_->offer(text, target); }
  std::string clipboard_text() { return xclip_->text(); }

  quelby::testing::PrivateDisplay display_;
  std::string name_;
  std::optional<testing::XclipOwner> xclip_;
};

TEST_F(X11ClipboardTest, ReadsTextAndRefusesWhatIsNotPlainText) {
  X11Clipboard clipboard(name_, wide_limits);
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).error(), "empty");
  EXPECT_EQ(clipboard.read("secondary", answer_limit).error(), "unsupported");
  offer("héllo");
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).value_or("?"), "héllo");
  offer(std::string(8192, 'a'));
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).value_or("?").size(), 8192u);
  offer(std::string(8193, 'a'));
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).error(), "too_large");
  offer("hunter2", "x-kde-passwordManagerHint");
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).error(), "secret");
  offer("<b>x</b>", "text/html");
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).error(), "not_text");
}

TEST_F(X11ClipboardTest, SetsWatchesAndIgnoresItsOwnChanges) {
  X11Clipboard clipboard(name_, wide_limits);
  EXPECT_EQ(clipboard.set("", answer_limit).error(), "invalid");
  ASSERT_TRUE(clipboard.probe());
  std::atomic<int> changes{0};
  ASSERT_TRUE(clipboard.set_watch(true, [&] { ++changes; }, answer_limit));
  ASSERT_TRUE(clipboard.set("first", answer_limit));
  ASSERT_TRUE(clipboard.set("second", answer_limit));
  EXPECT_EQ(clipboard_text(), "second");
  EXPECT_EQ(clipboard.read("clipboard", answer_limit).value_or("?"), "second");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes.load(), 0);
  offer("from elsewhere");
  quelby::testing::eventually([&] { return changes.load() != 0; });
  EXPECT_EQ(changes.load(), 1);
  ASSERT_TRUE(clipboard.set_watch(false, {}, answer_limit));
  clipboard.close();
}

TEST_F(X11ClipboardTest, PasteServesTheTextToTheFirstTaker) {
  EXPECT_EQ(X11Clipboard::paste(name_, "", [] { return std::expected<void, std::string>(); }, 60s).error(),
            "invalid paste");
  std::string taken;
  std::thread reader;
  auto pasted = X11Clipboard::paste(
      name_, "pasted text",
      [&]() -> std::expected<void, std::string> {
        reader = std::thread([&] { taken = clipboard_text(); });
        return {};
      },
      answer_limit, wide_limits);
  reader.join();
  EXPECT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(taken, "pasted text");
  // Nobody asks: the paste gives up at its limit and leaves no owner behind.
  auto idle = X11Clipboard::paste(name_, "unused", [] { return std::expected<void, std::string>(); }, 300ms);
  EXPECT_EQ(idle.error(), "timeout");
  // The server lets go of a closed client's selections once it has read the close, which a loaded
  // machine may do after the next client's question: a question the gone owner never answers is
  // asked again.
  X11Clipboard clipboard(name_, wide_limits);
  std::string answer;
  EXPECT_TRUE(quelby::testing::eventually([&] {
    auto read = clipboard.read("clipboard", 1s);
    answer = read ? "text: " + *read : read.error();
    return answer != "timeout";
  })) << "the paste's owner never went";
  EXPECT_EQ(answer, "empty");
}

}  // namespace
}  // namespace quelby::publisher

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <cstring>

#include <filesystem>
#include <sstream>

#include "publisher/x11_dial.hpp"

namespace quelby::publisher {
namespace {

TEST(X11Dial, DisplayStrings) {
  struct Case {
    const char* display;
    const char* network;
    const char* address;
    const char* host;
    const char* number;
  };
  const Case cases[] = {
      {":0", "unix", "/tmp/.X11-unix/X0", "", "0"},
      {":12.1", "unix", "/tmp/.X11-unix/X12", "", "12"},
      {"unix:3", "unix", "/tmp/.X11-unix/X3", "unix", "3"},
      {"localhost:10.0", "tcp", "localhost:6010", "localhost", "10"},
      {"inet6/::1:2", "inet6", "::1:6002", "::1", "2"},
      {"/tmp/launch/org.x:0", "unix", "/tmp/launch/org.x:0", "", "0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_x11_display(c.display);
    ASSERT_TRUE(parsed) << c.display;
    EXPECT_EQ((std::vector<std::string>{parsed->network, parsed->address, parsed->host, parsed->number}),
              (std::vector<std::string>{c.network, c.address, c.host, c.number}))
        << c.display;
  }
  for (const char* bad : {"nocolon", "host:", ":x", ":1.y", ":-1"}) {
    EXPECT_EQ(parse_x11_display(bad).error(), std::string("bad display string: ") + bad);
  }
}

std::string record(std::uint16_t family, const std::string& address, const std::string& number,
                   const std::string& name, const std::string& data) {
  std::string out;
  auto put16 = [&](std::size_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  };
  put16(family);
  for (const auto* field : {&address, &number, &name, &data}) {
    put16(field->size());
    out += *field;
  }
  return out;
}

TEST(X11Dial, CookieLookup) {
  const std::string cookie(16, '\x5a');
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "5a";
  auto find = [](const std::string& bytes, const std::string& host, const std::string& number) {
    std::istringstream in(bytes);
    return find_x11_cookie(in, host, number);
  };
  std::string other_host = record(256, "elsewhere", "0", "MIT-MAGIC-COOKIE-1", std::string(16, 'x'));
  EXPECT_EQ(find(other_host + record(256, "box", "7", "MIT-MAGIC-COOKIE-1", cookie), "box", "7"), expected);
  EXPECT_EQ(find(record(65535, "", "", "MIT-MAGIC-COOKIE-1", cookie), "box", "3"), expected);
  EXPECT_EQ(find(record(256, "box", "7", "XDM-AUTHORIZATION-1", cookie) +
                     record(256, "box", "7", "MIT-MAGIC-COOKIE-1", cookie),
                 "box", "7"),
            "");  // the first matching record decides
  EXPECT_EQ(find(record(256, "box", "8", "MIT-MAGIC-COOKIE-1", cookie), "box", "7"), "");
  EXPECT_EQ(find(record(256, "box", "7", "MIT-MAGIC-COOKIE-1", "short"), "box", "7"), "");
  std::string damaged = record(256, "box", "7", "MIT-MAGIC-COOKIE-1", cookie);
  damaged[2] = 0x10;  // an address length over 1024
  EXPECT_EQ(find(damaged, "box", "7"), "");
}

TEST(X11Dial, ConnectsToXvfbAndGivesUpOnASilentServer) {
  quelby::testing::PrivateDisplay display;
  if (!display.start()) GTEST_SKIP() << "no Xvfb";
  auto conn = dial_x11(std::getenv("DISPLAY"), std::chrono::steady_clock::now() + quelby::testing::eventually_limit);
  ASSERT_TRUE(conn) << conn.error();
  xcb_disconnect(*conn);

  // A socket that accepts and never answers the handshake.
  char dir_template[] = "/tmp/x11-dial-test-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  const std::string path = (dir / "silent:0").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The server never answers: the dial's answer is its deadline's.
  auto silent = dial_x11(dir.string() + "/silent:0", std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(silent.error(), "timeout");
  X11Clipboard clipboard(dir.string() + "/silent:0");
  EXPECT_EQ(clipboard.read("clipboard", std::chrono::milliseconds(300)).error(), "timeout");
  ::close(listener);
  std::filesystem::remove_all(dir);
}

// A display socket another account made in a shared folder while no X server held the display is
// sent nothing: not the handshake, not this account's cookie.
TEST(X11Dial, ASocketOfAnotherAccountIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  char dir_template[] = "/tmp/x11-dial-test-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  ::chmod(dir.c_str(), 01777);
  const std::string path = (dir / "taken:0").string();
  auto other = quelby::testing::UnixListenerAs::start(quelby::testing::other_account_uid, path);
  ASSERT_TRUE(other);
  // The suite's long deadline: the refusal is what is checked, and a loaded machine's slow look at
  // the socket's owner is not to run it out into a timeout.
  auto refused = dial_x11(path, quelby::testing::eventually_deadline());
  EXPECT_FALSE(other->received_anything()) << "the dial sent the other account's socket its handshake";
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the X display's socket belongs to another account");
}

}  // namespace
}  // namespace quelby::publisher

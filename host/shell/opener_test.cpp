#include "host/shell/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <fstream>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;

class OpenerTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    record_ = root() / "opened.txt";
    // A stand-in for the desktop's handler that records what it was given.
    std::ofstream script(bin_ / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << record_.string() << "'\n";
    script.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  // What the handler recorded once it has written a whole line: the shell makes the file before
  // printf writes into it.
  std::string recorded() {
    auto read = [&] {
      std::ifstream in(record_);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string text;
    (void)quelby::testing::eventually(
        [&] {
          text = read();
          return text.ends_with('\n');
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(10));
    return text;
  }

  fs::path bin_, record_;
  std::optional<quelby::testing::ScopedEnv> path_;
};

TEST_F(OpenerTest, HandsAllowedUrlAsOneArgument) {
  const auto table = manifest::build_command_access_table();
  ASSERT_TRUE(open_url_with_system(table, "https://quelby.example/a%20b;rm%20-rf%20/"));
  EXPECT_EQ(recorded(), "1:https://quelby.example/a%20b;rm%20-rf%20/\n");
}

// The handler runs as the owner with the address: one that another account owns, or that lies in
// a folder another account may write to, is passed over, and so is the working folder that an
// empty entry of the search path names.
TEST_F(OpenerTest, AHandlerAnotherAccountControlsIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another account";
  const fs::path theirs = root() / "theirs-bin";
  fs::create_directories(theirs);
  const fs::path planted = root() / "planted.txt";
  {
    std::ofstream script(theirs / "xdg-open");
    script << "#!/bin/sh\necho planted > '" << planted.string() << "'\n";
  }
  fs::permissions(theirs / "xdg-open", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(::chown((theirs / "xdg-open").c_str(), 65534, 65534), 0);
  path_.reset();
  path_.emplace("PATH", theirs.string() + ":" + bin_.string() + ":/usr/bin:/bin");
  const auto table = manifest::build_command_access_table();
  ASSERT_TRUE(open_url_with_system(table, "https://quelby.example/"));
  EXPECT_EQ(recorded(), "1:https://quelby.example/\n");
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(OpenerTest, OnlyCheckedAddressesWrittenAnewReachTheHandler) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"https://Quelby.Example/%7Eowner/", "https://quelby.example/~owner/"},
      {"http://127.0.0.1:8080/room", "http://127.0.0.1:8080/room"},
      {"http://localhost/x", "http://localhost/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"mailto:help@quelby.example?subject=Hi", "mailto:help@quelby.example?subject=Hi"},
      {"tel:+1-555-0100", "tel:+1-555-0100"},
      {"http://attacker.example/phish", std::nullopt},
      {"http://127.0.0.1.attacker.example/", std::nullopt},
      {"https://attacker.example/c\n/etc/shadow", std::nullopt},
      {"https://attacker.example/c\t", std::nullopt},
      {"https://attacker.example/a b", std::nullopt},
      {"https://owner:pw@attacker.example/", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https://attacker.example/\xC3\xA9", std::nullopt},
      {"mailto:x@y?attach=/root/.ssh/id_rsa", std::nullopt},
      {"mailto:x@y?Attach=%2Froot", std::nullopt},
      {"mailto:a@b?body=x%0Aattach=/etc/passwd", std::nullopt},
      {"https://a.example/%00", std::nullopt},
      {"https://a.example/%7f", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"https://good.example\\@attacker.example/", std::nullopt},
      {"tel:123;phone-context=x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) {
    auto normalized = normalized_opener_url(c.url);
    EXPECT_EQ(normalized.has_value(), c.opened.has_value()) << c.url;
    if (normalized && c.opened) {
      EXPECT_EQ(*normalized, *c.opened) << c.url;
    }
    if (!c.opened) {
      EXPECT_FALSE(open_url_with_system(manifest::build_command_access_table(), c.url)) << c.url;
    }
  }
  // Refused before anything is started.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenerTest, RefusesUrlsOutsideTheScope) {
  const auto table = manifest::build_command_access_table();
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "--help"}) {
    auto result = open_url_with_system(table, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), "Not allowed to open url " + url);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenerTest, HandlerGetsNoDescriptorOfOursAndDefaultSignals) {
  // A descriptor left inheritable, as a careless library would, and the signal state the
  // application log's threads run with.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  std::ofstream script(bin_ / "xdg-open");
  script << "#!/bin/sh\n"
         // Its own folder by /proc/self: $$ is this namespace's id, which /proc may show otherwise.
         << "{ if [ -e /proc/self/fd/" << stray << " ]; then echo inherited; else echo closed; fi\n"
         // Read with built-ins only: the shell blocks every signal while it waits for a child.
         << "  while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done < /proc/self/status;"
         << " } > '" << record_.string() << ".part'\n"
         << "mv '" << record_.string() << ".part' '" << record_.string() << "'\n";
  script.close();
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);

  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  std::optional<quelby::testing::ScopedSignalHandler> ignored(std::in_place, SIGHUP, SIG_IGN);
  const bool ignoring = ignored->installed();

  const auto table = manifest::build_command_access_table();
  auto opened = open_url_with_system(table, "https://quelby.example/");

  ignored.reset();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(stray);
  ASSERT_TRUE(ignoring);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(recorded(), "closed\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace quelby::shell

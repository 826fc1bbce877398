#include "host/shell/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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

  std::string recorded() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path bin_, record_;
  std::optional<quelby::testing::ScopedEnv> path_;
};

TEST_F(OpenerTest, HandsAllowedUrlAsOneArgument) {
  const auto table = manifest::build_command_access_table();
  ASSERT_TRUE(open_url_with_system(table, "https://quelby.example/a b;rm -rf /"));
  EXPECT_EQ(recorded(), "1:https://quelby.example/a b;rm -rf /\n");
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

}  // namespace
}  // namespace quelby::shell

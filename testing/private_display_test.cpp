#include "testing/private_display.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "testing/machine_root_fixture.hpp"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the X server: reports the number it was asked for on descriptor 9 and makes its
// socket, then counts the SIGTERMs it gets. "late" ends (taking its socket away) only on the
// second one, as the real server does when the first came just before it went to sleep; "deaf"
// never ends on one.
constexpr const char* fake_server = R"(#!/bin/sh
dir=$(dirname "$0")
number=${1#:}
echo $$ > "$dir/pid"
mkdir -p /tmp/.X11-unix
: > /tmp/.X11-unix/X$number
terms=0
on_term() {
  terms=$((terms + 1))
  echo term >> "$dir/signals"
  if [ "$QUELBY_FAKE_X_MODE" = late ] && [ $terms -ge 2 ]; then
    rm -f /tmp/.X11-unix/X$number
    echo ended > "$dir/ended"
    exit 0
  fi
}
trap on_term TERM
echo "$number" >&9
exec 9>&-
while :; do
  sleep 0.1 &
  wait $!
done
)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateDisplayStop, AServerThatMissesOrIgnoresSigtermIsStillEndedAndLeavesNoSocket) {
  struct Case {
    const char* mode;
    bool ends_itself;
  };
  for (const Case& c : {Case{"late", true}, Case{"deaf", false}}) {
    SCOPED_TRACE(c.mode);
    const fs::path dir = make_temp_dir("quelby-fake-x");
    {
      std::ofstream(dir / "Xvfb") << fake_server;
    }
    fs::permissions(dir / "Xvfb", fs::perms::owner_all);
    ScopedEnv path("PATH", dir.string() + ":" + std::getenv("PATH"));
    ScopedEnv mode("QUELBY_FAKE_X_MODE", c.mode);

    auto display = std::make_unique<PrivateDisplay>();
    ASSERT_TRUE(display->start_with("640x480x24", false));
    const std::string number = std::string(std::getenv("DISPLAY")).substr(1);
    const fs::path socket = "/tmp/.X11-unix/X" + number;
    ASSERT_TRUE(fs::exists(socket));
    // The deaf server is killed after a short limit; the late one must not need it.
    const auto limit = c.ends_itself ? 30s : 1s;
    auto stopped = std::async(std::launch::async, [&] { display->stop(limit); });
    const bool ended = stopped.wait_for(40s) == std::future_status::ready;
    if (!ended) {
      // Frees the stop that waits for ever, so that this fails instead of hanging.
      ::kill(std::stoi(read_file(dir / "pid")), SIGKILL);
      stopped.wait();
      ::unlink(socket.c_str());
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(read_file(dir / "signals").size(), std::string("term\nterm\n").size());
    EXPECT_EQ(fs::exists(dir / "ended"), c.ends_itself);
    EXPECT_FALSE(fs::exists(socket));
    display.reset();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace quelby::testing

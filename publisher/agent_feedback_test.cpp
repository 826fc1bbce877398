#include "publisher/agent_feedback.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pipe.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/scoped_umask.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t now = 1'700'000'000'000;

FeedbackTarget window_target() {
  FeedbackTarget target;
  target.sid = "TR_1";
  target.window = 42;
  target.generation = 3;
  target.changed_ms = now - 5'000;
  target.x = 100;
  target.y = 50;
  target.w = 800;
  target.h = 600;
  target.ready = true;
  target.windows = {{42, "", "", 100, 50, 800, 600}, {7, "", "", 0, 0, 1920, 1080}, {9, "", "", 1000, 0, 300, 300}};
  return target;
}

AgentFeedback action(const std::string& event, std::optional<double> x, std::optional<double> y,
                     std::int64_t time_ms = now) {
  AgentFeedback a;
  a.event = event;
  a.x = x;
  a.y = y;
  a.time_ms = time_ms;
  a.screen_width = 1920;
  a.screen_height = 1080;
  return a;
}

TEST(AgentFeedback, PayloadsForWindowsAndDisplays) {
  auto centre = json::parse(*feedback_payload(action("click", 500, 350), window_target(), now));
  EXPECT_EQ(centre, (json{{"type", "agent_feedback"}, {"event", "click"}, {"window", 42}, {"generation", 3},
                          {"track_sid", "TR_1"}, {"expires_at_ms", now + 1200}, {"origin", "agent"}, {"nx", 0.5},
                          {"ny", 0.5}}));
  struct Case {
    AgentFeedback a;
    bool relayed;
  } timing[] = {{action("move", 500, 350, now - 1001), false},
                {action("move", 500, 350, now - 1000), true},
                {action("move", 500, 350, now + 251), false},
                {action("scroll", 500, 350), false},
                {action("click", 500, 350, now - 6000), false}};  // before the last capture change
  for (const auto& c : timing) {
    EXPECT_EQ(feedback_payload(c.a, window_target(), now).has_value(), c.relayed) << c.a.event << " " << c.a.time_ms;
  }
  // Outside the captured window: a hint naming the smallest window under the point.
  auto outside = json::parse(*feedback_payload(action("click", 1100, 100), window_target(), now));
  EXPECT_FALSE(outside.contains("nx"));
  EXPECT_EQ(outside["hint"], (json{{"window", 9}, {"expires_at_ms", now + 10'000}}));
  // With the display captured the same point is placed on the display, and outside it nothing.
  auto display = window_target();
  display.window = 0;
  auto on_display = json::parse(*feedback_payload(action("click", 960, 540), display, now));
  EXPECT_EQ(on_display["nx"], 0.5);
  EXPECT_FALSE(feedback_payload(action("click", 2000, 100), display, now));
  auto unready = display;
  unready.ready = false;
  EXPECT_FALSE(feedback_payload(action("click", 960, 540), unready, now));
  auto step = json::parse(*feedback_payload(action("browser_step", std::nullopt, std::nullopt), display, now));
  EXPECT_FALSE(step.contains("nx"));
  EXPECT_FALSE(step.contains("hint"));
}

TEST(AgentFeedback, TypingHappensWhereTheLastPointWas) {
  FeedbackPoint point;
  auto click = action("click", 10, 20);
  click.display_id = "1";
  point.fill(click);
  auto typed = point.fill(action("type", std::nullopt, std::nullopt, now + 5));
  EXPECT_EQ(typed.x, 10);
  EXPECT_EQ(typed.y, 20);
  EXPECT_EQ(typed.display_id, "1");
  EXPECT_EQ(typed.time_ms, now + 5);
  auto other = action("key", std::nullopt, std::nullopt);
  other.display_id = "2";
  EXPECT_FALSE(point.fill(other).x);
  EXPECT_FALSE(point.fill(action("browser_step", std::nullopt, std::nullopt)).x);
}

class AgentFeedbackSocket : public quelby::testing::MachineRootTest {
 protected:
  std::filesystem::path folder() { return root() / "state"; }
  static void send_datagram(const std::filesystem::path& path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

TEST_F(AgentFeedbackSocket, DatagramsBecomeFeedbackAndASecondPublisherStaysOff) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> published;
  std::vector<std::string> asked;
  AgentFeedbackHooks hooks;
  hooks.target = [&](const std::string& display_id) {
    std::lock_guard lock(mu);
    asked.push_back(display_id);
    return window_target();
  };
  hooks.publish = [&](const std::string& payload) {
    std::lock_guard lock(mu);
    published.push_back(json::parse(payload));
    cv.notify_all();
  };
  hooks.now_ms = [] { return now; };
  auto stop = start_agent_feedback(folder(), hooks);
  auto path = folder() / "computer-feedback.sock";
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A second publisher finds the socket answering and leaves it alone.
  AgentFeedbackHooks second;
  second.publish = [](const std::string&) { ADD_FAILURE() << "the second publisher relayed feedback"; };
  auto stop_second = start_agent_feedback(folder(), second);
  stop_second();
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);

  send_datagram(path, "not json");
  send_datagram(path, json{{"type", "computer"}, {"event", "click"}, {"x", 500}, {"y", 350}, {"time_ms", now},
                           {"display_id", "1"}}
                          .dump());
  send_datagram(path, json{{"event", "type"}, {"time_ms", now}}.dump());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return published.size() >= 2; }));
    EXPECT_EQ(published[0]["nx"], 0.5);
    EXPECT_EQ(published[1]["event"], "type");
    EXPECT_EQ(published[1]["nx"], 0.5);
    EXPECT_EQ(asked, (std::vector<std::string>{"1", "1"}));
  }
  stop();
  EXPECT_NE(::lstat(path.c_str(), &info), 0);
}

TEST_F(AgentFeedbackSocket, StaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  std::filesystem::create_directories(folder());
  auto path = folder() / "computer-feedback.sock";
  {
    // A socket left behind by a publisher that ended without cleaning up.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto stop = start_agent_feedback(folder(), {});
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  stop();

  std::ofstream(path) << "keep me";
  auto stop_again = start_agent_feedback(folder(), {});
  stop_again();
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

// Publishers started by a test, each telling which of them relayed a datagram.
class Publishers {
 public:
  std::function<void()> start(const std::filesystem::path& folder, int id) {
    AgentFeedbackHooks hooks;
    hooks.target = [](const std::string&) { return window_target(); };
    hooks.publish = [this, id](const std::string&) {
      std::lock_guard lock(mu_);
      ++relayed_[id];
      cv_.notify_all();
    };
    hooks.now_ms = [] { return now; };
    return start_agent_feedback(folder, std::move(hooks));
  }
  // Which publisher relayed the next datagram sent to `path`, once one did; none when the datagram
  // found nobody at the name.
  std::optional<int> relayer_of_a_datagram_to(const std::filesystem::path& path) {
    std::unique_lock lock(mu_);
    const auto before = relayed_;
    lock.unlock();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const std::string text =
        json{{"event", "click"}, {"x", 500}, {"y", 350}, {"time_ms", now}, {"display_id", "1"}}.dump();
    const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                               sizeof(address)) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!sent) return std::nullopt;
    lock.lock();
    std::optional<int> relayer;
    cv_.wait_for(lock, 60s, [&] {
      for (const auto& [id, count] : relayed_)
        if (count != (before.contains(id) ? before.at(id) : 0)) relayer = id;
      return relayer.has_value();
    });
    return relayer;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> relayed_;
};

// How many of the machine's sockets were bound by `path`, whether a file of theirs stands there
// now or not: one that is bound by a name removed since listens where nobody reaches it.
std::optional<int> sockets_bound_by(const std::filesystem::path& path) {
  int count = 0;
  const bool read = platform::visit_bound_unix_sockets(false, [&](const platform::BoundUnixSocket& socket) {
    if (socket.bound_name == path.string()) ++count;
    return false;
  });
  if (!read) return std::nullopt;
  return count;
}

// Two publishers starting in one folder at the same moment, or one starting while the other
// stops: the probe for a live listener, the removal of a stale name and the bind are one step to
// every other publisher, so whoever is left listening is the one the name reaches, and a stop
// removes only its own socket. Before, the second starter could remove the first one's fresh
// socket and bind its own (or the stopping one removed the new one's), leaving a publisher
// listening on a name nobody reaches.
TEST_F(AgentFeedbackSocket, PublishersStartingAndStoppingTogetherLeaveTheOneListeningWhereTheNameReachesIt) {
  struct Case {
    const char* what;
    bool stale_socket_first;
    bool first_stops_as_second_starts;
    int rounds;
  } cases[] = {
      {"two starting at an empty name", false, false, 300},
      {"two starting at a stale socket", true, false, 300},
      {"one starting as another stops", false, true, 3000},
  };
  const auto path = folder() / "computer-feedback.sock";
  std::filesystem::create_directories(folder());
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  for (const Case& c : cases) {
    int faults = 0;
    std::string first_fault;
    for (int round = 0; round < c.rounds && faults < 3; ++round) {
      Publishers publishers;
      std::function<void()> stops[2];
      if (c.stale_socket_first) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        ::close(fd);
      }
      if (c.first_stops_as_second_starts) {
        stops[0] = publishers.start(folder(), 0);
        ASSERT_EQ(publishers.relayer_of_a_datagram_to(path), std::optional<int>(0)) << c.what;
      }
      std::latch together(2);
      std::thread first([&] {
        together.arrive_and_wait();
        if (c.first_stops_as_second_starts) {
          stops[0]();
          stops[0] = [] {};
        } else {
          stops[0] = publishers.start(folder(), 0);
        }
      });
      std::thread second([&] {
        together.arrive_and_wait();
        stops[1] = publishers.start(folder(), 1);
      });
      first.join();
      second.join();

      // Every socket bound by the name is the one at it: at most one, and a datagram there
      // reaches a publisher exactly when one is bound.
      const auto bound = sockets_bound_by(path);
      if (!bound) GTEST_SKIP() << "the kernel's socket diagnostics cannot be read here";
      const auto relayer = publishers.relayer_of_a_datagram_to(path);
      const bool held = *bound == (relayer ? 1 : 0) &&
                        (c.first_stops_as_second_starts ? relayer != std::optional<int>(0) : relayer.has_value());
      if (held && relayer) {
        // The one left off stops without taking the listening one's name.
        stops[1 - *relayer]();
        if (publishers.relayer_of_a_datagram_to(path) != relayer) {
          ++faults;
          if (first_fault.empty()) first_fault = "the publisher left off removed the listening one's name";
        }
      } else if (!held) {
        ++faults;
        if (first_fault.empty())
          first_fault = std::to_string(*bound) + " sockets bound by the name, a datagram there relayed by " +
                        (relayer ? "publisher " + std::to_string(*relayer) : std::string("none"));
      }
      for (auto& stop : stops) stop();
      struct stat info {};
      ASSERT_NE(::lstat(path.c_str(), &info), 0) << c.what << ": the socket stayed after every publisher stopped";
    }
    EXPECT_EQ(faults, 0) << c.what << ": " << first_fault;
  }
}

// The feedback folder and every folder made on the way to it are the user's alone whatever umask
// the publisher was started with: under umask 000 a folder made on the way was every account's,
// and another account could move the feedback folder away and put one of its own there, which the
// publisher then refuses as not its own, its socket never made. Started in a forked child under
// umask 000; the test process then looks at what it made.
TEST_F(AgentFeedbackSocket, TheFoldersItMakesAreClosedToOthersUnderAnOpenUmask) {
  const std::filesystem::path nested = folder() / "feedback";
  bool listening = false;
  {
    // In this process rather than a forked child's: the media library's threads of earlier tests of
    // the program (its clock's among them, which runs for the rest of the process) would be copied
    // into a child mid-lock.
    const quelby::testing::ScopedUmask open_umask(0);
    auto stop = start_agent_feedback(nested, {});
    struct stat info {};
    listening = ::lstat((nested / "computer-feedback.sock").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    stop();
  }
  ASSERT_TRUE(listening) << "the feedback socket was not made under umask 000";
  for (const auto& made_folder : {folder(), nested}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made_folder.c_str(), &info), 0) << made_folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made_folder;
  }
}

}  // namespace
}  // namespace quelby::publisher

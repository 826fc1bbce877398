#include "host/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/full_backlog_listener.hpp"
#include "testing/lock_objects.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/test_fork.hpp"

namespace quelby::shell {
namespace {

using SingleInstanceTest = quelby::testing::MachineRootTest;
using namespace std::chrono_literals;

// The program's own limits on a hand-over are seconds; on a loaded machine a start forked by a test
// lets itself in, writes and is read later while nothing is wrong. Tests that do not wait for a
// limit's end take the suite's long bound for each.
SingleInstanceLimits wide_limits() {
  const auto wide = quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
  return SingleInstanceLimits{wide, wide, wide};
}

// The start a second process hands over at `socket` reaches the first, whole. The second start is
// forked before the first instance's listener runs and let go once it listens: a child forked
// beside a running thread may find a lock that thread held taken for ever.
void expect_hand_over(const std::filesystem::path& socket, const SingleInstanceLimits& limits = wide_limits()) {
  SCOPED_TRACE(socket.string());
  quelby::testing::HeldChild second([&] {
    auto handed = acquire_single_instance(
        socket, {{"Quelby Host", "--background", "quelbyhost://connect?goal=business"}, "/tmp/w"}, limits);
    return handed && std::holds_alternative<HandedOver>(*handed) ? 0 : 1;
  });
  ASSERT_TRUE(second.forked());
  auto first = acquire_single_instance(socket, {{"Quelby Host"}, "/"}, limits);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SecondStart> received;
  std::get<std::unique_ptr<InstanceGuard>>(*first)->listen([&](SecondStart start) {
    std::lock_guard lock(mutex);
    received = std::move(start);
    changed.notify_all();
  });

  ASSERT_TRUE(second.release());
  EXPECT_EQ(quelby::testing::ended_within(second, "the second start"), 0);

  // The hand-over is acknowledged before the second start ends, so the message is here.
  std::unique_lock lock(mutex);
  changed.wait_for(lock, quelby::testing::eventually_limit, [&] { return received.has_value(); });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"Quelby Host", "--background",
                                                      "quelbyhost://connect?goal=business"}));
  EXPECT_EQ(received->working_folder, "/tmp/w");
}

TEST_F(SingleInstanceTest, SecondProcessHandsItsStartToTheFirst) {
  // Also where the path is too long for a socket address (108 bytes): a deep data folder, as an
  // ordinary account's demo machine root gives.
  for (const auto& socket : {default_instance_socket_path(), root() / std::string(120, 'd') / "single-instance.sock"}) {
    expect_hand_over(socket);
  }
}

// Limits set as far as they go (a caller's "no end") are waits that end when the hand-over is done,
// never sums that wrap into the past and end them at once.
TEST_F(SingleInstanceTest, LimitsSetAsFarAsTheyGoStillHandTheStartOver) {
  constexpr auto far = std::chrono::milliseconds::max();
  expect_hand_over(default_instance_socket_path(), SingleInstanceLimits{far, far, far});
}

// A client of the same account that trickles its message and never closes its side is let go at
// the exchange's limit, so a second start behind it still gets through.
TEST_F(SingleInstanceTest, ASlowClientDoesNotHoldOffTheNextStart) {
  auto socket = default_instance_socket_path();
  // The second start, forked before any thread of this test runs and let go once the slow client
  // trickles: a child forked while other threads run may find a lock one of them held taken for ever.
  quelby::testing::HeldChild second([&] {
    auto handed = acquire_single_instance(socket, {{"Quelby Host", "quelbyhost://open"}, "/w"}, wide_limits());
    return handed && std::holds_alternative<HandedOver>(*handed) ? 0 : 1;
  });
  ASSERT_TRUE(second.forked());
  // The instance gives each exchange seconds, far less than the trickle's minute, and the second
  // start waits behind it as long as a loaded machine may need.
  auto serving = wide_limits();
  serving.serve = 10s;
  auto first = acquire_single_instance(socket, {{"Quelby Host"}, "/"}, serving);
  ASSERT_TRUE(first) << first.error();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondStart> received;
  std::get<std::unique_ptr<InstanceGuard>>(*first)->listen([&](SecondStart start) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(start));
    changed.notify_all();
  });

  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::atomic<bool> done{false};
  // One byte at a time, each well within any per-read limit, for far longer than a start waits.
  std::thread trickle([&] {
    const std::string message = R"({"args":["slow"],"cwd":"/"})";
    for (int i = 0; !done && i < 600; ++i) {
      if (::send(slow, message.data() + (i % message.size()), 1, MSG_NOSIGNAL) != 1) break;
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done.load(); });
    }
  });

  ASSERT_TRUE(second.release());
  const int second_ended = quelby::testing::ended_within(second, "the second start").value_or(-1);

  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  trickle.join();
  ::close(slow);
  EXPECT_EQ(second_ended, 0);
  std::unique_lock lock(mutex);
  changed.wait_for(lock, quelby::testing::eventually_limit, [&] { return !received.empty(); });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"Quelby Host", "quelbyhost://open"}));
}

// A running instance that takes no one in (it holds the lock and listens, and its backlog stays
// full) does not hold a second start for ever: the start says so and ends.
TEST_F(SingleInstanceTest, ARunningInstanceThatTakesNoOneInDoesNotHoldASecondStart) {
  const auto socket = default_instance_socket_path();
  ASSERT_FALSE(platform::create_folders_with_mode(socket.parent_path(), 0700));
  auto held = platform::FileLock::try_acquire(socket.string() + ".lock", platform::LockKind::exclusive);
  ASSERT_TRUE(held) << held.error().text();
  auto jammed = quelby::testing::FullBacklogListener::start(socket.string(), SOCK_STREAM);
  if (!jammed) GTEST_SKIP() << "no listener with a full backlog could be made at " << socket;
  std::expected<InstanceOutcome, std::string> second = std::unexpected(std::string("no answer"));
  EXPECT_TRUE(quelby::testing::returns_while_backlog_full(
      *jammed, [&] { second = acquire_single_instance(socket, {{"Quelby Host", "quelbyhost://open"}, "/"}); }))
      << "the second start waited on the running instance's full backlog";
  ASSERT_FALSE(second) << "a start that no instance took was reported handed over";
  EXPECT_NE(second.error().find("takes no start in"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find(socket.string()), std::string::npos) << second.error();
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndReleasedOnExit) {
  auto socket = default_instance_socket_path();
  {
    auto first = acquire_single_instance(socket, {{"a"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));
  }
  // The first instance is gone; the next start becomes the first again.
  auto again = acquire_single_instance(socket, {{"b"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*again));
}

// The folder of the instance's names is the account's alone whatever the umask: another account
// that may write there could take the names first.
TEST_F(SingleInstanceTest, TheInstanceFolderIsTheAccountsAloneWhateverTheUmask) {
  auto socket = default_instance_socket_path();
  auto first = [&] {
    const quelby::testing::ScopedUmask open_umask(0);
    return acquire_single_instance(socket, {{"a"}, "/"});
  }();
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Another account that got to the names first (holding the lock and listening on the socket) is
// never handed the start and what it carries: the running instance is one of this account.
TEST_F(SingleInstanceTest, AnotherAccountsServerAtTheNameIsNotHandedTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another account";
  auto socket = default_instance_socket_path();
  std::filesystem::create_directories(socket.parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t theirs = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(theirs, 0);
  if (theirs == 0) {
    ::close(ready[0]);
    std::string lock_path = socket.string() + ".lock";
    // Closed to others as this account's own lock would be (root's, whom the lock trusts), so that
    // only the check of who listens stands between the start and that server.
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::fchmod(lock, 0600) != 0 || ::flock(lock, LOCK_EX) != 0) _exit(2);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    ::chmod(socket.c_str(), 0777);
    // The server's credentials are the ones it listens with.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(4);
    if (::listen(listener, 8) != 0) _exit(5);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[4096];
      while (::read(client, buffer, sizeof buffer) > 0) {
      }
      (void)!::write(client, "ok\n", 3);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto second = acquire_single_instance(socket, {{"Quelby Host", "quelbyhost://connect?goal=business"}, "/"});
  quelby::testing::signal_own_child(theirs, SIGKILL);
  ::waitpid(theirs, nullptr, 0);
  ASSERT_FALSE(second && std::holds_alternative<HandedOver>(*second));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another account"), std::string::npos) << second.error();
}

// The lock decides which start is the first, so it is one only this account can hold: what stands at
// its name and is not a plain file of this account closed to every other account and group (one
// that any of them may open, a folder, a FIFO, a link, another account's file) is refused, named in
// the error, left as it is, and the start neither serves nor hands itself to whoever listens.
TEST_F(SingleInstanceTest, TheLockIsTakenOnlyOnAPlainFileOfItsOwnThatNoOneElseMayOpen) {
  int row = 0;
  for (const auto& object : quelby::testing::lock_objects()) {
    SCOPED_TRACE(object.name);
    const auto folder = root() / ("instance-" + std::to_string(row++));
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const auto socket = folder / "single-instance.sock";
    const auto lock = std::filesystem::path(socket.string() + ".lock");
    if (!object.make(lock)) {
      std::cout << "[  SKIPPED ] " << object.name << ": needs root or access lists here\n";
      continue;
    }
    struct stat before {};
    const bool existed = ::lstat(lock.c_str(), &before) == 0;
    auto started = acquire_single_instance(socket, {{"Quelby Host"}, "/"});
    if (object.refusal == 0) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*started));
      continue;
    }
    ASSERT_FALSE(started) << "a lock another could hold was taken";
    EXPECT_NE(started.error().find(lock.string()), std::string::npos) << started.error();
    // A refusal of the lock names it and why, once.
    const auto refusal = object.refusal == platform::file_error::reparse_point_encountered
                             ? platform::reparse_point_error()
                             : platform::refusal_naming(lock, object.why);
    EXPECT_NE(started.error().find(refusal.text()), std::string::npos) << started.error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << "it listens";
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_TRUE(existed && after.st_ino == before.st_ino && after.st_mode == before.st_mode) << "changed";
  }
}

// The folder of the instance's names decides who may take them away: an earlier version's folder
// left open to every account (made under umask 000) is closed before the lock is taken there, so
// another account cannot move the lock file from under the first instance and let a second start
// take a new one beside it; a lock file that account planted there first is the account's, not
// this one's, and goes before the lock is taken; a folder of another account, or in a folder another
// account may write (which could move it aside, lock and all), is never used.
TEST_F(SingleInstanceTest, TheLockStaysInAFolderNoOtherAccountMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  namespace fs = std::filesystem;
  using quelby::testing::other_account_uid;
  // Every folder above the test's root may be searched, as a home folder's parents are.
  quelby::testing::let_every_account_search(root());
  const std::string start_name = "single-instance.sock";

  {  // This account's folder, open to every account.
    const fs::path folder = root() / "open";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path socket = folder / start_name;
    auto first = acquire_single_instance(socket, {{"first"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Tried before the instance listens: the other account's child is forked before that thread runs.
    const std::string lock = socket.string() + ".lock";
    const std::string away = lock + ".away";
    const int moved = quelby::testing::run_as_account(other_account_uid, [&] {
      return ::rename(lock.c_str(), away.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_NE(moved, 0) << "another account moved the first instance's lock away";
    std::get<std::unique_ptr<InstanceGuard>>(*first)->listen([](SecondStart) {});
    auto second = acquire_single_instance(socket, {{"second"}, "/"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second)) << "a second instance beside the first";
  }
  {  // A lock file another account put in this account's open folder before any start.
    const fs::path folder = root() / "planted";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path socket = folder / start_name;
    const std::string lock = socket.string() + ".lock";
    ASSERT_EQ(quelby::testing::run_as_account(other_account_uid, [&] {
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
              }),
              0);
    auto first = acquire_single_instance(socket, {{"first"}, "/"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  {  // This account's folder in one every account may write: the whole folder could be moved aside.
    const fs::path above = root() / "open above";
    fs::create_directories(above / "app");
    ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
    const fs::path socket = above / "app" / start_name;
    auto started = acquire_single_instance(socket, {{"first"}, "/"});
    ASSERT_FALSE(started) << "the lock was taken in a folder another account may move";
    EXPECT_NE(started.error().find(above.string()), std::string::npos) << started.error();
  }
  {  // Another account's folder.
    const fs::path folder = root() / "theirs";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), other_account_uid, other_account_uid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path socket = folder / start_name;
    auto started = acquire_single_instance(socket, {{"first"}, "/"});
    ASSERT_FALSE(started) << "the lock was taken in another account's folder";
    EXPECT_NE(started.error().find(folder.string()), std::string::npos) << started.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket.string() + ".lock"))) << "a lock file was made there";
  }
}

// Starts made at the same moment: one becomes the instance, every other hands its start to it.
TEST_F(SingleInstanceTest, StartsMadeAtOnceGiveOneInstance) {
  const auto socket = default_instance_socket_path();
  constexpr int starts = 12;
  int go[2];
  int told[2];
  int serving[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(serving), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < starts; ++i) {
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(serving[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) _exit(9);
      auto started = acquire_single_instance(socket, {{"start", std::to_string(i)}, "/"}, wide_limits());
      if (!started) _exit(2);
      if (std::holds_alternative<HandedOver>(*started)) {
        (void)!::write(told[1], "h", 1);
        _exit(0);
      }
      std::get<std::unique_ptr<InstanceGuard>>(*started)->listen([](SecondStart) {});
      (void)!::write(told[1], "i", 1);
      // Serves until the test has heard from every start and ends it, however long the starts take.
      (void)!::read(serving[0], &byte, 1);
      _exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(told[1]);
  int instances = 0, handed = 0;
  for (int i = 0; i < starts; ++i) {
    char byte = 0;
    if (::read(told[0], &byte, 1) != 1) break;
    (byte == 'i' ? instances : handed)++;
  }
  for (pid_t child : children) quelby::testing::signal_own_child(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(serving[0]);
  ::close(serving[1]);
  ::close(told[0]);
  EXPECT_EQ(instances, 1);
  EXPECT_EQ(handed, starts - 1);
}

TEST_F(SingleInstanceTest, ASocketNameNoAddressCanHoldIsAClearError) {
  // Even through the folder's descriptor the name itself does not fit.
  auto result = acquire_single_instance(root() / (std::string(100, 'x') + ".sock"), {{"a"}, "/"});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("File name too long"), std::string::npos) << result.error();
}


// A program at the instance's socket that lets the start in and then never reads it nor answers
// (a running instance that hangs once it accepted) holds a second start only for a bounded time,
// and the start is not said handed over; a start too long for the socket's buffer too.
TEST_F(SingleInstanceTest, AListenerThatAcceptsAndNeverReadsHoldsNoSecondStart) {
  const auto socket = default_instance_socket_path();
  ASSERT_FALSE(platform::create_folders_with_mode(socket.parent_path(), 0700));
  auto held = platform::FileLock::try_acquire(socket.string() + ".lock", platform::LockKind::exclusive);
  ASSERT_TRUE(held) << held.error().text();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket.c_str());
  ::unlink(socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread taker;
  auto end_taker = [&] {
    if (stop.exchange(true)) return;
    taker.join();
    for (int fd : accepted) ::close(fd);
  };
  taker = std::thread([&] {
    while (!stop.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted.push_back(fd);  // kept open, never read
      }
    }
  });
  struct Row {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"a short start", {"Quelby Host", "quelbyhost://open"}},
      // Four arguments each within what one argument of a command line may hold.
      {"a start longer than the socket's buffer",
       {"Quelby Host", std::string(120'000, 'a'), std::string(120'000, 'b'), std::string(120'000, 'c'),
        std::string(120'000, 'd')}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Let in at once by the kernel, the start waits for its acknowledgement a second rather than the
    // program's fifteen: the end is what is looked at.
    auto limits = wide_limits();
    limits.hand_over = 1s;
    auto second =
        std::async(std::launch::async, [&] { return acquire_single_instance(socket, {row.args, "/"}, limits); });
    const bool returned = quelby::testing::eventually([&] { return second.wait_for(0ms) == std::future_status::ready; });
    EXPECT_TRUE(returned) << "the second start still waits on a listener that never reads";
    // Closing what was accepted lets a start that still waits go.
    if (!returned) end_taker();
    auto outcome = second.get();
    ASSERT_FALSE(outcome) << "a start no instance read was said handed over";
    if (!returned) break;
  }
  end_taker();
  ::close(listener);
}

}  // namespace
}  // namespace quelby::shell

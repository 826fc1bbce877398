#include "platform/pipe.hpp"
#include "platform/files_for_tests.hpp"
#include "platform/pipe_for_tests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/forked_child.hpp"
#include "testing/refused_diagnostics.hpp"
#include "testing/stacked_mounts.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr auto generous = quelby::testing::eventually_limit;

// A socket bound to `path` that does not listen (yet), as a server has it while it starts; -1 when
// it could not be bound.
int bind_without_listening(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file left behind by a server that died: bound, never listening.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = bind_without_listening(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// This account's pipe folder, where its servers put their sockets.
std::filesystem::path own_folder() {
  auto folder = account_pipe_folder(::geteuid(), /*create=*/true);
  EXPECT_TRUE(folder && *folder);
  return folder && *folder ? **folder : std::filesystem::path("/nonexistent");
}

std::future<OsResult<PipeConnection>> accept_async(PipeServer& server) {
  return std::async(std::launch::async, [&server] { return server.accept(generous); });
}

// A server of `name` with one client connected to it and the connection it accepted.
struct Talk {
  OsResult<PipeServer> server;
  OsResult<PipeConnection> client = std::unexpected(OsError{});
  OsResult<PipeConnection> served = std::unexpected(OsError{});
  bool connected() const { return server && client && served; }
};

Talk talk(const std::string& name) {
  Talk pair{PipeServer::create(name)};
  if (!pair.server) return pair;
  auto accepted = accept_async(*pair.server);
  pair.client = connect_pipe(name, generous);
  pair.served = accepted.get();
  return pair;
}

// The server's accept runs on another thread; wait until it has filled the listen queue.
bool wait_until_busy(const PipeServer& server) {
  return quelby::testing::eventually([&] { return server.all_instances_busy(); }, generous, 1ms);
}

// Whether this process has become `uid` (its groups dropped, gid = uid).
bool become_account(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// A server of `name` that another account runs, in a child that has become `uid`, from `serve` to
// the end of this object's life. The child is forked as the object is made, so make it before the
// test's threads start (a pipe server's, a daemon's): it serves once `serve` lets it go.
struct ServedAs {
  int ready[2] = {-1, -1};
  int held[2] = {-1, -1};
  bool piped = false;
  quelby::testing::HeldChild child;
  bool released = false;
  ServedAs(uid_t uid, const std::string& name)
      : piped(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(held, O_CLOEXEC) == 0), child([this, uid, name] {
          if (!piped) return 91;
          ::close(held[1]);
          if (!become_account(uid)) return 90;
          auto server = PipeServer::create(name);
          char answer = server ? 'y' : 'n';
          [[maybe_unused]] auto written = ::write(ready[1], &answer, 1);
          [[maybe_unused]] auto got = ::read(held[0], &answer, 1);
          ::_exit(0);  // as a server that ends without cleaning up: its socket stays
          return 0;
        }) {
    for (int* end : {&ready[1], &held[0]}) {
      if (*end >= 0) ::close(*end);
      *end = -1;
    }
  }
  // Starts the server; true once it serves.
  bool serve() {
    released = child.release();
    char answer = 0;
    const bool made = released && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    ready[0] = -1;
    return made;
  }
  // Ends the server; true once its process is gone.
  bool end() {
    if (held[1] >= 0) ::close(held[1]);
    held[1] = -1;
    return std::exchange(released, false) && quelby::testing::ended_within(child, "the server's child") == 0;
  }
  ~ServedAs() {
    end();
    if (ready[0] >= 0) ::close(ready[0]);
  }
};

class PipeTest : public quelby::testing::MachineRootTest {};

TEST_F(PipeTest, ClientTellsMissingRefusedAndBusyPipesApart) {
  auto missing = try_connect_pipe(R"(\\.\pipe\nobody-here)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win_error::file_not_found);

  make_stale_socket(own_folder() / "dead-server");
  auto refused = try_connect_pipe(R"(\\.\pipe\dead-server)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win_error::wsa_connection_refused);

  auto server = PipeServer::create("one-instance", {.max_instances = 1});
  ASSERT_TRUE(server) << server.error().text();
  auto first_accept = accept_async(*server);
  auto first = connect_pipe("one-instance", generous);
  ASSERT_TRUE(first) << first.error().text();
  auto served = first_accept.get();
  ASSERT_TRUE(served) << served.error().text();

  // The server now waits for a free instance; until then every client is turned away busy.
  auto second_accept = accept_async(*server);
  ASSERT_TRUE(wait_until_busy(*server));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto busy = try_connect_pipe("one-instance");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, win_error::pipe_busy);
    EXPECT_EQ(busy.error().text(), "All pipe instances are busy. (os error 231)");
  }

  // Freeing the instance lets the next client through, and the server serves it.
  served->close();
  auto second = connect_pipe("one-instance", generous);
  ASSERT_TRUE(second) << second.error().text();
  auto second_served = second_accept.get();
  ASSERT_TRUE(second_served) << second_served.error().text();
  ASSERT_TRUE(second->write_all("hello"));
  second->shutdown_write();
  EXPECT_EQ(second_served->read_to_end().value_or("?"), "hello");
}

TEST_F(PipeTest, ClientsArrivingTogetherGetEveryFreeInstance) {
  // Nothing accepts yet: each free instance still takes one client, and only the next is busy.
  auto server = PipeServer::create("three-instances", {.max_instances = 3});
  ASSERT_TRUE(server) << server.error().text();
  std::vector<PipeConnection> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = try_connect_pipe("three-instances");
    ASSERT_TRUE(client) << "client " << i << ": " << client.error().text();
    clients.push_back(std::move(*client));
  }
  auto fourth = try_connect_pipe("three-instances");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().code, win_error::pipe_busy);

  // The three are served in turn, and while they are, the pipe stays busy.
  std::vector<PipeConnection> served;
  for (int i = 0; i < 3; ++i) {
    auto connection = server->accept(generous);
    ASSERT_TRUE(connection) << connection.error().text();
    served.push_back(std::move(*connection));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].write_all("hello " + std::to_string(i)));
    clients[i].shutdown_write();
  }
  std::set<std::string> heard;
  for (auto& connection : served) heard.insert(connection.read_to_end().value_or("?"));
  EXPECT_EQ(heard, (std::set<std::string>{"hello 0", "hello 1", "hello 2"}));
  auto waiting = accept_async(*server);
  ASSERT_TRUE(wait_until_busy(*server));
  auto late = try_connect_pipe("three-instances");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, win_error::pipe_busy);

  // One instance freed: one client gets it.
  served.pop_back();
  auto next = connect_pipe("three-instances", generous);
  ASSERT_TRUE(next) << next.error().text();
  auto next_served = waiting.get();
  ASSERT_TRUE(next_served) << next_served.error().text();
}

TEST_F(PipeTest, BusyRetryGivesUpAtTheDeadline) {
  auto server = PipeServer::create("held", {.max_instances = 1});
  ASSERT_TRUE(server);
  auto accepted = accept_async(*server);
  auto holder = connect_pipe("held", generous);
  ASSERT_TRUE(holder);
  auto served = accepted.get();
  auto waiting = accept_async(*server);
  ASSERT_TRUE(wait_until_busy(*server));

  auto late = connect_pipe("held", 120ms, 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, win_error::pipe_busy);
  server->stop();
  EXPECT_EQ(waiting.get().error().code, win_error::operation_aborted);
}

TEST_F(PipeTest, OwnerOfTheServerDecidesTheSid) {
  auto local = quelby::testing::PipeDaemon::start({.pipe_name = "served-by-system"});
  ASSERT_TRUE(local) << local.error();
  auto system_pipe = connect_pipe("served-by-system", generous);
  ASSERT_TRUE(system_pipe);
  EXPECT_EQ(handle_owner_sid(*system_pipe).value_or("?"), system_sid);
  EXPECT_EQ(system_pipe->peer_pid().value_or(0), ::getpid());

  auto foreign = quelby::testing::PipeDaemon::start({.pipe_name = "served-by-nobody", .foreign_owner = true});
  ASSERT_TRUE(foreign) << foreign.error();
  auto foreign_pipe = connect_pipe("served-by-nobody", generous);
  ASSERT_TRUE(foreign_pipe);
  auto owner = handle_owner_sid(*foreign_pipe);
  ASSERT_TRUE(owner);
  EXPECT_NE(*owner, system_sid);
  EXPECT_EQ(*owner, sid_for_uid(65534));
  struct stat file {};
  auto socket = account_pipe_socket_path("served-by-nobody", 65534);
  ASSERT_TRUE(socket && *socket);
  ASSERT_EQ(::stat((*socket)->c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, 65534u);
}

TEST_F(PipeTest, ServerTakesOverAStaleNameButNotALiveOne) {
  make_stale_socket(own_folder() / "reused");
  auto first = PipeServer::create(R"(\\.\PIPE\reused)");
  ASSERT_TRUE(first) << first.error().text();
  struct stat file {};
  ASSERT_EQ(::stat(first->socket_path().c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_uid, ::geteuid());

  auto second = PipeServer::create("reused");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, win_error::access_denied);
  // The refusal says which pipe's file is held, and by what.
  EXPECT_EQ(second.error().message, "Access is denied. " + first->socket_path().string() + " is served by a running server");

  // Once the live server is gone the name is free again and clients see it missing.
  first = PipeServer();
  EXPECT_EQ(try_connect_pipe("reused").error().code, win_error::file_not_found);
  EXPECT_TRUE(PipeServer::create("reused"));
}

// The names a process held are removed once it let them go, but only the very socket files it
// held: a file bound at the name since (another server's, gone too) is no name of it, though the
// file system gave it the number the first one freed.
TEST_F(PipeTest, ANameLetGoIsRemovedButAFileBoundAtItSinceIsNot) {
  struct Row {
    const char* name;
    bool bound_again;
    std::size_t removed;
  };
  for (const Row& row : {Row{"let-go", false, 1}, Row{"let-go-then-bound-again", true, 0}}) {
    SCOPED_TRACE(row.name);
    const auto path = own_folder() / row.name;
    int bound = bind_without_listening(path);
    ASSERT_GE(bound, 0);
    std::vector<HeldPipeName> names;
    for (auto& held : pipe_names_held_by(::getpid(), ::geteuid()))
      if (held.name == row.name) names.push_back(held);
    ::close(bound);
    ASSERT_EQ(names.size(), 1u);
    if (row.bound_again) {
      // Removed and bound anew by another server that is gone as well, until the new file has the
      // number the held one had (ext4 gives it at once; other file systems may take turns).
      bool repeated = false;
      for (int round = 0; round < 1000 && !repeated; ++round) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        make_stale_socket(path);
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        repeated = now.st_dev == names[0].device && now.st_ino == names[0].inode;
      }
      if (!repeated) GTEST_SKIP() << "this file system gave the freed number to no new socket file";
    }
    EXPECT_EQ(remove_pipe_names_let_go(names), row.removed);
    struct stat left {};
    EXPECT_EQ(::lstat(path.c_str(), &left) == 0, row.removed == 0);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

TEST_F(PipeTest, ServerLeavesTheNameOfAServerThatHasBoundItButNotYetListens) {
  const auto path = own_folder() / "starting";
  int fd = bind_without_listening(path);
  ASSERT_GE(fd, 0);
  auto second = PipeServer::create("starting");
  struct stat file {};
  EXPECT_EQ(::lstat(path.c_str(), &file), 0);
  ::close(fd);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, win_error::access_denied);
  EXPECT_EQ(second.error().message, "Access is denied. " + path.string() + " is bound by a server that is starting");
}

// Where the path through the held descriptor reaches no file (under a /proc of a PID namespace
// below this process, /proc/self names nobody), the kernel is asked about that very file through its
// table of Unix sockets instead. A starting server's name stays, said as bound by a server that is
// starting (before, the refusal said it could not be told, or, earlier still, the name was removed and
// taken over); a dead server's name is replaced, so that a server started again after a crash starts
// (before, it was refused for good: the name could be cleared by nothing but a hand). 0 when it holds;
// 77 and 78 where the machine gives no such /proc.
struct NameUnderAProcBelow {
  const char* what;
  bool server_starting;
  // The server's socket stays in a network namespace the asker has left, whose table of sockets it
  // cannot see.
  bool server_in_another_network = false;
};

int a_name_where_the_path_through_its_descriptor_reaches_nothing(const std::filesystem::path& path,
                                                                  const NameUnderAProcBelow& row) {
  const pid_t below = quelby::testing::under_a_proc_of_a_namespace_below();
  if (below == 0) return 77;
  const quelby::testing::EndsTheNamespaceBelow ends_the_namespace{below};
  if (below < 0) return 78;
  const int fd = bind_without_listening(path);
  if (fd < 0) return 10;
  if (!row.server_starting) ::close(fd);
  if (row.server_in_another_network && ::unshare(CLONE_NEWNET) != 0) return 79;
  auto second = PipeServer::create(path.filename().string());
  struct stat file {};
  const bool stays = ::lstat(path.c_str(), &file) == 0;
  if (row.server_starting) ::close(fd);
  if (!row.server_starting) {
    if (!second) return 20;
    return try_connect_account_pipe(path.filename().string(), ::geteuid()) ? 0 : 21;
  }
  if (second) return 11;
  if (!stays) return 12;
  return second.error().message.find("is bound by a server that is starting") != std::string::npos ? 0 : 13;
}

TEST_F(PipeTest, ANameWhoseHeldDescriptorNoProcPathReachesIsJudgedByTheKernelsTableOfSockets) {
  const NameUnderAProcBelow rows[] = {
      {"a starting server's name", true},
      {"a dead server's name", false},
      {"a starting server's name, its socket in another network namespace", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto path = own_folder() / "starting";
    const int said = quelby::testing::run_in_forked_child([] { return true; }, [&] {
      return a_name_where_the_path_through_its_descriptor_reaches_nothing(path, row);
    });
    if (said == 77) GTEST_SKIP() << "no mount namespace with a /proc of a PID namespace below can be made here";
    if (said == 78) GTEST_SKIP() << "/proc/self still reads under a /proc of a namespace below this process";
    if (said == 79) GTEST_SKIP() << "no network namespace of its own can be made here";
    EXPECT_EQ(said, 0);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// A server held between its bind and its listen (at the change of its socket's mode, which comes
// between them) keeps its name while a second server starts on it: the second is refused, saying the
// name is bound by a server that is starting, and the first goes on to serve its clients.
TEST_F(PipeTest, AServerHeldBetweenItsBindAndItsListenKeepsItsNameFromASecondServer) {
  const std::string name = "held-while-starting";
  std::optional<OsResult<PipeServer>> second;
  std::optional<OsResult<PipeServer>> first;
  {
    const quelby::testing::FileFaultScope held({.nth = 1, .text = "/" + name, .modes = true, .at_step = [&] {
                                                  second.emplace(PipeServer::create(name));
                                                }});
    first.emplace(PipeServer::create(name));
  }
  ASSERT_TRUE(second.has_value()) << "the first server never reached the step between its bind and its listen";
  ASSERT_FALSE(*second) << "a second server took the name of one between its bind and its listen";
  EXPECT_EQ(second->error().code, win_error::access_denied);
  EXPECT_NE(second->error().message.find("is bound by a server that is starting"), std::string::npos)
      << second->error().text();
  ASSERT_TRUE(*first) << (*first).error().text();
  auto client = try_connect_account_pipe(name, ::geteuid());
  ASSERT_TRUE(client) << client.error().text();
  auto accepted = (**first).accept(generous);
  EXPECT_TRUE(accepted) << (accepted ? std::string() : accepted.error().text());
}

// Whether a name is served is asked of the kernel for that one socket file, which needs none of
// its socket diagnostics: a machine that refuses them tells pipes apart as well. A server between
// its bind and its listen holds its name (its own account's socket).
TEST_F(PipeTest, WithoutTheKernelsDiagnosticsAServedNameIsStillToldFromItsFile) {
  const auto path = own_folder() / "unseen-start";
  int bound = bind_without_listening(path);
  ASSERT_GE(bound, 0);
  make_stale_socket(own_folder() / "unseen-stale");
  auto live = PipeServer::create("unseen-live");
  ASSERT_TRUE(live) << live.error().text();

  const int code = quelby::testing::run_without_socket_diagnostics([&] {
    // A server that has bound the name but not yet listens keeps it, as it would if the kernel told.
    auto second = PipeServer::create("unseen-start");
    struct stat file {};
    if (second || second.error().code != win_error::access_denied || ::lstat(path.c_str(), &file) != 0) return 1;
    if (account_serves_pipe("unseen-live", ::geteuid()) != PipeServed::served || account_serves_pipe("unseen-start", ::geteuid()) != PipeServed::served) return 2;
    if (account_serves_pipe("unseen-stale", ::geteuid()) != PipeServed::not_served) return 3;
    // The stale name is free for a new server.
    if (!PipeServer::create("unseen-stale")) return 4;
    return 0;
  });
  ::close(bound);
  EXPECT_EQ(code, 0);
}

// Who listens on a pipe's socket file, from the kernel's table of listeners (for a socket whose
// mode shuts this process out of the lookup by its file): the server's account, none for a file no
// socket holds or no socket file, and a refusal naming the file when the kernel would not list its
// sockets, since that is no proof that nothing listens.
TEST_F(PipeTest, TheListenerOfASocketFileIsItsAccountOrARefusalThatNamesTheFile) {
  auto live = PipeServer::create("listened-on");
  ASSERT_TRUE(live) << live.error().text();
  make_stale_socket(own_folder() / "listened-once");
  std::ofstream(own_folder() / "no-socket") << "x";
  const struct {
    const char* name;
    std::optional<uid_t> account;
  } rows[] = {{"listened-on", ::geteuid()}, {"listened-once", std::nullopt}, {"no-socket", std::nullopt},
              {"never-made", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = socket_listener_account(own_folder() / row.name);
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_EQ(*listener, row.account);
  }
  const auto path = live->socket_path();
  const int code = quelby::testing::run_without_socket_diagnostics([&] {
    auto listener = socket_listener_account(path);
    if (listener) return 1;
    if (listener.error().code != win_error::access_denied) return 2;
    return listener.error().message ==
                   "Access is denied. " + path.string() + " is not known to be listened on: the kernel would not list "
                   "its listening sockets"
               ? 0
               : 3;
  });
  if (code == 90) GTEST_SKIP() << "the system-call filter that refuses the kernel's socket diagnostics could not be set";
  EXPECT_EQ(code, 0) << "1: answered, 2: not a refusal, 3: the refusal does not name the file";
}

// In a mount namespace of the caller's own: mounts an overlay at base/merged whose lower layer is
// a file system of its own (a tmpfs) and whose upper is base's, and binds a listening socket at
// base/merged/x.control (into `listener`). 0, or 80 where no such overlay can be mounted, 81 where
// no socket could be bound.
int listen_on_an_overlay(const std::filesystem::path& base, int& listener) {
  const std::string options = "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
                              ",workdir=" + (base / "work").string() + ",xino=off";
  if (::mount("tmpfs", (base / "lower").c_str(), "tmpfs", 0, "size=64k") != 0 ||
      ::mount("overlay", (base / "merged").c_str(), "overlay", 0, options.c_str()) != 0)
    return 80;
  const std::filesystem::path path = base / "merged" / "x.control";
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  if (listener < 0 || path.string().size() >= sizeof address.sun_path ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
    return 81;
  return 0;
}

// What a check of a socket on an overlay ended with: the code `check` returned in a forked child in
// a mount namespace of its own (base/lower, upper, work and merged made first), and why the test is
// skipped instead where the machine gives no such namespace or no overlay could be mounted (80).
struct OverlayRun {
  int code = 0;
  std::string skipped;
};
OverlayRun run_on_an_overlay(const std::filesystem::path& base, const std::function<int()>& check) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    return {0, quelby::testing::no_private_mount_namespace};
  for (const char* part : {"lower", "upper", "work", "merged"}) std::filesystem::create_directories(base / part);
  const int code = quelby::testing::run_in_forked_child(quelby::testing::private_mount_namespace, check);
  if (code == 80) return {code, "no overlay over a second file system can be mounted here"};
  return {code, ""};
}

// A socket bound on an overlay whose layers are on different file systems (a read-only image
// under a writable layer, with no inode numbers of its own: xino off) shows stat() a device of the
// overlay's layer, while the kernel's table of listeners names the overlay's own. Its listener is
// found all the same, by what the kernel names; before, nothing was taken for it, so no service
// host there was seen serving where no pidfd may be had.
TEST_F(PipeTest, TheListenerOfASocketOnAnOverlayOfTwoFileSystemsIsFound) {
  namespace fs = std::filesystem;
  const fs::path base = root() / "overlay";
  const OverlayRun run = run_on_an_overlay(base, [&] {
    int listener = -1;
    if (const int failed = listen_on_an_overlay(base, listener)) return failed;
    const fs::path path = base / "merged" / "x.control";
    struct stat own {};
    struct stat file {};
    if (::fstat(listener, &own) != 0 || ::lstat(path.c_str(), &file) != 0) return 81;
    const auto found = sole_listener_at(path);
    if (!found) return 1;
    if (*found != own.st_ino) return 2;
    const auto account = socket_listener_account(path);
    if (!account || *account != std::optional<uid_t>(::geteuid())) return 3;
    return 0;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.code, 0) << "1: no listener found, 2: another socket found, 3: its account not found";
}

// The same socket on an overlay mounted where the table of mounts is past its cap (thousands of
// mounts stacked before it in a mount namespace of the test's own): the overlay's line is in the
// part not read, so whether the socket is bound to the file cannot be told. That is said, never
// that nothing listens there (which "not served" would take for a stopped server).
TEST_F(PipeTest, AListenerOnAnOverlayPastTheMountTablesCapIsNotKnownRatherThanNone) {
  namespace fs = std::filesystem;
  const fs::path base = root() / "overlay";
  const OverlayRun run = run_on_an_overlay(base, [&] {
    if (!quelby::testing::fill_the_mount_table_past_its_cap((base / "stack").string())) return 79;
    int listener = -1;
    if (const int failed = listen_on_an_overlay(base, listener)) return failed;
    const fs::path path = base / "merged" / "x.control";
    if (sole_listener_at(path)) return 1;
    const auto account = socket_listener_account(path);
    if (account) return 2;
    return account.error().text().find(path.string() + " is not known to be listened on: the table of mounts") !=
                   std::string::npos
               ? 0
               : 3;
  });
  if (run.code == 79) GTEST_SKIP() << "no mounts of a namespace of its own can be stacked here";
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.code, 0) << "1: a listener taken for the file's, 2: answered (none listens), 3: the refusal names no cause";
}

// Whether a pipe is served, where a client finds a name no trusted account serves, and whether a
// server may take a stale name: each asks the kernel for the one socket file, never for its table
// of every Unix socket, which another account fills with listeners at will.
TEST_F(PipeTest, ListenersOfAnotherAccountCostAPipesLookupsNoReadOfTheKernelsTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  using quelby::testing::other_account_uid;
  quelby::testing::open_pipe_namespace_to_everyone(root());
  auto foreign = quelby::testing::PipeDaemon::start({.pipe_name = "served-elsewhere", .foreign_owner = true});
  ASSERT_TRUE(foreign) << foreign.error();
  auto own = PipeServer::create("served-here");
  ASSERT_TRUE(own) << own.error().text();
  make_stale_socket(own_folder() / "left-stale");

  const auto before = unix_socket_table_reads();
  EXPECT_EQ(account_serves_pipe("served-here", ::geteuid()), PipeServed::served);
  EXPECT_EQ(account_serves_pipe("served-elsewhere", other_account_uid), PipeServed::served);
  EXPECT_EQ(account_serves_pipe("left-stale", ::geteuid()), PipeServed::not_served);
  EXPECT_EQ(account_serves_pipe("served-elsewhere", ::geteuid()), PipeServed::not_served);
  auto elsewhere = pipe_socket_path("served-elsewhere");
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(elsewhere->parent_path().filename(), std::to_string(other_account_uid));
  EXPECT_EQ(pipe_socket_path("served-by-none").error().code, win_error::file_not_found);
  EXPECT_TRUE(PipeServer::create("left-stale"));
  EXPECT_EQ(unix_socket_table_reads(), before);
}

// A pipe folder that cannot be trusted (open to others beyond its mode) gives no answer about the
// server behind it: that is not known, never "not served", so no caller takes it for a stop.
TEST_F(PipeTest, AServerWhoseFolderCannotBeTrustedIsNotKnownNotStopped) {
  auto server = PipeServer::create("behind-open-folder");
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_EQ(account_serves_pipe("behind-open-folder", ::geteuid()), PipeServed::served);
  const std::filesystem::path folder = own_folder();
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_EQ(account_serves_pipe("behind-open-folder", ::geteuid()), PipeServed::not_known);
  EXPECT_EQ(account_serves_pipe("never-made", ::geteuid()), PipeServed::not_known);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(account_serves_pipe("never-made", ::geteuid()), PipeServed::not_served);
  EXPECT_EQ(account_serves_pipe("bad/name", ::geteuid()), PipeServed::not_served);
}

TEST_F(PipeTest, AnotherAccountCanNeitherTakeNorBlockAnAccountsPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  using quelby::testing::other_account_uid;
  const std::string name = "taken-first";
  // A client of a third account, forked before the servers' threads start.
  quelby::testing::HeldChild third_client([&] {
    if (!become_account(other_account_uid - 1)) return 90;
    auto client = try_connect_pipe(name);
    if (!client) return 1;
    return client->peer_uid().value_or(1) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(third_client.forked());
  quelby::testing::open_pipe_namespace_to_everyone(root());
  ASSERT_TRUE(quelby::testing::plant_pipe_names(other_account_uid, ::geteuid(), name));
  // The other account also serves the same name itself.
  auto foreign = quelby::testing::PipeDaemon::start({.pipe_name = name, .foreign_owner = true});
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_EQ(account_serves_pipe(name, ::geteuid()), PipeServed::not_served);
  EXPECT_EQ(account_serves_pipe(name, other_account_uid), PipeServed::served);

  auto server = PipeServer::create(name);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_NE(server->socket_path().parent_path(), pipe_namespace_dir() / std::to_string(::geteuid()));
  struct stat folder {};
  ASSERT_EQ(::lstat(server->socket_path().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(account_serves_pipe(name, ::geteuid()), PipeServed::served);

  // A client of a third account, and the owner's own clients, reach the owner's server.
  ASSERT_TRUE(third_client.release());
  EXPECT_EQ(quelby::testing::ended_within(third_client, "the third account's client"), 0);

  auto accepted = accept_async(*server);
  auto client = connect_pipe(name, generous);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->peer_uid().value_or(1), ::geteuid());
  ASSERT_TRUE(accepted.get());

  // Once the owner's server is gone, nothing the other account made passes for it.
  server = PipeServer();
  EXPECT_EQ(account_serves_pipe(name, ::geteuid()), PipeServed::not_served);
  EXPECT_EQ(try_connect_account_pipe(name, ::geteuid()).error().code, win_error::file_not_found);
  auto stray = try_connect_pipe(name);
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->peer_uid().value_or(0), other_account_uid);
}

TEST_F(PipeTest, AnAccountThatTakesAServedNameLaterGetsNoneOfItsClients) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  using quelby::testing::other_account_uid;
  const std::string name = "served-first";
  // An account with a lower uid serves the same name once the owner's server runs (an account of
  // the machine's database: another account's pipes are looked for among those alone).
  const auto third = quelby::testing::third_account_uid();
  if (!third || *third > other_account_uid) GTEST_SKIP() << "needs a third account of the database below uid 65534";
  const uid_t later = *third;
  ServedAs squatter(later, name);
  quelby::testing::open_pipe_namespace_to_everyone(root());
  auto owner = quelby::testing::PipeDaemon::start({.pipe_name = name, .foreign_owner = true});
  ASSERT_TRUE(owner) << owner.error();

  EXPECT_TRUE(squatter.serve());
  auto client = try_connect_pipe(name);
  ASSERT_TRUE(squatter.end());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->peer_uid().value_or(0), other_account_uid);

  // Nor does the socket it left behind when it ended without cleaning up (nobody listens on it).
  struct stat left {};
  ASSERT_EQ(::lstat((pipe_namespace_dir() / std::to_string(later) / name).c_str(), &left), 0);
  EXPECT_TRUE(S_ISSOCK(left.st_mode));
  auto second = try_connect_pipe(name);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->peer_uid().value_or(0), other_account_uid);
}

// Names another account put in the pipe namespace (folders under other accounts' uids among them)
// cost a client of another account's pipe no listing of the namespace: the server's folder is found
// from the kernel's listener of that name, and a folder's account is told by its name alone.
TEST_F(PipeTest, NamesAnotherAccountPutInTheNamespaceCostAClientNoListing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  using quelby::testing::other_account_uid;
  const std::string name = "crowded-out";
  quelby::testing::open_pipe_namespace_to_everyone(root());
  ASSERT_EQ(quelby::testing::run_as_account(other_account_uid,
                                            [&] {
                                              for (int i = 0; i < 300; ++i) {
                                                const std::filesystem::path folder = pipe_namespace_dir() / std::to_string(60000 + i);
                                                if (::mkdir(folder.c_str(), 0755) != 0) return 1;
                                              }
                                              return 0;
                                            }),
            0);
  // The server: an account of its own (of the machine's database), in its own folder.
  const auto third = quelby::testing::third_account_uid();
  if (!third) GTEST_SKIP() << "needs a third account in the machine's account database";
  const uid_t owner = *third;
  ServedAs serving(owner, name);
  EXPECT_TRUE(serving.serve());
  const auto before = shared_folder_listings();
  auto path = pipe_socket_path(name);
  auto client = try_connect_pipe(name);
  const auto folder_account = path ? pipe_folder_account(path->parent_path()) : std::nullopt;
  const auto after = shared_folder_listings();
  ASSERT_TRUE(serving.end());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->peer_uid().value_or(0), owner);
  EXPECT_EQ(folder_account, owner);
  EXPECT_EQ(after, before);
}

// Listing the namespace, and the pipe folders, reads nothing another account put in the shared
// namespace folder: neither the names it made there (folders under other uids among them) nor the
// names in its own pipe folder are listed.
TEST_F(PipeTest, ListingThePipesReadsNothingAnotherAccountPutInTheNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  using quelby::testing::other_account_uid;
  quelby::testing::open_pipe_namespace_to_everyone(root());
  auto own = PipeServer::create("own-pipe");
  ASSERT_TRUE(own) << own.error().text();
  const std::filesystem::path space = pipe_namespace_dir();
  ASSERT_EQ(quelby::testing::run_as_account(other_account_uid,
                                            [&] {
                                              const std::filesystem::path folder = space / std::to_string(other_account_uid);
                                              if (::mkdir(folder.c_str(), 0755) != 0) return 1;
                                              for (int i = 0; i < 300; ++i) {
                                                const std::string n = std::to_string(60000 + i);
                                                if (::mkdir((space / n).c_str(), 0755) != 0) return 2;
                                                int fd = ::open((folder / ("name-" + n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                                                if (fd < 0) return 3;
                                                ::close(fd);
                                              }
                                              return 0;
                                            }),
            0);
  const auto before = shared_folder_listings();
  auto names = list_pipe_namespace();
  auto folders = list_pipe_folders();
  EXPECT_EQ(shared_folder_listings(), before);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_THAT(*names, UnorderedElementsAre("own-pipe"));
  // The other account's folder is among the pipe folders (found alone, under its uid), to be
  // looked in by name; the folders it made under other uids are not.
  ASSERT_TRUE(folders) << folders.error().text();
  std::vector<uid_t> accounts;
  for (const auto& folder : *folders) accounts.push_back(folder.account);
  EXPECT_THAT(accounts, UnorderedElementsAre(::geteuid(), other_account_uid));
}

// A served name of a trusted folder that cannot be looked at is an error naming it and its cause,
// never "no such pipe", and never another account's server of the same name.
TEST_F(PipeTest, ATrustedNameThatCannotBeLookedAtIsNeverPassedOver) {
  auto own = PipeServer::create("looked-past");
  ASSERT_TRUE(own) << own.error().text();
  std::unique_ptr<quelby::testing::PipeDaemon> foreign;
  if (::geteuid() == 0) {
    quelby::testing::open_pipe_namespace_to_everyone(root());
    auto started = quelby::testing::PipeDaemon::start({.pipe_name = "looked-past", .foreign_owner = true});
    ASSERT_TRUE(started) << started.error();
    foreign = std::move(*started);
  }
  for (const int cause : {EIO, EACCES}) {
    SCOPED_TRACE(cause);
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = own->socket_path().string() + "$", .error = cause, .looks = true});
    auto found = pipe_socket_path("looked-past");
    ASSERT_FALSE(found) << "answered " << found->string();
    EXPECT_NE(found.error().code, win_error::file_not_found);
    EXPECT_NE(found.error().text().find(own->socket_path().string()), std::string::npos) << found.error().text();
  }
  EXPECT_EQ(pipe_socket_path("looked-past").value_or(""), own->socket_path());
}

TEST_F(PipeTest, PipeFoldersMapToTheirAccounts) {
  auto server = PipeServer::create("mapped");
  ASSERT_TRUE(server);
  const auto folder = server->socket_path().parent_path();
  EXPECT_EQ(pipe_folder_account(folder), ::geteuid());
  EXPECT_FALSE(pipe_folder_account(pipe_namespace_dir()));
  EXPECT_FALSE(pipe_folder_account(root()));
  auto folders = list_pipe_folders();
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(folders->front().path, folder);
  EXPECT_EQ(pipe_socket_path("mapped").value_or(""), server->socket_path());
  EXPECT_EQ(account_pipe_socket_path("mapped", ::geteuid()).value_or(std::nullopt), server->socket_path());
}

TEST_F(PipeTest, NamesThatLeaveTheNamespaceAreRefused) {
  for (std::string_view name : {"", R"(\\.\pipe\)", ".", "..", "../escape", "a/b", R"(\\.\pipe\..)"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pipe_socket_path(name).error().code, win_error::invalid_name);
    EXPECT_EQ(try_connect_pipe(name).error().code, win_error::invalid_name);
    EXPECT_EQ(PipeServer::create(name).error().code, win_error::invalid_name);
  }
  EXPECT_EQ(pipe_base_name(R"(\\.\pipe\quelby-host-daemon)").value_or("?"), "quelby-host-daemon");
  EXPECT_EQ(pipe_base_name("quelby-host-daemon").value_or("?"), "quelby-host-daemon");
}

TEST_F(PipeTest, NamespaceListingShowsEveryPipeByItsExactName) {
  auto daemon = PipeServer::create("quelby-host-daemon");
  auto other = PipeServer::create("Quelby-Host-Daemon");
  ASSERT_TRUE(daemon && other);
  make_stale_socket(own_folder() / "left-behind");
  EXPECT_THAT(list_pipe_namespace().value_or(std::vector<std::string>{}),
              UnorderedElementsAre("quelby-host-daemon", "Quelby-Host-Daemon", "left-behind"));

  daemon = PipeServer();
  EXPECT_THAT(list_pipe_namespace().value_or(std::vector<std::string>{}),
              UnorderedElementsAre("Quelby-Host-Daemon", "left-behind"));

  std::filesystem::remove_all(pipe_namespace_dir());
  EXPECT_FALSE(list_pipe_namespace());
}

TEST_F(PipeTest, ReadsAndWritesReportAVanishedPeerAsABrokenPipe) {
  auto pair = talk("talk");
  ASSERT_TRUE(pair.connected());
  auto& client = pair.client;
  auto& served = pair.served;

  ASSERT_TRUE(served->write_all("partial answer"));
  served->close();
  EXPECT_EQ(client->read_to_end().value_or("?"), "partial answer");

  // Writing into a pipe whose server is gone fails as a broken pipe, without SIGPIPE.
  OsStatus written;
  for (int i = 0; i < 4 && written; ++i) written = client->write_all(std::string(65536, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, win_error::broken_pipe);
}

TEST_F(PipeTest, SilentPeerTimesOutWhenAskedTo) {
  auto pair = talk("quiet");
  ASSERT_TRUE(pair.connected());
  auto& client = pair.client;
  ASSERT_TRUE(client->set_timeouts(20ms, 0ms));
  char byte;
  auto got = client->read_some(std::span<char>(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, win_error::timeout);
}

// The write time-out bounds a whole write: a reader that takes a byte at a time lets each send go
// on, and still holds the writer no longer than the time-out.
TEST_F(PipeTest, AReaderThatTakesAByteAtATimeHoldsAWriteNoLongerThanItsTimeOut) {
  auto pair = talk("trickle");
  ASSERT_TRUE(pair.connected());
  auto& client = pair.client;
  auto& served = pair.served;
  // Far more than a reader taking a byte for each read gets through in the time-out.
  const std::string answer(16 << 20, 'a');
  std::atomic<std::size_t> taken{0};
  std::thread reader([&] {
    char byte;
    for (;;) {
      auto got = client->read_some(std::span<char>(&byte, 1));
      if (!got || *got == 0) return;
      ++taken;
    }
  });
  ASSERT_TRUE(served->set_timeouts(0ms, 250ms));
  auto written = served->write_all(answer);
  const std::size_t taken_when_it_ended = taken;
  served->close();
  reader.join();
  ASSERT_FALSE(written) << "a write to a reader that takes a byte at a time went on past its time-out, to the end";
  EXPECT_EQ(written.error().code, win_error::timeout) << written.error().text();
  EXPECT_LT(taken_when_it_ended, answer.size());
}

TEST_F(PipeTest, ConnectionDrivesAnAsioSocket) {
  auto pair = talk("async");
  ASSERT_TRUE(pair.connected());
  auto& client = pair.client;
  auto& served = pair.served;

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.assign(boost::asio::local::stream_protocol(), client->release());
  std::string request = "GET /healthz HTTP/1.0\r\n\r\n";
  std::string answer;
  boost::system::error_code read_error;
  boost::asio::async_write(socket, boost::asio::buffer(request), [&](boost::system::error_code ec, size_t) {
    ASSERT_FALSE(ec);
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(answer),
                            [&](boost::system::error_code ec, size_t) { read_error = ec; });
  });
  std::thread peer([&] {
    std::string got(request.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      auto n = served->read_some(std::span<char>(got.data() + have, got.size() - have));
      if (!n || *n == 0) break;
      have += *n;
    }
    (void)served->write_all(got == request ? "HTTP/1.0 200 OK\r\n\r\n" : "wrong request");
    served->close();
  });
  io.run();
  peer.join();
  EXPECT_EQ(read_error, boost::asio::error::eof);
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n");
}

TEST_F(PipeTest, AnswerBeforeTheRequestWasReadEndsTheStreamAsABrokenPipe) {
  auto pair = talk("hasty");
  ASSERT_TRUE(pair.connected());
  auto& client = pair.client;
  auto& served = pair.served;

  // The server answers and hangs up without reading what the client sent (in its queue once the
  // write returns: both ends are this process's).
  ASSERT_TRUE(client->write_all("GET /healthz HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(served->write_all("HTTP/1.0 200 OK\r\n\r\nok"));
  served->close();

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.assign(boost::asio::local::stream_protocol(), client->release());
  std::string answer;
  boost::system::error_code read_error;
  boost::asio::async_read(socket, boost::asio::dynamic_buffer(answer),
                          [&](boost::system::error_code ec, size_t) { read_error = ec; });
  io.run();
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\nok");
  ASSERT_EQ(read_error, boost::asio::error::connection_reset);
  EXPECT_EQ(pipe_error_from_errno(read_error.value()).code, win_error::broken_pipe);
  EXPECT_EQ(pipe_error_from_errno(EPIPE).code, win_error::broken_pipe);
  EXPECT_EQ(pipe_error_from_errno(ENOTCONN).code, win_error::pipe_not_connected);
  EXPECT_EQ(pipe_error_from_errno(EACCES).code, win_error::access_denied);
}

TEST_F(PipeTest, DeepMachineRootStillHoldsPipes) {
  auto deep = root() / std::string(60, 'd') / std::string(60, 'e');
  quelby::testing::ScopedEnv moved(machine_root_env, deep.string());
  std::filesystem::create_directories(pipe_namespace_dir());
  ASSERT_GE((own_folder() / "deep-pipe").string().size(), sizeof(sockaddr_un::sun_path));

  auto server = PipeServer::create("deep-pipe");
  ASSERT_TRUE(server) << server.error().text();
  auto accepted = accept_async(*server);
  auto client = connect_pipe("deep-pipe", generous);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE(accepted.get());
}


// What an end of a task sweeps from the account's pipe folder once its members are gone: only the
// socket files made since the folder was noted that no socket of any kind holds. A name noted
// before, one a live server holds (listening, bound only, or a datagram socket), a file that is no
// socket, a link and another account's socket file all stay.
TEST_F(PipeTest, ASweepAfterAnEndRemovesOnlyNewSocketNamesNothingHolds) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "noted-before"));
  const PipeFolderNote before = note_pipe_folder(::geteuid());
  ASSERT_GE(before.folder(), 0);

  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "left-by-a-member"));
  const int bound_only = bind_without_listening(folder / "bound-not-listening");
  ASSERT_GE(bound_only, 0);
  const int listening = bind_without_listening(folder / "listening");
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(datagram, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder / "datagram").c_str());
  ASSERT_EQ(::bind(datagram, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::ofstream(folder / "plain-file") << "not a socket";
  const fs::path elsewhere = root() / "stale-elsewhere";
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(elsewhere));
  fs::create_symlink(elsewhere, folder / "link");
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "another-accounts"));
  ASSERT_EQ(::lchown((folder / "another-accounts").c_str(), 65534, 65534), 0);
  fs::create_directory(folder / "a-folder");
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "a-folder" / "inside"));

  EXPECT_EQ(remove_unheld_pipes_new_since(before, quelby::testing::eventually_deadline()), 1u);

  const struct {
    const char* name;
    bool stays;
  } rows[] = {
      {"noted-before", true},        {"left-by-a-member", false}, {"bound-not-listening", true},
      {"listening", true},           {"datagram", true},          {"plain-file", true},
      {"link", true},                {"another-accounts", true},  {"a-folder", true},
      {"a-folder/inside", true},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / row.name, ec)), row.stays) << row.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere)) << "the link's target";
  for (int fd : {bound_only, listening, datagram}) ::close(fd);
}

// The sweep acts in the folder it noted, through its descriptor, whatever is at the folder's path
// since: the account renamed its folder away and made another in its place, or put a link there
// to a folder of its own. A name left in the noted folder goes; nothing in the folder that took its
// place, nor behind a link, is touched.
TEST_F(PipeTest, ASweepActsOnlyInTheFolderItNotedWhateverTookItsPlace) {
  namespace fs = std::filesystem;
  enum class Swap { renamed_and_replaced, replaced_by_a_link, a_link_before_the_note };
  for (const Swap swap : {Swap::renamed_and_replaced, Swap::replaced_by_a_link, Swap::a_link_before_the_note}) {
    SCOPED_TRACE(static_cast<int>(swap));
    const fs::path folder = own_folder();
    const fs::path aside = root() / "folder-aside";
    const fs::path other = root() / "another-folder";
    fs::remove_all(aside);
    fs::remove_all(other);
    fs::create_directory(other);
    fs::permissions(other, fs::perms(0755));
    if (swap == Swap::a_link_before_the_note) {
      fs::rename(folder, aside);
      fs::create_directory_symlink(other, folder);
    }
    const PipeFolderNote note = note_pipe_folder(::geteuid());
    if (swap == Swap::a_link_before_the_note) {
      EXPECT_LT(note.folder(), 0) << "a link in the folder's place was taken for it";
    } else {
      ASSERT_GE(note.folder(), 0);
      ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "left-in-the-noted"));
      fs::rename(folder, aside);
      if (swap == Swap::renamed_and_replaced)
        fs::create_directory(folder);
      else
        fs::create_directory_symlink(other, folder);
    }
    ASSERT_NO_FATAL_FAILURE(make_stale_socket(other / "left-elsewhere"));
    if (swap == Swap::renamed_and_replaced) {
      ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "left-in-the-new"));
    }

    (void)remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline());

    std::error_code ec;
    EXPECT_TRUE(fs::exists(other / "left-elsewhere", ec)) << "removed behind a link";
    if (swap == Swap::renamed_and_replaced) {
      EXPECT_TRUE(fs::exists(folder / "left-in-the-new", ec)) << "removed in the new";
    }
    if (swap != Swap::a_link_before_the_note) {
      EXPECT_FALSE(fs::exists(aside / "left-in-the-noted", ec)) << "the noted folder's leftover stays";
    }
    fs::remove_all(folder);
    fs::rename(aside, folder);
  }
}

// A server of the account binding a name while a sweep runs keeps it: a file it made but does not
// hold yet (between the bind's making of the file and its taking of it, a look finds nothing bound
// there) is never taken for a leftover. A process binds a name, looks whether it is still there,
// then closes and removes it, 20,000 times, while sweeps run one after another; no name it held
// may have gone.
TEST_F(PipeTest, ASweepNeverRemovesANameAServerIsBindingMeanwhile) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t binder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (binder == 0) {
    ::close(said[0]);
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
      const fs::path name = folder / ("binding-" + std::to_string(i));
      const int fd = bind_without_listening(name);
      if (fd < 0) ::_exit(1);
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0) ++lost;
      ::close(fd);
      ::unlink(name.c_str());
    }
    const std::string count = std::to_string(lost);
    (void)!::write(said[1], count.data(), count.size());
    ::_exit(0);
  }
  ASSERT_GT(binder, 0);
  ::close(said[1]);
  const quelby::testing::KillsAtExit ends_the_binder{binder};
  pollfd done{said[0], POLLIN, 0};
  const auto until = quelby::testing::eventually_deadline();
  while (::poll(&done, 1, 0) == 0 && std::chrono::steady_clock::now() < until)
    (void)remove_unheld_pipes_new_since(note, until);
  std::string lost;
  char buffer[32];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;)
    lost.append(buffer, static_cast<std::size_t>(got));
  ::close(said[0]);
  ASSERT_FALSE(lost.empty()) << "the binder could not bind its names";
  EXPECT_EQ(lost, "0") << "names a server held were removed while it bound them";
}

// A folder of 100,000 names noted before the end, one held socket and one leftover: the sweep
// removes only the leftover, and the note keeps nothing of the folder's names.
TEST_F(PipeTest, ASweepOverAFolderOfAHundredThousandNamesRemovesOnlyTheLeftover) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  constexpr int names = 100000;
  for (int i = 0; i < names; ++i)
    ASSERT_EQ(::mknod((folder / ("filler-" + std::to_string(i))).c_str(), S_IFSOCK | 0600, 0), 0) << i;
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  const int held = bind_without_listening(folder / "held");
  ASSERT_GE(held, 0);
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "left"));
  // A sweep ends at its deadline: the walk over 100,000 names is given room a loaded machine needs,
  // as what is checked is which names go, not how fast.
  EXPECT_EQ(remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline(std::chrono::minutes(5))), 1u);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "left", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "held", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "filler-0", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / ("filler-" + std::to_string(names - 1)), ec)));
  ::close(held);
}

// A sweep after an end on a disk that stamps whole seconds (an ext4 with small inodes, which keeps no
// birth times): a socket left in the very second of the note is stamped no later than the note, yet
// was made since it, and goes. Each row is run a few rounds; a round whose socket fell in a later
// second than the note's is not counted. With the folder's times at the note's second too, the
// folder was taken as unchanged and never read; with a later change of the folder in the next
// second, the folder was read and the socket's own stamp passed over.
TEST_F(PipeTest, ASweepOnADiskOfWholeSecondsTakesASocketLeftInTheSecondOfTheNote) {
  namespace fs = std::filesystem;
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const fs::path image = root() / "whole-seconds.img";
  const fs::path mounted = root() / "whole-seconds";
  fs::create_directories(mounted);
  const std::string make = "mkfs.ext4 -q -F -I 128 -O ^has_journal " + image.string() + " 16M >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no mkfs.ext4 to make a file system of whole-second times";
  const std::string mount = "mount -o loop " + image.string() + " " + mounted.string() + " >/dev/null 2>&1";
  const struct Row {
    const char* what;
    bool folder_changed_in_the_next_second;
  } rows[] = {
      {"nothing else changed the folder since", false},
      {"the folder changed again in the next second", true},
  };
  const int code = quelby::testing::run_in_forked_child(
      [&] { return quelby::testing::private_mount_namespace() && std::system(mount.c_str()) == 0; },
      [&] {
        const fs::path machine = mounted / "root";
        ::setenv(machine_root_env, machine.c_str(), 1);
        seed_machine_root(machine);
        auto folder = account_pipe_folder(::geteuid(), /*create=*/true);
        if (!folder || !*folder) return 10;
        int kept_rows = 0;
        for (int row = 0; row < 2; ++row) {
          int counted = 0;
          for (int round = 0; round < 20 && counted < 3; ++round) {
            const PipeFolderNote note = note_pipe_folder(::geteuid());
            if (note.folder() < 0) return 11;
            const fs::path left = **folder / ("left-" + std::to_string(row) + "-" + std::to_string(round));
            const int fd = bind_without_listening(left);
            if (fd < 0) return 12;
            ::close(fd);
            struct stat st {};
            if (::lstat(left.c_str(), &st) != 0) return 12;
            if (st.st_ctim.tv_nsec != 0) return 13;
            // The disk keeps no birth times: the change time of a name just bound is when it was made.
            const time_t note_second = note.noted().tv_sec;
            const bool same_second = st.st_ctim.tv_sec == note_second;
            const fs::path later = **folder / ("later-" + std::to_string(row) + "-" + std::to_string(round));
            if (rows[row].folder_changed_in_the_next_second) {
              // The clock is waited for, not slept on: the folder's next change must fall in a later second.
              if (!quelby::testing::eventually([&] { return std::time(nullptr) > st.st_ctim.tv_sec; },
                                               quelby::testing::eventually_limit, std::chrono::milliseconds(5)))
                return 14;
              std::ofstream(later) << "no socket";
            }
            (void)remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline());
            std::error_code ec;
            const bool kept = fs::exists(fs::symlink_status(left, ec));
            if (rows[row].folder_changed_in_the_next_second && !fs::exists(later, ec)) return 15;
            if (!same_second) {
              fs::remove(left, ec);
              continue;
            }
            ++counted;
            if (kept) kept_rows |= 1 << row;
          }
          if (counted < 3) return 16;
        }
        return kept_rows == 0 ? 0 : 20 + kept_rows;
      });
  if (code == quelby::testing::prepare_failed)
    GTEST_SKIP() << "this machine cannot mount a file system image (no loop device)";
  ASSERT_NE(code, 13) << "the image's stamps are not whole seconds";
  if (code > 20 && code < 24) {
    for (int row = 0; row < 2; ++row)
      EXPECT_EQ((code - 20) & (1 << row), 0) << "a socket left in the second of the note stayed: " << rows[row].what;
  } else {
    EXPECT_EQ(code, 0) << "10-12: no folder, note or socket; 14: the clock did not move on; 15: the plain file "
                          "went; 16: too few rounds in the note's second";
  }
}

// What a sweep asks of the disk for each leftover it removes: one look at the name, one at the file
// it moved aside (to tell it is the one judged), the move and the removal. Counted through the
// file-step library, so the count holds however fast the machine is.
TEST_F(PipeTest, ASweepLooksAtEachLeftoverOnceBeforeItMovesItAsideAndOnceAfter) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  constexpr int names = 50;
  // Made once the folder's sweep folder is there, so that the counted sweep makes nothing itself.
  { const PipeFolderNote first = note_pipe_folder(::geteuid()); }
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  for (int i = 0; i < names; ++i) ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / ("counted-" + std::to_string(i))));
  std::size_t removed = 0;
  std::vector<quelby::testing::FileStep> looks;
  {
    quelby::testing::FileFaultScope counting({.nth = 0, .text = folder.string(), .looks = true});
    removed = remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline());
    looks = quelby::testing::file_steps_seen();
  }
  EXPECT_EQ(removed, static_cast<std::size_t>(names));
  EXPECT_LE(looks.size(), 2u * names) << "more than two looks a name";
  std::size_t at_the_names = 0;
  for (const auto& look : looks)
    if (look.path.find("/counted-") != std::string::npos) ++at_the_names;
  EXPECT_EQ(at_the_names, static_cast<std::size_t>(names)) << "a name was looked at more than once before its move";
}

// A job that left 100,000 socket names behind, beside a FIFO, a second name of a socket that is
// still held and a name noted before whose mode changed since: every leftover goes, what is held or
// no socket stays. The time the sweep took is recorded beside the test for the end's sweep limit.
TEST_F(PipeTest, ASweepOfAHundredThousandLeftoversRemovesThemAllAndNothingHeld) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "noted-before"));
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  constexpr int leftovers = 100000;
  for (int i = 0; i < leftovers; ++i)
    ASSERT_EQ(::mknod((folder / ("left-" + std::to_string(i))).c_str(), S_IFSOCK | 0600, 0), 0) << i;
  ASSERT_EQ(::mkfifo((folder / "a-fifo").c_str(), 0600), 0);
  const int held = bind_without_listening(folder / "held");
  ASSERT_GE(held, 0);
  ASSERT_EQ(::link((folder / "held").c_str(), (folder / "held-again").c_str()), 0);
  // A sweep ends at its deadline, and what it did not reach the next sweep takes: on a loaded
  // machine one minute may not reach 100,000 names. The sweeps go on while each takes some.
  const auto began = std::chrono::steady_clock::now();
  std::size_t removed = 0;
  int sweeps = 0;
  for (std::size_t took_now = 1; removed < static_cast<std::size_t>(leftovers) && took_now > 0; ++sweeps) {
    took_now = remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline());
    removed += took_now;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("sweep_ms", std::to_string(took.count()));
  RecordProperty("sweeps", std::to_string(sweeps));
  EXPECT_EQ(removed, static_cast<std::size_t>(leftovers)) << "in " << sweeps << " sweeps";
  std::error_code ec;
  for (const char* kept : {"noted-before", "a-fifo", "held", "held-again"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / kept, ec))) << kept;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "left-0", ec)));
  ::close(held);
}

// A leftover whose removal failed (a disk that failed the unlink) is no pipe: the next listen on its
// name replaces it, and the next sweep of the folder takes it though it is older than that sweep's
// note. A name made between the two sweeps stays (it is older than the second note and nothing
// failed on it), and so does a leftover its owner replaced by a live server meanwhile.
TEST_F(PipeTest, ALeftoverWhoseRemovalFailedGoesAtTheNextSweepAndAtTheNextListenOfItsName) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  const PipeFolderNote first = note_pipe_folder(::geteuid());
  ASSERT_GE(first.folder(), 0);
  for (const char* name : {"left-unremoved", "left-listened-on-again", "left-replaced-by-a-server"})
    ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / name));
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = "/left-", .error = EIO, .sticky = true, .removals = true, .held_open = true});
    EXPECT_EQ(remove_unheld_pipes_new_since(first, quelby::testing::eventually_deadline()), 0u);
  }
  std::error_code ec;
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "left-unremoved", ec)));

  auto server = PipeServer::create("left-listened-on-again");
  EXPECT_TRUE(server) << (server ? std::string() : server.error().text());
  ASSERT_TRUE(fs::remove(folder / "left-replaced-by-a-server"));
  const int replaced = bind_without_listening(folder / "left-replaced-by-a-server");
  ASSERT_GE(replaced, 0);
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "made-between-the-sweeps"));

  const PipeFolderNote second = note_pipe_folder(::geteuid());
  EXPECT_EQ(remove_unheld_pipes_new_since(second, quelby::testing::eventually_deadline()), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "left-unremoved", ec))) << "the failed removal is left";
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "left-replaced-by-a-server", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "made-between-the-sweeps", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "left-listened-on-again", ec))) << "the live server's";
  ::close(replaced);
}

// Another program of the account that removes a name and binds a new server under it in the moment
// between the last look of what removes the name (a sweep, a starting server replacing a stale name,
// a group's end taking the names its stopped servers hold) and the removal keeps its name: what goes
// is only the very file judged. Made each time by acting at that moment, the removal's first step
// on the name.
TEST_F(PipeTest, ANameBoundAgainBetweenTheLastLookAndTheRemovalKeepsItsServer) {
  namespace fs = std::filesystem;
  enum class Remover { sweep, starting_server, group_end, server_end };
  for (const auto& [remover, said] :
       {std::pair{Remover::sweep, "a sweep"}, std::pair{Remover::starting_server, "a server starting on the name"},
        std::pair{Remover::group_end, "a group's end taking what its server held"},
        std::pair{Remover::server_end, "a server's end taking its own name"}}) {
    SCOPED_TRACE(said);
    const fs::path folder = own_folder();
    const std::string name = std::string("raced-") + std::to_string(static_cast<int>(remover));
    const PipeFolderNote note = note_pipe_folder(::geteuid());
    ASSERT_GE(note.folder(), 0);
    // The group's server holds its name until the group is ended; the others left theirs.
    int ended_server = -1;
    std::optional<PipeServer> ending;
    if (remover == Remover::server_end) {
      auto created = PipeServer::create(name);
      ASSERT_TRUE(created) << created.error().text();
      ending = std::move(*created);
    } else if (remover == Remover::group_end) {
      ended_server = bind_without_listening(folder / name);
      ASSERT_GE(ended_server, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / name));
    }
    int live = -1;
    {
      quelby::testing::FileFaultScope rebinding({.nth = 1,
                                                 .text = "/" + name,
                                                 .removals = true,
                                                 .held_open = true,
                                                 .at_step = [&] {
                                                   ::unlink((folder / name).c_str());
                                                   live = bind_without_listening(folder / name);
                                                   if (live >= 0) ::listen(live, 4);
                                                 }});
      if (remover == Remover::sweep) {
        (void)remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline());
      } else if (remover == Remover::starting_server) {
        auto server = PipeServer::create(name);
        EXPECT_FALSE(server) << "the starting server took the name the other one holds";
      } else if (remover == Remover::server_end) {
        ending.reset();
      } else {
        struct stat socket_stat {};
        ASSERT_EQ(::fstat(ended_server, &socket_stat), 0);
        remove_pipes_bound_by({socket_stat.st_ino}, ::geteuid());
      }
    }
    if (ended_server >= 0) ::close(ended_server);
    ASSERT_GE(live, 0) << "no server could take the name at that moment";
    EXPECT_EQ(connection_socket_bound_at(folder / name), std::optional<bool>(true)) << "the live server lost its name";
    auto client = try_connect_account_pipe(name, ::geteuid());
    EXPECT_TRUE(client) << (client ? std::string() : client.error().text());
    ::close(live);
  }
}

// The name a sweep moved aside, found to be another program's socket bound under it since the look,
// is taken by a third program while it stands aside: the third keeps its name (the one aside never
// replaces it), and the one aside goes once its socket is closed, at the next sweep of the folder.
TEST_F(PipeTest, ANameTakenAgainWhileTheOneBoundUnderItStandsAsideKeepsItsServerAndTheAsideGoes) {
  namespace fs = std::filesystem;
  const fs::path folder = own_folder();
  const std::string name = "taken-while-aside";
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / name));
  int rebound = -1;
  int third = -1;
  int steps = 0;
  {
    // The first step of the name is its move aside, the second its move back.
    quelby::testing::FileFaultScope racing({.nth = 1,
                                            .text = "/" + name,
                                            .sticky = true,
                                            .removals = true,
                                            .held_open = true,
                                            .at_step = [&] {
                                              ++steps;
                                              if (steps == 1) {
                                                ::unlink((folder / name).c_str());
                                                rebound = bind_without_listening(folder / name);
                                                if (rebound >= 0) ::listen(rebound, 4);
                                              } else if (steps == 2) {
                                                third = bind_without_listening(folder / name);
                                                if (third >= 0) ::listen(third, 4);
                                              }
                                            }});
    EXPECT_EQ(remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline()), 0u);
  }
  ASSERT_GE(rebound, 0) << "no server could take the name at the first moment";
  ASSERT_GE(third, 0) << "no server could take the name while the other stood aside";
  EXPECT_EQ(connection_socket_bound_at(folder / name), std::optional<bool>(true)) << "the third server lost its name";
  auto client = try_connect_account_pipe(name, ::geteuid());
  EXPECT_TRUE(client) << (client ? std::string() : client.error().text());
  auto aside_sockets = [&] {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / ".quelby-sweeps", ec))
      if (entry.is_socket(ec)) ++found;
    return found;
  };
  EXPECT_EQ(aside_sockets(), 1u) << "the one bound under the name is not where the sweep moved it";
  ::close(rebound);
  const PipeFolderNote next = note_pipe_folder(::geteuid());
  (void)remove_unheld_pipes_new_since(next, quelby::testing::eventually_deadline());
  EXPECT_EQ(aside_sockets(), 0u) << "what stood aside was left once its socket was closed";
  EXPECT_EQ(connection_socket_bound_at(folder / name), std::optional<bool>(true)) << "the third server lost its name";
  ::close(third);
}

// A note's record whose writer has ended but is not reaped yet (a zombie, which holds nothing any
// more), or whose id a later process holds (its start is another), is swept by the next note of the
// account: the name bound since it goes. A record whose writer runs is left to it.
TEST_F(PipeTest, ANoteOfAWriterThatEndedUnreapedOrWhoseIdWasTakenIsSweptByTheNextNote) {
  namespace fs = std::filesystem;
  enum class Writer { zombie, id_taken, running };
  int row_number = 0;
  for (const auto& [writer, said] : {std::pair{Writer::zombie, "a writer ended and not reaped"},
                                     std::pair{Writer::id_taken, "a later process holding the writer's id"},
                                     std::pair{Writer::running, "a writer that runs"}}) {
    SCOPED_TRACE(said);
    const fs::path folder = own_folder();
    const std::string name = "left-by-a-writer-" + std::to_string(row_number++);
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) {
      ::close(told[0]);
      if (writer == Writer::zombie) {
        // Noted and bound, then gone without a word: its note's record stays.
        const PipeFolderNote note = note_pipe_folder(::geteuid());
        const int left = bind_without_listening(folder / name);
        if (note.folder() < 0 || left < 0) ::_exit(2);
        ::_exit(0);
      }
      const std::string tag = temporary_writer_tag();
      if (::write(told[1], tag.data(), tag.size()) != static_cast<ssize_t>(tag.size())) ::_exit(2);
      ::close(told[1]);
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    ::close(told[1]);
    quelby::testing::KillsAtExit ending(child);
    if (writer == Writer::zombie) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      ASSERT_EQ(info.si_status, 0) << "the writer failed";
    } else {
      std::string tag(64, '\0');
      const ssize_t got = ::read(told[0], tag.data(), tag.size());
      ASSERT_GT(got, 0);
      tag.resize(static_cast<std::size_t>(got));
      auto named = temporary_writer_of_tag(tag);
      ASSERT_TRUE(named && named->start_ticks) << tag;
      // The record as the child would have made it, or as the writer that had the id before it did.
      if (writer == Writer::id_taken) ++*named->start_ticks;
      const std::string written = temporary_writer_tag_of(*named);
      timespec noted{};
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &noted), 0);
      noted.tv_sec -= 2;
      const PipeFolderNote making = note_pipe_folder(::geteuid());
      ASSERT_GE(making.folder(), 0);
      const fs::path record = folder / ".quelby-sweeps" /
                              ("note-" + written + "-" + std::to_string(noted.tv_sec) + "." +
                               std::to_string(noted.tv_nsec) + "-0");
      ASSERT_TRUE(std::ofstream(record).good());
      ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / name));
    }
    ::close(told[0]);
    const PipeFolderNote next = note_pipe_folder(::geteuid());
    ASSERT_GE(next.folder(), 0);
    std::error_code ec;
    if (writer == Writer::running) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name, ec))) << "a running writer's name was taken";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name, ec))) << "the gone writer's name is left";
    }
    if (writer == Writer::zombie) {
      std::ifstream stat(quelby::testing::proc_folder_of_own(child) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(") Z "), std::string::npos) << "the writer was reaped before the look: " << text;
    }
    ending.kill_now();
    ::waitpid(child, nullptr, 0);
    fs::remove(folder / name, ec);
    for (const auto& entry : fs::directory_iterator(folder / ".quelby-sweeps", ec))
      if (entry.path().filename().string().starts_with("note-")) fs::remove(entry.path(), ec);
  }
}

// A removal that failed in a process that is gone (as a disk does that fails for a moment) is tried
// again by the next process of the account that notes its pipe folder (a group's start) or starts a
// server, from what it left in the folder: the name under its own name where moving it aside failed,
// or the name moved aside where its removal from there failed.
TEST_F(PipeTest, ARemovalThatFailedInAProcessThatIsGoneIsDoneByTheNextNoteOrListenOfTheAccount) {
  namespace fs = std::filesystem;
  enum class Later { note, listen };
  struct Row {
    const char* said;
    const char* failing;
    bool renames_fail;
    Later later;
  };
  const Row rows[] = {
      {"moving it aside failed, then a note", "/left-by-a-gone-", true, Later::note},
      {"moving it aside failed, then a listen", "/left-by-a-gone-", true, Later::listen},
      {"its removal once aside failed, then a note", "/aside-", false, Later::note},
      {"its removal once aside failed, then a listen", "/aside-", false, Later::listen},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    const fs::path folder = own_folder();
    const std::string name = "left-by-a-gone-process-" + std::to_string(row_number++);
    const fs::path kept_before = folder / "kept-made-before";
    ASSERT_NO_FATAL_FAILURE(make_stale_socket(kept_before));
    const pid_t sweeper = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (sweeper == 0) {
      const PipeFolderNote note = note_pipe_folder(::geteuid());
      const int left = bind_without_listening(folder / name);
      if (note.folder() < 0 || left < 0) ::_exit(2);
      ::close(left);
      {
        quelby::testing::FileFaultScope failing({.nth = 1,
                                                 .text = row.failing,
                                                 .error = EIO,
                                                 .sticky = true,
                                                 .removals = true,
                                                 .held_open = row.renames_fail});
        if (remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline()) != 0) ::_exit(3);
      }
      // Gone without a word, as a process killed at that point is.
      ::_exit(0);
    }
    ASSERT_GT(sweeper, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sweeping process failed: " << status;
    std::error_code ec;
    if (row.renames_fail) {
      ASSERT_TRUE(fs::exists(fs::symlink_status(folder / name, ec)));
    }
    if (row.later == Later::note) {
      const PipeFolderNote next = note_pipe_folder(::geteuid());
      ASSERT_GE(next.folder(), 0);
    } else {
      auto server = PipeServer::create("listened-on-after-" + name);
      ASSERT_TRUE(server) << server.error().text();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name, ec))) << "the name the gone process failed on is left";
    std::size_t socket_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
      if (entry.is_socket(ec) && entry.path().filename().string().starts_with("aside-")) ++socket_files;
    }
    EXPECT_EQ(socket_files, 0u) << "a name moved aside is left";
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept_before, ec))) << "a name no gone process noted went";
    fs::remove(kept_before, ec);
  }
}

// Another account's own process (a real one, not a file handed over) that made a socket in the
// account's folder, left or held, keeps it through the account's sweep: it is no name of the
// account's. The account's own leftover beside it goes. Only root can open the folder to another
// account, which it does here for that moment.
TEST_F(PipeTest, ASweepLeavesTheSocketsAnotherAccountsProcessMadeInTheFolder) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  const uid_t other = quelby::testing::other_account_uid;
  const fs::path folder = own_folder();
  const PipeFolderNote note = note_pipe_folder(::geteuid());
  ASSERT_GE(note.folder(), 0);
  quelby::testing::let_every_account_search(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string theirs_left = (folder / "theirs-left").string();
  EXPECT_EQ(quelby::testing::run_as_account(other,
                                            [&] {
                                              const int fd = bind_without_listening(theirs_left);
                                              return fd < 0 ? 1 : 0;
                                            }),
            0)
      << "the other account could not bind its name";
  auto theirs_held = quelby::testing::UnixListenerAs::start(other, (folder / "theirs-held").string());
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(theirs_held) << "the other account could not listen in the folder";
  ASSERT_NO_FATAL_FAILURE(make_stale_socket(folder / "ours-left"));

  EXPECT_EQ(remove_unheld_pipes_new_since(note, quelby::testing::eventually_deadline()), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(theirs_left.c_str(), &st), 0) << "the other account's leftover went";
  EXPECT_EQ(st.st_uid, other) << "made by a process of the other account";
  EXPECT_EQ(::lstat((folder / "theirs-held").c_str(), &st), 0) << "the other account's live server's name went";
  EXPECT_NE(::lstat((folder / "ours-left").c_str(), &st), 0) << "the account's own leftover stays";
}

}  // namespace
}  // namespace quelby::platform

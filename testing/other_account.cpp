/*
 * Lets a test running as root act as another account: a forked child gives up root for a uid, and
 * the parent learns the outcome from its exit status. One-shot work goes through run_as_account,
 * which both planting functions use after folder modes have been opened where needed.
 * UnixListenerAs instead keeps its child alive between start and received_anything, tied to the
 * parent by a pipe whose closing asks for the answer.
 */
#include "testing/other_account.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "testing/forked_child.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;

int run_as_account(uid_t uid, const std::function<int()>& work, ChildRuns runs) {
  return run_in_forked_child(
      [uid] { return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; },
      work, runs);
}

std::optional<uid_t> third_account_uid() {
  std::optional<uid_t> found;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    const uid_t uid = entry->pw_uid;
    if (uid == 0 || uid == ::geteuid() || uid == other_account_uid || uid == platform::service_account_uid()) continue;
    found = uid;
    break;
  }
  ::endpwent();
  return found;
}

const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::file: return "another account's file";
    case Planted::link: return "a link";
    case Planted::fifo: return "a FIFO";
    case Planted::hard_link: return "a hard link";
  }
  return "?";
}

void let_every_account_search(const fs::path& folder) {
  for (fs::path step = folder; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    // Only search bits are added, so 0700 becomes 0711: names below can be reached but the folder
    // cannot be listed.
    if (::stat(step.c_str(), &st) == 0) ::chmod(step.c_str(), (st.st_mode & 07777) | 0111);
  }
}

bool plant_as_account(uid_t uid, Planted kind, const fs::path& path, const std::string& what) {
  const fs::path folder = path.parent_path();
  let_every_account_search(folder.parent_path());
  // With the sticky bit, the other account can add names here but cannot remove or rename files it
  // does not own.
  if (::chmod(folder.c_str(), 01777) != 0) return false;
  // Built before the fork: the child only makes system calls.
  const std::string name = path.string();
  return run_as_account(uid, [&] {
           switch (kind) {
             case Planted::file: {
               // O_EXCL makes a name already taken a failure, so success means the file is the
               // account's own.
               const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
               if (fd < 0) return 1;
               const bool written = ::write(fd, what.data(), what.size()) == static_cast<ssize_t>(what.size());
               ::close(fd);
               return written ? 0 : 1;
             }
             case Planted::link: return ::symlink(what.c_str(), name.c_str()) == 0 ? 0 : 1;
             case Planted::fifo: return ::mkfifo(name.c_str(), 0666) == 0 ? 0 : 1;
             case Planted::hard_link: return ::link(what.c_str(), name.c_str()) == 0 ? 0 : 1;
           }
           return 1;
         }) == 0;
}

void open_pipe_namespace_to_everyone(const fs::path& machine_root) {
  for (fs::path step = machine_root; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    // Read and search for group and others, so 0700 becomes 0755.
    if (::stat(step.c_str(), &st) == 0) ::chmod(step.c_str(), (st.st_mode & 07777) | 0055);
  }
  fs::create_directories(platform::pipe_namespace_dir());
  ::chmod(platform::pipe_namespace_dir().c_str(), 01777);
}

bool plant_pipe_names(uid_t uid, uid_t owner, const std::string& pipe_name) {
  // Built before the fork: the child only makes system calls.
  const fs::path space = platform::pipe_namespace_dir();
  const std::string at_top = (space / pipe_name).string();
  const std::string folder = (space / std::to_string(owner)).string();
  const std::string in_folder = (space / std::to_string(owner) / pipe_name).string();
  return run_as_account(uid, [&] {
    int fd = ::open(at_top.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    ::close(fd);
    // A folder already there fails the planting, since its owner could be someone else. The chmod
    // is needed because the umask cuts the mode given to mkdir.
    if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return 2;
    fd = ::open(in_folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return 3;
    ::close(fd);
    return 0;
  }) == 0;
}

std::optional<UnixListenerAs> UnixListenerAs::start(uid_t uid, const std::string& address) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // Keeps one byte spare for the NUL that ends a path; an abstract name is held to the same limit.
  if (address.size() >= sizeof where.sun_path) return std::nullopt;
  std::memcpy(where.sun_path, address.data(), address.size());
  const bool abstract = !address.empty() && address[0] == '\0';
  // A path counts its closing NUL, an abstract name must not, as every byte within the length
  // belongs to the name. With sun_path at offset 2, "/tmp/s" gives 2 + 6 + 1 = 9, and a NUL
  // followed by "ab" gives 2 + 3 = 5.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  int ready[2];
  int done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    // Listens until the parent closes its end of `done`, then exits 1 when any connection sent a
    // byte. A connection that sends is closed at once, so a client waiting for an answer fails
    // instead of waiting on. The parent's ends are closed here, or `done` would never end.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(listener, 8) != 0)
      ::_exit(91);
    char byte = 1;
    // Sent only after listen succeeded, so a client may connect as soon as start returns.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(92);
    bool received = false;
    // The first two slots stay fixed; accepted connections follow from index 2, where the reading
    // loop begins.
    std::vector<pollfd> watched = {{done[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ::_exit(93);
      }
      // Once the parent is done, what is still queued is taken before the answer.
      const bool done_now = watched[0].revents != 0;
      for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        watched.push_back({accepted, POLLIN, 0});
      for (std::size_t i = 2; i < watched.size();) {
        if (watched[i].revents == 0 && !done_now) {
          ++i;
          continue;
        }
        char buffer[256];
        const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN && !done_now) {
          ++i;
          continue;
        }
        received = received || got > 0;
        ::close(watched[i].fd);
        // The next connection moves into this index, so i is not advanced.
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (done_now) ::_exit(received ? 1 : 0);
      for (auto& entry : watched) entry.revents = 0;
    }
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  // A child that exits early closes the last write end, so this read returns 0 rather than
  // blocking.
  const bool listening = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Made before the check so that, on failure too, its destructor closes the pipe and reaps the
  // child.
  UnixListenerAs listener(child, done[1]);
  if (!listening) return std::nullopt;
  return listener;
}

// The source is left with -1 in both fields, so its destructor neither closes the pipe nor waits
// for the child.
UnixListenerAs::UnixListenerAs(UnixListenerAs&& other) noexcept
    : child_(std::exchange(other.child_, -1)), done_(std::exchange(other.done_, -1)) {}

UnixListenerAs::~UnixListenerAs() { received_anything(); }

// Closing the pipe wakes the child's poll, and waitpid then blocks until it has drained its
// connections and exited. Only exit code 1 counts as received; setup failures (90 to 93) give
// false. The answer is given once: later calls find child_ at -1 and return false.
bool UnixListenerAs::received_anything() {
  if (done_ >= 0) ::close(done_);
  done_ = -1;
  if (child_ <= 0) return false;
  int status = 0;
  const bool ended = ::waitpid(child_, &status, 0) == child_;
  child_ = -1;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace quelby::testing

#include "testing/other_account.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "testing/forked_child.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;

int run_as_account(uid_t uid, const std::function<int()>& work) {
  return run_in_forked_child(
      [uid] { return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; },
      work);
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

void open_pipe_namespace_to_everyone(const fs::path& machine_root) {
  for (fs::path step = machine_root; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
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
  if (address.size() >= sizeof where.sun_path) return std::nullopt;
  std::memcpy(where.sun_path, address.data(), address.size());
  const bool abstract = !address.empty() && address[0] == '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  int ready[2];
  int done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Listens, then, once the parent closes its end of `done`, takes what connections sent it: 1
    // when any byte came. The parent's ends are closed here, or `done` would never read its end.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
    // Non-blocking, so that taking what came ends once nothing more waits.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(listener, 8) != 0)
      ::_exit(91);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) < 0) ::_exit(92);
    for (;;) {
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted < 0) ::_exit(0);
      char buffer[256];
      if (::read(accepted, buffer, sizeof buffer) > 0) ::_exit(1);
      ::close(accepted);
    }
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  const bool listening = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  UnixListenerAs listener(child, done[1]);
  if (!listening) return std::nullopt;
  return listener;
}

UnixListenerAs::UnixListenerAs(UnixListenerAs&& other) noexcept
    : child_(std::exchange(other.child_, -1)), done_(std::exchange(other.done_, -1)) {}

UnixListenerAs::~UnixListenerAs() { received_anything(); }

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

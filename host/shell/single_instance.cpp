#include "host/shell/single_instance.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe.hpp"
#include "platform/unix_connect.hpp"
#include "quelby/build_settings.hpp"
#include "platform/deadline.hpp"

namespace quelby::shell {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t max_message_bytes = 1 << 20;
constexpr auto connect_retry = std::chrono::milliseconds(50);

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Binds `fd` to the socket file at `path`, or connects it there waiting at most `connect_limit`
// while the server's backlog is full (EAGAIN once it passed); a path too long for a socket address
// goes through its folder's descriptor, so a deep data folder still has its single instance.
int at_socket_path(int fd, const fs::path& path, bool bind, std::chrono::milliseconds connect_limit = {}) {
  int err = 0;
  bool tried = false;
  auto used = platform::with_socket_address(path, [&](const sockaddr* address, socklen_t length) {
    tried = true;
    err = bind ? (::bind(fd, address, length) == 0 ? 0 : errno)
               : platform::connect_unix_within(fd, address, length, connect_limit);
    return err == 0 ? 0 : -1;
  });
  if (used) return 0;
  // The system's own cause: the bind's or connect's, or why the folder could not be opened.
  errno = tried ? err : used.error().code == platform::win_error::filename_exceed_range ? ENAMETOOLONG : errno;
  return -1;
}

// Waits until `fd` is ready before the deadline; false at the deadline, on an error, or when
// `wake` (if given) becomes readable.
bool wait_ready(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (wake >= 0 && p[1].revents != 0) return false;
    if (rc > 0 && p[0].revents != 0) return true;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline, int wake = -1) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline, wake)) return false;
    // Never blocking: a send of more than the socket's free room would wait in the kernel, past the
    // deadline, for as long as a peer that reads nothing keeps the connection open.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within the size cap and before the deadline.
std::optional<std::string> read_to_end(int fd, size_t cap, Clock::time_point deadline, int wake = -1) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline, wake)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > cap) return std::nullopt;
  }
}

std::expected<HandedOver, std::string> hand_over(const fs::path& socket_path, const SecondStart& start,
                                                 const SingleInstanceLimits& limits) {
  nlohmann::json message = {{"args", start.args}, {"cwd", start.working_folder}};
  std::string payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The first instance may hold the lock a moment before its socket listens. One that listens and
  // takes no one in (it hangs, or starts pile up faster than it serves them) keeps a connect waiting
  // for as long as its backlog stays full: this start waits what is left of its patience, then says
  // so and ends rather than sit there unseen.
  auto deadline = platform::deadline_after(limits.connect_patience);
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return std::unexpected(errno_text("cannot create socket"));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (at_socket_path(fd.fd, socket_path, false, std::max(left, std::chrono::milliseconds(1))) == 0) {
      // Whoever listens there must be this account: another one that took the names first is
      // never handed the start and what it carries.
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return std::unexpected(errno_text("cannot tell who runs the instance"));
      if (peer.uid != ::geteuid())
        return std::unexpected("the instance at " + socket_path.string() + " is another account's");
      const auto exchange_deadline = platform::deadline_after(limits.hand_over);
      if (!write_all(fd.fd, payload, exchange_deadline) || ::shutdown(fd.fd, SHUT_WR) != 0) {
        return std::unexpected("cannot hand the start to the running instance");
      }
      auto ack = read_to_end(fd.fd, 16, exchange_deadline);
      if (!ack || *ack != "ok\n") {
        return std::unexpected("the running instance did not take the start");
      }
      return HandedOver{};
    }
    if (errno == EAGAIN)
      return std::unexpected("the running instance at " + socket_path.string() + " takes no start in: it let none in within " +
                             platform::whole_seconds(limits.connect_patience) + "; end it or try again");
    if (Clock::now() >= deadline) {
      return std::unexpected(errno_text("cannot reach the running instance"));
    }
    quelby::platform::pause_for(connect_retry);
  }
}

// The folder of the instance's names decides who may take them away: whoever may change it can move
// the lock from under the running instance and let the next start take a new one beside it. So it
// is this account's own (a folder of another account is never used) and closed to every other
// account: an earlier version's folder left open by the umask is closed before the lock is taken,
// and what another account put at the lock's name while it was open is theirs, and goes.
std::expected<void, std::string> keep_instance_folder_own(const fs::path& folder, const fs::path& lock_path) {
  // Whoever may change a folder above it can move it aside, lock and all, and the next start makes
  // it anew: the way to it is checked as every lock's is, before anything in it is changed.
  if (auto above = platform::check_folder_chain(folder.parent_path()); !above)
    return std::unexpected("no single instance is kept in " + folder.string() + ": " + above.error().text());
  Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.fd < 0) return std::unexpected(errno_text("cannot open " + folder.string()));
  struct stat st {};
  if (::fstat(held.fd, &st) != 0) return std::unexpected(errno_text("cannot read " + folder.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " is another account's folder");
  // The mode's group bits are also an access list's mask: closing them takes every named entry's
  // right as well.
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(held.fd, 0700) != 0)
    return std::unexpected(errno_text("cannot close " + folder.string() + " to other accounts"));
  const std::string lock_name = lock_path.filename().string();
  struct stat lock {};
  // (A folder there stays, and the lock refuses it.)
  if (::fstatat(held.fd, lock_name.c_str(), &lock, AT_SYMLINK_NOFOLLOW) == 0 && lock.st_uid != ::geteuid() &&
      lock.st_uid != 0 && !S_ISDIR(lock.st_mode) && ::unlinkat(held.fd, lock_name.c_str(), 0) != 0)
    return std::unexpected(errno_text("cannot remove another account's " + lock_path.string()));
  return {};
}

}  // namespace

struct InstanceGuard::Impl {
  fs::path socket_path;
  // The running instance serves one start at a time, so each exchange as a whole is bounded: a
  // client that trickles its message or never closes its side cannot hold off the starts and links
  // behind it.
  std::chrono::milliseconds serve_limit{};
  std::optional<platform::FileLock> lock;
  Fd listener;
  Fd wake_read, wake_write;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_write.fd, &byte, 1);
      thread.join();
    }
    listener.reset();
    std::error_code ec;
    fs::remove(socket_path, ec);
  }

  void serve(const std::function<void(SecondStart)>& on_second_start) {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd client(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0) continue;
      const auto deadline = platform::deadline_after(serve_limit);
      auto text = read_to_end(client.fd, max_message_bytes, deadline, wake_read.fd);
      if (!text) continue;
      auto message = nlohmann::json::parse(*text, nullptr, false);
      if (!message.is_object()) continue;
      SecondStart start;
      try {
        start.args = message.at("args").get<std::vector<std::string>>();
        start.working_folder = message.value("cwd", std::string());
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      write_all(client.fd, "ok\n", deadline, wake_read.fd);
      on_second_start(std::move(start));
    }
  }
};

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceGuard> make() {
    auto guard = std::unique_ptr<InstanceGuard>(new InstanceGuard());
    guard->impl_ = std::make_unique<InstanceGuard::Impl>();
    return guard;
  }
  static InstanceGuard::Impl& impl(InstanceGuard& g) { return *g.impl_; }
};

InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::listen(std::function<void(SecondStart)> on_second_start) {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([impl = impl_.get(), handler = std::move(on_second_start)] {
    impl->serve(handler);
  });
}

fs::path default_instance_socket_path() {
  return platform::known_folder_location(platform::KnownFolder::LocalAppData) /
         std::string(build::app_identifier) / "single-instance.sock";
}

std::expected<InstanceOutcome, std::string> acquire_single_instance(const fs::path& socket_path,
                                                                    const SecondStart& start,
                                                                    const SingleInstanceLimits& limits) {
  // The account's alone whatever the umask: another account that may write there could take the
  // names first.
  std::error_code ec = platform::create_folders_with_mode(socket_path.parent_path(), 0700);
  if (ec) return std::unexpected("cannot create " + socket_path.parent_path().string() + ": " + ec.message());

  fs::path lock_path = socket_path;
  lock_path += ".lock";
  if (auto own = keep_instance_folder_own(socket_path.parent_path(), lock_path); !own)
    return std::unexpected(own.error());
  // The lock says which start is the first, so it is taken as every lock of the program is: on a
  // plain file of this account that no other account or group may open (one that could would
  // hold it, and be handed every start), never through a link, and only while it is still at its
  // name.
  auto lock = platform::FileLock::try_acquire(lock_path, platform::LockKind::exclusive);
  if (!lock) {
    if (lock.error().code != platform::win_error::lock_violation)
      return std::unexpected("cannot lock: " + platform::failure_naming(lock.error(), lock_path));
    auto handed = hand_over(socket_path, start, limits);
    if (!handed) return std::unexpected(handed.error());
    return InstanceOutcome{HandedOver{}};
  }

  auto guard = InstanceGuardAccess::make();
  auto& impl = InstanceGuardAccess::impl(*guard);
  impl.socket_path = socket_path;
  impl.serve_limit = limits.serve;
  impl.lock = std::move(*lock);
  // A socket left by an instance that died is stale: the lock proves nobody serves it.
  fs::remove(socket_path, ec);
  impl.listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl.listener.fd < 0) return std::unexpected(errno_text("cannot create socket"));
  mode_t old_mask = ::umask(0077);
  int bound = at_socket_path(impl.listener.fd, socket_path, true);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(errno_text("cannot bind " + socket_path.string()));
  if (::listen(impl.listener.fd, 8) != 0) return std::unexpected(errno_text("cannot listen"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create pipe"));
  impl.wake_read = Fd(pipe_fds[0]);
  impl.wake_write = Fd(pipe_fds[1]);
  return InstanceOutcome{std::move(guard)};
}

}  // namespace quelby::shell

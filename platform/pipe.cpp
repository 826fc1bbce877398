#include "platform/pipe.hpp"
#include "platform/proc_tables.hpp"
#include "platform/pause.hpp"
#include "platform/files_for_tests.hpp"
#include "platform/pipe_for_tests.hpp"
#include "platform/files.hpp"
#include "platform/file_stamps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/socket_send.hpp"
#include "platform/unix_socket_diag.hpp"
#include "platform/deadline.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Longest pipe name accepted; a file name must fit in one directory entry.
constexpr size_t max_pipe_name_length = 255;

// The folder, inside an account's pipe folder, where the account's sweeps keep what must outlive one
// look: names they moved aside to remove them, and a record of each note a sweep may still have work
// for. Only the account (and root) may make names in the pipe folder, and this one is closed to all
// others, so what is in it is the account's own, and no client is sent into it.
constexpr const char* sweep_folder_name = ".quelby-sweeps";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Errors of blocking reads and writes: a read's EAGAIN is the read time-out of set_timeouts (a
// write's time-out is its whole write's, told by write_all itself).
OsError pipe_io_error(int err) {
  if (err == EAGAIN) return os_error_from_code(win_error::timeout);
  return pipe_error_from_errno(err);
}

// Errors of a connection attempt: EAGAIN from a non-blocking connect means the listen queue is
// full, i.e. every instance is busy.
OsError connect_error(int err) {
  if (err == EAGAIN) return os_error_from_code(win_error::pipe_busy);
  return os_error_from_errno(err);
}

OsResult<ucred> peer_credentials(int fd) {
  if (fd < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(last_os_error());
  }
  return credentials;
}

OsStatus set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(last_os_error());
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(last_os_error());
  return {};
}

// One non-blocking connection attempt to a socket file; the result is in blocking mode.
OsResult<UniqueFd> connect_socket_file(const fs::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(last_os_error());
  int err = 0;
  auto connected = with_socket_address(path, [&](const sockaddr* address, socklen_t length) {
    int rc = ::connect(socket.get(), address, length);
    err = rc == 0 ? 0 : errno;
    return rc;
  });
  if (!connected) {
    if (err != 0) return std::unexpected(connect_error(err));
    return std::unexpected(connected.error());
  }
  if (auto blocking = set_blocking(socket.get(), true); !blocking) return std::unexpected(blocking.error());
  return socket;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

OsStatus with_socket_address(const fs::path& path, const std::function<int(const sockaddr*, socklen_t)>& use) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  UniqueFd folder;
  if (text.size() >= sizeof(address.sun_path)) {
    folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(last_os_error());
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof(address.sun_path)) {
      return std::unexpected(os_error_from_code(win_error::filename_exceed_range));
    }
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  if (use(reinterpret_cast<const sockaddr*>(&address), length) != 0) return std::unexpected(last_os_error());
  return {};
}

OsResult<std::string> pipe_base_name(std::string_view pipe_name) {
  std::string_view name = pipe_name;
  if (starts_with_no_case(name, pipe_name_prefix)) name.remove_prefix(pipe_name_prefix.size());
  bool bad = name.empty() || name == "." || name == ".." || name.size() > max_pipe_name_length ||
             name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos;
  if (bad) return std::unexpected(os_error_from_code(win_error::invalid_name));
  return std::string(name);
}

namespace {

// Others may reach the names in an account's pipe folder (the socket's own mode says who may
// connect), but only the account may make them.
constexpr mode_t pipe_folder_mode = 0755;

AccountFolderPlace pipe_folder_place(uid_t account) {
  return {pipe_namespace_dir(), std::to_string(account), account, pipe_folder_mode};
}

// The pipe folders a client looks in first: its own account's, the service account's and root's.
// Nobody else can put a name in them.
std::vector<PipeFolder> trusted_pipe_folders() {
  std::vector<PipeFolder> folders;
  for (uid_t account : {::geteuid(), service_account_uid(), uid_t{0}}) {
    if (std::ranges::any_of(folders, [&](const PipeFolder& f) { return f.account == account; })) continue;
    auto folder = account_pipe_folder(account);
    if (folder && *folder) folders.push_back({account, **folder});
  }
  return folders;
}

// The account a folder of the pipe namespace is named for ("<uid>" or "<uid>.<suffix>"); none for
// a path elsewhere.
std::optional<uid_t> account_of_folder_name(const fs::path& folder) {
  if (folder.parent_path() != pipe_namespace_dir()) return std::nullopt;
  const std::string entry = folder.filename().string();
  const std::string_view digits(entry.data(), std::min(entry.find('.'), entry.size()));
  uid_t account = 0;
  auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), account);
  if (digits.empty() || parse_ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return account;
}

}  // namespace

namespace {

// A socket of the kernel's socket diagnostics for Unix sockets, with one request sent: a dump of
// the sockets in `states`, or the one socket `inode` alone.
UniqueFd send_unix_diag_request(bool dump, unsigned states, ino_t inode) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return netlink;
  timeval limit{2, 0};
  ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = states;
  message.request.udiag_ino = static_cast<std::uint32_t>(inode);
  // Any socket of that inode, whatever its cookie.
  message.request.udiag_cookie[0] = ~0U;
  message.request.udiag_cookie[1] = ~0U;
  message.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_UID | UDIAG_SHOW_NAME;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return UniqueFd();
  }
  return netlink;
}

// Reads the answer of `netlink` until `visit` answers true or the kernel says it is done (a dump),
// or after one datagram (`single`, the answer of a lookup of one socket). True when a visit ended
// it or the answer was read whole.
bool read_unix_diag_answer(int netlink, bool single, const std::function<bool(const BoundUnixSocket&)>& visit) {
  // Every socket of the machine is one message; the bound keeps a kernel that never says "done"
  // from holding the caller.
  constexpr int read_limit = 4096;
  // On the heap (whose blocks are aligned for any message header), not in thread-local storage:
  // a thread-local buffer is cleared for every thread the process starts, whether or not it ever
  // lists sockets, and a host status starts many short-lived threads.
  constexpr std::size_t buffer_size = 32768;
  const auto storage = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
  std::byte* const buffer = storage.get();
  for (int reads = 0; reads < read_limit; ++reads) {
    // With MSG_TRUNC the datagram's whole length comes back, so one cut short is seen as such.
    ssize_t got = ::recv(netlink, buffer, buffer_size, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > buffer_size) return false;
    switch (read_unix_diag_datagram(std::span(buffer, static_cast<std::size_t>(got)), visit)) {
      case UnixDiagRead::more:
        if (single) return true;
        break;
      case UnixDiagRead::done:
      case UnixDiagRead::visited:
        return true;
      case UnixDiagRead::failed:
        return false;
    }
  }
  return false;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> unix_socket_table_read_count{0};
}  // namespace

std::uint64_t unix_socket_table_reads() { return unix_socket_table_read_count.load(std::memory_order_relaxed); }

bool visit_bound_unix_sockets(bool listening_only, const std::function<bool(const BoundUnixSocket&)>& visit) {
  unix_socket_table_read_count.fetch_add(1, std::memory_order_relaxed);
  constexpr int listening_state = 10;  // TCP_LISTEN, which the kernel uses for Unix sockets too
  UniqueFd netlink = send_unix_diag_request(true, listening_only ? 1U << listening_state : ~0U, 0);
  if (netlink.get() < 0) return false;
  return read_unix_diag_answer(netlink.get(), false, visit);
}

std::optional<BoundUnixSocket> bound_unix_socket(ino_t socket_inode) {
  // The kernel's inode numbers of sockets fit the request's 32 bits; a larger one is none of them.
  if (socket_inode == 0 || socket_inode > UINT32_MAX) return std::nullopt;
  UniqueFd netlink = send_unix_diag_request(false, ~0U, socket_inode);
  if (netlink.get() < 0) return std::nullopt;
  std::optional<BoundUnixSocket> found;
  read_unix_diag_answer(netlink.get(), true, [&](const BoundUnixSocket& socket) {
    if (socket.socket_inode != socket_inode) return false;
    found = socket;
    return true;
  });
  return found;
}

std::optional<bool> connection_socket_bound_at(const fs::path& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::nullopt;
  int err = 0;
  auto connected = with_socket_address(path, [&](const sockaddr* address, socklen_t length) {
    int rc = ::connect(probe.get(), address, length);
    err = rc == 0 ? 0 : errno;
    return rc;
  });
  if (connected) return false;  // a datagram socket holds the file: no pipe
  switch (err) {
    case EPROTOTYPE: return true;
    case ECONNREFUSED:  // no socket holds the file (or it is no socket file)
    case ENOENT:
    case ENOTDIR: return false;
    default: return std::nullopt;
  }
}

OsResult<std::optional<fs::path>> account_pipe_folder(uid_t account, bool create) {
  return find_account_folder(pipe_folder_place(account), create);
}

namespace {

// The accounts of the machine's account database, lowest uid first. Only an administrator adds
// accounts, so a search over them costs what the machine holds, never what another account makes.
std::vector<uid_t> machine_accounts() {
  // The database's walk is one for the whole process.
  static std::mutex walk;
  std::lock_guard lock(walk);
  std::set<uid_t> accounts;
  ::setpwent();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) accounts.insert(found->pw_uid);
  ::endpwent();
  return {accounts.begin(), accounts.end()};
}

// Another account's pipe folder under its own uid, when that account (or root) made it and no other
// account can write in it. A folder the account had to make under another name, because someone
// took its uid first, is found only through that account's own note, which is out of this
// process's reach: looking for it would mean listing the namespace others fill.
std::optional<fs::path> plain_pipe_folder(uid_t account) {
  fs::path plain = pipe_namespace_dir() / std::to_string(account);
  struct stat st {};
  if (::lstat(plain.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if ((st.st_uid != account && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return plain;
}

bool is_trusted_account(const std::vector<PipeFolder>& trusted, uid_t account) {
  return std::ranges::any_of(trusted, [&](const PipeFolder& f) { return f.account == account; });
}

}  // namespace

OsResult<std::vector<PipeFolder>> list_pipe_folders() {
  std::error_code ec;
  if (!fs::is_directory(pipe_namespace_dir(), ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::vector<PipeFolder>{};
    return std::unexpected(os_error_from_errno(ec.value()));
  }
  std::vector<PipeFolder> folders = trusted_pipe_folders();
  for (uid_t account : machine_accounts()) {
    if (is_trusted_account(folders, account)) continue;
    if (auto folder = plain_pipe_folder(account)) folders.push_back({account, *folder});
  }
  std::ranges::sort(folders, {}, &PipeFolder::account);
  return folders;
}

std::optional<uid_t> pipe_folder_account(const fs::path& folder) {
  struct stat wanted {};
  if (::stat(folder.c_str(), &wanted) != 0) return std::nullopt;
  // The folder's own name says whose it would be; that account's folder is looked up alone, never
  // by listing the namespace others can fill with names.
  auto account = account_of_folder_name(folder.lexically_normal());
  if (!account) return std::nullopt;
  auto found = account_pipe_folder(*account);
  if (!found || !*found) return std::nullopt;
  struct stat st {};
  if (::lstat((*found)->c_str(), &st) != 0 || st.st_dev != wanted.st_dev || st.st_ino != wanted.st_ino) return std::nullopt;
  return *account;
}

OsResult<std::optional<fs::path>> account_pipe_socket_path(std::string_view pipe_name, uid_t account) {
  auto name = pipe_base_name(pipe_name);
  if (!name) return std::unexpected(name.error());
  auto folder = account_pipe_folder(account);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::optional<fs::path>();
  return std::optional<fs::path>(**folder / *name);
}

namespace {

// The name of a served pipe belongs to the server that holds it since longest: a socket's change
// time is its bind, which only its owner can move on.
struct OldestServer {
  std::optional<fs::path> path;
  timespec change{};
  void offer(const fs::path& candidate, const struct stat& st) {
    if (path && (st.st_ctim.tv_sec > change.tv_sec ||
                 (st.st_ctim.tv_sec == change.tv_sec && st.st_ctim.tv_nsec >= change.tv_nsec)))
      return;
    path = candidate;
    change = st.st_ctim;
  }
};

}  // namespace

OsResult<fs::path> pipe_socket_path(std::string_view pipe_name) {
  auto name = pipe_base_name(pipe_name);
  if (!name) return std::unexpected(name.error());
  auto trusted = trusted_pipe_folders();
  // A trusted name that cannot be looked at is an error naming it and the cause: read as "not there",
  // the lookup would go on to hand the client another account's server of the same name.
  for (const auto& folder : trusted) {
    const fs::path path = folder.path / *name;
    auto there = name_present(path);
    if (!there) {
      OsError error = there.error();
      error.message += " The pipe's name " + path.string() + " could not be looked at.";
      return std::unexpected(std::move(error));
    }
    if (*there) return path;
  }
  // Then every other account, as the pipe namespace is one for the whole machine; callers that
  // expect a given server check who answers. Any account can make any name in its own folder, so
  // the name belongs to the server that holds it since longest (a socket's change time is its
  // bind, which only its owner can move on): an account that takes a served name later, or leaves
  // a file nobody holds, gets none of its clients, whatever its uid.
  //
  // The other accounts are those of the machine's account database, each folder looked up alone,
  // and each name asked of the kernel alone: neither the namespace folder, which every account can
  // fill with names, nor the kernel's table of listeners, which every account can fill with
  // sockets, is read. Another account's name that no socket holds is no pipe.
  OldestServer oldest_live;
  for (uid_t account : machine_accounts()) {
    if (is_trusted_account(trusted, account)) continue;
    auto folder = plain_pipe_folder(account);
    if (!folder) continue;
    const fs::path path = *folder / *name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Bound by the account itself (or root): only they can make names in its folder. A socket this
    // process may not reach is offered too: the client then learns it is refused, as on Windows.
    if (connection_socket_bound_at(path) == false) continue;
    oldest_live.offer(path, st);
  }
  if (oldest_live.path) return *oldest_live.path;
  return std::unexpected(os_error_from_code(win_error::file_not_found));
}

PipeServed account_serves_pipe(std::string_view pipe_name, uid_t account) {
  // A name no pipe can have is served by nobody.
  if (!pipe_base_name(pipe_name)) return PipeServed::not_served;
  auto path = account_pipe_socket_path(pipe_name, account);
  if (!path) return PipeServed::not_known;
  if (!*path) return PipeServed::not_served;
  struct stat st {};
  if (::lstat((*path)->c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PipeServed::not_served : PipeServed::not_known;
  if (!S_ISSOCK(st.st_mode)) return PipeServed::not_served;
  // Only the account (or root, which may do anything) can bind a name in the account's folder.
  if (auto bound = connection_socket_bound_at(**path)) return *bound ? PipeServed::served : PipeServed::not_served;
  // The socket's mode shuts this process out of the kernel's lookup by the file: its listeners say.
  auto listener = socket_listener_account(**path);
  if (!listener) return PipeServed::not_known;
  return *listener && (**listener == account || **listener == 0) ? PipeServed::served : PipeServed::not_served;
}

namespace {

// The device of the file system holding the entry `name` (of the folder `at`) as the kernel's own
// tables name it: the one of the mount holding it, in the table of mounts. stat() may show another
// for it (a file of an overlay over layers on more than one file system shows its layer's; one of
// a btrfs subvolume the subvolume's), while the kernel's table of bound sockets names a socket's
// file by this one. None where it cannot be read. No other line names that mount's id, so a line
// found in a table cut short (past its cap or deadline) is what the whole table gives; a line not
// found there is not told: it may be in the rest.
struct MountedDevice {
  std::optional<dev_t> device;
  bool told = true;
};
MountedDevice mounted_device_of(int at, const char* name) {
  struct statx facts {};
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &facts) != 0 ||
      (facts.stx_mask & STATX_MNT_ID) == 0)
    return {};
  const ProcTableText table = read_proc_table("/proc/self/mountinfo", proc_look_deadline());
  const std::string id = std::to_string(facts.stx_mnt_id) + " ";
  std::optional<dev_t> device;
  for_each_table_line(table, [&](std::string_view line) {
    // "<mount id> <parent id> <major>:<minor> <root> ..."
    if (device || !line.starts_with(id)) return;
    const auto after_parent = line.find(' ', id.size());
    if (after_parent == std::string_view::npos) return;
    const std::string_view rest = line.substr(after_parent + 1);
    const auto colon = rest.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string_view::npos) return;
    const auto [major_end, major_error] = std::from_chars(rest.data(), rest.data() + colon, major);
    const auto [minor_end, minor_error] = std::from_chars(rest.data() + colon + 1, rest.data() + rest.size(), minor);
    if (major_error != std::errc{} || minor_error != std::errc{} || major_end != rest.data() + colon ||
        (minor_end != rest.data() + rest.size() && *minor_end != ' '))
      return;
    device = makedev(major, minor);
  });
  return {device, device.has_value() || table.whole};
}

// Whether `socket` is bound to the file `st` (of the entry `name` of the folder `at`): its inode,
// on the device stat() shows or, only where that is not the one the kernel names it by, the
// device of the mount holding it (read once, into `mounted`). None when that mount's device could
// not be told: the socket may be bound to the file or not.
std::optional<bool> bound_to_file(const BoundUnixSocket& socket, const struct stat& st, int at, const char* name,
                                  std::optional<MountedDevice>& mounted) {
  if (socket.file_inode != static_cast<uint32_t>(st.st_ino)) return false;
  if (socket.file_device == st.st_dev) return true;
  if (!mounted) mounted = mounted_device_of(at, name);
  if (!mounted->told) return std::nullopt;
  return mounted->device && socket.file_device == *mounted->device;
}

// Whether any socket is bound to the file `held` describes (the entry `name` of the folder `at`),
// asked of the kernel's table of Unix sockets: for where the file cannot be reached through a path of
// its held descriptor. None when the table could not be read whole, or a socket may be the file's.
// The table is this network namespace's: a server of the account in another one is not in it
// (see bound_at_the_unchanged_name).
std::optional<bool> socket_in_the_table_bound_to(const struct stat& held, int at, const char* name) {
  std::optional<MountedDevice> mounted;
  bool bound = false;
  bool untold = false;
  const bool read = visit_bound_unix_sockets(false, [&](const BoundUnixSocket& socket) {
    const auto of_it = bound_to_file(socket, held, at, name, mounted);
    if (!of_it) untold = true;
    bound = of_it == true;
    return bound;
  });
  if (bound) return true;
  if (!read || untold) return std::nullopt;
  return false;
}

}  // namespace

OsResult<std::optional<uid_t>> socket_listener_account(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<uid_t>();
    const OsError error = last_os_error();
    return std::unexpected(OsError{error.code, error.message + " " + path.string()});
  }
  if (!S_ISSOCK(st.st_mode)) return std::optional<uid_t>();
  std::optional<uid_t> account;
  std::optional<MountedDevice> mounted;
  bool untold = false;
  const bool read = visit_bound_unix_sockets(true, [&](const BoundUnixSocket& socket) {
    const auto bound = bound_to_file(socket, st, AT_FDCWD, path.c_str(), mounted);
    if (!bound) untold = true;
    if (bound != true) return false;
    // The file's owner stands for the account when the kernel does not tell it.
    account = socket.account.value_or(st.st_uid);
    return true;
  });
  if (!read)
    return std::unexpected(
        refusal_naming(path, "is not known to be listened on: the kernel would not list its listening sockets"));
  // A socket that may be the file's is no proof that none listens on it.
  if (!account && untold)
    return std::unexpected(
        refusal_naming(path, "is not known to be listened on: the table of mounts could not be read whole"));
  return account;
}

std::optional<ino_t> sole_listener_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  std::optional<ino_t> listener;
  int listening = 0;
  std::optional<MountedDevice> mounted;
  bool untold = false;
  const bool read = visit_bound_unix_sockets(true, [&](const BoundUnixSocket& socket) {
    const auto bound = bound_to_file(socket, st, AT_FDCWD, path.c_str(), mounted);
    // One that may be the file's may be a second listener.
    if (!bound) untold = true;
    if (bound != true) return untold;
    listener = socket.socket_inode;
    return ++listening > 1;
  });
  if (!read || untold || listening != 1) return std::nullopt;
  return listener;
}

OsResult<std::vector<std::string>> list_pipe_namespace() {
  std::error_code ec;
  if (!fs::is_directory(pipe_namespace_dir(), ec)) {
    return std::unexpected(os_error_from_errno(ec ? ec.value() : ENOTDIR));
  }
  std::set<std::string> names;
  for (const auto& folder : trusted_pipe_folders()) {
    for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The sweeps' own folder is no pipe.
      if (name != sweep_folder_name) names.insert(name);
    }
    ec.clear();
  }
  return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// Asks whether no socket at all is bound to a socket file: a datagram connection to it is refused
// for want of a socket (a stream socket refuses it otherwise, and a datagram socket takes it). One
// datagram socket serves every question of a sweep: a refused connection leaves it as it was, so a
// name costs the one connect.
// Whether the datagram socket `probe` was refused a connection to the socket file at `path` for want
// of a socket there (a refusal for access, or any other, says nothing of it); `connected` tells the
// probe connected (a datagram socket holds the file).
bool refused_for_want_of_a_socket(int probe, const fs::path& path, bool& connected) {
  int err = 0;
  connected = static_cast<bool>(with_socket_address(path, [&](const sockaddr* address, socklen_t length) {
    int rc = ::connect(probe, address, length);
    err = rc == 0 ? 0 : errno;
    return rc;
  }));
  return !connected && err == ECONNREFUSED;
}

class BindProbe {
 public:
  bool nothing_bound_at(const fs::path& path) {
    if (probe_.get() < 0) probe_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe_.get() < 0) return false;
    bool connected = false;
    const bool nothing = refused_for_want_of_a_socket(probe_.get(), path, connected);
    // Connected to a datagram socket bound there: the next question gets a probe of its own.
    if (connected) probe_.reset();
    return nothing;
  }

 private:
  UniqueFd probe_;
};

bool no_socket_bound_at(const fs::path& path) {
  BindProbe probe;
  return probe.nothing_bound_at(path);
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::chrono::nanoseconds since_epoch(const timespec& time) {
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// Whether what a file system stamped `stamp` may have been made at `noted` or later. A stamp is the
// time cut to the disk's step (longest_stamp_step): on a disk of whole seconds a name made in the
// second of the note is stamped no later than the note, and made since it all the same.
bool stamped_since(const timespec& stamp, const timespec& noted) {
  return since_epoch(noted) < since_epoch(stamp) + longest_stamp_step(stamp);
}

timespec realtime_now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return now;
}

// The account's pipe folder, opened without following a link and checked on the descriptor: a
// folder of the account (or root) that no one else may write, still the one at the folder's path
// once opened (the path is the account's to rename or replace, the descriptor is what is used).
// -1 when there is none or what is there does not pass.
UniqueFd open_checked_pipe_folder(uid_t account) {
  const auto path = account_pipe_folder(account);
  if (!path || !*path) return UniqueFd(-1);
  UniqueFd folder(::open((*path)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  struct stat there {};
  if (folder.get() < 0 || ::fstat(folder.get(), &held) != 0 || !S_ISDIR(held.st_mode)) return UniqueFd(-1);
  if ((held.st_uid != account && held.st_uid != 0) || (held.st_mode & (S_IWGRP | S_IWOTH)) != 0) return UniqueFd(-1);
  if (::lstat((*path)->c_str(), &there) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino)
    return UniqueFd(-1);
  return folder;
}

// A listing of a folder through a copy of its descriptor, one entry at a time.
class FolderListing {
 public:
  explicit FolderListing(int folder, bool sockets_only = true) : sockets_only_(sockets_only) {
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    listing_ = ::fdopendir(copy);
    if (listing_ == nullptr) {
      ::close(copy);
      return;
    }
    // The copy shares the descriptor's offset: listed from the start whatever read it before.
    ::rewinddir(listing_);
  }
  ~FolderListing() {
    if (listing_ != nullptr) ::closedir(listing_);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  // The next entry's name other than "." and ".."; none at the end.
  std::optional<std::string> next() {
    if (listing_ == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(listing_)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Only a socket file (or one whose type the file system does not say) can be a pipe.
      if (sockets_only_ && entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
      return std::string(name);
    }
    return std::nullopt;
  }

 private:
  DIR* listing_ = nullptr;
  bool sockets_only_ = true;
};

// The file system's timestamps come from a clock that advances a tick at a time; a note waits at
// most this long for the next tick.
constexpr auto clock_tick_wait = std::chrono::milliseconds(50);

// Longer than a bind takes between making its socket file and its socket taking the file.
constexpr auto bind_settle_time = std::chrono::milliseconds(100);

constexpr mode_t sweep_folder_mode = 0700;
constexpr std::string_view aside_prefix = "aside-";
constexpr std::string_view note_record_prefix = "note-";

// The sweep folder in the pipe folder `folder` of `account`, made with `create`, checked on its
// descriptor: a folder (never a link) of the account or root that no one else may enter. -1 when
// there is none or what is there does not pass.
UniqueFd open_sweep_folder(int folder, uid_t account, bool create) {
  // Root noting another account's folder makes it that account's, whose own sweeps use it too.
  if (create && ::mkdirat(folder, sweep_folder_name, sweep_folder_mode) == 0 && ::geteuid() == 0 && account != 0)
    (void)::fchownat(folder, sweep_folder_name, account, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
  UniqueFd sweeps(::openat(folder, sweep_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (sweeps.get() < 0 || ::fstat(sweeps.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return UniqueFd(-1);
  if (st.st_uid != account && st.st_uid != 0) return UniqueFd(-1);
  // The umask may have taken the owner's own rights, or left others some: fixed whatever it was.
  if ((st.st_mode & 07777) != sweep_folder_mode && ::fchmod(sweeps.get(), sweep_folder_mode) != 0) return UniqueFd(-1);
  return sweeps;
}

// The sweep folder of one pipe folder, opened (or made) at its first use and kept for the rest of
// one sweep, which may move many names into it, with the probe that sweep asks whether each name
// is held through.
class SweepFolder {
 public:
  SweepFolder(int folder, uid_t account) : folder_(folder), account_(account) {}
  int get() {
    if (!tried_) {
      tried_ = true;
      sweeps_ = open_sweep_folder(folder_, account_, /*create=*/true);
    }
    return sweeps_.get();
  }
  BindProbe& probe() { return probe_; }

 private:
  int folder_;
  uid_t account_;
  bool tried_ = false;
  UniqueFd sweeps_;
  BindProbe probe_;
};

// "<prefix><writer's tag>-<rest>": the process that made an entry of the sweep folder, named by
// its tag (temporary_writer_tag), which tells it from a later process that took its id.
struct SweepEntryMaker {
  TemporaryWriter writer;
  std::string_view rest;
};
std::optional<SweepEntryMaker> sweep_entry_maker(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  auto writer = temporary_writer_of_tag(name.substr(0, dash));
  if (!writer) return std::nullopt;
  return SweepEntryMaker{*writer, dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1)};
}

// Whether the process that made a sweep entry is gone (one that cannot be judged from here counts
// as running, and keeps what it made).
bool maker_gone(const SweepEntryMaker& maker) {
  return !temporary_writer_is_this_process(maker.writer) && !temporary_writer_runs(maker.writer);
}

std::string unique_sweep_entry(std::string_view prefix, std::string_view rest = {}) {
  static std::atomic<std::uint64_t> next{0};
  std::string name = std::string(prefix) + temporary_writer_tag() + "-";
  if (!rest.empty()) name += std::string(rest) + "-";
  return name + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path the kernel reaches a file held by `held` (an O_PATH descriptor) by, whatever its name is now.
fs::path held_file_path(int held) { return fs::path("/proc/self/fd") / std::to_string(held); }

// How a removal of a judged name ended, and where a removal that failed left the file.
struct Removal {
  enum Outcome { removed, stays, failed } outcome = stays;
  // Where a failure left it: under its own name, or moved aside into the sweep folder.
  bool left_aside = false;
  std::string aside;
  struct stat left {};
  int error = 0;
};

// Whether the file `name` in `folder` is the one judged: its device and inode and, when `born` is
// given, its birth time.
bool is_judged_file(int folder, const std::string& name, const struct stat& judged, const std::optional<timespec>& born,
                    struct stat& seen) {
  if (!born) return ::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && same_file(seen, judged);
  struct statx looked {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &looked) != 0)
    return false;
  seen.st_dev = makedev(looked.stx_dev_major, looked.stx_dev_minor);
  seen.st_ino = looked.stx_ino;
  return (looked.stx_mask & STATX_BTIME) != 0 && same_file(seen, judged) && looked.stx_btime.tv_sec == born->tv_sec &&
         static_cast<long>(looked.stx_btime.tv_nsec) == born->tv_nsec;
}

// Removes `name` in `folder`, which the caller judged may go: the file `judged` describes, held by
// an O_PATH descriptor or, where `born` is given, told by its birth time as well. Removing the name
// alone would take whatever file is at it by then: another program of the account may have removed
// the judged file and bound a new socket under the name in between. So the name is first moved into
// the sweep folder, where nothing else acts on it; what was moved is then either the judged file (a
// held file's inode is not freed, so no new file has its number; a file made later is born later),
// which goes, or another program's new socket, which is moved back.
Removal remove_judged_name(int folder, const std::string& name, const struct stat& held_stat, SweepFolder& sweeps,
                           const std::optional<timespec>& born = std::nullopt) {
  // A failure (errno as the failed call left it) leaving `left` at the name, or aside under `aside`.
  auto failed = [](const struct stat& left, const std::string& aside = {}) {
    const int error = errno;
    Removal removal;
    removal.outcome = Removal::failed;
    removal.error = error;
    removal.left_aside = !aside.empty();
    removal.aside = aside;
    removal.left = left;
    return removal;
  };
  if (sweeps.get() < 0) {
    // No folder to move it into (it could not be made, or is not the account's): the name goes
    // where it is, checked once more to be the held file, the gap between the two calls left open.
    struct stat again {};
    if (!is_judged_file(folder, name, held_stat, born, again)) return {};
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      Removal removed;
      removed.outcome = Removal::removed;
      return removed;
    }
    return errno == ENOENT ? Removal{} : failed(held_stat);
  }
  Removal removed;
  removed.outcome = Removal::removed;
  const std::string aside = unique_sweep_entry(aside_prefix);
  int moved_rc = ::renameat2(folder, name.c_str(), sweeps.get(), aside.c_str(), RENAME_NOREPLACE);
  // A file system without the flag: the aside name is this process's alone, so nothing is replaced.
  if (moved_rc != 0 && errno == EINVAL) moved_rc = ::renameat(folder, name.c_str(), sweeps.get(), aside.c_str());
  if (moved_rc != 0) return errno == ENOENT ? Removal{} : failed(held_stat);
  struct stat moved {};
  const bool judged_moved = is_judged_file(sweeps.get(), aside, held_stat, born, moved);
  const bool moved_read = moved.st_ino != 0;
  if (judged_moved) {
    if (::unlinkat(sweeps.get(), aside.c_str(), 0) == 0 || errno == ENOENT) return removed;
    return failed(moved, aside);
  }
  // The name was made again since it was judged: what was moved is another program's, and goes back.
  int back_rc = ::renameat2(sweeps.get(), aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
  if (back_rc != 0 && errno == EINVAL) {
    // A file system without the flag: a link never replaces a name a program took meanwhile, where a
    // look and a plain rename would leave the moment between them open; the aside name then goes.
    back_rc = ::linkat(sweeps.get(), aside.c_str(), folder, name.c_str(), 0);
    // Back under its name, but still aside as well: kept as a failed removal, whose retry takes only
    // the aside name, and only once nothing holds the file.
    if (back_rc == 0 && ::unlinkat(sweeps.get(), aside.c_str(), 0) != 0 && errno != ENOENT) return failed(moved, aside);
  }
  if (back_rc == 0 || !moved_read) return {};
  // Taken yet again while it was aside: the name is that later server's now, as a bind would have
  // given it to it had the one moved aside still held it; the one aside is kept as a failed removal
  // and goes once nothing holds it.
  return failed(moved, aside);
}

// One look at the name `name` in `folder` (a link not followed): what a sweep judges it by, and when
// it was made: its birth time where the file system keeps one, else its change time. A name made
// before a note and renamed, linked or given other rights since is no name bound since; only its
// birth says so. One call gives both, so a name that is no leftover costs that call alone.
struct NameLook {
  struct stat st {};
  timespec made{};
  // The birth time alone, where the file system keeps it.
  std::optional<timespec> born;
};
std::optional<NameLook> look_at_name(int folder, const std::string& name) {
  constexpr unsigned judged = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_CTIME;
  struct statx seen {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, judged | STATX_BTIME, &seen) != 0 ||
      (seen.stx_mask & judged) != judged)
    return std::nullopt;
  NameLook look;
  look.st.st_dev = makedev(seen.stx_dev_major, seen.stx_dev_minor);
  look.st.st_ino = seen.stx_ino;
  look.st.st_mode = seen.stx_mode;
  look.st.st_uid = seen.stx_uid;
  look.st.st_ctim = timespec{static_cast<time_t>(seen.stx_ctime.tv_sec), static_cast<long>(seen.stx_ctime.tv_nsec)};
  if ((seen.stx_mask & STATX_BTIME) != 0)
    look.born = timespec{static_cast<time_t>(seen.stx_btime.tv_sec), static_cast<long>(seen.stx_btime.tv_nsec)};
  look.made = look.born.value_or(look.st.st_ctim);
  return look;
}

// A leftover a sweep judged and could not remove: its folder (by device and inode alone, since the
// sweep holds it by a descriptor), its name there or, where it was moved aside first, in the sweep
// folder, and the file it was.
struct UnremovedPipe {
  HeldPipeName file;
  bool aside = false;
  bool operator==(const UnremovedPipe&) const = default;
};

// The leftovers this process could not remove yet, oldest first (see remove_unheld_pipes_new_since).
struct UnremovedPipes {
  std::mutex mutex;
  std::deque<UnremovedPipe> kept;
};
UnremovedPipes& unremoved_pipes() {
  static UnremovedPipes pipes;
  return pipes;
}

void keep_unremoved(UnremovedPipe pipe) {
  auto& pipes = unremoved_pipes();
  std::lock_guard lock(pipes.mutex);
  // Failures are few (a disk that fails): a look over what is kept costs nothing worth saving.
  if (std::ranges::find(pipes.kept, pipe) != pipes.kept.end()) return;
  if (pipes.kept.size() >= unremoved_pipes_kept) pipes.kept.pop_front();
  pipes.kept.push_back(std::move(pipe));
}

// Takes out the kept leftovers of the folder `folder` (as fstat gave it) and `account`.
std::vector<UnremovedPipe> take_unremoved_of(const struct stat& folder, uid_t account) {
  auto& pipes = unremoved_pipes();
  std::vector<UnremovedPipe> taken;
  std::lock_guard lock(pipes.mutex);
  std::erase_if(pipes.kept, [&](UnremovedPipe& pipe) {
    if (pipe.file.folder_device != folder.st_dev || pipe.file.folder_inode != folder.st_ino ||
        pipe.file.account != account)
      return false;
    taken.push_back(std::move(pipe));
    return true;
  });
  return taken;
}

// Keeps what a failed removal left, where it left it.
void keep_failed_removal(const Removal& removal, const struct stat& folder_stat, uid_t account, const std::string& name) {
  keep_unremoved({HeldPipeName{{}, folder_stat.st_dev, folder_stat.st_ino, account,
                                removal.left_aside ? removal.aside : name, removal.left.st_dev, removal.left.st_ino},
                   removal.left_aside});
}

enum class Leftover { removed, stays, failed };

// Removes the socket file `name` in `folder`, judged a leftover as `judged` describes it, when it is
// still that file and nothing holds it. A removal that fails is kept for the next sweep of the
// folder.
// With `born` (the judged file's birth time, where the file system keeps one) the file is told by it
// and not held: a file bound under the name after the look is born later, whatever inode number it
// got, so the name is asked about through the folder's descriptor and the removal checks the birth.
// That spares a name the open, look and close a hold takes.
Leftover remove_leftover(int folder, const struct stat& folder_stat, uid_t account, const std::string& name,
                         const struct stat& judged, SweepFolder& sweeps, const std::optional<timespec>& born = std::nullopt) {
  // Held from here on, where no birth tells it: every later look is at this very file, whatever is
  // done to its name.
  UniqueFd held;
  struct stat held_stat = judged;
  fs::path held_path = held_file_path(folder) / name;
  if (!born) {
    held = UniqueFd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0 || ::fstat(held.get(), &held_stat) != 0 || !same_file(held_stat, judged) ||
        !S_ISSOCK(held_stat.st_mode))
      return Leftover::stays;
    held_path = held_file_path(held.get());
  }
  if (!sweeps.probe().nothing_bound_at(held_path)) return Leftover::stays;
  // A bind makes its file a moment before its socket takes it, and a look in between finds nothing
  // bound: a file that new is looked at again once it is older than that moment could last. Its age
  // is counted from the end of its stamp's step, the latest it may have been made: on a disk of whole
  // seconds a file stamped a second ago may be a moment old.
  const timespec now = realtime_now(CLOCK_REALTIME);
  const auto age = since_epoch(now) - since_epoch(judged.st_ctim) - longest_stamp_step(judged.st_ctim);
  if (age < bind_settle_time) {
    pause_for(std::min<std::chrono::nanoseconds>(bind_settle_time - age, bind_settle_time));
    if (!sweeps.probe().nothing_bound_at(held_path)) return Leftover::stays;
  }
  // A file nobody holds cannot be bound again (a bind makes a new file): it goes.
  const Removal removal = remove_judged_name(folder, name, held_stat, sweeps, born);
  if (removal.outcome == Removal::removed) return Leftover::removed;
  if (removal.outcome == Removal::stays) return Leftover::stays;
  keep_failed_removal(removal, folder_stat, account, name);
  return Leftover::failed;
}

// Removes `name` in the sweep folder of `folder`: a name a removal moved aside and could not take
// from there, when it is still the file `expected` (when given) and nothing holds it.
Leftover remove_aside(int folder, uid_t account, const std::string& name, const struct stat* expected) {
  UniqueFd sweeps = open_sweep_folder(folder, account, /*create=*/false);
  if (sweeps.get() < 0) return Leftover::stays;
  UniqueFd held(::openat(sweeps.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat held_stat {};
  if (held.get() < 0 || ::fstat(held.get(), &held_stat) != 0 || !S_ISSOCK(held_stat.st_mode)) return Leftover::stays;
  if (expected != nullptr && !same_file(held_stat, *expected)) return Leftover::stays;
  // One moved back in vain is a live server's until it ends.
  if (!no_socket_bound_at(held_file_path(held.get()))) return Leftover::failed;
  if (::unlinkat(sweeps.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Leftover::removed;
  return Leftover::failed;
}

// What a sweep of one folder did: how many it removed, and whether it left work behind (a removal
// that failed, or the end of its time before the end of the folder).
struct SweepDone {
  std::size_t removed = 0;
  bool unfinished = false;
};

// Sweeps `folder` of `account` (`folder_stat` its fstat) of the unheld socket files of the account
// made after `noted` and before this call; a folder unchanged since `noted` is not read when
// `skip_unchanged`.
SweepDone sweep_made_since(int folder, const struct stat& folder_stat, uid_t account, const timespec& noted,
                           bool skip_unchanged, Clock::time_point until) {
  SweepDone done;
  // A name made from here on is no leftover of what ended before this call.
  const timespec began = realtime_now(CLOCK_REALTIME);
  // A bind makes a new entry, which stamps the folder: a folder unchanged since the note holds no
  // name bound since, and is not read (a folder of many old names costs nothing at each end). A
  // stamp in the note's own step may be of a change after it.
  if (skip_unchanged && !stamped_since(folder_stat.st_mtim, noted) && !stamped_since(folder_stat.st_ctim, noted))
    return done;
  SweepFolder sweeps(folder, account);
  FolderListing listing(folder);
  for (;;) {
    if (Clock::now() >= until) {
      done.unfinished = true;
      break;
    }
    const auto file = listing.next();
    if (!file) break;
    const auto look = look_at_name(folder, *file);
    if (!look || !S_ISSOCK(look->st.st_mode) || look->st.st_uid != account) continue;
    if (!stamped_since(look->made, noted) || before(began, look->made)) continue;
    const Leftover left = remove_leftover(folder, folder_stat, account, *file, look->st, sweeps, look->born);
    if (left == Leftover::removed) ++done.removed;
    if (left == Leftover::failed) done.unfinished = true;
  }
  return done;
}

// A record of a note: "note-<namespace>-<pid>-<seconds>.<nanoseconds>-<n>".
std::optional<timespec> noted_time_of_record(std::string_view rest) {
  const auto dot = rest.find('.');
  const auto dash = rest.find('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos || dash < dot) return std::nullopt;
  long long seconds = 0;
  long nanoseconds = 0;
  const std::string_view s = rest.substr(0, dot);
  const std::string_view ns = rest.substr(dot + 1, dash - dot - 1);
  auto [s_end, s_ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  auto [ns_end, ns_ec] = std::from_chars(ns.data(), ns.data() + ns.size(), nanoseconds);
  if (s_ec != std::errc{} || s_end != s.data() + s.size() || ns_ec != std::errc{} || ns_end != ns.data() + ns.size() ||
      nanoseconds < 0 || nanoseconds >= 1'000'000'000)
    return std::nullopt;
  return timespec{static_cast<time_t>(seconds), nanoseconds};
}

// Does in their stead what processes of the account that are gone left to do in its pipe folder
// `folder`: the names their removals moved aside and could not take, and the sweeps of their notes
// (a holder killed outright, whose job its leader and keepers ended without a sweep; a sweep cut
// short). The sweep folder holds one entry per such note or name, so this costs what they left.
void sweep_for_gone_processes(int folder, uid_t account, Clock::time_point until) {
  UniqueFd sweeps = open_sweep_folder(folder, account, /*create=*/false);
  if (sweeps.get() < 0) return;
  struct stat folder_stat {};
  if (::fstat(folder, &folder_stat) != 0) return;
  FolderListing listing(sweeps.get(), /*sockets_only=*/false);
  while (Clock::now() < until) {
    const auto entry = listing.next();
    if (!entry) break;
    if (auto aside = sweep_entry_maker(*entry, aside_prefix)) {
      // What stays (held again, or failing again) is left for the next look; nothing waits on it.
      if (maker_gone(*aside)) (void)remove_aside(folder, account, *entry, nullptr);
      continue;
    }
    auto maker = sweep_entry_maker(*entry, note_record_prefix);
    if (!maker || !maker_gone(*maker)) continue;
    const auto noted = noted_time_of_record(maker->rest);
    struct stat record {};
    if (!noted || ::fstatat(sweeps.get(), entry->c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(record.st_mode))
      continue;
    if (!sweep_made_since(folder, folder_stat, account, *noted, /*skip_unchanged=*/true, until).unfinished)
      ::unlinkat(sweeps.get(), entry->c_str(), 0);
  }
}

}  // namespace

void PipeFolderNote::drop_record() {
  if (record_.empty() || record_kept_ || folder_ < 0 || recorder_ != temporary_writer_tag()) return;
  if (UniqueFd sweeps = open_sweep_folder(folder_, account_, /*create=*/false); sweeps.get() >= 0)
    ::unlinkat(sweeps.get(), record_.c_str(), 0);
  record_.clear();
}

PipeFolderNote::~PipeFolderNote() {
  drop_record();
  if (folder_ >= 0) ::close(folder_);
}

PipeFolderNote::PipeFolderNote(PipeFolderNote&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      account_(other.account_),
      noted_(other.noted_),
      record_(std::exchange(other.record_, {})),
      recorder_(other.recorder_),
      record_kept_(other.record_kept_) {}

PipeFolderNote& PipeFolderNote::operator=(PipeFolderNote&& other) noexcept {
  if (this != &other) {
    drop_record();
    if (folder_ >= 0) ::close(folder_);
    folder_ = std::exchange(other.folder_, -1);
    account_ = other.account_;
    noted_ = other.noted_;
    record_ = std::exchange(other.record_, {});
    recorder_ = other.recorder_;
    record_kept_ = other.record_kept_;
  }
  return *this;
}

PipeFolderNote note_pipe_folder(uid_t account) {
  UniqueFd folder = open_checked_pipe_folder(account);
  UniqueFd sweeps;
  if (folder.get() >= 0) {
    sweep_for_gone_processes(folder.get(), account, Clock::now() + pipe_sweep_limit);
    // Made before the note: the folder's own times then say nothing of names made since.
    sweeps = open_sweep_folder(folder.get(), account, /*create=*/true);
  }
  // A file made before now has an earlier change time, whichever clock stamped it.
  const timespec noted = realtime_now(CLOCK_REALTIME);
  // A file made from here on is stamped no earlier than the coarse clock's tick, once it passed.
  for (const auto until = Clock::now() + clock_tick_wait;
       !before(noted, realtime_now(CLOCK_REALTIME_COARSE)) && Clock::now() < until;)
    pause_for(std::chrono::milliseconds(1));
  PipeFolderNote note(folder.release(), account, noted);
  // Without a record the note is this process's alone: swept by it, or by a listen of each name.
  if (sweeps.get() >= 0) {
    const std::string record = unique_sweep_entry(
        note_record_prefix, std::to_string(static_cast<long long>(noted.tv_sec)) + "." + std::to_string(noted.tv_nsec));
    if (::mknodat(sweeps.get(), record.c_str(), S_IFREG | 0600, 0) == 0) {
      note.record_ = record;
      note.recorder_ = temporary_writer_tag();
    }
  }
  return note;
}

std::size_t remove_unheld_pipes_new_since(const PipeFolderNote& note, Clock::time_point until) {
  // Where the account had no pipe folder at the note, the one it has now was made since: all in it
  // is new, and it is taken as it is now, checked on its descriptor as the note's was.
  UniqueFd made_since;
  if (note.folder() < 0) made_since = open_checked_pipe_folder(note.account());
  const int folder = note.folder() >= 0 ? note.folder() : made_since.get();
  if (folder < 0) return 0;
  struct stat folder_stat {};
  if (::fstat(folder, &folder_stat) != 0) {
    note.record_kept_ = true;
    return 0;
  }
  std::size_t removed = 0;
  SweepFolder sweeps(folder, note.account());
  // Leftovers an earlier sweep of this folder could not remove, older than this note: each still
  // the very socket file of the account it was, and held by nobody.
  for (auto& pipe : take_unremoved_of(folder_stat, note.account())) {
    if (Clock::now() >= until) {
      keep_unremoved(std::move(pipe));
      continue;
    }
    struct stat kept_file {};
    kept_file.st_dev = pipe.file.device;
    kept_file.st_ino = pipe.file.inode;
    const std::string& name = pipe.file.name;
    Leftover left = Leftover::stays;
    if (pipe.aside) {
      left = remove_aside(folder, note.account(), name, &kept_file);
      if (left == Leftover::failed) keep_unremoved(pipe);
    } else {
      struct stat st {};
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
          st.st_uid != note.account() || !same_file(st, kept_file))
        continue;
      left = remove_leftover(folder, folder_stat, note.account(), name, st, sweeps);
    }
    if (left == Leftover::removed) ++removed;
  }
  const SweepDone done = sweep_made_since(folder, folder_stat, note.account(), note.noted(),
                                          /*skip_unchanged=*/note.folder() >= 0, until);
  if (done.unfinished) note.record_kept_ = true;
  return removed + done.removed;
}

namespace {

// The pipe name the socket `inode` (of a process of `account`) is bound to: found where it was bound
// in a pipe folder or, for a socket bound through a folder descriptor (whose name names no folder any
// more), in `account`'s pipe folder `own_folder`, the only one where a process of the account can make
// a name. Any state: a server stopped between its bind and its listen holds its name all the same.
std::optional<HeldPipeName> pipe_name_of_socket(ino_t inode, uid_t account,
                                                const std::optional<fs::path>& own_folder) {
  auto socket = bound_unix_socket(inode);
  if (!socket || socket->bound_name.empty()) return std::nullopt;
  const fs::path names = pipe_namespace_dir().lexically_normal();
  const fs::path bound = fs::path(socket->bound_name).lexically_normal();
  const std::string file = bound.filename().string();
  if (file.empty()) return std::nullopt;
  std::vector<fs::path> folders;
  if (bound.is_absolute() && bound.parent_path().parent_path() == names) folders.push_back(bound.parent_path());
  if (own_folder) folders.push_back(*own_folder);
  for (const auto& folder_path : folders) {
    UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder_stat {};
    if (folder.get() < 0 || ::fstat(folder.get(), &folder_stat) != 0) continue;
    const auto look = look_at_name(folder.get(), file);
    if (!look || !S_ISSOCK(look->st.st_mode)) continue;
    const struct stat& st = look->st;
    std::optional<MountedDevice> mounted;
    // Not told: no name is taken for the socket's, so none is removed for it.
    if (bound_to_file(*socket, st, folder.get(), file.c_str(), mounted) != true) continue;
    HeldPipeName held{folder_path, folder_stat.st_dev, folder_stat.st_ino, account, file, st.st_dev, st.st_ino};
    if (look->born) {
      held.born_known = true;
      held.born_seconds = look->born->tv_sec;
      held.born_nanoseconds = look->born->tv_nsec;
    }
    return held;
  }
  return std::nullopt;
}

std::optional<fs::path> own_pipe_folder_path(uid_t account) {
  auto folder = account_pipe_folder(account);
  if (!folder || !*folder) return std::nullopt;
  return **folder;
}

// The pipe folder of `name`, opened again and checked to be the one it was taken in.
UniqueFd reopen_folder_of(const HeldPipeName& name) {
  UniqueFd folder(::open(name.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || st.st_dev != name.folder_device ||
      st.st_ino != name.folder_inode)
    return UniqueFd(-1);
  return folder;
}

}  // namespace

void remove_pipes_bound_by(const std::set<ino_t>& sockets, uid_t account) {
  const auto own_folder = own_pipe_folder_path(account);
  for (ino_t inode : sockets) {
    const auto name = pipe_name_of_socket(inode, account, own_folder);
    if (!name) continue;
    UniqueFd folder = reopen_folder_of(*name);
    if (folder.get() < 0) continue;
    // Its server holds it: only that very file goes, never one bound under its name since.
    UniqueFd held(::openat(folder.get(), name->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat held_stat {};
    if (held.get() < 0 || ::fstat(held.get(), &held_stat) != 0 || held_stat.st_dev != name->device ||
        held_stat.st_ino != name->inode)
      continue;
    SweepFolder sweeps(folder.get(), account);
    (void)remove_judged_name(folder.get(), name->name, held_stat, sweeps);
  }
}

std::set<ino_t> sockets_held_by_process(const fs::path& process) {
  std::set<ino_t> inodes;
  pid_t shown = 0;
  const std::string id = process.filename().string();
  if (auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), shown);
      ec != std::errc{} || end != id.data() + id.size())
    return inodes;
  // Within the walk's cap and limit: a process of very many descriptors has fewer of its names swept,
  // which the next sweep finds again; none is removed that was not seen held.
  (void)walk_process_descriptors(
      shown,
      [&](std::string_view target) {
        if (!target.starts_with("socket:[") || !target.ends_with("]")) return false;
        ino_t inode = 0;
        const char* first = target.data() + 8;
        const char* last = target.data() + target.size() - 1;
        if (auto [end, ec] = std::from_chars(first, last, inode); ec == std::errc{} && end == last) inodes.insert(inode);
        return false;
      },
      proc_look_deadline());
  return inodes;
}

std::vector<HeldPipeName> pipe_names_held_by(pid_t shown, uid_t account) {
  std::vector<HeldPipeName> names;
  const fs::path process = fs::path("/proc") / std::to_string(shown);
  struct stat process_stat {};
  if (::stat(process.c_str(), &process_stat) != 0 || process_stat.st_uid != account) return names;
  const auto own_folder = own_pipe_folder_path(account);
  for (ino_t inode : sockets_held_by_process(process)) {
    auto name = pipe_name_of_socket(inode, account, own_folder);
    if (!name) continue;
    const bool known = std::ranges::any_of(names, [&](const HeldPipeName& n) {
      return n.device == name->device && n.inode == name->inode && n.name == name->name;
    });
    if (!known) names.push_back(std::move(*name));
  }
  return names;
}

std::size_t remove_pipe_names_let_go(const std::vector<HeldPipeName>& names) {
  std::size_t removed = 0;
  for (const HeldPipeName& name : names) {
    UniqueFd folder = reopen_folder_of(name);
    struct stat folder_stat {};
    if (folder.get() < 0 || ::fstat(folder.get(), &folder_stat) != 0) continue;
    // Nothing holds the file any more, so its number alone may be a later file's: the birth tells
    // them apart, here and again at the removal.
    const auto look = look_at_name(folder.get(), name.name);
    if (!look || !S_ISSOCK(look->st.st_mode) || look->st.st_dev != name.device || look->st.st_ino != name.inode)
      continue;
    std::optional<timespec> born;
    if (name.born_known) {
      if (!look->born || look->born->tv_sec != name.born_seconds || look->born->tv_nsec != name.born_nanoseconds)
        continue;
      born = look->born;
    }
    SweepFolder sweeps(folder.get(), name.account);
    if (remove_leftover(folder.get(), folder_stat, name.account, name.name, look->st, sweeps, born) ==
        Leftover::removed)
      ++removed;
  }
  return removed;
}

// ---- PipeConnection -------------------------------------------------------------------------

PipeConnection::PipeConnection(int fd) : fd_(fd) {}

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), instance_(std::move(other.instance_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    instance_ = std::move(other.instance_);
  }
  return *this;
}

int PipeConnection::release() {
  instance_.reset();
  return std::exchange(fd_, -1);
}

void PipeConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  instance_.reset();
}

std::optional<size_t> PipeConnection::unread_by_peer() const {
  // On a Unix stream socket the bytes stay charged to the writer until the reader takes them.
  int unread = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<size_t>(unread);
}

OsResult<size_t> PipeConnection::read_some(std::span<std::byte> buffer) {
  if (fd_ < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(pipe_io_error(errno));
  }
}

OsResult<size_t> PipeConnection::read_some(std::span<char> buffer) {
  return read_some(std::as_writable_bytes(buffer));
}

// The write time-out of set_timeouts bounds the whole write, not each send in it: a reader that
// takes a byte now and then would let every send go on, and so hold the writer for as long as it
// keeps reading. Without a write time-out the write waits for room as long as the reader lives.
OsStatus PipeConnection::write_all(std::span<const std::byte> data) {
  if (fd_ < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  timeval limit{};
  socklen_t length = sizeof limit;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0) return std::unexpected(last_os_error());
  const auto bound = std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
  const auto deadline = bound.count() > 0 ? platform::deadline_after(bound)
                                          : std::chrono::steady_clock::time_point::max();
  const int err = send_all_within(fd_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                  deadline);
  if (err == ETIMEDOUT) return std::unexpected(os_error_from_code(win_error::timeout));
  if (err != 0) return std::unexpected(pipe_io_error(err));
  return {};
}

OsStatus PipeConnection::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

OsResult<std::string> PipeConnection::read_to_end(size_t max_bytes) {
  std::string all;
  char chunk[16384];
  while (all.size() < max_bytes) {
    size_t want = std::min(sizeof(chunk), max_bytes - all.size());
    auto got = read_some(std::span<char>(chunk, want));
    if (!got) {
      uint32_t code = got.error().code;
      if (code == win_error::broken_pipe || code == win_error::no_data || code == win_error::pipe_not_connected ||
          code == win_error::wsa_shutdown) {
        break;
      }
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    all.append(chunk, *got);
  }
  return all;
}

void PipeConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

OsStatus PipeConnection::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto to_timeval = [](std::chrono::milliseconds value) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(value.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
    return tv;
  };
  timeval read_tv = to_timeval(read);
  timeval write_tv = to_timeval(write);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof(read_tv)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof(write_tv)) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

OsResult<uid_t> PipeConnection::peer_uid() const {
  auto credentials = peer_credentials(fd_);
  if (!credentials) return std::unexpected(credentials.error());
  return credentials->uid;
}

OsResult<pid_t> PipeConnection::peer_pid() const {
  auto credentials = peer_credentials(fd_);
  if (!credentials) return std::unexpected(credentials.error());
  return credentials->pid;
}

OsResult<std::string> PipeConnection::peer_sid() const {
  auto uid = peer_uid();
  if (!uid) return std::unexpected(uid.error());
  return sid_for_uid(*uid);
}

OsError pipe_error_from_errno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET: return os_error_from_code(win_error::broken_pipe);
    case ENOTCONN: return os_error_from_code(win_error::pipe_not_connected);
    default: return os_error_from_errno(err);
  }
}

OsResult<std::string> handle_owner_sid(const PipeConnection& pipe) { return pipe.peer_sid(); }

// ---- client ---------------------------------------------------------------------------------

OsResult<PipeConnection> try_connect_pipe(std::string_view pipe_name) {
  auto path = pipe_socket_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  auto socket = connect_socket_file(*path);
  if (!socket) return std::unexpected(socket.error());
  return PipeConnection(socket->release());
}

OsResult<PipeConnection> try_connect_account_pipe(std::string_view pipe_name, uid_t account) {
  auto path = account_pipe_socket_path(pipe_name, account);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::unexpected(os_error_from_code(win_error::file_not_found));
  auto socket = connect_socket_file(**path);
  if (!socket) return std::unexpected(socket.error());
  return PipeConnection(socket->release());
}

OsResult<PipeConnection> connect_pipe(std::string_view pipe_name, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds busy_retry) {
  auto deadline = platform::deadline_after(timeout);
  for (;;) {
    auto connection = try_connect_pipe(pipe_name);
    if (connection || connection.error().code != win_error::pipe_busy) return connection;
    if (platform::deadline_after(busy_retry) >= deadline) return connection;
    pause_for(busy_retry);
  }
}

// ---- server ---------------------------------------------------------------------------------

struct PipeServer::State {
  std::string name;
  fs::path path;
  size_t max_instances = 0;
  UniqueFd listener;
  // Wakes a blocked accept() on stop().
  UniqueFd wake_read;
  UniqueFd wake_write;
  // Identity of the socket file we bound, so that we never remove a successor's file.
  dev_t device = 0;
  ino_t inode = 0;

  // One accept() at a time, so that two callers cannot both take the last free instance: a turn
  // taken under `mutex` (a timed mutex's timed wait is one the thread sanitizer cannot follow).
  bool accepting = false;
  std::condition_variable accept_turn;
  mutable std::mutex mutex;
  std::condition_variable instance_freed;
  size_t in_use = 0;
  bool stopped = false;
  // Our own pending connection that fills the listen queue while every instance is taken.
  UniqueFd plug;

  ~State() {
    if (path.empty()) return;
    // Only while it is still this server's own file (the listener holds it, so no other file has its
    // number), and moved aside first: another server of the account may take the name meanwhile.
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string file = path.filename().string();
    struct stat now {};
    if (folder.get() < 0 || ::fstatat(folder.get(), file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != device || now.st_ino != inode)
      return;
    SweepFolder sweeps(folder.get(), ::geteuid());
    (void)remove_judged_name(folder.get(), file, now, sweeps);
  }

  // Lets the listen queue hold as many waiting clients as there are free instances, so that
  // clients arriving together while instances are free all get in, as they would get a free
  // instance each. With none free the queue keeps one place, which the plug below fills.
  // Called with the mutex held; Linux takes a new backlog on a socket that already listens.
  void admit_free_instances() {
    const size_t free = in_use < max_instances ? max_instances - in_use : 0;
    const size_t waiting = free > 1 ? free - 1 : 0;
    ::listen(listener.get(), static_cast<int>(std::min<size_t>(waiting, SOMAXCONN)));
  }

  // Fills the listen queue so that clients get EAGAIN (busy). Called with the mutex held.
  void plug_queue() {
    if (plug.get() >= 0) return;
    auto socket = connect_socket_file(path);
    if (socket) plug = std::move(*socket);
    // A client that got into the queue first does the same job; the next accept takes it.
  }
};

namespace {

// Whether a socket is bound to the file `held` as asked through its name `name` in `folder` (`path`
// its path), which reaches a socket of any network namespace (a table of sockets shows its own
// only): none unless the name still holds that very file, unchanged since `held` was read (a
// rename or a link moves a file's change time), so that what the name reached was that file.
std::optional<bool> bound_at_the_unchanged_name(int folder, const std::string& name, const fs::path& path,
                                                const struct stat& held) {
  const std::optional<bool> bound = connection_socket_bound_at(path);
  if (bound != false) return bound;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, held) ||
      now.st_ctim.tv_sec != held.st_ctim.tv_sec || now.st_ctim.tv_nsec != held.st_ctim.tv_nsec)
    return std::nullopt;
  return false;
}

// Replaces a stale socket file `name` in this account's pipe folder `folder` (`path` its path);
// refuses while a live server listens on it.
OsStatus clear_stale_socket(int folder, const std::string& name, const fs::path& path) {
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  if (!S_ISSOCK(existing.st_mode)) return std::unexpected(os_error_from_code(win_error::file_exists));
  auto probe = connect_socket_file(path);
  if (probe || probe.error().code == win_error::pipe_busy) {
    return std::unexpected(refusal_naming(path, "is served by a running server"));
  }
  if (probe.error().code != win_error::wsa_connection_refused) return std::unexpected(probe.error());
  // Held from here on, so that what is judged and what goes is this very file (see remove_judged_name).
  UniqueFd held(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat held_stat {};
  if (held.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  // Replaced since the look: whoever made it again, the bind tells whether it is taken.
  if (::fstat(held.get(), &held_stat) != 0 || !same_file(held_stat, existing)) return {};
  // Refused is also what a server that has bound the name but not yet listens gets: the file is
  // stale only when no socket at all is bound to it, which the kernel tells for that file alone,
  // reached through the descriptor held. Where that path reaches no file (no /proc, or one where
  // /proc/self names nobody) the connect's "no such file" says nothing of the socket, and the
  // kernel's table of sockets is asked about the file instead, and the name as well for a socket of
  // another network namespace: refusing there would leave a dead server's name in the way of every
  // later start. Where they cannot tell, the name stays, saying so.
  const fs::path through_held = held_file_path(held.get());
  struct stat reached {};
  const bool reaches_it = ::stat(through_held.c_str(), &reached) == 0 && same_file(reached, held_stat);
  std::optional<bool> bound = reaches_it ? connection_socket_bound_at(through_held)
                                         : socket_in_the_table_bound_to(held_stat, folder, name.c_str());
  if (!reaches_it && bound == false) bound = bound_at_the_unchanged_name(folder, name, path, held_stat);
  if (!bound)
    return std::unexpected(refusal_naming(
        path, "is not known to be stale: whether a server that is starting has bound it could not be told"));
  if (*bound) return std::unexpected(refusal_naming(path, "is bound by a server that is starting"));
  SweepFolder sweeps(folder, ::geteuid());
  const Removal removal = remove_judged_name(folder, name, held_stat, sweeps);
  if (removal.outcome == Removal::failed) return std::unexpected(os_error_from_errno(removal.error));
  return {};
}

}  // namespace

OsResult<PipeServer> PipeServer::create(std::string_view pipe_name, PipeServerOptions options) {
  auto name = pipe_base_name(pipe_name);
  if (!name) return std::unexpected(name.error());
  if (options.max_instances == 0) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  auto state = std::make_shared<State>();
  state->name = *name;
  state->max_instances = options.max_instances;
  // Only this account can make a name in its own pipe folder, so whatever is found there is its
  // own: a stale socket of an earlier server, or a live server.
  auto folder = account_pipe_folder(::geteuid(), /*create=*/true);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(refusal_naming(pipe_namespace_dir(), "holds no pipe folder of this account's"));
  state->path = **folder / *name;
  {
    UniqueFd held_folder = open_checked_pipe_folder(::geteuid());
    if (held_folder.get() < 0) return std::unexpected(refusal_naming(**folder, "is not this account's own pipe folder"));
    // What the account's processes that are gone left undone is done first (see note_pipe_folder).
    sweep_for_gone_processes(held_folder.get(), ::geteuid(), Clock::now() + pipe_sweep_limit);
    if (auto cleared = clear_stale_socket(held_folder.get(), *name, state->path); !cleared)
      return std::unexpected(cleared.error());
  }

  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listener.get() < 0) return std::unexpected(last_os_error());
  auto bound = with_socket_address(state->path, [&](const sockaddr* address, socklen_t length) {
    return ::bind(state->listener.get(), address, length);
  });
  if (!bound) {
    // Another server won the race for the name.
    if (bound.error().code == win_code_from_errno(EADDRINUSE)) {
      return std::unexpected(refusal_naming(state->path, "was taken by another server"));
    }
    return std::unexpected(bound.error());
  }
  struct stat made {};
  if (::lstat(state->path.c_str(), &made) != 0) return std::unexpected(last_os_error());
  state->device = made.st_dev;
  state->inode = made.st_ino;
  if (::chmod(state->path.c_str(), options.socket_mode) != 0) return std::unexpected(last_os_error());
  // The queue holds one waiting client per free instance and no more, so that a server at its
  // limit can fill it and make clients see a busy pipe instead of waiting unseen.
  if (::listen(state->listener.get(), 0) != 0) return std::unexpected(last_os_error());
  state->admit_free_instances();

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  state->wake_read = UniqueFd(wake[0]);
  state->wake_write = UniqueFd(wake[1]);

  PipeServer server;
  server.state_ = std::move(state);
  return server;
}

PipeServer::~PipeServer() { stop(); }
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

OsResult<PipeConnection> PipeServer::accept(std::optional<std::chrono::milliseconds> timeout) {
  if (!state_) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  State& state = *state_;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  auto timed_out = [] { return std::unexpected(os_error_from_code(win_error::timeout)); };
  {
    std::unique_lock lock(state.mutex);
    auto turn_free = [&] { return !state.accepting; };
    if (!deadline) {
      state.accept_turn.wait(lock, turn_free);
    } else if (!state.accept_turn.wait_until(lock, *deadline, turn_free)) {
      return timed_out();
    }
    state.accepting = true;
  }
  struct TurnEnd {
    State& state;
    ~TurnEnd() {
      {
        std::lock_guard lock(state.mutex);
        state.accepting = false;
      }
      state.accept_turn.notify_one();
    }
  } turn_end{state};

  for (;;) {
    {
      std::unique_lock lock(state.mutex);
      while (!state.stopped && state.in_use >= state.max_instances) {
        state.plug_queue();
        if (deadline) {
          if (state.instance_freed.wait_until(lock, *deadline) == std::cv_status::timeout &&
              state.in_use >= state.max_instances) {
            return timed_out();
          }
        } else {
          state.instance_freed.wait(lock);
        }
      }
      if (state.stopped) return std::unexpected(os_error_from_code(win_error::operation_aborted));
    }

    pollfd fds[2] = {{state.listener.get(), POLLIN, 0}, {state.wake_read.get(), POLLIN, 0}};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, left));
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (ready == 0) return timed_out();
    if ((fds[1].revents & POLLIN) != 0) return std::unexpected(os_error_from_code(win_error::operation_aborted));

    UniqueFd client(::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return std::unexpected(last_os_error());
    }

    std::lock_guard lock(state.mutex);
    if (state.plug.get() >= 0) {
      // The queue held only our plug (there was room for one), so this is it: drop both ends.
      state.plug.reset();
      continue;
    }
    if (state.stopped) return std::unexpected(os_error_from_code(win_error::operation_aborted));
    ++state.in_use;
    state.admit_free_instances();
    std::weak_ptr<State> weak = state_;
    PipeConnection connection(client.release());
    connection.instance_ = std::shared_ptr<void>(nullptr, [weak](void*) {
      if (auto owner = weak.lock()) {
        std::lock_guard guard(owner->mutex);
        --owner->in_use;
        owner->admit_free_instances();
        owner->instance_freed.notify_all();
      }
    });
    return connection;
  }
}

void PipeServer::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->stopped = true;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(state_->wake_write.get(), &byte, 1);
  state_->instance_freed.notify_all();
}

int PipeServer::listening_descriptor() const { return state_ ? state_->listener.get() : -1; }

size_t PipeServer::instances_in_use() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

bool PipeServer::all_instances_busy() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->in_use >= state_->max_instances && state_->plug.get() >= 0;
}

const fs::path& PipeServer::socket_path() const {
  static const fs::path none;
  return state_ ? state_->path : none;
}

const std::string& PipeServer::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

}  // namespace quelby::platform

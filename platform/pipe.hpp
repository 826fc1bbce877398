// Named pipes `\\.\pipe\NAME`. Each pipe is a Unix-domain stream socket named NAME in the pipe
// folder of the account that serves it: "<pipe namespace>/<uid>" (pipe_namespace_dir()), owned by
// that account, which alone may create names in it, and open to others only for reaching them.
// The namespace folder itself is shared (sticky, every account may make its folder there); a name
// another account took first there is never trusted: the account's folder then has an
// unpredictable name "<uid>.<16 hexadecimal digits>", found by its owner (see find_account_folder).
// So no account can take, or block, a name in another account's pipes.
//
// A client looks for NAME in the pipe folders of its own account, then of the service account and
// root, then of every other account of the machine's account database, where the server holding
// NAME since longest wins (so a name another account takes later, or leaves behind dead, takes no
// clients from it; a name nobody holds there is no pipe). No other account can put a name in the
// first three, and none of these lookups reads what other accounts put in the shared namespace or
// the kernel's list of listeners: each folder and each name is looked up alone. The server's
// identity is read from the connected socket (SO_PEERCRED), so a client can tell who serves a pipe
// the way it would read the owner of a pipe handle, and callers that expect a given server check
// it.
//
// The client side keeps the Windows failure codes the callers reason about:
//   2     no such pipe (no socket file)
//   10061 the socket file exists but nobody listens (a server that died)
//   231   all pipe instances are busy
// Busy is real: a server serves at most `max_instances` connections at once. While all are taken
// it stops accepting and fills the kernel's listen queue (backlog 0 leaves room for one pending
// connection, which the server takes itself), so a client's non-blocking connect gets EAGAIN and
// the client sees 231 until an instance frees up. (A client that arrives in the instant before the
// server fills the queue waits in it for the next free instance instead.)
//
// Connections are plain blocking sockets; their descriptor can be handed to an asynchronous
// runtime instead, e.g.
//   boost::asio::local::stream_protocol::socket socket(io);
//   socket.assign(boost::asio::local::stream_protocol(), connection.release());
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

// Prefix of pipe names in the Windows form.
inline constexpr std::string_view pipe_name_prefix = R"(\\.\pipe\)";

// The bare name of a pipe given as `\\.\pipe\NAME` (prefix matched without regard to case) or as
// NAME alone. Names that could leave the namespace folder ("", ".", "..", a '/' or a NUL) are
// refused with 123 (invalid name).
OsResult<std::string> pipe_base_name(std::string_view pipe_name);

// The pipe folder of one account.
struct PipeFolder {
  uid_t account = 0;
  std::filesystem::path path;
};
// The checked pipe folder of `account`; none when it has none (and `create` is false). With
// `create`, it is made for the account (a root-run process may make it for another account).
OsResult<std::optional<std::filesystem::path>> account_pipe_folder(uid_t account, bool create = false);
// The pipe folders of every account of the machine's account database that has one, lowest uid
// first: for the accounts a client trusts first (its own, the service's, root) the folder as
// account_pipe_folder finds it, for every other account its folder under its own uid alone. The
// shared namespace folder is never listed, so what other accounts put there costs nothing; a pipe
// folder of an account the database does not hold is not among them.
OsResult<std::vector<PipeFolder>> list_pipe_folders();
// The account whose pipe folder `folder` is (compared by device and inode); none for any other
// folder. Lets a caller that found a socket's folder tell whether it is a pipe.
std::optional<uid_t> pipe_folder_account(const std::filesystem::path& folder);

// The socket file of a pipe as `account` serves it (present or not); none when the account has
// no pipe folder.
OsResult<std::optional<std::filesystem::path>> account_pipe_socket_path(std::string_view pipe_name, uid_t account);
// The socket file a client of the pipe reaches, in the order above; 2 when no account serves it.
OsResult<std::filesystem::path> pipe_socket_path(std::string_view pipe_name);

// Whether `account` serves the pipe now: a stream socket is bound, by that account (or root), to the
// socket file of the name in the account's pipe folder (a busy pipe counts, and so does a server
// between its bind and its listen). The kernel is asked for that one file (see
// connection_socket_bound_at), so the server sees nothing and the answer costs the same whatever
// other accounts listen on; a socket file nobody holds (a server that died) does not count. Only
// when the socket's own mode shuts this process out are the kernel's listeners read instead.
// A question that could not be asked (the account's folder could not be found, the socket file
// could not be looked at, the kernel would not list its listeners) is not known, never "not
// served": a caller that would stop waiting, reset or report a stop on "not served" must not on it.
enum class PipeServed { not_served, served, not_known };
PipeServed account_serves_pipe(std::string_view pipe_name, uid_t account);

// The account of the socket listening on the socket file at `path`, read from the kernel's table
// of listening Unix sockets: none when nothing listens on it (a file no socket holds, or no socket
// file). Only for a socket whose own mode shuts this process out of connection_socket_bound_at. A
// refusal naming the file when the kernel would not list its sockets, or when one may be bound to
// it that cannot be told (a file on an overlay, with the table of mounts past its cap), which is no
// proof that nothing listens.
OsResult<std::optional<uid_t>> socket_listener_account(const std::filesystem::path& path);
// The inode of the one socket listening on the socket file at `path` (the very file, whatever name
// its server bound it by), read from the kernel's table of listening Unix sockets: the socket a
// connect to `path` reaches. None when no socket file is there, none listens on it, more than one
// seems to (a file made anew may be given the number of one unlinked while its socket still
// listens: which one a connection reached cannot be told then), the kernel would not list them, or
// whether one is bound to the file cannot be told.
std::optional<ino_t> sole_listener_at(const std::filesystem::path& path);

// Names in the pipe namespace `\\.\pipe\` that no other account can make: the names in the pipe
// folders of this process's account, the service account and root, once each, unsorted; entries
// that cannot be read are skipped. What other accounts put in the namespace is never read, so it
// costs nothing. Fails when the namespace folder cannot be listed.
OsResult<std::vector<std::string>> list_pipe_namespace();

// Whether a connection-mode (stream or sequenced-packet) socket is bound to the socket file at
// `path`, asked of the kernel through a datagram socket's connection to it: the kernel looks the
// socket up by the file alone and refuses a datagram connection to it (EPROTOTYPE), or refuses it
// because no socket holds the file (ECONNREFUSED). Nothing is queued and the server is not woken.
// None when the kernel would not look (the file's mode shuts this process out).
std::optional<bool> connection_socket_bound_at(const std::filesystem::path& path);

// Removes the socket files in pipe folders that the sockets among `sockets` (the kernel's inode
// numbers of sockets some processes hold), listening or bound and not listening yet, are bound to:
// each socket is asked of the kernel alone, and only the very file it holds goes, found where it
// was bound in a pipe folder or, for a socket bound through a folder descriptor, in `account`'s
// pipe folder. No folder is listed.
void remove_pipes_bound_by(const std::set<ino_t>& sockets, uid_t account);

// An account's pipe folder as it was noted before an end: the folder itself, held by a descriptor
// checked to be the account's pipe folder (never a link, a folder of another account's or one open
// to others' writes), and the time of the note. Every later look and removal goes through that
// descriptor, so a folder renamed or replaced since acts in no other folder. Holds no folder when
// the account has none.
// The note is also recorded in the folder (see note_pipe_folder), for as long as this process holds
// it and a sweep of it may still have something to do: a process that dies holding notes cannot
// sweep them, and a later process of the account does it in its stead.
class PipeFolderNote {
 public:
  PipeFolderNote() = default;
  PipeFolderNote(int folder, uid_t account, timespec noted) : folder_(folder), account_(account), noted_(noted) {}
  ~PipeFolderNote();
  PipeFolderNote(PipeFolderNote&& other) noexcept;
  PipeFolderNote& operator=(PipeFolderNote&& other) noexcept;
  PipeFolderNote(const PipeFolderNote&) = delete;
  PipeFolderNote& operator=(const PipeFolderNote&) = delete;

  int folder() const { return folder_; }
  uid_t account() const { return account_; }
  // The realtime clock when the note was taken; every file made since has a later change time, or
  // one in the same step of its disk's stamps (the same second, on a disk of whole seconds).
  timespec noted() const { return noted_; }

 private:
  friend PipeFolderNote note_pipe_folder(uid_t account);
  friend std::size_t remove_unheld_pipes_new_since(const PipeFolderNote& note,
                                                   std::chrono::steady_clock::time_point until);
  // Removes the note's record unless a sweep of it left work behind.
  void drop_record();

  int folder_ = -1;
  uid_t account_ = 0;
  timespec noted_{};
  // The record's name in the account's sweep folder, and the process that made it (a fork's copy of
  // the note is not that process's to drop).
  std::string record_;
  std::string recorder_;
  // Set by a sweep that could not remove all it judged, or ran out of time: the record then outlives
  // the note, for a later sweep of the account once this process is gone.
  mutable bool record_kept_ = false;
};

// Notes `account`'s pipe folder now (see PipeFolderNote). Returns once the file system's clock has
// passed the note (at most a tick of it), so that a name made after the return is told from one
// made before by its change time alone; nothing of the folder's names is kept, so the note costs
// the same whatever the folder holds.
// First, what the account's groups whose holders are gone left is swept in their stead: a holder
// killed outright has its job ended by its leader and keepers, which cannot sweep (they may do no
// more than a signal handler may), and a process that could not finish a sweep before it ended left
// it recorded.
PipeFolderNote note_pipe_folder(uid_t account);

// Removes, through the noted folder's descriptor (or, where the account had no pipe folder at the
// note, through one of the folder made since, checked as the note's is), its socket files of the
// note's account made after the note (born then, where the file system keeps a birth time; else
// changed then) and no later than this call began and that nothing is bound to now: names a process
// of the account bound since the note and left when it ended. A file of another account, a file
// that is no socket, a link, a name noted before (also one renamed or given other rights since), a
// name made once this call began, or a name some live socket holds (of any kind) stays. A noted
// folder no entry was made in or taken from since the note is not read; else it is read one entry
// at a time (nothing of it is kept) and the sweep stops at `until`, leaving the rest as it is. The
// number removed.
// A name judged a leftover is first moved aside into the account's sweep folder, and only the very
// file judged goes from there: another program of the account that removed the leftover and bound
// a new socket under its name meanwhile keeps its name (what was moved aside is moved back).
// A leftover whose removal fails (a disk gone read-only or failing) stays a name nobody holds: no
// client takes it for a pipe, and a server that listens on that name replaces it. This process
// keeps it (its folder, name and file; at most unremoved_pipes_kept of them, the oldest let go
// first) and each later sweep of that folder, whatever its note, tries it again while it is still
// the same unheld socket file of the account; once this process is gone, the note's record (or the
// name left in the sweep folder) has the first note or listen of the account in another process
// try it again.
std::size_t remove_unheld_pipes_new_since(const PipeFolderNote& note, std::chrono::steady_clock::time_point until);
inline constexpr std::size_t unremoved_pipes_kept = 1024;

// A pipe name a process's socket is bound to: the folder (its path and, as it was then, its
// device and inode), the name in it and the socket file it was. Taken while the process runs (a
// socket's name is told only while the socket lives) so that once the process has ended the very
// file can go. (A sweep keeps the leftovers it could not remove the same way, without the path.)
struct HeldPipeName {
  std::filesystem::path folder;
  dev_t folder_device = 0;
  ino_t folder_inode = 0;
  uid_t account = 0;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  // The socket file's birth, where the file system keeps one: once the file's last holder let it
  // go, its number may be given to a file bound at the name later (ext4 gives it at once), its birth
  // never is.
  bool born_known = false;
  std::int64_t born_seconds = 0;
  std::int64_t born_nanoseconds = 0;
  bool operator==(const HeldPipeName&) const = default;
};
// The kernel's inode numbers of the sockets the process at `process` (its folder in /proc) holds open.
std::set<ino_t> sockets_held_by_process(const std::filesystem::path& process);
// The pipe names the sockets of the process /proc shows as `shown`, of `account`, are bound to (see
// remove_pipes_bound_by for where a name is looked for). A process that is not of `account`, or whose
// descriptors cannot be read, holds none here. For processes ended by what they were found by (their
// folder or program), not by a group this process started: their group's end cannot sweep for them.
std::vector<HeldPipeName> pipe_names_held_by(pid_t shown, uid_t account);
// Removes each of `names` that is still the very socket file taken and that no socket holds any
// more (its processes ended), moved aside first as a sweep does. The number removed.
std::size_t remove_pipe_names_let_go(const std::vector<HeldPipeName>& names);

// How long an end of a group of programs sweeps the names they left (a folder of 100,000 leftovers
// takes a few seconds); what is left past it stays for the next listen of each name.
inline constexpr std::chrono::seconds pipe_sweep_limit{5};

// Calls `use` (bind or connect) with a Unix socket address for the file at `path` and gives its
// failure. A path too long for sun_path (108 bytes) goes through a descriptor of its folder
// (/proc/self/fd/N/NAME), so a deep machine root or a long data folder still has its sockets;
// filename_exceed_range (206) only when even that form does not fit.
OsStatus with_socket_address(const std::filesystem::path& path,
                             const std::function<int(const sockaddr*, socklen_t)>& use);

// A Unix socket bound to a file, as the kernel's socket diagnostics describe it: the socket's own
// inode, the bound file's device and inode (whatever name the server bound it by), and the
// socket's account where the kernel tells it.
struct BoundUnixSocket {
  ino_t socket_inode = 0;
  dev_t file_device = 0;
  ino_t file_inode = 0;  // the kernel gives its low 32 bits
  std::optional<uid_t> account;
  // The path it was bound by (empty for a name the kernel did not give).
  std::string bound_name;
  // The kernel's state of the socket (10 for a listening one).
  unsigned state = 0;
};

// Visits the machine's Unix sockets bound to a file (only the listening ones when asked) until
// `visit` answers true. True when a visit ended it or the kernel's list was read to its end; false
// when the diagnostics could not be read, so a caller acts on nothing it only guesses.
bool visit_bound_unix_sockets(bool listening_only, const std::function<bool(const BoundUnixSocket&)>& visit);

// The one socket whose inode is `socket_inode`, as the kernel's socket diagnostics describe it, asked
// for alone (the tables are not read); none when it is not bound to a file, is gone, or the kernel
// would not answer.
std::optional<BoundUnixSocket> bound_unix_socket(ino_t socket_inode);

// One connected end of a pipe, on the client or the server side. Move-only; closing it (or
// destroying it) frees the server's instance.
class PipeConnection {
 public:
  PipeConnection() = default;
  // Takes ownership of a connected Unix stream socket.
  explicit PipeConnection(int fd);
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  // Gives up ownership of the descriptor (for an asynchronous runtime). On the server side the
  // instance is freed at once, so an asynchronous server bounds its own connections.
  int release();
  void close();

  // Reads what is available, at least one byte; 0 at the end of the stream. A peer that went
  // away is 109 (broken pipe); a time-out set with set_timeouts is 1460.
  OsResult<size_t> read_some(std::span<std::byte> buffer);
  OsResult<size_t> read_some(std::span<char> buffer);
  // Writes the whole buffer, in as many steps as the socket needs, within the write time-out of
  // set_timeouts taken once for the whole buffer (1460 when it passes, however much was written); no
  // time-out waits as long as the reader lives. A peer that went away is 109.
  OsStatus write_all(std::span<const std::byte> data);
  OsStatus write_all(std::string_view data);
  // Reads until the end of the stream. A broken pipe ends the stream as well (the bytes so far
  // are the result), as does reaching `max_bytes`.
  OsResult<std::string> read_to_end(size_t max_bytes = static_cast<size_t>(-1));
  // No more writing on this end; the peer reads the end of the stream.
  void shutdown_write();
  // How many bytes written on this end the peer has not read yet (a request written whole may
  // still lie unread in the socket's buffer); none when it cannot be told.
  std::optional<size_t> unread_by_peer() const;
  // Bounds each blocking read (read_some, and each read of read_to_end) and each whole write_all;
  // zero means no bound.
  OsStatus set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

  // The account and process at the other end: for a client, the server that created the
  // listening pipe; for a server, the connected client.
  OsResult<uid_t> peer_uid() const;
  OsResult<pid_t> peer_pid() const;
  OsResult<std::string> peer_sid() const;

 private:
  friend class PipeServer;
  int fd_ = -1;
  // Held while the connection occupies one of the server's instances.
  std::shared_ptr<void> instance_;
};

// Errors of reads and writes on a connected pipe, as a pipe handle reports them: a peer that went
// away is 109 (broken pipe) whether or not it left data unread (ECONNRESET as well as EPIPE), and
// ENOTCONN is 233. For callers that hand the descriptor to an asynchronous runtime and get errno
// values back; PipeConnection's own reads and writes already report these codes.
OsError pipe_error_from_errno(int err);

// Owner SID of an open pipe handle: on the client side, the account that serves the pipe. (The
// owner of the socket's own inode, which descriptor_owner_sid reads, is the client itself.)
OsResult<std::string> handle_owner_sid(const PipeConnection& pipe);

// One connection attempt that never blocks: 2 when the pipe does not exist, 10061 when nobody
// serves it, 231 when all its instances are busy.
OsResult<PipeConnection> try_connect_pipe(std::string_view pipe_name);
// The same, to the pipe of that name that `account` serves, and no other.
OsResult<PipeConnection> try_connect_account_pipe(std::string_view pipe_name, uid_t account);
// Connects, trying again every `busy_retry` while the pipe is busy, until `timeout` has passed
// since the first attempt; every other failure is returned at once.
OsResult<PipeConnection> connect_pipe(std::string_view pipe_name, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds busy_retry = std::chrono::milliseconds(50));

struct PipeServerOptions {
  // Connections served at the same time; further clients see 231 until one ends.
  size_t max_instances = 255;
  // Mode of the socket file: who may connect. The file belongs to the server's account.
  mode_t socket_mode = 0666;
};

// The listening end of a named pipe, in the pipe folder of this process's account (made when
// missing). Creating it replaces a stale socket file (one nobody listens on) and refuses with 5
// (access denied) when a live server of the account already holds the name. The socket file is
// removed when the server is destroyed.
class PipeServer {
 public:
  static OsResult<PipeServer> create(std::string_view pipe_name, PipeServerOptions options = {});

  PipeServer() = default;
  ~PipeServer();
  PipeServer(PipeServer&&) noexcept;
  PipeServer& operator=(PipeServer&&) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Waits for a free instance and then for a client, and returns the connection, which holds
  // the instance until it is closed. 995 (aborted) once stop() was called; 1460 when `timeout`
  // passes first. Callers on several threads take turns.
  OsResult<PipeConnection> accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Wakes every accept() and makes further calls fail; connections already accepted stay open.
  // Safe to call from any thread.
  void stop();

  size_t instances_in_use() const;
  // The listening socket, readable while a client waits to be accepted: for a loop that pauses
  // between turns to wait on (poll only; accepting goes through accept()). -1 without a server.
  int listening_descriptor() const;
  // True when every instance is taken and the listen queue is full, so clients see 231.
  bool all_instances_busy() const;
  const std::filesystem::path& socket_path() const;
  const std::string& name() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quelby::platform

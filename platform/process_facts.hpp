// Facts about a running process that the window lists show: the full path of its image and its
// creation time in the system's file-time units (100 ns since 1601-01-01).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <vector>
#include <string>
#include <string_view>

namespace quelby::platform {

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ull;

// QueryFullProcessImageName: none when the process cannot be opened or the path is longer than
// `max_bytes`.
std::optional<std::string> process_image_path(pid_t pid, std::size_t max_bytes = 4096);
// The path of the file a process image was started from, as process_image_path or /proc/self/exe
// shows it: once that file was replaced or removed (an installer renamed a new program over it) the
// kernel adds " (deleted)" after the path, and the process still runs what stood there.
inline std::string_view image_file_path(std::string_view shown) {
  constexpr std::string_view replaced = " (deleted)";
  if (shown.ends_with(replaced)) shown.remove_suffix(replaced.size());
  return shown;
}
// GetProcessTimes (creation time only). It is reckoned from the computer's start as the wall clock
// tells it now, so a step of the clock moves it.
std::optional<std::uint64_t> process_creation_filetime(pid_t pid);
// When the process started, in the kernel's clock ticks after the computer's start: no setting of
// the wall clock moves it, nor the time namespace it is read from (a process in one sees every
// start moved by its offset; that is taken off). With the boot identity and the pid it names one
// process. An offset of the namespace that is no whole number of ticks can leave one tick between
// what readers of different namespaces tell.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// Which process this is, told from every other one running now: its id with its PID namespace (the
// inode of /proc/self/ns/pid; where that cannot be read, the same number through a pidfd of this
// process; 0 when neither can be had). The id alone is no such key: a child made in a PID namespace
// of its own by the first process of another has that process's id, 1, and what the first kept as
// its own would be taken for the child's. Where the namespace reads 0 (a kernel before 6.11 or a
// filter refusing the pidfd look, with no /proc to read) a number of this process's own that every
// fork wipes in the child (`incarnation`; 0 where the kernel keeps no page wiped on fork) still
// tells a forked child apart; a child sharing its parent's memory (CLONE_VM) keeps the parent's
// number, and is then told by its id alone, which as first of a namespace of its own is the
// parent's. For what is read once a process. Plain calls alone.
struct ThisProcessKey {
  pid_t pid = 0;
  std::uint64_t pid_namespace = 0;
  std::uint64_t incarnation = 0;
  bool operator==(const ThisProcessKey&) const = default;
};
ThisProcessKey this_process_key();
// This process as the mounted /proc shows it, read through /proc/self: its id there, its start in
// clock ticks and, when that table is of a PID namespace other than the machine's first, that
// namespace (its inode number; 0 when it cannot be told), since the same id names another process in
// another namespace. In a PID namespace whose /proc was not mounted anew the id is not getpid()'s
// (which names another process in /proc), and the table is an outer namespace's, which the nearest
// ancestor of this process of that table shows (the kernel names no outer namespace to the inside
// otherwise; 0 when that ancestor cannot be looked at). So whatever names this process to another (a
// name, a mark, a record) or is compared with ids read from /proc comes from here. None without /proc.
struct ProcessAsProcShowsIt {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::optional<std::uint64_t> pid_namespace;
  // Its number for this start of the computer (pidfd_identity), where a pidfd of it may be had.
  std::optional<std::uint64_t> identity;
  bool operator==(const ProcessAsProcShowsIt&) const = default;
};
std::optional<ProcessAsProcShowsIt> this_process_as_proc_shows_it();
// Its id alone: getpid()'s without /proc.
pid_t this_process_id_as_proc_shows_it();
// Whether an id named together with `pid_namespace` (none: an id of the machine's table, as every
// earlier name and mark is) is one of this process's table, which /proc/<id> reads: the namespaces
// are the same, and this process's could be told. An id of another names another process here.
bool named_in_this_table(std::optional<std::uint64_t> pid_namespace);
// How /proc shows this process, read with plain calls alone (a forked child of a threaded process
// may ask before it execs): its id and its parent's there, and how many ids /proc gives it (its
// NSpid line: 1 where /proc is this process's own namespace's, more under an outer one's, 0 when it
// cannot be read). Ids read from /proc go to the kernel (kill, waitpid) only through
// own_id_of_shown, and this process and its parent are told among them by these.
struct ProcTableView {
  pid_t self = 0;
  pid_t parent = 0;
  int depth = 0;
};
ProcTableView proc_table_view();
// The id this process's calls to the kernel take for the process /proc shows as `shown`: `shown`
// itself where /proc is this namespace's own (or cannot be told, as before); under an outer /proc
// the process's id in this namespace, checked through a pidfd to name that very process; 0 when it
// has none here (outside this namespace, or gone). Plain calls alone.
pid_t own_id_of_shown(pid_t shown, const ProcTableView& view);
// The same for a process /proc shows as a child of `parent` (as /proc shows that one), a process of
// this namespace: where no pidfd may be had under an outer /proc (a filter refusing pidfd_open), its
// id here is the one its NSpid line gives at this namespace's depth, read between two reads of its
// stat that agree on its start and on that parent. A child of a process of this namespace is of this
// namespace or of one below it, which has an id here too; a process of a sibling namespace that took
// its id in /proc meanwhile has another parent. 0 when it has no id here or is gone. Plain calls alone.
pid_t own_id_of_shown_below(pid_t shown, pid_t parent, const ProcTableView& view);
// The number the kernel gives the process a pidfd holds for the whole of this start of the computer
// (its inode in the pidfd file system, Linux 6.9 on): never another process's, however soon its id
// comes round, which its start in clock ticks cannot tell within one tick (10 ms). None for a pidfd
// of an earlier kernel, whose pidfds share one inode. Plain calls alone.
std::optional<std::uint64_t> pidfd_identity(int pidfd);
// The id /proc shows for the process a pidfd holds; 0 when it cannot be read (a kernel before
// pidfds showed it, or the process ended or was reaped). Plain calls alone.
pid_t shown_id_of_pidfd(int pidfd);
// A pidfd of the process /proc shows as `shown`, opened by this namespace's id for that very process
// (see own_id_of_shown); -1 when it has none here, is gone, or the kernel gives no pidfds. The
// caller closes it. Plain calls alone.
int pidfd_of_shown(pid_t shown, const ProcTableView& view);
// The other way: the id /proc shows for the process this process's kernel calls name `own` (a
// child's id from fork(), say), read through a pidfd; `own` itself where /proc is this namespace's
// own, 0 when it cannot be told. Plain calls alone.
pid_t shown_id_of_own(pid_t own, const ProcTableView& view);
// Where no pidfd may be had under an outer /proc: the process of this very PID namespace that this
// namespace's kernel calls name `own`, found by a walk of /proc (its ids end at this namespace's
// depth with `own`, and its PID namespace is this process's), with its start in ticks, read before
// and found the same after. None when the walk finds none before `deadline`: also for a process of
// a namespace below this one, or one whose namespace this caller may not look at (another
// account's, without the privilege), which cannot be told apart from a sibling namespace's there.
struct ShownProcess {
  pid_t shown = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<ShownProcess> shown_of_own_found_in_this_namespace(pid_t own, const ProcTableView& view,
                                                                 std::chrono::steady_clock::time_point deadline);
// The same for each of `owns` by one walk of /proc (a walk for each costs a look at a group of
// hundreds beside thousands of processes seconds): those found, by their ids here.
std::map<pid_t, ShownProcess> shown_of_owns_found_in_this_namespace(const std::vector<pid_t>& owns, const ProcTableView& view,
                                                                    std::chrono::steady_clock::time_point deadline);
// A process /proc shows as `shown`, held by a pidfd opened for that very process (pidfd_of_shown)
// before anything else of it is read, with its start in ticks read after. Whatever the caller reads
// of /proc/<shown> and then finds still_the_one() was the held process's, and a signal through the
// hold reaches that process alone, whatever took its id meanwhile (an id read from /proc can be
// handed on once its process is gone, and under an outer /proc it names another process to this
// namespace's kernel calls). Where the kernel gives no pidfds and /proc is this namespace's own, the
// hold is the start alone, checked again right before each signal.
class HeldProcess {
 public:
  // None when it is gone, has no id in this namespace, or cannot be held.
  static std::optional<HeldProcess> of_shown(pid_t shown, const ProcTableView& view);
  // The process at the other end of the connected Unix socket `connection` (for a client, the one
  // that listens there), as the kernel tells it: held by the pidfd the kernel gives for it, or else
  // by one opened by the id the kernel gives (this namespace's, which under an outer /proc is
  // another process there, so it is never read by that id). None when it is gone, has no id here or
  // cannot be held; `not_knowable` is then set true where that is because /proc is an outer
  // namespace's and no pidfd of it may be had, so nothing there can be told to be it. But for
  // `held_socket` (a socket's inode, not 0): a socket no process but the peer holds, such as the one
  // listening where the connection was made. Then, with no pidfd under an outer /proc, the peer is
  // the process of this namespace the kernel's id names, found by a walk of /proc, that holds that
  // socket; it is held by its start and that socket, both found again by still_the_one(), so a
  // process that took its id meanwhile (even within one tick of the clock, with the same start)
  // holds no such socket and is never taken for it. Such a hold reads; it signals nothing.
  static std::optional<HeldProcess> of_peer(int connection, const ProcTableView& view, bool* not_knowable = nullptr,
                                            ino_t held_socket = 0);
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();
  pid_t shown() const { return shown_; }
  // Its start in ticks as read when it was held.
  std::uint64_t start_ticks() const { return start_ticks_; }
  // Its number for this start of the computer (pidfd_identity); none when it is not held by a pidfd
  // or the kernel gives no such number.
  std::optional<std::uint64_t> identity() const;
  // Whether /proc still shows the held process as `shown`, with the start it was held with (and,
  // held by a socket, holding that socket).
  bool still_the_one() const;
  // Sends `number` to the held process; false when it ended before (or the kernel refused), and for
  // a process held by a socket, whose id in this namespace may have come round since it was found.
  bool signal(int number) const;
  // Waits until the held process ended (whoever reaps it) or `until` passed; whether it ended.
  bool ended_by(std::chrono::steady_clock::time_point until) const;
  // The process group /proc shows it in, and whether it runs as `account` (real and effective user
  // alike): read of /proc, then found still the held process, so the answer is its own; none (or
  // false) once it is gone or cannot be read.
  std::optional<pid_t> group() const;
  // Its parent as /proc shows it, read the same way.
  std::optional<pid_t> parent() const;
  bool runs_as(uid_t account) const;
  // Whether every thread of it is stopped or ended (a process whose first thread ended shows that
  // thread's state while the others run on).
  bool stopped() const;
  // Whether another process traces it: a stop sent to it is then its tracer's to take or pass on.
  bool traced() const;
  // The process that traces it, by the id /proc shows (read of /proc, then found still the held
  // process); none when nothing traces it or it is gone. A traced process that ends stays a zombie
  // until its tracer has taken its end: its parent cannot reap it before.
  std::optional<pid_t> tracer() const;

 private:
  HeldProcess(pid_t shown, pid_t own, int pidfd, std::uint64_t start_ticks, ino_t socket = 0)
      : shown_(shown), own_(own), pidfd_(pidfd), start_ticks_(start_ticks), socket_(socket) {}
  pid_t shown_ = 0;
  pid_t own_ = 0;
  int pidfd_ = -1;
  std::uint64_t start_ticks_ = 0;
  // The socket it is held by where no pidfd could be had (0: none).
  ino_t socket_ = 0;
};
// Whether the process /proc shows as `shown` now is told, by its number (held by a pidfd while it is
// read), to be another than the one a record named with `number`: one that took the id within the
// tick of the recorded one's start, which the start cannot tell. False where either number is
// missing (no pidfd may be had, an earlier kernel, an earlier version's record): the start judges then.
bool held_number_says_another(pid_t shown, std::optional<std::uint64_t> number);
// Whether a held process that was sent SIGSTOP holds still: every thread stopped or ended, or traced
// (its tracer takes the stop and may pass it on; the kill reaches it all the same). A SIGCONT undoes a
// stop, and any process of the account may send one, a member of the very tree being stopped among
// them: one woken since is stopped again here, through the hold, and does not hold still yet. So a
// stop of a tree looks again until every member holds still before it kills; a woken member would
// fork on until the kill reached it.
bool stop_again_if_woken(const HeldProcess& held);
// Whether another process traces process `shown` (as /proc shows it): a stop sent to it is then its
// tracer's to take or pass on, so a wait for it to stop may never end. False once it is gone.
bool process_is_traced(pid_t shown);
// Whether the kernel gives pidfds (opened and signalled through).
bool kernel_gives_pidfds();
// The ids /proc shows for the processes of process group `group` (as /proc shows it), read now;
// `whole` is false when a process whose group could not be read may belong to it.
struct GroupMembers {
  std::vector<pid_t> shown;
  bool whole = true;
};
GroupMembers processes_in_group(pid_t group);
// The processes of a process group that run as one account, stopped so that nothing of them forks,
// binds or moves before they are ended. A group cannot be held: its number is free again once its
// last process is gone, and any process of the session may join it or leave it. So each process
// found in it is held by a pidfd first, then checked to be of the group and to run as the account,
// and stopped through that pidfd; the look is made again until it finds no new one (a process not
// yet stopped may have forked), at most `group_stop_passes` times. A process of another account
// there is never signalled. Needs pidfds (kernel_gives_pidfds); the leader must be the account's
// and lead the group.
class StoppedGroup {
 public:
  static constexpr int group_stop_passes = 64;
  // None when the group's leader is gone, is not the account's or leads no group of that number,
  // or, given `leaders_parent`, is not that held process's child (a number read earlier names the
  // group meant only while its leader is still the child it was). Waits, until `until` at most, for
  // every process stopped to be so, but for one another process traces (its tracer takes the stop
  // and may pass it on; the kill reaches it all the same).
  static std::optional<StoppedGroup> stop(pid_t group, uid_t account, std::chrono::steady_clock::time_point until,
                                          const HeldProcess* leaders_parent = nullptr);
  StoppedGroup(StoppedGroup&&) noexcept = default;
  StoppedGroup& operator=(StoppedGroup&&) noexcept = delete;
  ~StoppedGroup();
  const std::vector<HeldProcess>& held() const { return members_; }
  // Whether a held process is still of the group and the account's: what the kill ends. Asked
  // while it is stopped, only another process can have changed that since.
  bool still_of_it(const HeldProcess& member) const {
    return member.group() == group_ && member.runs_as(account_);
  }
  // Kills, through its pidfd, each process held that is still of the group and the account's (it is
  // stopped: only another process could have moved it); the others held are let go on. How many
  // were sent the kill.
  std::size_t kill();

 private:
  StoppedGroup(pid_t group, uid_t account) : group_(group), account_(account) {}
  pid_t group_ = 0;
  uid_t account_ = 0;
  std::vector<HeldProcess> members_;
  bool ended_ = false;
};
// CreateToolhelp32Snapshot: the ids of the processes running now, in ascending order.
std::vector<pid_t> process_snapshot();
// The account (real uid) a process runs as; none when it is gone.
std::optional<uid_t> process_account_uid(pid_t pid);
// The folder a process works in; none when it is gone or cannot be asked.
std::optional<std::string> process_working_folder(pid_t pid, std::size_t max_bytes = 4096);

}  // namespace quelby::platform

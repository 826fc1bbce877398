// A failing disk at a chosen step of a long operation: the process that links this (or loads it
// with LD_PRELOAD) sees the Nth file step whose path holds a given text fail with a chosen errno
// (ENOSPC, EIO, ...), and every later one too when the disk is to stay full. The steps are the
// calls that change the disk: an open for writing or creating (open, openat, creat), a write
// (write, pwrite, writev, sendfile, copy_file_range into the file), a flush (fsync, fdatasync),
// a rename (rename, renameat, renameat2, and link, which gives a file a second name; old or new
// name) and a folder made (mkdir, mkdirat).
// Armed for reads instead, the steps are the reads of a file (read, pread, readv), as a disk that
// can no longer read a sector fails them; the changes then pass. Armed for removals, the steps are
// the removals of a name (unlink, unlinkat, remove, rmdir), as a disk gone read-only or failing
// refuses them; the changes and the reads then pass. Armed for access changes, the steps are the
// changes of a file's mode or access list (fchmod, chmod, fchmodat, acl_set_fd, acl_set_file), as a file
// system that refuses them (read-only, or one whose server denies the change) fails them; every other
// step then passes. Armed for looks, the steps are the looks at a name (stat, lstat, fstatat,
// newfstatat, statx), as a folder the process may not search (EACCES), a loop of links (ELOOP) or a
// failing disk (EIO) fails them; every other step then passes. A look at an open descriptor (fstat)
// is never one. Armed for listings, the steps are the reads of a folder's entries (readdir), as a
// failing disk or a folder gone from under its reader fails them: the first read fails the listing as
// it opens, a later one fails it part way; every other step then passes. Armed for locks, the steps
// are the opens of a folder for reading (as a lock of a folder is taken: out of descriptors, EMFILE,
// or a folder the process may not open, EACCES) and the locks taken on a descriptor (flock), as a
// file system that refuses locks fails them (ENOLCK); every other step then passes.
// Opens for reading only and closes are passed through untouched, and so are the
// writes the C library's streams make inside itself (fopen, std::ofstream): the project's own
// writers go through these calls, streams do not.
//
// A table test walks an operation's steps: it first runs the operation once with a counting
// fault (nth 0) to learn how many steps touch the path and what they are, then runs it again from
// the same start once per step, failing that step, and checks what the operation left.
//
// The same library holds the kill at the Nth rename (kill_at_rename.hpp); both share the C
// library's rename entries, so a test links one library for either.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace quelby::testing {

// The variable a preloaded copy reads: "<N>:<errno>:<text>" or "<N>:<errno>:sticky:<text>",
// the errno as a number or a name ("ENOSPC", "EIO"), e.g. "3:ENOSPC:results/"; "fired=<file>:" after
// the errno appends each failed step to that file, so that the test that armed a child can tell it
// fired; "reads:" before the text fails the reads instead ("2:EIO:reads:state.json"), "removals:" the removals
// ("1:EROFS:removals:rollback.json"), "removals:held:" the removals and the renames, "modes:" the
// access changes ("1:EPERM:modes:state.next-"), "looks:" the looks at a name ("1:EACCES:looks:packs/"), "listings:" the reads of a folder's entries
// ("1:EIO:listings:tasks"), "locks:" the opens of a folder and the locks ("1:EMFILE:locks:state/"); "only-<kind>:" just before the text counts the steps
// of that kind alone ("1:EIO:only-sync:trust.json", the first flush of that file); "hold:" after
// the errno keeps the Nth step waiting until the process is ended ("2:EIO:hold:removals:plan.json").
inline constexpr const char* fail_file_step_env = "QUELBY_FAIL_FILE_STEP";
// When set as well, a preloaded copy appends each matching step to this file as one line
// "<kind> <path>" (a child's count of steps, kept even when it is killed).
inline constexpr const char* file_step_log_env = "QUELBY_FILE_STEP_LOG";
// Both are taken out of the environment as the program starts: what it starts runs unarmed.

enum class FileStepKind { open, write, sync, rename, mkdir, read, remove, mode, look, list, lock };

const char* file_step_kind_name(FileStepKind kind);

struct FileFault {
  // The step to fail, counted from 1 over the steps whose path holds `text`; 0 fails nothing and
  // only counts.
  int nth = 0;
  // What the path of the step must contain (the whole path the call names, or the file a
  // descriptor is open on), or several such texts separated by "|"; empty matches every path. A
  // text that ends in "$" must end the path (a folder's own flush, not the files in it).
  std::string text;
  int error = 28;  // ENOSPC
  // The disk stays full: every matching step after the Nth fails too.
  bool sticky = false;
  // The steps are the reads of matching files (the changes pass); when false, reads pass.
  bool reads = false;
  // The steps are the removals of matching names (the changes and reads pass); when false, removals
  // pass.
  bool removals = false;
  // With removals: the renames of matching names are steps too, as for a name held open, which can
  // be neither deleted nor moved (a folder holding it neither).
  bool held_open = false;
  // The steps are the changes of a matching file's mode or access list (the other steps pass).
  bool modes = false;
  // The steps are the looks at a matching name (stat and its kin; the other steps pass).
  bool looks = false;
  // The steps are the reads of a matching folder's entries (readdir; the other steps pass).
  bool listings = false;
  // The steps are the opens of a folder for reading and the locks taken (flock, and fcntl's record
  // locks; the other steps pass).
  bool locks = false;
  // Only the steps of the thread that arms the fault count (and fail): the steps of a background
  // thread of the same process (a status written beside the work) never move the count.
  bool this_thread_only = false;
  // The Nth step neither fails nor returns: it waits until the process is ended, as a call on a
  // disk that stopped answering does. It keeps a process (a forked child included) in the middle of
  // its work for as long as a test needs it there, however fast the machine would have let it end.
  bool hold = false;
  // The Nth step neither fails nor waits: it first runs this (its own file steps uncounted), then
  // goes on as it would have. It is the moment between a caller's look and its step, for a test to
  // change what the step meets there as another process could (a folder swapped for a link).
  std::function<void()> at_step = {};
  // Only the steps of this kind count (and fail), the others of the class pass: a fault placed by
  // what its step is (the first flush of a file, the first rename of a folder's own name) rather
  // than by its number among all the steps, which a status written beside the work, a retry or a
  // poll would move on a slower machine.
  std::optional<FileStepKind> kind = std::nullopt;
  // The test means this fault not to fire in some runs (a walk past the steps a run made, a step
  // the operation reaches only on some paths): its scope does not fail the test when it did not.
  // Say in the test why.
  bool may_not_fire = false;
  // For a child armed through its environment: the file its preloaded copy appends each failed
  // step to (ChildFileFault sets it).
  std::string fired_log = {};
};

// One matching step as it was seen.
struct FileStep {
  FileStepKind kind;
  std::string path;
};

// Arms the whole process with `fault` and forgets the steps seen so far.
void arm_file_fault(FileFault fault);
// Lets every step through again (the steps seen stay readable).
void disarm_file_fault();
// The matching steps seen since arming, the failed ones included.
std::vector<FileStep> file_steps_seen();
// How many steps were made to fail since arming.
int file_faults_fired();

class FileFaultWalk;
class FiredLog;

// A fault that never fires leaves the test it was armed for testing nothing: a scope arms the
// process for its lifetime, disarms when it ends and then fails the test (at the line that armed
// it, with the steps it saw) when a fault that fails a step (nth 1 or more) failed none, unless the
// fault may not fire. Fired counts every failed step of the process and of the children it forked.
class FileFaultScope {
 public:
  explicit FileFaultScope(FileFault fault, std::source_location where = std::source_location::current());
  // A round of a walk: a fault that did not fire is counted by the walk, which fails when none did.
  FileFaultScope(FileFault fault, FileFaultWalk& walk, std::source_location where = std::source_location::current());
  ~FileFaultScope();
  FileFaultScope(const FileFaultScope&) = delete;
  FileFaultScope& operator=(const FileFaultScope&) = delete;

 private:
  FileFault fault_;
  FileFaultWalk* walk_ = nullptr;
  std::source_location where_;
};

// The same for a child armed through its environment (a preloaded copy): the child appends each
// step it failed to a file of the scope's, read when the scope ends. Give `fault()` to
// file_fault_environment or preloaded_fault_environment.
class ChildFileFault {
 public:
  explicit ChildFileFault(FileFault fault, std::source_location where = std::source_location::current());
  ChildFileFault(FileFault fault, FileFaultWalk& walk, std::source_location where = std::source_location::current());
  ~ChildFileFault();
  ChildFileFault(const ChildFileFault&) = delete;
  ChildFileFault& operator=(const ChildFileFault&) = delete;
  const FileFault& fault() const { return fault_; }
  // "QUELBY_FAIL_FILE_STEP=..." for the child's environment.
  std::string environment() const;
  // The value of that entry alone.
  std::string value() const;
  // The steps the child failed so far.
  std::vector<FileStep> fired_steps() const;

 private:
  std::unique_ptr<FiredLog> fired_log_;  // where the child notes what it failed, and its folder
  FileFault fault_;
  FileFaultWalk* walk_ = nullptr;
  std::source_location where_;
};

// A walk over an operation's steps, one fault a round: a round may pass the steps its run made (a
// poll or a status written beside the work moves the count), so the walk, not each round, must
// have fired: it fails the test when it ends having run rounds none of whose faults fired. The
// rounds that did not fire are recorded as the test's property "fault_rounds_unfired"; with
// QUELBY_STRICT_FAULT_WALKS=1 in the environment each of them fails the test, to find them.
class FileFaultWalk {
 public:
  explicit FileFaultWalk(std::source_location where = std::source_location::current()) : where_(where) {}
  ~FileFaultWalk();
  FileFaultWalk(const FileFaultWalk&) = delete;
  FileFaultWalk& operator=(const FileFaultWalk&) = delete;
  int rounds() const { return rounds_; }
  int fired_rounds() const { return fired_; }
  // `what` names the round's fault for the test's messages.
  void count_round(bool fired, const std::string& what) {
    ++rounds_;
    fired_ += fired ? 1 : 0;
    if (!fired) unfired_.push_back(what);
  }

 private:
  int rounds_ = 0;
  int fired_ = 0;
  std::vector<std::string> unfired_;
  std::source_location where_;
};

// Arms `fault`, runs `work`, disarms, and fails the test when the fault fired nowhere; the steps
// seen are returned.
std::vector<FileStep> run_with_file_fault(const FileFault& fault, const std::function<void()>& work,
                                          std::source_location where = std::source_location::current());

// For a fault armed by arm_file_fault (from a hook inside the work, say): fails the test at the
// caller's line when no step failed since the arming.
void expect_file_fault_fired(std::source_location where = std::source_location::current());

// Runs `work` in this process with a counting fault on `text` and returns the steps it made.
std::vector<FileStep> count_file_steps(const std::string& text, const std::function<void()>& work);
// The same, counting only the steps of the calling thread.
std::vector<FileStep> count_own_file_steps(const std::string& text, const std::function<void()>& work);
// The same for the reads `work` made of files whose path holds `text`.
std::vector<FileStep> count_file_reads(const std::string& text, const std::function<void()>& work);
// The same for the removals `work` made of names whose path holds `text`.
std::vector<FileStep> count_file_removals(const std::string& text, const std::function<void()>& work);
// The same for the changes `work` made to the mode or access list of files whose path holds `text`.
std::vector<FileStep> count_access_changes(const std::string& text, const std::function<void()>& work);
// The same for the looks `work` made at names whose path holds `text`.
std::vector<FileStep> count_file_looks(const std::string& text, const std::function<void()>& work);
// The same for the reads `work` made of the entries of folders whose path holds `text`.
std::vector<FileStep> count_folder_listings(const std::string& text, const std::function<void()>& work);

// The temporaries the project's writers make that are left under `folder` (names ending in ".tmp",
// holding ".tmp-" or ".next-"): a failed step must leave none.
std::vector<std::string> temporaries_left(const std::string& folder);

// The same, for a folder another process may still be writing into after the operation (a service
// host records its stopped service's last status on its own): a temporary goes once its writer has
// renamed it, so only what is still there after waiting up to `settle` for all to go counts as left.
std::vector<std::string> temporaries_left_settled(const std::string& folder, std::chrono::milliseconds settle);

// "write /root/x/state.next-41" for test messages.
std::string describe(const FileStep& step);

// One fault of a walk over an operation's removals: the `nth` removal (from 1) failed by a failing
// disk (EIO), or the process killed there; `what` says which, for the test's trace.
struct RemovalFault {
  int nth = 0;
  bool kill = false;
  std::string what;
};
// Each of `removals` failed once and then killed at, in their order.
std::vector<RemovalFault> each_removal_failed_or_killed(const std::vector<FileStep>& removals);
// The number (from 1, as FileFault::nth counts) of the first of `steps` of that kind; 0 when none is.
int first_step_of_kind(const std::vector<FileStep>& steps, FileStepKind kind);

// What a look at a name meets when it fails: a failing disk, a folder it may not search, a loop of
// links, a name too long. A walk over an operation's looks takes them in turn.
inline constexpr int look_failure_causes[] = {EIO, EACCES, ELOOP, ENAMETOOLONG};
// The cause the walk's round of look `nth` (from 1) takes, that look alone or with every look after
// it: each look meets every cause across the two rounds of its own and its neighbour's.
inline int look_failure_cause(std::size_t nth, bool and_after) {
  return look_failure_causes[(2 * nth + (and_after ? 1 : 0)) % 4];
}

// A file system that knows only some of renameat2's flags: a renameat2 asking for any of `flags`
// (RENAME_EXCHANGE, say) is refused with `error` (EINVAL, as such a file system answers) while this
// lives, in this process and the children it forks, whatever fault is armed beside it. Its steps are
// counted and failed by an armed fault as before; the refusal comes after them.
class RenameFlagsRefused {
 public:
  explicit RenameFlagsRefused(unsigned flags, int error = EINVAL);
  ~RenameFlagsRefused();
  RenameFlagsRefused(const RenameFlagsRefused&) = delete;
  RenameFlagsRefused& operator=(const RenameFlagsRefused&) = delete;
};
// Whether a renameat2 with `flags` is refused now, errno set when it is (the rename entry's check).
bool rename_flags_refused(unsigned flags);

// The environment entry ("QUELBY_FAIL_FILE_STEP=...") that arms a preloaded copy in a child.
std::string file_fault_environment(const FileFault& fault);
// The table a test walks over an operation's `steps` file steps on `text`: each step failed once on
// a disk that stays full from there on (ENOSPC, sticky), and every fourth step also failed alone
// by a failing disk (EIO), in the order of the steps.
std::vector<FileFault> filling_disk_faults(std::size_t steps, const std::string& text);

// The environment entries that load `preload` (the built preload library) into a child and arm
// it with `fault`; with `step_log` given, the child also logs its matching steps there.
// What a child needs to load `preload` before everything else: LD_PRELOAD, and the sanitizers'
// leave to load a library before their runtime (a sanitized program otherwise refuses to start, and
// a fault armed in it never fires).
std::vector<std::pair<std::string, std::string>> preload_environment(const std::string& preload);
std::vector<std::pair<std::string, std::string>> preloaded_fault_environment(const std::string& preload,
                                                                             const FileFault& fault,
                                                                             const std::string& step_log = {});
// The fault a table test gives the Nth step of `text`: a full disk that stays full, or at every
// fourth step an I/O error that passes.
FileFault filling_disk_fault(int nth, std::string text);
// "step 3 of 9 (ENOSPC): write /root/x/state.json" for the trace of a table test's round.
std::string step_trace(const FileFault& fault, const std::vector<FileStep>& steps);
// The steps a preloaded child appended to its step log (see file_step_log_env).
std::vector<FileStep> read_file_step_log(const std::string& log_path);

}  // namespace quelby::testing

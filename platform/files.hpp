// File primitives with the guarantees the rest of the program relies on: opens that never follow a
// link in the last component (a link counts as a Windows reparse point and is refused), files and
// folders that are private to the signed-in account from the moment they exist, whole-file writes
// that a crash can never leave torn, capped reads, and in-process and cross-process locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace quelby::platform {

// Windows codes for the refusals these primitives make themselves.
namespace file_error {
// A link (reparse point) stood where a plain file or folder was expected.
inline constexpr uint32_t reparse_point_encountered = 4395;
// A read would exceed the caller's size cap.
inline constexpr uint32_t file_too_large = 223;
}  // namespace file_error

// OsError for a code that error.cpp has no message for.
OsError reparse_point_error();
OsError file_too_large_error();

// Owns one open descriptor; closes it on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports a failing close (a write-back error shows up here).
  OsStatus close();

 private:
  int fd_ = -1;
};

// Whether a name is there: false only when the look says it is not (ENOENT, or a folder on the way
// that is a file, ENOTDIR). A look that failed otherwise (a folder the process may not search, a
// loop of links, a failing disk) is an error, never "not there": a step taken on "not there"
// would install over, remove or skip what may well be in place. `name_present` looks at the name
// itself (a link is there, dangling or not); `path_present` follows links.
OsResult<bool> name_present(const std::filesystem::path& path);
OsResult<bool> path_present(const std::filesystem::path& path);
// What is there, by the same rule: not_found only when the look says nothing is; `name_type` looks
// at the name itself, `path_type` follows links (a dangling one is not_found).
OsResult<std::filesystem::file_type> name_type(const std::filesystem::path& path);
OsResult<std::filesystem::file_type> path_type(const std::filesystem::path& path);
// The same for a look the caller already made through the standard library: `error` is its code.
OsResult<bool> presence_from_look(bool present, const std::error_code& error);

// Writes all of `bytes` to `fd`, going on after interruptions and partial writes.
OsStatus write_all(int fd, std::string_view bytes);
// Flushes a folder's entries, so that a rename or removal in it lasts; a file system that cannot
// flush a folder (EINVAL) counts as done.
OsStatus sync_folder(const std::filesystem::path& folder);

enum class FileAccess { read, write, read_write };

// Opens an existing file for data access without following a link in the last component.
OsResult<FileHandle> open_no_follow(const std::filesystem::path& path, FileAccess access);
// Creates a new file readable and writable by its owner alone and opens it for writing (CREATE_NEW):
// file_exists (80) when the name is taken, whatever is there, which is left as it is.
OsResult<FileHandle> create_new_private_file(const std::filesystem::path& path);
// Opens an existing folder for listing without following a link in the last component.
OsResult<FileHandle> open_folder_no_follow(const std::filesystem::path& path);
// Opens the object itself, link included, without any data access (the handle the security and
// identity reads work on). Needs no permission on the object.
OsResult<FileHandle> open_object_no_follow(const std::filesystem::path& path);

enum class CreateDisposition {
  create_new,     // fail with 183 when anything exists at the path
  create_always,  // replace the content of an existing plain file
};

// Copies the bytes of the plain file at `source` (not through a link) into a new file at
// `destination` (nothing that exists there is written through) with `mode`, by the same write loop
// as every other write, so a failure carries its real cause (a full disk reads "There is not
// enough space on the disk."). A failed copy removes what it made.
OsStatus copy_file_new(const std::filesystem::path& source, const std::filesystem::path& destination, mode_t mode);

// Creates a file readable and writable by its owner only (0600 from the create call on, whatever
// the umask), owned by the signed-in account, open for writing. A link at the path is refused with
// the reparse-point code; an existing file is truncated, stripped of extra access entries and
// re-owned before anything is written to it.
OsResult<FileHandle> create_private_file(const std::filesystem::path& path,
                                         CreateDisposition disposition = CreateDisposition::create_new);

// Creates a folder that only its owner (the signed-in account) may enter (0700). Returns true when
// it was created, false when a real folder was already there (left as it is); a link or a file at
// the path is refused.
OsResult<bool> create_private_folder(const std::filesystem::path& path);

// A folder of secrets private to one account, kept inside a folder that every account may create
// names in (sticky and writable by all, like /tmp; made so when missing). The account's folder is
// "<shared>/<name>", owned by the account (or root), mode 0700, no link. Any other account could
// take that name first; such a folder (or file, or link) is never trusted, and the account uses a
// folder of its own under an unpredictable name "<name>.<16 hexadecimal digits>" instead. Every
// name created inside the account's folder is then out of other accounts' reach.
struct AccountFolderPlace {
  std::filesystem::path shared;  // the shared folder
  std::string name;              // the account's name for its folder (its SID, say)
  uid_t account = 0;             // who must own it (root-run processes hand it over)
  // Its mode: owner-only, or (for a folder whose names others may reach, such as pipes) also
  // readable and searchable by others; never writable by anyone but its owner.
  mode_t mode = 0700;
};
// The account's folder; none when it does not exist yet (and `create` is false). A folder of the
// account's own that is more open than `mode` is refused with access denied (5), not trusted.
// Others can fill the shared folder with names, so the fallback's name, once found, is noted where
// only the account or root can write (the machine's stand-in state for root and the service
// account, the account's local application data for the account this process acts as) and read
// back from there: the shared folder is listed only while no note answers. Processes of the
// account that would make a fallback at once take turns, the folder of its notes locked, so that
// they all settle on one.
OsResult<std::optional<std::filesystem::path>> find_account_folder(const AccountFolderPlace& place, bool create);

// Writes the whole file through a temporary sibling (write, flush, rename over the target, flush the
// folder): readers and a crash see the old content or the new one, never a mix. With private_file the
// new file is owner-only and the signed-in account's; otherwise it takes over the owner, mode and
// access entries of the file it replaces (a private file stays private) unless another account left
// that file in a folder open to all (it stays the writer's, closed to others' writes), or 0644 & ~umask.
// Either way no group, named entry or other account its owner-checked readers do not trust may write
// the result (Owners), so what was saved reads back.
OsStatus write_file_durable(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);
// write_file_durable giving the new file exactly `mode` (whatever the umask, and whatever the replaced
// file allowed); it keeps the replaced file's owner where this process may give it.
OsStatus write_file_durable_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The sibling write_file_atomic writes first: the target's extension replaced by
// "next-<process id>" ("state.json" → "state.next-4711").
std::filesystem::path atomic_sibling_path(const std::filesystem::path& path);

// write_file_durable through the "next-<process id>" sibling. Writers of one path in this process
// are serialised; other processes use their own sibling.
OsStatus write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

enum class Links { follow, refuse };
// Whose file is read: anyone's; only one of this account or root (what the program kept in a folder
// of its own is read only when nobody else put it there); or only one of a named account or root
// (what a step of root's reads in a folder that account can write, such as its own data folder).
// Under either check the file is also written by no one but its owner, root, the service account,
// the account trusted and the Administrators group: a file every account, a group or a named entry
// of its access list for another account or group may write is nobody's own (an access list whose
// mask withholds the write grants it to none of them). A file of root's that has a second name is
// refused whenever the account trusted is not root: the account could have made that name itself,
// for a file of root's it was never given.
class Owners {
 public:
  static const Owners anyone;
  static const Owners own_or_root;
  static constexpr Owners account_or_root(uid_t account) { return Owners(Kind::account, account); }
  bool operator==(const Owners&) const = default;
  // Whether the opened file `fd` with these facts (its owner, mode, count of names, and the access
  // list read from the descriptor) is one this rule trusts.
  bool allows(int fd, const struct stat& st) const;

 private:
  enum class Kind { anyone, own, account };
  constexpr Owners(Kind kind, uid_t account) : kind_(kind), account_(account) {}
  Kind kind_;
  uid_t account_;
};
inline constexpr Owners Owners::anyone{Owners::Kind::anyone, 0};
inline constexpr Owners Owners::own_or_root{Owners::Kind::own, 0};

// Whether no one but the owner of the opened object `fd` (whose facts are `st`), root, the service
// account, the account `trusted` and the Administrators group may write it: not everyone, not its
// group, no account or group a named entry of its access list lets write. The one rule Owners holds
// a file to, for the checks of folders too.
bool only_trusted_may_write(int fd, const struct stat& st, uid_t trusted);

// Refuses an opened descriptor (access denied, 5) that is no regular file or whose owner `owners`
// does not trust. What was checked is what is then read: callers read this descriptor, never the
// path again.
OsStatus check_file_owner(int fd, Owners owners);
// open(2) for a file the program makes itself: with O_CREAT in `flags`, a file it creates gets
// exactly `mode` whatever the umask, given on the new descriptor before anything is written to it; an
// existing file is opened as it is (unless O_EXCL asked for a new one). Answers the descriptor, or -1
// with errno set, as open does.
int open_with_mode(const std::filesystem::path& path, int flags, mode_t mode);

// Opens an existing regular file for reading without following a link in the last component and
// without waiting on a FIFO or a device, and checks its owner on the descriptor (check_file_owner).
OsResult<FileHandle> open_owned_file(const std::filesystem::path& path, Owners owners);

// What a person is shown of a failed read of `path` (an error text, a log line): the failure's own
// text, unchanged, then the file it was about, so that a refusal ("Access is denied.") says which
// file was not taken.
std::string failure_naming(const OsError& error, const std::filesystem::path& path);
// A refusal of a file or folder the stand-ins keep their own state in, for their checks to answer:
// access denied, as Windows answers, its message naming the path and why ("Access is denied.
// <path> is another account's"), so whoever is shown it learns what to put right.
OsError refusal_naming(const std::filesystem::path& path, std::string_view why);

// Refuses to take over `path` by a rename when what stands there is a device, a FIFO or a socket (a
// removal goes through remove_own_file, which looks through the folder it removes in): never a file of the program's own, whatever a setting, an argument or the environment
// named (a save renamed over /dev/null leaves every program of the machine writing into a regular
// file of the RAM disk). Nothing there, a plain file, a folder or a link (a rename replaces the link
// itself, never what it leads to) pass; a look that fails passes too, for the step's own call to
// answer.
OsStatus refuse_special_file_at(const std::filesystem::path& path);

// Removes the file or link at `path`, a name a setting, an argument or the environment may have
// chosen: a device, a FIFO or a socket there is refused (as refuse_special_file_at refuses it) and
// left as it is, a link goes itself (never what it leads to), and a folder stays (the removal fails
// on it). The look and the removal go through the path's folder opened once, so that a folder of
// the path swapped for a link between them (to /dev) leads the removal nowhere the look did not go.
// Nothing there (nor its folder) is done; a removal that fails is told with its cause, never
// answered as done.
OsStatus remove_own_file(const std::filesystem::path& path);

// Which file a read took its bytes from: the device and inode of the descriptor it read. A store
// that judges a file torn passes this to the set-aside, so that what is moved is that very file and
// never a good one another process (or a writer thread) put at the name since the read.
// A file's number is not enough to tell it: many file systems (ext4 among them) give the number a
// removal freed to the next file made, so the file read and a file saved at the name since could
// share it. Its birth, where the file system keeps one, tells them apart (zero where it keeps none).
struct JudgedFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;
  bool operator==(const JudgedFile&) const = default;
};
// The identity of an opened descriptor.
OsResult<JudgedFile> judged_file_of(int fd);
// The identity of the file a name names (a link not followed), as a read of it would judge it.
OsResult<JudgedFile> judged_file_at(const std::filesystem::path& name);

// How many copies of torn files are kept beside one name: "<copy>", then "<copy>.2" … up to this.
// Every earlier copy is kept (the first may be the owner's only copy of what the file held); once
// all are taken, the last one is the newest tear's and the next tear replaces it, so tearing again
// and again cannot fill the disk.
inline constexpr int torn_copies_kept = 8;

// A file that was read but does not hold what its writer writes (cut short by a crash, left empty,
// written by another build) is no "nothing recorded": the very file that was read (`judged`) is kept
// beside itself as "<name>.torn" (or the next free number of it, torn_copies_kept) and its name goes,
// before anything is written where it was. The copy is a second name of the file: its bytes are never
// copied or cut. When the name no longer names the judged file (a save landed after the read, or
// another reader already set it aside and wrote anew) nothing is moved and the answer says so
// (sharing_violation): the caller writes nothing over it and reads again. A second reader of the same
// torn file finds it kept already and answers that copy. Answers the copy's path, or why it could not
// be kept, naming the file (the caller then writes nothing over it).
// A file taken by mistake (another than the judged one) goes back to its name, or, when a later file
// is there by then, stays one of the copies: never removed. Only the move over the newest tear's
// copy goes through a hidden name of this writer's (".<name>.torn-copy-…tmp"); what a writer killed
// or failed there left is kept as the next copy by the next set-aside of the name, or by its next
// judged read that finds the name empty, never put back under the name (a writer that just set a
// torn file aside may be writing there).
// A copy name at the length a name may have (or "<name>.torn" past it) is kept under a shortened
// name that fits, with the digest of the whole, numbers and all.
// The name is empty between a move that took another file and its give back: the set-aside takes the
// store's turn (as replace_judged_file does), and a writer landing where none waits for it, so that it
// never lands in that moment and leaves the taken save a copy. Only in a folder closed to every other
// account: in one others may open (a panic record's) nobody takes turns, and that moment remains.
OsResult<std::filesystem::path> set_torn_file_aside(const std::filesystem::path& path, const JudgedFile& judged);
// The same, kept as `copy` (and its numbers): a name beside it that the caller gives where
// "<name>.torn" would not fit a file's name (a file an earlier build named at the length a name may have).
OsResult<std::filesystem::path> set_torn_file_aside(const std::filesystem::path& path, const JudgedFile& judged,
                                                    const std::filesystem::path& copy);
// The same kept copy for a file that is about to be replaced by a rename over it: the file never
// leaves its own name (a kill at any step leaves it there). Answers the copy's path, or why it was
// not kept (the name no longer names the judged file among the causes).
OsResult<std::filesystem::path> set_torn_file_aside_by_a_second_name(const std::filesystem::path& path,
                                                                     const JudgedFile& judged);
// The judged file moved to exactly `copy` beside it, for a store that numbers its own copies: never
// over what is at `copy` (file_exists then), and nothing moved when `path` no longer names the judged
// file (sharing_violation, as above).
OsStatus set_judged_file_aside_as(const std::filesystem::path& path, const JudgedFile& judged,
                                  const std::filesystem::path& copy);
// `bytes` whole in a file made new at exactly `path` (already_exists where a name is there), flushed
// and closed, with the mode a new file of write_file_durable gets (private: owner-only). Written in
// place, through no second name: a writer killed on the way leaves only `path`, so the temporary a
// store makes before it moves it in place is one name its own sweep knows. A failure removes it.
OsStatus write_new_file_whole(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);
// The same, for a file made to take the place of `replaced` (replace_judged_file): owner-only until
// its content is complete, then with what `replaced` has of its access (owner, access list, recorded
// access), as a rewrite by the name keeps them, so that a change never opens a store wider.
OsStatus write_new_file_in_place_of(const std::filesystem::path& path, const std::filesystem::path& replaced,
                                    std::string_view bytes);
// What a store writes once it set a torn file aside (or read none): `bytes` whole at `path` only
// where no file is, so that a file another writer saved at the name since is never written over.
// Through a temporary of this writer's own, flushed, one rename that never replaces, and the folder
// flushed. A file at the name answers already_exists (183): the caller reads it as the fresh state.
// A writer killed before its move leaves only that temporary, the bytes it never answered saved; the
// next such write of the name removes it once its writer is gone. The move waits for the store's turn
// (see set_torn_file_aside), so a name a set-aside is giving back is never taken for empty.
OsStatus write_file_where_none(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);
// What a store writes where it read no file (a record created): `bytes` whole at `path` only where
// no file is (already_exists, 183, where one is: the caller reads it as the fresh state), written
// under a temporary of this writer's own and landed by one move that never replaces, the folder
// flushed. The whole creation runs in the store's turn, its sweep for what killed writers of the
// store left and its note of the folder as a replace's do (replace_read_file), so that a change or a
// removal of the store right after it walks the folder no more than one after a replace.
OsStatus create_file_where_none(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);
// What a store writes over a torn file it kept by a second name (set_torn_file_aside_by_a_second_name):
// the complete, flushed file at `temporary` takes the judged file's place in one exchange of the two
// names, so the name is never empty on the way. When the name held another file than the judged one
// (a save landed after the read) that file gets its name back and the answer is sharing_violation:
// the caller reads it again as the fresh state. `temporary` is gone at the end (the exchange goes
// through a hidden name of the set-asides' own, never through it): where the name kept changing round
// after round, or a failing look or a kill left what the exchange took there, that name holds it, the
// answer names it, and the next judged read or set-aside of the name keeps it as a copy the owner
// sees. Where the file system cannot exchange names, the judged file leaves its name first, and gets
// it back when the new one cannot land there (the answer is the landing's own cause); where another
// writer's file came to the name meanwhile, that one stands and the judged file is kept as a copy;
// where a kill or a failing disk left it off its name, the store's next read puts it back.
// Writers of one folder's stores, in any process, take turns over these moves (a lock of the folder
// itself, its wait limited): a caller holds no lock of that folder of its own (FileLock::acquire_folder).
OsStatus replace_judged_file(const std::filesystem::path& path, const JudgedFile& judged,
                             const std::filesystem::path& temporary);
// What a store writes over a file it read whole (`judged`, as its read told it) once it made its
// change: `bytes` flushed under a temporary of this writer's own (".<name>.<writer>-<n>.tmp", private
// where asked; what writers killed before their exchange left there goes first), then in place of
// that very file (replace_judged_file): a file another writer saved at the name since the read
// stays, and the answer is sharing_violation, for the caller to read it again and change it in turn.
OsStatus replace_read_file(const std::filesystem::path& path, const JudgedFile& judged, std::string_view bytes,
                           bool private_file = false);
// What a store removes once it read its file (a cancel, a withdrawal): that very file (`judged`,
// as its read told it), never a file another writer saved at the name since the read, which stays
// (sharing_violation: the caller reads it again). A name that holds nothing is answered removed.
OsStatus remove_read_file(const std::filesystem::path& path, const JudgedFile& judged);
// Whether a replace that could not exchange names left the file it read off its name, under its
// own hidden name (killed there, or a failing disk refused the give back): that change's own doing,
// never another writer's removal. The store's next read puts it back; a store that tells whether it
// holds an entry by a look at the name takes one held so for there.
bool left_off_its_name_by_a_replace(const std::filesystem::path& path);
// The name a torn file is kept under: "<name>.torn" beside it.
std::filesystem::path torn_file_copy_path(const std::filesystem::path& path);

// What is left to read of an opened descriptor, or file_too_large (223) past max_bytes.
OsResult<std::string> read_descriptor_capped(int fd, std::size_t max_bytes);

// The whole file, or file_too_large (223) when it holds more than max_bytes; access denied (5) for
// a file of another owner than `owners` allows.
OsResult<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                       Links links = Links::follow, Owners owners = Owners::anyone);
// The same, telling in `judged` which file was opened, also when the read then fails (too large,
// a failing disk), for a caller that may judge it torn and set it aside. Where the store keeps a
// "<name>.torn" copy (and the read found the file, or none), what set-asides and replaces of the
// name left under hidden names first is kept as copies the owner sees (set_torn_file_aside): a store
// with no copy had none of those, and its read lists no folder. An earlier build's hidden name of a
// writer that is gone (".torn-copy-<writer>-<count>.tmp", tied to no store) is kept the same way
// when it is a plain file of this account's and the only name of its file; a second name of the
// store or of a copy goes.
OsResult<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes, Links links,
                                       Owners owners, JudgedFile& judged);

// The process-wide mutex for a path; one mutex per normalised absolute path as long as anyone
// holds it.
std::shared_ptr<std::mutex> path_mutex(const std::filesystem::path& path);

// Holds the in-process lock of a path for its lifetime.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

enum class LockKind { shared, exclusive };

// Whoever may change a folder, one above it or a link on the way to it can move the folder aside
// with all it holds (a lock, and with it its holder's claim) and let another be made at its name.
// So the way to `folder` is followed name by name, links too, and each folder on it, `folder`
// itself and the root included, must be of the account the program acts for, root or the service
// account, and written by no one else (only_trusted_may_write) unless its sticky bit keeps each name
// its owner's; each link must be of one of them. Refused with access denied, the message naming the
// entry and why; a missing entry or one that cannot be looked at gives the system's code, named.
OsStatus check_folder_chain(const std::filesystem::path& folder);
// The same for a folder kept for `account` (with root and the service account): a lock root takes in
// a folder of the account it acts for.
OsStatus check_folder_chain(const std::filesystem::path& folder, uid_t account);

// What check_folder_chain refused: the entry, why, and the error it answers with (access denied
// naming the entry and the cause, or the system's code naming the entry). For callers that word a
// refusal their own way, so that there is one judgement of the way and many wordings.
struct RefusedFolder {
  enum class Why { cannot_look, another_accounts, others_may_change };
  std::filesystem::path entry;
  Why why = Why::cannot_look;
  OsError error;
};
std::expected<void, RefusedFolder> judge_folder_chain(const std::filesystem::path& folder, uid_t account);

// An advisory whole-file lock shared with other processes (flock). Released on destruction.
class FileLock {
 public:
  // Waits for the lock, at most `limit` (then the time-out code, 1460): a holder that is stuck is
  // never waited for without end. The lock file is created (owner read/write) when missing; a
  // link at the path is refused with the reparse-point code, and access denied (5) is the answer for
  // anything but a plain file (a folder, a FIFO), a file of another account than the one this
  // process acts for or root, or one that a group, another account or everyone else may open
  // (anyone who may open it could hold its lock). A lock file removed or replaced while this
  // process waited is not held: the file at the name is opened and locked again. The lock's folder
  // and the way to it are checked first (check_folder_chain).
  static OsResult<FileLock> acquire(const std::filesystem::path& path, LockKind kind,
                                    std::chrono::milliseconds limit = default_wait);
  // Long enough for the longest holder these locks have (an installation building a release).
  static constexpr std::chrono::milliseconds default_wait{std::chrono::minutes(10)};
  // Fails with lock_violation (33) at once when another holder is in the way.
  static OsResult<FileLock> try_acquire(const std::filesystem::path& path, LockKind kind);
  // Waits for an exclusive lock on a folder itself, at most `limit`: the folder is opened as one
  // (never created, a link refused), so the lock leaves no file behind and takes no space. The
  // folder is judged as a lock file is (its owner, who may open it), the way to it as a lock
  // file's folder is (check_folder_chain); one moved away meanwhile is refused.
  static OsResult<FileLock> acquire_folder(const std::filesystem::path& folder,
                                           std::chrono::milliseconds limit = default_wait);
  // Waits for an exclusive lock on a folder the caller opened and judged itself (one that only its
  // owner may enter, as find_account_folder finds them), at most `limit`; for an owner that is not
  // the account this process acts for, such as the machine's folder of the service account.
  static OsResult<FileLock> acquire_opened_folder(FileHandle folder, std::chrono::milliseconds limit = default_wait);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock();

  void unlock();
  int fd() const { return handle_.get(); }

 private:
  explicit FileLock(FileHandle handle) : handle_(std::move(handle)) {}
  static OsResult<FileLock> lock(const std::filesystem::path& path, LockKind kind, std::chrono::milliseconds wait);

  FileHandle handle_;
};

// Lands the complete file a store made at `temporary` at `path` only where nothing is there
// (already_exists then), in the store's turn (see set_torn_file_aside): for a store that writes its
// own temporary, so that it never lands while a set-aside gives a good save its name back. Where the
// move fails, `temporary` stays for the caller to remove.
OsStatus land_file_where_none(const std::filesystem::path& temporary, const std::filesystem::path& path);

}  // namespace quelby::platform

// A second account for tests that run as root: work done in a forked child that has become that
// account, and the names such an account can take first in the pipe namespace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testing/test_fork.hpp"

namespace quelby::testing {

// An account no test process runs as.
inline constexpr uid_t other_account_uid = 65534;

// An account of the machine's account database besides root, the test's own account, the service
// account and other_account_uid (another account's pipes are looked for among the database's
// accounts alone); none on a machine that holds no such account.
std::optional<uid_t> third_account_uid();

// Runs `work` in a forked child that has become `uid` (its groups dropped, gid = uid) and returns
// its exit code; 90 when the child could not become the account. Only for tests that run as root.
// `runs` says what `work` runs (testing/test_fork.hpp).
int run_as_account(uid_t uid, const std::function<int()>& work, ChildRuns runs = ChildRuns::test_code);

// Lets every account search `folder` and every folder above it (as a home folder's parents are),
// so that another account reaches what a test puts below it; their other bits stay.
void let_every_account_search(const std::filesystem::path& folder);

// What another account can leave at a name in a folder it may write: a file of its own holding a
// text, a link to a path, a FIFO nobody writes, or a second name of a file (a hard link; the
// kernel lets an account link only a file it could read and write itself).
enum class Planted { file, link, fifo, hard_link };
inline constexpr Planted every_planted[] = {Planted::file, Planted::link, Planted::fifo, Planted::hard_link};
const char* planted_name(Planted kind);

// As `uid`, leaves `kind` at `path`: `what` is the file's text, or the path a link or a hard link
// names. Opens the folder to every account first (sticky, as a shared folder is) and every folder
// above it to be searched. True when it stands there. Only for tests that run as root.
bool plant_as_account(uid_t uid, Planted kind, const std::filesystem::path& path, const std::string& what);

// Opens the test's machine root and its pipe namespace to every account, as the pipe namespace
// of a real machine is (sticky, every account may make names in it).
void open_pipe_namespace_to_everyone(const std::filesystem::path& machine_root);

// As `uid`, takes every name of `pipe_name` it can predict: a file at the name in the namespace
// itself, and a folder under the name of `owner`'s pipe folder, open to all, holding a file at
// the name. True when everything was planted.
bool plant_pipe_names(uid_t uid, uid_t owner, const std::string& pipe_name);

// A listening Unix stream socket of another account, in a forked child that has become `uid`: at a
// path, or at an abstract name when `address` starts with a NUL. Only for tests that run as root.
class UnixListenerAs {
 public:
  // None when the child could not listen there.
  static std::optional<UnixListenerAs> start(uid_t uid, const std::string& address);
  UnixListenerAs(UnixListenerAs&& other) noexcept;
  UnixListenerAs& operator=(UnixListenerAs&&) = delete;
  ~UnixListenerAs();
  // Ends the listener; true when a connection sent it any byte (what a client sent before it went).
  bool received_anything();

 private:
  UnixListenerAs(pid_t child, int done) : child_(child), done_(done) {}
  pid_t child_ = -1;
  int done_ = -1;
};

}  // namespace quelby::testing

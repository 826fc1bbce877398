#include "sorvaned/internal/securefile.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/security.hpp"
#include "sorvaned/internal/log.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
namespace pf = quelby::platform;

namespace {

constexpr uint32_t all_file_access = 0x1f01ff;
constexpr uint32_t generic_file_read = 0x120089;
constexpr size_t max_token_file_bytes = 64 * 1024;
constexpr size_t min_token_bytes = 32;
constexpr int temporary_name_attempts = 100;
constexpr int directory_attempts = 3;
// A temporary's name holds the writer's process id, so one whose writer is gone can be told.
constexpr std::string_view temporary_prefix = ".sorvane-file-";

struct AdminFacts {
  std::mutex mutex;
  std::function<Result<bool>()> probe;
  std::optional<Result<bool>> answer;
};

AdminFacts& admin_facts() {
  static AdminFacts facts;
  return facts;
}

Result<bool> default_administrator_probe() {
  return pf::current_account_uid() == 0 || pf::current_account_is_service();
}

Result<bool> is_administrator() {
  auto& facts = admin_facts();
  std::lock_guard lock(facts.mutex);
  if (!facts.answer) {
    auto answer = facts.probe ? facts.probe() : default_administrator_probe();
    facts.answer = answer ? Result<bool>(*answer) : Result<bool>(fail(wrap("check administrator membership", answer.error())));
  }
  return *facts.answer;
}

Result<std::string> own_sid() {
  auto sid = pf::process_account_sid();
  if (!sid) return fail("read process account: " + sid.error().text());
  return *sid;
}

std::string os_text(const pf::OsError& e) { return e.text(); }
std::string errno_text() { return pf::last_os_error().text(); }

Result<std::string> random_hex(size_t bytes) {
  std::vector<uint8_t> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return fail("the random source failed");
  return pf::to_hex(buffer);
}

struct Expected {
  std::string sid;
  uint32_t mask;
};

Result<std::vector<Expected>> expected_entries(unsigned mode) {
  std::vector<Expected> entries = {{pf::system_sid, all_file_access}, {pf::administrators_sid, all_file_access}};
  auto admin = is_administrator();
  if (!admin) return fail(admin.error());
  if (!*admin) {
    auto sid = own_sid();
    if (!sid) return fail(sid.error());
    if (*sid != pf::system_sid) entries.push_back({*sid, all_file_access});
  }
  if (mode & 0044) entries.push_back({pf::users_sid, generic_file_read});
  return entries;
}

Result<bool> trusted_owner(const std::string& owner) {
  if (owner == pf::system_sid || owner == pf::administrators_sid) return true;
  auto sid = own_sid();
  if (!sid) return fail(sid.error());
  return owner == *sid;
}

Result<std::vector<pf::AccessEntry>> descriptor_entries(bool folder, unsigned mode) {
  auto expected = expected_entries(mode);
  if (!expected) return fail(expected.error());
  std::vector<pf::AccessEntry> entries;
  for (const auto& e : *expected) {
    uint8_t flags = folder ? (pf::ace_flag::object_inherit | pf::ace_flag::container_inherit) : 0;
    entries.push_back({pf::ace_type::access_allowed, flags, e.mask, e.sid});
  }
  return entries;
}

Status apply_descriptor(const fs::path& path, bool folder, unsigned mode) {
  auto entries = descriptor_entries(folder, mode);
  if (!entries) return fail(entries.error());
  if (auto applied = (folder ? pf::apply_dacl_with_traverse(path, *entries, pf::se_control::dacl_protected)
                                                    : pf::apply_dacl(path, *entries, pf::se_control::dacl_protected)); !applied) {
    return fail(applied.error().text());
  }
  return {};
}

// A new file of that name, never one that was there before, with its own protected list.
Result<pf::FileHandle> create_exclusive(const fs::path& path, unsigned mode) {
  int fd = pf::open_with_mode(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path.string() + ": " + errno_text());
  pf::FileHandle handle(fd);
  if (auto applied = apply_descriptor(path, false, mode); !applied) {
    discard_state_file(path, "a new file whose access list could not be set stays");
    return fail("open " + path.string() + ": " + applied.error().text);
  }
  return handle;
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text());
    done += static_cast<size_t>(n);
  }
  return {};
}

Status verify_entries(const pf::PathSecurity& security, const std::vector<Expected>& expected) {
  if (!(security.control & pf::se_control::dacl_protected)) return fail("DACL inherits entries from its parent");
  if (!security.dacl) return fail("DACL is missing, so everyone has access");
  std::set<std::string> seen;
  for (const auto& entry : *security.dacl) {
    if (entry.type != pf::ace_type::access_allowed) return fail("DACL holds an entry of type " + std::to_string(entry.type));
    bool known = false;
    for (const auto& e : expected) known = known || (e.sid == entry.sid && e.mask == entry.mask);
    if (!known) {
      char mask[16];
      std::snprintf(mask, sizeof(mask), "0x%x", entry.mask);
      return fail("DACL grants " + entry.sid + " access " + mask);
    }
    uint8_t inherit = pf::ace_flag::object_inherit | pf::ace_flag::container_inherit;
    if ((entry.flags & inherit) != inherit) return fail("DACL entry for " + entry.sid + " is not inherited by children");
    seen.insert(entry.sid);
  }
  if (seen.size() != expected.size()) return fail("DACL is missing an expected entry");
  return {};
}

enum class Trust { trusted, untrusted };

Result<Trust> protect_existing(const fs::path& path, bool target) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return Trust::untrusted;
    return fail("inspect " + path.string() + ": " + errno_text());
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Trust::untrusted;
  auto security = pf::query_path_security(path);
  if (!security) return fail("read security of " + path.string() + ": " + security.error().text());
  if (security->is_reparse_point) return Trust::untrusted;
  auto trusted = trusted_owner(security->owner_sid.value_or(""));
  if (!trusted) return fail(trusted.error());
  if (!*trusted) return Trust::untrusted;
  if (!target) return Trust::trusted;
  auto expected = expected_entries(directory_mode);
  if (!expected) return fail(expected.error());
  // A folder whose list let others in may hold what they put there (a profile, a key renamed over
  // the node's): a new list would not make that the daemon's, so the folder goes aside whole.
  if (verify_entries(*security, *expected)) return Trust::trusted;
  return Trust::untrusted;
}

Status move_aside(const fs::path& path) {
  auto suffix = random_hex(4);
  if (!suffix) return fail(suffix.error());
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  fs::path moved = path.string() + ".untrusted-" + stamp + "-" + *suffix;
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("move aside untrusted " + path.string() + ": " + errno_text());
  }
  log_warn("moved aside an untrusted directory", {{"path", path.string()}, {"moved_to", moved.string()}});
  return {};
}

// The makers of this process take turns, so none of its own staged folders is in use while one of
// them sweeps.
std::mutex& folder_makers() {
  static std::mutex makers;
  return makers;
}

// The name a folder is staged under beside its place: "<name>.new-<pid>+<start>.<n>".
std::string staged_prefix(const fs::path& folder) { return folder.filename().string() + ".new-"; }

// "state/" names the folder "state", beside which its staged name goes.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder;
}

fs::path parent_of(const fs::path& folder) { return folder.has_parent_path() ? folder.parent_path() : fs::path("."); }

// A maker killed before its rename leaves its staged folder for good once another maker has put the
// folder in place, as nothing makes that folder again: so each process sweeps beside every folder
// on the way to the state it keeps the first time it takes that way (a daemon at its start, each
// command of the program), not only when it makes one. Remembered per process id: a forked child
// is a process of its own and sweeps again. Folders on the way may sit in a shared folder (sticky,
// every account makes names in it): only what this account owns there is its makers', so another
// account's names are neither removed nor judged.
void sweep_staged_beside_once(const std::vector<fs::path>& chain) {
  static std::set<std::string> swept;
  static pf::ThisProcessKey swept_by{};
  std::lock_guard turn(folder_makers());
  if (const pf::ThisProcessKey self = pf::this_process_key(); swept_by != self) {
    swept.clear();
    swept_by = self;
  }
  for (const auto& path : chain) {
    const fs::path folder = folder_of(path);
    if (swept.insert(folder.string()).second)
      pf::remove_abandoned_temporaries(parent_of(folder), staged_prefix(folder), "", pf::OwnTemporaries::removed,
                                       pf::TemporaryOwners::this_account);
  }
}

// A new folder is made under a name of its own beside `path`, given its protected list, and only
// then renamed in: a second process of the daemon (an enrolment beside another) never finds it
// before its list is on it, where it took it for a folder others may have written and moved it
// aside from under the first. Answers whether it is in place; false when a folder of that name
// came first.
// The name holds the maker's process id and start ("<name>.new-<pid>+<start>.<n>"): one a maker killed before its
// rename left is swept by the next maker of that folder, and by each process that next takes the
// way through it, once its maker is gone.
Result<bool> make_directory(const fs::path& path) {
  std::lock_guard turn(folder_makers());
  const fs::path folder = folder_of(path);
  const std::string prefix = staged_prefix(folder);
  const fs::path parent = parent_of(folder);
  pf::remove_abandoned_temporaries(parent, prefix, "", pf::OwnTemporaries::removed, pf::TemporaryOwners::this_account);
  uint32_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) return fail("the random source failed");
  const fs::path fresh = parent / (prefix + pf::temporary_writer_tag() + "." + std::to_string(n));
  if (::mkdir(fresh.c_str(), 0700) != 0) return fail("mkdir " + path.string() + ": " + errno_text());
  if (auto applied = apply_descriptor(fresh, true, directory_mode); !applied) {
    ::rmdir(fresh.c_str());
    return fail("mkdir " + path.string() + ": " + applied.error().text);
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int cause = errno;
  ::rmdir(fresh.c_str());
  if (cause != EEXIST) {
    errno = cause;
    return fail("mkdir " + path.string() + ": " + errno_text());
  }
  return false;
}

Status secure_directory(const fs::path& path, bool target) {
  for (int attempt = 0; attempt < directory_attempts; ++attempt) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail("inspect " + path.string() + ": " + errno_text());
      auto made = make_directory(path);
      if (!made) return fail(made.error());
      if (*made) return {};
    }
    auto trust = protect_existing(path, target);
    if (!trust) return fail(trust.error());
    if (*trust == Trust::trusted) return {};
    if (auto moved = move_aside(path); !moved) return moved;
  }
  return fail("could not create a trusted directory at " + path.string());
}

bool below(const fs::path& path, const fs::path& root) {
  auto relative = path.lexically_relative(root);
  if (relative.empty()) return false;
  auto first = relative.begin();
  return first == relative.end() || *first != "..";
}

Result<std::vector<fs::path>> directory_chain(const fs::path& path) {
  fs::path root = trusted_root().lexically_normal();
  if (path == root || below(path, root)) {
    std::vector<fs::path> chain = {root};
    fs::path current = root;
    for (const auto& part : path.lexically_relative(root)) {
      if (part == ".") continue;
      current /= part;
      chain.push_back(current);
    }
    return chain;
  }
  fs::path parent = path.parent_path();
  // The folders above are made with their mode whatever the umask: under an open one they would be
  // every account's, and refused below.
  if (auto made = pf::create_folders_with_mode(parent, 0755))
    return fail("mkdir " + parent.string() + ": " + made.message());
  // A folder outside the trusted root sits below folders that someone else might own, or write
  // into without the sticky bit, and so swap the folder or one above it. The way is judged as every
  // lock's is, by the platform's one walk: every folder up to the file system's root, every link on
  // it and the folders its links lead through; such a folder is refused rather than trusted.
  auto judged = pf::judge_folder_chain(parent, pf::current_account_uid());
  if (!judged) {
    const pf::RefusedFolder& refused = judged.error();
    switch (refused.why) {
      case pf::RefusedFolder::Why::another_accounts:
        return fail("state directory parent " + refused.entry.string() + " is owned by another account");
      case pf::RefusedFolder::Why::others_may_change:
        return fail("state directory parent " + refused.entry.string() + " is writable by other accounts");
      case pf::RefusedFolder::Why::cannot_look:
        return fail("inspect " + refused.entry.string() + ": " + refused.error.text());
    }
  }
  return std::vector<fs::path>{path};
}

}  // namespace

fs::path trusted_root() { return pf::known_folder_location(pf::KnownFolder::ProgramData) / "Quelby"; }

void set_administrator_probe(std::function<Result<bool>()> probe) {
  auto& facts = admin_facts();
  std::lock_guard lock(facts.mutex);
  facts.probe = std::move(probe);
  facts.answer.reset();
}

Result<std::string> security_descriptor_sddl(bool folder, unsigned mode) {
  auto expected = expected_entries(mode);
  if (!expected) return fail(expected.error());
  std::string sddl = "D:P";
  for (const auto& e : *expected) {
    char mask[16];
    std::snprintf(mask, sizeof(mask), "0x%x", e.mask);
    sddl += std::string("(A;") + (folder ? "OICI" : "") + ";" + mask + ";;;" + e.sid + ")";
  }
  return sddl;
}

Result<std::string> load_token(const fs::path& path, pf::Owners owners) {
  auto bytes = pf::read_file_capped(path, max_token_file_bytes, pf::Links::follow, owners);
  if (!bytes) return fail("read token: " + pf::failure_naming(bytes.error(), path));
  std::string_view text = *bytes;
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  std::string token = first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
  if (token.size() < min_token_bytes) return fail("token file does not contain a valid token");
  return token;
}

Status ensure_private_directory(const fs::path& directory) {
  std::error_code ec;
  fs::path absolute = fs::absolute(directory, ec).lexically_normal();
  if (ec) return fail(ec.message());
  if (absolute.has_filename() == false && absolute.has_parent_path()) absolute = absolute.parent_path();
  auto chain = directory_chain(absolute);
  if (!chain) return fail(chain.error());
  sweep_staged_beside_once(*chain);
  for (size_t i = 0; i < chain->size(); ++i) {
    if (auto secured = secure_directory((*chain)[i], i + 1 == chain->size()); !secured) return secured;
  }
  return {};
}

Status ensure_public_directory(const fs::path& directory) {
  if (auto r = ensure_private_directory(directory); !r) return fail(wrap("create public status directory", r.error()));
  return {};
}

Status write_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (auto r = ensure_private_directory(path.parent_path()); !r) return fail(wrap("create private directory", r.error()));
  auto file = create_exclusive(path, mode);
  if (!file) return fail(wrap("create " + path.string(), file.error()));
  auto undo = [&](const std::string& text) {
    discard_state_file(path, "a file whose exclusive write failed stays");
    return fail(text);
  };
  if (auto w = write_all(file->get(), bytes); !w) return undo("write " + path.string() + ": " + w.error().text);
  if (::fsync(file->get()) != 0) return undo("sync " + path.string() + ": " + errno_text());
  if (auto closed = file->close(); !closed) return undo("close " + path.string() + ": " + closed.error().text());
  const fs::path dir = path.parent_path();
  if (auto synced = pf::sync_folder(dir); !synced) return undo("sync " + dir.string() + ": " + os_text(synced.error()));
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  if (auto r = ensure_private_directory(dir); !r) return fail(wrap("create private directory", r.error()));
  fs::path temporary;
  std::optional<pf::FileHandle> file;
  for (int attempt = 0; attempt < temporary_name_attempts && !file; ++attempt) {
    // "<pid>+<start>-<decimal>", the form the platform's sweep reads a writer and its start from.
    uint64_t name = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&name), sizeof name) != 1)
      return fail("create temporary file: the random source failed");
    temporary = dir / (std::string(temporary_prefix) + pf::temporary_writer_tag() + "-" + std::to_string(name));
    auto created = create_exclusive(temporary, mode);
    if (created) {
      file = std::move(*created);
    } else if (errno != EEXIST) {
      return fail(wrap("create temporary file", created.error()));
    }
  }
  if (!file) return fail("create temporary file: no unused name");
  auto undo = [&](const std::string& text) {
    discard_state_file(temporary, "a temporary of a failed write stays");
    return fail(text);
  };
  if (auto w = write_all(file->get(), bytes); !w) return undo("write temporary file: " + w.error().text);
  if (::fsync(file->get()) != 0) return undo("sync temporary file: " + errno_text());
  if (auto closed = file->close(); !closed) return undo("close temporary file: " + closed.error().text());
  // Replacing swaps the name over to the new file: a link or file at the target is never written
  // through.
  if (auto refused = platform::refuse_special_file_at(path); !refused) return undo(refused.error().text());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return undo("replace " + path.string() + ": " + errno_text());
  // Until its folder is flushed the new name may not survive a power loss: as the platform's
  // writer, a folder that cannot be flushed fails the write.
  if (auto synced = pf::sync_folder(dir); !synced) return fail("sync " + dir.string() + ": " + os_text(synced.error()));
  return {};
}

Status remove_state_file(const fs::path& path) {
  if (auto removed = pf::remove_own_file(path); !removed) return fail("remove " + path.string() + ": " + os_text(removed.error()));
  return {};
}

void discard_state_file(const fs::path& path, std::string_view what) {
  if (auto removed = remove_state_file(path); !removed)
    log_warn(what, {{"file", path.string()}, {"error", removed.error().text}});
}

void remove_abandoned_temporaries(const fs::path& dir) {
  // The platform's one sweep, keeping this process's own: its other threads write theirs meanwhile.
  pf::remove_abandoned_temporaries(dir, temporary_prefix, "", pf::OwnTemporaries::kept, pf::TemporaryOwners::this_account);
}

}  // namespace quelby::sorvaned

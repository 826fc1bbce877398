#include "platform/proc_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/proc_files.hpp"

namespace quelby::platform {

namespace {

// The limit a test holds for every fixed-bound look, in ticks of the steady clock; 0 while none is.
std::atomic<std::chrono::steady_clock::rep>& held_look_limit() {
  static std::atomic<std::chrono::steady_clock::rep> held{0};
  return held;
}

}  // namespace

std::chrono::steady_clock::duration look_limit(std::chrono::steady_clock::duration fixed) {
  const auto held = held_look_limit().load();
  return held == 0 ? fixed : std::chrono::steady_clock::duration(held);
}

ProcLookDeadline proc_look_deadline() { return std::chrono::steady_clock::now() + look_limit(proc_look_limit); }

// The longest limit held: a deadline of now and this much more is one the clock can still say,
// where the sum with a limit near the clock's own end would wrap to a time long past.
constexpr std::chrono::steady_clock::duration longest_held_look_limit = std::chrono::hours(24 * 365);

std::optional<std::chrono::steady_clock::duration> hold_look_limit_for_testing(
    std::optional<std::chrono::steady_clock::duration> limit) {
  const auto held = limit ? std::clamp(limit->count(), std::chrono::steady_clock::rep{1}, longest_held_look_limit.count()) : 0;
  const auto earlier = held_look_limit().exchange(held);
  if (earlier == 0) return std::nullopt;
  return std::chrono::steady_clock::duration(earlier);
}

ProcTableText read_proc_table(const char* path, ProcLookDeadline deadline, std::size_t cap) {
  ProcTableText table;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // One byte past the cap is asked for, so that a table of exactly the cap reads whole.
    const std::size_t want = std::min(chunk, cap + 1 - table.text.size());
    const std::size_t at = table.text.size();
    table.text.resize(at + want);
    const ssize_t got = ::read(fd, table.text.data() + at, want);
    table.text.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      table.whole = true;
      break;
    }
    if (table.text.size() > cap) {
      table.text.resize(cap);
      break;
    }
  }
  ::close(fd);
  return table;
}

void for_each_table_line(const ProcTableText& table, const std::function<void(std::string_view)>& visit) {
  std::string_view rest = table.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      if (table.whole) visit(rest);
      return;
    }
    visit(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
}

namespace {

// One descriptor as a pass over the folder saw it: its number and its link text.
struct SeenDescriptor {
  std::string number;
  std::string target;
  bool operator==(const SeenDescriptor&) const = default;
};

// How many descriptors the process holds as its kernel counts them, where it says (the size of the
// folder, from Linux 6.2); 0 where it does not. A count taken at one moment, as no listing is.
std::size_t open_descriptor_count(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// How one pass over a descriptor folder ended: `changed` when a descriptor it listed was gone by
// the time its link was read (the table changed under the pass); `gone` when the process ended.
enum class DescriptorPass { whole, stopped, cut_short, changed, gone };

// Lists the folder once, noting each descriptor and its link text in `seen`, and hands each link to
// `visit` when there is one (until it answers true).
DescriptorPass pass_over_descriptors(const char* folder_path, const std::function<bool(std::string_view)>* visit,
                                     ProcLookDeadline deadline, std::size_t cap, std::vector<SeenDescriptor>& seen) {
  seen.clear();
  DIR* folder = ::opendir(folder_path);
  if (folder == nullptr) return errno == ENOENT || errno == ESRCH ? DescriptorPass::gone : DescriptorPass::cut_short;
  const std::size_t open_before = open_descriptor_count(::dirfd(folder));
  DescriptorPass end = DescriptorPass::cut_short;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      // A process that ended while it was read leaves a folder that reads as failed: it holds nothing.
      if (errno == 0) end = DescriptorPass::whole;
      if (errno == ENOENT || errno == ESRCH) end = DescriptorPass::gone;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    if (seen.size() >= cap || std::chrono::steady_clock::now() >= deadline) break;
    char target[256];
    const ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target);
    if (length < 0) {
      // Listed and gone by its read: closed, or moved to another number the listing may have
      // passed already.
      end = errno == ENOENT ? DescriptorPass::changed : DescriptorPass::cut_short;
      break;
    }
    seen.push_back({entry->d_name, std::string(target, static_cast<std::size_t>(length))});
    if (visit != nullptr && (*visit)(seen.back().target)) {
      end = DescriptorPass::stopped;
      break;
    }
  }
  // A descriptor that moved past the listing is open all along: the table held it before and after,
  // and a listing of fewer than it held at both moments missed one (or listed one in the making).
  if (end == DescriptorPass::whole) {
    const std::size_t open_after = open_descriptor_count(::dirfd(folder));
    if (seen.size() < std::min(open_before, open_after)) end = DescriptorPass::changed;
  }
  ::closedir(folder);
  return end;
}

// How many times a walk over a table that changed under it is begun again before it is not known.
constexpr int descriptor_walk_tries = 3;

}  // namespace

DescriptorWalk walk_process_descriptors(pid_t shown, const std::function<bool(std::string_view)>& visit,
                                        ProcLookDeadline deadline, std::size_t cap) {
  const ProcPath folder_path = proc_path(shown, "fd");
  if (!folder_path.fits || shown <= 0) return DescriptorWalk::cut_short;
  // A listing of the folder is no snapshot: the process may move a descriptor from a number the
  // listing has not reached to one it has passed (a copy at another number, the old one closed), so
  // a single pass can miss a descriptor that was open all along. What the visitor found is found;
  // "none of them" holds only when a second pass saw the very same numbers and links, or the
  // process ended. A table that keeps changing is not known.
  std::vector<SeenDescriptor> first;
  std::vector<SeenDescriptor> again;
  for (int tries = 0; tries < descriptor_walk_tries; ++tries) {
    switch (pass_over_descriptors(folder_path.text, &visit, deadline, cap, first)) {
      case DescriptorPass::stopped: return DescriptorWalk::stopped;
      case DescriptorPass::cut_short: return DescriptorWalk::cut_short;
      case DescriptorPass::gone: return DescriptorWalk::whole;
      case DescriptorPass::changed: continue;
      case DescriptorPass::whole: break;
    }
    switch (pass_over_descriptors(folder_path.text, nullptr, deadline, cap, again)) {
      case DescriptorPass::cut_short: return DescriptorWalk::cut_short;
      case DescriptorPass::gone: return DescriptorWalk::whole;
      case DescriptorPass::changed:
      case DescriptorPass::stopped: continue;
      case DescriptorPass::whole: break;
    }
    if (first == again) return DescriptorWalk::whole;
  }
  return DescriptorWalk::cut_short;
}

}  // namespace quelby::platform

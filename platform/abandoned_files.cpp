#include "platform/abandoned_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/tree_removal.hpp"

namespace quelby::platform {
namespace {

// Far beyond any process id; a longer run of digits is not one.
constexpr std::size_t max_pid_digits = 10;
// Clock ticks after the computer's start fit in a 64-bit count of up to 19 digits.
constexpr std::size_t max_tick_digits = 19;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using NamedWriter = TemporaryWriter;

std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > max_tick_digits) return std::nullopt;
  return std::stoull(std::string(digits));
}

std::optional<NamedWriter> named_writer(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto separator = middle.find_first_of(".-");
  if (separator != std::string_view::npos && !all_digits(middle.substr(separator + 1))) return std::nullopt;
  return temporary_writer_of_tag(middle.substr(0, separator));
}

}  // namespace

std::optional<TemporaryWriter> temporary_writer_of_tag(std::string_view tag) {
  TemporaryWriter named;
  if (const auto plus = tag.find('+'); plus != std::string_view::npos) {
    std::string_view start = tag.substr(plus + 1);
    if (const auto second = start.find('+'); second != std::string_view::npos) {
      named.pid_namespace = digits_value(start.substr(second + 1));
      if (!named.pid_namespace) return std::nullopt;
      start = start.substr(0, second);
    }
    named.start_ticks = digits_value(start);
    if (!named.start_ticks) return std::nullopt;
    tag = tag.substr(0, plus);
  }
  if (!all_digits(tag) || tag.size() > max_pid_digits) return std::nullopt;
  const unsigned long long value = std::stoull(std::string(tag));
  if (value == 0 || value > 0x7fffffffULL) return std::nullopt;
  named.pid = static_cast<pid_t>(value);
  return named;
}

namespace {

// The inode number of the machine's first PID namespace, fixed by the kernel.
constexpr std::uint64_t first_pid_namespace = 0xEFFFFFFCu;

// This process as the process table (/proc) names it: its id there, and the PID namespace whose
// ids the table gives (none for the machine's first, 0 when it cannot be told). A table mounted
// for an outer namespace gives this process its id there, not getpid()'s.
struct TableView {
  pid_t pid = 0;
  std::optional<std::uint64_t> pid_namespace;
};

// The inode number of this process's own PID namespace.
std::optional<std::uint64_t> own_namespace_inode() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<TableView> read_table_view() {
  // The ids of this process from the table's namespace down to its own.
  std::ifstream status("/proc/self/status");
  std::string line;
  std::vector<std::string> ids;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    for (std::string id; fields >> id;) ids.push_back(id);
    break;
  }
  if (ids.empty() || !all_digits(ids.front()) || ids.front().size() > max_pid_digits) return std::nullopt;
  TableView view;
  view.pid = static_cast<pid_t>(std::stoll(ids.front()));
  // A table of this process's own namespace shows it one id. One of an outer namespace shows it more,
  // and that namespace cannot be named from inside (the kernel refuses the way up): it is taken for
  // the machine's first, as where a sandbox left the machine's table in place.
  if (ids.size() > 1) return view;
  const auto inode = own_namespace_inode();
  if (!inode) {
    view.pid_namespace = 0;
  } else if (*inode != first_pid_namespace) {
    view.pid_namespace = *inode;
  }
  return view;
}

// Read once a process (and again in a forked child, which has an id of its own). No lock, so that a
// child forked while another thread reads it never waits on one.
std::optional<TableView> table_view() {
  thread_local pid_t read_by = 0;
  thread_local std::optional<TableView> view;
  const pid_t self = current_process_id();
  if (read_by != self) {
    view = read_table_view();
    read_by = self;
  }
  return view;
}

}  // namespace

std::string temporary_writer_tag() {
  // Read once a thread: a durable write names a temporary at every write. No lock, so that a child
  // forked while another thread reads it never waits on one; a child has an id of its own and
  // reads its own.
  thread_local pid_t tagged = 0;
  thread_local std::string tag;
  const pid_t self = current_process_id();
  if (tagged == self) return tag;
  const auto view = table_view();
  const pid_t seen = view ? view->pid : self;
  const auto start = process_start_ticks(seen);
  // Without its start (no /proc) the bare id, asked again at the next write.
  if (!start) return std::to_string(self);
  tag = std::to_string(seen) + "+" + std::to_string(*start);
  if (view && view->pid_namespace) tag += "+" + std::to_string(*view->pid_namespace);
  tagged = self;
  return tag;
}

bool is_this_accounts_entry(const std::filesystem::path& entry) {
  struct stat st {};
  // What this process makes is its effective uid's, or handed to the account it acts for.
  return ::lstat(entry.c_str(), &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == current_account_uid());
}

bool temporary_writer_runs(pid_t writer, std::optional<std::uint64_t> start_ticks) {
  return temporary_writer_runs(TemporaryWriter{writer, start_ticks, std::nullopt});
}

bool temporary_writer_runs(const TemporaryWriter& named) {
  // Its id names another process (or none) in this process's table when it is of another
  // namespace's, or of one that could not be told: nothing here says it is gone.
  const auto view = table_view();
  const std::optional<std::uint64_t> here = view ? view->pid_namespace : std::nullopt;
  if (named.pid_namespace != here || here == std::uint64_t{0}) return true;
  const pid_t writer = named.pid;
  const auto start_ticks = named.start_ticks;
  if (!process_alive(writer)) return false;
  // A name without the writer's start (an earlier version's) keeps its temporary while any process
  // holds the id: it may be the writer. Its start in clock ticks after the computer's start, which
  // no step of the wall clock moves, tells the writer from a later process that took its id; a
  // start that cannot be read keeps the temporary.
  if (!start_ticks) return true;
  const auto now_there = process_start_ticks(writer);
  return !now_there || *now_there == *start_ticks;
}

std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix) {
  auto named = named_writer(name, prefix, suffix);
  if (!named) return std::nullopt;
  return named->pid;
}

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix, OwnTemporaries own, TemporaryOwners owners) {
  std::size_t removed = 0;
  // This process as its own tags name it.
  const auto self = temporary_writer_of_tag(temporary_writer_tag());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto writer = named_writer(it->path().filename().native(), prefix, suffix);
    if (!writer) continue;
    // Gone meanwhile, or another account's: nothing of this account's to sweep.
    if (owners == TemporaryOwners::this_account && !is_this_accounts_entry(it->path())) continue;
    if (self && writer->pid == self->pid && writer->pid_namespace == self->pid_namespace) {
      if (own == OwnTemporaries::kept) continue;
    } else if (temporary_writer_runs(*writer)) {
      continue;
    }
    // Through the one tree walk: a temporary holding a mount loses nothing mounted, and one that
    // cannot go whole now is not counted and is met again by the next sweep.
    if (remove_tree(it->path()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quelby::platform

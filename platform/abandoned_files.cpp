#include "platform/abandoned_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

std::string temporary_writer_tag_of(const TemporaryWriter& writer) {
  std::string tag = std::to_string(writer.pid);
  if (!writer.start_ticks) return tag;
  tag += "+" + std::to_string(*writer.start_ticks);
  if (writer.pid_namespace) tag += "+" + std::to_string(*writer.pid_namespace);
  return tag;
}

namespace {
// What a writer that cannot read /proc names itself by: no start and no table can be told.
constexpr std::uint64_t unknown_start = 0;
constexpr std::uint64_t unknown_table = 0;
}  // namespace

std::string temporary_writer_tag() {
  // Without /proc neither its start nor its table can be told: a bare id is read as one of the
  // machine's table (every earlier version's is), which in a PID namespace of its own names another
  // process or none there, and a sweeper of that table would take this live writer for gone. Its
  // tag then names the namespace no reader takes for its own (0), so its temporaries are kept,
  // never removed; asked again at the next write.
  const auto self = this_process_as_proc_shows_it();
  if (!self) return temporary_writer_tag_of({current_process_id(), unknown_start, unknown_table});
  return temporary_writer_tag_of({self->pid, self->start_ticks, self->pid_namespace});
}

bool temporary_writer_is_this_process(const TemporaryWriter& writer) {
  const auto self = this_process_as_proc_shows_it();
  // Without /proc this process's bare id is its own namespace's, which is the machine's or another:
  // the same bare id another namespace's process wrote (every namespace's first is 1) is no more
  // this process's than it is that one's, so none is taken for its own.
  if (!self) return false;
  return writer.pid == self->pid && writer.pid_namespace == self->pid_namespace;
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
  // Without /proc (none mounted, an empty one) no writer can be judged: which table this process's
  // ids are of cannot be told, and every look at a process says "no such entry".
  if (!this_process_as_proc_shows_it()) return true;
  // Its id names another process (or none) in this process's table when it is of another
  // namespace's, or of one that could not be told: nothing here says it is gone.
  if (!named_in_this_table(named.pid_namespace)) return true;
  const pid_t writer = named.pid;
  const auto start_ticks = named.start_ticks;
  if (!process_alive(writer)) return false;
  // A name without the writer's start (an earlier version's) keeps its temporary while any process
  // holds the id: it may be the writer. Its start in clock ticks after the computer's start, which
  // no step of the wall clock moves, tells the writer from a later process that took its id; a
  // start that cannot be read keeps the temporary.
  if (!start_ticks) return true;
  const auto now_there = process_start_ticks(writer);
  // One that ended between the two reads shows no start any more: gone, not "cannot be told".
  if (!now_there) return process_alive(writer);
  return *now_there == *start_ticks;
}

std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix) {
  auto named = named_writer(name, prefix, suffix);
  if (!named) return std::nullopt;
  return named->pid;
}

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix, OwnTemporaries own, TemporaryOwners owners) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto writer = named_writer(it->path().filename().native(), prefix, suffix);
    if (!writer) continue;
    // Gone meanwhile, or another account's: nothing of this account's to sweep.
    if (owners == TemporaryOwners::this_account && !is_this_accounts_entry(it->path())) continue;
    if (temporary_writer_is_this_process(*writer)) {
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

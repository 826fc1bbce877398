#include "platform/power_requests.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::platform {
namespace {

constexpr std::size_t record_limit = 64 * 1024;

// The holder a record's name "<tag>-<n>.json" says: the tag is its writer's
// (temporary_writer_tag_of: "<pid>+<ticks>", "+<namespace>" after it for a table of a PID namespace
// of its own, or "<pid>" alone where the start could not be read). Earlier versions named a holder
// "<pid>-<n>.json", or "<pid>+<namespace>-<n>.json": a name of one '+' is of either form, which its
// record tells (see names_the_record).
std::optional<TemporaryWriter> request_holder(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size() ||
      name.find_first_not_of("0123456789", dash + 1) != std::string_view::npos)
    return std::nullopt;
  return temporary_writer_of_tag(name.substr(0, dash));
}

// The namespace an earlier version's "<pid>+<namespace>" name gives, which reads as a tag of one '+'.
std::optional<std::uint64_t> earlier_named_namespace(const TemporaryWriter& named) {
  return named.pid_namespace ? std::nullopt : named.start_ticks;
}

// Whether the holder a name says may be of this process's table, in the form of this version or an
// earlier one: only then is its record worth opening.
bool may_be_of_this_table(const TemporaryWriter& named) {
  if (named_in_this_table(named.pid_namespace)) return true;
  const auto earlier = earlier_named_namespace(named);
  return earlier && named_in_this_table(earlier);
}

// Whether a record names the holder its name does: its writer's tag is the name's (this version),
// or its id and namespace are those of an earlier version's name. A bare "<pid>" names a holder of
// the machine's table in either form, by a record with or without its start (judged after).
bool names_the_record(const TemporaryWriter& named, const TemporaryWriter& recorded) {
  if (named.pid != recorded.pid) return false;
  if (!named.start_ticks) return !recorded.pid_namespace;
  if (named == recorded) return true;
  return recorded.pid_namespace && recorded.pid_namespace == earlier_named_namespace(named);
}

bool folder_trusted(int fd, const struct stat& facts) {
  if (!S_ISDIR(facts.st_mode)) return false;
  const uid_t owner = facts.st_uid;
  if (owner != 0 && owner != service_account_uid() && owner != ::geteuid()) return false;
  return only_trusted_may_write(fd, facts, ::geteuid()) || (facts.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::filesystem::path power_requests_dir() { return stand_in_state_dir() / "power_requests"; }

PowerRequest::PowerRequest(std::filesystem::path path, std::string reason)
    : path_(std::move(path)), reason_(std::move(reason)) {}

PowerRequest::~PowerRequest() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

bool PowerRequest::save() {
  // The start tells this process from a later one that got the same id: in clock ticks after the
  // computer's start, which no step of the wall clock moves; the creation time stays for the readers
  // of earlier versions.
  // This process as /proc shows it, which readers judge the record by (in a PID namespace whose
  // /proc was not mounted anew, getpid() names another process there).
  const auto self = this_process_as_proc_shows_it();
  const pid_t holder = self ? self->pid : current_process_id();
  nlohmann::json json = {{"pid", holder},
                         {"process_created", process_creation_filetime(holder).value_or(0)},
                         {"process_start_ticks", self ? self->start_ticks : 0},
                         {"reason", reason_},
                         {"display_required", display_},
                         {"system_required", system_}};
  if (self && self->pid_namespace) json["pid_namespace"] = *self->pid_namespace;
  // Its number tells it from a process that took its id within the tick of its start.
  if (self && self->identity) json["process_identity"] = *self->identity;
  return write_file_atomic(path_, json.dump()).has_value();
}

bool PowerRequest::set(PowerRequestType type) {
  (type == PowerRequestType::display_required ? display_ : system_) = true;
  return save();
}

bool PowerRequest::clear(PowerRequestType type) {
  (type == PowerRequestType::display_required ? display_ : system_) = false;
  return save();
}

std::unique_ptr<PowerRequest> power_create_request(const std::string& reason) {
  static std::atomic<std::uint64_t> next{0};
  if (create_folders_with_mode(power_requests_dir(), 0755)) return nullptr;
  // Named by the holder's tag, as every writer names itself to a reader of its table: as /proc shows
  // this process, its start, and its namespace where its table is of one of its own (the same id
  // names another process in another namespace).
  auto path = power_requests_dir() / (temporary_writer_tag() + "-" + std::to_string(next.fetch_add(1)) + ".json");
  std::unique_ptr<PowerRequest> request(new PowerRequest(std::move(path), reason));
  if (!request->save()) {
    return nullptr;
  }
  return request;
}

std::vector<HeldPowerRequest> list_power_requests() {
  std::vector<HeldPowerRequest> held;
  // The folder is read through one descriptor: a real folder (never a link) of root, the service
  // account or this process's account, which no other account may empty or fill unless it is
  // sticky (then each keeps to its own names). Any other folder holds nobody's requests.
  FileHandle folder(::open(power_requests_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return held;
  struct stat folder_facts {};
  if (::fstat(folder.get(), &folder_facts) != 0 || !folder_trusted(folder.get(), folder_facts)) return held;
  // Close-on-exec like the folder itself: a program another thread starts meanwhile takes no copy.
  const int listing_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return held;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return held;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (const dirent* item = ::readdir(listing)) {
    // The name says whose request it is ("<tag>-<n>.json"); the record is opened only when its file
    // is of the account that runs that process (or root's), so what another account left for
    // someone else's process is never read, and a record naming another process than its name
    // does is no request.
    const auto holder = request_holder(item->d_name);
    // A holder named in another namespace (or in one that could not be told) cannot be looked up in
    // this process's table, where its id names another process.
    if (!holder || !may_be_of_this_table(*holder)) continue;
    const pid_t named = holder->pid;
    if (!process_alive(named)) continue;
    const auto runs_as = process_account_uid(named);
    if (!runs_as) continue;
    FileHandle file(::openat(folder.get(), item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid() || !check_file_owner(file.get(), Owners::account_or_root(*runs_as))) continue;
    auto text = read_descriptor_capped(file.get(), record_limit);
    if (!text) continue;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) continue;
    HeldPowerRequest entry;
    std::uint64_t created = 0;
    std::optional<std::uint64_t> start_ticks;
    std::optional<std::uint64_t> pid_namespace;
    std::optional<std::uint64_t> number;
    try {
      entry.pid = json.value("pid", pid_t{0});
      entry.reason = json.value("reason", std::string());
      entry.display_required = json.value("display_required", false);
      entry.system_required = json.value("system_required", false);
      created = json.value("process_created", std::uint64_t{0});
      if (json.contains("process_start_ticks")) start_ticks = json.at("process_start_ticks").get<std::uint64_t>();
      if (json.contains("pid_namespace")) pid_namespace = json.at("pid_namespace").get<std::uint64_t>();
      if (json.contains("process_identity")) number = json.at("process_identity").get<std::uint64_t>();
    } catch (const nlohmann::json::exception&) {
      continue;  // a record of another shape is not a request
    }
    // A record that names another holder than its name does is no request; the namespace they
    // agree on is the one its id is of.
    if (!names_the_record(*holder, {entry.pid, start_ticks, pid_namespace}) || !named_in_this_table(pid_namespace))
      continue;
    // A record of an earlier version holds the creation time alone.
    if (start_ticks ? start_ticks != process_start_ticks(entry.pid) : created != process_creation_filetime(entry.pid).value_or(0))
      continue;
    if (held_number_says_another(entry.pid, number)) continue;
    if (!entry.display_required && !entry.system_required) continue;
    held.push_back(std::move(entry));
  }
  return held;
}

}  // namespace quelby::platform

#include "platform/environment.hpp"
#include "platform/service_manager.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/file_stems.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/machine_root.hpp"
#include "platform/message_receive.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/security.hpp"
#include "platform/socket_send.hpp"
#include "platform/unix_connect.hpp"
#include "platform/deadline.hpp"

#ifndef QUELBY_SERVICE_HOST_PATH
#define QUELBY_SERVICE_HOST_PATH "quelby-service-host"
#endif

namespace quelby::platform {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* control_fd_env = "QUELBY_SERVICE_CONTROL_FD";
constexpr const char* service_name_env = "QUELBY_SERVICE_NAME";
constexpr const char* service_host_env = "QUELBY_SERVICE_HOST";
// Only the service account and Administrators may read or change the table.
constexpr const char* table_dacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::size_t max_record_bytes = 1 << 20;
constexpr std::size_t max_message_bytes = 64 * 1024;
// Service names are held to the length Windows gives them, counted as Windows counts text (in
// UTF-16 units, utf16_length): what a name's bytes are makes no difference to what it may hold, and
// the files of its entry fit whatever they are (service_key).
constexpr std::size_t max_service_name = 256;
// How long a service has to answer a control, as Windows allows: the host's own waits for its
// service (a caller's wait for the host is its own, service_answer_wait by default).
constexpr auto control_answer_limit = 30s;
constexpr auto start_answer_limit = 30s;
static_assert(service_answer_wait == start_answer_limit + 5s && service_answer_wait == control_answer_limit + 5s);
// How many messages of its service a host reads past a wait's end before it turns to its other work
// (its clients, the service's exit): a burst of reports is taken whole, a stream without pause is not.
constexpr std::size_t drain_batch = 64;
// How long a connect to a service host's control socket waits while the host takes no one in.
constexpr auto control_connect_limit = 5s;
// A shutdown control (for services without pre-shutdown) gets what Windows gives it.
constexpr auto shutdown_wait = 20s;
constexpr auto poll_slice = 100ms;
constexpr auto table_check_interval = 1s;
// How long an end of a service host waits for its process to be gone once it agreed to go: it has
// its service's job to let go and its last files to write.
constexpr auto host_end_limit = 10s;

// The code a message-mode pipe gives a message longer than its reader's buffer.
constexpr uint32_t message_too_long_code = 234;
// The code of an answer that does not read as one (ERROR_INVALID_DATA).
constexpr uint32_t unreadable_answer_code = 13;

OsError service_os_error(uint32_t code) {
  static const std::pair<uint32_t, const char*> messages[] = {
      {message_too_long_code, "More data is available."},
      {unreadable_answer_code, "The data is invalid."},
      {service_error::invalid_service_control, "The requested control is not valid for this service."},
      {service_error::request_timeout, "The service did not respond to the start or control request in a timely fashion."},
      {service_error::already_running, "An instance of the service is already running."},
      {service_error::service_disabled, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {service_error::does_not_exist, "The specified service does not exist as an installed service."},
      {service_error::cannot_accept_ctrl, "The service cannot accept control messages at this time."},
      {service_error::not_active, "The service has not been started."},
      {service_error::failed_controller_connect, "The service process could not connect to the service controller."},
      {service_error::specific_error, "The service has returned a service-specific error code."},
      {service_error::process_aborted, "The process terminated unexpectedly."},
      {service_error::marked_for_delete, "The specified service has been marked for deletion."},
      {service_error::exists, "The specified service already exists."},
      {service_error::never_started, "No attempts to start the service have been made since the last boot."},
  };
  for (const auto& [known, text] : messages) {
    if (known == code) return OsError{code, text};
  }
  return os_error_from_code(code);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The longest of an entry's files is its status's temporary, "<key>.status.next-<writer tag>":
// the key gets what that leaves of a file name.
constexpr std::size_t longest_service_key = longest_file_name - std::string_view(".status.next-").size() - longest_writer_tag;

fs::path whole_key_config_path(const std::string& key);

// Service names are compared without regard to ASCII case, as Windows does; the file key is the
// lower-case form, shortened (with a backslash, which no name holds, before its digest) when it
// would make the entry's files' names too long. An entry an earlier build kept under the whole
// lower-case form of such a name is still found there. Names that could leave the table folder are
// refused.
OsResult<std::string> service_key(std::string_view name) {
  const auto length = utf16_length(name);
  if (name.empty() || !length || *length > max_service_name || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(os_error_from_code(service_error::invalid_service_name));
  }
  std::string whole = ascii_lower(name);
  if (whole.size() <= longest_service_key) return whole;
  if (whole.size() + std::string_view(".json").size() <= longest_file_name) {
    // An earlier entry that cannot be looked at may be there: taken for none, the service would be
    // answered missing, or made a second time under the stem beside it.
    const fs::path earlier = whole_key_config_path(whole);
    auto there = name_type(earlier);
    if (!there) {
      OsError error = there.error();
      error.message += " The service's entry " + earlier.string() + " could not be looked at.";
      return std::unexpected(std::move(error));
    }
    if (*there != fs::file_type::not_found) return whole;
  }
  return stem_that_fits(whole, longest_service_key, '\\');
}

// The key of every file of an entry but its record: the shortened key where an earlier build's
// record keeps the whole one (which leaves no room for the status's temporary, or for ".torn").
// No earlier build's host ran under such a key (its control socket's name could not be bound), so
// none left a status or lock under it.
std::string file_key(const std::string& key) { return stem_that_fits(key, longest_service_key, '\\'); }
fs::path whole_key_config_path(const std::string& key) { return service_table_dir() / (key + ".json"); }
// The entry's record: under its key, or, for a whole key an earlier build kept, there until it is
// written again, and under the shortened key from then on (the temporary of a write leaves no room
// under the whole one). A whole-key record that cannot be looked at is the one answered, for the
// caller's read to meet the failure.
fs::path config_path(const std::string& key) {
  const fs::path shortened = whole_key_config_path(file_key(key));
  if (file_key(key) == key) return shortened;
  struct stat st {};
  if (::lstat(shortened.c_str(), &st) == 0) return shortened;
  const fs::path whole = whole_key_config_path(key);
  return ::lstat(whole.c_str(), &st) == 0 || errno != ENOENT ? whole : shortened;
}
fs::path status_path(const std::string& key) { return service_table_dir() / (file_key(key) + ".status.json"); }
fs::path lock_path(const std::string& key) { return service_table_dir() / (file_key(key) + ".lock"); }
// Where a torn entry is kept aside: "<key>.json.torn" under the shortened key, whatever key the
// entry had.
fs::path torn_entry_copy_path(const std::string& key) { return torn_file_copy_path(config_path(file_key(key))); }
// A socket's name must fit a socket address with the way to its folder's descriptor before it
// ("/proc/self/fd/<fd>/<name>", 108 bytes with its end): a longer key is shortened for it alone.
constexpr std::size_t longest_control_key =
    108 - 1 - std::string_view("/proc/self/fd/").size() - 10 - 1 - std::string_view(".control").size();
static_assert(longest_control_key > shortened_stem_digest + 1);
fs::path control_path(const std::string& key) {
  return service_table_dir() / (stem_that_fits(file_key(key), longest_control_key, '\\') + ".control");
}
// Names the in-process lock that orders read-change-write of one entry (the file writer takes the
// entry file's own lock, so this must be another path).
fs::path entry_lock_path(const std::string& key) { return service_table_dir() / (file_key(key) + ".entry"); }

bool account_is_administrator() { return current_account_is_service() || current_account_uid() == 0; }

OsStatus ensure_table_dir() {
  (void)ensure_stand_in_state_dir();  // a failure shows in the folder's own creation below
  auto made = create_private_folder(service_table_dir());
  if (!made) return std::unexpected(made.error());
  if (*made) {
    if (auto applied = apply_protected_dacl(service_table_dir(), table_dacl); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return {};
}

// ---- records ----

json failure_actions_to_json(const FailureActions& actions) {
  json list = json::array();
  for (const auto& action : actions.actions) {
    list.push_back({{"type", static_cast<uint32_t>(action.type)}, {"delay_ms", action.delay.count()}});
  }
  return {{"reset_period_s", actions.reset_period.count()},
          {"reboot_message", actions.reboot_message},
          {"command", actions.command},
          {"actions", list}};
}

FailureActions failure_actions_from_json(const json& value) {
  FailureActions actions;
  actions.reset_period = std::chrono::seconds(value.value("reset_period_s", int64_t{0}));
  actions.reboot_message = value.value("reboot_message", std::string());
  actions.command = value.value("command", std::string());
  for (const auto& item : value.value("actions", json::array())) {
    actions.actions.push_back({static_cast<FailureActionType>(item.value("type", uint32_t{0})),
                               std::chrono::milliseconds(item.value("delay_ms", int64_t{0}))});
  }
  return actions;
}

struct TableEntry {
  ServiceConfig config;
  bool delete_pending = false;
  // Drawn when the service is made, and kept by every change: it tells this service from one
  // made under its name after it was deleted. Empty in a record of an older build.
  std::string made_as;
};

json entry_to_json(const TableEntry& entry) {
  const auto& c = entry.config;
  return {{"name", c.name},
          {"display_name", c.display_name},
          {"service_type", c.service_type},
          {"start_type", c.start_type},
          {"error_control", c.error_control},
          {"command_line", c.command_line},
          {"dependencies", c.dependencies},
          {"account", c.account},
          {"description", c.description},
          {"failure_actions", failure_actions_to_json(c.failure_actions)},
          {"failure_actions_on_non_crash_failures", c.failure_actions_on_non_crash_failures},
          {"preshutdown_timeout_ms", c.preshutdown_timeout.count()},
          {"delete_pending", entry.delete_pending},
          {"made_as", entry.made_as}};
}

TableEntry entry_from_json(const json& value) {
  TableEntry entry;
  auto& c = entry.config;
  c.name = value.at("name").get<std::string>();
  c.display_name = value.value("display_name", std::string());
  c.service_type = value.value("service_type", service_type::win32_own_process);
  c.start_type = value.value("start_type", service_start::demand_start);
  c.error_control = value.value("error_control", service_error_control::normal);
  c.command_line = value.value("command_line", std::string());
  c.dependencies = value.value("dependencies", std::vector<std::string>());
  c.account = value.value("account", std::string());
  c.description = value.value("description", std::string());
  c.failure_actions = failure_actions_from_json(value.value("failure_actions", json::object()));
  c.failure_actions_on_non_crash_failures = value.value("failure_actions_on_non_crash_failures", false);
  c.preshutdown_timeout = std::chrono::milliseconds(value.value("preshutdown_timeout_ms", int64_t{180000}));
  entry.delete_pending = value.value("delete_pending", false);
  entry.made_as = value.value("made_as", std::string());
  return entry;
}

// A record that is there and reads but holds none (cut short by a crash, emptied by a lost write,
// written by another build) is no "no service": it still stands for the service's command and
// account. It is refused naming it, code 87, and nothing is written over it; only a deletion,
// which is what was asked, moves it aside.
OsError torn_record(const fs::path& path) {
  return OsError{win_error::invalid_parameter,
                 "The file " + path.string() + " does not read as a service's record, so it is left as it is."};
}

bool is_torn_record(const OsError& error) { return error.code == win_error::invalid_parameter; }

// `judged`, when given, learns which file was read, for a delete that keeps a torn one aside.
OsResult<json> read_json_file(const fs::path& path, JudgedFile* judged = nullptr) {
  JudgedFile read_from;
  auto bytes = read_file_capped(path, max_record_bytes, Links::refuse, Owners::anyone, read_from);
  if (judged) *judged = read_from;
  if (!bytes) return std::unexpected(bytes.error());
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(torn_record(path));
  return value;
}

OsResult<TableEntry> read_entry(const std::string& key, JudgedFile* judged = nullptr, fs::path* read_at = nullptr) {
  const fs::path path = config_path(key);
  if (read_at) *read_at = path;
  auto value = read_json_file(path, judged);
  if (!value) {
    if (value.error().code == win_error::file_not_found) {
      return std::unexpected(service_os_error(service_error::does_not_exist));
    }
    return std::unexpected(value.error());
  }
  try {
    return entry_from_json(*value);
  } catch (const json::exception&) {
    return std::unexpected(torn_record(path));
  }
}

// The status file beside an entry as it was before the entry was read: what a removal of the
// service's files may take (that very file). A status written since is a later host's, of a service
// another process deleted, made again and started meanwhile, and stays. `unknown`: why the name
// could not be looked at; nothing is removed then, and the removal answers that cause.
struct SeenStatus {
  std::optional<JudgedFile> file;
  std::optional<OsError> unknown;
};

SeenStatus seen_status(const std::string& key) {
  SeenStatus seen;
  auto file = judged_file_at(status_path(key));
  if (file) {
    seen.file = *file;
  } else if (file.error().code != win_error::file_not_found && file.error().code != win_error::path_not_found) {
    seen.unknown = file.error();
  }
  return seen;
}

// An entry as read: what it holds, the very record it came from and the name it was read at, and
// the status beside it as it was just before (seen_status).
struct ReadEntry {
  TableEntry entry;
  JudgedFile judged;
  fs::path path;
  SeenStatus status;
};

OsResult<ReadEntry> read_entry_judged(const std::string& key) {
  ReadEntry read;
  read.status = seen_status(key);
  auto entry = read_entry(key, &read.judged, &read.path);
  if (!entry) return std::unexpected(entry.error());
  read.entry = std::move(*entry);
  return read;
}

// The answer to a change of an entry another process saved again, or removed, since it was read:
// nothing of what stands now was written over or removed.
OsError entry_changed_meanwhile(const OsError& cause, const fs::path& path) {
  OsError error = cause;
  error.message += " The service's entry " + path.string() +
                   " was changed by another process since it was read, so what it holds now was kept.";
  return error;
}

// Whether a change of the very record `read` that failed (`failed`) lost to another process: an
// entry now read from another record than the one read (saved again, the service made anew, or one
// landed under the shortened key), judged for the record's own name as every store's change is
// (platform lost_to_another_process), since a disk that refuses a name held open answers as such a
// loss does. Anything else is the failure itself, with its own cause ("There is not enough space on
// the disk.").
bool lost_to_another_process(const OsError& failed, const std::string& key, const ReadEntry& read, EmptyName empty) {
  if (failed.code != win_error::sharing_violation) return false;
  if (config_path(key) != read.path) return true;
  return platform::lost_to_another_process(failed, read.path, read.judged, empty);
}

// The answer to a failed change of the record read: another process's change as such, else the failure.
OsError entry_change_failure(const OsError& failed, const std::string& key, const ReadEntry& read, EmptyName empty) {
  if (!lost_to_another_process(failed, key, read, empty)) return failed;
  return entry_changed_meanwhile(failed, read.path);
}

// A new entry, written under the shortened key where no record is: a service another process
// created under the name meanwhile keeps its record, and the creation is answered as one of a
// service that exists. An earlier build's whole-key record then goes, and a failure to remove it is
// answered (it would be read again as the entry once this one goes).
// An entry's bytes as its record holds them, refused where they pass what the entry's reader
// takes: written, such a record would read as too large, and the service could no longer be
// queried, changed or deleted through its entry.
OsResult<std::string> entry_bytes(const std::string& key, const TableEntry& entry) {
  std::string bytes = entry_to_json(entry).dump(2) + "\n";
  if (bytes.size() <= max_record_bytes) return bytes;
  OsError error = file_too_large_error();
  error.message += " The service " + key + "'s entry would hold " + std::to_string(bytes.size()) + " bytes, past the " +
                   std::to_string(max_record_bytes) + " its reader takes, so the entry was kept as it was.";
  return std::unexpected(error);
}

OsStatus write_new_entry(const std::string& key, const TableEntry& entry) {
  const auto bytes = entry_bytes(key, entry);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = write_file_where_none(whole_key_config_path(file_key(key)), *bytes); !written) {
    if (written.error().code == win_error::already_exists) return std::unexpected(service_os_error(service_error::exists));
    return written;
  }
  if (file_key(key) != key) return remove_own_file(whole_key_config_path(key));
  return {};
}

// An entry written in place of the very record `read` came from: a record another process saved
// or removed at the name since (a deletion and a creation of the service anew, a change of its
// configuration) is never written over or brought back. A failure is answered as it came, for the
// caller to judge (lost_to_another_process) whether to read the entry again. An earlier build's
// whole-key record moves to the shortened key only where no record landed since (none lands at the
// whole key any more; one that did is what the entry is read from now).
OsStatus write_entry_over_read(const std::string& key, const TableEntry& entry, const ReadEntry& read) {
  const fs::path shortened = whole_key_config_path(file_key(key));
  const auto bytes = entry_bytes(key, entry);
  if (!bytes) return std::unexpected(bytes.error());
  if (read.path == shortened) return replace_read_file(shortened, read.judged, *bytes);
  if (auto written = write_file_where_none(shortened, *bytes); !written) {
    if (written.error().code != win_error::already_exists) return written;
    return std::unexpected(os_error_from_code(win_error::sharing_violation));
  }
  return remove_own_file(read.path);
}

json status_to_json(const ServiceStatus& s) {
  return {{"service_type", s.service_type},
          {"current_state", static_cast<uint32_t>(s.current_state)},
          {"controls_accepted", s.controls_accepted},
          {"win32_exit_code", s.win32_exit_code},
          {"service_specific_exit_code", s.service_specific_exit_code},
          {"check_point", s.check_point},
          {"wait_hint_ms", s.wait_hint_ms},
          {"process_id", s.process_id}};
}

// A number of a message from another process (a host's answer, a service's report, a caller's
// request); none when it is missing or no unsigned number of 32 bits. Such messages are read through
// here, never with json::value, which throws at a member of another type.
std::optional<uint32_t> unsigned_field(const json& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  const auto found = message.find(key);
  if (found == message.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto number = found->get<std::uint64_t>();
  if (number > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(number);
}

// A status as a host or a service wrote it; none when it is no object or a member is of another
// type than a status gives it.
std::optional<ServiceStatus> status_from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  try {
    ServiceStatus s;
  s.service_type = v.value("service_type", service_type::win32_own_process);
  uint32_t state = v.value("current_state", uint32_t{1});
  s.current_state = (state >= 1 && state <= 7) ? static_cast<ServiceState>(state) : ServiceState::stopped;
  s.controls_accepted = v.value("controls_accepted", uint32_t{0});
  s.win32_exit_code = v.value("win32_exit_code", uint32_t{0});
  s.service_specific_exit_code = v.value("service_specific_exit_code", uint32_t{0});
  s.check_point = v.value("check_point", uint32_t{0});
  s.wait_hint_ms = v.value("wait_hint_ms", uint32_t{0});
  s.process_id = v.value("process_id", pid_t{0});
  return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// ---- sockets ----

// How long one message may wait for room at its reader. A message takes a few hundred bytes of a
// fresh buffer, so only a reader that stopped reading (a client that sends and never reads its
// answers, a service that left its channel) makes it wait; it holds no host or caller longer.
constexpr auto message_send_limit = 5s;

OsStatus send_message(int fd, const json& message, std::chrono::milliseconds limit = message_send_limit) {
  const std::string bytes = message.dump();
  if (const int err = send_all_within(fd, bytes, platform::deadline_after(limit)); err != 0)
    return std::unexpected(os_error_from_errno(err));
  return {};
}

OsError message_too_long() { return service_os_error(message_too_long_code); }

// One message, or none when the time-out passes (one deadline, however many signals come); an
// ended peer gives broken_pipe (109), a message longer than max_message_bytes message_too_long,
// a malformed one (an empty one among them) an empty object.
OsResult<std::optional<json>> receive_message(int fd, std::chrono::milliseconds timeout) {
  std::string buffer(max_message_bytes, '\0');
  std::size_t length = 0;
  const int err = receive_message_within(fd, buffer, platform::deadline_after(timeout), length);
  if (err == ETIMEDOUT) return std::optional<json>();
  if (err == EMSGSIZE) return std::unexpected(message_too_long());
  if (err == ECONNRESET) return std::unexpected(os_error_from_code(win_error::broken_pipe));
  if (err != 0) return std::unexpected(os_error_from_errno(err));
  // An empty message is a malformed one, passed over as any other; the line stays.
  buffer.resize(length);
  json value = json::parse(buffer, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::optional<json>(json::object());
  return std::optional<json>(std::move(value));
}

// A connection to the control socket of a service's host. A host whose backlog stays full (one
// that accepts nothing) is answered as none after control_connect_limit, as a refused connect is.
OsResult<FileHandle> connect_control(const std::string& key) {
  FileHandle socket_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return std::unexpected(last_os_error());
  int err = 0;
  // A deep machine root reaches the socket through its folder's descriptor.
  auto connected = with_socket_address(control_path(key), [&](const sockaddr* address, socklen_t length) {
    err = connect_unix_within(socket_fd.get(), address, length, control_connect_limit);
    return err == 0 ? 0 : -1;
  });
  if (!connected) return std::unexpected(err != 0 ? os_error_from_errno(err) : connected.error());
  return socket_fd;
}

// Whether the process serving a control socket connection runs the service host program: the one
// that listens there, as the kernel tells, held while its program is read (the kernel's id for it is
// this namespace's, which under an outer namespace's /proc, as in a container without a /proc of its
// own, names another process there). Where the caller may not look at that process (another
// account's), its account is what can be told: root's or the service account's, the accounts that
// alone may make names in the table's folder. Under such a /proc with no pidfd of it to be had, the
// process is the one the kernel names that holds the socket listening at the control socket of
// service `key` (the one socket a connect there reaches): a host holds its own listener, and no
// process that took the kernel's id for it meanwhile holds it. Where no such process is found, an
// account says nothing of which program it runs (any process of root's may listen at the name):
// none is taken, and `unknowable` says so.
bool served_by_service_host(int connection, const std::string& key, bool* unknowable = nullptr) {
  if (unknowable != nullptr) *unknowable = false;
  ucred server{};
  socklen_t length = sizeof server;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) return false;
  const auto may_make_names = [&] { return server.uid == 0 || server.uid == service_account_uid(); };
  const ProcTableView view = proc_table_view();
  // The table of listening sockets is read only where no pidfd holds the host.
  const ino_t listener = view.depth > 1 && !kernel_gives_pidfds() ? sole_listener_at(control_path(key)).value_or(0) : 0;
  const auto held = HeldProcess::of_peer(connection, view, unknowable, listener);
  if (!held) return false;
  std::error_code ec;
  const fs::path program = fs::read_symlink(fs::path("/proc") / std::to_string(held->shown()) / "exe", ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return may_make_names();
  if (ec || !held->still_the_one()) return false;
  const fs::path expected = fs::weakly_canonical(service_host_program(), ec);
  return !ec && program == expected;
}

// An answer that says a request went through, from something at the control socket that is no
// service host: nothing it says done was done by one.
// `unknowable`: no process could be told to be the one serving it (see served_by_service_host).
OsError answered_by_no_service_host(const std::string& key, bool unknowable) {
  OsError error = service_os_error(service_error::request_timeout);
  error.message = "The control socket of the service " + key +
                  (unknowable ? " is served by a process that cannot be told here (no pidfd of it may be had, and "
                                "/proc is another PID namespace's), so what it answered was not taken."
                              : " is served by a program that is not the service host, so what it answered was not taken.");
  return error;
}

// Whether the host turned this caller away before it read the request: it sends its refusal and
// closes at once, with the request unread, and the kernel then gives the caller the reset first
// (on the send, or on the first receive) and the queued refusal only at the next receive.
bool refused_before_asked(int connection) {
  for (int look = 0; look < 2; ++look) {
    auto queued = receive_message(connection, std::chrono::milliseconds(0));
    if (queued && queued->has_value()) return unsigned_field(**queued, "error") == win_error::access_denied;
    if (queued) return false;
  }
  return false;
}

// A request to the service host of an active service; 1062 when none runs. A caller the control
// socket turns away (another account: the socket is the service account's alone) is refused for
// access: a host may well run there, and a caller told "not started" would start another or give up
// on a stop it was never let ask for.
OsResult<json> ask_service_host(const std::string& key, const json& request, std::chrono::milliseconds limit) {
  auto connection = connect_control(key);
  if (!connection && connection.error().code == win_error::access_denied)
    return std::unexpected(os_error_from_code(win_error::access_denied));
  if (!connection) return std::unexpected(service_os_error(service_error::not_active));
  // Who serves the connection is told before the request goes: a host that answered a stop ends
  // at once, its control socket and listener gone first, and told after the answer it would be
  // taken for no host at all, its stop refused though it was done.
  bool unknowable = false;
  const bool by_host = served_by_service_host(connection->get(), key, &unknowable);
  if (auto sent = send_message(connection->get(), request, std::min<std::chrono::milliseconds>(limit, message_send_limit));
      !sent) {
    // A host that ended between the connection and the request resets it: the request never
    // reached a host, as when nothing listened at all. A host that turned this caller away closes
    // at once too, its refusal already queued: that refusal is the answer, never "not started"
    // (a caller told so would start a second host, or give up on a stop it was not let ask).
    const uint32_t code = sent.error().code;
    if (code == win_error::wsa_connection_reset || code == win_error::broken_pipe) {
      if (refused_before_asked(connection->get())) return std::unexpected(os_error_from_code(win_error::access_denied));
      return std::unexpected(service_os_error(service_error::not_active));
    }
    // A host that takes no request in time is answered as one that does not answer it.
    if (code == win_error::timeout) return std::unexpected(service_os_error(service_error::request_timeout));
    return std::unexpected(sent.error());
  }
  auto answer = receive_message(connection->get(), limit);
  // An answer too long to read whole is refused as such: the host is there, its answer not taken.
  if (!answer && answer.error().code == message_too_long_code) return std::unexpected(answer.error());
  if (!answer && refused_before_asked(connection->get())) return std::unexpected(os_error_from_code(win_error::access_denied));
  if (!answer) return std::unexpected(service_os_error(service_error::not_active));
  if (!answer->has_value()) return std::unexpected(service_os_error(service_error::request_timeout));
  // Every answer of a host carries its code, and a status that reads as one where it has one.
  const auto code = unsigned_field(**answer, "error");
  if (!code || ((**answer).contains("status") && !status_from_json((**answer)["status"])))
    return std::unexpected(service_os_error(unreadable_answer_code));
  // A refusal is taken from whoever gives it (it makes nothing happen); a request said done only from
  // the service host.
  if (*code == 0 && !by_host) return std::unexpected(answered_by_no_service_host(key, unknowable));
  return **answer;
}

// Whether the host its status names still runs, for a caller the control socket turns away (it is
// the service account's alone, and the owner's desktop asks a service's state all the same). The
// host records its id, start and, where the kernel gives it, its number (pidfd_identity) there at
// every change: that process alive, with that start and that number, is the host; none at the id,
// or another process there, means it is gone. The start alone cannot tell a process that took the
// id within the tick the host started in (10 ms); its number does, where it is held by a pidfd. A
// record of an earlier build names no number and is judged by the start, as it was. What cannot be
// told (no record, an id of another PID namespace, no /proc to read) is no answer, and the host is
// taken to be there.
struct RecordedHost {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> identity;
};

json host_record_of(const ProcessAsProcShowsIt& self) {
  json host = {{"process_id", self.pid}, {"start_ticks", self.start_ticks}};
  if (self.pid_namespace) host["pid_namespace"] = *self.pid_namespace;
  if (self.identity) host["process_identity"] = *self.identity;
  return host;
}

// The host a status's "host" member names by an id of this table's namespace; none when there is
// no such record, or one that cannot be read whole (a number of another type is no number: read
// without it, a process that took the id in the host's tick would be taken for the host).
std::optional<RecordedHost> recorded_host_in(const json& host) {
  RecordedHost recorded;
  std::optional<std::uint64_t> pid_namespace;
  try {
    if (!host.is_object()) return std::nullopt;
    recorded.pid = host.value("process_id", pid_t{0});
    recorded.start = host.value("start_ticks", std::uint64_t{0});
    if (host.contains("pid_namespace")) pid_namespace = host.at("pid_namespace").get<std::uint64_t>();
    if (host.contains("process_identity")) recorded.identity = host.at("process_identity").get<std::uint64_t>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (recorded.pid <= 1 || recorded.start == 0 || !named_in_this_table(pid_namespace)) return std::nullopt;
  return recorded;
}

// The host the status of service `key` names; none when there is no such record.
std::optional<RecordedHost> recorded_host(const std::string& key) {
  auto value = read_json_file(status_path(key));
  if (!value || !value->is_object()) return std::nullopt;
  return recorded_host_in(value->value("host", json::object()));
}

// Whether a process held at the recorded id is the recorded host: still shown there with the start
// recorded and, where both the record and the hold give one, the same number.
bool is_recorded_host(const HeldProcess& held, const RecordedHost& recorded) {
  if (!held.still_the_one() || held.start_ticks() != recorded.start) return false;
  if (!recorded.identity) return true;
  const auto identity = held.identity();
  return !identity || *identity == *recorded.identity;
}

bool recorded_host_runs(const std::optional<RecordedHost>& recorded) {
  if (!recorded) return true;
  const pid_t pid = recorded->pid;
  // Held, a host that ended is told even before anyone reaps it (its id and start stay till then).
  if (const auto held = HeldProcess::of_shown(pid, proc_table_view()))
    return is_recorded_host(*held, *recorded) && !held->ended_by(SteadyClock::now());
  // Unheld (no pidfd to be had), a host that ended and is not reaped yet still shows its id and
  // start: its state says so. No number can be read of a process not held.
  if (const auto now = process_start_ticks(pid)) return *now == recorded->start && process_alive(pid);
  // No process at the id, unless this caller reads no /proc at all.
  return !this_process_as_proc_shows_it().has_value();
}

bool recorded_host_runs(const std::string& key) { return recorded_host_runs(recorded_host(key)); }

// Whether a host may still serve the service `key`. Only the socket's own answers say none does: no
// socket at the name, or one nobody listens at. A caller the socket refuses for access asks the
// host's process instead (recorded_host_runs). A connect that could not be made for any other cause
// (a host whose backlog is full, no descriptor left, a time-out) is no answer, and the host is taken
// to be there: the callers remove a service's files or call it stopped on "none".
bool service_host_alive(const std::string& key) {
  auto connection = connect_control(key);
  if (connection) return true;
  const uint32_t code = connection.error().code;
  if (code == win_error::access_denied) return recorded_host_runs(key);
  return code != win_error::file_not_found && code != win_error::path_not_found &&
         code != win_error::wsa_connection_refused;
}

// The host lock of the service `key`, when no host holds it: a host takes it before it reads its
// entry and listens and lets it go after its socket is gone, so one on its way to its socket, or out
// of it, holds it while a connect finds none. A lock that cannot be looked at is not taken: the
// callers would remove a service's files on "taken".
OsResult<FileLock> take_host_lock(const std::string& key) {
  return FileLock::try_acquire(lock_path(key), LockKind::exclusive);
}

// How long a deletion waits for a host that holds its lock but takes no connection to reach its
// socket or let its lock go (a host gets its lock as long, acquire_host_lock); past that it is taken
// to be there.
constexpr auto host_settle_limit = 10s;

// The host lock of the service `key`, taken and kept by a caller that removes the service's files
// on "no host": while it holds it no host runs, and a host started meanwhile waits for it
// (acquire_host_lock) and then reads the entry as the removal left it. A look that let the lock go
// before the removal let a host take it in between, read the entry and start its service, and the
// entry and status were then removed from under a running service (a service made anew at the name
// was then served by it, its status saying stopped). None when a host is there: at its socket, or
// holding its lock (on its way to its socket or out of it) still at `deadline`; a lock that cannot
// be looked at counts as held.
std::optional<FileLock> hosts_kept_out(const std::string& key, SteadyClock::time_point deadline) {
  for (;;) {
    if (service_host_alive(key)) return std::nullopt;
    if (auto lock = take_host_lock(key)) return std::move(*lock);
    if (SteadyClock::now() >= deadline) return std::nullopt;
    pause_for(20ms);
  }
}

// How long a new host stays for its starter to look at it, though its service stopped at once.
constexpr auto host_seen_limit = start_answer_limit;

// Whether the host of the service `key` is there to be seen: the process that serves its control
// socket (the one that listens there, as the kernel tells) runs the service host program, and it
// answers. A broken host that says "0" and serves nothing, or a process of the account that merely
// listens at the name, is no host. A caller the socket turns away for access is answered so: a
// host of another account holds the name, which this caller may not look at, and "none was seen"
// would tell it the service did not start while one may serve it.
OsResult<bool> service_host_seen(const std::string& key) {
  auto connection = connect_control(key);
  if (!connection && connection.error().code == win_error::access_denied)
    return std::unexpected(os_error_from_code(win_error::access_denied));
  if (!connection || !served_by_service_host(connection->get(), key)) return false;
  if (!send_message(connection->get(), {{"alive", true}})) return false;
  auto answer = receive_message(connection->get(), 5s);
  return answer && answer->has_value() && unsigned_field(**answer, "error") == 0u;
}

// Ends the host of a service, if one runs, as the shutdown ends it: nothing of the service's entry
// is needed for that. Whether a host ran and answered the end; refused for access to a caller the
// host's socket turns away, which could not ask.
//
// The end is done once the host's process is gone, not once it said it would go: the host is held
// (by the process its status names) before it is asked, and waited for after it answered, up to
// host_end_limit. A shutdown that returned while its hosts still wound down left them running
// beside whatever came next.
OsResult<bool> end_service_host(const std::string& key) {
  if (!service_host_alive(key)) return false;
  std::optional<HeldProcess> host;
  if (const auto recorded = recorded_host(key)) {
    host = HeldProcess::of_shown(recorded->pid, proc_table_view());
    if (host && !is_recorded_host(*host, *recorded)) host.reset();
  }
  auto ended = ask_service_host(key, {{"terminate", true}}, 10s);
  if (!ended && ended.error().code == win_error::access_denied) return std::unexpected(ended.error());
  if (ended && host) (void)host->ended_by(SteadyClock::now() + host_end_limit);
  return ended.has_value();
}

OsResult<ServiceStatus> answer_status(const json& answer) {
  // Read by ask_service_host, which takes no answer without a code or with an unreadable status.
  const uint32_t code = unsigned_field(answer, "error").value_or(unreadable_answer_code);
  if (code != 0) return std::unexpected(service_os_error(code));
  return status_from_json(answer.value("status", json::object())).value_or(ServiceStatus{});
}

OsResult<ServiceStatus> read_status(const std::string& key) {
  bool alive = service_host_alive(key);
  auto value = read_json_file(status_path(key));
  // A status file with a member of another type than a status gives it is read as a torn one.
  std::optional<ServiceStatus> recorded;
  if (value) recorded = status_from_json(*value);
  if (value && !recorded) value = std::unexpected(torn_record(status_path(key)));
  ServiceStatus status;
  // A torn status of a host that still runs says nothing of its service: answered naming it,
  // never "stopped" (its host writes it whole again at its next change).
  if (!value && is_torn_record(value.error()) && alive) return std::unexpected(value.error());
  if (!value) {
    status.win32_exit_code = service_error::never_started;
    return status;
  }
  status = *recorded;
  if (!alive && status.current_state != ServiceState::stopped) {
    // The service host is gone without recording the end: the service ended with it.
    status = ServiceStatus{};
    status.win32_exit_code = service_error::process_aborted;
  }
  return status;
}

// A deleted service is gone once its entry is: an entry that stays keeps it in the table, so its
// removal is answered (and the status beside it, which a service made again under the name would
// otherwise start from). The host's lock file goes too, but only while its lock is held (`held`, the
// ending host's own, or taken here): one removed from under a host that holds it (a host starting,
// not answering yet) would let the next host make a new one at the name and hold it beside the first.
// A lock file another holds stays; it holds nothing once its holder ends and the next host takes it.
// The status goes first: a removal that fails there leaves the service whole (its entry is what
// makes it exist), never gone behind an answer that it failed.
// How long a starter that stopped waiting waits for the host it left detached to decide. The host
// decides by then: its first process is gone, so its report fails at once and it ends what it
// launched; before the report come its lock (10 s), its socket and its launch.
constexpr auto host_decision_limit = start_answer_limit;

// Waits until the host's detached process decided (it closes the starter's answer line then, or
// ends), bounded by host_decision_limit; what the line still holds is no answer any more.
void wait_for_host_decision(int answer_line) {
  const auto deadline = platform::deadline_after(host_decision_limit);
  for (;;) {
    const auto read = read_to_end_bounded(answer_line, 64, deadline);
    if (!read || read->end != BoundedOutput::End::cap) return;
  }
}

// A start whose host's first process was ended before it answered: the host it left detached may
// have gone on with the service, or may not have reached its lock and socket yet: its decision is
// waited for first (a moment's refused connect is not a host gone). Only a host whose report reached that first process serves (one
// whose report found it gone ends what it launched, run_service_host), and only a serving host
// marks its service running: so a service running now is one that started, and is said so; any
// other host of the service is ended, so that a start told as not done leaves nothing running.
OsStatus settle_unanswered_start(const std::string& key, const std::string& name, int answer_line) {
  wait_for_host_decision(answer_line);
  if (const auto status = read_status(key); status && status->current_state == ServiceState::running) return {};
  OsError error = service_os_error(service_error::request_timeout);
  if (!service_host_alive(key)) return std::unexpected(error);
  const auto ended = end_service_host(key);
  if (!ended) return std::unexpected(ended.error());
  error.message = "The service host of " + name + " did not answer in time and was ended, so the service was not started.";
  return std::unexpected(error);
}

// The status seen before the entry was read, and only that file (see SeenStatus).
OsStatus remove_service_status(const std::string& key, const SeenStatus& seen) {
  if (seen.file) return remove_read_file(status_path(key), *seen.file);
  if (seen.unknown) return std::unexpected(*seen.unknown);
  return {};
}

// The host's lock file, removed while its lock is held (`held`: the ending host's own, or a
// remover's that kept hosts out, hosts_kept_out), then the table's folder flushed.
OsStatus remove_lock_file_while_held(const std::string& key, const FileLock& held) {
  (void)held;
  (void)remove_own_file(lock_path(key));
  return sync_folder(config_path(key).parent_path());
}

// What a deletion removes beside the record it took from its name (removed, or set aside when torn):
// from then on the record's name (and the shortened key's, where new records land) is free, and a
// service another process creates under it is that process's, so no name a record lands at is
// removed here, and neither is the status once the record is gone. An earlier build's whole-key
// record beside a shortened one goes (nothing lands there any more, and it would be read as the
// entry); the lock file, which the caller holds (no host runs on the entry while its files go).
OsStatus remove_files_beside_a_taken_record(const std::string& key, const fs::path& taken, const FileLock& held) {
  const fs::path earlier_whole = whole_key_config_path(key);
  if (file_key(key) != key && taken != earlier_whole)
    if (auto removed = remove_own_file(earlier_whole); !removed) return removed;
  return remove_lock_file_while_held(key, held);
}

// A service's files once its entry `read` is to go: the status, then the very record read, never a
// record another process saved at the name since (a deletion and a creation of the service anew):
// that one stays, with the lock file, and the failure is answered as it came, for the caller to
// judge (lost_to_another_process, the name's emptiness left by this change). `held` is the host lock
// (hosts_kept_out, or the ending host's own): no host starts on the entry while it goes.
OsStatus remove_read_service_files(const std::string& key, const ReadEntry& read, const FileLock& held) {
  if (auto removed = remove_service_status(key, read.status); !removed) return removed;
  if (auto removed = remove_read_file(read.path, read.judged); !removed) return removed;
  return remove_files_beside_a_taken_record(key, read.path, held);
}

bool waits_for_answer(uint32_t access, uint32_t needed) { return (access & needed) == needed; }

// How many times a change of an entry reads it again after another process saved it between its
// read and its write: a name that keeps changing past that is answered.
constexpr int entry_rounds = 4;

// The entry of a service, as Windows keeps it: a service marked for deletion goes once its process
// has ended, so a mark whose service host is gone (it ended while the mark was being written, and
// nobody else was left to remove it) is removed here and the service no longer exists. Only the
// marked record read goes: one another process saved since (the service made anew) is read in turn.
// The caller holds the entry's lock.
// A host on its way out of a marked entry is given until `deadline` to let its lock go.
OsResult<TableEntry> read_kept_entry(const std::string& key, SteadyClock::time_point deadline = SteadyClock::now()) {
  OsError changing = service_os_error(service_error::does_not_exist);
  for (int round = 0; round < entry_rounds; ++round) {
    auto read = read_entry_judged(key);
    if (!read) return std::unexpected(read.error());
    if (!read->entry.delete_pending) return std::move(read->entry);
    const auto kept_out = hosts_kept_out(key, deadline);
    if (!kept_out) return std::move(read->entry);
    // An entry that could not go is still marked: the next look removes it again.
    auto removed = remove_read_service_files(key, *read, *kept_out);
    if (removed) return std::unexpected(service_os_error(service_error::does_not_exist));
    if (!lost_to_another_process(removed.error(), key, *read, EmptyName::left_by_this_change))
      return std::unexpected(removed.error());
    changing = entry_changed_meanwhile(removed.error(), read->path);
  }
  return std::unexpected(changing);
}

// ERROR_GEN_FAILURE, for a service that could not be told from one made after it.
constexpr uint32_t gen_failure = 31;

// Sixteen random bytes in hex: what a service is made as.
OsResult<std::string> draw_made_as() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::unexpected(OsError{gen_failure, "No random bytes could be had to tell the new service by."});
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

// The service this handle opened is gone: deleted since (a deletion that found no host removes
// its entry at once, a host removes a marked one as it ends), or deleted and made again under the
// same name, which is another service. A Windows handle keeps the service it opened until it
// closes, and what it is asked of it then is answered so (1072), never by "no such service", nor
// by the new service of the name.
OsError gone_since_opened(const std::string& name, bool made_again) {
  OsError said = service_os_error(service_error::marked_for_delete);
  said.message = "The service " + name + " was deleted since it was opened" +
                 (made_again ? "; the service of that name now is another one." : ".");
  return said;
}

// Whether `entry`, read under a handle's name, is of the service that handle opened (`made_as`;
// none when the record was torn at the open: a record readable now was made since).
bool is_opened_service(const TableEntry& entry, const std::optional<std::string>& made_as) {
  return made_as.has_value() && entry.made_as == *made_as;
}

// The entry of the service a handle opened: 1072 when that service is gone (gone_since_opened);
// a torn record is answered as it reads.
OsResult<TableEntry> read_opened_entry(const std::string& key, const std::string& name,
                                       const std::optional<std::string>& made_as) {
  auto entry = read_entry(key);
  if (!entry && entry.error().code == service_error::does_not_exist)
    return std::unexpected(gone_since_opened(name, false));
  if (entry && !is_opened_service(*entry, made_as)) return std::unexpected(gone_since_opened(name, true));
  return entry;
}

}  // namespace

// ---- public helpers ----

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped: return "STOPPED";
    case ServiceState::start_pending: return "START_PENDING";
    case ServiceState::stop_pending: return "STOP_PENDING";
    case ServiceState::running: return "RUNNING";
    case ServiceState::continue_pending: return "CONTINUE_PENDING";
    case ServiceState::pause_pending: return "PAUSE_PENDING";
    case ServiceState::paused: return "PAUSED";
  }
  return "UNKNOWN";
}

std::string service_exit_code_text(const ServiceStatus& status) {
  if (status.win32_exit_code == service_error::specific_error) {
    return "ServiceSpecific(" + std::to_string(status.service_specific_exit_code) + ")";
  }
  return "Win32(" + std::to_string(status.win32_exit_code) + ")";
}

fs::path service_table_dir() { return stand_in_state_dir() / "services"; }

std::string service_host_self_record() {
  const auto self = this_process_as_proc_shows_it();
  return self ? host_record_of(*self).dump() : std::string();
}

bool service_host_record_runs(std::string_view record) {
  const json host = json::parse(record, nullptr, false);
  return recorded_host_runs(host.is_discarded() ? std::nullopt : recorded_host_in(host));
}

fs::path service_host_program() {
  if (auto value = nonempty_environment_value(service_host_env)) return *value;
  return QUELBY_SERVICE_HOST_PATH;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: up to the next blank, or inside quotes; backslashes are plain there.
  while (i < n && blank(line[i])) ++i;
  if (i >= n) return out;
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) program += line[i++];
  }
  out.push_back(std::move(program));
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::string quote_command_line_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// ---- manager ----

OsResult<ServiceManager> ServiceManager::connect(uint32_t access) {
  if (!account_is_administrator()) return std::unexpected(os_error_from_code(win_error::access_denied));
  if (auto ready = ensure_table_dir(); !ready) return std::unexpected(ready.error());
  ServiceManager manager;
  manager.access_ = access;
  return manager;
}

OsResult<ServiceHandle> ServiceManager::open_service(std::string_view name, uint32_t access) const {
  auto key = service_key(name);
  if (!key) return std::unexpected(key.error());
  PathLock lock(entry_lock_path(*key));
  auto entry = read_kept_entry(*key);
  // A torn entry still stands for its service, whose host may run: it opens, so that its owner can
  // stop the service and delete it; whatever needs the entry itself names it.
  if (!entry && !is_torn_record(entry.error())) return std::unexpected(entry.error());
  ServiceHandle handle;
  handle.name_ = entry ? entry->config.name : std::string(name);
  handle.access_ = access;
  if (entry) handle.made_as_ = entry->made_as;
  return handle;
}

OsResult<ServiceHandle> ServiceManager::create_service(const ServiceConfig& config, uint32_t access) const {
  if (!waits_for_answer(access_, manager_access::create_service)) {
    return std::unexpected(os_error_from_code(win_error::access_denied));
  }
  auto key = service_key(config.name);
  if (!key) return std::unexpected(key.error());
  PathLock lock(entry_lock_path(*key));
  const SeenStatus status = seen_status(*key);
  if (auto existing = read_kept_entry(*key)) {
    return std::unexpected(service_os_error(existing->delete_pending ? service_error::marked_for_delete
                                                                     : service_error::exists));
  } else if (existing.error().code != service_error::does_not_exist) {
    return std::unexpected(existing.error());
  }
  TableEntry entry;
  entry.config.name = config.name;
  entry.config.display_name = config.display_name.empty() ? config.name : config.display_name;
  entry.config.service_type = config.service_type;
  entry.config.start_type = config.start_type;
  entry.config.error_control = config.error_control;
  entry.config.command_line = config.command_line;
  entry.config.dependencies = config.dependencies;
  entry.config.account = config.account.empty() ? "LocalSystem" : config.account;
  auto made_as = draw_made_as();
  if (!made_as) return std::unexpected(made_as.error());
  entry.made_as = *made_as;
  // A status an earlier service of this name left would be read as the new one's: it goes first,
  // and one that cannot go refuses the creation. Only the status seen before the table was read
  // goes: one written since is the host's of a service another process made and started meanwhile,
  // whose entry then stands at the name (the creation is answered so).
  if (auto removed = remove_service_status(*key, status); !removed) {
    if (const auto there = path_present(config_path(*key));
        removed.error().code == win_error::sharing_violation && there && *there)
      return std::unexpected(service_os_error(service_error::exists));
    return std::unexpected(removed.error());
  }
  if (auto written = write_new_entry(*key, entry); !written) return std::unexpected(written.error());
  ServiceHandle handle;
  handle.name_ = config.name;
  handle.access_ = access;
  handle.made_as_ = entry.made_as;
  return handle;
}

namespace {

// One walk over the table: the names of the services its entries hold, and the keys of the
// entries that read but hold none (torn), which no name stands for.
struct TableWalk {
  std::vector<std::string> names;
  std::vector<std::string> torn_keys;
};

OsResult<TableWalk> walk_table() {
  TableWalk walk;
  std::error_code ec;
  // Stepped with a code: a step that fails is answered below rather than thrown.
  for (fs::directory_iterator it(service_table_dir(), ec), end; it != end; it.increment(ec)) {
    const fs::directory_entry& item = *it;
    std::string file = item.path().filename().string();
    if (!file.ends_with(".json") || file.ends_with(".status.json")) continue;
    std::string key = file.substr(0, file.size() - 5);
    auto entry = read_entry(key);
    if (entry) {
      walk.names.push_back(entry->config.name);
    } else if (is_torn_record(entry.error())) {
      walk.torn_keys.push_back(std::move(key));
    }
  }
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  std::sort(walk.names.begin(), walk.names.end());
  return walk;
}

}  // namespace

OsResult<std::vector<std::string>> ServiceManager::list_services() const {
  auto walk = walk_table();
  if (!walk) return std::unexpected(walk.error());
  return std::move(walk->names);
}

// ---- one service ----

namespace {

// Reads, changes and writes one table entry under the entry's in-process lock; the write lands
// only in place of the record read (write_entry_over_read), as other processes change it too.
template <typename Change>
OsStatus update_entry(const std::string& name, uint32_t access, const std::optional<std::string>& made_as,
                      Change change) {
  if (!waits_for_answer(access, service_access::change_config)) {
    return std::unexpected(os_error_from_code(win_error::access_denied));
  }
  auto key = service_key(name);
  if (!key) return std::unexpected(key.error());
  PathLock lock(entry_lock_path(*key));
  OsError changing;
  for (int round = 0; round < entry_rounds; ++round) {
    auto read = read_entry_judged(*key);
    if (!read && read.error().code == service_error::does_not_exist)
      return std::unexpected(gone_since_opened(name, false));
    if (!read) return std::unexpected(read.error());
    if (!is_opened_service(read->entry, made_as)) return std::unexpected(gone_since_opened(name, true));
    if (read->entry.delete_pending) return std::unexpected(service_os_error(service_error::marked_for_delete));
    change(read->entry.config);
    auto written = write_entry_over_read(*key, read->entry, *read);
    if (written) return {};
    // A failing disk is answered with its own cause; only an entry another process saved (or
    // removed) since the read is read again, and the change made to what it saved.
    if (!lost_to_another_process(written.error(), *key, *read, EmptyName::removed_by_another)) return written;
    changing = entry_changed_meanwhile(written.error(), read->path);
  }
  return std::unexpected(changing);
}

}  // namespace

OsResult<ServiceConfig> ServiceHandle::query_config() const {
  auto key = service_key(name_);
  if (!key) return std::unexpected(key.error());
  auto entry = read_opened_entry(*key, name_, made_as_);
  if (!entry) return std::unexpected(entry.error());
  return entry->config;
}

OsStatus ServiceHandle::change_config(const ServiceConfig& config) const {
  return update_entry(name_, access_, made_as_, [&](ServiceConfig& c) {
    c.service_type = config.service_type;
    c.start_type = config.start_type;
    c.error_control = config.error_control;
    c.command_line = config.command_line;
    if (!config.display_name.empty()) c.display_name = config.display_name;
    c.dependencies = config.dependencies;
    if (!config.account.empty()) c.account = config.account;
  });
}

OsStatus ServiceHandle::set_description(std::string_view description) const {
  return update_entry(name_, access_, made_as_, [&](ServiceConfig& c) { c.description = description; });
}

OsStatus ServiceHandle::set_failure_actions(const FailureActions& actions) const {
  for (const auto& action : actions.actions) {
    if (static_cast<uint32_t>(action.type) > 3) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  }
  return update_entry(name_, access_, made_as_, [&](ServiceConfig& c) { c.failure_actions = actions; });
}

OsStatus ServiceHandle::set_failure_actions_flag(bool on_non_crash_failures) const {
  return update_entry(name_, access_, made_as_,
                      [&](ServiceConfig& c) { c.failure_actions_on_non_crash_failures = on_non_crash_failures; });
}

OsStatus ServiceHandle::set_preshutdown_timeout(std::chrono::milliseconds timeout) const {
  return update_entry(name_, access_, made_as_, [&](ServiceConfig& c) { c.preshutdown_timeout = timeout; });
}

OsResult<ServiceStatus> ServiceHandle::query_status() const {
  if (!waits_for_answer(access_, service_access::query_status)) {
    return std::unexpected(os_error_from_code(win_error::access_denied));
  }
  auto key = service_key(name_);
  if (!key) return std::unexpected(key.error());
  // The status is the host's own file: a torn entry does not keep it from being told.
  auto entry = read_opened_entry(*key, name_, made_as_);
  // The service opened is gone, and so is its host (a deletion removes an entry only once no host
  // holds it): it is stopped, as a Windows handle that keeps it answers, and the status beside the
  // name, of a service made since, is not its own.
  if (!entry && entry.error().code == service_error::marked_for_delete) return ServiceStatus{};
  if (!entry && !is_torn_record(entry.error())) return std::unexpected(entry.error());
  return read_status(*key);
}

OsStatus ServiceHandle::start(const std::vector<std::string>& args, std::chrono::milliseconds answer_wait) const {
  if (!waits_for_answer(access_, service_access::start)) return std::unexpected(os_error_from_code(win_error::access_denied));
  auto key = service_key(name_);
  if (!key) return std::unexpected(key.error());
  auto entry = read_opened_entry(*key, name_, made_as_);
  if (!entry) return std::unexpected(entry.error());
  if (entry->delete_pending) return std::unexpected(service_os_error(service_error::marked_for_delete));
  if (entry->config.start_type == service_start::disabled) {
    return std::unexpected(service_os_error(service_error::service_disabled));
  }
  if (service_host_alive(*key)) {
    // A host waiting out a restart delay, or one whose service has reported STOPPED, starts the
    // service again itself; a running one refuses.
    auto answer = ask_service_host(*key, {{"start", args}},
                                   std::min<std::chrono::milliseconds>(answer_wait, start_answer_limit));
    if (answer) {
      if (auto status = answer_status(*answer); !status) return std::unexpected(status.error());
      return {};
    }
    // A host that dropped the request was ending with its stopped service; a new host takes over.
    if (answer.error().code != service_error::not_active) return std::unexpected(answer.error());
  }
  ProcessOptions options;
  options.program = service_host_program();
  options.args = {entry->config.name};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The host's answer code decides whether the start is reported done: it comes on a line, not a
  // pipe, so that no other process of the account can write one in its stead.
  int answer_line[2];
  if (!open_process_line(answer_line)) return std::unexpected(last_os_error());
  FileHandle answer(answer_line[0]);
  FileHandle host_end(answer_line[1]);
  options.stdout_target = StdioTarget::descriptor(host_end.get());
  options.stderr_target = StdioTarget::null_device();
  options.new_process_group = true;
  auto host = start_process(options);
  host_end = FileHandle();
  if (!host) return std::unexpected(host.error());
  // The first process of the host reports the start's outcome as a Windows code and leaves; the
  // host itself goes on detached.
  // Its answer is one code on one line; a host that says more, or nothing in time, is ended.
  const auto answer_deadline = platform::deadline_after(answer_wait);
  auto said = read_to_end_bounded(answer.get(), 64, answer_deadline);
  auto ended = said && said->finished() ? host->wait_for(std::chrono::ceil<std::chrono::milliseconds>(
                                              std::max(answer_deadline - SteadyClock::now(), SteadyClock::duration{})))
                                        : OsResult<std::optional<ExitStatus>>(std::nullopt);
  if (!ended || !*ended) {
    (void)host->kill();
    (void)host->wait();
    return settle_unanswered_start(*key, entry->config.name, answer.get());
  }
  // One code on one line, nothing else: a host that says its code twice, or words after it, is a
  // broken one whose "0" tells of no service started.
  uint32_t code = service_error::request_timeout;
  if (said) {
    const std::string_view text(said->text);
    uint32_t parsed = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (failed == std::errc{} && end != text.data() && std::string_view(end, text.data() + text.size()) == "\n")
      code = parsed;
  }
  if (code != 0) return std::unexpected(service_os_error(code));
  // A "0" tells of a start only when the host it speaks for is there: one that serves the service's
  // control socket, runs the service host program and answers.
  const auto seen = service_host_seen(*key);
  if (!seen) return std::unexpected(seen.error());
  if (!*seen) {
    OsError error = service_os_error(service_error::request_timeout);
    error.message = "The service host said the service " + entry->config.name +
                    " started, but no host of it was seen serving it, so the service was not started.";
    return std::unexpected(error);
  }
  return {};
}

OsResult<ServiceStatus> ServiceHandle::control(uint32_t control, std::chrono::milliseconds answer_wait) const {
  uint32_t needed = control == service_control::stop ? service_access::stop
                    : control == service_control::interrogate ? service_access::interrogate
                                                              : 0;
  if (needed != 0 && !waits_for_answer(access_, needed) && !waits_for_answer(access_, service_access::all)) {
    return std::unexpected(os_error_from_code(win_error::access_denied));
  }
  auto key = service_key(name_);
  if (!key) return std::unexpected(key.error());
  auto entry = read_entry(*key);
  // No entry: the service this handle opened was deleted since (its host, ending, removed the entry
  // it found marked). A Windows handle keeps a deleted service until it closes, and a control of it
  // is answered by whether it runs, never by "no such service": a caller that stops its service
  // before deleting it would take that for a failure. A host still there answers; none is 1062.
  if (!entry && entry.error().code == service_error::does_not_exist) {
    auto answer = ask_service_host(*key, {{"control", control}}, answer_wait);
    if (answer) return answer_status(*answer);
    if (answer.error().code != service_error::not_active) return std::unexpected(answer.error());
    OsError said = service_os_error(service_error::not_active);
    said.message = "The service " + name_ + " was deleted since it was opened, and nothing of it runs.";
    return std::unexpected(said);
  }
  // Deleted and made again: the host at the name now is the new service's, and nothing of the one
  // opened runs (no service is made while a host of an earlier one holds the name).
  if (entry && !is_opened_service(*entry, made_as_)) {
    OsError said = service_os_error(service_error::not_active);
    said.message = "The service " + name_ + " was deleted since it was opened, and nothing of it runs; the "
                   "service of that name now is another one.";
    return std::unexpected(said);
  }
  if (!entry) {
    if (control != service_control::stop || !is_torn_record(entry.error())) return std::unexpected(entry.error());
    // A stop of a service whose entry tore: its host is ended as the shutdown ends it, and the
    // entry is left for a deletion to keep aside; nothing is written over it.
    const auto ended = end_service_host(*key);
    if (!ended) return std::unexpected(ended.error());
    OsError said = entry.error();
    said.message = "The file " + config_path(*key).string() + " does not read as a service's record, so " +
                   (*ended ? "the service's host was ended rather than asked to stop"
                          : "no running host of the service was ended") +
                   "; the file is left as it is, and deleting the service keeps it aside as " +
                   torn_entry_copy_path(*key).filename().string() + ".";
    return std::unexpected(said);
  }
  auto answer = ask_service_host(*key, {{"control", control}}, answer_wait);
  if (!answer) return std::unexpected(answer.error());
  return answer_status(*answer);
}

OsStatus ServiceHandle::delete_service() const {
  if (!waits_for_answer(access_, service_access::delete_service) && !waits_for_answer(access_, service_access::all)) {
    return std::unexpected(os_error_from_code(win_error::access_denied));
  }
  auto key = service_key(name_);
  if (!key) return std::unexpected(key.error());
  PathLock lock(entry_lock_path(*key));
  JudgedFile judged;
  fs::path read_at;
  const SeenStatus status = seen_status(*key);
  auto entry = read_entry(*key, &judged, &read_at);
  // A host holding its lock off its socket gets host_settle_limit, once, to reach it or go.
  const auto settled_by = platform::deadline_after(host_settle_limit);
  // A torn entry: the service goes, as asked, and what its entry held stays beside it as
  // "<name>.torn". One whose host still runs would need its entry marked, which means writing over
  // it: that deletion is refused, as is one whose entry cannot be moved (nothing is removed then).
  if (!entry && is_torn_record(entry.error())) {
    if (const auto kept_out = hosts_kept_out(*key, settled_by)) {
      const fs::path torn = config_path(*key);
      if (auto removed = remove_service_status(*key, status); !removed) return removed;
      if (auto aside = set_torn_file_aside(torn, judged, torn_entry_copy_path(*key)); !aside)
        return std::unexpected(OsError{aside.error().code, aside.error().message + " The file " + torn.string() +
                                                               " does not read as a service's record and could not "
                                                               "be set aside, so the service is kept."});
      return remove_files_beside_a_taken_record(*key, torn, *kept_out);
    }
  }
  // Gone since this handle opened it: deleted already (a deletion found no host, or its host removed
  // the marked entry as it ended), which is what a Windows handle that keeps it says (1072).
  if (!entry && entry.error().code == service_error::does_not_exist) {
    OsError said = service_os_error(service_error::marked_for_delete);
    said.message = "The service " + name_ + " was deleted since it was opened.";
    return std::unexpected(said);
  }
  if (!entry) return std::unexpected(entry.error());
  if (!is_opened_service(*entry, made_as_)) return std::unexpected(gone_since_opened(name_, true));
  if (entry->delete_pending) return std::unexpected(service_os_error(service_error::marked_for_delete));
  // What goes, or is marked, is the record read: one another process saved since stays as it is.
  const ReadEntry read{*entry, judged, read_at, status};
  // A deletion meeting an entry another process changed since fails rather than reading again: the
  // service it opened may be gone, and one made anew under the name is not the one it was asked for.
  if (const auto kept_out = hosts_kept_out(*key, settled_by)) {
    auto removed = remove_read_service_files(*key, read, *kept_out);
    if (removed) return {};
    return std::unexpected(entry_change_failure(removed.error(), *key, read, EmptyName::left_by_this_change));
  }
  entry->delete_pending = true;
  // The host met may have read its entry for the last time before the mark landed (it ends then
  // without removing it), or may end between the check and the mark: once it let its lock go the
  // mark is read again and goes (what another process saved over it meanwhile stays). A host at its
  // socket now reads the mark as it ends (its socket goes before that read) and removes it itself.
  if (auto written = write_entry_over_read(*key, *entry, read); !written) {
    const OsError failed = entry_change_failure(written.error(), *key, read, EmptyName::removed_by_another);
    // The mark may be in place though its write failed.
    (void)read_kept_entry(*key, settled_by);
    return std::unexpected(failed);
  }
  if (auto kept = read_kept_entry(*key, settled_by); !kept && kept.error().code != service_error::does_not_exist)
    return std::unexpected(kept.error());
  return {};
}

OsStatus shut_down_services() {
  auto manager = ServiceManager::connect();
  if (!manager) return std::unexpected(manager.error());
  auto walk = walk_table();
  if (!walk) return std::unexpected(walk.error());
  for (const auto& name : walk->names) {
    auto service = manager->open_service(name, service_access::all);
    if (!service) continue;
    auto key = service_key(name);
    auto config = service->query_config();
    auto status = service->query_status();
    if (!key || !config) continue;
    if (!status) {
      // A status that cannot be read (torn) tells nothing of what the service accepts: its host,
      // if one runs, is ended all the same.
      (void)end_service_host(*key);
      continue;
    }
    // A stopped service's host may still wait out a restart delay, or for its starter to look at
    // it: a shutdown ends it too, as it ends every process.
    if (status->current_state == ServiceState::stopped) {
      (void)end_service_host(*key);
      continue;
    }
    std::chrono::milliseconds limit = 0ms;
    if (status->controls_accepted & service_accept::preshutdown) {
      if (service->control(service_control::preshutdown)) limit = config->preshutdown_timeout;
    } else if (status->controls_accepted & service_accept::shutdown) {
      if (service->control(service_control::shutdown)) limit = shutdown_wait;
    }
    auto deadline = platform::deadline_after(limit);
    while (SteadyClock::now() < deadline) {
      auto now = service->query_status();
      if (!now || now->current_state == ServiceState::stopped) break;
      pause_for(poll_slice);
    }
    (void)end_service_host(*key);
  }
  // A service whose entry tore is listed under no name, yet its host may run: it is ended all the
  // same (nothing of the entry is needed for that).
  for (const auto& key : walk->torn_keys) (void)end_service_host(key);
  return {};
}

// ---- service side ----

namespace {

std::optional<int> control_fd_from_env(std::string_view name) {
  const auto fd_text = environment_value(control_fd_env);
  const auto own_name = environment_value(service_name_env);
  if (!fd_text || !own_name) return std::nullopt;
  if (!name.empty() && ascii_lower(name) != ascii_lower(*own_name)) return std::nullopt;
  int fd = -1;
  std::string_view text(*fd_text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc{} || end != text.data() + text.size() || fd < 3) return std::nullopt;
  int type = 0;
  socklen_t length = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return std::nullopt;
  return fd;
}

class ChannelContext final : public ServiceContext {
 public:
  ChannelContext(int fd, std::vector<std::string> args) : fd_(fd), args_(std::move(args)) {}

  const std::vector<std::string>& arguments() const override { return args_; }

  void set_control_handler(std::function<uint32_t(uint32_t)> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  OsStatus set_status(const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    ServiceStatus reported = status;
    // The manager names the service by the id its start gave, of the manager's namespace; the
    // service's own getpid() is of another one where the manager runs in an outer namespace.
    reported.process_id = 0;
    if (status.current_state == ServiceState::stopped) stopped_ = true;
    return send_message(fd_, {{"status", status_to_json(reported)}});
  }

  uint32_t handle(uint32_t control) {
    std::function<uint32_t(uint32_t)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) return control == service_control::interrogate ? 0 : service_error::invalid_service_control;
    uint32_t answer = handler(control);
    return control == service_control::interrogate ? 0 : answer;
  }

  bool stopped() const { return stopped_; }

 private:
  int fd_;
  std::vector<std::string> args_;
  std::mutex mutex_;
  std::function<uint32_t(uint32_t)> handler_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

bool started_by_service_manager(std::string_view name) { return control_fd_from_env(name).has_value(); }

OsStatus run_service_dispatcher(std::string_view name, const std::function<void(ServiceContext&)>& service_main) {
  auto fd = control_fd_from_env(name);
  if (!fd) return std::unexpected(service_os_error(service_error::failed_controller_connect));
  // Children of the service are not services themselves.
  set_environment_value(control_fd_env, std::nullopt);
  set_environment_value(service_name_env, std::nullopt);
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  FileHandle channel(*fd);
  auto first = receive_message(channel.get(), start_answer_limit);
  if (!first || !first->has_value()) return std::unexpected(service_os_error(service_error::failed_controller_connect));
  std::vector<std::string> args;
  try {
    args = (**first).value("start", std::vector<std::string>());
  } catch (const json::exception&) {
  }
  ChannelContext context(channel.get(), std::move(args));
  std::atomic<bool> main_done{false};
  std::thread main_thread([&] {
    service_main(context);
    main_done = true;
  });
  bool host_gone = false;
  while (!(main_done && context.stopped())) {
    if (host_gone) {
      pause_for(poll_slice);
      if (main_done) break;
      continue;
    }
    auto message = receive_message(channel.get(), poll_slice);
    // A message too long to read whole is dropped; the host is still there.
    if (!message && message.error().code == message_too_long_code) continue;
    if (!message) {
      host_gone = true;
      continue;
    }
    if (!message->has_value()) continue;
    // A control that is no number is none.
    const auto asked = unsigned_field(**message, "control");
    if (!asked) continue;
    const uint32_t control = *asked;
    uint32_t answer = context.handle(control);
    (void)send_message(channel.get(), {{"reply", answer}, {"control", control}});
  }
  main_thread.join();
  return {};
}

// ---- service host ----

namespace {

class ServiceHost {
 public:
  // `lock` is the host lock this host holds for as long as it lives.
  ServiceHost(std::string key, std::string name, const FileLock& lock)
      : key_(std::move(key)), name_(std::move(name)), lock_(lock) {}

  // Binds the control socket; the host's lock is already held.
  OsStatus listen() {
    const fs::path path = control_path(key_);
    listener_ = FileHandle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) return std::unexpected(last_os_error());
    ::unlink(path.c_str());
    auto bound = with_socket_address(path, [&](const sockaddr* address, socklen_t length) {
      return ::bind(listener_.get(), address, length);
    });
    if (!bound) return bound;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener_.get(), 16) != 0) return std::unexpected(last_os_error());
    return {};
  }

  // Starts the service's process; the code Windows would give StartService.
  uint32_t launch(const std::vector<std::string>& args) {
    auto entry = read_entry(key_);
    if (!entry) return entry.error().code;
    if (entry->delete_pending) return service_error::marked_for_delete;
    if (entry->config.start_type == service_start::disabled) return service_error::service_disabled;
    auto argv = split_command_line(entry->config.command_line);
    if (argv.empty()) return win_error::file_not_found;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return last_os_error().code;
    FileHandle ours(pair[0]);
    FileHandle theirs(pair[1]);
    ProcessOptions options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.env_set = {{control_fd_env, std::to_string(theirs.get())}, {service_name_env, entry->config.name}};
    options.inherited_fds = {theirs.get()};
    options.stdout_target = StdioTarget::null_device();
    options.stderr_target = StdioTarget::null_device();
    options.working_dir = fs::path("/");
    // The service's job ends whole when the host lets it go: nothing its program started outlives it.
    job_ = std::make_unique<Job>(true);
    options.job = job_.get();
    auto started = start_process(options);
    if (!started) return started.error().code;
    process_ = std::move(*started);
    running_ = true;
    channel_ = std::move(ours);
    theirs = FileHandle();
    (void)send_message(channel_.get(), {{"start", args}});
    status_ = ServiceStatus{};
    status_.current_state = ServiceState::start_pending;
    status_.process_id = process_.pid();
    restart_at_.reset();
    config_ = entry->config;
    write_status();
    return 0;
  }

  // The status file is what every query reads (an update runner takes it for a release's health):
  // one that could not be written is written again at the next turn of the loop, with the status
  // as it then stands, so a service is never left reading as it was before.
  // The host names itself there too, so that a caller its control socket refuses can still tell
  // whether it runs.
  void write_status() {
    json value = status_to_json(published_status());
    if (!self_) self_ = this_process_as_proc_shows_it();
    if (self_) value["host"] = host_record_of(*self_);
    status_owed_ = !write_file_atomic(status_path(key_), value.dump(2) + "\n");
  }

  // Ends the service launched for a start whose report reached nobody, and the host with it.
  void abandon() {
    end_what_was_launched();
    finish();
  }

  // Ends a host that launched nothing, as a serving one ends.
  void end_unlaunched() { finish(); }

  // Ends the service's program, as asked to, and keeps it from being started again.
  void end_what_was_launched() {
    terminated_ = true;
    restart_at_.reset();
    if (running_) {
      (void)job_->terminate();
      (void)process_.wait_for(5s);
      check_exit();
    } else if (outlived_) {
      end_what_the_program_left();
    }
  }

  // Ends what the service's program left running in its job once the program itself has ended (a
  // child it started and did not wait for): a service is stopped only once nothing it started
  // runs. What cannot be ended keeps the service stopping (published_status) and its host here,
  // trying again at each check of the table, so that no status says stopped while it runs.
  void end_what_the_program_left() {
    const bool before = outlived_;
    if (job_) (void)job_->terminate();
    outlived_ = job_ && !job_->members().empty();
    if (outlived_ != before) status_owed_ = true;
  }

  // The status as it is told: a service whose program ended, or said it stopped, while processes of
  // its job run on is still stopping.
  ServiceStatus published_status() const {
    ServiceStatus told = status_;
    if (told.current_state == ServiceState::stopped && (outlived_ || running_)) {
      told.current_state = ServiceState::stop_pending;
      told.controls_accepted = 0;
    }
    return told;
  }

  // Runs until the service has ended for good.
  void serve() {
    auto next_table_check = SteadyClock::now() + table_check_interval;
    while (running_ || restart_at_ || awaits_its_starter() || outlived_) {
      if (SteadyClock::now() >= next_table_check) {
        next_table_check = SteadyClock::now() + table_check_interval;
        if (outlived_) end_what_the_program_left();
        // A table that is gone (a removed machine root) leaves nobody to control the service. Only
        // one surely gone: a look that failed (a disk failing for a moment) says nothing of it, and
        // the service the table still holds would be ended on it. Nor an entry a replace holds off
        // its name for a moment (or left there, killed part-way): the table's next read puts it back.
        const fs::path entry = config_path(key_);
        const auto table = path_present(entry);
        if (table && !*table && !left_off_its_name_by_a_replace(entry)) {
          terminated_ = true;
          restart_at_.reset();
          if (running_) {
            (void)job_->terminate();
            (void)process_.wait_for(5s);
          }
          break;
        }
      }
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {running_ && channel_.valid() ? channel_.get() : -1, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(poll_slice.count()));
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP))) drain_channel(0ms);
      if (ready > 0 && (fds[0].revents & POLLIN)) serve_request();
      if (running_) check_exit();
      if (status_owed_) write_status();
      if (!running_ && !outlived_ && restart_at_ && SteadyClock::now() >= *restart_at_) {
        restart_at_.reset();
        if (launch({}) != 0) break;
      }
    }
    finish();
  }

 private:
  // A host whose service stopped at once still stays until its starter has looked at it (or
  // host_seen_limit passed), so that the start it answered is seen to have happened.
  bool awaits_its_starter() const { return !seen_ && !terminated_ && SteadyClock::now() < seen_until_; }

  // Reads what the service sent; a reply to `awaited_control` ends the wait early. A service that
  // sends without pause (malformed messages, say) would keep the line from ever being empty, so
  // past the deadline at most drain_batch more are read before the host goes back to its other work.
  std::optional<uint32_t> drain_channel(std::chrono::milliseconds wait, std::optional<uint32_t> awaited = {}) {
    auto deadline = platform::deadline_after(wait);
    std::size_t read_late = 0;
    while (true) {
      if (SteadyClock::now() >= deadline && read_late++ >= drain_batch) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      auto message = receive_message(channel_.get(), std::max(left, 0ms));
      // A report too long to read whole is dropped, never taken cut; the service is still there.
      if (!message && message.error().code == message_too_long_code) continue;
      if (!message) {
        // The service closed its end; what it reported last stands.
        channel_ = FileHandle();
        return std::nullopt;
      }
      if (!message->has_value()) return std::nullopt;
      const json& m = **message;
      if (m.contains("status") && m["status"].is_object()) {
        // A report of the wrong shape leaves the status as it was.
        if (auto reported = status_from_json(m["status"])) status_ = *reported;
        status_.process_id = process_.pid();
        if (status_.current_state == ServiceState::stopped) status_.process_id = 0;
        // A host ending what it launched publishes the end alone (check_exit), never a state the
        // service reported on the way: an abandoned start read back "running" for a moment.
        if (!terminated_) write_status();
      } else if (const auto reply = unsigned_field(m, "reply");
                 reply && awaited && unsigned_field(m, "control") == *awaited) {
        return *reply;
      }
    }
  }

  json control_service(uint32_t control) {
    // A program gone whose job still runs is a service stopping: it takes no control, and says so.
    if (!running_ && outlived_) return {{"error", service_error::cannot_accept_ctrl}};
    if (!running_) return {{"error", service_error::not_active}};
    if (status_.current_state == ServiceState::stopped) return {{"error", service_error::not_active}};
    uint32_t accept = control == service_control::stop ? service_accept::stop
                      : control == service_control::shutdown ? service_accept::shutdown
                      : control == service_control::preshutdown ? service_accept::preshutdown
                      : (control == service_control::pause || control == service_control::continue_service)
                          ? service_accept::pause_continue
                          : 0;
    if (control != service_control::interrogate) {
      if (status_.current_state == ServiceState::start_pending || status_.current_state == ServiceState::stop_pending) {
        return {{"error", service_error::cannot_accept_ctrl}};
      }
      if (accept != 0 && !(status_.controls_accepted & accept)) return {{"error", service_error::invalid_service_control}};
    }
    if (!channel_.valid() || !send_message(channel_.get(), {{"control", control}})) {
      return {{"error", service_error::not_active}};
    }
    auto reply = drain_channel(control_answer_limit, control);
    if (!reply) return {{"error", service_error::request_timeout}};
    if (*reply != 0) return {{"error", *reply}};
    // The handler usually reports its new state right after answering.
    drain_channel(0ms);
    return {{"error", 0}, {"status", status_to_json(published_status())}};
  }

  void serve_request() {
    FileHandle client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    // Only the accounts that may read the table reach the socket; check the peer all the same.
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != service_account_uid() && peer.uid != ::geteuid())) {
      (void)send_message(client.get(), {{"error", win_error::access_denied}});
      return;
    }
    auto message = receive_message(client.get(), 5s);
    if (!message && message.error().code == message_too_long_code) {
      (void)send_message(client.get(), {{"error", message_too_long_code}});
      return;
    }
    if (!message || !message->has_value()) return;
    seen_ = true;
    const json& m = **message;
    json answer;
    if (m.contains("control")) {
      const auto control = unsigned_field(m, "control");
      answer = control ? control_service(*control) : json{{"error", win_error::invalid_parameter}};
    } else if (m.contains("alive")) {
      answer = {{"error", 0}};
    } else if (m.contains("start")) {
      // A service that has reported STOPPED may take a moment to leave its process; a start after
      // a completed stop waits for that instead of finding the service still active.
      if (running_ && status_.current_state == ServiceState::stopped) {
        (void)process_.wait_for(control_answer_limit);
        check_exit();
      }
      if (running_ || outlived_) {
        answer = {{"error", service_error::already_running}};
      } else {
        std::vector<std::string> args;
        try {
          args = m["start"].get<std::vector<std::string>>();
        } catch (const json::exception&) {
        }
        uint32_t code = launch(args);
        answer = {{"error", code}, {"status", status_to_json(published_status())}};
      }
    } else if (m.contains("terminate")) {
      end_what_was_launched();
      answer = {{"error", 0}, {"status", status_to_json(published_status())}};
    } else {
      answer = {{"error", win_error::invalid_parameter}};
    }
    (void)send_message(client.get(), answer);
  }

  void check_exit() {
    auto ended = process_.try_wait();
    if (ended && !*ended) return;
    if (channel_.valid()) drain_channel(0ms);
    running_ = false;
    channel_ = FileHandle();
    bool reported_stop = status_.current_state == ServiceState::stopped;
    bool failed = !reported_stop;
    if (reported_stop && config_.failure_actions_on_non_crash_failures) {
      failed = status_.win32_exit_code != 0 &&
               !(status_.win32_exit_code == service_error::specific_error && status_.service_specific_exit_code == 0);
    }
    if (!reported_stop) {
      status_ = ServiceStatus{};
      status_.win32_exit_code = service_error::process_aborted;
    }
    status_.current_state = ServiceState::stopped;
    status_.controls_accepted = 0;
    status_.process_id = 0;
    end_what_the_program_left();
    write_status();
    if (failed && !terminated_) schedule_failure_action();
  }

  void schedule_failure_action() {
    auto entry = read_entry(key_);
    if (!entry || entry->delete_pending) return;
    const auto& actions = entry->config.failure_actions;
    if (actions.actions.empty()) return;
    auto now = SteadyClock::now();
    if (last_failure_ && actions.reset_period.count() > 0 && now - *last_failure_ > actions.reset_period) {
      failure_count_ = 0;
    }
    last_failure_ = now;
    ++failure_count_;
    size_t index = std::min<size_t>(failure_count_, actions.actions.size()) - 1;
    const auto& action = actions.actions[index];
    // Reboot and run-command actions have no stand-in: the service simply stays stopped.
    if (action.type == FailureActionType::restart) restart_at_ = platform::deadline_after(action.delay, now);
  }

  void finish() {
    // The host ends without unwinding: the service's job is let go here, so that the names what
    // ran in it bound and left go once nothing of it runs (what runs on keeps its own).
    job_.reset();
    if (status_owed_) write_status();
    std::error_code ec;
    fs::remove(control_path(key_), ec);
    listener_ = FileHandle();
    PathLock lock(entry_lock_path(key_));
    auto read = read_entry_judged(key_);
    // The host is ending: an entry that cannot go now stays marked, and the next look at it
    // (read_kept_entry, once this host is gone) removes it again and answers its failure. Its
    // control socket is gone by now, so another process may take the mark for one whose host
    // ended and make the service anew meanwhile: only the marked record read goes.
    if (read && read->entry.delete_pending) (void)remove_read_service_files(key_, *read, lock_);
  }

  std::string key_;
  std::string name_;
  const FileLock& lock_;
  ServiceConfig config_;
  FileHandle listener_;
  FileHandle channel_;
  std::unique_ptr<Job> job_;
  Process process_;
  bool running_ = false;
  // Processes of the service's job outlived its program and could not be ended yet.
  bool outlived_ = false;
  bool terminated_ = false;
  bool status_owed_ = false;
  // Whether a request came since this host started (its starter asks whether it is there), and
  // until when it waits for one.
  bool seen_ = false;
  SteadyClock::time_point seen_until_ = SteadyClock::now() + host_seen_limit;
  ServiceStatus status_;
  std::optional<ProcessAsProcShowsIt> self_;
  std::optional<SteadyClock::time_point> restart_at_;
  std::optional<SteadyClock::time_point> last_failure_;
  uint32_t failure_count_ = 0;
};

// The host lock. A host whose service has just stopped keeps the lock for a moment after it stopped
// answering requests; only a host that still answers means the service is active.
OsResult<FileLock> acquire_host_lock(const std::string& key) {
  const auto deadline = SteadyClock::now() + 10s;
  for (;;) {
    auto lock = FileLock::try_acquire(lock_path(key), LockKind::exclusive);
    if (lock || lock.error().code != win_error::lock_violation) return lock;
    if (ask_service_host(key, {{"alive", true}}, 5s) || SteadyClock::now() >= deadline) {
      return std::unexpected(service_os_error(service_error::already_running));
    }
    pause_for(20ms);
  }
}

// Whether the code reached the host's first process whole: one gone (ended by a starter that
// stopped waiting, or past its own wait) takes none, and nobody was told of the start.
bool report_start(int fd, uint32_t code) {
  const std::string text = std::to_string(code) + "\n";
  const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return sent == static_cast<ssize_t>(text.size());
}

}  // namespace

int run_service_host(std::string_view name, const std::vector<std::string>& args) {
  auto key = service_key(name);
  if (!key) {
    report_start(STDOUT_FILENO, key.error().code);
    return 1;
  }
  // A line, not a pipe: a process of the account that opened a pipe's end again through /proc
  // could write "started" in the host's stead, and a start that failed would be reported as done.
  int ready[2];
  if (!open_process_line(ready)) {
    report_start(STDOUT_FILENO, last_os_error().code);
    return 1;
  }
  pid_t child = ::fork();
  if (child < 0) {
    report_start(STDOUT_FILENO, last_os_error().code);
    return 1;
  }
  if (child > 0) {
    // The starter waits for this first process alone; the host lives on in the child.
    ::close(ready[1]);
    std::string code;
    char buffer[32];
    pollfd p{ready[0], POLLIN, 0};
    auto deadline = SteadyClock::now() + start_answer_limit;
    while (SteadyClock::now() < deadline) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      ssize_t got = ::read(ready[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      code.append(buffer, static_cast<size_t>(got));
    }
    if (code.empty()) code = std::to_string(service_error::request_timeout) + "\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, code.data(), code.size());
    return 0;
  }
  ::close(ready[0]);
  ::setsid();
  // The starter's line stays open here until this host has decided (to serve, its start heard; or
  // to abandon it, what it launched ended): a starter that stopped waiting reads the line to its
  // end, and only then judges what runs. A host slow to its lock and socket would otherwise be
  // taken for none, and go on to start its service after the starter was told it did not.
  const int starter_line = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // A service runs under the service manager, never in its starter's job (an installer that starts
  // the service it installed ends with its job, the service does not): no job counts the host as
  // its own, and it leaves the control group a job would end whole. A host that cannot leave it
  // would end with that job, a stop nobody asked for: the start is refused with the cause.
  if (auto left = leave_job_control_groups(); !left) {
    report_start(ready[1], left.error().code);
    ::_exit(1);
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > 2) ::close(null_fd);
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto lock = acquire_host_lock(*key);
  if (!lock) {
    report_start(ready[1], lock.error().code);
    ::_exit(1);
  }
  auto entry = read_entry(*key);
  if (!entry) {
    report_start(ready[1], entry.error().code);
    ::_exit(1);
  }
  ServiceHost host(*key, entry->config.name, *lock);
  if (auto listening = host.listen(); !listening) {
    report_start(ready[1], listening.error().code);
    ::_exit(1);
  }
  uint32_t code = host.launch(args);
  const bool heard = report_start(ready[1], code);
  ::close(ready[1]);
  // Every other way out ends this process, which closes the starter's line with it.
  if (code == 0 && heard && starter_line >= 0) ::close(starter_line);
  // A start nobody heard of is not left running: its starter was told it did not answer.
  if (code == 0 && !heard) {
    host.abandon();
    ::_exit(1);
  }
  // A host that launched nothing ends as a serving one does: its socket goes, and an entry it found
  // marked (a deletion met it at its socket, and takes it to remove the mark) goes with it.
  if (code != 0) {
    host.end_unlaunched();
    ::_exit(1);
  }
  host.serve();
  ::_exit(0);
}

}  // namespace quelby::platform

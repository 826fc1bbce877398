/*
 * Keeps session, desktop and token state in one JSON file and answers each query by reading that
 * file, turning it into a SessionsRecord and picking out one field. Nothing is cached, so two
 * queries in a row may see two different records. Writing replaces the whole record, so a caller
 * that changes one field starts from what it read. Facts about a process are keyed by its id and
 * its start together, and both the reading and the writing side drop a key without a start.
 * Parsing is lenient: an entry of the wrong shape costs that entry, not the record.
 */
#include "platform/sessions.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <type_traits>
#include <string_view>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::platform {
namespace {

constexpr std::size_t record_limit = 1 << 20;

// In the order of ConnectState's enumerators: a name's index is cast to the enum on reading and
// the enum to an index on writing, so "disconnected" at index 4 is ConnectState::disconnected.
// Reordering one list alone would change what existing records mean, and an enumerator without a
// name here would index past the end.
constexpr std::array<std::string_view, 10> connect_names = {
    "active", "connected", "connect_query", "shadow", "disconnected", "idle", "listen", "reset", "down", "init"};

std::optional<ConnectState> connect_state_from(std::string_view name) {
  for (std::size_t i = 0; i < connect_names.size(); ++i) {
    if (connect_names[i] == name) return static_cast<ConnectState>(i);
  }
  return std::nullopt;
}

// The whole text must be the number: "12x" stops after 2 of 3 characters and gives none. Empty
// text and numbers too large for long long make stoll throw, which gives none too.
template <typename Key>
std::optional<Key> key_number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < 0) return std::nullopt;
    return static_cast<Key>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing key keeps the fallback, while a value that is not a string gives none. The two must
// stay apart, or a desktop written as null would come back as "Default".
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key,
                                         std::optional<std::string> fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;  // null: the desktop cannot be read
}

// A process's key in the record: "<pid>:<start>". A key without its start cannot say whose the
// number was, and names no process.
std::optional<RecordedProcess> process_key(const std::string& text) {
  // "4120:98765" splits into pid 4120 and start 98765. "4120:0" is refused because start 0 marks
  // that no process was there, and "1:2:3" because "2:3" is not a whole number.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto pid = key_number<pid_t>(text.substr(0, colon));
  const auto start = key_number<std::uint64_t>(text.substr(colon + 1));
  if (!pid || !start || *pid <= 0 || *start == 0) return std::nullopt;
  return RecordedProcess{*pid, *start};
}

template <typename Value>
void read_pid_map(const nlohmann::json& object, const char* key, std::map<RecordedProcess, Value>& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return;
  for (const auto& [name, value] : it->items()) {
    auto process = process_key(name);
    if (!process) continue;
    // The value's JSON type must fit the map: a 1 under "ui_access", or a true, -1 or 1.5 under
    // "integrity", is skipped and the process counts as not recorded.
    if constexpr (std::is_same_v<Value, bool>) {
      if (value.is_boolean()) out[*process] = value.template get<bool>();
    } else {
      if (value.is_number_unsigned()) out[*process] = value.template get<Value>();
    }
  }
}

SessionsRecord parse_record(const nlohmann::json& json) {
  SessionsRecord record;
  if (!json.is_object()) return record;
  if (auto it = json.find("default_session"); it != json.end() && it->is_number_unsigned())
    record.default_session = it->get<std::uint32_t>();
  if (auto it = json.find("console_session"); it != json.end() && it->is_number_unsigned())
    record.console_session = it->get<std::uint32_t>();
  read_pid_map(json, "process_sessions", record.process_sessions);
  read_pid_map(json, "integrity", record.integrity);
  read_pid_map(json, "ui_access", record.ui_access);
  if (auto it = json.find("sessions"); it != json.end() && it->is_object()) {
    // The record starts out with the default session 1, which has to go once the file lists its
    // own: {"2":{}} means session 2 alone, and {} no session at all. A "sessions" value that is no
    // object leaves the default in place.
    record.sessions.clear();
    for (const auto& [name, value] : it->items()) {
      auto id = key_number<std::uint32_t>(name);
      if (!id || !value.is_object()) continue;
      SessionEntry entry;
      if (auto state = value.find("connect_state"); state != value.end() && state->is_string()) {
        auto parsed = connect_state_from(state->get<std::string>());
        if (parsed) entry.connect_state = *parsed;
      }
      // No "locked" key leaves the session unlocked; null, or anything else but a boolean, makes
      // its lock state unknown.
      if (auto locked = value.find("locked"); locked != value.end()) {
        entry.locked = locked->is_boolean() ? std::optional<bool>(locked->get<bool>()) : std::nullopt;
      }
      record.sessions[*id] = entry;
    }
  }
  record.input_desktop = optional_text(json, "input_desktop", record.input_desktop);
  record.thread_desktop = optional_text(json, "thread_desktop", record.thread_desktop);
  return record;
}

template <typename Value>
nlohmann::json pid_map_json(const std::map<RecordedProcess, Value>& values) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [process, value] : values)
    if (process.start != 0) out[std::to_string(process.pid) + ":" + std::to_string(process.start)] = value;
  return out;
}

// What the record keeps for the process /proc shows as `pid` now: none when it names none there,
// or named one that since ended and left the number to another.
template <typename Value>
std::optional<Value> recorded_for(const std::map<RecordedProcess, Value>& values, pid_t pid) {
  // Both parts must match: with {4120, 500} recorded and 4120 now showing start 900, the lookup is
  // for {4120, 900} and finds nothing.
  const RecordedProcess process = RecordedProcess::of(pid);
  if (process.start == 0) return std::nullopt;
  const auto it = values.find(process);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// A process whose start cannot be read keeps its pid with start 0; such a key matches nothing in
// recorded_for and is left out when the record is written.
RecordedProcess RecordedProcess::of(pid_t pid) {
  if (pid <= 0) return {};
  return RecordedProcess{pid, process_start_ticks(pid).value_or(0)};
}

std::filesystem::path sessions_record_path() { return stand_in_state_dir() / "sessions.json"; }

SessionsRecord read_sessions_record() {
  auto text = read_file_capped(sessions_record_path(), record_limit, Links::refuse);
  if (!text) return {};
  // With exceptions turned off, malformed text comes back as a discarded value, which ends in the
  // defaults as a failed read does.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return {};
  return parse_record(json);
}

bool write_sessions_record(const SessionsRecord& record) {
  nlohmann::json sessions = nlohmann::json::object();
  for (const auto& [id, entry] : record.sessions) {
    sessions[std::to_string(id)] = {
        {"connect_state", connect_names[static_cast<std::size_t>(entry.connect_state)]},
        {"locked", entry.locked ? nlohmann::json(*entry.locked) : nlohmann::json()}};
  }
  // None is written as an explicit null, as for "locked" above, because leaving the key out would
  // read back as the default.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  const nlohmann::json json = {{"default_session", record.default_session},
                               {"process_sessions", pid_map_json(record.process_sessions)},
                               {"console_session", record.console_session},
                               {"sessions", sessions},
                               {"input_desktop", text_or_null(record.input_desktop)},
                               {"thread_desktop", text_or_null(record.thread_desktop)},
                               {"integrity", pid_map_json(record.integrity)},
                               {"ui_access", pid_map_json(record.ui_access)}};
  (void)ensure_stand_in_state_dir();  // a failure shows in the write below
  return write_file_atomic(sessions_record_path(), json.dump()).has_value();
}

std::optional<std::uint32_t> process_id_to_session_id(pid_t pid) {
  // Checked before the record is read, since a process that has ended would otherwise be given the
  // default session.
  if (pid <= 0 || !process_alive(pid)) return std::nullopt;
  const auto record = read_sessions_record();
  return recorded_for(record.process_sessions, pid).value_or(record.default_session);
}

std::uint32_t active_console_session_id() { return read_sessions_record().console_session; }

std::optional<ConnectState> session_connect_state(std::uint32_t session) {
  const auto record = read_sessions_record();
  auto it = record.sessions.find(session);
  if (it == record.sessions.end()) return std::nullopt;
  return it->second.connect_state;
}

// None stands for two cases, a session the record does not list and one whose lock state is
// unknown; session_connect_state tells them apart.
std::optional<bool> session_locked(std::uint32_t session) {
  const auto record = read_sessions_record();
  auto it = record.sessions.find(session);
  if (it == record.sessions.end()) return std::nullopt;
  return it->second.locked;
}

std::optional<std::string> input_desktop_name() { return read_sessions_record().input_desktop; }
std::optional<std::string> thread_desktop_name() { return read_sessions_record().thread_desktop; }

std::optional<std::uint32_t> process_integrity_level(pid_t pid) {
  if (pid <= 0 || !process_alive(pid)) return std::nullopt;
  const auto record = read_sessions_record();
  // A recorded level wins over the account, so a test can give a service account's process low
  // integrity.
  if (auto recorded = recorded_for(record.integrity, pid)) return recorded;
  struct stat info{};
  // The owner of /proc/<pid> is normally the process's effective user. The call can still fail
  // after the check above if the process ends in between, and then there is no level to give.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid == service_account_uid() ? integrity_system : integrity_medium;
}

// Needs no check that the process runs: one without a readable start matches no entry and gives
// false.
bool process_ui_access(pid_t pid) {
  return recorded_for(read_sessions_record().ui_access, pid).value_or(false);
}

}  // namespace quelby::platform

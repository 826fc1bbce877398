#include "host/cell/supervisor_install.hpp"
#include "host/foundation/app_log.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/common/command_runner.hpp"
#include "host/common/launch_agent.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/login_item.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "host/service/daemon_process.hpp"
#include "host/common/shell_helpers.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSupervisorConfig;
using records::CellSupervisorSecrets;
using records::CellSupervisorStatus;

namespace {

constexpr std::size_t kMinSidBytes = 4;
constexpr std::size_t kMaxSidBytes = 184;
// A definition is a few kilobytes; an earlier file far beyond is not ours to keep.
constexpr std::size_t kDefinitionReadCap = 1u << 20;
// The task tool's refusals of a disable and a delete, whose own words task_tool_words takes out.
constexpr std::string_view kTaskDisableFailed = "native.cell_supervisor.task_disable_failed";
constexpr std::string_view kTaskDeleteFailed = "native.cell_supervisor.task_delete_failed";

struct WipedText {
  std::optional<std::string> text;
  ~WipedText() {
    if (text) OPENSSL_cleanse(text->data(), text->size());
  }
};

bool sid_acceptable(std::string_view sid) {
  if (sid.size() < kMinSidBytes || sid.size() > kMaxSidBytes || !sid.starts_with("S-1-")) return false;
  for (char c : sid)
    if (c != 'S' && c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

// Absolute in the Windows sense (drive or UNC with a root) or, on this platform, rooted at "/".
bool path_acceptable(std::string_view path) {
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() > 2 && path.starts_with("\\\\") && path.find('\\', 2) != std::string_view::npos;
  const bool rooted = !path.empty() && path.front() == '/';
  if (!drive && !unc && !rooted) return false;
  return path.find_first_of(std::string_view("\0\n\r\"", 4)) == std::string_view::npos;
}

using ExistingFile = std::expected<std::optional<std::string>, NativeError>;

bool names_nothing(const platform::OsError& error) {
  return error.code == platform::win_error::file_not_found || error.code == platform::win_error::path_not_found;
}

// The file's bytes, or none when nothing is there. A file that is there but cannot be read fails:
// taken for absent, the rollback would remove it.
ExistingFile read_existing(const std::filesystem::path& path, std::string_view what) {
  auto bytes = records::read_private_file(path, kDefinitionReadCap);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (names_nothing(bytes.error())) return std::optional<std::string>();
  return std::unexpected(NativeError::plain("read " + std::string(what) + ": " + platform::failure_naming(bytes.error(), path)));
}

bool converged(const CellSupervisorStatus& status, const CellSupervisorConfig& config, std::uint64_t start) {
  return status.ready && status.updated_at >= start && status.cell_id == config.cell_id &&
         status.generation == config.generation && status.runtime_release == config.runtime_release &&
         status.coordinator_revision == config.coordinator_revision;
}

// Puts each earlier file back, going on past a failed step so as much as possible is back, and
// then the earlier task; the causes of the steps that failed, none when all went back.
std::vector<std::string> restore_earlier_files(const std::filesystem::path& config_path,
                                               const std::optional<std::string>& earlier_config,
                                               const std::filesystem::path& definition_path,
                                               const std::optional<std::string>& earlier_definition,
                                               std::string_view cell_id,
                                               const std::optional<std::string>& earlier_secrets) {
  std::vector<std::string> failures;
  // A run its end left going is replaced by the earlier task's start below, or ends with the
  // configuration it no longer finds; a task that could not be disabled is one more step that failed
  // where nothing registers the earlier task over it: it would start the failed installation's
  // supervisor again at the next sign-in.
  const auto disabled = disable_supervisor_task();
  if (auto put = records::restore_file(config_path, earlier_config, /*private_file=*/true); !put)
    failures.push_back("put back supervisor.json: " + put.error().text);
  if (auto put = restore_cell_secrets(cell_id, earlier_secrets); !put)
    failures.push_back("put back the sealed identity: " + put.error().text);
  if (auto put = records::restore_file(definition_path, earlier_definition, /*private_file=*/false); !put)
    failures.push_back("put back supervisor-task.xml: " + put.error().text);
  // The task stays disabled over a half-restored set: it would start a supervisor on a mix.
  if (failures.empty() && earlier_definition) {
    if (auto task = reregister_supervisor_task(definition_path); !task)
      failures.push_back("start the earlier task: " + task.error().text);
  } else if (!disabled) {
    failures.push_back(disabled.error().text);
  }
  return failures;
}


// The earlier set of an installation in flight, kept on disk beside the files it replaces: a
// process killed before its rollback leaves it for the next start to put back. The marker, written
// last, holds the installing process's id, the Cell's id and the names of the copies kept; each
// copy is there exactly when the file was. The set goes whole, by a rename aside of its folder, so
// a removal cut short never leaves a marker over fewer copies than it names.
constexpr std::string_view kInstallKeepFolder = "supervisor-install";
constexpr std::string_view kInstallMarker = "in-progress";
constexpr std::string_view kKeptConfig = "supervisor.json";
constexpr std::string_view kKeptDefinition = "supervisor-task.xml";
constexpr std::string_view kKeptSecrets = "secrets.dpapi";
constexpr std::size_t kMarkerReadCap = 4096;

// Installations and the repair of an interrupted one take turns within the process.
std::mutex& supervisor_install_lock() {
  static std::mutex lock;
  return lock;
}

// A process told apart from a later one that reuses its id: "<id> <start in clock ticks after the
// computer's start>", which no step of the wall clock moves.
std::string process_stamp(pid_t pid) {
  return std::to_string(pid) + " " + std::to_string(platform::process_start_ticks(pid).value_or(0));
}

// The namespace a stamp's id is of: a third field, which an installer whose process table is of a
// PID namespace of its own adds; none in a stamp of the machine's table (and of earlier versions).
std::optional<std::uint64_t> stamp_namespace(std::string_view stamp) {
  const auto first = stamp.find(' ');
  const auto second = first == std::string_view::npos ? first : stamp.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view digits = stamp.substr(second + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A third field that is no number names no namespace this process could share: 0, never judged.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// The stamp of a process of this process's table: with the table's namespace when it is one of this
// process's own, so that the same id of another namespace never reads as this one's.
std::string stamp_in_this_table(pid_t pid) {
  const auto self = platform::this_process_as_proc_shows_it();
  std::string stamp = process_stamp(pid);
  if (self && self->pid_namespace) stamp += " " + std::to_string(*self->pid_namespace);
  return stamp;
}

// This process's stamp, as the process table shows it: every reader of the stamp judges it by that
// table's ids.
std::string own_process_stamp() { return stamp_in_this_table(platform::this_process_id_as_proc_shows_it()); }

// The stamp an earlier version wrote: "<id> <creation time>", reckoned through the wall clock.
std::string earlier_process_stamp(pid_t pid) {
  return std::to_string(pid) + " " + std::to_string(platform::process_creation_filetime(pid).value_or(0));
}

struct EarlierSet {
  std::optional<std::string> config, definition, secrets;
};

std::expected<std::filesystem::path, NativeError> install_keep_folder() {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / kInstallKeepFolder;
}

// What dropping the kept set did: a failure says why, and whether the set still stands under its
// name, marker and copies (it is then to be handed over, never written into a folder gone aside).
struct Dropped {
  std::optional<std::string> failure;
  bool set_stays = false;
  // Why the set could not be renamed aside, when its marker went instead.
  std::optional<std::string> unmarked_because;
};

// The set is renamed aside whole and then deleted; what cannot be deleted now stays under the
// removal name, which nothing reads as a set and the next removal deletes. A set that cannot be
// renamed aside stops being one once its marker is gone: the marker goes first, then the copies,
// so a marker never stays over fewer copies than it names.
Dropped drop_kept_set(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  auto moved = common::remove_kept_path(folder);
  if (!moved) {
    // The rename aside lasts only once the folder holding it is flushed.
    if (auto flushed = platform::sync_folder(parent); !flushed)
      return {.failure = "flush " + foundation::utf8_lossy(parent.native()) + ": " + flushed.error().text(),
              .set_stays = false,
              .unmarked_because = std::nullopt};
    return {};
  }
  const std::filesystem::path marker = folder / kInstallMarker;
  // No folder there (or a file in its place) holds no marker either.
  if (auto removed = platform::remove_own_file(marker);
      !removed && removed.error().code != platform::win_code_from_errno(ENOTDIR))
    return {.failure = moved, .set_stays = true, .unmarked_because = std::nullopt};
  // Copies without their marker are never put back; what cannot be deleted now the next
  // installation's drop deletes.
  (void)common::remove_temporary_path(folder);
  return {.failure = std::nullopt, .set_stays = false, .unmarked_because = moved};
}

// The names of the copies kept, as the marker's last line lists them.
std::string kept_names(const EarlierSet& earlier) {
  std::string names;
  const std::pair<std::string_view, const std::optional<std::string>*> copies[] = {
      {kKeptConfig, &earlier.config}, {kKeptDefinition, &earlier.definition}, {kKeptSecrets, &earlier.secrets}};
  for (const auto& [name, bytes] : copies)
    if (*bytes) names += (names.empty() ? "" : " ") + std::string(name);
  return names;
}

std::string marker_text(std::string_view stamp, std::string_view cell_id, std::string_view names) {
  return std::string(stamp) + "\n" + std::string(cell_id) + "\n" + std::string(names);
}

// The marker's owner once the installing process gave its rollback up unfinished: no process.
constexpr pid_t kUnfinishedRollbackOwner = 0;

// What a marker's lines say; a field that is missing or unreadable is none.
struct MarkerFields {
  std::string stamp;
  std::optional<pid_t> owner;
  std::optional<std::string> cell_id;
  std::optional<std::string> names;
};

MarkerFields marker_fields(const std::string& marker) {
  MarkerFields fields;
  const auto split = marker.find('\n');
  fields.stamp = marker.substr(0, split);
  try {
    std::size_t used = 0;
    const long owner = std::stol(fields.stamp, &used);
    if (used > 0) fields.owner = static_cast<pid_t>(owner);
  } catch (...) {
  }
  if (split == std::string::npos) return fields;
  const auto names_at = marker.find('\n', split + 1);
  if (names_at == std::string::npos) return fields;
  const std::string cell_id = marker.substr(split + 1, names_at - split - 1);
  if (!records::is_cell_identifier(cell_id)) return fields;
  fields.cell_id = cell_id;
  // The names of a whole marker: each one a copy's, one space apart.
  std::string names = marker.substr(names_at + 1);
  for (std::size_t at = 0; at <= names.size();) {
    const auto end = std::min(names.find(' ', at), names.size());
    const std::string_view name = std::string_view(names).substr(at, end - at);
    if (name != kKeptConfig && name != kKeptDefinition && name != kKeptSecrets && !(name.empty() && names.empty()))
      return fields;
    at = end + 1;
  }
  if (fields.owner) fields.names = std::move(names);
  return fields;
}

// Whether the names line of a marker names the copy `name`.
bool names_copy(const std::string& names, std::string_view name) {
  for (std::size_t at = 0; at <= names.size();) {
    const auto end = std::min(names.find(' ', at), names.size());
    if (std::string_view(names).substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// The names of the copies in the kept folder.
std::string present_copies(const std::filesystem::path& folder) {
  std::string names;
  for (std::string_view name : {kKeptConfig, kKeptDefinition, kKeptSecrets}) {
    std::error_code ec;
    if (std::filesystem::symlink_status(folder / name, ec).type() != std::filesystem::file_type::not_found)
      names += (names.empty() ? "" : " ") + std::string(name);
  }
  return names;
}

// The Cell a configuration file names, or empty.
std::string configured_cell(const std::filesystem::path& path) {
  auto bytes = records::read_private_file(path, kMarkerReadCap * 16);
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), path);
    return {};
  }
  auto config = records::read_cell_supervisor_config(*bytes);
  return config ? config->cell_id : std::string();
}


// Hands the kept set over to whichever process starts next. Should the marker not take the
// change (the disk still full), it keeps naming this process, which finishes the rollback itself
// at its next installation or refresh, and any other process once this one is gone.
// A marker that could not be rewritten is said among the rollback's failures.
void hand_over_kept_set(const std::filesystem::path& folder, std::string_view cell_id, std::string_view names,
                        std::vector<std::string>& failures) {
  auto written = records::write_private_file(
      folder / kInstallMarker, marker_text(std::to_string(kUnfinishedRollbackOwner) + " 0", cell_id, names));
  if (!written)
    failures.push_back("hand the kept installation over to the next start (this process finishes it at its next "
                       "installation or refresh): " +
                       written.error().text);
}

std::expected<void, NativeError> keep_earlier_set(const std::filesystem::path& folder, std::string_view cell_id,
                                                  const EarlierSet& earlier) {
  // Copies an earlier installation left unmarked (killed before its marker) go first; a leftover
  // that cannot go would be mixed into this set.
  if (auto dropped = drop_kept_set(folder); dropped.failure) return std::unexpected(NativeError::plain(*dropped.failure));
  if (auto made = records::ensure_private_dir(folder); !made) return std::unexpected(made.error());
  const std::pair<std::string_view, const std::optional<std::string>*> copies[] = {
      {kKeptConfig, &earlier.config}, {kKeptDefinition, &earlier.definition}, {kKeptSecrets, &earlier.secrets}};
  for (const auto& [name, bytes] : copies) {
    if (!*bytes) continue;
    if (auto kept = records::write_private_file(folder / name, **bytes); !kept) return std::unexpected(kept.error());
  }
  return records::write_private_file(
      folder / kInstallMarker, marker_text(own_process_stamp(), cell_id, kept_names(earlier)));
}

enum class KeptSet { none, restored, in_use, incomplete };

struct KeptSetRepair {
  KeptSet state = KeptSet::none;
  std::vector<std::string> failures;  // what could not go back, when incomplete
};

// Under the install lock: puts back the set an installation that did not end left behind. The set
// and its marker stay until every file is back, so a repair that fails is tried again.
KeptSetRepair restore_interrupted_install() {
  auto folder = install_keep_folder();
  if (!folder) return {};
  // What a removal cut short left aside is no set; it goes now, or at a later start.
  (void)common::finish_removal(*folder);
  auto marker = records::read_private_file(*folder / kInstallMarker, kMarkerReadCap);
  // A marker that is there but cannot be read still guards its set.
  if (!marker && !names_nothing(marker.error()))
    return {KeptSet::incomplete,
            {"read the kept installation's marker: " + platform::failure_naming(marker.error(), *folder / kInstallMarker)}};
  if (!marker) return {};
  // "<stamp>\n<cell id>\n<the copies kept>".
  const MarkerFields fields = marker_fields(*marker);
  // Another process that is still installing owns its set; a set whose rollback could not finish
  // is anyone's to finish.
  // An owner named in another PID namespace than this process's table (or one that could not be
  // told) cannot be judged from here: its id names another process, and its set is in use.
  if (fields.owner && *fields.owner != kUnfinishedRollbackOwner) {
    if (!platform::named_in_this_table(stamp_namespace(fields.stamp))) return {KeptSet::in_use, {}};
    if (*fields.owner != platform::this_process_id_as_proc_shows_it() && platform::process_alive(*fields.owner)) {
      // A live process whose start cannot be read may be the installer itself: only a start read
      // and found other than the stamp's says the id was taken by another process.
      const bool start_told = platform::process_start_ticks(*fields.owner) && platform::process_creation_filetime(*fields.owner);
      if (!start_told || stamp_in_this_table(*fields.owner) == fields.stamp ||
          earlier_process_stamp(*fields.owner) == fields.stamp)
        return {KeptSet::in_use, {}};
    }
  }
  // A marker read back torn (its tail or its bytes lost) is no "nothing kept": it is written only
  // once every copy is, and no copy goes before it, so the copies there are the set, and its Cell
  // is the one the kept (or else the live) configuration names.
  // A names line cut at a name's end looks whole: a copy there that it does not name tells.
  const std::string there = present_copies(*folder);
  bool unlisted = !fields.names;
  for (std::string_view name : {kKeptConfig, kKeptDefinition, kKeptSecrets})
    unlisted = unlisted || (names_copy(there, name) && !names_copy(*fields.names, name));
  const std::string names = unlisted ? there : *fields.names;
  std::string cell_id = fields.cell_id.value_or(std::string());
  if (!records::is_cell_identifier(cell_id)) cell_id = configured_cell(*folder / kKeptConfig);
  if (!records::is_cell_identifier(cell_id)) {
    auto live = records::supervisor_config_path();
    if (live) cell_id = configured_cell(*live);
  }
  if (!records::is_cell_identifier(cell_id))
    return {KeptSet::incomplete,
            {"the kept installation's marker is unreadable, and no configuration names the Vizavuru Dizo it keeps"}};
  auto listed = [&](std::string_view name) { return names_copy(names, name); };
  auto config_path = records::supervisor_config_path();
  auto definition_path = supervisor_task_xml_path();
  if (!config_path || !definition_path) return {};
  std::vector<std::string> failures;
  // A copy the marker names must be there: one that is gone is never read as "no file before",
  // which would remove the live file.
  auto kept = [&](std::string_view name) -> std::optional<std::string> {
    if (!listed(name)) return std::nullopt;
    auto bytes = read_existing(*folder / name, "the kept " + std::string(name));
    if (!bytes) {
      failures.push_back(bytes.error().text);
      return std::nullopt;
    }
    if (!*bytes) failures.push_back("the kept " + std::string(name) + " is missing");
    return std::move(*bytes);
  };
  const auto kept_config = kept(kKeptConfig);
  const auto kept_definition = kept(kKeptDefinition);
  const auto kept_secrets = kept(kKeptSecrets);
  // Nothing goes back from a set not wholly read: a copy that could not be read is not an absence.
  if (failures.empty())
    failures = restore_earlier_files(*config_path, kept_config, *definition_path, kept_definition, cell_id,
                                     kept_secrets);
  if (!failures.empty()) {
    hand_over_kept_set(*folder, cell_id, names, failures);
    return {KeptSet::incomplete, std::move(failures)};
  }
  // Everything is back; a set that stays would be put back again over whatever comes next.
  if (auto dropped = drop_kept_set(*folder); dropped.failure) {
    failures.push_back(*dropped.failure);
    if (dropped.set_stays) hand_over_kept_set(*folder, cell_id, names, failures);
    return {KeptSet::incomplete, std::move(failures)};
  }
  return {KeptSet::restored, {}};
}


}  // namespace

std::expected<bool, NativeError> finish_interrupted_supervisor_install() {
  std::lock_guard lock(supervisor_install_lock());
  auto repair = restore_interrupted_install();
  if (repair.state == KeptSet::incomplete) return std::unexpected(earlier_rollback_incomplete(repair.failures));
  return repair.state == KeptSet::restored;
}

std::expected<void, NativeError> drop_interrupted_supervisor_install() {
  std::lock_guard lock(supervisor_install_lock());
  auto folder = install_keep_folder();
  if (!folder) return std::unexpected(folder.error());
  // Renamed aside whole, so that a set half removed is never put back.
  if (auto dropped = drop_kept_set(*folder); dropped.failure) return std::unexpected(NativeError::plain(*dropped.failure));
  return {};
}

std::string_view supervisor_build_revision() { return QUELBY_SOURCE_REVISION; }

std::string encode_utf16le_bom(std::string_view text) {
  std::u16string units = foundation::utf8_to_utf16_lossy(text);
  std::string out = "\xff\xfe";
  out.reserve(2 + units.size() * 2);
  for (char16_t unit : units) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

std::expected<std::string, std::string> supervisor_task_definition(std::string_view sid,
                                                                   const std::filesystem::path& executable,
                                                                   const std::filesystem::path& config_path) {
  if (!sid_acceptable(sid)) return std::unexpected(std::string("the Vizavuru Dizo task needs the user's SID"));
  for (const auto& path : {executable, config_path}) {
    const std::string text = foundation::utf16_to_utf8_lossy(foundation::utf8_to_utf16_lossy(path.string()));
    if (!path_acceptable(text))
      return std::unexpected("Vizavuru Dizo task path " + text + " must be absolute and plain");
  }
  const std::string name = std::string(kSupervisorTaskPrefix) + std::string(sid);
  const std::string arguments =
      "--cell-supervisor " + platform::quote_command_line_argument(config_path.string());
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  xml += "<Task version=\"1.3\" xmlns=\"" + std::string(platform::task_schema_namespace) + "\">\n";
  xml += "  <RegistrationInfo>\n";
  xml += "    <Author>Quelby Host</Author>\n";
  xml += "    <Description>" + common::xml_escape("Runs this account's private Vizavuru Dizo for Quelby Host.") +
         "</Description>\n";
  xml += "    <URI>" + common::xml_escape("\\" + name) + "</URI>\n";
  xml += "  </RegistrationInfo>\n";
  xml += "  <Triggers>\n";
  xml += "    <LogonTrigger>\n";
  xml += "      <Enabled>true</Enabled>\n";
  xml += "      <UserId>" + std::string(sid) + "</UserId>\n";
  xml += "      <Repetition>\n";
  xml += "        <Interval>PT5M</Interval>\n";
  xml += "        <StopAtDurationEnd>false</StopAtDurationEnd>\n";
  xml += "      </Repetition>\n";
  xml += "    </LogonTrigger>\n";
  xml += "  </Triggers>\n";
  xml += "  <Principals>\n";
  xml += "    <Principal id=\"Author\">\n";
  xml += "      <UserId>" + std::string(sid) + "</UserId>\n";
  xml += "      <LogonType>InteractiveToken</LogonType>\n";
  xml += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  xml += "    </Principal>\n";
  xml += "  </Principals>\n";
  xml += "  <Settings>\n";
  xml += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  xml += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  xml += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  xml += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  xml += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  xml += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  xml += "    <IdleSettings>\n";
  xml += "      <StopOnIdleEnd>false</StopOnIdleEnd>\n";
  xml += "      <RestartOnIdle>false</RestartOnIdle>\n";
  xml += "    </IdleSettings>\n";
  xml += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  xml += "    <Enabled>true</Enabled>\n";
  xml += "    <Hidden>true</Hidden>\n";
  xml += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  xml += "    <WakeToRun>false</WakeToRun>\n";
  xml += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  xml += "    <Priority>5</Priority>\n";
  xml += "    <RestartOnFailure>\n";
  xml += "      <Interval>PT1M</Interval>\n";
  xml += "      <Count>999</Count>\n";
  xml += "    </RestartOnFailure>\n";
  xml += "  </Settings>\n";
  xml += "  <Actions Context=\"Author\">\n";
  xml += "    <Exec>\n";
  xml += "      <Command>" + common::xml_escape(executable.string()) + "</Command>\n";
  xml += "      <Arguments>" + common::xml_escape(arguments) + "</Arguments>\n";
  xml += "    </Exec>\n";
  xml += "  </Actions>\n";
  xml += "</Task>\n";
  return xml;
}

std::expected<void, std::string> run_schtasks(const std::vector<std::string>& args,
                                              std::chrono::milliseconds time_limit) {
  const auto system_root = common::lookup_env_var("SystemRoot");
  if (!system_root) return std::unexpected(std::string("no SystemRoot"));
  // Only the drive form names the machine's Windows folder: an inherited path of this machine (in a
  // folder another account can write to, say) would choose the program that runs.
  if (!platform::is_drive_form(*system_root)) return std::unexpected(std::string("no SystemRoot"));
  auto tool = platform::local_system_path(*system_root + "\\System32\\schtasks.exe");
  if (!tool)
    return std::unexpected("run schtasks: " + platform::os_error_from_code(platform::win_error::path_not_found).text());
  auto run = common::run_captured(tool->string(), args, time_limit);
  if (!run) return std::unexpected("run schtasks: " + run.error().text());
  if (!*run) return std::unexpected("schtasks " + (args.empty() ? std::string() : args.front()) + " did not finish");
  if ((*run)->status.success()) return {};
  std::string text((*run)->standard_error);
  const std::u16string wide = foundation::utf8_to_utf16_lossy(text);
  text = foundation::utf16_to_utf8_lossy(wide);
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.empty()) return std::unexpected("schtasks " + (args.empty() ? std::string() : args.front()) + " failed");
  return std::unexpected(text);
}

std::expected<std::string, NativeError> supervisor_task_name() {
  auto sid = current_account_sid();
  if (!sid) return std::unexpected(sid.error());
  return std::string(kSupervisorTaskPrefix) + *sid;
}

std::expected<std::filesystem::path, NativeError> supervisor_task_xml_path() {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / kSupervisorTaskFile;
}

std::expected<void, NativeError> create_and_run_supervisor_task(std::string_view name,
                                                                const std::filesystem::path& definition) {
  if (!foundation::is_valid_utf8(definition.string()))
    return std::unexpected(NativeError::coded("native.cell_supervisor.service_path_not_utf8", "service path is not UTF-8"));
  if (auto created = run_schtasks({"/Create", "/TN", std::string(name), "/XML", definition.string(), "/F"}); !created)
    return std::unexpected(NativeError::plain(created.error()));
  if (auto ran = run_schtasks({"/Run", "/TN", std::string(name)}); !ran)
    return std::unexpected(NativeError::plain(ran.error()));
  return {};
}

std::expected<void, NativeError> reregister_supervisor_task(const std::filesystem::path& definition) {
  auto name = supervisor_task_name();
  if (!name) return std::unexpected(name.error());
  return create_and_run_supervisor_task(*name, definition);
}

bool wait_for_supervisor_stop(const std::function<bool()>& stopped, std::chrono::milliseconds limit,
                              std::chrono::milliseconds pause, std::string_view what) {
  platform::Clock& real = platform::default_clock();
  const auto deadline = real.now_steady() + limit;
  for (;;) {
    if (stopped()) return true;
    if (real.now_steady() >= deadline) break;
    real.sleep_for(pause);
  }
  foundation::log_line("The Vizavuru Dizo supervisor had not stopped " + std::to_string(limit.count()) +
                       " ms after it was asked to: " + std::string(what));
  return false;
}

std::optional<std::string> stop_supervisor_task(std::string_view name, std::chrono::milliseconds tool_limit) {
  std::optional<std::string> unended;
  if (auto ended = run_schtasks({"/End", "/TN", std::string(name)}, tool_limit);
      !ended && ended.error() != service::schtasks_no_such_task && ended.error() != service::schtasks_not_running(name)) {
    unended = ended.error();
    foundation::log_line("The Vizavuru Dizo supervisor's task could not be ended: " + *unended);
  }
  // Whether the supervisor stopped is judged by its pipe all the same: a run the tool said nothing
  // of may have ended, and one it ended may take a while to go.
  auto pipe = supervisor_pipe_name();
  if (!pipe) return unended;
  (void)wait_for_supervisor_stop([&] { return !supervisor_pipe_present(*pipe); }, kStopWaitLimit, kStopWaitPoll,
                                 "its pipe was still there once its task was ended");
  return unended;
}

std::expected<std::optional<std::string>, NativeError> disable_supervisor_task() {
  auto name = supervisor_task_name();
  if (!name) return std::unexpected(name.error());
  // A task that is not there starts nothing: as good as disabled, and there is no run of it to end.
  if (auto disabled = run_schtasks({"/Change", "/TN", *name, "/DISABLE"});
      !disabled && disabled.error() != service::schtasks_no_such_task)
    return std::unexpected(NativeError::coded(std::string(kTaskDisableFailed), "disable Vizavuru Dizo scheduled task: {error}",
                                              {{"error", NativeError::plain(disabled.error())}}));
  if (auto unended = stop_supervisor_task(*name)) return "end Vizavuru Dizo scheduled task: " + *unended;
  return std::optional<std::string>();
}

std::expected<void, NativeError> delete_supervisor_task(std::chrono::milliseconds tool_limit) {
  auto name = supervisor_task_name();
  if (!name) return std::unexpected(name.error());
  auto deleted = run_schtasks({"/Delete", "/TN", *name, "/F"}, tool_limit);
  if (deleted || deleted.error() == service::schtasks_no_such_task) return {};
  // A task left starts a supervisor again at the next sign-in, unless it was disabled before.
  foundation::log_line("The Vizavuru Dizo supervisor's task could not be deleted: " + deleted.error());
  return std::unexpected(NativeError::coded(std::string(kTaskDeleteFailed), "delete Vizavuru Dizo scheduled task: {error}",
                                            {{"error", NativeError::plain(deleted.error())}}));
}

NativeError task_tool_words(NativeError failure) {
  if (failure.code != kTaskDisableFailed && failure.code != kTaskDeleteFailed) return failure;
  auto said = failure.params.find("error");
  if (said == failure.params.end()) return failure;
  return std::move(said->second);
}

std::expected<void, NativeError> restore_cell_secrets(std::string_view cell_id,
                                                     const std::optional<std::string>& earlier_sealed) {
  if (!earlier_sealed) return remove_cell_secrets(cell_id);
  // The earlier sealed bytes go back as they were, so the file is the one it was.
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  return records::restore_file(*path, earlier_sealed, /*private_file=*/true);
}

std::expected<std::optional<std::string>, NativeError> read_sealed_secrets(std::string_view cell_id) {
  auto path = cell_secrets_path(cell_id);
  if (!path) return std::unexpected(path.error());
  return read_existing(*path, "the sealed identity");
}

std::expected<void, NativeError> register_supervisor_task(const std::filesystem::path& config_path) {
  auto executable = foundation::current_exe_path();
  if (!executable) return std::unexpected(NativeError::plain("resolve signed Host executable: " + executable.error()));
  auto sid = current_account_sid();
  if (!sid) return std::unexpected(sid.error());
  auto name = supervisor_task_name();
  if (!name) return std::unexpected(name.error());
  auto definition_path = supervisor_task_xml_path();
  if (!definition_path) return std::unexpected(definition_path.error());
  auto definition = supervisor_task_definition(*sid, *executable, config_path);
  if (!definition) return std::unexpected(NativeError::plain(definition.error()));
  const auto read_earlier = read_existing(*definition_path, "supervisor-task.xml");
  if (!read_earlier) return std::unexpected(read_earlier.error());
  const std::optional<std::string>& earlier = *read_earlier;
  if (auto written = records::write_private_file(*definition_path, encode_utf16le_bom(*definition)); !written)
    return std::unexpected(written.error());
  // A run the end left going is said by the stop; the new run's readiness, waited for next, judges
  // the installation.
  (void)stop_supervisor_task(*name);
  auto started = create_and_run_supervisor_task(*name, *definition_path);
  if (started) return {};
  (void)records::restore_file(*definition_path, earlier, /*private_file=*/true);
  // The task made here goes with the start that failed, or the earlier one is started again. What
  // could not be put back is said with the failure: a refresh has no rollback after it, and the
  // task left (created and enabled, or the earlier one not running) is what the owner meets next.
  const auto put_back = earlier ? create_and_run_supervisor_task(*name, *definition_path) : delete_supervisor_task();
  const NativeError failure = NativeError::coded("native.cell_supervisor.task_start_failed",
                                                 "start Vizavuru Dizo scheduled task: {error}",
                                                 {{"error", started.error()}});
  if (!put_back) return std::unexpected(supervisor_task_not_put_back(failure, put_back.error()));
  return std::unexpected(failure);
}

NativeError supervisor_task_not_put_back(const NativeError& failure, NativeError cause) {
  return NativeError::coded("native.cell_supervisor.task_not_put_back",
                            "{failure}; the Vizavuru Dizo supervisor's task could not be put back as it was "
                            "before ({cause})",
                            {{"failure", failure}, {"cause", task_tool_words(std::move(cause))}});
}

std::expected<CellSupervisorStatus, NativeError> converge_cell_supervisor(const CellSupervisorConfig& config,
                                                                          const CellSupervisorSecrets& secrets,
                                                                          std::uint64_t start, platform::Clock& clock) {
  if (auto valid = records::validate_cell_supervisor_config(config); !valid) return std::unexpected(valid.error());
  if (auto complete = records::check_cell_secrets_complete(secrets); !complete) return std::unexpected(complete.error());
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  if (auto made = records::ensure_private_dir(*root); !made) return std::unexpected(made.error());
  if (auto made = records::ensure_private_dir(config.data_home); !made) return std::unexpected(made.error());

  // The earlier secrets must still open; they go back in their sealed form if the write below fails.
  if (auto earlier = unlock_cell_secrets(config.cell_id); !earlier) return std::unexpected(earlier.error());
  else if (*earlier) OPENSSL_cleanse((*earlier)->data(), (*earlier)->size());
  const auto read_sealed = read_sealed_secrets(config.cell_id);
  if (!read_sealed) return std::unexpected(read_sealed.error());
  const std::optional<std::string>& earlier_sealed = *read_sealed;

  WipedText sealed_text{records::cell_secrets_to_json(secrets)};
  if (auto sealed = seal_cell_secrets(config.cell_id, *sealed_text.text); !sealed) return std::unexpected(sealed.error());
  if (auto written = write_cell_supervisor_config(config); !written) {
    // What still fails to go back here is put back by the caller's rollback from the kept set.
    (void)restore_cell_secrets(config.cell_id, earlier_sealed);
    return std::unexpected(written.error());
  }
  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  if (auto registered = register_supervisor_task(*config_path); !registered)
    return std::unexpected(registered.error());

  return wait_for_supervisor([&](const CellSupervisorStatus& status) { return converged(status, config, start); },
                             NativeError::coded("native.cell_supervisor.install_timeout",
                                                "Vizavuru Dizo supervisor did not converge before the health deadline"),
                             clock);
}

std::expected<CellSupervisorStatus, NativeError> wait_for_supervisor(
    const std::function<bool(const CellSupervisorStatus&)>& accept, const NativeError& on_timeout,
    platform::Clock& clock) {
  const auto deadline = clock.now_steady() + kConvergeLimit;
  for (;;) {
    if (clock.now_steady() >= deadline) return std::unexpected(on_timeout);
    if (auto status = live_supervisor_status(); status && accept(*status)) return std::move(*status);
    clock.sleep_for(kConvergePoll);
  }
}

std::expected<CellSupervisorStatus, NativeError> install_cell_supervisor(const CellSupervisorConfig& config,
                                                                         const CellSupervisorSecrets& secrets,
                                                                         platform::Clock& clock) {
  if (auto valid = records::validate_cell_supervisor_config(config); !valid) return std::unexpected(valid.error());
  if (auto complete = records::check_cell_secrets_complete(secrets); !complete) return std::unexpected(complete.error());
  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  auto definition_path = supervisor_task_xml_path();
  if (!definition_path) return std::unexpected(definition_path.error());
  auto keep_folder = install_keep_folder();
  if (!keep_folder) return std::unexpected(keep_folder.error());

  std::lock_guard lock(supervisor_install_lock());
  // An earlier installation that never ended first gets its own earlier set back; one that another
  // process is still running keeps it.
  // A rollback still unfinished keeps its set, which a new installation must not replace.
  if (auto repair = restore_interrupted_install(); repair.state == KeptSet::in_use)
    return std::unexpected(NativeError::plain("another installation of the Vizavuru Dizo supervisor is under way"));
  else if (repair.state == KeptSet::incomplete)
    return std::unexpected(earlier_rollback_incomplete(repair.failures));
  // What cannot be read now could not be put back: the installation stops before anything changes.
  const auto read_config = read_existing(*config_path, "supervisor.json");
  if (!read_config) return std::unexpected(read_config.error());
  const auto read_definition = read_existing(*definition_path, "supervisor-task.xml");
  if (!read_definition) return std::unexpected(read_definition.error());
  const std::optional<std::string>& earlier_config = *read_config;
  const std::optional<std::string>& earlier_definition = *read_definition;
  // Existing secrets that cannot be opened stop the installation before anything changes.
  if (auto unlocked = unlock_cell_secrets(config.cell_id); !unlocked) return std::unexpected(unlocked.error());
  else if (*unlocked) OPENSSL_cleanse((*unlocked)->data(), (*unlocked)->size());
  const auto read_secrets = read_sealed_secrets(config.cell_id);
  if (!read_secrets) return std::unexpected(read_secrets.error());
  const std::optional<std::string>& earlier_secrets = *read_secrets;
  if (auto root = records::supervisor_cells_root(); !root) return std::unexpected(root.error());
  else if (auto made = records::ensure_private_dir(*root); !made) return std::unexpected(made.error());
  // Nothing changes before the earlier set is safe on disk.
  const EarlierSet earlier{earlier_config, earlier_definition, earlier_secrets};
  if (auto kept = keep_earlier_set(*keep_folder, config.cell_id, earlier); !kept) {
    // Nothing changed yet: a set that stays here matches the files, and putting it back changes
    // nothing.
    (void)drop_kept_set(*keep_folder);
    return std::unexpected(kept.error());
  }

  const std::uint64_t start = records::cell_time_seconds(clock);
  auto status = converge_cell_supervisor(config, secrets, start, clock);
  if (!status) {
    auto failures = restore_earlier_files(*config_path, earlier_config, *definition_path, earlier_definition,
                                          config.cell_id, earlier_secrets);
    // The kept set is the only copy of what did not go back: it stays, marked, for the next start.
    if (!failures.empty()) {
      hand_over_kept_set(*keep_folder, config.cell_id, kept_names(earlier), failures);
      return std::unexpected(rollback_incomplete(status.error(), failures));
    }
  }
  const Dropped dropped = drop_kept_set(*keep_folder);
  if (!status) {
    // Rolled back, the set matches the files again and the next start putting it back changes
    // nothing; the answer says what its removal met.
    const auto& met = dropped.failure ? dropped.failure : dropped.unmarked_because;
    if (met)
      return std::unexpected(NativeError::coded("native.cell_supervisor.rolled_back_set_left", "{failure}; {met}",
                                                {{"failure", status.error()}, {"met", NativeError::plain(*met)}}));
    return status;
  }
  if (dropped.failure) {
    // Installed over a set gone aside whose folder could not be flushed: only a crash before the
    // disk keeps the folder brings it back, and the answer is the supervisor's own.
    if (!dropped.set_stays) return status;
    // Installed, the set that stays would undo this installation at the next start: it is undone
    // now instead, and said so.
    const NativeError failure = NativeError::plain(*dropped.failure + "; the earlier installation is put back");
    auto failures = restore_earlier_files(*config_path, earlier_config, *definition_path, earlier_definition,
                                          config.cell_id, earlier_secrets);
    if (!failures.empty()) {
      hand_over_kept_set(*keep_folder, config.cell_id, kept_names(earlier), failures);
      return std::unexpected(rollback_incomplete(failure, failures));
    }
    return std::unexpected(failure);
  }
  return status;
}


std::expected<bool, NativeError> interrupted_supervisor_install_kept() {
  auto folder = install_keep_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path marker = *folder / kInstallMarker;
  auto kind = platform::name_type(marker);
  if (!kind)
    return std::unexpected(
        NativeError::plain("look at the kept installation's marker: " + platform::failure_naming(kind.error(), marker)));
  return *kind != std::filesystem::file_type::not_found;
}

// The failure keeps its own code and words beside the unfinished rollback, so both are shown in
// the owner's language. The causes are the steps that failed, said as they were taken.
NativeError rollback_incomplete(const NativeError& failure, const std::vector<std::string>& causes) {
  std::string cause;
  for (const auto& each : causes) cause += (cause.empty() ? "" : "; ") + each;
  return NativeError::coded("native.cell_supervisor.rollback_incomplete",
                            "{failure}; rollback incomplete: {causes}. The earlier files are kept and go back at the "
                            "next start.",
                            {{"failure", failure}, {"causes", NativeError::plain(std::move(cause))}});
}

NativeError earlier_rollback_incomplete(const std::vector<std::string>& failures) {
  return rollback_incomplete(NativeError::coded("native.cell_supervisor.earlier_install_failed",
                                                "an earlier installation of the Vizavuru Dizo supervisor failed"),
                             failures);
}

}  // namespace quelby::cell

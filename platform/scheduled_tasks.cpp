#include "platform/environment.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/outside_text.hpp"
#include "platform/pause.hpp"

#include "platform/proc_files.hpp"

#include <expat.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/file_stems.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/proc_tables.hpp"
#include "platform/service_manager.hpp"
#include "platform/trusted_paths.hpp"
#include "platform/deadline.hpp"

#ifndef QUELBY_SCHTASKS_PATH
#define QUELBY_SCHTASKS_PATH "quelby-schtasks"
#endif

namespace quelby::platform {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A definition is a few kilobytes; a record holds one.
constexpr std::size_t definition_cap = 1u << 20;
constexpr std::size_t record_cap = 1u << 20;
// A task definition nests a handful of elements deep; a document nested far deeper is no task, and
// every element's place is looked up by its whole path.
constexpr std::size_t definition_depth_cap = 32;
// How long ending a task waits for its instance to go, and for a just-started one to show itself.
constexpr auto end_wait = 10s;
constexpr auto instance_show_wait = 5s;
constexpr auto poll_pause = 20ms;
using Clock = std::chrono::steady_clock;
// How long a host that is ending waits for a caller that holds its instance still, and a caller
// for another that holds it (hold_instance).
constexpr auto host_hold_wait = 5s;
// The task host's answer to a start is a code (task_host_answer_limit).
constexpr std::size_t task_host_answer_cap = 16;
// A task's output log is turned over to one older copy ("<task>.log.1") once a write would take it
// past this, and a line may run on past it by the allowance to end whole.
constexpr std::uintmax_t task_log_bound = 10 * 1024 * 1024;
constexpr std::uintmax_t task_log_line_allowance = 1024 * 1024;
// How long the host waits, once the action's job has ended, for the log's last output to be written.
constexpr auto output_pump_wait = 5s;
constexpr uint32_t service_disabled_code = 1058;
constexpr uint32_t not_active_code = 1062;

// ---- definition -------------------------------------------------------------------------------

struct DefinitionReader {
  XML_Parser parser = nullptr;
  // Why the reading stopped early; empty while it goes on.
  std::string refused;
  std::vector<std::string> path;
  std::string text;
  bool root_ok = false;
  int exec_count = 0;
  int principal_count = 0;
  TaskDefinition definition;
  // The Enabled of the boot trigger being read (true unless it says otherwise).
  bool trigger_enabled = true;
};

// An xs:boolean: "true", "false", "1" or "0", with white space around it; none for anything else.
std::optional<bool> schema_boolean(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blank) - first + 1);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

void refuse_definition(DefinitionReader& reader, std::string reason) {
  if (reader.refused.empty()) reader.refused = std::move(reason);
  XML_StopParser(reader.parser, XML_FALSE);
}

// A task definition has no document type: one would bring entity declarations, whose expansion
// turns a small file into an arbitrarily large text.
void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  refuse_definition(*static_cast<DefinitionReader*>(user), "the task XML declares a document type");
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* reader = static_cast<DefinitionReader*>(user);
  if (reader->path.size() >= definition_depth_cap) {
    refuse_definition(*reader, "the task XML is nested too deeply");
    return;
  }
  std::string_view full(name);
  auto bar = full.rfind('|');
  std::string local(bar == std::string_view::npos ? full : full.substr(bar + 1));
  if (reader->path.empty())
    reader->root_ok = local == "Task" && bar != std::string_view::npos && full.substr(0, bar) == task_schema_namespace;
  reader->path.push_back(local);
  reader->text.clear();
  const std::string where = joined(reader->path);
  if (where == "Task/Actions/Exec") ++reader->exec_count;
  if (where == "Task/Triggers/BootTrigger") reader->trigger_enabled = true;
  if (where == "Task/Principals/Principal" && ++reader->principal_count > 1)
    refuse_definition(*reader, "the task has more than one principal");
  // A group principal runs on Windows as a signed-in member of the group; this machine has no
  // such member to run it as, and running it as the caller would run it as whoever registered it.
  if (where == "Task/Principals/Principal/GroupId")
    refuse_definition(*reader, "the task's principal is a group (GroupId), which is not supported");
}

// Sets `flag` from the element's text, refusing the definition when it is no schema boolean.
void read_boolean(DefinitionReader& reader, bool& flag) {
  if (auto value = schema_boolean(reader.text)) flag = *value;
  else refuse_definition(reader, "the task XML has an invalid boolean: " + reader.text.substr(0, 32));
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* reader = static_cast<DefinitionReader*>(user);
  if (!reader->refused.empty()) return;
  const std::string where = joined(reader->path);
  auto& d = reader->definition;
  if (where == "Task/RegistrationInfo/URI") d.uri = reader->text;
  else if (where == "Task/Principals/Principal/UserId") d.user_id = reader->text;
  else if (where == "Task/Settings/MultipleInstancesPolicy") d.multiple_instances_policy = reader->text;
  else if (where == "Task/Settings/Enabled") read_boolean(*reader, d.enabled);
  else if (where == "Task/Triggers/BootTrigger/Enabled") read_boolean(*reader, reader->trigger_enabled);
  else if (where == "Task/Triggers/BootTrigger" && reader->trigger_enabled) d.at_startup = true;
  else if (where == "Task/Actions/Exec/Command" && reader->exec_count == 1) d.command = reader->text;
  else if (where == "Task/Actions/Exec/Arguments" && reader->exec_count == 1) d.arguments = reader->text;
  else if (where == "Task/Actions/Exec/WorkingDirectory" && reader->exec_count == 1) d.working_directory = reader->text;
  if (!reader->refused.empty()) return;
  reader->path.pop_back();
  reader->text.clear();
}

void XMLCALL on_text(void* user, const XML_Char* data, int length) {
  static_cast<DefinitionReader*>(user)->text.append(data, static_cast<std::size_t>(length));
}

// ---- records ----------------------------------------------------------------------------------

std::string escaped_task_name(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : name) {
    auto c = static_cast<unsigned char>(raw);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (std::isalnum(c) || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

// Task names are held to the length Windows gives them, counted as Windows counts text (in UTF-16
// units, utf16_length).
constexpr std::size_t longest_task_name = 238;

// Why a name can be no task's: 123 for one no task may have (empty, holding "/" or NUL, or no
// UTF-8 text), 206 for one longer than a task name may be. Nothing for a name a task may have.
std::optional<OsError> task_name_refusal(std::string_view name) {
  const auto length = utf16_length(name);
  if (name.empty() || !length || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return os_error_from_code(win_error::invalid_name);
  if (*length > longest_task_name) {
    OsError error = os_error_from_code(win_error::filename_exceed_range);
    error.message += " The task name is too long: it has " + std::to_string(*length) + " characters, and a task name has at most " +
                     std::to_string(longest_task_name) + ".";
    return error;
  }
  return std::nullopt;
}

// A file name holds at most 255 bytes, and a task's escaped name ("%20" for a space) is the stem of
// every file the stand-in keeps for it. The longest of them is root's record of an instance it
// hosts for an account, "<SID>.<stem>.instance.json", written through its temporary sibling
// "<SID>.<stem>.instance.next-<writer tag>": the stem gets what those leave of the 255.
constexpr std::size_t longest_principal_prefix = std::string_view(account_sid_prefix).size() + 10 + 1;
constexpr std::size_t longest_task_file_suffix = std::string_view(".instance.next-").size() + longest_writer_tag;
constexpr std::size_t longest_task_stem = longest_file_name - longest_principal_prefix - longest_task_file_suffix;
static_assert(longest_task_stem > shortened_stem_digest + 1);
// The stem of the names of every file the stand-in keeps for the task: its escaped name where that
// fits the longest of them, shortened otherwise (the escaped form's start, a "~", which no escaped
// form holds, and the digest).
std::string task_stem(std::string_view name) { return stem_that_fits(escaped_task_name(name), longest_task_stem, '~'); }

// The file of this suffix that an earlier build kept in `folder` under the task's whole escaped
// name (after `prefix`, in root's folder of hosted instances), where the stem is now shortened and
// that name fits a file's; none otherwise, as no build could have made it. Such a task is still
// found, its running instance still counts, and its record moves under the stem once it is written
// again.
std::optional<fs::path> earlier_task_file(const fs::path& folder, std::string_view name, std::string_view prefix,
                                          std::string_view suffix) {
  const std::string escaped = escaped_task_name(name);
  if (escaped.size() <= longest_task_stem) return std::nullopt;
  const std::string whole = std::string(prefix) + escaped + std::string(suffix);
  if (whole.size() > longest_file_name) return std::nullopt;
  return folder / whole;
}

// The folder of one principal's tasks: "<tasks>/<SID>" (or the account's own fallback name when
// another account took that one first), owned by the principal and private to it. A task's
// principal is the folder it lives in; the record inside, which the principal can write, must
// agree but never decides it. The folder is held open and reached through its descriptor, so a
// principal that renames its folder and puts a link in its place never steers a caller acting for
// it into another folder.
struct TaskFolder {
  fs::path path;
  std::string principal;
  uid_t account = 0;
  std::shared_ptr<FileHandle> handle;
  // The folder's own name, for a refusal to show: `path` goes through the held descriptor.
  fs::path shown;
  // Names the task's files by the whole escaped name, as an earlier build did, where the stem is
  // now shortened: set only to end an instance such a build's host runs, by its own files.
  bool whole_names = false;
};

// The principal's folder; none when it has none yet and `create` is false.
OsResult<std::optional<TaskFolder>> principal_folder(const std::string& principal, bool create) {
  auto account = uid_for_sid(principal);
  if (!account) return std::unexpected(os_error_from_code(win_error::invalid_sid));
  auto found = find_account_folder({scheduled_tasks_dir(), principal, *account}, create);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<TaskFolder>();
  auto opened = open_folder_no_follow(**found);
  if (!opened) return std::unexpected(opened.error());
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(last_os_error());
  const bool owned = st.st_uid == *account || st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!owned) return std::unexpected(refusal_naming(**found, "is another account's"));
  if ((st.st_mode & 077) != 0) return std::unexpected(refusal_naming(**found, "is open to other accounts"));
  auto handle = std::make_shared<FileHandle>(std::move(*opened));
  fs::path through = fs::path("/proc/self/fd") / std::to_string(handle->get());
  return std::optional<TaskFolder>(TaskFolder{std::move(through), principal, *account, std::move(handle), **found});
}

// The SID of a definition's principal in the form records keep: the caller's own account when the
// definition names none; none when it names no account of this machine.
std::optional<std::string> principal_sid(std::string_view user_id) {
  if (user_id.empty()) return current_account_sid();
  auto uid = uid_for_sid(std::string(user_id));
  if (!uid) return std::nullopt;
  return sid_for_uid(*uid);
}

// Whether the caller may register, run, end and delete the tasks of other accounts: the service
// account, and root, which stands for Administrators.
bool acts_for_every_account() { return process_is_administrator(); }

// The folders whose tasks the caller may see: its own, first; every account's for a caller that
// acts for every account. Its own folder that cannot be opened, or a listing of the tasks folder
// that fails, is an error naming the folder and the cause: a task it may hold would otherwise be
// answered "no such task" to a delete, or left beside a replace under the same name.
OsResult<std::vector<TaskFolder>> visible_folders() {
  std::vector<TaskFolder> folders;
  const std::string own = current_account_sid();
  auto mine = principal_folder(own, false);
  if (!mine) return std::unexpected(mine.error());
  if (*mine) folders.push_back(**mine);
  if (!acts_for_every_account()) return folders;
  std::set<std::string> principals;
  std::error_code ec;
  for (fs::directory_iterator it(scheduled_tasks_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // "<SID>", or "<SID>.<suffix>" when another account took the plain name; a SID holds no dot.
    const std::string entry = it->path().filename().string();
    const std::string sid = entry.substr(0, entry.find('.'));
    auto uid = uid_for_sid(sid);
    if (sid == own || !uid || sid_for_uid(*uid) != sid || principals.contains(sid)) continue;
    // Any account may make names here: only a folder that the account itself (or root, acting
    // for it) owns says the account has tasks, so names others made cost no lookup.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != *uid && st.st_uid != 0)) continue;
    principals.insert(sid);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    OsError error = os_error_from_errno(ec.value());
    error.message += " The tasks folder " + scheduled_tasks_dir().string() +
                     " could not be listed, so which accounts have tasks is not known.";
    return std::unexpected(std::move(error));
  }
  // Another account's folder that cannot be opened (open to others, not its own) holds no task the
  // caller would act on: that account's own doing, which must not deny the caller every task.
  for (const auto& sid : principals) {
    if (auto folder = principal_folder(sid, false); folder && *folder) folders.push_back(**folder);
  }
  return folders;
}

// The stem of the names of the task's files in `folder` (see TaskFolder::whole_names).
std::string task_stem_in(const TaskFolder& folder, std::string_view name) {
  return folder.whole_names ? escaped_task_name(name) : task_stem(name);
}

fs::path task_file(const TaskFolder& folder, std::string_view name, std::string_view suffix) {
  return folder.path / (task_stem_in(folder, name) + std::string(suffix));
}
fs::path record_path(const TaskFolder& folder, std::string_view name) { return task_file(folder, name, ".json"); }
fs::path instance_lock_path(const TaskFolder& folder, std::string_view name) {
  return task_file(folder, name, ".instance");
}
fs::path instance_info_path(const TaskFolder& folder, std::string_view name) {
  return task_file(folder, name, ".instance.json");
}
fs::path output_path(const TaskFolder& folder, std::string_view name) { return task_file(folder, name, ".log"); }
fs::path end_channel_path(const TaskFolder& folder, std::string_view name) { return task_file(folder, name, ".end"); }

// Where the task's record is: under the stem, or, when none is there, where an earlier build wrote
// it under the whole escaped name; the stem's name when neither is. A name that could not be looked
// at is the one answered, for the caller's own look or read to meet the failure and say it: taken
// for none, an earlier record would be answered no task, or registered over unseen.
fs::path found_record_path(const TaskFolder& folder, std::string_view name) {
  fs::path path = record_path(folder, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
  const auto earlier = earlier_task_file(folder.path, name, "", ".json");
  if (earlier && (::lstat(earlier->c_str(), &st) == 0 || errno != ENOENT)) return *earlier;
  return path;
}

// Removes a file the task left at `path` in the principal's folder, when it is the task's own: a
// plain file or a FIFO of one name, the principal's or root's, as the stand-in makes them. Anything
// else at the name (a link, a folder, a second name of some other file, another account's file) is
// the principal's doing, which no removal can judge: it is left, and said naming it. A name with
// nothing there is no failure.
OsStatus remove_own_task_file(const fs::path& path, const TaskFolder& folder) {
  const fs::path shown = folder.shown / path.filename();
  const auto left = [&](std::string_view what) {
    return std::unexpected(refusal_naming(shown, std::string(what) + ", so no file of the task's; it was left where it is."));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return left("is a link");
  if ((!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) || st.st_nlink != 1) return left("is no plain file of one name");
  if (st.st_uid != folder.account && st.st_uid != 0) return left("is another account's");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    OsError error = last_os_error();
    error.message += " The file " + shown.string() + " could not be removed; it was left where it is.";
    return std::unexpected(std::move(error));
  }
  return {};
}

// Removes an earlier build's record of the task, once the task's record under the stem holds what
// it did or the task is gone; a file that is not there is no failure. One that stays would still be
// found as the task (once the stem's is gone): its failure is answered, as is what is no file of the
// task's at its name (see remove_own_task_file), which stays.
OsStatus remove_earlier_record(const TaskFolder& folder, std::string_view name) {
  const auto earlier = earlier_task_file(folder.path, name, "", ".json");
  if (!earlier) return {};
  return remove_own_task_file(*earlier, folder);
}

// The visible folders that hold a task of this name. Only "no such name" leaves a folder out: a
// record that cannot be looked at (a folder that may not be searched, a failing disk) may stand
// for the task, and taking it for absent would answer a delete "no such task" or let a replace
// leave the name meaning two tasks.
OsResult<std::vector<TaskFolder>> folders_holding(std::string_view name) {
  auto visible = visible_folders();
  if (!visible) return std::unexpected(visible.error());
  std::vector<TaskFolder> holders;
  for (auto& folder : *visible) {
    const fs::path record = found_record_path(folder, name);
    struct stat st {};
    // A record a change was killed or refused in the middle of replacing is held off its name
    // until the next read puts it back: the task is still there.
    if (::lstat(record.c_str(), &st) == 0 || (errno == ENOENT && left_off_its_name_by_a_replace(record))) {
      holders.push_back(std::move(folder));
    } else if (errno != ENOENT) {
      OsError error = os_error_from_errno(errno);
      error.message += " The task's record " + (folder.shown / record.filename()).string() +
                       " could not be looked at, so whether the task is there is not known.";
      return std::unexpected(std::move(error));
    }
  }
  return holders;
}

// A task's record as the stand-in writes it.
std::string record_text(const ScheduledTask& task) {
  nlohmann::json record{{"name", task.name},
                        {"enabled", task.enabled},
                        {"uri", task.definition.uri},
                        {"userId", task.definition.user_id},
                        {"command", task.definition.command},
                        {"arguments", task.definition.arguments},
                        {"workingDirectory", task.definition.working_directory},
                        {"definitionEnabled", task.definition.enabled},
                        {"multipleInstancesPolicy", task.definition.multiple_instances_policy},
                        {"atStartup", task.definition.at_startup}};
  return record.dump(2);
}

OsStatus write_record(const TaskFolder& folder, const ScheduledTask& task) {
  if (auto written = write_file_atomic(record_path(folder, task.name), record_text(task)); !written) return written;
  return remove_earlier_record(folder, task.name);
}

// A record that is there and reads but holds no task the stand-in writes (cut short by a crash,
// emptied by a lost write, written by another build) is no "no task": it still stands for the
// task's command, principal and trigger. It is refused naming it and nothing is written over it;
// only a delete, which is what was asked, moves it aside (keeping its bytes). Its code stays 87.
OsError torn_record(const fs::path& shown, std::string_view what, std::string_view so) {
  OsError error = os_error_from_code(win_error::invalid_parameter);
  error.message = "The file " + shown.string() + " does not read as " + std::string(what) + ", so " + std::string(so) +
                  "; it is left as it is.";
  return error;
}

bool is_torn_record(const OsError& error) { return error.code == win_error::invalid_parameter; }

// `judged`, when given, learns which file was read, for a delete that keeps a torn one aside.
OsResult<ScheduledTask> read_record(const TaskFolder& folder, std::string_view name, JudgedFile* judged = nullptr) {
  if (auto refused = task_name_refusal(name)) return std::unexpected(std::move(*refused));
  // Root runs what the record names as its principal: a record counts only when the principal or
  // root wrote it, and never a second name of one of root's files.
  const fs::path path = found_record_path(folder, name);
  JudgedFile read_from;
  auto bytes = read_file_capped(path, record_cap, Links::refuse, Owners::account_or_root(folder.account), read_from);
  if (judged) *judged = read_from;
  if (!bytes) {
    if (bytes.error().code == win_error::path_not_found) return std::unexpected(os_error_from_code(win_error::file_not_found));
    // The folder is read through its descriptor: the refusal names the record as the caller knows it.
    OsError error = bytes.error();
    if (auto at = error.message.find(path.string()); at != std::string::npos)
      error.message.replace(at, path.string().size(), (folder.shown / path.filename()).string());
    return std::unexpected(error);
  }
  try {
    auto record = nlohmann::json::parse(*bytes);
    ScheduledTask task;
    task.name = record.at("name").get<std::string>();
    task.enabled = record.at("enabled").get<bool>();
    task.definition.uri = record.at("uri").get<std::string>();
    task.definition.user_id = record.at("userId").get<std::string>();
    task.definition.command = record.at("command").get<std::string>();
    task.definition.arguments = record.at("arguments").get<std::string>();
    task.definition.working_directory = record.value("workingDirectory", std::string());
    task.definition.enabled = record.at("definitionEnabled").get<bool>();
    task.definition.multiple_instances_policy = record.at("multipleInstancesPolicy").get<std::string>();
    task.definition.at_startup = record.value("atStartup", false);
    // A record that names another principal than its folder's was not written by the stand-in.
    if (task.definition.user_id != folder.principal)
      return std::unexpected(refusal_naming(folder.shown / path.filename(), "names another account than the folder it is in"));
    return task;
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        torn_record(folder.shown / path.filename(), "a task's record", "nothing was done"));
  }
}

// The account whose SID a task name carries as one of its words ("Quelby Vizavuru Dizo
// S-1-5-21-…"), as the host names the tasks it keeps for an owner; none when it carries none.
std::optional<std::string> account_named_in(std::string_view name) {
  while (!name.empty()) {
    const std::size_t space = name.find(' ');
    const std::string word(name.substr(0, space));
    if (auto uid = uid_for_sid(word); uid && sid_for_uid(*uid) == word) return word;
    if (space == std::string_view::npos) break;
    name.remove_prefix(space + 1);
  }
  return std::nullopt;
}

struct LocatedTask {
  TaskFolder folder;
  ScheduledTask task;
};

// The folder of the task of this name that the caller may act on: 2 when it sees none. Accounts
// keep their tasks apart, so one account's name never hides or blocks another's; a caller that acts for
// every account and sees the name in several other accounts' folders is refused (5) rather than
// left to pick one.
OsResult<TaskFolder> locate_folder(std::string_view name) {
  if (auto refused = task_name_refusal(name)) return std::unexpected(std::move(*refused));
  auto found = folders_holding(name);
  if (!found) return std::unexpected(found.error());
  auto holders = std::move(*found);
  // A name that carries an account's SID is that account's task, looked for in its folder alone:
  // another account's task of that name never gets in the way of it, nor stands in for it.
  if (auto named = account_named_in(name)) {
    std::erase_if(holders, [&](const TaskFolder& holder) { return holder.principal != *named; });
  }
  if (holders.empty()) return std::unexpected(os_error_from_code(win_error::file_not_found));
  const bool ambiguous = holders.size() > 1 && holders.front().principal != current_account_sid();
  if (ambiguous) return std::unexpected(os_error_from_code(win_error::access_denied));
  return std::move(holders.front());
}

// The task of this name that the caller may act on, read from its record (see locate_folder).
OsResult<LocatedTask> locate_task(std::string_view name) {
  auto folder = locate_folder(name);
  if (!folder) return std::unexpected(folder.error());
  auto task = read_record(*folder, name);
  if (!task) return std::unexpected(task.error());
  return LocatedTask{std::move(*folder), std::move(*task)};
}

// ---- instances --------------------------------------------------------------------------------

// The open lock file `fd`, locked exclusively, when it is a plain file of one name owned by
// `account` or root; none when another holds it. The descriptor is closed unless it is returned.
OsResult<std::optional<int>> lock_when_owned(int fd, const fs::path& path, uid_t account) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(refusal_naming(path, "is no plain file of one name, so no instance lock"));
  }
  if (st.st_uid != account && st.st_uid != 0) {
    ::close(fd);
    return std::unexpected(refusal_naming(path, "is another account's, so no instance lock"));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<int>();
    return std::unexpected(os_error_from_errno(err));
  }
  return std::optional<int>(fd);
}

// Why an instance lock did not open (errno as the open left it): a link at its name is said with
// the name, as the other lock files no instance lock can be are; no host's lock is a link.
OsError lock_open_failure(const fs::path& shown) {
  if (errno == ELOOP) return refusal_naming(shown, "is a link, so no instance lock");
  return last_os_error();
}

// An open descriptor of the instance lock, locked exclusively; none when an instance holds it.
OsResult<std::optional<int>> try_lock_instance(const TaskFolder& folder, std::string_view name) {
  const fs::path path = instance_lock_path(folder, name);
  // Whoever may change the principal's folder, or one above it, could move the lock from under a
  // running host and let a second start hold a new one: the way is judged as FileLock judges it.
  if (auto way = check_folder_chain(path.parent_path(), folder.account); !way) return std::unexpected(way.error());
  int fd = open_with_mode(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Made by a caller acting for the principal: the principal's own runs must open it too.
    if (::geteuid() != folder.account && ::fchown(fd, folder.account, static_cast<gid_t>(-1)) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_from_errno(err));
    }
  } else if (errno == EEXIST) {
    // Non-blocking, so a FIFO in its place cannot stall the open.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(lock_open_failure(folder.shown / path.filename()));
  // The principal could put anything at the name: only a plain file of one name, the principal's
  // or root's, is a lock; a second name for some other file never is.
  return lock_when_owned(fd, folder.shown / path.filename(), folder.account);
}

// A lock at `path` that is there, locked exclusively; none when an instance holds it, and
// file_not_found when it is not there (a lock no host holds: a host keeps its lock file while it
// runs, and a delete removes one only once it took it).
OsResult<std::optional<int>> try_lock_existing(const fs::path& path, const fs::path& shown, uid_t account) {
  if (auto way = check_folder_chain(path.parent_path(), account); !way) return std::unexpected(way.error());
  // Non-blocking, so a FIFO in its place cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lock_open_failure(shown));
  return lock_when_owned(fd, shown, account);
}

// The instance lock an earlier build's host holds under the task's whole escaped name, where the
// stem is now shortened: such an instance, started before this build came, still runs the task,
// and a run beside it would be a second instance the task's settings may not allow. Taken like the
// stem's own; file_not_found where no earlier build could have made it or none is there.
// With `make`, one not there is made first, as the earlier build makes it (a plain file of the
// principal's, 0600): an earlier build's run that comes later then finds it held and starts nothing.
OsResult<std::optional<int>> try_lock_earlier_instance(const TaskFolder& folder, std::string_view name, bool make = false) {
  const auto path = earlier_task_file(folder.path, name, "", ".instance");
  if (!path) return std::unexpected(os_error_from_code(win_error::file_not_found));
  if (make) {
    TaskFolder whole = folder;
    whole.whole_names = true;
    return try_lock_instance(whole, name);
  }
  return try_lock_existing(*path, folder.shown / path->filename(), folder.account);
}

// ---- what root keeps of the instances it hosts for other accounts ----------------------------
//
// Everything in the principal's folder is the principal's to rename, replace and rewrite: an
// instance lock it swapped for a file of its own would hide a running host from root, and a record
// it rewrote would name any process for root to signal. A host root starts for another account so
// also holds a lock in a folder of root's own and records itself there; root judges, runs and ends
// such an instance by these alone.

fs::path hosted_instances_dir() { return stand_in_state_dir() / "hosted-task-instances"; }

fs::path hosted_file(const TaskFolder& folder, std::string_view name, std::string_view suffix) {
  return hosted_instances_dir() / (folder.principal + "." + task_stem_in(folder, name) + std::string(suffix));
}

// Whether this caller keeps the instances of the folder's tasks in root's own folder: root, for
// another account.
bool hosted_by_root(const TaskFolder& folder) { return ::geteuid() == 0 && folder.account != 0; }

// Root's folder of hosted instances, made when missing: root's, closed to everybody else.
OsStatus ensure_hosted_instances_dir() {
  const fs::path folder = hosted_instances_dir();
  // Its parent is shared: made first with its own mode, not this folder's.
  if (auto made = ensure_stand_in_state_dir()) return std::unexpected(os_error_from_errno(made.value()));
  if (auto made = create_folders_with_mode(folder, 0700); made && made != std::errc::file_exists)
    return std::unexpected(os_error_from_errno(made.value()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
    return std::unexpected(refusal_naming(folder, "is no folder of root's"));
  if ((st.st_mode & 077) != 0) return std::unexpected(refusal_naming(folder, "is open to other accounts"));
  return {};
}

// Root's lock of a hosted instance, locked exclusively; none when a host of root's holds it.
OsResult<std::optional<int>> try_lock_hosted(const TaskFolder& folder, std::string_view name) {
  if (auto ready = ensure_hosted_instances_dir(); !ready) return std::unexpected(ready.error());
  const fs::path path = hosted_file(folder, name, ".instance");
  if (auto way = check_folder_chain(path.parent_path(), 0); !way) return std::unexpected(way.error());
  int fd = open_with_mode(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return lock_when_owned(fd, path, 0);
}

// Whether an instance holds the lock that one attempt found. Only the lock taken (free) or its
// way not there (no instance could hold a lock where none can be) is "not running": an attempt
// that failed for any other cause (a lock file no instance lock can be, a way others may change,
// a lock the kernel would not give) cannot tell a running instance from none, and reading it as
// free would let a second instance start beside the first.
bool held_by_an_instance(const OsResult<std::optional<int>>& lock) {
  if (!lock) return lock.error().code != win_error::file_not_found && lock.error().code != win_error::path_not_found;
  if (!*lock) return true;
  ::close(**lock);
  return false;
}

// Root's lock of an instance an earlier build's host holds under the task's whole escaped name
// (see try_lock_earlier_instance).
OsResult<std::optional<int>> try_lock_earlier_hosted(const TaskFolder& folder, std::string_view name) {
  const auto path = earlier_task_file(hosted_instances_dir(), name, folder.principal + ".", ".instance");
  if (!path) return std::unexpected(os_error_from_code(win_error::file_not_found));
  return try_lock_existing(*path, *path, 0);
}

bool hosted_instance_running(const TaskFolder& folder, std::string_view name) {
  if (!hosted_by_root(folder)) return false;
  return held_by_an_instance(try_lock_hosted(folder, name)) || held_by_an_instance(try_lock_earlier_hosted(folder, name));
}

bool instance_running(const TaskFolder& folder, std::string_view name) {
  if (hosted_instance_running(folder, name)) return true;
  return held_by_an_instance(try_lock_instance(folder, name)) ||
         held_by_an_instance(try_lock_earlier_instance(folder, name));
}

// Whether root's own lock of the folder's files (the stem's, or the whole name's an earlier build
// kept, see TaskFolder::whole_names) is held by a host: what ending root's host by those files waits on.
bool hosted_files_running(const TaskFolder& folder, std::string_view name) {
  if (!hosted_by_root(folder)) return false;
  return held_by_an_instance(folder.whole_names ? try_lock_earlier_hosted(folder, name) : try_lock_hosted(folder, name));
}

// Whether an instance holds the locks of the folder's files alone: an end by those files waits for
// them. A lock of the other build's name, held by this very host (a run takes both) or by something
// no end of these files reaches, never keeps it waiting to its bound.
bool files_running(const TaskFolder& folder, std::string_view name) {
  if (hosted_files_running(folder, name)) return true;
  return held_by_an_instance(folder.whole_names ? try_lock_earlier_instance(folder, name)
                                                : try_lock_instance(folder, name));
}

struct InstanceInfo {
  pid_t host = 0;
  pid_t group = 0;
  bool operator==(const InstanceInfo&) const = default;
};

// The instance lock file carries a second lock beside the instance's own (an open-file-description
// record lock on its first byte, which never meets the flock that marks the instance running). A
// caller that ends the instance holds it for writing while it signals the group and the host the
// instance record names; the host takes it for reading before it lets go of the group (waiting a
// while for a caller that holds it), and keeps it to its end. So while the caller holds it, the job's leader stays an unreaped child of the
// host and the host stays, and neither id can have been taken by another process: without it, an
// instance ending by itself while it is ended would free its group's id between the look and the
// signal, for the next process to start a group of that id (another caller's schtasks, say) to be
// stopped and killed.
bool lock_instance_record(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The instance held still for a caller that ends it: none when no instance holds the lock file
// any more, or it could not be held within the wait (the principal's own processes can hold it).
std::optional<FileHandle> hold_instance(const TaskFolder& folder, std::string_view name) {
  FileHandle file(::open(instance_lock_path(folder, name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != folder.account && st.st_uid != 0))
    return std::nullopt;
  for (auto until = std::chrono::steady_clock::now() + host_hold_wait;;) {
    if (lock_instance_record(file.get(), F_WRLCK)) return file;
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= until) return std::nullopt;
    // A host that holds it for reading is ending the instance itself.
    if (!files_running(folder, name)) return std::nullopt;
    pause_for(poll_pause);
  }
}

// The ids an instance record's text names; none when it names no host and group.
std::optional<InstanceInfo> parse_instance(const std::string& bytes) {
  try {
    auto value = nlohmann::json::parse(bytes);
    InstanceInfo info{value.at("hostPid").get<pid_t>(), value.at("group").get<pid_t>()};
    if (info.host <= 1 || info.group <= 1) return std::nullopt;
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The ids the instance record names; none when it is not there, cannot be read or names none. With
// `torn`, told whether it is there and reads but names no instance: a host writes its record whole
// (beside it, then renamed into place), so such a record is torn, never one still being written,
// and waiting for it to show changes nothing.
std::optional<InstanceInfo> read_instance(const TaskFolder& folder, std::string_view name, bool* torn = nullptr) {
  auto bytes = read_file_capped(instance_info_path(folder, name), record_cap, Links::refuse);
  if (!bytes) return std::nullopt;
  auto info = parse_instance(*bytes);
  if (torn != nullptr) *torn = !info;
  return info;
}

// A small file of a process under /proc; none once the process is gone or the file cannot be read.
// (A stream would throw when the process ends between the open and the read.)
std::optional<std::string> read_process_file(const fs::path& path) {
  constexpr std::size_t process_file_cap = 64 * 1024;
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > process_file_cap) return std::nullopt;
  }
}

// Calls `visit(pid_dir)` for every process of the group (its id as /proc shows it), found through
// /proc. False when the list was not read whole: a process whose group could not be read may belong
// to it.
bool for_each_group_member(pid_t group, const std::function<void(const fs::path&)>& visit) {
  const GroupMembers members = processes_in_group(group);
  for (const pid_t shown : members.shown) visit(fs::path("/proc") / std::to_string(shown));
  return members.whole;
}

// Stops every process of the group and waits until none of them runs any more, so that nothing
// the group does can change what is read of it before it is killed (a pipe bound a moment after
// the look would otherwise outlive its server). The group is `group` in /proc and `group_here` to
// this namespace's kernel calls. A traced process's stop is its tracer's, which may pass it on: it
// is not waited for (the kill reaches it all the same). A SIGCONT (from a member of the group itself,
// say) undoes a stop: the stop is sent again at each look that found one running, until all hold
// still.
void freeze_group(pid_t group, pid_t group_here) {
  ::kill(-group_here, SIGSTOP);
  for (auto until = std::chrono::steady_clock::now() + end_wait; std::chrono::steady_clock::now() < until;) {
    bool running = false;
    // Each thread is looked at: a process whose first thread ended shows that thread's state while
    // the others run on.
    for_each_group_member(group, [&](const fs::path& member) {
      if (process_is_traced(static_cast<pid_t>(std::stol(member.filename().string())))) return;
      std::error_code unlisted;
      for (fs::directory_iterator thread(member / "task", unlisted), end; !unlisted && thread != end;
           thread.increment(unlisted)) {
        const std::string stat = read_process_file(thread->path() / "stat").value_or(std::string());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        if (state != 'T' && state != 't' && !thread_ended(state)) running = true;
      }
    });
    // The listing just found a member running, and no number a process still has for its group is
    // given again: only the end of every member and a newcomer's group at that number between the
    // listing and this stop escape, a gap no number can close.
    if (!running) return;
    pause_for(std::chrono::milliseconds(1));
    ::kill(-group_here, SIGSTOP);
  }
}

// Whether the process (its /proc folder) runs as the account, real and effective user alike.
bool process_runs_as(const fs::path& process, uid_t account) {
  std::istringstream status(read_process_file(process / "status").value_or(std::string()));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    return static_cast<bool>(fields >> real >> effective) && real == account && effective == account;
  }
  return false;
}

// Whether every process of the group runs as the account, real and effective user alike. The
// record that names the group sits in the principal's folder, where the principal could name any
// group; a caller acting for every account signals only a group of the principal's own.
bool group_runs_as(pid_t group, uid_t account) {
  bool all = true;
  bool leader = false;
  const bool whole = for_each_group_member(group, [&](const fs::path& process) {
    const bool seen = process_runs_as(process, account);
    // A process gone meanwhile has nothing to read; one that cannot be read is not trusted.
    std::error_code gone;
    if (!seen && (fs::exists(process, gone) || gone)) all = false;
    if (seen && process.filename() == std::to_string(group)) leader = true;
  });
  // Nothing seen is no answer: the group's leader must be among what was read, and the list whole.
  return whole && leader && all;
}

// The kernel's inode numbers of the sockets the processes at `processes` (their folders in /proc)
// hold open.
std::set<ino_t> sockets_held_by(const std::vector<fs::path>& processes) {
  std::set<ino_t> inodes;
  for (const fs::path& process : processes) inodes.merge(sockets_held_by_process(process));
  return inodes;
}

// On Windows a pipe goes with the last handle of its server. Removes, while its servers are still
// stopped, the socket files in the pipe folders that they really bound and still listen on:
// whatever a process called its socket or wherever it bound one, only the very file it holds goes,
// and it cannot yet be freed and its inode handed to another server. Each socket is asked of the
// kernel alone, so what other accounts hold or name costs nothing.
void remove_pipes_served_by(const std::vector<fs::path>& processes, uid_t account) {
  remove_pipes_bound_by(sockets_held_by(processes), account);
}

// The /proc folders of the processes of the group.
std::vector<fs::path> group_members(pid_t group) {
  std::vector<fs::path> members;
  for_each_group_member(group, [&](const fs::path& process) { members.push_back(process); });
  return members;
}

// Whether no process /proc shows in the group runs any more (one ended and not yet reaped holds
// nothing open). Without pidfds the group is known by its number alone: a number that came round to
// a new group reads as running, which only makes the wait last its bound.
bool group_seen_ended(pid_t group) {
  bool running = false;
  const bool whole = for_each_group_member(group, [&](const fs::path& member) {
    const std::string stat = read_process_file(member / "stat").value_or(std::string());
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && !thread_ended(stat[close + 2])) running = true;
  });
  return whole && !running;
}

// The parent /proc shows for the process it shows as `shown`; 0 when it cannot be read.
pid_t parent_shown_of(pid_t shown) {
  const std::string stat = read_process_file(fs::path("/proc") / std::to_string(shown) / "stat").value_or(std::string());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  char* end = nullptr;
  const long parent = std::strtol(stat.c_str() + close + 4, &end, 10);
  return end != stat.c_str() + close + 4 && parent > 0 ? static_cast<pid_t>(parent) : 0;
}

// Ends a task instance's group by its number, where the kernel gives no pidfds to hold its
// processes by: frozen, checked to be the principal's whole, then killed (or let go on). The number
// is used again after the check, which a pidfd would close; this is what there is without one.
// Whether it was killed; then it returns once its processes are seen ended, or at `until`.
// The group is the one meant only while its leader is still the host's child: a number that came
// round to another group's leader (under the same account) is left be, before the stop and again
// before the kill.
bool end_group_by_number(pid_t group, const HeldProcess& host, uid_t account, Clock::time_point until) {
  // Signalled by the id this namespace has for its leader (none when it has none here).
  const pid_t group_here = own_id_of_shown(group, proc_table_view());
  auto led_from_the_host = [&] { return parent_shown_of(group) == host.shown() && host.still_the_one(); };
  if (group_here <= 1 || ::getpgid(group_here) != group_here || !led_from_the_host() ||
      !group_runs_as(group, account))
    return false;
  freeze_group(group, group_here);
  if (!led_from_the_host() || !group_runs_as(group, account)) {
    // What the stop held keeps the number its group's while any of it is left: it is let go on.
    ::kill(-group_here, SIGCONT);
    return false;
  }
  remove_pipes_served_by(group_members(group), account);
  // Stopped, its members keep the number theirs; the judgement above to this kill leaves the gap no
  // number can close (a member killed from outside, the leader's number given again).
  ::kill(-group_here, SIGKILL);
  // A killed member lets go of its sockets only once it has ended.
  while (!group_seen_ended(group) && Clock::now() < until) pause_for(std::chrono::milliseconds(1));
  return true;
}

// Ends a task instance's group: each of its processes that runs as the principal is held by a
// pidfd, checked, stopped and killed through it (see StoppedGroup), so neither a number that came
// round again nor a process of another account in the group is ever signalled. The pipes the held
// processes serve go first, while they are stopped. Whether it was killed; then it returns once the
// killed members are seen ended, or at `until`.
bool end_group_of(pid_t group, const HeldProcess& host, uid_t account, Clock::time_point until) {
  auto stopped = StoppedGroup::stop(group, account, until, &host);
  if (!stopped) return false;
  // Stopped, a held process keeps its id until it is killed: its folder in /proc is its own. One
  // that left the group or the account between its check and its stop is let go on by the kill,
  // and keeps what it serves.
  std::vector<fs::path> servers;
  // By place: the kill may hold more members, which moves the list.
  std::vector<std::size_t> ending;
  for (std::size_t at = 0; at < stopped->held().size(); ++at) {
    const HeldProcess& member = stopped->held()[at];
    if (stopped->still_of_it(member)) {
      servers.push_back(fs::path("/proc") / std::to_string(member.shown()));
      ending.push_back(at);
    }
  }
  remove_pipes_served_by(servers, account);
  (void)stopped->kill();
  // A killed member lets go of its sockets only once it has ended.
  for (std::size_t at : ending) (void)stopped->held()[at].ended_by(until);
  return true;
}

// Ends a task instance's group, through pidfds where the kernel gives them and by its number
// where it does not, and then sweeps the principal's pipe folder of the names its members left. The
// folder is noted before the stop: a member no stop holds (its tracer lets it go on) binds more
// while the end reads what the group serves, and a name it bound and left goes once the killed
// members are seen ended (a socket lets go of its name only when its last holder is gone).
void end_instance_group(pid_t group, const HeldProcess& host, uid_t account) {
  const PipeFolderNote before = note_pipe_folder(account);
  const auto until = Clock::now() + end_wait;
  const bool killed = kernel_gives_pidfds() ? end_group_of(group, host, account, until)
                                            : end_group_by_number(group, host, account, until);
  if (killed) remove_unheld_pipes_new_since(before, Clock::now() + pipe_sweep_limit);
}

// Whether the process at `process` (its folder in /proc) was started as the host of `principal`'s
// task `name`: words it chose at its start, which say which task a process that runs the task host
// program hosts.
bool started_as_task_host_of(const fs::path& process, const std::string& principal, std::string_view name) {
  const std::string expected = std::string(task_host_mode_flag) + '\0' + principal + '\0' + std::string(name) + '\0';
  const std::string command_line = read_process_file(process / "cmdline").value_or(std::string());
  const auto first = command_line.find('\0');
  return first != std::string::npos && command_line.compare(first + 1, expected.size(), expected) == 0;
}

// Asks the task host of an instance to end its job. The record that names the host sits in the
// principal's folder, where the principal could name any process: only a process that runs as the
// principal is signalled (the principal could signal it itself), through a pidfd opened before the
// check, so a pid that came round meanwhile is never reached.
std::optional<HeldProcess> held_task_host(pid_t host, const TaskFolder& folder, std::string_view name) {
  // The record names the host as /proc shows it; the hold is a pidfd opened by the id this
  // namespace has for that very process (none when it has none here), kept for the signal.
  auto held = HeldProcess::of_shown(host, proc_table_view());
  if (!held) return std::nullopt;
  const fs::path process = fs::path("/proc") / std::to_string(host);
  // A host that root started for another account stays root (run_task_host): the channel in the
  // principal's folder is not all that reaches it, since the principal can take that away.
  if (!process_runs_as(process, folder.account) && !process_runs_as(process, 0)) return std::nullopt;
  // The host of this very task, not a process that took its pid once it ended.
  if (!started_as_task_host_of(process, folder.principal, name) || !held->still_the_one()) return std::nullopt;
  return held;
}

void ask_host_to_end(const HeldProcess& host) {
  if (host.still_the_one()) (void)host.signal(SIGTERM);
}

// What it takes to be the account a task runs as: its user, its group and supplementary groups
// (from the user database; an account it does not know has its uid as its group and no others),
// its home folder and name.
struct AccountIdentity {
  AccountCredentials credentials;
  std::string home = "/";
  std::optional<std::string> name;
};

std::optional<AccountIdentity> account_identity(uid_t account) {
  AccountIdentity identity;
  identity.credentials.uid = account;
  identity.credentials.gid = account;
  identity.name = account_name(account);
  if (!identity.name) {
    identity.credentials.groups = {account};
    return identity;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    identity.credentials.gid = found->pw_gid;
    identity.home = found->pw_dir;
  }
  auto& groups = identity.credentials.groups;
  int count = 64;
  groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(identity.name->c_str(), identity.credentials.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(identity.name->c_str(), identity.credentials.gid, groups.data(), &count) < 0) return std::nullopt;
  }
  groups.resize(static_cast<std::size_t>(count));
  return identity;
}

// The account's own HOME, USER and LOGNAME, for what runs as it.
void take_account_variables(const AccountIdentity& identity) {
  set_environment_value("HOME", identity.home);
  if (identity.name) {
    set_environment_value("USER", *identity.name);
    set_environment_value("LOGNAME", *identity.name);
  }
}

// Asks a host that holds the instance as root to end it, through the FIFO it made (a plain file
// the principal put at the name is never written); whether the request was written.
bool ask_through_end_channel(const TaskFolder& folder, std::string_view name) {
  FileHandle channel(::open(end_channel_path(folder, name).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (channel.get() < 0 || ::fstat(channel.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const char byte = 1;
  return ::write(channel.get(), &byte, 1) == 1;
}

// Takes on the identity of the account a task runs as, before anything of the action starts:
// the account's supplementary groups, its group, then its user, so that nothing of the caller's
// rights is left. Only a caller that is the account already, or root, can; no one else acts for
// another account.
bool become_account(uid_t account) {
  if (::getuid() == account && ::geteuid() == account) return true;
  if (::geteuid() != 0) return false;
  auto identity = account_identity(account);
  if (!identity) return false;
  const auto& [uid, group, groups] = identity->credentials;
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) return false;
  if (::getuid() != account || ::geteuid() != account || ::getegid() != group) return false;
  if (account != 0 && ::setuid(0) == 0) return false;
  take_account_variables(*identity);
  return true;
}

// Hands a file the task host made in the principal's folder to the principal, whose it is (the
// output it reads, the instance record it reads when it ends its task). The principal can put
// anything at the name meanwhile: only the very file this host made (its own, not a link, one
// name) changes hands, through a descriptor of it.
void give_to_principal(int fd, const AccountCredentials& account) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return;
  (void)::fchown(fd, account.uid, account.gid);
}

void give_to_principal(const fs::path& path, const AccountCredentials& account) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() >= 0) give_to_principal(file.get(), account);
}

// What describes this machine rather than the caller, which every process of it sees: where the
// stand-in keeps the machine and its tools, which account stands for the system, the voice ports of
// a machine under test (honoured only with a machine root), and how the build's sanitizers report.
constexpr std::array<std::string_view, 10> machine_variables{
    "QUELBY_MACHINE_ROOT", "QUELBY_SERVICE_UID", "QUELBY_BOOT_ID_FILE", "QUELBY_SCHTASKS",
    "QUELBY_SERVICE_HOST", "QUELBY_VOICE_PORTS_UNDER_TEST", "ASAN_OPTIONS", "LSAN_OPTIONS",
    "UBSAN_OPTIONS",       "TSAN_OPTIONS"};

// The task host's environment becomes the principal's own when another account runs the task, as
// a task gets its principal's and never its caller's: the machine's variables, the account's HOME,
// USER and LOGNAME (set for it already), SystemRoot in drive form, and the account's search path.
// Nothing else of the caller's reaches the action.
void take_principal_environment() {
  EnvironmentList kept;
  for (const auto& [name, value] : current_environment()) {
    const bool machine = std::ranges::find(machine_variables, name) != machine_variables.end();
    const bool account = name == "HOME" || name == "USER" || name == "LOGNAME";
    if (machine || account || (name == "SystemRoot" && is_drive_form(value))) kept.emplace_back(name, value);
  }
  kept.emplace_back("PATH", trusted_search_path(default_search_path));
  replace_environment(kept);
}

// The action's output file, opened for appending. The principal can put anything at its name: a
// FIFO there must not stall the start (a run is reported only once the instance is recorded), so
// only a plain file is taken (anything else there is refused, 5); a step that fails says its cause.
OsResult<FileHandle> open_task_output(const fs::path& path) {
  FileHandle output(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  // A link (ELOOP under O_NOFOLLOW) or a FIFO without a reader (ENXIO) is something else at the name.
  constexpr std::string_view not_plain = "is not a plain file";
  if (output.get() < 0 && (errno == ELOOP || errno == ENXIO)) return std::unexpected(refusal_naming(path, not_plain));
  if (output.get() < 0 || ::fstat(output.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal_naming(path, not_plain));
  // The action shares the open file: it gets it in the usual blocking mode.
  if (::fcntl(output.get(), F_SETFL, O_WRONLY | O_APPEND) != 0) return std::unexpected(last_os_error());
  return output;
}

// What the detached half of the task host tells the half that stays attached: 0 once the instance
// is recorded, or the code of the failure that kept the action from starting.
using StartReport = uint32_t;

// Waits until the detached half of the task host has recorded the instance it started, or has
// failed to start it (its end of `recorded` closes either way); the code it reported.
StartReport wait_for_instance_record(int recorded) {
  StartReport report = win_error::invalid_function;
  ssize_t got;
  do {
    got = ::read(recorded, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(recorded);
  return got == static_cast<ssize_t>(sizeof report) ? report : static_cast<StartReport>(win_error::invalid_function);
}

// The locks a task host holds for its instance (see run_located): the stem's, root's own (-1 when
// none) and those an earlier build's instance would hold under the whole escaped name. They go
// together, root's last: an end waits for the lock it ends by, and once that one is free no other
// may still say the instance runs.
struct InstanceLocks {
  int lock = -1;
  int hosted = -1;
  std::vector<int> earlier;

  void release() {
    for (const int fd : std::exchange(earlier, {})) ::close(fd);
    for (int* fd : {&lock, &hosted})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
};

// Tells the attached half that the start failed and ends; the instance's locks go first, so that
// the failure, once reported, shows no instance running.
[[noreturn]] void report_failed_start(int recorded, InstanceLocks& locks, StartReport code) {
  locks.release();
  [[maybe_unused]] auto written = ::write(recorded, &code, sizeof code);
  ::_exit(1);
}

// The value of `name` in the environment, whose names Windows compares without case.
std::optional<std::string> environment_value(const EnvironmentList& environment, std::string_view name) {
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->first.size() == name.size() &&
        std::equal(name.begin(), name.end(), it->first.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return it->second;
  }
  return std::nullopt;
}

// "%NAME%" replaced by the variable's value, as the task scheduler expands an action's command,
// arguments and folder; a name that is not set stays as it is written. One pass: an inserted value
// is never expanded again.
std::string expand_environment_strings(std::string_view text, const EnvironmentList& environment) {
  std::string out;
  while (!text.empty()) {
    auto open = text.find('%');
    if (open == std::string_view::npos) break;
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    std::string_view name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : environment_value(environment, name);
    if (value) {
      out += *value;
      text.remove_prefix(close + 1);
    } else {
      // The closing mark may open the next name ("%NOT_SET%SystemRoot%").
      out.append(text.substr(open, close - open));
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

// White space around the text and one pair of double quotes around all of it taken off: the task
// scheduler runs `"C:\dir with space\x.exe"` as the program inside the quotes.
std::string unquoted(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(blank) - first + 1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The local path of a program or folder an action names: a Windows path in drive form under the
// machine root, a local absolute path as it is; a bare program name is looked for on the search
// path, as Windows does. None when it names nothing this machine has.
std::optional<fs::path> action_path(const std::string& text, bool program) {
  if (text.empty()) return std::nullopt;
  if (program && text.find('/') == std::string::npos && text.find('\\') == std::string::npos) return find_on_path(text);
  return local_system_path(text);
}

// How the action of a task starts, read as the task scheduler reads the definition; the code of
// what makes it impossible otherwise.
std::expected<ProcessOptions, StartReport> action_options(const TaskDefinition& definition) {
  std::string system_root;
  if (auto value = platform::environment_value("SystemRoot"); value && is_drive_form(*value)) system_root = *value;
  else system_root = std::string(default_system_root);
  ProcessOptions options;
  options.env_set = {{"SystemRoot", system_root}, {"windir", system_root}};
  // The action acts as the account it runs as, whoever the caller said it acted as.
  options.env_remove = {"QUELBY_ACCOUNT_UID"};
  EnvironmentList environment = current_environment();
  std::erase_if(environment, [](const auto& entry) { return entry.first == "QUELBY_ACCOUNT_UID"; });
  environment.insert(environment.end(), options.env_set.begin(), options.env_set.end());

  const std::string command = unquoted(expand_environment_strings(definition.command, environment));
  auto program = action_path(command, /*program=*/true);
  if (!program) return std::unexpected(static_cast<StartReport>(win_error::file_not_found));
  const std::string arguments = expand_environment_strings(definition.arguments, environment);
  auto command_line = split_command_line(quote_command_line_argument(program->string()) + " " + arguments);
  options.program = *program;
  options.args.assign(command_line.begin() + std::min<std::size_t>(1, command_line.size()), command_line.end());

  if (!definition.working_directory.empty()) {
    auto folder = action_path(unquoted(expand_environment_strings(definition.working_directory, environment)), false);
    if (!folder) return std::unexpected(static_cast<StartReport>(win_error::directory));
    // A folder that could not be looked at is refused with the look's own cause, not as no folder.
    const auto type = path_type(*folder);
    if (!type) return std::unexpected(static_cast<StartReport>(type.error().code));
    if (*type != fs::file_type::directory) return std::unexpected(static_cast<StartReport>(win_error::directory));
    options.working_dir = *folder;
  } else {
    // The system folder where it is surely there, else the root, as for a machine without one: the
    // working folder of an action that names none holds nothing it relies on.
    auto system32 = local_system_path(system_root + "\\System32");
    const auto type = system32 ? path_type(*system32) : OsResult<fs::file_type>(fs::file_type::not_found);
    options.working_dir = type && *type == fs::file_type::directory ? *system32 : fs::path("/");
  }
  return options;
}

// Set when a caller asks the task host to end its instance.
int end_request_write = -1;

void on_end_request(int) {
  const int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(end_request_write, &byte, 1);
  errno = saved;
}

// Waits until the action ends or a caller asks for the end of the instance.
void wait_for_action_or_end(Process& action, int end_request, int end_channel) {
  for (;;) {
    auto status = action.try_wait();
    if (!status || *status) return;
    pollfd fds[3] = {{action.wait_handle(), POLLIN, 0}, {end_request, POLLIN, 0}, {end_channel, POLLIN, 0}};
    if (fds[0].fd < 0) {
      pause_for(poll_pause);
      fds[0].revents = 0;
    }
    if (::poll(fds, 3, fds[0].fd < 0 ? 0 : -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0 || (fds[2].revents & POLLIN) != 0) return;
  }
}

// A host that runs as root, holding the job of another account's action, cannot be signalled by
// that account: a caller asks it to end the instance by writing to a FIFO it made in the
// principal's folder (which only the principal and root may reach). -1 when it could not be made.
OsResult<int> open_end_channel(const TaskFolder& folder, std::string_view name, const AccountCredentials& account) {
  const fs::path path = end_channel_path(folder, name);
  if (auto removed = remove_own_task_file(path, folder); !removed) return std::unexpected(removed.error());
  if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(last_os_error());
  // Read and write, so that it never reads as ended when a caller closes its end.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    const OsError error = S_ISFIFO(st.st_mode) ? last_os_error()
                                               : refusal_naming(path, "is not the end channel this host made");
    ::close(fd);
    return std::unexpected(error);
  }
  give_to_principal(fd, account);
  return fd;
}

// Ends every process of the instance's job, however they left its group or session, and returns
// only once none is left: until then the instance holds its lock and counts as running. The job's
// end sweeps the principal's pipe folder (noted as the action started) of the names they bound and
// left: a socket's name outlives it here, where a pipe goes with its server.
void end_instance_job(Job& job) {
  for (;;) {
    (void)job.terminate();
    if (job.members().empty()) return;
    pause_for(poll_pause);
  }
}

// Starts the process that copies the action's output from `read_end` into the task's log, held
// within its bound however long the action runs; as the principal when the host is root acting for
// another account, so that it opens and turns over nothing in the principal's folder that the
// principal could not. It keeps no other descriptor of the host (the instance lock above all), and
// ends once every writer of the pipe is gone. Its pid, or -1.
pid_t start_output_pump(const TaskFolder& folder, std::string_view name, int read_end,
                        const std::optional<AccountCredentials>& account) {
  const fs::path log_path = output_path(folder, name);
  // The folder is reached through its descriptor, which the pump keeps beside the pipe.
  const int folder_fd = folder.handle ? folder.handle->get() : -1;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int low = std::min(read_end, folder_fd < 0 ? read_end : folder_fd);
  const int high = std::max(read_end, folder_fd);
  if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
  if (account && (::setgroups(account->groups.size(), account->groups.data()) != 0 || ::setgid(account->gid) != 0 ||
                  ::setuid(account->uid) != 0 || ::geteuid() != account->uid))
    ::_exit(1);
  BoundedLog log(log_path, task_log_bound);
  pump_into_bounded_log(read_end, log, task_log_line_allowance);
  ::_exit(0);
}

// Waits for the output pump to write what the ended action left in the pipe; one that a writer
// outside the job keeps going is ended after a while.
void finish_output_pump(pid_t pump) {
  if (pump <= 0) return;
  for (auto until = std::chrono::steady_clock::now() + output_pump_wait;;) {
    const pid_t ended = ::waitpid(pump, nullptr, WNOHANG);
    if (ended == pump || (ended < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    pause_for(poll_pause);
  }
  // Unreaped at the wait just before: only a reap elsewhere in the gap of these calls could free its id.
  ::kill(pump, SIGKILL);
  while (::waitpid(pump, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Which of the task's file sets a removal takes: the stem's, an earlier build's under the whole
// escaped name, or both.
enum class TaskFiles { stem, whole, both };

// The files a task leaves beside its record once it is deleted and no instance of it runs: its
// output log with the older copy, its instance record, its end channel and, last, its instance
// lock. An earlier build that kept the task under its whole escaped name left its own beside them.
// What is no file of the task's stays; the first such file is answered, every other is still tried.
// Its caller holds the instance lock of each set it takes, or none is there (a delete removes one
// only while it holds it).
OsStatus remove_task_leftovers(const TaskFolder& folder, std::string_view name, TaskFiles which = TaskFiles::both) {
  OsStatus first;
  const auto take = [&](const fs::path& path) {
    if (auto removed = remove_own_task_file(path, folder); !removed && first) first = removed;
  };
  for (const std::string_view suffix : {".log", ".log.1", ".instance.json", ".end", ".instance"}) {
    if (which != TaskFiles::whole) take(task_file(folder, name, suffix));
    if (which == TaskFiles::stem) continue;
    if (const auto earlier = earlier_task_file(folder.path, name, "", suffix)) take(*earlier);
  }
  return first;
}

// How long the instance's host stays for its starter to look at it once the instance is over.
constexpr auto instance_host_seen_limit = task_host_answer_limit;

// Waits until the starter of this host hung up `seen_fd` (it has looked at this process, or is gone),
// at most instance_host_seen_limit.
void wait_until_seen(int seen_fd) {
  if (seen_fd < 0) return;
  const auto until = std::chrono::steady_clock::now() + instance_host_seen_limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd hung_up{seen_fd, POLLIN, 0};
    const int ready = ::poll(&hung_up, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t got = ::recv(seen_fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::close(seen_fd);
}

// Whether `pid` is the host of an instance of `principal`'s task `name` that a task host said it
// started: it runs the task host program (the kernel's link, not a name the process gives itself),
// leads a session of its own, and was started for that principal's task. A broken host that names
// itself once it ended, its starter or any other process started nothing.
bool is_instance_host(pid_t pid, const std::string& principal, std::string_view name) {
  if (pid <= 1) return false;
  // `pid` is fork()'s, of this namespace; /proc may be an outer one's, which shows it by another.
  const pid_t shown = shown_id_of_own(pid, proc_table_view());
  if (shown <= 1) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(shown);
  std::error_code ec;
  const fs::path program = fs::read_symlink(proc / "exe", ec);
  if (ec) return false;
  const fs::path expected = fs::weakly_canonical(schtasks_stand_in_program(), ec);
  if (ec || program != expected) return false;
  return ::getsid(pid) == pid && started_as_task_host_of(proc, principal, name);
}

// The task host: it becomes the task's principal, detaches from whoever ran the task, runs the
// action in a job while holding the instance's locks (inherited, `locks`), and ends with it: when
// the action ends or a caller asks it to end the instance (SIGTERM), it ends the whole job first.
// The part that stays attached returns only once the instance is recorded, so that whoever ran
// the task can end it as soon as the run is reported, and tells on its standard output "0" and the
// pid of the instance's host, or the code of a start that failed. The instance's host ends only once
// its starter has looked at it (`seen_fd` hangs up), so that a quick action's host is still there to
// be seen.
int run_task_host(const std::string& principal, std::string_view name, InstanceLocks locks, int seen_fd) {
  const int lock_fd = locks.lock;
  const int hosted_fd = locks.hosted;
  auto folder = principal_folder(principal, false);
  if (!folder || !*folder) return 1;
  auto task = read_record(**folder, name);
  if (!task) return 1;
  // A host started by root for another account stays root and holds the job from there: its
  // keepers, its group's leader and the host itself are out of the action's reach, so that the
  // action can neither end them nor leave the job by ending them, and the instance runs until
  // nothing of it is left. Only the action takes on the account.
  const uid_t account = (*folder)->account;
  // A task the account runs for itself gets the environment of the account's own process that ran
  // it (the stand-in keeps no environment of the account's apart from its processes'); one that
  // another account runs for it never gets the runner's.
  const bool own_run = ::getuid() == account && ::geteuid() == account;
  std::optional<AccountCredentials> action_account;
  if (::geteuid() == 0 && account != 0) {
    auto identity = account_identity(account);
    if (!identity) return 1;
    take_account_variables(*identity);
    action_account = identity->credentials;
  } else if (!become_account(account)) {
    return 1;
  }
  if (!own_run) {
    take_principal_environment();
  } else {
    // The action's program may be named bare and looked up here: only in trusted folders.
    set_environment_value("PATH", trusted_search_path(platform::environment_value("PATH").value_or("")));
  }
  // A line, not a pipe: a process of the account that opened a pipe's end again through /proc
  // could write "recorded" in the detached half's stead, and a start that never happened would be
  // reported as a run.
  int recorded[2];
  if (!open_process_line(recorded)) return 1;
  pid_t first = ::fork();
  if (first < 0) return 1;
  if (first > 0) {
    ::close(recorded[1]);
    const StartReport code = wait_for_instance_record(recorded[0]);
    // Said for a run too: a host that ends saying nothing, as a broken one does, started nothing.
    const std::string text = std::to_string(code) + (code == 0 ? " " + std::to_string(first) : std::string()) + "\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, text.data(), text.size());
    return code == 0 ? 0 : 1;
  }
  ::close(recorded[0]);
  ::setsid();
  if (seen_fd >= 0) ::fcntl(seen_fd, F_SETFD, FD_CLOEXEC);
  // A task runs under the task scheduler, never in its starter's job (an installer that runs a task
  // ends with its job, the task does not): no job counts this half as its own, and it leaves the
  // control group a job would end whole, before the action's job is made below it. An instance
  // that cannot leave it would end with that job unasked: its start is refused with the cause.
  if (auto left = leave_job_control_groups(); !left) report_failed_start(recorded[1], locks, left.error().code);
  // The caller reads the attached half's output to its end: the detached half keeps none of it.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  int end_request[2];
  if (::pipe2(end_request, O_CLOEXEC | O_NONBLOCK) != 0) report_failed_start(recorded[1], locks, last_os_error().code);
  end_request_write = end_request[1];
  struct sigaction action_on_end {};
  action_on_end.sa_handler = on_end_request;
  ::sigaction(SIGTERM, &action_on_end, nullptr);

  auto options = action_options(task->definition);
  if (!options) report_failed_start(recorded[1], locks, options.error());
  auto output = open_task_output(output_path(**folder, name));
  if (!output) report_failed_start(recorded[1], locks, output.error().code);
  int end_channel = -1;
  if (action_account) {
    // Opened as root in the principal's folder: a name the principal linked to a file of anyone
    // else's is not the task's output.
    struct stat st {};
    if (::fstat(output->get(), &st) != 0 || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != account))
      report_failed_start(recorded[1], locks, win_error::access_denied);
    give_to_principal(output->get(), *action_account);
    auto channel = open_end_channel(**folder, name, *action_account);
    if (!channel) report_failed_start(recorded[1], locks, channel.error().code);
    end_channel = *channel;
  }
  // The action writes into a pipe; the pump holds the log within its bound while it runs.
  *output = FileHandle();
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) report_failed_start(recorded[1], locks, last_os_error().code);
  FileHandle output_read(output_pipe[0]);
  FileHandle output_write(output_pipe[1]);
  const pid_t pump = start_output_pump(**folder, name, output_read.get(), action_account);
  if (pump < 0) report_failed_start(recorded[1], locks, last_os_error().code);
  output_read = FileHandle();
  options->stdout_target = StdioTarget::descriptor(output_write.get());
  options->stderr_target = StdioTarget::descriptor(output_write.get());
  Job job(/*kill_on_close=*/true);
  options->job = &job;
  options->run_as = action_account;
  auto action = start_process(*options);
  output_write = FileHandle();
  if (!action) report_failed_start(recorded[1], locks, action.error().code);
  // The host as /proc shows it, which its reader looks it up in and turns into an id of its own
  // namespace to signal: getpid()'s names another process there under an outer namespace's /proc.
  // The job's group by the same table: its id is its leader's.
  nlohmann::json info{{"hostPid", this_process_id_as_proc_shows_it()},
                      {"group", shown_id_of_own(job.group().value_or(0), proc_table_view())}};
  const OsStatus recorded_instance = write_file_atomic(instance_info_path(**folder, name), info.dump());
  if (recorded_instance && action_account) give_to_principal(instance_info_path(**folder, name), *action_account);
  // Root's own record of its host, beside root's lock this host holds: what root ends the instance
  // by. An instance root could not record is no instance of root's.
  const bool hosted = hosted_fd >= 0 && ::geteuid() == 0;
  const OsStatus recorded_hosted =
      recorded_instance && hosted ? write_file_atomic(hosted_file(**folder, name, ".instance.json"), info.dump()) : OsStatus{};
  if (!recorded_instance || !recorded_hosted) {
    // An instance without its record could never be ended: it does not run at all. The caller is
    // told why the record could not be written (a full disk, a name too long for it).
    const uint32_t cause = (!recorded_instance ? recorded_instance : recorded_hosted).error().code;
    end_instance_job(job);
    (void)action->wait();
    report_failed_start(recorded[1], locks, cause);
  }
  StartReport running = 0;
  // A run whose report reached nobody (the attached half ended by a caller that stopped waiting, or
  // past its own wait) was told as not done: its instance is ended at once, not left running.
  const bool heard = ::send(recorded[1], &running, sizeof running, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof running);
  ::close(recorded[1]);
  if (heard) wait_for_action_or_end(*action, end_request[0], end_channel);
  // A caller ending the instance may be signalling the job's group and this host by their ids:
  // they are freed only once it is done (see hold_instance). Bounded: a process of the principal
  // could hold the lock for ever, and the instance must still end.
  for (auto until = std::chrono::steady_clock::now() + host_hold_wait;
       !lock_instance_record(lock_fd, F_RDLCK) && std::chrono::steady_clock::now() < until;)
    pause_for(poll_pause);
  end_instance_job(job);
  (void)action->wait();
  finish_output_pump(pump);
  std::error_code ec;
  (void)remove_own_task_file(instance_info_path(**folder, name), **folder);
  if (hosted) (void)remove_own_file(hosted_file(**folder, name, ".instance.json"));
  if (end_channel >= 0) (void)remove_own_task_file(end_channel_path(**folder, name), **folder);
  // A task deleted while this instance ran leaves nothing of its own once it ends (what the
  // principal put at a name stays: nobody is there to be told of it).
  if (!fs::exists(found_record_path(**folder, name), ec) && !ec) (void)remove_task_leftovers(**folder, name);
  locks.release();
  wait_until_seen(seen_fd);
  ::_exit(0);
}

// Starts an instance of the task unless one runs.
// After a task host's attached half was ended unanswered, its detached half may have started the
// instance and reported it before the end: that run is told as not done, so its instance is ended
// (one whose report found the attached half gone ends itself).
OsStatus end_instance(const TaskFolder& folder, std::string_view name, const std::string& task_name);

// The detached halves that the attached half `host` of a task host forked, held while `host` still
// lives: once it has ended they are nobody's children of ours, and their ids may come round. The
// attached half forks once, early; a half it forks after this look (a host that took its whole
// answer limit before it forked) is not held, and ends itself once its report finds nobody.
std::vector<HeldProcess> held_detached_halves(const Process& host, const TaskFolder& folder, const std::string& name) {
  std::vector<HeldProcess> halves;
  const auto view = proc_table_view();
  const pid_t shown = shown_id_of_own(host.pid(), view);
  if (shown <= 1) return halves;
  // The attached half forks from its one thread. Its children are /proc's ids, as `view` holds them.
  const std::string children = "/proc/" + std::to_string(shown) + "/task/" + std::to_string(shown) + "/children";
  std::istringstream ids(read_proc_table(children.c_str(), proc_look_deadline()).text);
  for (pid_t child = 0; ids >> child;) {
    auto half = HeldProcess::of_shown(child, view);
    if (half && started_as_task_host_of(fs::path("/proc") / std::to_string(child), folder.principal, name) &&
        half->still_the_one())
      halves.push_back(std::move(*half));
  }
  return halves;
}

// After a task host's attached half was ended unanswered, its detached half may be anywhere in its
// start. One that recorded the instance is ended as any instance is. One still starting it (a start
// that hangs) hears no end request and would hold the instance's locks, and so the task, for good:
// held before the attached half was ended (`halves`), it is ended, and its job with it.
void end_unanswered_run(const TaskFolder& folder, const std::string& name, const std::vector<HeldProcess>& halves) {
  const auto end_half = [](const HeldProcess& half) {
    if (half.signal(SIGKILL)) (void)half.ended_by(std::chrono::steady_clock::now() + end_wait);
  };
  // A record there (torn or not) is the instance's, ended through it.
  if (const auto recorded = path_present(instance_info_path(folder, name)); recorded && !*recorded)
    for (const auto& half : halves) end_half(half);
  if (instance_running(folder, name)) (void)end_instance(folder, name, name);
  for (const auto& half : halves) end_half(half);
}

OsStatus run_located(const LocatedTask& located, std::chrono::milliseconds answer_limit) {
  const auto& [folder, task] = located;
  if (!task.enabled) return std::unexpected(os_error_from_code(service_disabled_code));
  if (folder.account != ::geteuid() && ::geteuid() != 0) return std::unexpected(os_error_from_code(win_error::access_denied));
  // Root's own lock first: while a host of root's lives, no second one starts, whatever the
  // principal did to the lock in its folder.
  int hosted_fd = -1;
  if (hosted_by_root(folder)) {
    auto hosted = try_lock_hosted(folder, task.name);
    if (!hosted) return std::unexpected(hosted.error());
    if (!*hosted) return {};  // an instance runs: a new one is ignored
    hosted_fd = **hosted;
    (void)remove_own_file(hosted_file(folder, task.name, ".instance.json"));
  }
  auto lock = try_lock_instance(folder, task.name);
  if (!lock || !*lock) {
    if (hosted_fd >= 0) ::close(hosted_fd);
    if (!lock) return std::unexpected(lock.error());
    return {};  // an instance runs: a new one is ignored
  }
  const int fd = **lock;
  // The locks an earlier build's instance would hold under the whole escaped name are taken too,
  // where they are there, and the new host keeps them to its end: an instance of either build
  // running keeps the other from starting. Where the task's record is the earlier build's own, that
  // build could run it later, and its lock in the principal's folder (which each of its runs takes)
  // is made if it is not there yet: an empty lock file, as that build leaves one after every run.
  // Beside a record under the stem, which no earlier build reads, none is made.
  const bool earlier_record = found_record_path(folder, task.name) != record_path(folder, task.name);
  std::vector<int> earlier_fds;
  const auto close_taken = [&] {
    ::close(fd);
    if (hosted_fd >= 0) ::close(hosted_fd);
    for (const int taken : earlier_fds) ::close(taken);
  };
  for (const bool hosted : {true, false}) {
    if (hosted && !hosted_by_root(folder)) continue;
    auto earlier =
        hosted ? try_lock_earlier_hosted(folder, task.name) : try_lock_earlier_instance(folder, task.name, earlier_record);
    if (earlier && *earlier) {
      earlier_fds.push_back(**earlier);
      continue;
    }
    if (!earlier && (earlier.error().code == win_error::file_not_found || earlier.error().code == win_error::path_not_found))
      continue;
    close_taken();
    if (!earlier) return std::unexpected(earlier.error());
    return {};  // an earlier build's instance runs: a new one is ignored
  }
  // No instance runs, so an instance record here was left by a host that vanished; its group id
  // may belong to someone else by now, and ending the new instance must never signal that group.
  (void)remove_own_task_file(instance_info_path(folder, task.name), folder);
  // The host's answer comes on a line, not a pipe, as every answer a start is judged by does. The
  // seen line is held until the host the answer names has been looked at: the instance's host waits
  // for it to hang up before it ends.
  int answer_line[2] = {-1, -1};
  int seen_line[2] = {-1, -1};
  const bool lines = open_process_line(answer_line) && open_process_line(seen_line);
  FileHandle answer(answer_line[0]);
  FileHandle host_end(answer_line[1]);
  FileHandle seen(seen_line[0]);
  FileHandle host_seen_end(seen_line[1]);
  if (!lines) {
    const auto error = last_os_error();
    close_taken();
    return std::unexpected(error);
  }
  // The host takes the locks over under its own descriptors; these are closed, never unlocked.
  ProcessOptions options;
  options.program = schtasks_stand_in_program();
  options.args = {std::string(task_host_mode_flag), folder.principal, task.name, std::to_string(fd),
                  std::to_string(host_seen_end.get())};
  options.inherited_fds = {fd, host_seen_end.get()};
  if (hosted_fd >= 0 || !earlier_fds.empty()) {
    options.args.push_back(std::to_string(hosted_fd));
    if (hosted_fd >= 0) options.inherited_fds.push_back(hosted_fd);
  }
  for (const int taken : earlier_fds) {
    options.args.push_back(std::to_string(taken));
    options.inherited_fds.push_back(taken);
  }
  options.stdout_target = StdioTarget::descriptor(host_end.get());
  options.stderr_target = StdioTarget::null_device();
  auto host = start_process(options);
  host_end = FileHandle();
  host_seen_end = FileHandle();
  close_taken();
  if (!host) return std::unexpected(host.error());
  // The host says no more than a code, once the instance is recorded: what it could write beyond
  // that is not read, and a host that does not answer in time is ended (the instance it started,
  // in a session of its own, is the task's and goes on as a task does).
  const auto answer_deadline = platform::deadline_after(answer_limit);
  auto told = read_to_end_bounded(answer.get(), task_host_answer_cap, answer_deadline, host->wait_handle());
  if (!told) {
    const auto halves = held_detached_halves(*host, folder, task.name);
    (void)host->kill();
    (void)host->wait();
    end_unanswered_run(folder, task.name, halves);
    return std::unexpected(told.error());
  }
  // A host that says more than a code is broken: it is not waited for.
  auto ended = told->finished()
                   ? host->wait_for(std::max(std::chrono::ceil<std::chrono::milliseconds>(
                                                 answer_deadline - std::chrono::steady_clock::now()),
                                             std::chrono::milliseconds(0)))
                   : OsResult<std::optional<ExitStatus>>(std::optional<ExitStatus>{});
  if (!ended || !*ended) {
    const auto halves = held_detached_halves(*host, folder, task.name);
    (void)host->kill();
    (void)host->wait();
    end_unanswered_run(folder, task.name, halves);
    if (!ended) return std::unexpected(ended.error());
    return std::unexpected(os_error_from_code(told->end == BoundedOutput::End::cap ? win_error::invalid_function
                                                                                    : win_error::timeout));
  }
  const std::string& said = told->text;
  auto& status = **ended;
  // A run is the host's "0" and the pid of the instance's host on one line, its end without failure,
  // and that host seen running the task; anything else (nothing, words, a second answer, a pid that
  // is no such host) is a broken host's, which started nothing it told of.
  if (status.success()) {
    constexpr std::string_view started = "0 ";
    pid_t instance_host = 0;
    const char* digits = said.data() + std::min(said.size(), started.size());
    const char* stop = said.data() + said.size();
    auto [end, ec] = std::from_chars(digits, stop, instance_host);
    if (!said.starts_with(started) || ec != std::errc{} || end + 1 != stop || *end != '\n' ||
        !is_instance_host(instance_host, folder.principal, task.name)) {
      OsError error = os_error_from_code(win_error::invalid_function);
      error.message = "The task host said it started an instance of the task \"" + task.name +
                      "\", but no host of that instance was seen running, so the task was not started.";
      return std::unexpected(error);
    }
    return {};
  }
  uint32_t code = win_error::invalid_function;
  uint32_t parsed = 0;
  auto [end, ec] = std::from_chars(said.data(), said.data() + said.size(), parsed);
  if (ec == std::errc{} && end != said.data() && parsed != 0) code = parsed;
  return std::unexpected(os_error_from_code(code));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_drive_form(std::string_view text) {
  if (text.size() < 3) return false;
  const char letter = text[0];
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  return ascii_letter && text[1] == ':' && text[2] == '\\';
}

namespace {

// A parser for a task definition. expat reads its debug variables from the environment as it makes
// a parser, and again at the first parse to tell how it drew its hash salt, unless it was given
// one: it is made with the environment held unchanged and given a salt drawn here. (Where no salt
// can be drawn, expat draws its own.)
XML_Parser new_task_parser() {
  XML_Parser parser = nullptr;
  with_environment_unchanged([&] { parser = XML_ParserCreateNS(nullptr, '|'); });
  if (parser == nullptr) return nullptr;
  unsigned long salt = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) == 1 && salt != 0) XML_SetHashSalt(parser, salt);
  return parser;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::expected<TaskDefinition, std::string> parse_task_definition(std::string_view bytes) {
  if (bytes.size() > definition_cap) return std::unexpected(std::string("the task definition is too large"));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(new_task_parser(),
                                                                                       XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  DefinitionReader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  const auto status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), 1);
  if (!reader.refused.empty()) return std::unexpected(reader.refused);
  if (status == XML_STATUS_ERROR)
    return std::unexpected(std::string("the task XML is malformed: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  if (!reader.root_ok) return std::unexpected(std::string("the task XML is not a task definition"));
  if (reader.exec_count != 1 || reader.definition.command.empty())
    return std::unexpected(std::string("the task needs exactly one Exec action with a command"));
  return reader.definition;
}

fs::path scheduled_tasks_dir() { return stand_in_state_dir() / "tasks"; }

OsResult<ScheduledTask> query_task(std::string_view name) {
  auto located = locate_task(name);
  if (!located) return std::unexpected(located.error());
  return std::move(located->task);
}

// How often a change of a task reads its record again when another caller wrote it meanwhile.
constexpr int task_change_rounds = 4;

namespace {

// Saves the record of a task being defined in `folder`, as every other change of the folder's
// records runs: in the folder's turn, swept for what killed writers left and noted as it was left,
// so a deletion or change right after it walks the folder no more than after any change, and a
// temporary of a creator killed on the way is one the next change removes. Made only where no
// record is; over one that is there (a replace) only in place of the very record read: one another
// caller saved or removed meanwhile is read again and the definition saved in its turn.
OsStatus save_defined_record(const TaskFolder& folder, const ScheduledTask& task, bool replace) {
  const fs::path path = record_path(folder, task.name);
  const std::string text = record_text(task);
  for (int round = 0; round < task_change_rounds; ++round) {
    auto present = name_present(path);
    if (!present) return std::unexpected(present.error());
    if (!*present && !left_off_its_name_by_a_replace(path)) {
      auto made = create_file_where_none(path, text);
      // An earlier build's record of the task, the stem's now holding what it did, goes.
      if (made) return remove_earlier_record(folder, task.name);
      if (made.error().code != win_error::already_exists || !replace) return made;
      continue;
    }
    if (!replace) return std::unexpected(os_error_from_code(win_error::already_exists));
    JudgedFile judged;
    auto read = read_record(folder, task.name, &judged);
    if (!read && read.error().code == win_error::file_not_found) continue;
    // A torn record is replaced as asked, but only that very file.
    if (!read && !is_torn_record(read.error())) return std::unexpected(read.error());
    auto replaced = replace_read_file(path, judged, text);
    if (replaced) return remove_earlier_record(folder, task.name);
    if (!lost_to_another_process(replaced.error(), path, judged, EmptyName::removed_by_another)) return replaced;
  }
  OsError error = os_error_from_code(win_error::sharing_violation);
  error.message += " The task's record kept being written by another caller while it was defined; it was left as it is.";
  return std::unexpected(error);
}

}  // namespace

OsStatus create_task(std::string_view name, std::string_view definition_bytes, bool replace) {
  if (auto refused = task_name_refusal(name)) return std::unexpected(std::move(*refused));
  auto definition = parse_task_definition(definition_bytes);
  if (!definition) {
    OsError error = os_error_from_code(win_error::invalid_parameter);
    error.message = definition.error();
    return std::unexpected(error);
  }
  auto principal = principal_sid(definition->user_id);
  if (!principal) return std::unexpected(os_error_from_code(win_error::invalid_sid));
  // An account registers tasks that run as itself; only a caller acting for every account
  // registers them for others.
  const bool for_another = *principal != current_account_sid();
  if (for_another && !acts_for_every_account()) return std::unexpected(os_error_from_code(win_error::access_denied));
  definition->user_id = *principal;
  // A name that carries an account's SID is addressed in that account's folder: a task of that
  // name that runs as anyone else could never be reached.
  const auto named = account_named_in(name);
  if (named && *named != *principal) return std::unexpected(os_error_from_code(win_error::access_denied));
  auto found = folders_holding(name);
  if (!found) return std::unexpected(found.error());
  auto holders = std::move(*found);
  if (named) std::erase_if(holders, [&](const TaskFolder& holder) { return holder.principal != *named; });
  if (!holders.empty() && !replace) return std::unexpected(os_error_from_code(win_error::already_exists));
  // The principal's folder as the look found it, where it holds the task: reached through the same
  // held descriptor, its records are the very names a change of the task saw and noted before.
  std::optional<TaskFolder> folder;
  for (const auto& holder : holders)
    if (holder.principal == *principal) folder = holder;
  if (!folder) {
    auto made = principal_folder(*principal, true);
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(refusal_naming(scheduled_tasks_dir(), "holds no folder of the account's"));
    folder = std::move(**made);
  }
  ScheduledTask task{std::string(name), *definition, definition->enabled};
  if (auto written = save_defined_record(*folder, task, replace); !written) return written;
  // A replaced task that ran as another principal goes; the name now means the new one. One that
  // cannot go would keep the name meaning two tasks (neither reachable): the replace is answered
  // with its cause, and a replace again removes it.
  for (const auto& holder : holders) {
    if (holder.principal == folder->principal) continue;
    if (auto removed = remove_own_task_file(found_record_path(holder, name), holder); !removed) return removed;
    if (auto removed = remove_earlier_record(holder, name); !removed) return removed;
  }
  return {};
}

OsStatus run_task(std::string_view name, std::chrono::milliseconds answer_limit) {
  auto located = locate_task(name);
  if (!located) return std::unexpected(located.error());
  return run_located(*located, answer_limit);
}

bool task_instance_running(std::string_view name) {
  // Judged by the instance's own files: a record that tore while it runs hides no instance.
  // No name a task can have, or no task of the name, runs nothing; a folder that could not be
  // told (two accounts hold the name) is no proof that nothing runs.
  if (task_name_refusal(name)) return false;
  auto folder = locate_folder(name);
  if (!folder) return folder.error().code != win_error::file_not_found;
  return instance_running(*folder, name);
}

namespace {

// The host that root's record names, while it holds root's lock: only root writes the record, and
// the host it names is asked to end its job (it ends everything of it, as on any end request).
// A record of root's that reads but names no host (torn) is no record to act on: the host is then
// asked through the end channel it made in the principal's folder, which it listens to as well (so
// is a host whose record is not there).
struct HostAsked {
  bool asked = false;
  bool torn = false;
};

HostAsked ask_hosted_host_to_end(const TaskFolder& folder, std::string_view name) {
  auto bytes = read_file_capped(hosted_file(folder, name, ".instance.json"), record_cap, Links::refuse,
                                Owners::own_or_root);
  if (!bytes) return {ask_through_end_channel(folder, name), false};
  pid_t host = 0;
  try {
    host = nlohmann::json::parse(*bytes).at("hostPid").get<pid_t>();
  } catch (const nlohmann::json::exception&) {
  }
  if (host <= 1) return {ask_through_end_channel(folder, name), true};
  if (auto held = held_task_host(host, folder, name)) ask_host_to_end(*held);
  return {true, false};
}

}  // namespace

namespace {
OsStatus end_instance(const TaskFolder& folder, std::string_view name, const std::string& task_name);
}  // namespace

OsStatus end_task(std::string_view name) {
  auto located = locate_folder(name);
  if (!located) return std::unexpected(located.error());
  const TaskFolder& folder = *located;
  // Ending needs no more of the record than that it is there: an instance is found by its own
  // files (root's by what only root writes), so a record that tore while it runs (or one its
  // principal tore) neither hides the instance nor shields it. With no instance the torn record is
  // what is said.
  auto task = read_record(folder, name);
  if (!task && (!is_torn_record(task.error()) || !instance_running(folder, name)))
    return std::unexpected(task.error());
  const std::string task_name = task ? task->name : std::string(name);
  // An instance an earlier build's host runs under the whole escaped name is ended by the files of
  // that name, as that host keeps them. Only a host's record beside its lock says a host is behind
  // it: such a host wrote it before its start was answered, long before this build came. A held lock
  // with none is nothing an end can reach (it still keeps a run from starting beside it), and
  // waiting on it would only answer a time-out where the task is not running.
  if (!files_running(folder, name)) {
    TaskFolder whole = folder;
    whole.whole_names = true;
    // A host writes its record as a plain file of the principal's or root's: a link, a folder or
    // another account's file at the name is no host's. A record that cannot be looked at may be
    // there: the end then goes on as for one that is.
    const auto present = [&](const fs::path& record) {
      struct stat st {};
      if (::lstat(record.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
      return S_ISREG(st.st_mode) && (st.st_uid == folder.account || st.st_uid == 0);
    };
    const bool recorded = present(instance_info_path(whole, name)) ||
                          (hosted_by_root(whole) && present(hosted_file(whole, name, ".instance.json")));
    if (recorded && files_running(whole, name)) return end_instance(whole, name, task_name);
  }
  return end_instance(folder, name, task_name);
}

namespace {

// Ends the instance of the task in `folder` and waits (bounded) for it to be gone (see end_task).
OsStatus end_instance(const TaskFolder& folder, std::string_view name, const std::string& task_name) {
  if (hosted_files_running(folder, name)) {
    // Root's own host: found and judged by what only root writes, whatever the principal's
    // folder says now.
    const fs::path hosted_record = hosted_file(folder, name, ".instance.json");
    // A record that cannot be looked at ends the wait for it: asking the host reads it and says why.
    const auto record_shown = [&] {
      const auto present = path_present(hosted_record);
      return !present || *present;
    };
    for (auto until = std::chrono::steady_clock::now() + instance_show_wait;
         !record_shown() && hosted_files_running(folder, name) && std::chrono::steady_clock::now() < until;)
      pause_for(poll_pause);
    const HostAsked asked = ask_hosted_host_to_end(folder, task_name);
    // A torn record and no channel: nobody was asked, and waiting would not change that.
    for (auto until = std::chrono::steady_clock::now() + end_wait + host_hold_wait;
         !(asked.torn && !asked.asked) && hosted_files_running(folder, name) &&
         std::chrono::steady_clock::now() < until;)
      pause_for(poll_pause);
    if (!hosted_files_running(folder, name)) return {};
    // Still running: a torn record of root's is said, never a bare timeout (nor "not running").
    if (asked.torn)
      return std::unexpected(torn_record(hosted_record, "an instance record", "the instance was not ended"));
    return std::unexpected(os_error_from_code(win_error::timeout));
  }
  if (!files_running(folder, name)) return std::unexpected(os_error_from_code(not_active_code));
  const fs::path instance_record = instance_info_path(folder, name);
  std::optional<InstanceInfo> info;
  bool torn = false;
  for (auto until = std::chrono::steady_clock::now() + instance_show_wait;
       !(info = read_instance(folder, name, &torn)) && !torn && files_running(folder, name) &&
       std::chrono::steady_clock::now() < until;)
    pause_for(poll_pause);
  // A torn record names no host or group to end: said at once, naming it, and left as it is.
  if (torn && files_running(folder, name))
    return std::unexpected(
        torn_record(folder.shown / instance_record.filename(), "an instance record", "the instance was not ended"));
  // The record's ids are numbers that come round again once their processes are gone: they are
  // used only while the instance is held still (see hold_instance), and only if the record is
  // still the one read and the instance still runs; an instance that ended meanwhile is left be.
  // A principal's own process that keeps its instance from being held makes this fall back to
  // the look without it: the task is still ended, as it was before it could be held.
  std::optional<FileHandle> held;
  if (info) held = hold_instance(folder, name);
  if (info && files_running(folder, name) && read_instance(folder, name) == info) {
    // The group must still be led by the job's leader, and only the principal's own processes in
    // it are ended; an old or forged record never names another group. The record names the group
    // as /proc shows it, which is looked up there; each process found is held by a pidfd (or,
    // without pidfds, the group signalled by the id this namespace has for its leader).
    // The group's leader is the host's child: the group is the one named only while its leader
    // still is that, so a host that is not this task's (or is gone) leaves the group be.
    if (auto host = held_task_host(info->host, folder, task_name)) {
      end_instance_group(info->group, *host, folder.account);
      // What left the group (another session, a parent that ended) is still the job's: its host
      // ends the whole job, and lets the instance go only once nothing of it is left.
      ask_host_to_end(*host);
    }
    ask_through_end_channel(folder, task_name);
  }
  held.reset();
  // A host kept waiting by a process that held its instance still ends after its own wait.
  for (auto until = std::chrono::steady_clock::now() + end_wait + host_hold_wait;
       files_running(folder, name) && std::chrono::steady_clock::now() < until;)
    pause_for(poll_pause);
  if (files_running(folder, name)) return std::unexpected(os_error_from_code(win_error::timeout));
  return {};
}

}  // namespace

OsStatus set_task_enabled(std::string_view name, bool enabled) {
  // Each caller is a process of its own: a task defined again (or changed) by another between this
  // read of its record and the write is read again and changed in its turn, never written back to
  // the definition read before it.
  for (int round = 0; round < task_change_rounds; ++round) {
    auto folder = locate_folder(name);
    if (!folder) return std::unexpected(folder.error());
    JudgedFile judged;
    auto task = read_record(*folder, name, &judged);
    if (!task) return std::unexpected(task.error());
    task->enabled = enabled;
    const fs::path read_at = found_record_path(*folder, name);
    // An earlier build's record under another name moves to today's, the earlier one removed.
    if (read_at != record_path(*folder, name)) return write_record(*folder, *task);
    // Only a record saved again (or removed) since the read is read again: a name the disk holds
    // open answers as that does, and is answered with its own cause.
    auto replaced = replace_read_file(read_at, judged, record_text(*task));
    if (replaced || !lost_to_another_process(replaced.error(), read_at, judged, EmptyName::removed_by_another))
      return replaced;
  }
  OsError error = os_error_from_code(win_error::sharing_violation);
  error.message += " The task's record kept being written by another caller while it was changed; it was left as it is.";
  return std::unexpected(error);
}

namespace {

// A delete's answer for a lock it could not judge: the files of the lock's set are kept with it, as
// a host may still run behind it.
OsError files_kept_beside(OsError lock) {
  lock.message += lock.message.ends_with('.') ? "" : ".";
  lock.message += " The task's other files beside it are kept, as a host may still run behind it.";
  return lock;
}

}  // namespace

OsStatus delete_task(std::string_view name) {
  auto deleted = delete_task_keeping_torn(name);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

OsResult<std::optional<fs::path>> delete_task_keeping_torn(std::string_view name) {
  auto folder = locate_folder(name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path record = found_record_path(*folder, name);
  std::optional<fs::path> kept;
  JudgedFile judged;
  if (auto task = read_record(*folder, name, &judged); !task && is_torn_record(task.error())) {
    // The task goes, as asked; what its torn record held stays beside it as "<stem>.json.torn",
    // named by the stem whatever name the record had: an earlier build's record under the whole
    // escaped name may leave no room for ".torn". One that cannot be moved is not removed either:
    // the task stays, and the answer says why.
    auto aside = set_torn_file_aside(record, judged, torn_file_copy_path(record_path(*folder, name)));
    if (!aside)
      return std::unexpected(OsError{aside.error().code, aside.error().message + " The file " +
                                                             (folder->shown / record.filename()).string() +
                                                             " does not read as a task's record and could not be "
                                                             "set aside, so the task is kept."});
    kept = folder->shown / aside->filename();
  } else if (!task) {
    return std::unexpected(task.error());
  } else if (auto removed = remove_read_file(record, judged); !removed) {
    // Only the record read goes: one another process saved at the name since stays, and the
    // delete, which that save already put out of its name, is done. A name the disk holds open
    // is answered with its own cause.
    if (!lost_to_another_process(removed.error(), record, judged, EmptyName::left_by_this_change))
      return std::unexpected(removed.error());
    return kept;
  }
  if (auto removed = remove_earlier_record(*folder, name); !removed) return std::unexpected(removed.error());
  // Nothing of the task's own is left beside it. The locks are judged where they are, none made:
  // a lock made only to be judged would stay behind. The files of a set whose lock an instance
  // holds stay (the stem's for this build's host, the whole name's for an earlier build's): its
  // lock removed under it would let a run start beside it, and its host removes them when it ends.
  // A lock that could not be judged (a link or another account's file at its name, a way others may
  // change) tells a running host from none no better: the host holds its lock by the file it opened,
  // which the principal can move aside and put a link in the place of. Its whole set stays, and the
  // answer names the lock and says so.
  OsStatus left;
  const TaskFiles sets[] = {TaskFiles::stem, TaskFiles::whole};
  for (const TaskFiles set : sets) {
    const fs::path lock_path = instance_lock_path(*folder, name);
    auto lock = set == TaskFiles::stem ? try_lock_existing(lock_path, folder->shown / lock_path.filename(), folder->account)
                                       : try_lock_earlier_instance(*folder, name);
    const bool absent = !lock && (lock.error().code == win_error::file_not_found || lock.error().code == win_error::path_not_found);
    if (lock && !*lock) continue;  // an instance runs
    if (set == TaskFiles::whole && absent && !earlier_task_file(folder->path, name, "", ".instance")) continue;
    if (!lock && !absent) {
      if (left) left = std::unexpected(files_kept_beside(lock.error()));
      continue;
    }
    auto removed = remove_task_leftovers(*folder, name, set);
    if (lock) ::close(**lock);
    if (!removed && left) left = removed;
  }
  if (!left) {
    OsError error = left.error();
    error.message += error.message.ends_with('.') ? " The task was deleted." : ". The task was deleted.";
    return std::unexpected(std::move(error));
  }
  return kept;
}

std::optional<fs::path> local_system_path(std::string_view windows_path) {
  if (!windows_path.empty() && windows_path.front() == '/') return fs::path(windows_path);
  if (!is_drive_form(windows_path)) return std::nullopt;
  fs::path local = machine_root().value_or(fs::path("/"));
  std::string_view rest = windows_path.substr(3);
  // Windows takes '/' as a separator too; kept inside a part, it would make the part a local path
  // of its own ("C:\/tmp/x" naming /tmp/x), outside the machine root.
  while (!rest.empty()) {
    auto cut = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, cut);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") local /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return local;
}

fs::path schtasks_stand_in_program() {
  if (auto value = nonempty_environment_value("QUELBY_SCHTASKS")) return *value;
  return QUELBY_SCHTASKS_PATH;
}

OsStatus install_schtasks_stand_in() {
  const fs::path system32 = known_folder_location(KnownFolder::Windows) / "System32";
  if (auto made = create_folders_with_mode(system32, 0755)) return std::unexpected(os_error_from_errno(made.value()));
  std::error_code ec;
  // The task folder every account registers its own tasks in, and the service account's tasks.
  if (auto tasks = principal_folder(system_sid, true); !tasks) return std::unexpected(tasks.error());
  const fs::path tool = system32 / "schtasks.exe";
  if (fs::symlink_status(tool, ec).type() != fs::file_type::not_found) return {};
  // A small file of its own that hands over to the stand-in program (never a link to it: a test
  // that puts its own tool in place must replace this file, not write into the program).
  std::string program = schtasks_stand_in_program().string();
  std::string quoted = "'";
  for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  if (auto written = write_file_atomic(tool, "#!/bin/sh\nexec " + quoted + " \"$@\"\n"); !written) return written;
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  return {};
}

int schtasks_program_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // "--task-host <principal> <name> <lock> <seen> [<hosted lock or -1> [<earlier build's lock>…]]"
  if (args.size() >= 5 && args.size() <= 8 && args[0] == task_host_mode_flag) {
    InstanceLocks locks;
    int seen_fd = -1;
    try {
      locks.lock = std::stoi(args[3]);
      seen_fd = std::stoi(args[4]);
      if (args.size() >= 6) locks.hosted = std::stoi(args[5]);
      // An earlier build's locks the starter took: held by this host to its end, never given on.
      for (std::size_t at = 6; at < args.size(); ++at) {
        locks.earlier.push_back(std::stoi(args[at]));
        ::fcntl(locks.earlier.back(), F_SETFD, FD_CLOEXEC);
      }
    } catch (const std::exception&) {
      return 1;
    }
    return run_task_host(args[1], args[2], std::move(locks), seen_fd);
  }
  // What the tool says names outside text (a task name, an option, a definition's path or the
  // cause a store gave): each line escaped, and a task name's backslashes as they stand, so that a
  // caller reading the words ("is not running") reads them as before and a terminal acts on none.
  auto fail = [&](const std::string& text) {
    err << "ERROR: " << platform::line_escaped(text) << "\n";
    return 1;
  };
  if (args.empty()) return fail("Invalid syntax. Specify an operation.");
  const std::string operation = lower(args[0]);
  std::optional<std::string> name, xml, run_as, schedule, run_level, command_line;
  bool force = false, enable = false, disable = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string option = lower(args[i]);
    if ((option == "/tn" || option == "/xml") && i + 1 < args.size()) {
      (option == "/tn" ? name : xml) = args[++i];
    } else if ((option == "/ru" || option == "/sc" || option == "/rl" || option == "/tr") && i + 1 < args.size()) {
      (option == "/ru" ? run_as : option == "/sc" ? schedule : option == "/rl" ? run_level : command_line) = args[++i];
    } else if (option == "/f") {
      force = true;
    } else if (option == "/enable") {
      enable = true;
    } else if (option == "/disable") {
      disable = true;
    } else {
      return fail("Invalid argument/option - '" + args[i] + "'.");
    }
  }
  if (!name) return fail("Invalid syntax. Mandatory option '/tn' is missing.");
  const std::string quoted = "\"" + *name + "\"";
  auto os_failure = [&](const OsError& error) {
    if (error.code == win_error::file_not_found) return fail("The system cannot find the file specified.");
    return fail(error.message.empty() ? system_message(error.code) : error.message);
  };
  if (operation == "/create") {
    std::string definition;
    if (xml) {
      auto bytes = read_file_capped(*xml, definition_cap);
      if (!bytes) return os_failure(bytes.error());
      definition = std::move(*bytes);
    } else {
      if (!command_line) return fail("Invalid syntax. Mandatory option '/tr' is missing.");
      if (!schedule) return fail("Invalid syntax. Mandatory option '/sc' is missing.");
      const std::string kind = lower(*schedule);
      if (kind != "onstart" && kind != "once") return fail("Invalid /SC type specified.");
      std::string user = run_as ? *run_as : std::string();
      if (lower(user) == "system") user = "S-1-5-18";
      definition = simple_task_definition(user, *command_line, kind == "onstart");
    }
    if (auto made = create_task(*name, definition, force); !made) {
      if (made.error().code == win_error::already_exists) return fail("Cannot create a file when that file already exists.");
      if (made.error().code != win_error::invalid_parameter) return os_failure(made.error());
      return fail("The task XML is malformed. (" + made.error().message + ")");
    }
    out << "SUCCESS: The scheduled task " << platform::line_escaped(quoted) << " has successfully been created.\n";
    return 0;
  }
  if (operation == "/run") {
    if (auto ran = run_task(*name); !ran) {
      if (ran.error().code == service_disabled_code) return fail("The task " + quoted + " is disabled.");
      return os_failure(ran.error());
    }
    out << "SUCCESS: Attempted to run the scheduled task " << platform::line_escaped(quoted) << ".\n";
    return 0;
  }
  if (operation == "/end") {
    if (auto ended = end_task(*name); !ended) {
      if (ended.error().code == not_active_code) return fail("The scheduled task " + quoted + " is not running.");
      return os_failure(ended.error());
    }
    out << "SUCCESS: The scheduled task " << platform::line_escaped(quoted) << " was terminated successfully.\n";
    return 0;
  }
  if (operation == "/change") {
    if (enable == disable) return fail("Invalid syntax. Specify exactly one of /ENABLE and /DISABLE.");
    if (auto changed = set_task_enabled(*name, enable); !changed) return os_failure(changed.error());
    out << "SUCCESS: The parameters of scheduled task " << platform::line_escaped(quoted) << " have been changed.\n";
    return 0;
  }
  if (operation == "/delete") {
    // Without /F the tool asks for confirmation; with no console to answer it, the answer is no.
    if (!force) return fail("Deleting " + quoted + " needs confirmation; pass /F.");
    auto deleted = delete_task_keeping_torn(*name);
    if (!deleted) return os_failure(deleted.error());
    out << "SUCCESS: The scheduled task " << platform::line_escaped(quoted) << " was successfully deleted.\n";
    if (*deleted)
      err << "WARNING: The task's record did not read as one; what it held is kept as "
          << platform::outside_text((*deleted)->string()) << ".\n";
    return 0;
  }
  return fail("Invalid argument/option - '" + args[0] + "'.");
}

std::string simple_task_definition(std::string_view user_id, std::string_view command_line, bool at_startup) {
  // The program is the first word, or the text inside the leading double quotes.
  std::string_view rest = command_line;
  std::string program;
  if (rest.starts_with('"')) {
    auto close = rest.find('"', 1);
    program = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
  } else {
    auto blank = rest.find(' ');
    program = std::string(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  }
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Task xmlns=\"" + std::string(task_schema_namespace) + "\">";
  if (at_startup) xml += "<Triggers><BootTrigger><Enabled>true</Enabled></BootTrigger></Triggers>";
  xml += "<Principals><Principal><UserId>" + xml_escape(user_id) + "</UserId><RunLevel>HighestAvailable</RunLevel>"
         "</Principal></Principals><Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
         "<Enabled>true</Enabled></Settings><Actions><Exec><Command>" + xml_escape(program) + "</Command>";
  if (!rest.empty()) xml += "<Arguments>" + xml_escape(rest) + "</Arguments>";
  xml += "</Exec></Actions></Task>\n";
  return xml;
}

void simulate_system_start() {
  std::vector<LocatedTask> starting;
  // A start of the machine whose tasks cannot be found starts none of them, as a real one would
  // whose task store could not be read.
  auto visible = visible_folders();
  if (!visible) return;
  for (const auto& folder : *visible) {
    std::error_code ec;
    for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".json" || path.stem().extension() == ".instance") continue;
      auto bytes = read_file_capped(path, record_cap, Links::refuse, Owners::account_or_root(folder.account));
      if (!bytes) continue;
      auto record = nlohmann::json::parse(*bytes, nullptr, false);
      if (!record.is_object() || !record.value("atStartup", false) || !record.contains("name") ||
          !record["name"].is_string())
        continue;
      if (auto task = read_record(folder, record["name"].get<std::string>()))
        starting.push_back({folder, std::move(*task)});
    }
  }
  for (const auto& located : starting) (void)run_located(located, task_host_answer_limit);
}

}  // namespace quelby::platform

#include "platform/scheduled_tasks.hpp"

#include <expat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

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
// How long ending a task waits for its instance to go, and for a just-started one to show itself.
constexpr auto end_wait = 10s;
constexpr auto instance_show_wait = 5s;
constexpr auto poll_pause = 20ms;
constexpr uint32_t service_disabled_code = 1058;
constexpr uint32_t not_active_code = 1062;
constexpr std::string_view task_host_flag = "--task-host";

// ---- definition -------------------------------------------------------------------------------

struct DefinitionReader {
  std::vector<std::string> path;
  std::string text;
  bool root_ok = false;
  int exec_count = 0;
  TaskDefinition definition;
  bool saw_enabled = false;
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* reader = static_cast<DefinitionReader*>(user);
  std::string_view full(name);
  auto bar = full.rfind('|');
  std::string local(bar == std::string_view::npos ? full : full.substr(bar + 1));
  if (reader->path.empty())
    reader->root_ok = local == "Task" && bar != std::string_view::npos && full.substr(0, bar) == task_schema_namespace;
  reader->path.push_back(local);
  reader->text.clear();
  if (joined(reader->path) == "Task/Actions/Exec") ++reader->exec_count;
  if (joined(reader->path) == "Task/Triggers/BootTrigger") reader->definition.at_startup = true;
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* reader = static_cast<DefinitionReader*>(user);
  const std::string where = joined(reader->path);
  auto& d = reader->definition;
  if (where == "Task/RegistrationInfo/URI") d.uri = reader->text;
  else if (where == "Task/Principals/Principal/UserId") d.user_id = reader->text;
  else if (where == "Task/Settings/MultipleInstancesPolicy") d.multiple_instances_policy = reader->text;
  else if (where == "Task/Settings/Enabled") {
    d.enabled = reader->text == "true";
    reader->saw_enabled = true;
  } else if (where == "Task/Actions/Exec/Command" && reader->exec_count == 1) d.command = reader->text;
  else if (where == "Task/Actions/Exec/Arguments" && reader->exec_count == 1) d.arguments = reader->text;
  reader->path.pop_back();
  reader->text.clear();
}

void XMLCALL on_text(void* user, const XML_Char* data, int length) {
  static_cast<DefinitionReader*>(user)->text.append(data, static_cast<std::size_t>(length));
}

// ---- records ----------------------------------------------------------------------------------

std::string record_stem(std::string_view name) {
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

fs::path record_path(std::string_view name) { return scheduled_tasks_dir() / (record_stem(name) + ".json"); }
fs::path instance_lock_path(std::string_view name) { return scheduled_tasks_dir() / (record_stem(name) + ".instance"); }
fs::path instance_info_path(std::string_view name) {
  return scheduled_tasks_dir() / (record_stem(name) + ".instance.json");
}
fs::path output_path(std::string_view name) { return scheduled_tasks_dir() / (record_stem(name) + ".log"); }

bool valid_task_name(std::string_view name) {
  return !name.empty() && name.size() <= 238 && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

OsStatus write_record(const ScheduledTask& task) {
  std::error_code ec;
  fs::create_directories(scheduled_tasks_dir(), ec);
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  nlohmann::json record{{"name", task.name},
                        {"enabled", task.enabled},
                        {"uri", task.definition.uri},
                        {"userId", task.definition.user_id},
                        {"command", task.definition.command},
                        {"arguments", task.definition.arguments},
                        {"definitionEnabled", task.definition.enabled},
                        {"multipleInstancesPolicy", task.definition.multiple_instances_policy},
                        {"atStartup", task.definition.at_startup}};
  return write_file_atomic(record_path(task.name), record.dump(2));
}

OsResult<ScheduledTask> read_record(std::string_view name) {
  if (!valid_task_name(name)) return std::unexpected(os_error_from_code(win_error::invalid_name));
  auto bytes = read_file_capped(record_path(name), record_cap, Links::refuse);
  if (!bytes) {
    if (bytes.error().code == win_error::path_not_found) return std::unexpected(os_error_from_code(win_error::file_not_found));
    return std::unexpected(bytes.error());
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
    task.definition.enabled = record.at("definitionEnabled").get<bool>();
    task.definition.multiple_instances_policy = record.at("multipleInstancesPolicy").get<std::string>();
    task.definition.at_startup = record.value("atStartup", false);
    return task;
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  }
}

// ---- instances --------------------------------------------------------------------------------

// An open descriptor of the instance lock, locked exclusively; none when an instance holds it.
OsResult<std::optional<int>> try_lock_instance(std::string_view name) {
  std::error_code ec;
  fs::create_directories(scheduled_tasks_dir(), ec);
  int fd = ::open(instance_lock_path(name).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<int>();
    return std::unexpected(os_error_from_errno(err));
  }
  return std::optional<int>(fd);
}

struct InstanceInfo {
  pid_t host = 0;
  pid_t group = 0;
};

std::optional<InstanceInfo> read_instance(std::string_view name) {
  auto bytes = read_file_capped(instance_info_path(name), record_cap, Links::refuse);
  if (!bytes) return std::nullopt;
  try {
    auto value = nlohmann::json::parse(*bytes);
    InstanceInfo info{value.at("hostPid").get<pid_t>(), value.at("group").get<pid_t>()};
    if (info.host <= 1 || info.group <= 1) return std::nullopt;
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool is_drive_form(std::string_view text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' && text[2] == '\\';
}

// Calls `visit(pid_dir, state)` for every process of the group, found through /proc.
void for_each_group_member(pid_t group, const std::function<void(const fs::path&, char)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp) || pgrp != group || state.empty()) continue;
    visit(it->path(), state[0]);
  }
}

// Stops every process of the group and waits until none of them runs any more, so that nothing
// the group does can change what is read of it before it is killed (a pipe bound a moment after
// the look would otherwise outlive its server).
void freeze_group(pid_t group) {
  ::kill(-group, SIGSTOP);
  for (auto until = std::chrono::steady_clock::now() + end_wait; std::chrono::steady_clock::now() < until;) {
    bool running = false;
    for_each_group_member(group, [&](const fs::path&, char state) {
      if (state != 'T' && state != 't' && state != 'Z' && state != 'X') running = true;
    });
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The socket files of the pipes that processes of the group serve: their listening sockets bound
// in an account's pipe folder, found through /proc without connecting to anything.
std::set<fs::path> pipes_served_by_group(pid_t group) {
  std::set<std::string> inodes;
  for_each_group_member(group, [&](const fs::path& process, char) {
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
        inodes.insert(target.substr(8, target.size() - 9));
    }
  });
  std::set<fs::path> sockets;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> path)) continue;
    if (!inodes.contains(inode)) continue;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    // A path bound through a folder's descriptor (/proc/self/fd/N/NAME) names no folder from here,
    // so such a socket is left alone.
    const fs::path socket(path);
    if (path.starts_with("/proc/")) continue;
    if (pipe_folder_account(socket.parent_path())) sockets.insert(socket);
  }
  return sockets;
}

// On Windows a pipe goes with the last handle of its server. The sockets the ended processes
// served stay behind here; those that existed before the end go.
void remove_abandoned_pipes(const std::set<fs::path>& sockets, std::chrono::system_clock::time_point ended) {
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
  for (const auto& path : sockets) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec;
    if (changed > cutoff) continue;
    ::unlink(path.c_str());
  }
}

// The task host: detached from whoever ran the task, it runs the action in a job while holding
// the instance lock (inherited as `lock_fd`), and ends with it.
int run_task_host(std::string_view name, int lock_fd) {
  pid_t first = ::fork();
  if (first < 0) return 1;
  if (first > 0) return 0;
  ::setsid();
  auto task = read_record(name);
  if (!task) ::_exit(1);

  std::string system_root;
  if (const char* value = std::getenv("SystemRoot"); value != nullptr && is_drive_form(value)) system_root = value;
  else system_root = std::string(default_system_root);
  auto command_line = split_command_line(quote_command_line_argument(task->definition.command) + " " +
                                         task->definition.arguments);
  ProcessOptions options;
  options.program = task->definition.command;
  options.args.assign(command_line.begin() + std::min<std::size_t>(1, command_line.size()), command_line.end());
  options.env_set = {{"SystemRoot", system_root}, {"windir", system_root}};
  auto system32 = local_system_path(system_root + "\\System32");
  std::error_code ec;
  options.working_dir = system32 && fs::is_directory(*system32, ec) ? *system32 : fs::path("/");
  options.stdout_target = StdioTarget::file(output_path(name));
  options.stderr_target = StdioTarget::file(output_path(name));
  Job job(/*kill_on_close=*/true);
  options.job = &job;
  auto action = start_process(options);
  if (!action) ::_exit(1);
  nlohmann::json info{{"hostPid", ::getpid()}, {"group", job.group().value_or(0)}};
  (void)write_file_atomic(instance_info_path(name), info.dump());
  (void)action->wait();
  fs::remove(instance_info_path(name), ec);
  ::close(lock_fd);
  ::_exit(0);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::expected<TaskDefinition, std::string> parse_task_definition(std::string_view bytes) {
  if (bytes.size() > definition_cap) return std::unexpected(std::string("the task definition is too large"));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '|'), XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  DefinitionReader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_ERROR)
    return std::unexpected(std::string("the task XML is malformed: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  if (!reader.root_ok) return std::unexpected(std::string("the task XML is not a task definition"));
  if (reader.exec_count != 1 || reader.definition.command.empty())
    return std::unexpected(std::string("the task needs exactly one Exec action with a command"));
  return reader.definition;
}

fs::path scheduled_tasks_dir() { return stand_in_state_dir() / "tasks"; }

OsResult<ScheduledTask> query_task(std::string_view name) { return read_record(name); }

OsStatus create_task(std::string_view name, std::string_view definition_bytes, bool replace) {
  if (!valid_task_name(name)) return std::unexpected(os_error_from_code(win_error::invalid_name));
  auto definition = parse_task_definition(definition_bytes);
  if (!definition) {
    OsError error = os_error_from_code(win_error::invalid_parameter);
    error.message = definition.error();
    return std::unexpected(error);
  }
  // Registering a task that runs as another account takes an administrator.
  const bool privileged = current_account_is_service() || current_account_uid() == 0;
  if (!definition->user_id.empty() && definition->user_id != current_account_sid() && !privileged)
    return std::unexpected(os_error_from_code(win_error::access_denied));
  std::error_code ec;
  if (!replace && fs::exists(record_path(name), ec)) return std::unexpected(os_error_from_code(win_error::already_exists));
  ScheduledTask task{std::string(name), *definition, definition->enabled};
  return write_record(task);
}

OsStatus run_task(std::string_view name) {
  auto task = read_record(name);
  if (!task) return std::unexpected(task.error());
  if (!task->enabled) return std::unexpected(os_error_from_code(service_disabled_code));
  auto lock = try_lock_instance(name);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};  // an instance runs: a new one is ignored
  const int fd = **lock;
  // No instance runs, so an instance record here was left by a host that vanished; its group id
  // may belong to someone else by now, and ending the new instance must never signal that group.
  std::error_code stale;
  fs::remove(instance_info_path(name), stale);
  // The host takes the lock over under its own descriptor; this one is closed, never unlocked.
  ProcessOptions options;
  options.program = schtasks_stand_in_program();
  options.args = {std::string(task_host_flag), task->name, std::to_string(fd)};
  options.inherited_fds = {fd};
  options.stdout_target = StdioTarget::null_device();
  options.stderr_target = StdioTarget::null_device();
  auto host = start_process(options);
  ::close(fd);
  if (!host) return std::unexpected(host.error());
  auto ended = host->wait();
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) return std::unexpected(os_error_from_code(win_error::invalid_function));
  return {};
}

bool task_instance_running(std::string_view name) {
  auto lock = try_lock_instance(name);
  if (!lock || !*lock) return lock.has_value();
  ::close(**lock);
  return false;
}

OsStatus end_task(std::string_view name) {
  auto task = read_record(name);
  if (!task) return std::unexpected(task.error());
  if (!task_instance_running(name)) return std::unexpected(os_error_from_code(not_active_code));
  std::optional<InstanceInfo> info;
  for (auto until = std::chrono::steady_clock::now() + instance_show_wait;
       !(info = read_instance(name)) && task_instance_running(name) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(poll_pause);
  std::set<fs::path> served;
  // The group must still be led by the job's leader; an old record never names another group.
  if (info && ::getpgid(info->group) == info->group) {
    freeze_group(info->group);
    served = pipes_served_by_group(info->group);
    ::kill(-info->group, SIGKILL);
  }
  const auto ended = std::chrono::system_clock::now();
  for (auto until = std::chrono::steady_clock::now() + end_wait;
       task_instance_running(name) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(poll_pause);
  if (task_instance_running(name)) return std::unexpected(os_error_from_code(win_error::timeout));
  remove_abandoned_pipes(served, ended);
  return {};
}

OsStatus set_task_enabled(std::string_view name, bool enabled) {
  auto task = read_record(name);
  if (!task) return std::unexpected(task.error());
  task->enabled = enabled;
  return write_record(*task);
}

OsStatus delete_task(std::string_view name) {
  auto task = read_record(name);
  if (!task) return std::unexpected(task.error());
  std::error_code ec;
  if (!fs::remove(record_path(name), ec) && ec) return std::unexpected(os_error_from_errno(ec.value()));
  return {};
}

std::optional<fs::path> local_system_path(std::string_view windows_path) {
  if (!windows_path.empty() && windows_path.front() == '/') return fs::path(windows_path);
  if (!is_drive_form(windows_path)) return std::nullopt;
  fs::path local = machine_root().value_or(fs::path("/"));
  std::string_view rest = windows_path.substr(3);
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") local /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return local;
}

fs::path schtasks_stand_in_program() {
  if (const char* value = std::getenv("QUELBY_SCHTASKS"); value != nullptr && *value != '\0') return value;
  return QUELBY_SCHTASKS_PATH;
}

OsStatus install_schtasks_stand_in() {
  const fs::path system32 = known_folder_location(KnownFolder::Windows) / "System32";
  std::error_code ec;
  fs::create_directories(system32, ec);
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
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
  if (args.size() == 3 && args[0] == task_host_flag) {
    int fd = -1;
    try {
      fd = std::stoi(args[2]);
    } catch (const std::exception&) {
      return 1;
    }
    return run_task_host(args[1], fd);
  }
  auto fail = [&](const std::string& text) {
    err << "ERROR: " << text << "\n";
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
    out << "SUCCESS: The scheduled task " << quoted << " has successfully been created.\n";
    return 0;
  }
  if (operation == "/run") {
    if (auto ran = run_task(*name); !ran) {
      if (ran.error().code == service_disabled_code) return fail("The task " + quoted + " is disabled.");
      return os_failure(ran.error());
    }
    out << "SUCCESS: Attempted to run the scheduled task " << quoted << ".\n";
    return 0;
  }
  if (operation == "/end") {
    if (auto ended = end_task(*name); !ended) {
      if (ended.error().code == not_active_code) return fail("The scheduled task " + quoted + " is not running.");
      return os_failure(ended.error());
    }
    out << "SUCCESS: The scheduled task " << quoted << " was terminated successfully.\n";
    return 0;
  }
  if (operation == "/change") {
    if (enable == disable) return fail("Invalid syntax. Specify exactly one of /ENABLE and /DISABLE.");
    if (auto changed = set_task_enabled(*name, enable); !changed) return os_failure(changed.error());
    out << "SUCCESS: The parameters of scheduled task " << quoted << " have been changed.\n";
    return 0;
  }
  if (operation == "/delete") {
    // Without /F the tool asks for confirmation; with no console to answer it, the answer is no.
    if (!force) return fail("Deleting " + quoted + " needs confirmation; pass /F.");
    if (auto deleted = delete_task(*name); !deleted) return os_failure(deleted.error());
    out << "SUCCESS: The scheduled task " << quoted << " was successfully deleted.\n";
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
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(scheduled_tasks_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || path.stem().extension() == ".instance") continue;
    auto bytes = read_file_capped(path, record_cap, Links::refuse);
    if (!bytes) continue;
    auto record = nlohmann::json::parse(*bytes, nullptr, false);
    if (!record.is_object() || !record.value("atStartup", false)) continue;
    if (record.contains("name") && record["name"].is_string()) names.push_back(record["name"].get<std::string>());
  }
  for (const auto& name : names) (void)run_task(name);
}

}  // namespace quelby::platform

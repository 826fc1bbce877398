#include "host/service/install_service.hpp"

#include <sys/stat.h>

#include <fstream>

#include "host/common/launch_agent.hpp"
#include "host/common/service_state.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/owner.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "platform/accounts.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/service_manager.hpp"

namespace quelby::service {
namespace {

constexpr std::size_t tool_lines_logged = 5;
constexpr std::size_t max_revision_bytes = 4096;
// Held for a whole installation, beside the releases it guards.
constexpr std::string_view install_lock_name = "install.lock";

std::string os_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"";
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

// The kernel's record of who logged in to this process's session; none for a session no login
// started (services, containers).
std::optional<uid_t> session_login_uid() {
  std::ifstream in("/proc/self/loginuid");
  unsigned long value = 0;
  if (!(in >> value) || value == 4294967295UL) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The release pointers as they were before the switch, and how to go back to them.
struct EarlierPointers {
  std::optional<std::string> current, previous, trial;

  // The release to run again: the earlier current one, unless it never answered (then the one
  // before it, which did).
  std::optional<std::string> release_to_run() const {
    if (current && trial != current) return current;
    return previous ? previous : current;
  }
};

// A pointer the disk cannot give fails: taken for absent, the release it names would be lost as the
// one to go back to.
std::expected<EarlierPointers, std::string> read_earlier_pointers(const std::filesystem::path& daemon_root) {
  EarlierPointers earlier;
  const std::pair<std::string_view, std::optional<std::string>*> pointers[] = {
      {"current", &earlier.current}, {"previous", &earlier.previous}, {trial_pointer, &earlier.trial}};
  for (const auto& [pointer, name] : pointers) {
    auto read = read_pointer_to_replace(daemon_root, pointer);
    if (!read) return std::unexpected("read the " + std::string(pointer) + " release: " + read.error());
    *name = std::move(*read);
  }
  return earlier;
}

// Writes `current`, `trial` and `previous` back as they were before the switch (current naming the
// release to run again); the first failure's text.
std::expected<void, std::string> put_pointers_back(const std::filesystem::path& daemon_root,
                                                   const EarlierPointers& earlier) {
  const auto run = earlier.release_to_run();
  const std::optional<std::string> trial = run == earlier.current ? earlier.trial : std::nullopt;
  const std::pair<std::string_view, const std::optional<std::string>*> pointers[] = {
      {"current", &run}, {trial_pointer, &trial}, {"previous", &earlier.previous}};
  for (const auto& [pointer, name] : pointers) {
    if (*name) {
      if (auto written = write_release_pointer(daemon_root, pointer, **name); !written)
        return std::unexpected("put back the " + std::string(pointer) + " release: " + written.error());
    } else {
      if (auto removed = platform::remove_own_file(daemon_root / std::string(pointer)); !removed)
        return std::unexpected("remove the " + std::string(pointer) + " release: " + removed.error().text());
    }
  }
  return {};
}

}  // namespace

std::string read_bundle_revision(const std::filesystem::path& source_dir) {
  auto text = platform::read_file_capped(source_dir / ".bundle-revision", max_revision_bytes);
  if (!text) return "development";
  return std::string(foundation::trim_unicode_white_space(foundation::utf8_lossy(*text)));
}

EnvironmentList pip_tool_env(const HostPaths& paths) {
  EnvironmentList env = service_base_env(paths, common::lookup_env_var);
  env.emplace_back("PIP_CONFIG_FILE", "nul");
  env.emplace_back("PIP_NO_INPUT", "1");
  env.emplace_back("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  std::stable_sort(env.begin(), env.end(), [](const auto& a, const auto& b) {
    auto upper = [](std::string s) {
      for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      return s;
    };
    return upper(a.first) < upper(b.first);
  });
  dedup_env_names(env);
  return env;
}

std::expected<void, std::string> run_python_tool(const HostPaths& paths, const std::filesystem::path& working_dir,
                                                 const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::FILE* log) {
  // Building the environment and compiling the daemon take minutes at most; a tool that hangs is
  // ended with what it started, and the install fails with the time-out.
  constexpr std::chrono::milliseconds python_tool_limit = std::chrono::minutes(30);
  auto output = run_captured_tool(program, args, pip_tool_env(paths), working_dir, python_tool_limit);
  if (!output) return std::unexpected("run " + program.string() + ": " + output.error().text());
  std::string text = foundation::utf8_lossy(output->standard_output) + foundation::utf8_lossy(output->standard_error);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::size_t first = lines.size() > tool_lines_logged ? lines.size() - tool_lines_logged : 0;
  for (std::size_t i = first; i < lines.size(); ++i) common::service_log(log, "  " + lines[i]);
  if (output->exit_status == 0) return {};
  return std::unexpected(program.string() + " " + quoted_list(args) + " failed (" +
                         exit_status_text(output->exit_status) + ")");
}

std::expected<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (auto made = platform::create_folder_with_mode(destination, 0755))
    return std::unexpected(platform::os_error_from_errno(made.value()).text());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(os_text(ec));
    if (std::filesystem::is_symlink(status)) return std::unexpected(it->path().string() + " is a link");
    const auto target = destination / it->path().filename();
    if (std::filesystem::is_directory(status)) {
      if (auto copied = copy_tree(it->path(), target); !copied) return copied;
    } else if (std::filesystem::is_regular_file(status)) {
      // The material's own mode, but never writable by anyone but the owner.
      const auto mode = static_cast<mode_t>(status.permissions() & std::filesystem::perms::all) & 0755;
      if (auto copied = platform::copy_file_new(it->path(), target, mode); !copied)
        return std::unexpected(copied.error().text());
    } else {
      return std::unexpected(it->path().string() + " is not a file or folder");
    }
  }
  if (ec) return std::unexpected(os_text(ec));
  return {};
}

std::optional<std::string> session_owner_sid() {
  std::optional<std::string> sid;
  if (auto uid = session_login_uid()) sid = platform::sid_for_uid(*uid);
  if (!sid) {
    auto own = current_user_sid();
    if (!own) return std::nullopt;
    sid = *own;
  }
  if (!looks_like_sid(*sid) || sid->size() < 9 || !(sid->starts_with("S-1-5-21-") || sid->starts_with("S-1-12-1-"))) {
    return std::nullopt;
  }
  return sid;
}

void restart_sorvane_service(const std::filesystem::path& state_dir, std::FILE* log) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect |
                                                   platform::manager_access::create_service);
  if (!manager) return;
  auto service = manager->open_service(sorvane_service_name,
                                       platform::service_access::start | platform::service_access::query_status);
  if (!service) return;
  auto base = state_dir.has_parent_path() ? state_dir.parent_path() : state_dir;
  // Only an enrolled node is started again. A node record that could not be looked at is said, so
  // a network service left stopped is not left unexplained; it starts with Windows either way.
  const auto node = base / "Sorvane" / "node.json";
  const auto node_type = platform::path_type(node);
  if (!node_type) {
    common::service_log(log, "couldn't look at " + node.string() + ": " + node_type.error().text() +
                                 "; the private network service starts with Windows");
    return;
  }
  if (*node_type != std::filesystem::file_type::regular) return;
  auto status = service->query_status();
  if (!status || status->current_state != platform::ServiceState::stopped) return;
  if (auto started = service->start(); started) {
    common::service_log(log, "started the private network service again");
  } else {
    common::service_log(log, "couldn't start the private network service: " + started.error().text() +
                                 "; it starts with Windows");
  }
}

int install_host_service() {
  std::FILE* log = nullptr;
  auto fail = [&](const std::string& error) {
    common::service_log(log, "install failed: " + error);
    if (log != nullptr) std::fclose(log);
    return 1;
  };
  auto start = start_admin_mode();
  if (!start) return fail(start.error());
  const HostPaths* paths = &start->paths;
  const std::filesystem::path* exe = &start->exe;
  log = open_service_log(paths->state_dir / "logs" / "install-service.log");
  for (const auto& aside : start->asides) {
    common::service_log(log, "moved what another account put in a Quelby folder aside to " + aside.string());
  }
  const auto daemon_root = paths->install_dir / "daemon";
  std::error_code ec = platform::create_folders_with_mode(daemon_root / "releases", 0755);
  if (ec) return fail("create " + daemon_root.string() + ": " + os_text(ec));
  // One installation at a time: the releases another one builds or switches are its own.
  auto install_lock = platform::FileLock::acquire(daemon_root / std::string(install_lock_name), platform::LockKind::exclusive);
  if (!install_lock) return fail("lock " + (daemon_root / std::string(install_lock_name)).string() + ": " +
                                 install_lock.error().text());
  // Releases of installations killed before they ended go first, so they never pile up.
  if (auto removed = prune_other_releases(daemon_root); removed) {
    for (const auto& old : *removed) common::service_log(log, "removed stale release " + old);
  }
  const auto source_material = paths->install_dir / "daemon-src";
  const std::string revision = read_bundle_revision(source_material);
  const auto since_epoch = platform::default_clock().now_system().time_since_epoch();
  if (since_epoch.count() < 0) return fail("the clock is before 1970");
  const auto millis = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::string name = common::release_folder_name(revision, millis);
  const auto release = new_release_dir(daemon_root, name);
  common::service_log(log, "building daemon release " + name);
  // Checked now, not at the switch: a name the pointers refuse must fail before the service stops.
  if (!is_valid_release_name(name)) return fail("switch the daemon release: invalid release name");
  const auto python_material = paths->install_dir / "daemon-python";
  const auto packages_material = paths->install_dir / "daemon-site-packages";
  for (const auto& folder : {python_material, packages_material, source_material}) {
    // "Missing; reinstall" only where the look says so: a look that failed names its own cause.
    const auto type = platform::path_type(folder);
    if (!type) return fail("look at " + folder.string() + ": " + type.error().text());
    if (*type != std::filesystem::file_type::directory) {
      return fail("the installer's " + folder.string() + " is missing; reinstall Quelby Host");
    }
  }
  // Exactly 0755 whatever the umask: every account runs what is installed here, nobody else changes it.
  if (auto made = platform::create_folder_with_mode(release, 0755)) {
    return fail("create " + release.string() + ": " + platform::os_error_from_errno(made.value()).text());
  }
  // A release that nothing names goes by a rename aside: one half removed never stands under its
  // name. What cannot be deleted now is left aside for the next installation's pruning.
  auto drop_release = [&] {
    if (auto left = common::remove_kept_path(release)) common::service_log(log, "couldn't remove the new release: " + *left);
  };
  auto fail_build = [&](const std::string& error) {
    drop_release();
    return fail(error);
  };
  if (auto copied = copy_tree(python_material, release / "python"); !copied) {
    return fail_build("copy the bundled Python: " + copied.error());
  }
  if (auto copied = copy_tree(source_material, release / "source"); !copied) {
    return fail_build("copy the daemon source: " + copied.error());
  }
  const auto venv = release / "venv";
  if (auto ran = run_python_tool(*paths, release, release / "python" / "python.exe",
                                 {"-I", "-B", "-m", "venv", "--without-pip", venv.string()}, log);
      !ran) {
    return fail_build(ran.error());
  }
  const auto site_packages = venv / "Lib" / "site-packages";
  // The folder venv made is replaced by the bundled packages; the release is still a temporary
  // nothing names, so it goes as one, whatever venv put in it.
  if (auto left = common::remove_temporary_path(site_packages)) return fail_build(*left);
  if (auto copied = copy_tree(packages_material, site_packages); !copied) {
    return fail_build("copy the Python packages: " + copied.error());
  }
  if (auto written = platform::write_file_durable(site_packages / "quelby_host_daemon_source.pth",
                                                  (release / "source").string() + "\n");
      !written) {
    return fail_build("write the source path: " + written.error().text());
  }
  const auto python = release_python_path(release);
  if (auto ran = run_python_tool(*paths, release, python,
                                 {"-I", "-m", "compileall", "-q", (release / "source" / std::string(agent_package)).string(),
                                  site_packages.string()},
                                 log);
      !ran) {
    return fail_build(ran.error());
  }
  if (auto ran = run_python_tool(*paths, release, python,
                                 {"-I", "-B", "-m", std::string(agent_package), "host-daemon", "preflight"}, log);
      !ran) {
    return fail_build(ran.error());
  }
  // A release built without the revision its material carries would be taken for an unknown one by
  // every later update: a look that failed stops the build rather than leave it out.
  const auto revision_type = platform::path_type(source_material / ".bundle-revision");
  if (!revision_type) {
    return fail_build("look at " + (source_material / ".bundle-revision").string() + ": " +
                      revision_type.error().text());
  }
  if (*revision_type == std::filesystem::file_type::regular) {
    if (auto copied = platform::copy_file_new(source_material / ".bundle-revision", release / ".bundle-revision", 0644);
        !copied) {
      return fail_build("copy the bundle revision: " + copied.error().text());
    }
  }
  const auto read_earlier = read_earlier_pointers(daemon_root);
  if (!read_earlier) return fail_build(read_earlier.error());
  const EarlierPointers& earlier = *read_earlier;
  if (auto stopped = stop_host_service(host_service_name); !stopped) return fail(stopped.error());
  // Past the stop, a failure puts the earlier release back and starts it again: the service never
  // stays stopped because an installation failed.
  auto fail_stopped = [&](const std::string& error) {
    // A first installation has no earlier release to go back to.
    const auto back = earlier.release_to_run();
    if (!back) return fail(error);
    auto put = put_pointers_back(daemon_root, earlier);
    if (!put) {
      common::service_log(log, "couldn't put the earlier release back: " + put.error());
    } else {
      common::service_log(log, "rolled back to the previous release");
      if (*back != name) drop_release();
    }
    // The start below is tried whatever the stop answers: a service that stopped after all starts on
    // the release put back. One it leaves running keeps the failed release, and the start's refusal
    // then says only that the service already runs: the stop's cause goes with it.
    const auto stopped = stop_host_service(host_service_name);
    if (!stopped) common::service_log(log, "couldn't stop the service to start the earlier release: " + stopped.error());
    if (auto again = wait_for_daemon_pipe(log); !again) {
      const std::string why =
          stopped ? again.error() : "couldn't stop the service (" + stopped.error() + "); " + again.error();
      common::service_log(log, "the previous release didn't start either: " + why);
      return fail(error + "; the earlier release didn't start again: " + why);
    }
    if (!put) {
      // The service runs again, but on whatever the pointers still name.
      auto running = read_release_pointer(daemon_root, "current");
      const std::string what = running && *running ? **running : std::string("an unknown release");
      common::service_log(log, "the service runs release " + what);
      return fail(error + "; the earlier release could not be put back (" + put.error() + "); the service runs " +
                  what);
    }
    common::service_log(log, "the previous release is running");
    return fail(error + "; the earlier release " + *back + " runs again");
  };
  auto old_current = switch_current_release(daemon_root, name);
  if (!old_current) return fail_stopped("switch the daemon release: " + old_current.error());
  if (auto registered = register_host_service(*exe); !registered) return fail_stopped(registered.error());

  if (auto owner = session_owner_sid(); !owner) {
    common::service_log(log, "no signed-in user to record as the owner; an administrator can run --set-owner");
  } else {
    auto recorded = record_desktop_owner(paths->state_dir / "host_daemon.json", *owner, false);
    if (!recorded) {
      common::service_log(log, "couldn't record the owner: " + recorded.error());
    } else if (*recorded == OwnerRecord::written) {
      common::service_log(log, "recorded the owner " + *owner);
    } else {
      common::service_log(log, "kept the owner already recorded");
    }
  }
  restart_sorvane_service(paths->state_dir, log);

  auto answered = wait_for_daemon_pipe(log);
  if (answered) {
    if (auto marked = mark_release_answered(daemon_root); !marked)
      common::service_log(log, "couldn't note the release " + name + " as answered: " + marked.error());
    if (auto removed = prune_other_releases(daemon_root); removed) {
      for (const auto& old : *removed) common::service_log(log, "removed old release " + old);
    }
    common::service_log(log, "the Quelby Host service is installed and answering");
    if (log != nullptr) std::fclose(log);
    return 0;
  }
  common::service_log(log, "the new release didn't start: " + answered.error());
  return fail_stopped(answered.error());
}

}  // namespace quelby::service

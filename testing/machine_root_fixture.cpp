#include "testing/machine_root_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <thread>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "testing/eventually.hpp"
#include "testing/process_environment.hpp"
#include "testing/tmp_entries.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;

// A variable already set is given its new value where it stands: the C library moves the table of
// the environment only to make room for a new name, and a thread of the code under test may be
// walking it (through a library that reads the environment without the platform's lock).
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  keep_old();
  set(value);
}

ScopedEnv::ScopedEnv(std::string name, std::nullopt_t) : name_(std::move(name)) {
  keep_old();
  set(std::nullopt);
}

void ScopedEnv::keep_old() {
  if (auto old = platform::environment_value(name_)) {
    had_old_ = true;
    old_ = std::move(*old);
  }
}

void ScopedEnv::set(const std::optional<std::string>& value) const { platform::set_environment_value(name_, value); }

ScopedEnv::~ScopedEnv() { platform::set_environment_value(name_, had_old_ ? std::optional<std::string>(old_) : std::nullopt); }

fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  // The caller removes it: the check of each test's leftovers fails a test that did not.
  note_tmp_entry(made);
  return fs::path(made);
}

std::vector<pid_t> service_hosts_of(const std::string& service, const fs::path& root) {
  std::vector<pid_t> hosts;
  for (const pid_t shown : processes_over(platform::service_host_program(), root)) {
    std::ifstream file("/proc/" + std::to_string(shown) + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto first_end = line.find('\0');
    if (first_end != std::string::npos && line.compare(first_end + 1, service.size() + 1, service + '\0') == 0)
      hosts.push_back(shown);
  }
  return hosts;
}

void MachineRootTest::SetUp() {
  root_ = make_temp_dir("quelby-root");
  root_env_.emplace(platform::machine_root_env, root_.string());
  platform::seed_machine_root(root_);
}

std::vector<pid_t> processes_over(const fs::path& program, const fs::path& root) {
  std::vector<pid_t> found;
  const auto processes = platform::list_processes();
  if (!processes) return found;
  const std::string name = program.filename().string();
  const std::string named = std::string(platform::machine_root_env) + "=" + root.string();
  for (const auto& process : *processes) {
    // A process that has ended (a zombie) runs nothing any more.
    if (process.exe_name != name || !platform::process_alive(process.pid)) continue;
    if (environment_holds(process.pid, named)) found.push_back(process.pid);
  }
  return found;
}


namespace {

// Tests run side by side on a disk CI's machines share, and a program of the sanitizer build is a few
// hundred megabytes: a walk of cases that kept a copy of one at each case held 6.5 GB in its root
// and filled the disk under the tests beside it, which then failed writing their own few bytes. A
// test's root holds at most a few such programs at its end (a walk removes what a case is done with).
constexpr std::uintmax_t root_bytes_at_most = std::uintmax_t{2} << 30;

}  // namespace

std::uintmax_t bytes_held_under(const fs::path& root) {
  struct Held {
    std::uintmax_t bytes = 0;
    nlink_t links = 0;
    nlink_t names_seen = 0;
    bool folder = false;
  };
  std::map<std::pair<dev_t, ino_t>, Held> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Held& held = files[{st.st_dev, st.st_ino}];
    held.bytes = static_cast<std::uintmax_t>(st.st_blocks) * 512;
    held.links = st.st_nlink;
    held.folder = S_ISDIR(st.st_mode);
    ++held.names_seen;
  }
  std::uintmax_t bytes = 0;
  for (const auto& [file, held] : files) {
    // A file with a name outside the root (a built program the test linked in) stays on the disk
    // when the root goes: the root costs the disk nothing for it.
    if (held.folder || held.names_seen >= held.links) bytes += held.bytes;
  }
  return bytes;
}

void MachineRootTest::TearDown() {
  root_env_.reset();
  const std::uintmax_t held = bytes_held_under(root_);
  EXPECT_LE(held, root_bytes_at_most)
      << "the test's machine root holds " << (held >> 20) << " MB at its end: tests beside it on a shared disk "
      << "fail once it fills; remove what each case of a walk is done with (a copy of a built program above all) "
      << "before the next";
  // A service host or daemon a test started may still write its last files while it ends; a
  // removal that met such a write is tried again for a short while, so no root is left behind.
  eventually([&] {
    std::error_code ec;
    fs::remove_all(root_, ec);
    return !fs::exists(root_, ec);
  });
  // What the test started ends with it: a host of a service the test deleted, or one the shutdown
  // did not reach, ends once it finds its table gone, and it is waited for here rather than left to
  // run beside the next test.
  std::vector<pid_t> hosts;
  EXPECT_TRUE(eventually([&] { return (hosts = processes_over(platform::service_host_program(), root_)).empty(); }))
      << hosts.size() << " service host(s) still serve the removed machine root " << root_.string() << ", the first "
      << hosts.front();
  // A test of code that sets an untrusted folder aside whole may have the root itself set aside
  // ("<root>.untrusted-<stamp>-<hex>" beside it, keys and all): the root's name is this test's
  // alone, so what bears it goes with the root.
  const std::string aside = root_.filename().string() + ".untrusted-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(aside)) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace quelby::testing

#include "testing/machine_root_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <thread>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "testing/eventually.hpp"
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

void MachineRootTest::SetUp() {
  root_ = make_temp_dir("quelby-root");
  root_env_.emplace(platform::machine_root_env, root_.string());
  platform::seed_machine_root(root_);
}

namespace {

// The service hosts of this account that serve the machine root `root` (their environment names
// it), as /proc shows them now; a host that has ended (a zombie) is no longer one.
std::vector<pid_t> service_hosts_over(const fs::path& root) {
  std::vector<pid_t> hosts;
  const auto processes = platform::list_processes();
  if (!processes) return hosts;
  const std::string program = platform::service_host_program().filename().string();
  const std::string named = std::string(platform::machine_root_env) + "=" + root.string() + '\0';
  for (const auto& process : *processes) {
    if (process.exe_name != program || !platform::process_alive(process.pid)) continue;
    std::ifstream in("/proc/" + std::to_string(process.pid) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (("\0" + environment).find('\0' + named) != std::string::npos) hosts.push_back(process.pid);
  }
  return hosts;
}

}  // namespace

void MachineRootTest::TearDown() {
  root_env_.reset();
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
  EXPECT_TRUE(eventually([&] { return (hosts = service_hosts_over(root_)).empty(); }))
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

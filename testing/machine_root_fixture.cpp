#include "testing/machine_root_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/machine_root.hpp"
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

void MachineRootTest::TearDown() {
  root_env_.reset();
  // A service host or daemon a test started may still write its last files while it ends; a
  // removal that met such a write is tried again for a short while, so no root is left behind.
  eventually([&] {
    std::error_code ec;
    fs::remove_all(root_, ec);
    return !fs::exists(root_, ec);
  });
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

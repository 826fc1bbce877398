// Gives each test its own machine root in a fresh temporary folder, seeded like a new machine,
// and removes it afterwards. Every platform facility resolves under it, so no test touches the
// real machine or another test's files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quelby::testing {

// The environment is process-wide: a test changes a variable only through one of these, which puts
// back what the variable held (or its absence) at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  // Removes the variable for the scope's life.
  ScopedEnv(std::string name, std::nullopt_t);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Gives the variable another value (none: removed); the end still puts back the first one.
  void set(const std::optional<std::string>& value) const;

 private:
  void keep_old();

  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<ScopedEnv> root_env_;
};

// The live processes of this account that run `program` (told by its file name) and whose
// environment names the machine root `root`: what a test started under its own root. Tests run side
// by side, each with a root of its own, and run the same service host and service programs; a count
// over every process of a program counts the tests beside this one too.
std::vector<pid_t> processes_over(const std::filesystem::path& program, const std::filesystem::path& root);

// Of those processes of the service host program, the hosts of the service `service`: their first
// argument names it.
std::vector<pid_t> service_hosts_of(const std::string& service, const std::filesystem::path& root);

// What the files under `root` take of the disk and give back once it is removed: each file once
// however many names it has there, and none that also has a name outside it (a built program a test
// linked in stays on the disk with the build). Folders it cannot read are passed over.
std::uintmax_t bytes_held_under(const std::filesystem::path& root);

// A fresh empty temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace quelby::testing

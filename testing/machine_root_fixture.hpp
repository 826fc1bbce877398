// Gives each test its own machine root in a fresh temporary folder, seeded like a new machine,
// and removes it afterwards. Every platform facility resolves under it, so no test touches the
// real machine or another test's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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

// A fresh empty temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace quelby::testing

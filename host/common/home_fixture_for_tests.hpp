// Test support: a machine root with a home folder of its own, which the per-user files resolve
// under.
#pragma once

#include <filesystem>
#include <optional>

#include "testing/machine_root_fixture.hpp"

namespace quelby::common::test {

class HomeFolderTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home_ = root() / "home";
    std::filesystem::create_directories(home_);
    home_env_.emplace("USERPROFILE", home_.string());
  }
  void TearDown() override {
    home_env_.reset();
    MachineRootTest::TearDown();
  }

  std::filesystem::path home_;

 private:
  std::optional<quelby::testing::ScopedEnv> home_env_;
};

}  // namespace quelby::common::test

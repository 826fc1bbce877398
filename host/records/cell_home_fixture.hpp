// Test support: a machine root whose owner has a home folder, so the cells root resolves to
// <root>/home/owner/.k2k/cells for the test alone.
#pragma once

#include <filesystem>
#include <memory>

#include "testing/machine_root_fixture.hpp"

namespace quelby::records::test_support {

class CellHomeTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home_ = std::make_unique<testing::ScopedEnv>("USERPROFILE", (root() / "home" / "owner").string());
  }
  void TearDown() override {
    home_.reset();
    MachineRootTest::TearDown();
  }
  std::filesystem::path cells_root() const { return root() / "home" / "owner" / ".k2k" / "cells"; }

 private:
  std::unique_ptr<testing::ScopedEnv> home_;
};

}  // namespace quelby::records::test_support

// Test support: a machine root whose owner has a home folder, so the cells root resolves to
// <root>/home/owner/.k2k/cells for the test alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "host/records/supervisor_records.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records::test_support {

// Secrets that pass the completeness rule; the backup root key is left empty.
inline CellSupervisorSecrets complete_test_secrets() {
  CellSupervisorSecrets s;
  s.identity_private_key = std::string(32, 'i');
  s.migration_private_key = std::string(32, 'm');
  s.federation_private_key = std::string(32, 'f');
  s.data_home_key = std::string(32, 'd');
  s.coordinator_secrets_key = std::string(32, 'c');
  s.management_token = std::string(32, 't');
  return s;
}

// A configuration that passes every rule, for the Cell `cell_id` in the cells root `cells_root`.
inline CellSupervisorConfig valid_supervisor_config_in(const std::filesystem::path& cells_root,
                                                       const std::string& cell_id) {
  CellSupervisorConfig c;
  c.schema = 1;
  c.cell_id = cell_id;
  c.customer_id = 42;
  c.generation = 3;
  c.runtime_release = "cell-2026.07.22_1";
  c.coordinator_revision = "0123456789abcdef0123456789abcdef01234567";
  c.coordinator_schema_version = "2026-07-22.2";
  c.supervisor_config_digest = "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  c.data_home = cells_root / "instances" / cell_id / "data";
  c.bind_host = "127.0.0.1";
  c.bind_port = 8443;
  c.public_url = "https://cell.example";
  c.global_url = "https://api.quelby.example";
  c.global_signing_keys_json = R"({"k1":"AAAA"})";
  c.migration_mode = "off";
  c.accept_new_sessions = true;
  c.accept_agent_tunnels = true;
  return c;
}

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

  // A configuration that passes every rule, for the Cell `cell_id` in this test's cells root.
  CellSupervisorConfig valid_supervisor_config(const std::string& cell_id = "cell_alpha-1") const {
    return valid_supervisor_config_in(cells_root(), cell_id);
  }

 private:
  std::unique_ptr<testing::ScopedEnv> home_;
};

}  // namespace quelby::records::test_support

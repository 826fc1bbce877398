#include "host/service/host_service_setup.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "host/service/service_control.hpp"
#include "platform/service_manager.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {

class HostServiceSetupTest : public quelby::testing::MachineRootTest {
 protected:
  HostServiceProbe probe(bool healthy) {
    return {[this, healthy] {
              ++health_checks_;
              return healthy;
            },
            [this](std::string_view line) { log_.emplace_back(line); }};
  }
  int health_checks_ = 0;
  std::vector<std::string> log_;
};

TEST_F(HostServiceSetupTest, HealthyDaemonNeedsNothing) {
  EXPECT_EQ(ensure_host_service(false, probe(true)), "daemon already running");
  EXPECT_TRUE(log_.empty());
  // A move to this version skips the health check and ends in the installer's advice.
  auto moved = ensure_host_service(true, probe(true));
  EXPECT_EQ(health_checks_, 1);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("service_down"), std::string::npos);
}

TEST_F(HostServiceSetupTest, MissingAndStoppedService) {
  auto missing = ensure_host_service(false, probe(false));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(
      "Quelby Host\u2019s service isn\u2019t running. Run the Quelby Host installer again to repair it. (Windows says "
      "the service is not installed.)"))
      << missing.error();
  EXPECT_NE(missing.error().find("service_down"), std::string::npos);
  EXPECT_EQ(log_, (std::vector<std::string>{"Host service not answering: service_not_loaded (not installed)"}));

  auto manager = platform::ServiceManager::connect(platform::manager_access::all);
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.name = std::string(host_service_name);
  config.display_name = "Quelby Host";
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager->create_service(config, platform::service_access::all));
  auto stopped = ensure_host_service(false, probe(false));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("(Windows says the service is stopped"), std::string::npos) << stopped.error();
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_TRUE(log_[1].starts_with("Host service not answering: service_")) << log_[1];
}

// A service manager that cannot read the service's entry gave no answer: the owner is not told the
// service is not installed, and the log names no state of it.
TEST_F(HostServiceSetupTest, AServiceManagerThatCannotBeAskedIsNoServiceMissing) {
  ASSERT_TRUE(platform::ServiceManager::connect(platform::manager_access::all));
  std::string key(host_service_name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Something the service manager cannot read where the service's entry is kept.
  std::filesystem::create_directories(platform::service_table_dir() / (key + ".json"));
  auto asked = ensure_host_service(false, probe(false));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().find("not installed"), std::string::npos) << asked.error();
  EXPECT_NE(asked.error().find("could not be asked"), std::string::npos) << asked.error();
  EXPECT_NE(asked.error().find("service_down"), std::string::npos);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("Host service not answering: service_unknown (the service manager could not be asked: "))
      << log_[0];
}

TEST(HostServiceUpdateTest, InstallerManagesUpdates) {
  EXPECT_EQ(update_host_service(false), "Windows background service updates are managed by the Host installer");
  EXPECT_EQ(update_host_service(true), "Windows background service updates are managed by the Host installer");
}

}  // namespace
}  // namespace quelby::service

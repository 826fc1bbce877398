#include "host/packs/compute_pack_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/common/company_setup.hpp"
#include "host/packs/exo_runtime.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::packs {
namespace {

class CountingApp : public common::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override {
    ++events;
    return {};
  }
  void show_main_window() override { ++shown; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  int events = 0;
  int shown = 0;
};

class ComputePackSyncTest : public quelby::testing::MachineRootTest {};

TEST_F(ComputePackSyncTest, AnswersForTheHostServiceAndTouchesNothing) {
  quelby::testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  CountingApp app;
  EXPECT_EQ(sync_compute_packs(app).value(), "Windows compute runtimes are managed by the Host service");
  sync_trained_model_releases(app);
  sync_packs_after_sign_in(app);
  sync_packs_after_company_setup(app);
  EXPECT_EQ(app.events, 0);
  EXPECT_EQ(app.shown, 0);
  EXPECT_FALSE(std::filesystem::exists(root() / "home" / ".k2k"));
}

TEST_F(ComputePackSyncTest, RefusesWhileTheSystemIsBeingRemoved) {
  CountingApp app;
  common::app_removing() = true;
  auto refused = sync_compute_packs(app);
  common::app_removing() = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::being_removed_error());
  EXPECT_NE(refused.error().find("[host_error:removing]"), std::string::npos);
}

}  // namespace
}  // namespace quelby::packs

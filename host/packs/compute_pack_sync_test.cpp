/*
 * Checks both routes of the compute-pack synchronisation: the one that leaves the work to the host
 * service, and the self-managed one. The tests run under a temporary machine root with the user's
 * home moved into it, and a counting application handle shows which events and windows a call
 * caused. The self-managed cases cover waiting for sign-in, a processor without packs, and a
 * coordinator that refuses both downloads.
 */
#include "host/packs/compute_pack_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/common/company_setup.hpp"
#include "host/packs/exo_runtime.hpp"
#include "testing/forged_details.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::packs {
namespace {

// Counts events without keeping their names or payloads, so tests tell outcomes apart by the
// number of calls.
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
  // With the home moved under the test root, the check for ".k2k" at the end sees only what these
  // calls could have created.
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
  // The flag is shared by the whole process, so it is cleared before the assertions. A failing
  // ASSERT returns at once and would otherwise leave later tests refusing too.
  common::app_removing() = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::being_removed_error());
  EXPECT_NE(refused.error().find("[host_error:removing]"), std::string::npos);
}

}  // namespace
}  // namespace quelby::packs

namespace quelby::packs {
namespace {

class SelfManagedSyncTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home_.emplace("USERPROFILE", (root() / "home").string());
  }
  // Optional because its value needs root(), which is asked for only after the base class has been
  // set up.
  std::optional<quelby::testing::ScopedEnv> home_;
};

TEST_F(SelfManagedSyncTest, WaitsForSignInWithoutADataHome) {
  CountingApp app;
  ComputePackHost host;
  host.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(sync_compute_packs_self_managed(app, host).value(), "waiting for sign-in; nothing installed yet");
  EXPECT_EQ(app.events, 0);
}

TEST_F(SelfManagedSyncTest, NoPacksForThisProcessor) {
  CountingApp app;
  ComputePackHost host;
  host.base_url = "http://127.0.0.1:1";
  // A token gets the call past the sign-in wait, so the missing packs decide the result.
  host.token = "t";
  host.has_compute_packs = false;
  EXPECT_EQ(sync_compute_packs_self_managed(app, host).value(),
            "no exo/MLX runtime for this architecture; no MLX training runtime for this architecture");
  // One event means only the change was announced; a failure would have added a second and shown
  // the window.
  EXPECT_EQ(app.events, 1);
  EXPECT_EQ(app.shown, 0);
}

TEST_F(SelfManagedSyncTest, BothStepsFailRecordErrorsAndShowTheWindow) {
  quelby::testing::HttpServer coordinator;  // answers 404 to every catalog request
  CountingApp app;
  ComputePackHost host;
  host.base_url = coordinator.base_url();
  host.token = "t";
  auto failed = sync_compute_packs_self_managed(app, host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Exo private inference: runtime-pack catalog returned 404 Not Found; "
            "MLX training: runtime-pack catalog returned 404 Not Found");
  // The change event and the failure event, in that order. Both steps failed, yet the window is
  // shown once.
  EXPECT_EQ(app.events, 2);
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(exo_pack_status().state, "error");
  // The installer's own cause, read back from its status file, is shown as what it reported.
  EXPECT_EQ(exo_pack_status().detail, quelby::testing::reported_en("runtime-pack catalog returned 404 Not Found"));
}

}  // namespace
}  // namespace quelby::packs

// The supervisor's signals leave the computer from its own process: its store's upload thread sends
// them to the coordinator (a fake on 127.0.0.1 here), and what no answer took stays in its signals
// file for the next start to send again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/clients/signal_routes.hpp"
#include "host/foundation/signals.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/process_stores.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using foundation::SignalComponent;

constexpr const char* kStoredCode = "cell_supervisor.process.exit_failed";

class SupervisorSignalsTest : public test_support::StandInCellTest {
 protected:
  void SetUp() override {
    StandInCellTest::SetUp();
    install_runtime("cell-1.0", test_support::kRevisionA, "");
    prepare(base_config());
    const fs::path home = *foundation::data_home_dir();
    fs::create_directories(home);
    // The owner's host key: the upload goes straight to the coordinator.
    std::ofstream(home / "host_daemon.json") << R"({"api_key":"host_abc.def"})";
    test_support::store_unsent_fatal_signal(kStoredCode);
  }
  void TearDown() override {
    stop_supervisor();
    stores_.reset();
    coordinator_.stop();
    StandInCellTest::TearDown();
  }

  static std::optional<std::uint64_t> stored_count() { return test_support::stored_signal_count(kStoredCode); }
  // The coordinator's requests that carried the earlier run's signal.
  std::size_t uploads_of_the_stored_signal() const {
    std::size_t uploads = 0;
    for (const auto& request : coordinator_.requests())
      if (request.method == "POST" && request.path == "/v1/signals" &&
          request.body.find(kStoredCode) != std::string::npos && request.header("X-Host-Key") == "host_abc.def")
        ++uploads;
    return uploads;
  }

  // The supervisor as the program runs it, in this process, its signals going to the fake.
  void start_supervisor() {
    runner_ = std::jthread([this](std::stop_token stop) {
      SupervisorOptions options;
      options.threads = {};
      options.signal_routes = std::make_shared<clients::DefaultSignalRoutes>(coordinator_.base_url());
      options.probe_limits = test_support::wide_probe_limits();
      options.request_read_limit = test_support::wide_request_read_limit();
      options.stop = stop;
      (void)run_cell_supervisor(cells_root() / "supervisor.json", std::move(options));
    });
  }
  // Its end as the program's: the supervisor returns and the store is closed, an upload in flight
  // waited for at most the program's limit.
  void stop_supervisor() {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    (void)foundation::close_signal_store_at_end();
  }

  quelby::testing::HttpServer coordinator_;
  std::unique_ptr<quelby::testing::ScopedProcessStores> stores_ = std::make_unique<quelby::testing::ScopedProcessStores>();
  std::jthread runner_;
};

TEST_F(SupervisorSignalsTest, TheSupervisorSendsItsSignalsToTheCoordinatorAndTheAcceptedLeaveItsFile) {
  coordinator_.set_default("POST", "/v1/signals", quelby::testing::ScriptedResponse::json(200, "{}"));
  start_supervisor();
  ASSERT_TRUE(quelby::testing::eventually([&] { return uploads_of_the_stored_signal() >= 1; }))
      << "the supervisor never sent the signals it holds (" << coordinator_.request_count() << " requests)";
  EXPECT_TRUE(quelby::testing::eventually([] { return stored_count() == 0u; }))
      << "the accepted signal is still in the supervisor's signals file";
  stop_supervisor();
  EXPECT_EQ(stored_count(), 0u);
}

TEST_F(SupervisorSignalsTest, AnUploadUnansweredWhenTheSupervisorEndsIsKeptAndSentAgainAtItsNextStart) {
  // The first upload is never answered: the supervisor ends while it is in flight.
  coordinator_.enqueue("POST", "/v1/signals", quelby::testing::ScriptedResponse::silent());
  coordinator_.set_default("POST", "/v1/signals", quelby::testing::ScriptedResponse::json(200, "{}"));
  start_supervisor();
  ASSERT_TRUE(quelby::testing::eventually([&] { return uploads_of_the_stored_signal() >= 1; }))
      << "the supervisor never sent the signals it holds";
  stop_supervisor();
  EXPECT_EQ(stored_count(), 1u) << "the signal whose upload no answer took left the signals file";

  start_supervisor();
  EXPECT_TRUE(quelby::testing::eventually([&] { return uploads_of_the_stored_signal() >= 2; }))
      << "the next start did not send the kept signal again";
  EXPECT_TRUE(quelby::testing::eventually([] { return stored_count() == 0u; }))
      << "the signal accepted at the next start is still in the file";
}

// An upload the coordinator answers with an error: one it may take later (a failure of its own, a
// key it refused) keeps the signal in the supervisor's file, and the next start sends it again; one it
// refuses for good (a body it will never take) lets it go, so it is not sent for ever.
TEST_F(SupervisorSignalsTest, AnUploadAnsweredWithAnErrorKeepsTheSignalUnlessTheRefusalIsForGood) {
  struct Case {
    int status;
    bool kept;
  };
  for (const Case& c : {Case{503, true}, Case{401, true}, Case{422, false}}) {
    SCOPED_TRACE(c.status);
    coordinator_.clear_requests();
    coordinator_.enqueue("POST", "/v1/signals", quelby::testing::ScriptedResponse::status_only(c.status));
    coordinator_.set_default("POST", "/v1/signals", quelby::testing::ScriptedResponse::json(200, "{}"));
    start_supervisor();
    ASSERT_TRUE(quelby::testing::eventually([&] { return uploads_of_the_stored_signal() >= 1; }))
        << "the supervisor never sent the signals it holds";
    if (!c.kept) {
      EXPECT_TRUE(quelby::testing::eventually([] { return stored_count() == 0u; }))
          << "a signal the coordinator refused for good stayed to be sent again";
    }
    stop_supervisor();
    if (!c.kept) {
      EXPECT_EQ(stored_count(), 0u);
      test_support::store_unsent_fatal_signal(kStoredCode);
      continue;
    }
    EXPECT_EQ(stored_count(), 1u) << "the signal whose upload was answered with an error left the signals file";
    EXPECT_EQ(uploads_of_the_stored_signal(), 1u) << "the refused upload was sent again before its back-off";

    start_supervisor();
    EXPECT_TRUE(quelby::testing::eventually([&] { return uploads_of_the_stored_signal() >= 2; }))
        << "the next start did not send the kept signal again";
    EXPECT_TRUE(quelby::testing::eventually([] { return stored_count() == 0u; }))
        << "the signal accepted at the next start is still in the file";
    stop_supervisor();
    test_support::store_unsent_fatal_signal(kStoredCode);
  }
}

}  // namespace
}  // namespace quelby::cell

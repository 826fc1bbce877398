// A caller's wait for a service host's answer at its edges: none at all, less than none, one
// millisecond. Whatever the wait, a control ends, and what it says is the service's answer or that
// none came in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/task_definition.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;

class AnswerWaitAttack : public quelby::testing::MachineRootTest {
 protected:
  void TearDown() override {
    (void)shut_down_services();
    quelby::testing::MachineRootTest::TearDown();
  }
};

// Whether the service is seen running within `limit`.
bool seen_running(const ServiceHandle& service, std::chrono::milliseconds limit) {
  return quelby::testing::eventually(
      [&] {
        const auto status = service.query_status();
        return status && status->current_state == ServiceState::running;
      },
      limit);
}

// A start whose caller waits for the host's answer a few milliseconds: one told as not done leaves
// no service running (a host ended before it answered may have gone on detached with the service).
TEST_F(AnswerWaitAttack, AStartWithAWaitOfAFewMillisecondsSaysWhatHappened) {
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager) << manager.error().text();
  int row = 0;
  std::string told_not_started_yet_runs;
  for (const std::chrono::milliseconds wait : {0ms, -1ms, 3ms, 10ms, 30ms, 60ms, 100ms, 200ms, 400ms}) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms");
    ServiceConfig config;
    config.name = "edge-" + std::to_string(row++);
    config.display_name = "Test " + config.name;
    config.command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
    auto service = manager->create_service(config, service_access::all);
    ASSERT_TRUE(service) << service.error().text();
    const OsStatus started = service->start({}, wait);
    const bool runs = seen_running(*service, started ? quelby::testing::eventually_limit : 3000ms);
    if (!started && runs)
      told_not_started_yet_runs += " " + std::to_string(wait.count()) + " ms (" + started.error().text() + ")";
    if (started) {
      EXPECT_TRUE(runs) << "a start said done left no service running";
    }
    if (runs) (void)service->control(service_control::stop);
  }
  EXPECT_TRUE(told_not_started_yet_runs.empty())
      << "starts told as not done whose service runs on, at waits of" << told_not_started_yet_runs;
}

// How many processes run the service host program for the service `name` under the machine root
// `root` (a host that ended, not reaped yet, runs nothing); `first_only`: only the host's first
// process, the one this test's start made (its child), not what it left detached.
int hosts_of(const std::string& name, const std::filesystem::path& root, bool first_only = false) {
  int found = 0;
  const pid_t self = platform::this_process_id_as_proc_shows_it();
  for (const pid_t shown : quelby::testing::service_hosts_of(name, root)) {
    const auto parent = quelby::testing::parent_and_name_of(shown);
    if (!first_only || (parent && parent->first == self)) ++found;
  }
  return found;
}

// A start whose caller stopped waiting while the host it left detached was still on its way to its
// lock and socket (held here until that host shows and its first process was ended): the start is answered only once that host has
// decided, so a start told as not done leaves no host of the service behind, and no service running.
TEST_F(AnswerWaitAttack, AStartTimedOutBeforeItsHostReachedItsSocketLeavesNoHostBehind) {
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager) << manager.error().text();
  int row = 0;
  for (const std::chrono::milliseconds wait : {10ms, 30ms, 100ms}) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms");
    ServiceConfig config;
    config.name = "slow-host-" + std::to_string(row++);
    config.display_name = "Test " + config.name;
    config.command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
    auto service = manager->create_service(config, service_access::all);
    ASSERT_TRUE(service) << service.error().text();
    auto held = FileLock::try_acquire(service_table_dir() / (config.name + ".lock"), LockKind::exclusive);
    ASSERT_TRUE(held) << held.error().text();
    std::atomic<bool> answered{false};
    std::thread releaser([&] {
      (void)quelby::testing::eventually(
          [&] { return answered || (hosts_of(config.name, root()) > 0 && hosts_of(config.name, root(), true) == 0); });
      held->unlock();
    });
    const OsStatus started = service->start({}, wait);
    answered = true;
    const int left = hosts_of(config.name, root());
    releaser.join();
    if (started) {
      EXPECT_TRUE(seen_running(*service, quelby::testing::eventually_limit)) << "a start said done left no service running";
    } else {
      EXPECT_EQ(left, 0) << "a start told as not done (" << started.error().text() << ") left its host running";
      // Answered only once its host decided: nothing of the start is left to come.
      const auto status = service->query_status();
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_NE(status->current_state, ServiceState::running) << "a start told as not done left its service running";
    }
    (void)service->control(service_control::stop);
  }
}

// A control with a wait at its edges on a running service ends, and its answer is the service's
// or a time-out, never a claim about a service that is not there.
TEST_F(AnswerWaitAttack, AControlWithAWaitAtItsEdgesEndsAndSaysWhatItKnows) {
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager) << manager.error().text();
  ServiceConfig config;
  config.name = "edge-control";
  config.display_name = "Test edge-control";
  config.command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
  auto service = manager->create_service(config, service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(seen_running(*service, quelby::testing::eventually_limit));
  for (const std::chrono::milliseconds wait : {0ms, -1ms, 1ms}) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms");
    const auto answer = service->control(service_control::interrogate, wait);
    if (answer) {
      EXPECT_EQ(answer->current_state, ServiceState::running);
    } else {
      EXPECT_EQ(answer.error().code, service_error::request_timeout) << answer.error().text();
    }
    const auto status = service->query_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, ServiceState::running) << "a control that was not answered changed the service";
  }
}

// A run of a task whose caller waits for the task host's answer none, less than none or a few
// milliseconds: a run said not done leaves no instance of the task running, one said done left one.
// (The host's own instance runs in a session of its own and goes on when the host is ended.)
TEST_F(AnswerWaitAttack, ARunOfATaskWithAnAnswerLimitAtItsEdgesSaysWhatHappened) {
  int row = 0;
  std::string told_not_run_yet_ran;
  for (const std::chrono::milliseconds limit : {0ms, -1ms, 1ms, 3ms, 10ms, 30ms, 60ms, 100ms, 200ms, 400ms}) {
    SCOPED_TRACE("an answer limit of " + std::to_string(limit.count()) + " ms");
    const std::string name = "Edge Task " + std::to_string(row++);
    ASSERT_TRUE(create_task(name, quelby::testing::task_definition("/bin/sleep", "120"), false));
    const OsStatus ran = run_task(name, limit);
    // An instance the host started before it was ended is up by the time its host would have answered.
    const bool runs = quelby::testing::eventually([&] { return task_instance_running(name); },
                                                  ran ? quelby::testing::eventually_limit : 3000ms);
    if (!ran && runs) told_not_run_yet_ran += " " + std::to_string(limit.count()) + " ms (" + ran.error().text() + ")";
    if (ran) {
      EXPECT_TRUE(runs) << "a run said done started nothing";
    }
    (void)end_task(name);
    (void)delete_task(name);
  }
  EXPECT_TRUE(told_not_run_yet_ran.empty())
      << "runs told as not done whose task instance runs on, at answer limits of" << told_not_run_yet_ran;
}

}  // namespace
}  // namespace quelby::platform

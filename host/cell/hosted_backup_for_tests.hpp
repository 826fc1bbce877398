// Test support for hosted backups and recovery: a Cell home with one Cell's configuration and
// secrets, and three streaming fakes: the Cell's management interface (plain http on 127.0.0.1),
// an HTTPS object store and an HTTPS coordinator, both behind a TLS front whose test authority only
// this process trusts. Each fake answers through a handler the test may replace.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/streaming_http_server.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/tls_front.hpp"
#include "testing/test_fork.hpp"
#include "testing/trusted_authority.hpp"

namespace quelby::cell::test_support {

using testing::StreamedReply;
using testing::StreamedRequest;
using testing::StreamingHttpServer;

// Runs `work` in a forked child, so that the figure is the work's own, and answers what the work
// said ("ok" or its failure) and the child's peak resident size in KiB (VmHWM), read at its end. The
// work runs against the fixture's fakes, which serve before the body, and whose records of what
// they were sent the test then reads: they pause for the fork, and serve the child once resumed.
struct ChildPeak {
  std::string outcome;
  std::uint64_t peak_kib = 0;
};
inline ChildPeak run_in_child_with_peak(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", 0};
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code_with_fakes_paused);
  if (child < 0) return {"fork failed", 0};
  if (child == 0) {
    ::close(fds[0]);
    std::string report = work();
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) report += "\n" + line.substr(6);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  const auto split = report.rfind('\n');
  if (split == std::string::npos) return {report, 0};
  return {report.substr(0, split), std::stoull(report.substr(split + 1))};
}

// A fake whose handler the test can swap while the server runs.
struct SwappableFake {
  std::mutex mutex;
  StreamingHttpServer::Handler handler = [](const StreamedRequest&) { return StreamedReply::json(404, "{}"); };
  std::unique_ptr<StreamingHttpServer> server = std::make_unique<StreamingHttpServer>([this](const StreamedRequest& r) {
    StreamingHttpServer::Handler h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    return h(r);
  });
  void set(StreamingHttpServer::Handler h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  std::vector<StreamedRequest> requests() const { return server->requests(); }
};

// On any Cell home fixture `Base` (the plain one, or the one with the stand-in Cell runtime).
template <class Base>
class BackupFakesOn : public Base {
 public:
  std::optional<quelby::testing::ScopedTrustedAuthority> trusted_;
  using Base::cells_root;
  using Base::root;
  using Base::valid_supervisor_config;
  static constexpr const char* kCellId = "cell_alpha-1";
  static constexpr const char* kToken = "owner-session";

  void SetUp() override {
    Base::SetUp();
    std::filesystem::create_directories(root() / "certs");
    auto certificates = quelby::testing::make_test_certificates(root() / "certs");
    ASSERT_TRUE(certificates) << certificates.error();
    auto store_front = quelby::testing::TlsFront::start(*certificates, store.server->port());
    auto coordinator_front = quelby::testing::TlsFront::start(*certificates, coordinator.server->port());
    ASSERT_TRUE(store_front && coordinator_front);
    store_front_ = std::move(*store_front);
    coordinator_front_ = std::move(*coordinator_front);
    trusted_.emplace(certificates->ca_file);
    clients::reset_session_cache_for_testing();
    config = valid_supervisor_config(kCellId);
    config.bind_host = "127.0.0.1";
    config.bind_port = cell.server->port();
    ASSERT_TRUE(write_cell_supervisor_config(config));
    secrets = records::test_support::complete_test_secrets();
    secrets.management_token = std::string(40, 't');
    ASSERT_TRUE(store_cell_secrets(kCellId, secrets));
  }
  void TearDown() override {
    store_front_->stop();
    coordinator_front_->stop();
    cell.server->stop();
    store.server->stop();
    coordinator.server->stop();
    clients::reset_session_cache_for_testing();
    Base::TearDown();
  }

  void sign_in() { ASSERT_TRUE(clients::store_session_token(base(), kToken)); }
  std::string base() const { return coordinator_front_->base_url(); }
  std::string store_url() const { return store_front_->base_url(); }
  std::filesystem::path backups_folder() const { return cells_root() / "backups"; }

  // The fakes' handlers read the test's fields under this lock, and the test changes them under it
  // (arrange()): a request still being answered never reads a field as it is rewritten.
  std::mutex served_mutex;
  template <class Change>
  void arrange(Change&& change) {
    std::lock_guard lock(served_mutex);
    change();
  }

  // The kill walks' runs reach these fakes, which serve before the body: they pause for each fork
  // and serve the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  records::CellSupervisorConfig config;
  records::CellSupervisorSecrets secrets;
  SwappableFake cell;
  SwappableFake store;
  SwappableFake coordinator;

 private:
  std::unique_ptr<quelby::testing::TlsFront> store_front_;
  std::unique_ptr<quelby::testing::TlsFront> coordinator_front_;
};

using BackupFakesTest = BackupFakesOn<records::test_support::CellHomeTest>;

}  // namespace quelby::cell::test_support

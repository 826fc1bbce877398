#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/clients/sorvane_status.hpp"
#include "host/records/private_network_status.hpp"
#include "platform/proc_files.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "sorvaned/internal/dataplane.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_output.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/refused_diagnostics.hpp"
#include "testing/reserved_port.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/stalled_process.hpp"
#include "testing/test_fork.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read(const fs::path& path) { return testing::read_text_file(path); }

TEST(PeerBook, PathsRelaysAndHandshakes) {
  Metadata m;
  m.role = "host";
  m.lighthouses = std::vector<Endpoint>{{"lh", "10.0.0.1", "", 0, "quelby"}};
  m.relays = std::vector<Endpoint>{{"r9", "10.0.0.9", "", 0, "customer"}, {"r10", "10.0.0.10", "", 0, "quelby"}};
  PeerBook book;
  Time t0 = std::chrono::system_clock::now();
  auto [none, e0] = book.observe(t0, m, {});
  EXPECT_FALSE(none.connected);
  EXPECT_EQ(none.path, "disconnected");
  EXPECT_FALSE(none.last_handshake_at);

  auto [two, e1] = book.observe(t0, m, {{{"10.0.0.10"}, {}}, {{"10.0.0.9"}, {}}, {{"10.0.0.3"}, {"10.0.0.9"}}});
  ASSERT_FALSE(e1);
  EXPECT_EQ(two.path, "customer-relay");
  EXPECT_EQ(two.relay_id, "10.0.0.9");
  ASSERT_EQ(two.peer_paths.size(), 3u);
  EXPECT_EQ(two.peer_paths[0].peer_address, "10.0.0.3");
  EXPECT_EQ(two.peer_paths[1].peer_address, "10.0.0.9");
  EXPECT_EQ(two.last_handshake_at, t0);

  auto [mixed, e2] = book.observe(t0 + 1s, m, {{{"10.0.0.3"}, {"10.0.0.9", "10.0.0.10", "10.0.0.9"}}});
  ASSERT_FALSE(e2);
  EXPECT_EQ(mixed.path, "quelby-relay");
  EXPECT_EQ(mixed.peer_paths[0].relay_ids, (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
  EXPECT_EQ(mixed.last_handshake_at, t0);  // no peer came up that was not seen before

  auto [bad, e3] = book.observe(t0, m, {{{"10.0.0.4"}, {"10.0.0.77"}}});
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->text, "established peer 10.0.0.4 uses unconfigured relay 10.0.0.77");
  EXPECT_EQ(bad.path, "unknown");

  m.role = "lighthouse";
  auto [lh, e4] = PeerBook().observe(t0, m, {});
  EXPECT_TRUE(lh.connected && lh.lighthouse_ready);
  EXPECT_EQ(lh.path, "unknown");

  auto hosts = parse_hostmap(R"([{"vpnIp":"10.0.0.5","currentRemote":"127.0.0.1:4242"},
                                 {"vpnIp":"10.0.0.6","currentRelaysToMe":["10.0.0.9"]}])");
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->at(0).relays.empty());
  EXPECT_EQ(hosts->at(1).relays, std::vector<std::string>{"10.0.0.9"});
}

// Runs a tool whose failure the test does not mind (a tunnel that is already being built).
void try_tool(const std::vector<std::string>& argv) {
  try {
    (void)testing::run_tool(argv);
  } catch (const std::exception&) {
  }
}

// Ends a started program that a failed expectation left running.
struct Reaper {
  platform::Process& process;
  ~Reaper() {
    auto ended = process.try_wait();
    if (ended && !*ended) {
      // A stop request first, so a daemon ends its engine too.
      (void)process.kill(SIGTERM);
      auto stopped = process.wait_for(quelby::testing::eventually_limit);
      if (!stopped || !*stopped) {
        (void)process.kill();
        (void)process.wait_for(quelby::testing::eventually_limit);
      }
    }
  }
};

// A lighthouse of the realm, run by the test with its tunnel off.
struct TestLighthouse {
  platform::Process process;
  uint16_t port = 0;
  std::unique_ptr<platform::Job> job = std::make_unique<platform::Job>(true);
};

// A UDP port for an engine the test starts: one the kernel handed out and took back could be
// handed to any neighbouring program's socket before the engine binds it.
uint16_t free_udp_port() { return testing::reserve_loopback_port(SOCK_DGRAM); }

class SorvanedRun : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    controller_ = std::make_unique<testing::FakeSorvaneController>(root() / "realm");
    lighthouse_.port = free_udp_port();
    fs::path lh = root() / "lighthouse";
    fs::create_directories(lh);
    auto [pub, key] = controller_->realm().keygen();
    std::ofstream(lh / "host.crt") << controller_->realm().sign("lh", "10.42.0.1/16", pub);
    std::ofstream(lh / "host.key") << key;
    std::ofstream(lh / "config.yml") << "pki:\n  ca: " << (controller_->realm().dir / "ca.crt").string()
                                      << "\n  cert: " << (lh / "host.crt").string() << "\n  key: " << (lh / "host.key").string()
                                      << "\nlighthouse:\n  am_lighthouse: true\nlisten:\n  host: 127.0.0.1\n  port: "
                                      << lighthouse_.port
                                      << "\ntun:\n  disabled: true\nfirewall:\n  outbound:\n    - {port: any, proto: any, host: any}\n"
                                         "  inbound:\n    - {port: any, proto: any, host: any}\n";
    platform::ProcessOptions options;
    options.program = "/usr/bin/nebula";
    options.args = {"-config", (lh / "config.yml").string()};
    options.stdout_target = platform::StdioTarget::file(root() / "lighthouse.log");
    options.stderr_target = platform::StdioTarget::file(root() / "lighthouse.log");
    options.job = lighthouse_.job.get();
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.has_value());
    lighthouse_.process = std::move(*started);

    controller_->set_lighthouses_json(R"([{"node_name":"lh","overlay_ip":"10.42.0.1","host":"127.0.0.1","port":)" +
                                      std::to_string(lighthouse_.port) + R"(,"scope":"quelby"}])");
    controller_->set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nstatic_host_map:\n  10.42.0.1: ['127.0.0.1:" +
                             std::to_string(lighthouse_.port) +
                             "']\nlighthouse:\n  hosts: [10.42.0.1]\n  interval: 1\nlisten:\n  host: 127.0.0.1\n  port: 0\n"
                             "firewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n"
                             "  inbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n");
    controller_->set_relays_json(relays_);
    controller_->set_certificate_duration(certificate_duration());
    controller_->add_grant(std::string(40, 'g'), "10.42.0.7");
    std::ofstream(root() / "grant") << std::string(40, 'g');
    const Ran enrolled = sorvaned({"enroll", "--controller", controller_->server().base_url(), "--allow-loopback-http",
                                   "--grant-token", (root() / "grant").string(), "--state-dir", state().string()});
    ASSERT_EQ(enrolled.code, 0) << enrolled.out << "\nsorvaned's log:\n" << log_text();
  }

  void TearDown() override {
    for (auto* node : {&lighthouse_, &relay_, &peer_}) {
      if (node->process.pid() > 0) {
        (void)node->job->terminate();
        (void)node->process.wait_for(quelby::testing::eventually_limit);
      }
    }
    MachineRootTest::TearDown();
  }

  // Another node of the realm run by the test: `extra` is YAML added to its configuration.
  void start_node(TestLighthouse& node, const std::string& name, const std::string& ip, const std::string& host,
                  const std::string& extra) {
    node.port = free_udp_port();
    fs::path dir = root() / name;
    fs::create_directories(dir);
    auto [pub, key] = controller_->realm().keygen();
    std::ofstream(dir / "host.crt") << controller_->realm().sign(name, ip, pub);
    std::ofstream(dir / "host.key") << key;
    std::ofstream(dir / "config.yml") << "pki:\n  ca: " << (controller_->realm().dir / "ca.crt").string()
                                       << "\n  cert: " << (dir / "host.crt").string() << "\n  key: " << (dir / "host.key").string()
                                       << "\nlisten:\n  host: " << host << "\n  port: " << node.port
                                       << "\ntun:\n  disabled: true\nfirewall:\n  outbound:\n    - {port: any, proto: any, host: any}\n"
                                          "  inbound:\n    - {port: any, proto: any, host: any}\n"
                                       << extra;
    platform::ProcessOptions options;
    options.program = "/usr/bin/nebula";
    options.args = {"-config", (dir / "config.yml").string()};
    options.stdout_target = platform::StdioTarget::file(root() / (name + ".log"));
    options.stderr_target = platform::StdioTarget::file(root() / (name + ".log"));
    options.job = node.job.get();
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.has_value());
    node.process = std::move(*started);
  }

  struct Ran {
    int code = -1;
    std::string out;
  };

  // What the runs so far wrote to their standard error, for a failure's message.
  std::string log_text() {
    std::ifstream in(root() / "sorvaned.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Ran sorvaned(const std::vector<std::string>& args) {
    auto process = start(args);
    Ran ran;
    ran.out = testing::stdout_of(process).value_or("");
    auto status = process.wait_for(quelby::testing::eventually_limit);
    if (status && *status) ran.code = (*status)->exit_code();
    return ran;
  }

  platform::Process start(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.program = SORVANED_PATH;
    options.args = args;
    options.env_set = {{"QUELBY_SORVANE_TUN_DISABLED", "1"}};
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::file(root() / "sorvaned.log");
    options.new_process_group = true;
    auto process = platform::start_process(options);
    EXPECT_TRUE(process.has_value());
    if (process) last_run_ = process->pid();
    return std::move(*process);
  }

  // What the last run started is doing, for a wait that ran out while it said nothing.
  std::string last_run_state() const { return last_run_ > 0 ? testing::what_the_process_tree_is_doing(last_run_) : ""; }

  json wait_for_status(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    json last;
    const bool matched = testing::eventually(
        [&] {
          json value = json::parse(read(status_file()), nullptr, false);
          if (value.is_discarded()) return false;
          last = value;
          return wanted(value);
        },
        limit, 100ms);
    if (!matched) {
      ADD_FAILURE() << "status never matched; last " << last.dump() << "\n" << read(root() / "sorvaned.log") << "\n"
                    << last_run_state();
    }
    return last;
  }

  virtual std::string certificate_duration() const { return "720h"; }

  std::string console_port() const {
    std::string engine = read(state() / "engine.yml");
    auto at = engine.find("127.0.0.1:", engine.find("sshd"));
    return engine.substr(at + 10, engine.find_first_not_of("0123456789", at + 10) - at - 10);
  }

  fs::path state() const { return root() / "ProgramData" / "Quelby" / "Sorvane"; }
  fs::path status_file() const { return state() / "status.json"; }
  // Whether the runs' log came to hold `text`; when it never did, the failure says what the last
  // run is doing (read(…) << last_run_state() in the caller's message).
  bool log_holds(const std::string& text, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    return testing::eventually([&] { return read(root() / "sorvaned.log").find(text) != std::string::npos; }, limit, 100ms);
  }

  std::string relays_ = R"([{"node_name":"r1","overlay_ip":"10.42.0.3","scope":"customer"},)"
                        R"({"node_name":"r2","overlay_ip":"10.42.0.2","scope":"quelby"}])";

  std::unique_ptr<testing::FakeSorvaneController> controller_;
  TestLighthouse lighthouse_;
  TestLighthouse relay_;
  TestLighthouse peer_;
  pid_t last_run_ = 0;
};

TEST_F(SorvanedRun, RunsTheEngineReportsTheLighthouseAndStopsCleanly) {
  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s", "--status-interval", "10s"});
  Reaper reaper{run};
  json up = wait_for_status([](const json& s) { return s.value("connected", false); });
  EXPECT_EQ(up["path"], "direct");
  EXPECT_EQ(up["lighthouse_ready"], true);
  EXPECT_EQ(up["controller_ready"], true);
  EXPECT_EQ(up["nebula_version"], "1.12.0");
  EXPECT_EQ(up["peer_paths"][0]["peer_address"], "10.42.0.1");
  EXPECT_FALSE(controller_->runtime_reports().empty());
  EXPECT_EQ(read(status_file()).find(controller_->nodes().at(0).token), std::string::npos);
  // The host's own reader takes the file as it is.
  auto host_view = records::read_checked_sorvane_status(status_file());
  ASSERT_TRUE(host_view) << host_view.error().message;
  EXPECT_TRUE(host_view->connected);
  EXPECT_EQ(host_view->peer_paths.size(), 1u);

  ASSERT_TRUE(run.kill(SIGTERM));
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
  json down = json::parse(read(status_file()));
  EXPECT_EQ(down["connected"], false);
  EXPECT_EQ(down["path"], "disconnected");
  EXPECT_FALSE(down.contains("sanitized_error"));
  auto stopped_view = records::read_checked_sorvane_status(status_file());
  EXPECT_TRUE(stopped_view) << stopped_view.error().message;
}

TEST_F(SorvanedRun, AKilledEngineEndsTheRun) {
  auto run = start({"run", "--state-dir", state().string()});
  Reaper reaper{run};
  wait_for_status([](const json& s) { return s.contains("boot_id") || s.contains("path"); });
  auto processes = platform::list_processes();
  ASSERT_TRUE(processes);
  // The engine runs in a job, below the keeper the run started it through.
  auto parent_of = [&](pid_t pid) {
    for (const auto& p : *processes)
      if (p.pid == pid) return p.parent_pid;
    return pid_t{0};
  };
  // The listing's ids are /proc's; the run's is fork()'s, which under an outer /proc is another.
  const pid_t run_shown = platform::shown_id_of_own(run.pid(), platform::proc_table_view());
  for (const auto& p : *processes) {
    if (parent_of(p.parent_pid) == run_shown && p.exe_name.starts_with("nebula"))
      (void)testing::signal_if_child_of(p.pid, p.parent_pid, "nebula", SIGKILL);
  }
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 1);
  EXPECT_NE(read(root() / "sorvaned.log").find("nebula exited unexpectedly"), std::string::npos);
  EXPECT_EQ(json::parse(read(status_file()))["sanitized_error"], "Nebula data plane stopped");
}

TEST_F(SorvanedRun, StartupJudgesTheControllerAnswer) {
  controller_->revoke_all();
  auto revoked = sorvaned({"run", "--state-dir", state().string()});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_NE(read(root() / "sorvaned.log").find("installed Sorvane identity is revoked: Sorvane controller returned 403"),
            std::string::npos);
  auto short_sync = sorvaned({"run", "--state-dir", state().string(), "--sync-interval", "9s"});
  EXPECT_EQ(short_sync.code, 1);
  EXPECT_NE(read(root() / "sorvaned.log").find("sync-interval must be at least ten seconds"), std::string::npos);
}

TEST_F(SorvanedRun, ARelayOrderChangeReloadsAndARestartOnlyChangeEndsTheRun) {
  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s"});
  Reaper reaper{run};
  ASSERT_TRUE(log_holds("Sorvane data plane started")) << read(root() / "sorvaned.log") << last_run_state();
  controller_->set_relays_json(R"([{"node_name":"r2","overlay_ip":"10.42.0.2","scope":"quelby"},)"
                               R"({"node_name":"r1","overlay_ip":"10.42.0.3","scope":"customer"}])");
  ASSERT_TRUE(log_holds("Sorvane data plane reloaded")) << read(root() / "sorvaned.log") << last_run_state();
  auto relays = json::parse(read(state() / "node.json"))["relays"];
  EXPECT_EQ(relays[0]["node_name"], "r2");

  controller_->set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nlisten:\n  host: 127.0.0.1\n  port: 4999\n");
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 1);
  EXPECT_NE(read(root() / "sorvaned.log").find("sorvane profile change needs a data plane restart: ok; restart needed for"),
            std::string::npos)
      << read(root() / "sorvaned.log");
}

TEST_F(SorvanedRun, APeerThatRefusesDirectHandshakesIsReachedThroughTheRelay) {
  std::string lighthouse = "static_host_map:\n  10.42.0.1: ['127.0.0.1:" + std::to_string(lighthouse_.port) +
                           "']\nlighthouse:\n  hosts: [10.42.0.1]\n  interval: 1\n";
  start_node(relay_, "relay", "10.42.0.2/16", "127.0.0.1", lighthouse + "relay:\n  am_relay: true\n");
  // The peer takes no handshake from the node's own address, so only the relay can carry the tunnel.
  start_node(peer_, "peer", "10.42.0.20/16", "127.0.0.1",
             "static_host_map:\n  10.42.0.1: ['127.0.0.1:" + std::to_string(lighthouse_.port) +
                 "']\nlighthouse:\n  hosts: [10.42.0.1]\n  interval: 1\n  remote_allow_list:\n    '127.0.0.4/32': false\n"
                 "relay:\n  relays: [10.42.0.2]\n  use_relays: true\n");
  controller_->set_profile("pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nstatic_host_map:\n  10.42.0.1: ['127.0.0.1:" +
                           std::to_string(lighthouse_.port) +
                           "']\nlighthouse:\n  hosts: [10.42.0.1]\n  interval: 1\nlisten:\n  host: 127.0.0.4\n  port: 0\n"
                           "relay:\n  use_relays: true\nfirewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n"
                           "  inbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n");
  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s", "--status-interval", "10s"});
  Reaper reaper{run};
  ASSERT_TRUE(log_holds("Sorvane data plane started")) << read(root() / "sorvaned.log") << last_run_state();
  // Traffic towards the peer makes the node build the tunnel; the console's ping does it.
  json status;
  testing::eventually(
      [&] {
        try_tool({"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", (state() / "console" / "client-key").string(),
                  "-p", console_port(), "sorvaned@127.0.0.1", "create-tunnel 10.42.0.20"});
        status = json::parse(read(status_file()), nullptr, false);
        return !status.is_discarded() && status.value("path", "") != "disconnected" && status.value("path", "") != "direct";
      },
      quelby::testing::eventually_limit, 500ms);
  EXPECT_EQ(status["path"], "quelby-relay") << status.dump() << read(root() / "sorvaned.log") << last_run_state();
}

TEST_F(SorvanedRun, AControllerDownAtStartIsBorneOnlyWithAnUnexpiredCertificate) {
  controller_->server().stop();
  auto run = start({"run", "--state-dir", state().string()});
  Reaper reaper{run};
  json up = wait_for_status([](const json& s) { return s.contains("sanitized_error"); });
  EXPECT_EQ(up["controller_ready"], false);
  EXPECT_TRUE(up["sanitized_error"].get<std::string>().starts_with("call Sorvane controller: ")) << up.dump();
  EXPECT_NE(read(root() / "sorvaned.log").find("Sorvane controller unavailable at startup; using current unexpired identity"),
            std::string::npos);
  ASSERT_TRUE(run.kill(SIGTERM));
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0);
}

class SorvanedExpired : public SorvanedRun {
 protected:
  // Long enough that the engine's check at enrolment, however slow a loaded machine makes it, still
  // sees a valid certificate (2 s were not).
  std::string certificate_duration() const override { return "15s"; }
};

TEST_F(SorvanedExpired, AControllerDownWithAnExpiredCertificateEndsTheStart) {
  controller_->server().stop();
  // Until the installed certificate has run out by the expiry the node itself reads.
  const auto expiry = time_from_text(json::parse(read(state() / "node.json")).value("certificate_expires_at", ""));
  ASSERT_TRUE(expiry) << read(state() / "node.json");
  ASSERT_TRUE(testing::eventually([&] { return std::chrono::system_clock::now() > *expiry; }, quelby::testing::eventually_limit,
                                  100ms));
  auto run = start({"run", "--state-dir", state().string()});
  Reaper reaper{run};
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 1);
  EXPECT_NE(read(root() / "sorvaned.log").find("installed certificate is expired and controller synchronization failed: "
                                               "call Sorvane controller: "),
            std::string::npos)
      << read(root() / "sorvaned.log");
}

// A real tunnel: the lighthouse and the node each in a network namespace of their own, joined by
// a veth pair, with real tunnel devices; a TCP connection crosses the overlay.
TEST_F(SorvanedRun, ARealTunnelBetweenTwoNetworkNamespaces) {
  if (::geteuid() != 0 || !fs::exists("/dev/net/tun") || !fs::exists("/usr/sbin/ip") || !fs::exists("/usr/bin/unshare") ||
      !fs::exists("/usr/bin/nsenter") || !fs::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs root, /dev/net/tun, ip, unshare, nsenter and python3";
  }
  try {
    testing::run_tool({"/usr/bin/unshare", "--net", "/usr/sbin/ip", "link", "add", "qtest0", "type", "veth", "peer", "name", "qtest1"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "this machine does not allow network namespaces with links";
  }
  (void)lighthouse_.job->terminate();
  (void)lighthouse_.process.wait_for(quelby::testing::eventually_limit);
  std::string tag = std::to_string(::getpid() % 100000);
  std::string lh_link = "qlh" + tag;
  std::string node_link = "qnd" + tag;
  // Each side waits for its end of the pair, addresses it, then runs its program in its namespace.
  auto in_namespace = [&](const std::string& link, const std::string& address, const std::vector<std::string>& program,
                          const fs::path& log) {
    std::string command = "while ! ip link show " + link + " >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up; "
                          "ip addr add " + address + "/24 dev " + link + "; ip link set " + link + " up; exec";
    for (const auto& arg : program) command += " '" + arg + "'";
    platform::ProcessOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"--net", "/bin/sh", "-c", command};
    options.env_set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.stdout_target = platform::StdioTarget::file(log);
    options.stderr_target = platform::StdioTarget::file(log);
    options.new_process_group = true;
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  };
  fs::path lh = root() / "lighthouse";
  std::ofstream(lh / "config.yml", std::ios::trunc)
      << "pki:\n  ca: " << (controller_->realm().dir / "ca.crt").string() << "\n  cert: " << (lh / "host.crt").string()
      << "\n  key: " << (lh / "host.key").string()
      << "\nlighthouse:\n  am_lighthouse: true\nlisten:\n  host: 0.0.0.0\n  port: 4242\ntun:\n  dev: qlhtun\n"
         "firewall:\n  outbound:\n    - {port: any, proto: any, host: any}\n  inbound:\n    - {port: any, proto: any, host: any}\n";
  // The controller is out of reach inside the namespace; the profile for it is installed beforehand.
  std::string profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nstatic_host_map:\n  10.42.0.1: ['192.168.251.1:4242']\n"
                        "lighthouse:\n  hosts: [10.42.0.1]\n  interval: 1\nlisten:\n  host: 0.0.0.0\n  port: 4242\n"
                        "tun:\n  dev: qndtun\nfirewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n"
                        "  inbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n";
  ASSERT_TRUE(install_profile_bundle(state(), profile, profile_hash(profile), "", 0, 0, std::chrono::system_clock::now()));
  auto lighthouse = in_namespace(lh_link, "192.168.251.1", {"/usr/bin/nebula", "-config", (lh / "config.yml").string()},
                                 root() / "lighthouse.log");
  Reaper lighthouse_reaper{lighthouse};
  auto node = in_namespace(node_link, "192.168.251.2",
                           {SORVANED_PATH, "run", "--state-dir", state().string()}, root() / "sorvaned.log");
  Reaper node_reaper{node};
  testing::run_tool({"/usr/sbin/ip", "link", "add", lh_link, "type", "veth", "peer", "name", node_link});
  testing::run_tool({"/usr/sbin/ip", "link", "set", lh_link, "netns", std::to_string(lighthouse.pid())});
  testing::run_tool({"/usr/sbin/ip", "link", "set", node_link, "netns", std::to_string(node.pid())});

  json up = wait_for_status([](const json& s) { return s.value("connected", false); });
  EXPECT_EQ(up["path"], "direct");
  // A TCP connection from the node's namespace reaches a listener on the lighthouse's overlay address.
  std::string listener = "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('10.42.0.1',7777))\ns.listen(1)\ns.settimeout(20)\nc,a=s.accept()\n"
                         "print(a[0]+' '+c.recv(100).decode(),flush=True)\n";
  platform::ProcessOptions server;
  server.program = "/usr/bin/nsenter";
  server.args = {"--net=" + testing::proc_folder_of_own(lighthouse.pid()) + "/ns/net", "/usr/bin/python3", "-c",
                 listener};
  server.stdout_target = platform::StdioTarget::pipe();
  auto serving = platform::start_process(server);
  ASSERT_TRUE(serving.has_value());
  std::string client = "import socket,time\nfor i in range(40):\n  try:\n    c=socket.create_connection(('10.42.0.1',7777),1)\n"
                       "    c.send(b'over the overlay')\n    break\n  except OSError:\n    time.sleep(0.2)\n";
  testing::run_tool({"/usr/bin/nsenter", "--net=" + testing::proc_folder_of_own(node.pid()) + "/ns/net",
                     "/usr/bin/python3", "-c",
                     client});
  auto heard = testing::stdout_of(*serving);
  (void)serving->wait_for(quelby::testing::eventually_limit);
  EXPECT_EQ(heard.value_or(""), "10.42.0.7 over the overlay\n") << read(root() / "sorvaned.log");
  (void)node.kill(SIGTERM);
  auto ended = node.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
}

class SorvanedRenewal : public SorvanedRun, public ::testing::WithParamInterface<std::pair<std::string, int>> {
 protected:
  std::string certificate_duration() const override { return GetParam().first; }
};

TEST_P(SorvanedRenewal, RenewsOnlyWithinRenewBefore) {
  auto run = start({"run", "--state-dir", state().string()});
  Reaper reaper{run};
  ASSERT_TRUE(log_holds("Sorvane data plane started")) << read(root() / "sorvaned.log") << last_run_state();
  EXPECT_EQ(controller_->renewals(), GetParam().second);
  ASSERT_TRUE(run.kill(SIGTERM));
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Expiry, SorvanedRenewal,
                         ::testing::Values(std::make_pair(std::string("7h"), 1), std::make_pair(std::string("9h"), 0)));

// A profile the check refuses (one whose scalar would have sunk a recursive matcher) or one the
// engine refuses leaves the node running on its installed material, with the controller marked
// not ready and the refusal in the status; a good profile afterwards is taken up.
TEST_F(SorvanedRun, ARefusedProfileLeavesTheNodeRunningOnItsInstalledMaterial) {
  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s", "--status-interval", "10s"});
  Reaper reaper{run};
  wait_for_status([](const json& s) { return s.value("connected", false) && s.value("controller_ready", false); });
  const std::string installed = read(state() / "config.yml");
  const std::string engine_file = read(state() / "engine.yml");
  std::string digits = installed;
  digits.replace(digits.find("  key: host.key\n"), 16, "  key: host.key\n  blocklist: [" + std::string(60000, '7') + "]\n");
  controller_->set_profile(digits);
  json refused = wait_for_status([](const json& s) {
    return !s.value("controller_ready", true) &&
           s.value("sanitized_error", "").find("profile pki.blocklist must contain only strings") != std::string::npos;
  });
  EXPECT_EQ(refused["connected"], true);
  EXPECT_EQ(read(state() / "config.yml"), installed);

  // The check takes it; the engine does not (a rule without a port).
  controller_->set_profile(installed.substr(0, installed.find("firewall:")) +
                           "firewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n"
                           "  inbound:\n    - {proto: tcp, cidr: 10.42.0.0/16}\n");
  json engine_refused = wait_for_status([](const json& s) {
    return !s.value("controller_ready", true) &&
           s.value("sanitized_error", "").find("the engine refused the derived engine file: ") != std::string::npos &&
           s.value("sanitized_error", "").find("port was not a number") != std::string::npos;
  });
  EXPECT_EQ(engine_refused["connected"], true);
  EXPECT_EQ(read(state() / "config.yml"), installed);
  EXPECT_EQ(read(state() / "engine.yml"), engine_file);

  // A bare address and an upper-case protocol are written in the engine's form and taken up.
  std::string good = installed.substr(0, installed.find("firewall:")) +
                     "firewall:\n  outbound:\n    - {port: any, cidr: 10.42.0.0/16}\n"
                     "  inbound:\n    - {port: any, proto: ANY, cidr: 10.42.0.1}\n";
  controller_->set_profile(good);
  wait_for_status([](const json& s) { return s.value("controller_ready", false) && !s.contains("sanitized_error"); });
  EXPECT_EQ(read(state() / "config.yml"), good);
  std::string engine = read(state() / "engine.yml");
  EXPECT_NE(engine.find("10.42.0.1/32"), std::string::npos) << engine;
  EXPECT_EQ(engine.find("ANY"), std::string::npos) << engine;
  ASSERT_TRUE(run.kill(SIGTERM));
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
}

// Whether no signal sent to the whole process `pid` still waits to be taken (a sent stop was seen).
bool no_signal_pending(pid_t pid) {
  const std::string status = testing::proc_folder_of_own(pid) + "/status";
  char text[4096];
  const std::size_t size = platform::read_proc_file(status.c_str(), text, sizeof text);
  unsigned long long pending = 0;
  return platform::hex_number_after(text, size, "ShdPnd:", pending) && pending == 0;
}

// A stop that comes while a synchronization waits for the controller is honoured once that step
// ends: what the controller answered is left to the next run (not installed, checked by the engine
// and reloaded first), and the run ends with its stopped status.
TEST_F(SorvanedRun, AStopDuringASynchronizationIsHonouredOnceTheStepInProgressEnds) {
  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s", "--status-interval", "10s"});
  Reaper reaper{run};
  wait_for_status([](const json& s) { return s.value("connected", false) && s.value("controller_ready", false); });
  const std::string installed = read(state() / "config.yml");
  controller_->hold_status_answers();
  // A profile the next synchronization would install.
  controller_->set_profile(installed.substr(0, installed.find("firewall:")) +
                           "firewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n"
                           "  inbound:\n    - {port: any, proto: any, cidr: 10.42.0.1}\n");
  ASSERT_TRUE(testing::eventually([&] { return controller_->held_status_requests() > 0; }))
      << read(root() / "sorvaned.log") << last_run_state();
  ASSERT_TRUE(run.kill(SIGTERM));
  ASSERT_TRUE(testing::eventually([&] { return no_signal_pending(run.pid()); })) << last_run_state();
  controller_->release_status_answers();
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended) << read(root() / "sorvaned.log") << last_run_state();
  EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
  EXPECT_EQ(read(state() / "config.yml"), installed) << "what the controller answered after the stop was installed";
  const std::string log = read(root() / "sorvaned.log");
  EXPECT_NE(log.find("Sorvane controller synchronization left off: the run is stopping"), std::string::npos) << log;
  json down = json::parse(read(status_file()), nullptr, false);
  EXPECT_EQ(down.value("connected", true), false) << down.dump();
  EXPECT_EQ(down.value("path", ""), "disconnected") << down.dump();
}

// Another account holding the engine's UDP port keeps the node waiting, not failing: each start is
// tried again after a growing pause, the status names the port and its holder, and the node comes
// up once the port is free.
TEST_F(SorvanedRun, AHeldEnginePortIsNamedAndRetried) {
  uint16_t port = free_udp_port();
  std::string profile = read(state() / "config.yml");
  profile.replace(profile.find("  port: 0\n"), 10, "  port: " + std::to_string(port) + "\n");
  controller_->set_profile(profile);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  struct Holder {
    pid_t pid;
    ~Holder() {
      if (pid > 0) {
        quelby::testing::signal_own_child(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } hold{holder};

  auto run = start({"run", "--state-dir", state().string(), "--sync-interval", "10s", "--status-interval", "10s"});
  Reaper reaper{run};
  const std::string named = "the engine's UDP port 127.0.0.1:" + std::to_string(port) + " is held by process " +
                            std::to_string(platform::shown_id_of_own(holder, platform::proc_table_view())) + " (";
  json waiting = wait_for_status([&](const json& s) { return s.value("sanitized_error", "").find(named) != std::string::npos; });
  EXPECT_NE(waiting["sanitized_error"].get<std::string>().find(") of account 65534"), std::string::npos) << waiting.dump();
  EXPECT_EQ(waiting["connected"], false);
  ASSERT_TRUE(log_holds("retry_in")) << read(root() / "sorvaned.log") << last_run_state();
  auto still = run.try_wait();
  ASSERT_TRUE(still && !*still) << "the run ended while the port was held";

  quelby::testing::signal_own_child(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  hold.pid = 0;
  json up = wait_for_status([](const json& s) { return s.value("connected", false); }, 90s);
  EXPECT_FALSE(up.contains("sanitized_error")) << up.dump();
  ASSERT_TRUE(run.kill(SIGTERM));
  auto ended = run.wait_for(quelby::testing::eventually_limit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
}

// A profile on disk that is damaged, or is not the one the node record names, is installed again
// from the controller's answer at the next start.
TEST_F(SorvanedRun, ADamagedProfileIsTakenAgainFromTheController) {
  const std::string installed = read(state() / "config.yml");
  for (const std::string& damage : {std::string("pki: ["), installed + "# changed on disk\n"}) {
    SCOPED_TRACE(damage);
    std::ofstream(state() / "config.yml", std::ios::trunc) << damage;
    auto run = start({"run", "--state-dir", state().string()});
    Reaper reaper{run};
    EXPECT_TRUE(testing::eventually([&] {
      json s = json::parse(read(status_file()), nullptr, false);
      return !s.is_discarded() && s.value("connected", false) && read(state() / "config.yml") == installed;
    })) << read(root() / "sorvaned.log") << last_run_state();
    ASSERT_TRUE(run.kill(SIGTERM));
    auto ended = run.wait_for(quelby::testing::eventually_limit);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->exit_code(), 0) << read(root() / "sorvaned.log");
    EXPECT_EQ(read(state() / "config.yml"), installed);
  }
}

// On a machine that refuses the kernel's socket diagnostics (a filter on system calls, which the
// daemon and its engine inherit), the engine's console is still found listening, from the listener
// tables, and the node connects; the start neither hangs nor fails for want of them.
TEST_F(SorvanedRun, WithoutTheKernelsSocketDiagnosticsTheEnginesConsoleIsStillFound) {
  // The daemon is started by a child that makes system calls alone (the fixture's fake controller
  // runs beside it): it refuses itself the diagnostics and execs the daemon, whose arguments,
  // environment and log are made before the fork.
  const std::vector<std::string> args = {SORVANED_PATH, "run", "--state-dir", state().string()};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"QUELBY_SORVANE_TUN_DISABLED=1"};
  for (char** entry = ::environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int log = ::open((root() / "sorvaned.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(log, 0);
  ASSERT_GE(nothing, 0);
  sigset_t none;
  ::sigemptyset(&none);
  constexpr int no_filter = 90;
  const pid_t child = testing::fork_test_child(testing::ChildRuns::system_calls);
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nothing, 0);
    ::dup2(nothing, 1);
    ::dup2(log, 2);
    if (!testing::refuse_socket_diagnostics()) ::_exit(no_filter);
    if (const int probe = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 0); probe >= 0) ::_exit(no_filter);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(nothing);
  ASSERT_GT(child, 0);
  int status = 0;
  auto ended = [&] { return ::waitpid(child, &status, WNOHANG) == child; };
  // The daemon never outlives the test, whatever failed.
  struct EndedWithTheTest {
    pid_t child;
    std::function<bool()> ended;
    bool done = false;
    ~EndedWithTheTest() {
      if (done) return;
      quelby::testing::signal_own_childs_group(child, SIGKILL);
      quelby::testing::signal_own_child(child, SIGKILL);  // not yet a group of its own
      (void)testing::eventually(ended);
    }
  } reaper{child, ended};
  const bool up = testing::eventually([&] {
    if (ended()) return reaper.done = true;
    json s = json::parse(read(status_file()), nullptr, false);
    return !s.is_discarded() && s.value("connected", false);
  });
  if (reaper.done && WIFEXITED(status) && WEXITSTATUS(status) == no_filter)
    GTEST_SKIP() << "this machine lets no child refuse itself the socket diagnostics";
  ASSERT_TRUE(up && !reaper.done) << read(root() / "sorvaned.log");
  ASSERT_TRUE(quelby::testing::signal_own_child(child, SIGTERM));
  reaper.done = testing::eventually(ended);
  ASSERT_TRUE(reaper.done) << read(root() / "sorvaned.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(root() / "sorvaned.log");
}

// The node over an engine that misbehaves as a broken release would (testing::stand_in_engine), in
// a forked child with mounts of its own. `work` runs there and answers 0 when all held; what it
// saw goes to the report.
class SorvanedOverABrokenEngine : public SorvanedRun {
 protected:
  int over(const std::string& script, const std::function<int(std::ostream&)>& work) {
    return testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
      std::ofstream out(root() / "report.txt");
      if (!testing::stand_in_engine(root() / "engine", script)) {
        out << "no stand-in engine: " << std::strerror(errno) << "\n";
        return 80;
      }
      return work(out);
    }, testing::ChildRuns::test_code_with_fakes_paused);
  }
  std::string report() const { return read(root() / "report.txt") + "\n" + read(root() / "sorvaned.log"); }

  json status() const { return json::parse(read(status_file()), nullptr, false); }
  bool connected() const {
    json s = status();
    return !s.is_discarded() && s.value("connected", false);
  }
  // The process id the stand-in left in `name`; 0 before it wrote one.
  pid_t left(const std::string& name) const {
    std::string text = read(root() / "engine" / name);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // Stops the run as the service manager would and tells whether it ended cleanly in time.
  static bool stops(platform::Process& run) {
    if (!run.kill(SIGTERM)) return false;
    auto ended = run.wait_for(quelby::testing::eventually_limit);
    return ended && *ended && (*ended)->exit_code() == 0;
  }
};

// (The look makes only system calls, beside the fixture's controller.)
#define SKIP_WITHOUT_OWN_MOUNTS()                                                               \
  if (!testing::machine_can(testing::private_mount_namespace, testing::ChildRuns::system_calls)) \
  GTEST_SKIP() << testing::no_private_mount_namespace

// What the engine's tools start is ended with them, and their answers are bounded in time and bytes:
// a -version whose child keeps the output open, a -version that prints without end and a -test that
// leaves a child behind hold nothing of the node, which comes up and stops as it should.
TEST_F(SorvanedOverABrokenEngine, WhatTheEnginesToolsStartEndsWithThem) {
  SKIP_WITHOUT_OWN_MOUNTS();
  // What a tool leaves carries a mark of this test's own (a waiter's, or the endless answer's words,
  // this test's path): its number is read once it may have ended, and a newcomer at it has no mark.
  const std::string wait = testing::waits_until_the_test_ends();
  const std::string words = (root() / "engine" / "left").string();
  struct Case {
    std::string name, script;
    std::string program, mark;  // what the process left runs, and what its command line carries
  };
  const Case cases[] = {
      {"a child holding the answer open",
       "if [ \"$1\" = -version ]; then " + wait + " & echo $! > \"$HERE/left\"; echo 'Version: 1.12.0'; exit 0; fi",
       "tail", testing::KillsAtExit::waiter_mark()},
      {"an endless answer", "if [ \"$1\" = -version ]; then echo $$ > \"$HERE/left\"; exec yes '" + words + "'; fi", "yes",
       words},
      {"a child left by the test",
       "if [ \"$1\" = -test ]; then " + wait + " 3>/dev/null 2>/dev/null & echo $! > \"$HERE/left\"; fi", "tail",
       testing::KillsAtExit::waiter_mark()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root() / "engine", ec);
    int code = over(c.script + "\nexec \"$REAL\" \"$@\"", [&](std::ostream& out) -> int {
      auto run = start({"run", "--state-dir", state().string(), "--status-interval", "10s"});
      Reaper reaper{run};
      if (!testing::eventually([&] { return connected(); })) {
        out << "never connected; last status " << status().dump() << "\n" << last_run_state();
        return 1;
      }
      const pid_t child = left("left");
      const auto held = testing::KillsAtExit::found(child, c.program, c.mark);
      if (child == 0 || !testing::eventually([&] { return !held.runs(); })) {
        out << "what the tool started (" << child << ") still runs\n";
        return 2;
      }
      if (!stops(run)) {
        out << "the run did not stop cleanly\n";
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(code, 0) << report();
  }
}

// A -test that floods its output is ended at the cap: nothing of it lands beside the credentials,
// and the start that could not check its engine file fails with a disconnected status that says why.
TEST_F(SorvanedOverABrokenEngine, AFloodingEngineTestIsEndedAtTheCap) {
  SKIP_WITHOUT_OWN_MOUNTS();
  int code = over("if [ \"$1\" = -test ]; then head -c 64000000 /dev/zero; sleep 600; fi\nexec \"$REAL\" \"$@\"",
                  [&](std::ostream& out) -> int {
                    auto run = start({"run", "--state-dir", state().string()});
                    Reaper reaper{run};
                    std::uintmax_t largest = 0;
                    std::optional<platform::ExitStatus> ended;
                    testing::eventually([&] {
                      // The run writes and renames files there meanwhile: a step of the walk that
                      // meets one gone ends this look, not the wait.
                      std::error_code ec;
                      for (fs::recursive_directory_iterator it(state(), ec), end; !ec && it != end; it.increment(ec)) {
                        // A file renamed away between the listing and the read answers no size
                        // (-1, read as 16 EiB), not a flood.
                        std::error_code size_ec;
                        if (!it->is_regular_file(size_ec)) continue;
                        const auto size = it->file_size(size_ec);
                        if (!size_ec) largest = std::max(largest, size);
                      }
                      auto done = run.try_wait();
                      if (done && *done) ended = **done;
                      return ended.has_value();
                    });
                    out << "largest file in the state folder: " << largest << " bytes\n";
                    if (!ended) out << "the run still runs\n" << last_run_state();
                    if (!ended || ended->exit_code() != 1) return 1;
                    if (largest > (4u << 20)) return 2;
                    json s = status();
                    out << "status " << s.dump() << "\n";
                    if (s.value("connected", true) || s.value("path", "") != "disconnected") return 3;
                    if (s.value("sanitized_error", "").find("-test said more than 4194304 bytes") == std::string::npos) return 4;
                    return 0;
                  });
  EXPECT_EQ(code, 0) << report();
}

// A console that greets and then says nothing more (leaving a child of its own holding its answer):
// the status query ends within its whole-run limit with a status that says so, the console and what
// it started are ended, and the node stops as it should.
TEST_F(SorvanedOverABrokenEngine, AConsoleThatGreetsThenGoesSilentHoldsNoStatusNorStop) {
  SKIP_WITHOUT_OWN_MOUNTS();
  int code = over("exec \"$REAL\" \"$@\"", [&](std::ostream& out) -> int {
    const fs::path console = root() / "engine" / "ssh";
    // Both wait only while the test runs: killed outright, it leaves neither behind.
    const std::string wait = testing::waits_until_the_test_ends();
    std::ofstream(console) << "#!/bin/sh\necho 'SSH-2.0-greeter'\nsetsid " << wait << " &\necho $! > '"
                           << (root() / "engine" / "console-child").string() << "'\necho $$ > '"
                           << (root() / "engine" / "console").string() << "'\nexec " << wait << "\n";
    ::chmod(console.c_str(), 0755);
    if (::mount(console.c_str(), "/usr/bin/ssh", nullptr, MS_BIND, nullptr) != 0) {
      out << "cannot put the console in place: " << std::strerror(errno) << "\n";
      return 80;
    }
    auto run = start({"run", "--state-dir", state().string(), "--status-interval", "10s"});
    Reaper reaper{run};
    if (!testing::eventually([&] {
          json s = status();
          return !s.is_discarded() && s.value("sanitized_error", "").find("did not finish") != std::string::npos;
        })) {
      out << "no status of the query that did not finish; last status " << status().dump() << "\n" << last_run_state();
      return 1;
    }
    const pid_t silent = left("console");
    const pid_t child = left("console-child");
    if (silent == 0 || child == 0) {
      out << "the console never ran\n";
      return 2;
    }
    // Whatever the run does, neither outlives the test.
    const auto ends_the_console = testing::KillsAtExit::found_waiter(silent);
    const auto ends_its_child = testing::KillsAtExit::found_waiter(child);
    if (!testing::eventually([&] { return !ends_the_console.runs() && !ends_its_child.runs(); })) {
      out << "the console (" << silent << ") or its child (" << child << ") still runs\n";
      return 3;
    }
    if (!stops(run)) {
      out << "the run did not stop cleanly\n";
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << report();
}

// The console's port, as the engine file names it ("listen: 127.0.0.1:N" under sshd).
std::optional<std::uint16_t> console_port_in(const fs::path& state) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(state, ec)) {
    if (entry.path().filename() != "engine.yml") continue;
    const std::string text = read(entry.path());
    const auto sshd = text.find("sshd:");
    const auto at = sshd == std::string::npos ? sshd : text.find("127.0.0.1:", sshd);
    if (at == std::string::npos) continue;
    const int port = std::atoi(text.c_str() + at + 10);
    if (port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// Another program of the account takes the engine's console port before the engine listens there
// (this engine never does): the daemon does not take that listener for the engine's console, and
// the start fails with a disconnected status, as for an engine that never came up.
TEST_F(SorvanedOverABrokenEngine, AListenerOnTheConsolePortOutsideTheEnginesJobIsNotTheEngine) {
  SKIP_WITHOUT_OWN_MOUNTS();
  int code = over("if [ \"$1\" = -config ]; then exec sleep 600; fi\nexec \"$REAL\" \"$@\"",
                  [&](std::ostream& out) -> int {
                    auto run = start({"run", "--state-dir", state().string()});
                    Reaper reaper{run};
                    std::optional<std::uint16_t> port;
                    if (!testing::eventually([&] { return (port = console_port_in(state())).has_value(); })) {
                      out << "no engine file names the console's port\n" << last_run_state();
                      return 1;
                    }
                    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(*port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    const int one = 1;
                    ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                    if (::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                        ::listen(taker, 16) != 0) {
                      out << "cannot take port " << *port << ": " << std::strerror(errno) << "\n";
                      return 80;
                    }
                    out << "took the console port " << *port << "\n";
                    std::optional<platform::ExitStatus> ended;
                    testing::eventually([&] {
                      auto done = run.try_wait();
                      if (done && *done) ended = **done;
                      return ended.has_value();
                    });
                    ::close(taker);
                    if (!ended) {
                      out << "the run still runs, its status " << status().dump() << "\n" << last_run_state();
                      return 2;
                    }
                    json s = status();
                    out << "ended " << ended->exit_code() << ", status " << s.dump() << "\n";
                    if (ended->exit_code() != 1 || s.value("connected", true)) return 3;
                    if (s.value("sanitized_error", "").find("the engine did not come up") == std::string::npos) return 4;
                    return 0;
                  });
  EXPECT_EQ(code, 0) << report();
}

// After a power cut of a connected run, a start whose engine exits at once says so in a
// disconnected status: neither it nor the host reads the last run's "connected" as live.
TEST_F(SorvanedOverABrokenEngine, AStartThatFailsLeavesADisconnectedStatus) {
  SKIP_WITHOUT_OWN_MOUNTS();
  {
    auto run = start({"run", "--state-dir", state().string()});
    Reaper reaper{run};
    ASSERT_TRUE(testing::eventually([&] { return connected(); })) << read(root() / "sorvaned.log") << last_run_state();
    // The power cut: nothing of the run writes again.
    ASSERT_TRUE(run.kill(SIGKILL));
    ASSERT_TRUE(run.wait_for(quelby::testing::eventually_limit));
  }
  ASSERT_TRUE(connected());
  auto host_view = clients::read_sorvane_status(status_file());
  ASSERT_TRUE(host_view) << host_view.error().message;
  EXPECT_FALSE(host_view->connected);
  EXPECT_EQ(host_view->detail_code, records::PrivateNetworkDetailCode::not_ready);

  int code = over("if [ \"$1\" = -config ]; then exit 1; fi\nexec \"$REAL\" \"$@\"", [&](std::ostream& out) -> int {
    for (int start_number = 1; start_number <= 3; ++start_number) {
      auto ran = sorvaned({"run", "--state-dir", state().string()});
      json s = status();
      out << "start " << start_number << ": " << ran.code << " " << s.dump() << "\n";
      if (ran.code != 1 || s.value("connected", true) ||
          s.value("sanitized_error", "").find("the engine did not come up") == std::string::npos) {
        return start_number;
      }
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << report();
}

}  // namespace
}  // namespace quelby::sorvaned

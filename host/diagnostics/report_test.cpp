#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/clients/daemon.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/diagnostics/delivery.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/diagnostics/setup_diagnostics.hpp"
#include "host/service/host_config.hpp"
#include "platform/error.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/tar_fixture.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;
const std::string ellipsis = "\xE2\x80\xA6";
constexpr std::string_view version_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void report_write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class ReportTest : public testing::MachineRootTest {
 protected:
  const testing::ScopedEnv user_{"USER", "tester"};
  const testing::ScopedEnv windows_user_{"USERNAME", std::nullopt};
  const testing::ScopedEnv host_name_{"HOSTNAME", std::nullopt};
  const testing::ScopedEnv computer_name_{"COMPUTERNAME", std::nullopt};
  void SetUp() override {
    MachineRootTest::SetUp();
    common::reset_setup_log_for_testing();
    reset_last_send_for_testing();
    // A machine without the system's version key.
    (void)platform::delete_key_tree(platform::RegistryHive::local_machine, version_key);
    work_ = root() / "work";
    fs::create_directories(work_ / "gpus");
    fs::create_directories(work_ / "home");
  }

  // Nothing installed, no pipe, no logs.
  DiagnosticsSources empty_sources() const {
    DiagnosticsSources sources;
    sources.ask_service_status = [](std::string_view) { return platform::OsResult<std::optional<common::ServiceStatusSnapshot>>(std::nullopt); };
    sources.host_daemon_pipe_present = [] { return platform::PipeServed::not_served; };
    sources.gpus.pci_devices = work_ / "gpus";
    sources.gpus.pci_names = {};
    sources.host_service_logs_dir = [] { return std::optional<fs::path>(); };
    sources.app_log_path = [] { return std::optional<fs::path>(); };
    sources.estimate_vm_capacity = [] { return CapacityFigures{}; };
    sources.configured_host_id = [] { return std::optional<std::string>(); };
    sources.user_home_dir = [this] { return std::optional<fs::path>(work_ / "home"); };
    sources.unix_now = [] { return std::uint64_t{1700000000}; };
    return sources;
  }

  fs::path work_;
};

TEST_F(ReportTest, NothingInstalledGivesTheFixedTexts) {
  const std::string report = build_setup_diagnostics(empty_sources(), "install_service", "timeout", "boom", "0.2.557", false);
  const std::string expected = "Quelby Host setup diagnostics\n"
                               "generated_at_unix: 1700000000\n"
                               "app: 0.2.557 (" + std::string(source_revision()) + ")\n"
                               "platform: windows-x86_64\n"
                               "step: install_service\n"
                               "reason: timeout\n"
                               "host_id: (not registered)\n"
                               "memory_bytes: 0\n"
                               "disk_free_bytes: 0\n"
                               "agent_computers_fit: 0\n"
                               "windows: (unreadable)\n"
                               "\n===== Error shown in setup =====\nboom\n"
                               "\n===== Send to Quelby =====\nsigned in to Quelby: no\nlast send: none since the app opened\n"
                               "\n===== Host service (Windows Service Control Manager, now) =====\n"
                               "QuelbyHostDaemon: not installed\nQuelbySorvane: not installed\nservice pipe: absent\n"
                               "if it doesn't answer: service_not_loaded\n"
                               "\n===== GPUs (DXGI) =====\n(none)\n"
                               "\n===== Setup log =====\n\n";
  EXPECT_EQ(report, expected);
  EXPECT_EQ(source_revision().size(), 7u);
}

// A service manager that could not be asked is no service missing: the report says so of each
// service, and the code for a host service that does not answer is not known.
TEST_F(ReportTest, AServiceManagerThatCannotBeAskedIsNoServiceNotInstalled) {
  DiagnosticsSources sources = empty_sources();
  sources.ask_service_status =
      [](std::string_view) -> platform::OsResult<std::optional<common::ServiceStatusSnapshot>> {
    return std::unexpected(platform::os_error_from_errno(EIO));
  };
  const std::string report = build_setup_diagnostics(sources, "install_service", "timeout", "boom", "0.2.557", false);
  const std::string unasked = "not known (the service manager could not be asked: " + platform::os_error_from_errno(EIO).text() + ")";
  EXPECT_NE(report.find("QuelbyHostDaemon: " + unasked + "\nQuelbySorvane: " + unasked + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("if it doesn't answer: service_unknown\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("not installed"), std::string::npos) << report;
}

TEST_F(ReportTest, SectionsComeInOrderWithinTheirBudgets) {
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  DiagnosticsSources sources = empty_sources();
  sources.host_daemon_pipe_present = [] { return clients::host_daemon_pipe_serving(); };
  sources.ask_service_status =
      [](std::string_view service) -> platform::OsResult<std::optional<common::ServiceStatusSnapshot>> {
    if (service != host_service_name) return std::nullopt;
    common::ServiceStatusSnapshot running;
    running.state = "running";
    running.has_process_id = true;
    running.process_id = 4242;
    return running;
  };
  const fs::path logs = work_ / "logs";
  fs::create_directories(logs);
  report_write_file(logs / "host-service.log", "started\n");                                 // below its limit
  report_write_file(logs / "host-daemon.log", std::string(24576 - 17, 'd') + "password=hunter22"); // at its limit
  report_write_file(logs / "host-daemon.log.1", "turned over at a line's end\n");  // the daemon's own turnover
  report_write_file(logs / "host-daemon.stderr.log", std::string(200000, 'e') + "\nlast line\n");  // far above
  fs::create_directories(logs / "clear-private-network.log");                          // unreadable
  const fs::path app_log = work_ / "app.log";
  report_write_file(app_log, "app says token=abcdefghij in " + (work_ / "home" / "x").string() + "\n");
  sources.host_service_logs_dir = [logs] { return std::optional<fs::path>(logs); };
  sources.app_log_path = [app_log] { return std::optional<fs::path>(app_log); };
  sources.configured_host_id = [] { return std::optional<std::string>("host_123"); };
  sources.estimate_vm_capacity = [] { return CapacityFigures{17179869184, 500000000000, 3}; };
  for (int i = 0; i <= 400; ++i) common::push_setup_log_line("install", "line " + std::to_string(i) + std::string(100, '.'));
  record_last_send("send_failed", 0);

  const std::string report = build_setup_diagnostics(sources, "install_service", "timeout", std::string(9000, 'x'), "1.2.3", true);
  ASSERT_LE(report.size(), report_limit_bytes + 3);

  const std::vector<std::string> titles = {
      "Error shown in setup", "Send to Quelby", "Host service (Windows Service Control Manager, now)", "GPUs (DXGI)",
      "Setup log", "Host service log host-service.log", "Host service log host-daemon.log",
      "Host service log host-daemon.stderr.log", "Host service log install-service.log",
      "Host service log clear-private-network.log", "Host app log"};
  std::vector<std::size_t> starts;
  for (const auto& title : titles) {
    std::size_t at = report.find("\n\n===== " + title + " =====\n");
    ASSERT_NE(at, std::string::npos) << title;
    if (!starts.empty()) {
      EXPECT_GT(at, starts.back()) << title;
    }
    starts.push_back(at);
  }
  starts.push_back(report.size() - 1);
  auto content = [&](std::size_t i) {
    std::size_t begin = report.find('\n', starts[i] + 2) + 1;
    return report.substr(begin, starts[i + 1] - begin);
  };
  const std::vector<std::size_t> budgets = {8192, 200, 400, 200, 32768, 12288, 24576, 16384, 200, 200, 8192};
  for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_LE(content(i).size(), budgets[i] + 3) << titles[i];

  EXPECT_NE(report.find("host_id: host_123\nmemory_bytes: 17179869184\ndisk_free_bytes: 500000000000\n"
                        "agent_computers_fit: 3\n"),
            std::string::npos);
  EXPECT_TRUE(content(0).starts_with(ellipsis));
  EXPECT_EQ(content(1), "signed in to Quelby: yes\nlast send: failed with send_failed (HTTP status 0, 0 = no answer) at unix " +
                            std::to_string(last_send()->time));
  EXPECT_EQ(content(2), "QuelbyHostDaemon: running (pid 4242)\nQuelbySorvane: not installed\nservice pipe: present\n"
                        "if it doesn't answer: service_unresponsive");
  EXPECT_TRUE(content(4).starts_with(ellipsis));
  EXPECT_TRUE(content(4).ends_with("[install] line 400" + std::string(100, '.')));
  EXPECT_EQ(content(4).find("line 0."), std::string::npos);
  EXPECT_EQ(content(5), "started\n");
  EXPECT_TRUE(content(6).ends_with("password=[redacted]"));  // the final pass redacts what fitted whole
  EXPECT_TRUE(content(7).starts_with(ellipsis));
  EXPECT_TRUE(content(7).ends_with("last line\n"));
  EXPECT_EQ(content(8), "(not present)");
  EXPECT_EQ(content(9), "(unreadable: permission denied)");
  EXPECT_EQ(content(10), "app says token=[redacted] in ~/x\n");
}

std::string json_with_host_id(const std::string& id) { return R"({"host_id":")" + id + R"("})"; }

// The report names the host id the status page shows: the host daemon's from enrolment on, the
// account's host configuration's only where the daemon has none or cannot be asked.
TEST_F(ReportTest, HostIdIsTheOneTheHostDaemonReports) {
  const fs::path config = service::host_daemon_config_path();
  fs::create_directories(config.parent_path());
  struct Case {
    const char* name;
    bool daemon;
    std::string answer;
    bool configured;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"daemon's id", true, testing::http_answer(200, R"({"host_id":"host_enrolled"})"), true, "host_enrolled"},
      {"daemon's id, nothing configured", true, testing::http_answer(200, R"({"host_id":"host_enrolled"})"), false,
       "host_enrolled"},
      {"daemon has none", true, testing::http_answer(200, R"({"host_id":""})"), true, "host_configured"},
      {"daemon's id forges a line", true, testing::http_answer(200, R"({"host_id":"host_a\nsigned in to Quelby: no"})"),
       true, "host_configured"},
      {"daemon's id too long", true, testing::http_answer(200, json_with_host_id(std::string(129, 'a'))), true,
       "host_configured"},
      {"daemon's id at its limit", true, testing::http_answer(200, json_with_host_id(std::string(128, 'a'))), true,
       std::string(128, 'a')},
      {"daemon answers not an object", true, testing::http_answer(200, "[1]"), true, "host_configured"},
      {"daemon fails", true, testing::http_answer(500, "{}", "Internal Server Error"), true, "host_configured"},
      {"no daemon", false, "", true, "host_configured"},
      {"neither", false, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    if (c.configured) report_write_file(config, R"({"host_id":"host_configured"})");
    std::unique_ptr<testing::PipeDaemon> daemon;
    if (c.daemon) {
      auto started = testing::PipeDaemon::start();
      ASSERT_TRUE(started) << started.error();
      daemon = std::move(*started);
      daemon->set_answer(c.answer);
    }
    EXPECT_EQ(default_diagnostics_sources().configured_host_id(), c.expected);
  }
}

// Without the daemon, the host id comes from the account's own configuration alone: one every
// account may write, or one another account owns, names no host in the report.
TEST_F(ReportTest, AHostIdOfAConfigurationOfAnotherOwnerOrOpenToAllIsNotReported) {
  const fs::path config = service::host_daemon_config_path();
  fs::create_directories(config.parent_path());
  report_write_file(config, R"({"host_id":"host_planted"})");
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {{"the account's own", ::geteuid(), 0600, "host_planted"},
                             {"open to every account", ::geteuid(), 0666, std::nullopt}};
  if (::geteuid() == 0) cases.push_back({"another account's", 65534, 0600, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(config.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
    EXPECT_EQ(default_diagnostics_sources().configured_host_id(), c.expected);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root to make it";
}

TEST_F(ReportTest, LogFolderMissingStillShowsTheAppLog) {
  DiagnosticsSources sources = empty_sources();
  const fs::path app_log = work_ / "app.log";
  report_write_file(app_log, "hello\n");
  sources.app_log_path = [app_log] { return std::optional<fs::path>(app_log); };
  const std::string report = build_setup_diagnostics(sources, "a", "b", "", "1", false);
  EXPECT_EQ(report.find("Host service log"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n===== Host app log =====\nhello\n\n"));
}

TEST_F(ReportTest, UnresolvedHostPathsLeaveOutTheServiceLogs) {
  const fs::path app_log = work_ / "app.log";
  report_write_file(app_log, "app line\n");
  DiagnosticsSources sources = empty_sources();
  sources.host_service_logs_dir = default_diagnostics_sources().host_service_logs_dir;
  sources.app_log_path = [app_log] { return std::optional<fs::path>(app_log); };

  // A machine whose folders resolve: the service's own log folder.
  for (const char* folder : {"ProgramData", "Program Files", "Windows"}) fs::create_directories(root() / folder);
  EXPECT_EQ(sources.host_service_logs_dir(), root() / "ProgramData" / "Quelby" / "Host" / "logs");
  std::string report = build_setup_diagnostics(sources, "a", "b", "", "1", false);
  EXPECT_NE(report.find("===== Host service log host-service.log =====\n(not present)"), std::string::npos) << report;

  // The Windows folder cannot be resolved: none of the five sections, the app log still.
  fs::remove_all(root() / "Windows");
  EXPECT_EQ(sources.host_service_logs_dir(), std::nullopt);
  report = build_setup_diagnostics(sources, "a", "b", "", "1", false);
  EXPECT_EQ(report.find("Host service log"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\n===== Host app log =====\napp line\n\n")) << report;
}

TEST_F(ReportTest, OversizedReportKeepsItsEnd) {
  DiagnosticsSources sources = empty_sources();
  const fs::path logs = work_ / "logs";
  fs::create_directories(logs);
  sources.host_service_logs_dir = [logs] { return std::optional<fs::path>(logs); };
  // Every section at its budget, full of a computer name that redaction makes longer than
  // itself, grows the whole past the report's limit.
  host_name_.set("abc");
  std::string names;
  std::string flat;
  while (flat.size() < 40000) flat += "abc ";
  // The logs in lines: a tail is kept from a line's start.
  while (names.size() < 40000) names += names.size() % 64 == 60 ? "abc\n" : "abc ";
  for (const char* name : {"host-service.log", "host-daemon.log", "host-daemon.stderr.log", "install-service.log",
                           "clear-private-network.log"})
    report_write_file(logs / name, names);
  for (int i = 0; i < 400; ++i) common::push_setup_log_line("s", flat.substr(0, 1996));
  const std::string report = build_setup_diagnostics(sources, "a", "b", flat.substr(0, 8192), "1", false);
  EXPECT_TRUE(report.starts_with(ellipsis));
  EXPECT_LE(report.size(), report_limit_bytes + 3);
  EXPECT_EQ(report.find("Quelby Host setup diagnostics"), std::string::npos);
}

TEST_F(ReportTest, WindowsVersionText) {
  EXPECT_EQ(windows_version_text(), "(unreadable)");
  // A key that exists but holds nothing.
  ASSERT_TRUE(platform::create_key(platform::RegistryHive::local_machine, version_key));
  EXPECT_EQ(windows_version_text(), "(build )");
  struct VersionCase {
    std::string build, display;
    std::optional<std::uint32_t> ubr;
    std::string expected;
  };
  const std::vector<VersionCase> cases = {
      {"22631", "23H2", 4169, "Windows 11 Enterprise 23H2 (build 22631.4169)"},
      {"22000", "21H2", std::nullopt, "Windows 11 Enterprise 21H2 (build 22000)"},
      {"19045", "22H2", 100, "Windows 10 Enterprise 22H2 (build 19045.100)"},
      {"+22621x", "22H2", std::nullopt, "Windows 10 Enterprise 22H2 (build +22621x)"},
      {"", "", std::nullopt, "Windows 10 Enterprise (build )"},
      {"99999999999", "", std::nullopt, "Windows 10 Enterprise (build 99999999999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    auto key = platform::create_key(platform::RegistryHive::local_machine, version_key);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string("ProductName", "Windows 10 Enterprise"));
    (void)key->delete_value("CurrentBuild");
    (void)key->delete_value("DisplayVersion");
    (void)key->delete_value("UBR");
    if (!c.build.empty()) {
      ASSERT_TRUE(key->set_string("CurrentBuild", c.build));
    }
    if (!c.display.empty()) {
      ASSERT_TRUE(key->set_string("DisplayVersion", c.display));
    }
    if (c.ubr) {
      ASSERT_TRUE(key->set_dword("UBR", *c.ubr));
    }
    EXPECT_EQ(windows_version_text(), c.expected);
  }
}

TEST_F(ReportTest, LabelsAndPreview) {
  const std::vector<std::pair<std::string, bool>> labels = {
      {std::string(40, 'a'), true}, {std::string(41, 'a'), false}, {"", false}, {"1abc", false}, {"_abc", false},
      {"abC", false}, {"ab-c", false}, {"a1_b", true}, {"install_service", true}};
  for (const auto& [label, valid] : labels) EXPECT_EQ(is_diagnostics_label(label), valid) << label;

  DiagnosticsContext context;
  context.sources = empty_sources();
  context.coordinator_base = "http://127.0.0.1:9";
  context.app_version = "1.0.0";
  EXPECT_EQ(setup_diagnostics_preview(context, "Bad", "ok", "").error(), "invalid diagnostics label");
  EXPECT_EQ(setup_diagnostics_preview(context, "ok", "", "").error(), "invalid diagnostics label");
  auto report = setup_diagnostics_preview(context, "ok", "fine", "x");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("app: 1.0.0 ("), std::string::npos);
  EXPECT_NE(report->find("signed in to Quelby: no"), std::string::npos);
}

TEST_F(ReportTest, FileTails) {
  const fs::path file = work_ / "tail.log";
  constexpr std::size_t limit = 100;
  struct TailCase {
    std::string name, content, expected;
    // The copy its writer turned the log over to, by name; none for "".
    std::string copy_name = "tail.log.1", copy = "the line before\n";
  };
  const std::string body(limit, 'a');
  const std::string secret_body = std::string(limit - 17, 'a') + "password=hunter22";
  const std::vector<TailCase> cases = {
      {"empty", "", ""},
      {"exactly the limit keeps its secrets", secret_body, secret_body},
      {"one byte over", "\n" + body, ellipsis + body},
      {"cut inside a character", "\xC3\xA9\n" + std::string(limit - 2, 'c'), ellipsis + std::string(limit - 2, 'c')},
      // The kept end starts where a line does: the partial line at the cut goes.
      {"a partial first line goes", "abc\n" + std::string(limit - 3, 'd') + "\nlast", ellipsis + "last"},
      {"one line keeps its end without the run the cut split", body + " b", ellipsis + " b"},
      // Another program's writer turned the log over inside a line: its first line is read joined
      // to the copy's last one, and only the log's own part is kept.
      {"a first line is joined to the copy's last line", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log.1",
       "earlier\ncalling with password=hunt"},
      {"joined under a dated copy's name", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log-20261230",
       "password=hunt"},
      {"joined under a copy named before the extension", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n",
       "tail.2026-12-30.log", "password=hunt"},
      {"joined under an .old copy, the limit still bounds it", "er22 (401)\n" + body + "\nlast\n", ellipsis + "last\n",
       "tail.log.old", "password=hunt"},
      {"a copy with nothing after its last line end joins nothing", "er22 (401)\nnext\n", "er22 (401)\nnext\n",
       "tail.log.1", "password=hunter22\n"},
      // No copy to read: whether the file starts its writer's output cannot be known, so a first
      // line that does not begin as a log's line does goes.
      {"no copy: a first line without a log line's start goes", "er22 (401)\nnext\n", ellipsis + "next\n", "", ""},
      {"no copy: a first line with a time is kept", "2026-12-30T07:00:00Z start\nnext\n",
       "2026-12-30T07:00:00Z start\nnext\n", "", ""},
      {"no copy: a first line with a step is kept", "[install_service] start\nnext\n", "[install_service] start\nnext\n",
       "", ""},
      {"no copy: one line keeps its end without its first run", "er22 (401)", ellipsis + " (401)", "", ""},
      {"no copy: a first line of Go's log package is kept", "2026/12/30 07:13:38 daemon 2.4.1 starting\nnext\n", "2026/12/30 07:13:38 daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a first line of logfmt is kept", "time=2026-12-30T07:13:38Z level=info msg=\"daemon 2.4.1 starting\"\nnext\n", "time=2026-12-30T07:13:38Z level=info msg=\"daemon 2.4.1 starting\"\nnext\n", "", ""},
      {"no copy: a first line of a JSON line is kept", "{\"time\":\"2026-12-30T07:13:38Z\",\"level\":\"info\",\"msg\":\"daemon 2.4.1 starting\"}\nnext\n", "{\"time\":\"2026-12-30T07:13:38Z\",\"level\":\"info\",\"msg\":\"daemon 2.4.1 starting\"}\nnext\n", "", ""},
      {"no copy: a first line of a bracketed time is kept", "[2026-12-30 07:13:38] daemon 2.4.1 starting\nnext\n", "[2026-12-30 07:13:38] daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a first line of a level and a bracketed time is kept", "[2026-12-30T07:13:38Z INFO  k2k] daemon 2.4.1 starting\nnext\n", "[2026-12-30T07:13:38Z INFO  k2k] daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a first line of glog is kept", "I1230 07:13:38.123456    42 main.go:42] daemon 2.4.1 starting\nnext\n", "I1230 07:13:38.123456    42 main.go:42] daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a first line of a syslog time is kept", "Dec 30 07:13:38 daemon 2.4.1 starting\nnext\n", "Dec 30 07:13:38 daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a first line of a byte order mark is kept", "\xEF\xBB\xBF" "2026-12-30 07:13:38,123 INFO daemon 2.4.1 starting\nnext\n", "\xEF\xBB\xBF" "2026-12-30 07:13:38,123 INFO daemon 2.4.1 starting\nnext\n", "", ""},

      // With no copy, a first line that starts with a level or with what a program prints first
      // when it fails is kept; one that only holds such a word later, or a level's word run on
      // into other characters, may be a value's last characters and goes.
      {"no copy: a Go panic's first line is kept", "panic: runtime error: invalid memory address\nnext\n", "panic: runtime error: invalid memory address\nnext\n", "", ""},
      {"no copy: a level first is kept", "ERROR failed to open the store\nnext\n", "ERROR failed to open the store\nnext\n", "", ""},
      {"no copy: logrus's level is kept", "WARN[0000] no config file found\nnext\n", "WARN[0000] no config file found\nnext\n", "", ""},
      {"no copy: a level and a colon is kept", "INFO: daemon 2.4.1 starting\nnext\n", "INFO: daemon 2.4.1 starting\nnext\n", "", ""},
      {"no copy: a bracketed level is kept", "[ERROR] the port is taken\nnext\n", "[ERROR] the port is taken\nnext\n", "", ""},
      {"no copy: a goroutine's banner is kept", "goroutine 1 [running]:\nmain.main()\n", "goroutine 1 [running]:\nmain.main()\n", "", ""},
      {"no copy: Go's fatal error is kept", "fatal error: all goroutines are asleep - deadlock!\nnext\n", "fatal error: all goroutines are asleep - deadlock!\nnext\n", "", ""},
      {"no copy: logfmt's level first is kept", "level=warn msg=\"slow disk\"\nnext\n", "level=warn msg=\"slow disk\"\nnext\n", "", ""},
      {"no copy: a Python trace is kept", "Traceback (most recent call last):\nnext\n", "Traceback (most recent call last):\nnext\n", "", ""},
      {"no copy: a Rust panic is kept", "thread 'main' panicked at src/main.rs:4:5:\nnext\n", "thread 'main' panicked at src/main.rs:4:5:\nnext\n", "", ""},
      {"no copy: a level after a value's end goes", "k9Vw2 ERROR (401)\nnext\n", ellipsis + "next\n", "", ""},
      {"no copy: a level's word run on goes", "WARNx7Kq (401)\nnext\n", ellipsis + "next\n", "", ""},
      {"no copy: a level's end goes", "RROR (401)\nnext\n", ellipsis + "next\n", "", ""},
      {"no copy: a goroutine without its number goes", "goroutine x [running]:\nnext\n", ellipsis + "next\n", "", ""},
      {"no copy: a thread that did not panic goes", "thread 'Vw2 (401)\nnext\n", ellipsis + "next\n", "", ""},

      {"an empty copy tells nothing", "er22 (401)\nnext\n", ellipsis + "next\n", "tail.log.1", ""},
      {"a compressed copy that does not decompress tells nothing", "er22 (401)\nnext\n", ellipsis + "next\n", "tail.log.1.gz", "password=hunt"},
      {"a compressed copy cut short tells nothing", "er22 (401)\nnext\n", ellipsis + "next\n", "tail.log.1.gz",
       testing::gzip_bytes("earlier\ncalling with password=hunt").substr(0, 20)},
      // More copies' names as writers and tools leave them, and a copy compressed after its
      // turnover (read through its compression).
      {"joined under a gzip copy", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log.1.gz",
       testing::gzip_bytes("earlier\ncalling with password=hunt")},
      {"a gzip copy ending at a line end joins nothing", "er22 (401)\nnext\n", "er22 (401)\nnext\n", "tail.log.1.gz",
       testing::gzip_bytes("password=hunter22\n")},
      {"joined under a dated gzip copy", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log-20261230.gz",
       testing::gzip_bytes("password=hunt")},
      {"joined under a gzip copy named before the extension", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n",
       "tail.1.log.gz", testing::gzip_bytes("password=hunt")},
      {"joined under a date with no separator", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail20261230.log",
       "password=hunt"},
      {"joined under a date with no separator after the name", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n",
       "tail.log20261230", "password=hunt"},
      {"joined under a numbered copy", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log_001", "password=hunt"},
      {"joined under a numbered copy before the extension", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n",
       "tail_001.log", "password=hunt"},
      {"joined under a later number", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log.2", "password=hunt"},
      {"joined under a dashed number", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail-3.log", "password=hunt"},
      {"joined under a backup's tilde", "er22 (401)\nnext\n", "[redacted] (401)\nnext\n", "tail.log~", "password=hunt"},
      {"another log's name is no copy", "er22 (401)\nnext\n", ellipsis + "next\n", "tail.logger", "password=hunt"},
      {"a word after the name is no copy", "er22 (401)\nnext\n", ellipsis + "next\n", "tail.log.extra", "password=hunt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(work_))
      if (entry.path().filename().string().starts_with("tail")) fs::remove(entry.path());
    report_write_file(file, c.content);
    if (!c.copy_name.empty()) report_write_file(work_ / c.copy_name, c.copy);
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), c.expected);
  }
  {
    // Of two copies the one that ends inside a line is the one the first line may continue,
    // whichever is newer: a newer name is not always the turnover's copy.
    report_write_file(file, "er22 (401)\nnext\n");
    report_write_file(work_ / "tail.log.1", "password=hunt");
    report_write_file(work_ / "tail.log-20260101", "the older copy\n");
    fs::last_write_time(work_ / "tail.log-20260101", fs::last_write_time(work_ / "tail.log.1") - std::chrono::hours(24));
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), "[redacted] (401)\nnext\n");
    fs::last_write_time(work_ / "tail.log-20260101", fs::last_write_time(work_ / "tail.log.1") + std::chrono::hours(24));
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), "[redacted] (401)\nnext\n");
    // Two copies ending inside a line differently: which one the log continues cannot be told.
    report_write_file(work_ / "tail.log-20260101", "another line's start");
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "next\n");
    // A copy that cannot be read (a link, another account's file) tells nothing either.
    fs::remove(work_ / "tail.log-20260101");
    fs::create_symlink(work_ / "tail.log.1", work_ / "tail.log.bak");
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "next\n");
    fs::remove(work_ / "tail.log.bak");
    // A compressed copy standing for more than a log's reading is worth is not read to its end.
    fs::remove(work_ / "tail.log.1");
    report_write_file(work_ / "tail.log.1.gz", testing::gzip_bytes(std::string((std::size_t{128} << 20) + 1, '\n') + "password=hunt"));
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "next\n");
    report_write_file(work_ / "tail.log.1.gz", testing::gzip_bytes(std::string(std::size_t{1} << 20, '\n') + "password=hunt"));
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), "[redacted] (401)\nnext\n");
    fs::remove(work_ / "tail.log.1.gz");
    report_write_file(work_ / "tail.log.1", "password=hunt");
    // A folder holding more copies' names than a writer keeps is not opened name by name.
    for (int i = 0; i < 70; ++i) report_write_file(work_ / ("tail.log-202601" + std::to_string(1000 + i)), "x\n");
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "next\n");
    for (int i = 0; i < 70; ++i) fs::remove(work_ / ("tail.log-202601" + std::to_string(1000 + i)));
  }
  {
    // No copy, and the first line starts with a level or a banner that is a held value's end (a
    // password with blanks, a token with a colon): the value's last characters are not kept as a
    // log's line.
    for (const auto& entry : fs::directory_iterator(work_))
      if (entry.path().filename().string().starts_with("tail")) fs::remove(entry.path());
    const std::pair<std::string, std::string> rows[] = {{"Tr0ub4dor&3 WARN q7Zx", "WARN q7Zx (401)\nnext\n"},
                                                        {"k9Vw2Q7xTzLmERROR", "ERROR (401)\nnext\n"},
                                                        {"svc-Lm9Zq:error: x7", "error: x7 (401)\nnext\n"},
                                                        {"Kq7Vw2Lm panic: Zx", "panic: Zx (401)\nnext\n"}};
    for (const auto& [value, content] : rows) {
      SCOPED_TRACE(value);
      report_write_file(file, content);
      const std::string shown = report_file_tail(file, limit, ::getuid(), held_secret_texts({value}));
      EXPECT_EQ(shown, ellipsis + "next\n");
    }
    // The same first lines with no held value ending so are kept.
    report_write_file(file, "WARN q7Zx (401)\nnext\n");
    EXPECT_EQ(report_file_tail(file, limit, ::getuid(), held_secret_texts({"Tr0ub4dor&3 WARN q7Zy"})), "WARN q7Zx (401)\nnext\n");
    // A copy of several gzip members (as `cat a.gz b.gz` leaves it) is read to its last member's end.
    report_write_file(file, "er22 (401)\nnext\n");
    report_write_file(work_ / "tail.log.1.gz", testing::gzip_bytes("earlier\n") + testing::gzip_bytes("calling with password=hunt"));
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), "[redacted] (401)\nnext\n");
    // A FIFO under a compressed copy's name is not waited on.
    fs::remove(work_ / "tail.log.1.gz");
    ASSERT_EQ(::mkfifo((work_ / "tail.log.1.gz").c_str(), 0600), 0);
    EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "next\n");
    fs::remove(work_ / "tail.log.1.gz");
    // Another account's copy, compressed or not, is not read: its last line could be anyone's.
    if (::geteuid() == 0) {
      for (const char* name : {"tail.log.1.gz", "tail.log.1"}) {
        SCOPED_TRACE(name);
        const std::string copy = std::string(name).ends_with(".gz") ? testing::gzip_bytes("calling with password=hunt") : "calling with password=hunt";
        report_write_file(work_ / name, copy);
        ASSERT_EQ(::chown((work_ / name).c_str(), 65534, 65534), 0);
        EXPECT_EQ(report_file_tail(file, limit, 0), ellipsis + "next\n");
        fs::remove(work_ / name);
      }
    }
  }
  // Long enough to be cut at the front: always "…", even when redaction shortens the rest.
  report_write_file(file, std::string(limit + file_tail_extra_bytes - 30, 'z') + " password=abcdefghijklmnopqrst");
  EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + " password=[redacted]");
  // A secret that starts in the context part is still recognised at the cut.
  std::string straddling = std::string(file_tail_context_bytes - 5, 'k') + "password=";
  straddling += std::string(limit + file_tail_extra_bytes - straddling.size(), 'S');
  report_write_file(file, straddling);
  EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "[redacted]");
  // A key whose begin marker lies before the part read: its body is still no part of the tail.
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  while (key.size() < limit + file_tail_extra_bytes + 100) key += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7+/=\n";
  report_write_file(file, key + "-----END RSA PRIVATE KEY-----\nafter");
  EXPECT_EQ(report_file_tail(file, limit, ::getuid()), ellipsis + "[redacted]\nafter");

  EXPECT_EQ(report_file_tail(work_ / "missing.log", limit, ::getuid()), "(not present)");
  EXPECT_EQ(report_file_tail(work_, limit, ::getuid()), "(unreadable: permission denied)");
}

TEST_F(ReportTest, HostNames) {
  const platform::OsResult<std::string> no_system_name = std::unexpected(platform::OsError{5, "denied"});
  EXPECT_TRUE(report_host_names(no_system_name).empty());
  computer_name_.set("  WORKSTATION-7  ");
  EXPECT_EQ(report_host_names(no_system_name), std::vector<std::string>{"WORKSTATION-7"});
  host_name_.set(" ");
  EXPECT_EQ(report_host_names(no_system_name), (std::vector<std::string>{"", "WORKSTATION-7"}));
  host_name_.set("\xFF");
  EXPECT_EQ(report_host_names(no_system_name), std::vector<std::string>{"WORKSTATION-7"});
  // The machine's own name comes after the variables, with its short form when dotted.
  EXPECT_EQ(report_host_names(std::string("lab-pc.example.org")),
            (std::vector<std::string>{"WORKSTATION-7", "lab-pc.example.org", "lab-pc"}));
  EXPECT_EQ(report_host_names(std::string(" \xFF")), std::vector<std::string>{"WORKSTATION-7"});
}

TEST_F(ReportTest, MachineNameIsAmongTheNamesWithoutTheVariables) {
  auto system_name = platform::host_name_from_system();
  ASSERT_TRUE(system_name);
  const std::vector<std::string> names = report_host_names();
  EXPECT_NE(std::find(names.begin(), names.end(), *system_name), names.end());
}

TEST_F(ReportTest, MachineNameIsRedactedWithoutTheVariables) {
  // A desktop session that exports neither variable still has its computer's name removed.
  auto system_name = platform::host_name_from_system();
  ASSERT_TRUE(system_name);
  const std::vector<std::string> redactable = candidate_computer_names({*system_name});
  if (redactable.empty()) GTEST_SKIP() << "the machine's name is one the redaction keeps: " << *system_name;
  const std::string out = redact_diagnostics("log from " + *system_name + " ends", "", "", report_host_names());
  EXPECT_EQ(out.find(*system_name), std::string::npos) << out;
}

TEST_F(ReportTest, SectionFraming) {
  std::string report = "title\n";
  push_report_section(report, "T", "a\xFF" "b");
  EXPECT_EQ(report, "title\n\n===== T =====\na\xEF\xBF\xBD" "b\n");
}

}  // namespace
}  // namespace quelby::diagnostics

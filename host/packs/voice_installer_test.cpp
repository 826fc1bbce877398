#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "host/records/private_files.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/http_server.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"

namespace quelby::packs {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quelby::testing::HttpServer;
using quelby::testing::ScriptedResponse;

// Virtual time whose every sleep first lets the simulated supervisor take one pass, so the waits of
// the installer and the removal see the voice thread follow the files at once.
class SupervisedClock final : public platform::Clock {
 public:
  SteadyTime now_steady() const override { return inner.now_steady(); }
  SystemTime now_system() const override { return inner.now_system(); }
  std::function<void()> on_sleep;
  platform::ManualClock inner;

 protected:
  bool do_sleep_for(Duration duration, std::stop_token) override {
    if (duration > Duration::zero()) inner.advance(duration);
    if (on_sleep) on_sleep();
    return true;
  }
};

struct VoiceArchive {
  std::string bytes, sha256, signature;
};

constexpr char kRollbackUnfinished[] = "Putting the previous voice installation back failed: ";

class VoiceInstallTest : public VoiceCellTest {
 protected:
  // The kill walks' installs ask the fake coordinator and host daemon the fixture starts before the body;
  // they pause for each fork and serve the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  void SetUp() override {
    VoiceCellTest::SetUp();
    stand_in_ = slurp(QUELBY_VOICE_STAND_IN);
    archive_ = make_archive(bundle_content(stand_in_));
    serve_catalog(archive_, std::string(kVoiceRelease));
    coordinator_.set_handler("GET", "/me", [this](const quelby::testing::RecordedHttpRequest&) {
      return ScriptedResponse::json(200, me_.dump());
    });
    coordinator_.set_handler("GET", "/me/cell-hosting/eligibility", [this](const quelby::testing::RecordedHttpRequest&) {
      return ScriptedResponse::json(200, eligibility_.dump());
    });
    auto daemon = quelby::testing::PipeDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    daemon_->set_handler([this](const quelby::testing::RecordedRequest& r) {
      return r.path == "/info" ? quelby::testing::http_answer(200, info_.dump()) : quelby::testing::http_answer(404);
    });

    auto& s = voice_services();
    s.service_url = [this] { return coordinator_.base_url(); };
    s.session_token = [this](std::string_view) { return token_; };
    s.download = [this](std::string_view base, const std::string& token, const fs::path& folder,
                        const ProgressCallback& progress) -> std::expected<DownloadedPack, std::string> {
      return download_pack_telling_local_failures(download_base_.empty() ? base : download_base_, token, voice_pack,
                                                  std::nullopt, folder, tool_.public_key_line(), progress);
    };
    // No supervisor task runs here; the restart below stands for the supervisor's side.
    s.refresh_supervisor = []() -> std::expected<void, std::string> { return {}; };
    s.restart_supervisor = [this]() -> std::expected<void, std::string> {
      ++restarts_;
      if (failing_restarts_ > 0) {
        --failing_restarts_;
        return std::unexpected("Vizavuru Dizo supervisor is not reachable: gone");
      }
      supervisor_pass();
      return {};
    };
    real_extract_ = s.extract_archive;
    s.extract_archive = [this](const fs::path& a, const fs::path& d) {
      ++extractions_;
      return real_extract_(a, d);
    };
    clock_.on_sleep = [this] {
      if (supervising_) supervisor_pass();
    };
    s.clock = &clock_;

    VoiceHostHooks hooks;
    hooks.supervisor_status = [this] {
      records::CellSupervisorStatus status;
      status.ready = true;
      status.cell_id = config_.cell_id;
      status.generation = config_.generation;
      return std::optional(status);
    };
    hooks.cell_runtime_dir = cell_runtime_dir_in_use;
    hooks.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "SystemRoot") return "C:\\Windows";
      const char* value = std::getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    hooks.probe = [this](std::uint16_t, std::string_view, std::string_view, std::string_view model,
                         const platform::Job*) {
      return model != unready_model_;
    };
    loop_ = std::make_unique<VoiceRuntimeLoop>(loop_clock_, hooks);
  }
  void TearDown() override {
    // The servers' handlers read the members below: they stop before any of them goes.
    coordinator_.stop();
    loop_.reset();
    daemon_.reset();
    VoiceCellTest::TearDown();
  }

  VoiceArchive make_archive(BundleContent bundle) {
    VoiceArchive a;
    // The stand-in stays silent in these tests: the voice ports are not theirs.
    a.bytes = bundle_archive_bytes(bundle, {{"stand-in-mode", "silent"}});
    a.sha256 = sha256_of(a.bytes);
    a.signature = tool_.sign(a.bytes);
    return a;
  }
  // The signed update voice-2026.09.1 whose new speech model never becomes ready.
  VoiceArchive unready_update() {
    BundleContent second = bundle_content(stand_in_, "voice-2026.09.1");
    second.manifest["services"]["asr"]["model_alias"] = "parakeet-next";
    unready_model_ = "parakeet-next";
    return make_archive(second);
  }
  // An update (served already) that never becomes ready, on a disk full from its rollback's first
  // write on: the rollback is left unfinished, and its record stays for the next start.
  void leave_rollback_unfinished() {
    {
      quelby::testing::FileFaultScope scope({.nth = 1, .text = voice_config_path(config_).string(), .sticky = true});
      auto result = install();
      ASSERT_FALSE(result);
      ASSERT_THAT(result.error(), HasSubstr(kRollbackUnfinished));
    }
    ASSERT_TRUE(fs::exists(voice_folder() / "rollback.json"));
  }
  static std::string archive_path() { return "/app-updates/k2k-host-runtime-voice-windows/download/windows-x86_64"; }
  json catalog_for(const std::string& base, const VoiceArchive& a, const std::string& release) {
    json package = {{"release", release}, {"archive_sha256", a.sha256}, {"archive_bytes", a.bytes.size()}};
    json entry = {{"url", base + archive_path() + "?t=1"},
                  {"signature", a.signature},
                  {"archive_sha256", a.sha256},
                  {"archive_bytes", a.bytes.size()},
                  {"package", package}};
    return {{"version", release}, {"platforms", {{"windows-x86_64", entry}}}};
  }
  void serve_catalog(const VoiceArchive& a, const std::string& release) {
    coordinator_.set_default("GET", archive_path(), ScriptedResponse::blob(a.bytes));
    coordinator_.set_default("GET", "/app-updates/k2k-host-runtime-voice-windows/manifest",
                             ScriptedResponse::json(200, catalog_for(coordinator_.base_url(), a, release).dump()));
  }

  void supervisor_pass() {
    loop_clock_.advance(2s);
    loop_->run_pass();
  }
  std::expected<VoiceStatus, std::string> install() {
    return install_voice_runtime(coordinator_.base_url(), "sess_1", true);
  }
  std::string state() { return read_json(voice_state_path(config_))["state"]; }
  // A start while signed out only settles the files (no update is looked for): the rollback it
  // finishes leaves the installation and configuration as they were before, and voice ready.
  void expect_a_signed_out_start_puts_back(const Installation& before, const std::string& config_before) {
    token_.reset();
    voice_startup_task();
    token_ = "sess_1";
    for (int pass = 0; pass < 3; ++pass) supervisor_pass();
    EXPECT_EQ(read_voice_installation(), before);
    EXPECT_EQ(slurp(voice_config_path(config_)), config_before);
    EXPECT_FALSE(fs::exists(voice_folder() / "rollback.json"));
    EXPECT_TRUE(voice_status().ready);
  }
  std::vector<std::string> voice_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  quelby::testing::MinisignTool tool_;
  HttpServer coordinator_;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon_;
  std::string stand_in_;
  VoiceArchive archive_;
  std::string download_base_;
  json me_ = {{"role", "owner"}, {"customer_id", 7}};
  json info_ = {{"host_id", "host_1"}};
  json eligibility_ = {{"can_elect", true}, {"reason", ""}, {"active_on_this_host", true},
                       {"active_generation", 5}, {"election_on_this_host", false}};
  std::optional<std::string> token_ = "sess_1";
  int restarts_ = 0;
  int failing_restarts_ = 0;
  int extractions_ = 0;
  bool supervising_ = true;
  std::string unready_model_ = "none";
  std::function<std::expected<void, std::string>(const fs::path&, const fs::path&)> real_extract_;
  SupervisedClock clock_;
  platform::ManualClock loop_clock_;
  std::unique_ptr<VoiceRuntimeLoop> loop_;
};

TEST_F(VoiceInstallTest, InstallsAndASecondInstallUnpacksNothing) {
  auto status = install();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->release, kVoiceRelease);
  EXPECT_TRUE(status->update_automatically);
  auto installed = read_voice_installation();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->runtime, archive_.sha256);
  EXPECT_EQ(installed->release, kVoiceRelease);
  EXPECT_TRUE(installed->enabled);
  EXPECT_EQ(installed->revision.size(), 36u);
  EXPECT_EQ(read_json(voice_config_path(config_))["runtime_revision"], installed->revision);
  EXPECT_FALSE(fs::exists(voice_folder() / "previous.json"));
  // The archive is gone; only the records and the runtimes remain.
  EXPECT_EQ(voice_entries(voice_folder()), (std::vector<std::string>{"installation.json", "runtimes"}));
  EXPECT_EQ(voice_entries(voice_folder() / "runtimes"), std::vector<std::string>{archive_.sha256});
  EXPECT_EQ(extractions_, 1);
  EXPECT_EQ(restarts_, 1);
  const auto requests = coordinator_.requests();
  auto eligibility = std::find_if(requests.begin(), requests.end(),
                                  [](const auto& r) { return r.path == "/me/cell-hosting/eligibility"; });
  ASSERT_NE(eligibility, requests.end());
  EXPECT_EQ(eligibility->target, "/me/cell-hosting/eligibility?host_id=host_1");

  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(extractions_, 1);
  auto previous = parse_previous_voice_release(read_private_voice_file(voice_folder() / "previous.json"));
  EXPECT_EQ(previous, installed);
  EXPECT_NE(read_voice_installation()->revision, installed->revision);
}

TEST_F(VoiceInstallTest, FailedFirstInstallSwitchesVoiceOff) {
  failing_restarts_ = 1;
  auto status = install();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Vizavuru Dizo supervisor is not reachable: gone. Voice is stopped. Your privacy choice is unchanged.");
  auto installed = read_voice_installation();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->enabled);
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(loop_->has_child());
}

TEST_F(VoiceInstallTest, FailedUpdateRestoresThePreviousInstallation) {
  ASSERT_TRUE(install());
  const Installation first = *read_voice_installation();
  const std::string first_config = slurp(voice_config_path(config_));

  VoiceArchive update = unready_update();
  serve_catalog(update, "voice-2026.09.1");
  auto status = install();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Voice did not become ready. The previous voice installation is running. Your privacy choice is unchanged.");
  EXPECT_EQ(read_voice_installation(), first);
  EXPECT_EQ(slurp(voice_config_path(config_)), first_config);
  EXPECT_EQ(parse_previous_voice_release(read_private_voice_file(voice_folder() / "previous.json")), first);
  EXPECT_TRUE(voice_status().ready);
  // The new runtime folder stays for a later attempt.
  EXPECT_TRUE(fs::exists(voice_folder() / "runtimes" / update.sha256 / "voice-manifest.json"));
}

TEST_F(VoiceInstallTest, RecoveryStopsWhenTheInstallationChanged) {
  failing_restarts_ = 1;
  voice_services().restart_supervisor = [this]() -> std::expected<void, std::string> {
    // Someone else replaced the installation meanwhile.
    Installation other = *read_voice_installation();
    other.revision = "someone-else";
    EXPECT_TRUE(write_voice_installation(other));
    return std::unexpected("Vizavuru Dizo supervisor is not reachable: gone");
  };
  EXPECT_EQ(install().error(),
            "Voice setup stopped because your workspace was moved or restored, or the installation changed. Your "
            "privacy choice is unchanged.");
  EXPECT_EQ(read_voice_installation()->revision, "someone-else");
}

TEST_F(VoiceInstallTest, FailuresBeforeTheCommitLeaveNeedsAttention) {
  // A refused signature: the download is unavailable, nothing is committed.
  VoiceArchive tampered = archive_;
  tampered.bytes[tampered.bytes.size() / 2] ^= 1;
  coordinator_.set_default("GET", archive_path(), ScriptedResponse::blob(tampered.bytes));
  EXPECT_EQ(install().error(),
            "The voice download is unavailable. Check your connection and Quelby Host updates, then try again.");
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_FALSE(read_voice_installation());

  // A bundle that does not verify: its text, and the staging folder is gone.
  BundleContent broken = bundle_content(stand_in_);
  broken.manifest["files"]["models/asr.nemo"] = std::string(64, '0');
  VoiceArchive bad = make_archive(broken);
  serve_catalog(bad, std::string(kVoiceRelease));
  EXPECT_EQ(install().error(), "A voice bundle file failed its integrity check");
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_TRUE(voice_entries(voice_folder() / "runtimes").empty());
  EXPECT_EQ(voice_entries(voice_folder()), std::vector<std::string>{"runtimes"});
}

TEST_F(VoiceInstallTest, Preconditions) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  };
  const std::string owner = "Sign in as an owner or administrator of this computer’s workspace.";
  const std::string not_ready =
      "Voice can be installed only on the computer that keeps your workspace, once it is ready there.";
  const std::vector<Case> cases = {
      {"member", [this] { me_["role"] = "member"; }, owner},
      {"customer as text", [this] { me_["customer_id"] = "7"; }, owner},
      {"fractional customer", [this] { me_["customer_id"] = 7.5; }, owner},
      {"other customer", [this] { me_["customer_id"] = 8; }, owner},
      {"no host id", [this] { info_ = json::object(); }, "Connect this computer to your workspace first"},
      {"not active here", [this] { eligibility_["active_on_this_host"] = false; }, not_ready},
      {"other generation", [this] { eligibility_["active_generation"] = 4; }, not_ready},
      {"migration", [this] { config_.migration_mode = "source"; }, not_ready},
      {"not accepting", [this] { config_.accept_new_sessions = false; }, not_ready},
      {"outdated runtime",
       [this] { fs::remove(cells_root() / "runtimes" / config_.runtime_release / "app" / "coordinator" / "voice_setup.py"); },
       "The software that keeps your workspace on this computer needs an update before voice can be set up."},
      {"separately managed",
       [this] { ASSERT_TRUE(records::write_private_file(voice_config_path(config_), R"({"managed_by":"other"})")); },
       "This computer already has separately managed voice services. They will be preserved."},
  };
  ASSERT_TRUE(check_voice_preconditions(coordinator_.base_url(), "sess_1"));
  for (const auto& c : cases) {
    const json me = me_, info = info_, eligibility = eligibility_;
    const auto config = config_;
    c.change();
    ASSERT_TRUE(cell::write_cell_supervisor_config(config_));
    auto checked = check_voice_preconditions(coordinator_.base_url(), "sess_1");
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
    // The install refuses the same way and writes nothing.
    EXPECT_EQ(install().error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(voice_state_path(config_))) << c.what;
    me_ = me, info_ = info, eligibility_ = eligibility, config_ = config;
    ASSERT_TRUE(cell::write_cell_supervisor_config(config_));
    std::error_code ec;
    fs::remove(voice_config_path(config_), ec);
    spit(cells_root() / "runtimes" / config_.runtime_release / "app" / "coordinator" / "voice_setup.py", "#\n");
  }
}

TEST_F(VoiceInstallTest, CancelledBeforeItStarts) {
  voice_install_generation().fetch_add(1);
  std::lock_guard hold(voice_operation_lock());
  std::thread releaser;
  // An install that waited behind the lock while the counter changed stops at once.
  std::expected<VoiceStatus, std::string> result;
  {
    std::atomic<pid_t> installing{0};
    std::thread installer([&] {
      installing = static_cast<pid_t>(::syscall(SYS_gettid));
      result = install();
    });
    // The counter changes only once the install took its look at it and waits behind the lock (in
    // the kernel's futex wait: nothing else it does before the lock waits there).
    auto waits_behind_the_lock = [&] {
      if (installing.load() == 0) return false;
      std::ifstream call("/proc/self/task/" + std::to_string(installing.load()) + "/syscall");
      long number = -1;
      call >> number;
      return number == SYS_futex;
    };
    EXPECT_TRUE(quelby::testing::eventually(waits_behind_the_lock)) << "the install never waited behind the lock";
    voice_install_generation().fetch_add(1);
    voice_operation_lock().unlock();
    installer.join();
    voice_operation_lock().lock();
  }
  EXPECT_EQ(result.error(), "Voice setup was cancelled");
  EXPECT_FALSE(fs::exists(voice_state_path(config_)));
}

// A coordinator that serves the catalog at once and the first part of the archive, then holds the
// rest back until the test lets it go: a download that is still under way for as long as the test
// wants, however fast or slow the machine.
class HeldArchiveServer {
 public:
  HeldArchiveServer(std::function<std::string(const std::string& base)> catalog, std::string archive,
                    std::size_t first_part)
      : catalog_(std::move(catalog)), archive_(std::move(archive)), first_part_(first_part) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldArchiveServer() {
    release();
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& base() const { return base_; }
  // Sends the rest of the archive.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether the whole archive went out.
  bool sent_all() const { return sent_all_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (request.find("/manifest") != std::string::npos) {
        std::string body = catalog_(base_);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        (void)::send(c, (head + body).data(), head.size() + body.size(), MSG_NOSIGNAL);
      } else {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive_.size()) +
                           "\r\nConnection: close\r\n\r\n" + archive_.substr(0, first_part_);
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return released_; });
        }
        std::string_view rest = std::string_view(archive_).substr(first_part_);
        if (::send(c, rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size())) sent_all_ = true;
      }
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> catalog_;
  std::string archive_;
  std::size_t first_part_;
  std::string base_;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::atomic<bool> stop_ = false, sent_all_ = false;
  std::thread thread_;
};

// A cancel ends a download that is under way (the server holds the rest of the archive back, no
// byte comes): the install answers while the download has not ended, and its partial file is gone.
TEST_F(VoiceInstallTest, CancellingDuringADownloadEndsItAndRemovesItsPartial) {
  BundleContent big = bundle_content(stand_in_ + std::string(400000, 'p'));
  VoiceArchive slow = make_archive(big);
  HeldArchiveServer held([&](const std::string& base) { return catalog_for(base, slow, std::string(kVoiceRelease)).dump(); },
                         slow.bytes, 16384);
  download_base_ = held.base();
  std::expected<VoiceStatus, std::string> result;
  std::thread installer([&] { result = install(); });
  // Cancel once the first part of the archive has arrived and the rest is held back.
  const fs::path partial = partial_download_path(voice_folder(), voice_pack, slow.sha256);
  // A partial file not there yet (or renamed meanwhile) has nothing of the archive.
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  ASSERT_TRUE(quelby::testing::eventually([&] { return partial_size() >= 16384; })) << partial_size();
  EXPECT_EQ(read_json(voice_state_path(config_))["state"], "downloading");
  voice_install_generation().fetch_add(1);
  installer.join();
  // The install answered while the archive's rest was still held back, and left no partial file.
  EXPECT_FALSE(held.sent_all());
  EXPECT_EQ(result.error(), "Voice setup was cancelled");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(state(), "needs_attention");
  EXPECT_FALSE(read_voice_installation());
  held.release();
}

// ---- removal, update choice, start-up ----------------------------------------------------------

TEST_F(VoiceInstallTest, RemoveStopsRemovesAndAnswersNotInstalled) {
  ASSERT_TRUE(install());
  const Installation first = *read_voice_installation();
  // A previous installation of this Cell with its own folder, and one of another Cell.
  Installation previous = first;
  previous.runtime = std::string(64, 'b');
  write_bundle_folder(voice_folder() / "runtimes" / previous.runtime, bundle_content("x"));
  ASSERT_TRUE(records::write_private_file(voice_folder() / "previous.json", installation_to_json(previous)));
  const std::uint64_t generation = voice_install_generation().load();

  auto removed = remove_voice();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->state, "not_installed");
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(voice_install_generation().load(), generation + 1);
  EXPECT_TRUE(voice_entries(voice_folder() / "runtimes").empty());
  EXPECT_FALSE(loop_->has_child());
  auto record = read_voice_installation();
  EXPECT_FALSE(record->enabled);
  EXPECT_FALSE(record->update_automatically);
  EXPECT_NE(record->revision, first.revision);
  EXPECT_TRUE(fs::exists(voice_folder() / "previous.json"));
  EXPECT_TRUE(fs::exists(voice_config_path(config_)));

  // Again, after everything is gone: nothing to delete, "not_installed" again.
  auto again = remove_voice();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, "not_installed");
}

// A removal whose "not_installed" state cannot be written answers with the cause: the status is
// read from that file, and would still say the state before the removal.
TEST_F(VoiceInstallTest, ARemovalWhoseStateCannotBeWrittenSaysSo) {
  // The removal's own last write of the state (the loop's passes, which the wait runs, write it
  // before): counted in one removal, failed in the next.
  const std::string state_file = voice_state_path(config_).filename().string();
  ASSERT_TRUE(install());
  const auto steps = quelby::testing::count_own_file_steps(state_file, [&] { ASSERT_TRUE(remove_voice()); });
  int last = 0;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == quelby::testing::FileStepKind::rename) last = static_cast<int>(i) + 1;
  ASSERT_GT(last, 0);
  ASSERT_TRUE(install());
  std::expected<VoiceStatus, std::string> removed;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = last, .text = state_file, .error = ENOSPC, .this_thread_only = true});
    removed = remove_voice();
    ASSERT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(),
              ::testing::HasSubstr("Voice models were removed, but the voice state could not be recorded: "));
  EXPECT_TRUE(voice_entries(voice_folder() / "runtimes").empty());
}

// A removal whose deletion fails at a model file (held open for a moment, or a failing disk):
// the runtime went aside whole, so the removal is done, the next start deletes what is left and
// the same release sets up again.
TEST_F(VoiceInstallTest, ARemovalCutShortNeverStrandsTheRelease) {
  ASSERT_TRUE(install());
  const std::string digest = read_voice_installation()->runtime;
  const fs::path runtimes = voice_folder() / "runtimes";
  {
    quelby::testing::FileFaultScope scope(
        {.nth = 1, .text = "/models/asr.nemo", .error = EIO, .sticky = true, .removals = true});
    auto removed = remove_voice();
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->state, "not_installed");
  }
  EXPECT_EQ(voice_entries(runtimes), std::vector<std::string>{digest + ".removing"});
  token_.reset();
  voice_startup_task();
  token_ = "sess_1";
  EXPECT_TRUE(voice_entries(runtimes).empty());
  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->ready);
  EXPECT_EQ(voice_entries(runtimes), std::vector<std::string>{digest});
}

// A walk over every removal a voice removal makes under the voice folder, each failed once (EIO, a
// file held for a moment) and then killed at: the answer is "not_installed" or the failure with its
// cause, and after the next start the same release sets up again, leaving nothing but itself in the
// runtimes.
TEST_F(VoiceInstallTest, EachRemovalOfAVoiceRemovalFailedOrKilledNeverStrandsTheRelease) {
  ASSERT_TRUE(install());
  const std::string text = voice_folder().string();
  const auto removals = quelby::testing::count_file_removals(text, [&] { ASSERT_TRUE(remove_voice()); });
  ASSERT_GE(removals.size(), 2u);
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(install());
    const std::string digest = read_voice_installation()->runtime;
    if (kill) {
      // The next start finds what the killed removal left.
      EXPECT_TRUE(quelby::testing::run_killed_at_removal(nth, text, [&] { quelby::testing::tell_run_through(remove_voice()); }));
    } else {
      quelby::testing::FileFaultScope fault({.nth = nth, .text = text, .error = EIO, .removals = true});
      auto removed = remove_voice();
      if (removed) { EXPECT_EQ(removed->state, "not_installed"); }
      else EXPECT_THAT(removed.error(), ::testing::HasSubstr("Input/output error"));
    }
    token_.reset();
    voice_startup_task();
    token_ = "sess_1";
    auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ready);
    EXPECT_EQ(voice_entries(voice_folder() / "runtimes"), std::vector<std::string>{digest});
  }
}

// A folder under the release's digest that is not that release whole (a file or the manifest
// gone, as an older removal cut short left it) is moved aside and the release unpacked again.
TEST_F(VoiceInstallTest, ADigestFolderThatFailsItsCheckIsUnpackedAgain) {
  for (const std::string& damaged : {std::string("models/asr.nemo"), std::string(voice_manifest_name)}) {
    SCOPED_TRACE(damaged + " gone");
    ASSERT_TRUE(install());
    const fs::path folder = voice_folder() / "runtimes" / read_voice_installation()->runtime;
    ASSERT_TRUE(fs::remove(folder / damaged));
    const int extractions = extractions_;
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(installed->ready);
    EXPECT_EQ(extractions_, extractions + 1);
    EXPECT_TRUE(fs::is_regular_file(folder / damaged));
    EXPECT_EQ(voice_entries(voice_folder() / "runtimes"), std::vector<std::string>{folder.filename().string()});
  }
}

TEST_F(VoiceInstallTest, RemoveKeepsWhatIsNotThisCells) {
  ASSERT_TRUE(install());
  const Installation current = *read_voice_installation();
  Installation foreign = current;
  foreign.cell_id = "cell_other";
  foreign.runtime = std::string(64, 'c');
  write_bundle_folder(voice_folder() / "runtimes" / foreign.runtime, bundle_content("x"));
  ASSERT_TRUE(records::write_private_file(voice_folder() / "previous.json", installation_to_json(foreign)));
  // A folder without a manifest, and a link, are never deleted.
  fs::create_directories(voice_folder() / "runtimes" / std::string(64, 'd'));
  ASSERT_TRUE(remove_voice());
  EXPECT_EQ(voice_entries(voice_folder() / "runtimes"),
            (std::vector<std::string>{std::string(64, 'c'), std::string(64, 'd')}));

  // A previous.json naming the current runtime: deleted once, the second candidate skipped.
  ASSERT_TRUE(install());
  Installation same = *read_voice_installation();
  ASSERT_TRUE(records::write_private_file(voice_folder() / "previous.json", installation_to_json(same)));
  ASSERT_TRUE(remove_voice());
  EXPECT_FALSE(fs::exists(voice_folder() / "runtimes" / same.runtime));

  // A runtimes folder that is a link: nothing is deleted, the state is still written.
  ASSERT_TRUE(install());
  const fs::path moved = root() / "moved-runtimes";
  fs::rename(voice_folder() / "runtimes", moved);
  fs::create_directory_symlink(moved, voice_folder() / "runtimes");
  auto removed = remove_voice();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->state, "not_installed");
  EXPECT_TRUE(fs::exists(moved / read_voice_installation()->runtime));
}

// A look at the voice models that fails (a folder the Host may not search, a failing disk) is the
// removal's answer: read as "no models", the removal would leave them on disk and record voice as
// not installed. The next removal, once the disk answers, removes them.
TEST_F(VoiceInstallTest, ARemovalWhoseLookFailsKeepsTheModelsAndSaysWhy) {
  ASSERT_TRUE(install());
  const std::string runtime = read_voice_installation()->runtime;
  const fs::path runtimes = voice_folder() / "runtimes";
  for (const fs::path& looked_at : {runtimes, runtimes / runtime, runtimes / runtime / std::string(voice_manifest_name)}) {
    SCOPED_TRACE(looked_at.string());
    ASSERT_TRUE(install());
    std::expected<VoiceStatus, std::string> removed;
    {
      quelby::testing::FileFaultScope failing({.nth = 1, .text = looked_at.string() + "$", .error = EIO, .sticky = true,
                                               .looks = true, .this_thread_only = true});
      removed = remove_voice();
    }
    ASSERT_FALSE(removed) << "a removal whose look failed answered " << removed->state;
    EXPECT_THAT(removed.error(), ::testing::HasSubstr(looked_at.string()));
    EXPECT_TRUE(fs::exists(runtimes / runtime / std::string(voice_manifest_name)));
    EXPECT_NE(voice_status().state, "not_installed");
    auto again = remove_voice();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, "not_installed");
    EXPECT_TRUE(voice_entries(runtimes).empty());
  }
}

// A walk over every look a voice removal makes under the voice folder, each failed alone and then
// with every look after it, by the causes a look meets (a failing disk, a folder it may not search,
// a loop of links, a name too long): a removal answered "not_installed" left no model of this Cell
// behind, one that failed left the models in place, and the next removal with the disk answering
// finishes the work.
TEST_F(VoiceInstallTest, EachLookOfAVoiceRemovalFailedNeverAnswersModelsKeptAsRemoved) {
  ASSERT_TRUE(install());
  const std::string text = voice_folder().string();
  const fs::path runtimes = voice_folder() / "runtimes";
  // Counted on this thread alone: the supervisor's passes look at the same files on their own.
  quelby::testing::arm_file_fault({.nth = 0, .text = text, .looks = true, .this_thread_only = true});
  const bool counted = remove_voice().has_value();
  quelby::testing::disarm_file_fault();
  ASSERT_TRUE(counted);
  const auto looks = quelby::testing::file_steps_seen();
  ASSERT_GE(looks.size(), 3u);
  int answered_removed = 0, refused = 0;
  // A round may pass its look (the loop's passes move the count); the walk as a whole must fail some.
  quelby::testing::FileFaultWalk walk;
  for (std::size_t nth = 1; nth <= looks.size(); ++nth) {
    for (const bool sticky : {false, true}) {
      {
        const int error = quelby::testing::look_failure_cause(nth, sticky);
        SCOPED_TRACE(quelby::testing::describe(looks[nth - 1]) + " " + std::to_string(error) + (sticky ? " and after" : ""));
        ASSERT_TRUE(install());
        const std::string runtime = read_voice_installation()->runtime;
        std::expected<VoiceStatus, std::string> removed;
        {
          quelby::testing::FileFaultScope failing({.nth = static_cast<int>(nth), .text = text, .error = error,
                                                   .sticky = sticky, .looks = true, .this_thread_only = true}, walk);
          removed = remove_voice();
        }
        const bool left = fs::exists(runtimes / runtime);
        if (removed) {
          ++answered_removed;
          EXPECT_EQ(removed->state, "not_installed");
          EXPECT_FALSE(left) << "the removal answered done with the models in place";
        } else {
          ++refused;
        }
        auto again = remove_voice();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->state, "not_installed");
        for (const auto& name : voice_entries(runtimes))
          EXPECT_NE(name, runtime) << "the models stayed after a removal the disk answered";
      }
    }
  }
  RecordProperty("looks", static_cast<int>(looks.size()));
  RecordProperty("answered_removed", answered_removed);
  RecordProperty("refused", refused);
}

// A walk over every look an update of voice makes under the voice folder, each failed alone or with
// every look after it, by the causes a look meets: an update answered done runs the new
// release from its whole folder; one that failed leaves an installation whose folder is whole,
// and the next update with the disk answering succeeds.
TEST_F(VoiceInstallTest, EachLookOfAVoiceUpdateFailedLeavesAWholeInstallation) {
  ASSERT_TRUE(install());
  const VoiceArchive first = archive_;
  const VoiceArchive second = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const std::string text = voice_folder().string();
  const fs::path runtimes = voice_folder() / "runtimes";
  const auto back_to_first = [&] {
    serve_catalog(first, std::string(kVoiceRelease));
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(read_voice_installation()->release, std::string(kVoiceRelease));
  };
  const auto whole = [&] {
    auto record = read_voice_installation();
    return record && fs::is_regular_file(runtimes / record->runtime / std::string(voice_manifest_name));
  };
  serve_catalog(second, "voice-2026.09.1");
  quelby::testing::arm_file_fault({.nth = 0, .text = text, .looks = true, .this_thread_only = true});
  const bool counted = install().has_value();
  quelby::testing::disarm_file_fault();
  ASSERT_TRUE(counted);
  const auto looks = quelby::testing::file_steps_seen();
  ASSERT_GE(looks.size(), 3u);
  int answered_done = 0, refused = 0;
  // One round a look (an update makes a hundred): alone or with those after, the cause taken in turn.
  const auto& causes = quelby::testing::look_failure_causes;
  // A round may pass its look (a retry moves the count); the walk as a whole must fail some.
  quelby::testing::FileFaultWalk walk;
  for (std::size_t nth = 1; nth <= looks.size(); ++nth) {
    {
      {
        const int error = causes[nth % 4];
        const bool sticky = nth % 8 >= 4;
        SCOPED_TRACE(quelby::testing::describe(looks[nth - 1]) + " " + std::to_string(error) + (sticky ? " and after" : ""));
        back_to_first();
        serve_catalog(second, "voice-2026.09.1");
        std::expected<VoiceStatus, std::string> updated;
        {
          quelby::testing::FileFaultScope failing({.nth = static_cast<int>(nth), .text = text, .error = error,
                                                   .sticky = sticky, .looks = true, .this_thread_only = true}, walk);
          updated = install();
        }
        if (updated) {
          ++answered_done;
          EXPECT_TRUE(updated->ready);
          EXPECT_EQ(read_voice_installation()->release, "voice-2026.09.1");
        } else {
          ++refused;
        }
        EXPECT_TRUE(whole()) << (updated ? std::string("done") : updated.error());
        token_.reset();
        voice_startup_task();
        token_ = "sess_1";
        EXPECT_TRUE(whole());
        auto again = install();
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->ready);
        EXPECT_TRUE(whole());
      }
    }
  }
  RecordProperty("looks", static_cast<int>(looks.size()));
  RecordProperty("answered_done", answered_done);
  RecordProperty("refused", refused);
}

// A setup script of the workspace's software that cannot be looked at is no outdated software: the
// owner is told the look's cause, not sent to update what may well be current.
TEST_F(VoiceInstallTest, APreconditionWhoseLookFailsNamesTheCause) {
  const fs::path script = cells_root() / "runtimes" / config_.runtime_release / "app" / "coordinator" / "voice_setup.py";
  std::expected<records::CellSupervisorConfig, std::string> checked;
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = script.string() + "$", .error = EACCES, .sticky = true, .looks = true});
    checked = check_voice_preconditions(coordinator_.base_url(), "sess_1");
  }
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), ::testing::HasSubstr(script.string()));
  EXPECT_THAT(checked.error(), ::testing::Not(HasSubstr("needs an update")));
  EXPECT_TRUE(check_voice_preconditions(coordinator_.base_url(), "sess_1"));
}

TEST_F(VoiceInstallTest, RemoveCases) {
  token_.reset();
  EXPECT_EQ(remove_voice().error(), "Sign in to remove voice");
  token_ = "sess_1";
  // No installation: the status, nothing written.
  auto status = remove_voice();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "not_installed");
  EXPECT_FALSE(fs::exists(voice_state_path(config_)));
  // A coordinator that refuses: its text.
  me_["role"] = "member";
  EXPECT_EQ(remove_voice().error(), "Sign in as an owner or administrator of this computer’s workspace.");
  me_["role"] = "admin";
  // Services that never stop: disabled, folders kept, removal pending.
  ASSERT_TRUE(install());
  supervising_ = false;
  EXPECT_EQ(remove_voice().error(),
            "Voice is disabled. Reopen Quelby Host to finish removing its models after the service stops.");
  auto record = read_voice_installation();
  EXPECT_FALSE(record->enabled);
  EXPECT_FALSE(record->update_automatically);
  EXPECT_TRUE(fs::exists(voice_folder() / "runtimes" / record->runtime));
}

TEST_F(VoiceInstallTest, AutomaticUpdatesChoice) {
  token_.reset();
  EXPECT_EQ(set_voice_automatic_updates(false).error(), "Sign in to change voice updates");
  token_ = "sess_1";
  EXPECT_EQ(set_voice_automatic_updates(false).error(), "Set up voice first");
  EXPECT_FALSE(fs::exists(voice_folder() / "installation.json"));
  ASSERT_TRUE(install());
  const Installation before = *read_voice_installation();
  ASSERT_TRUE(set_voice_automatic_updates(false));
  Installation after = *read_voice_installation();
  EXPECT_FALSE(after.update_automatically);
  after.update_automatically = true;
  EXPECT_EQ(after, before);  // the revision is kept
  ASSERT_TRUE(set_voice_automatic_updates(false));
  EXPECT_FALSE(read_voice_installation()->update_automatically);
}

// The automatic-updates choice is answered as the disk holds it: a record moved into place whose
// folder then could not be flushed holds the choice, so it is taken; a record never written is
// refused with the disk's cause and the choice stays as it was.
TEST_F(VoiceInstallTest, TheAutomaticUpdatesChoiceIsAnsweredAsTheDiskHoldsIt) {
  ASSERT_TRUE(install());
  const Installation before = *read_voice_installation();
  const std::string folder_flush = voice_folder().string() + "$";
  const struct {
    const char* what;
    quelby::testing::FileFault fault;
    bool stands;
  } cases[] = {
      {"the folder flush fails", {.nth = 1, .text = folder_flush, .error = EIO}, true},
      {"the disk is full from the folder flush on", {.nth = 1, .text = folder_flush, .sticky = true}, true},
      {"the record cannot be written", {.nth = 1, .text = "/.installation.json.", .sticky = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(set_voice_automatic_updates(true));
    ASSERT_EQ(read_voice_installation(), before);
    std::expected<void, std::string> answer;
    {
      quelby::testing::FileFaultScope scope(c.fault);
      answer = set_voice_automatic_updates(false);
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    if (c.stands) {
      EXPECT_TRUE(answer) << answer.error();
      Installation changed = before;
      changed.update_automatically = false;
      EXPECT_EQ(read_voice_installation(), changed);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error(), HasSubstr("There is not enough space on the disk."));
      EXPECT_EQ(read_voice_installation(), before);
    }
  }
}

// An update replaces previous.json: the release the replaced record named is then named by no
// record, and its runtime folder goes once the new record is stored. The runtime of the
// installation replaced (the new previous one) and the update's own always stay, and so does a
// folder of another Cell's record or one a record that could not be stored still names.
TEST_F(VoiceInstallTest, AnUpdateRemovesTheReleaseNoRecordNamesAnyMore) {
  ASSERT_TRUE(install());
  const VoiceArchive a = archive_;
  const VoiceArchive b = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const VoiceArchive c = make_archive(bundle_content(stand_in_, "voice-2026.10.1"));
  const fs::path runtimes = voice_folder() / "runtimes";
  auto folders = [&] { return voice_entries(runtimes); };
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto update_to = [&](const VoiceArchive& archive, const std::string& release) {
    serve_catalog(archive, release);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(read_voice_installation()->release, release);
  };
  auto previous_release = [&] {
    auto previous = parse_previous_voice_release(read_private_voice_file(voice_folder() / "previous.json"));
    return previous ? previous->release : std::string();
  };

  update_to(b, "voice-2026.09.1");
  EXPECT_EQ(folders(), sorted({a.sha256, b.sha256}));
  // previous.json named A; now it names B, and A goes.
  update_to(c, "voice-2026.10.1");
  EXPECT_EQ(previous_release(), "voice-2026.09.1");
  EXPECT_EQ(folders(), sorted({b.sha256, c.sha256}));
  // Back to B, which the replaced previous.json named: it is the update's, so it stays (and is
  // used as it is).
  const int extractions = extractions_;
  update_to(b, "voice-2026.09.1");
  EXPECT_EQ(extractions_, extractions);
  EXPECT_EQ(previous_release(), "voice-2026.10.1");
  EXPECT_EQ(folders(), sorted({b.sha256, c.sha256}));
  // The same release again: previous.json named C, now B; C goes.
  update_to(b, "voice-2026.09.1");
  EXPECT_EQ(folders(), std::vector<std::string>{b.sha256});
  // previous.json names B, the installation replaced: it stays.
  update_to(c, "voice-2026.10.1");
  EXPECT_EQ(folders(), sorted({b.sha256, c.sha256}));

  // Another Cell's record is never this installer's to clean up after (B, which it replaces here by
  // hand, is left as it is too).
  Installation foreign = *read_voice_installation();
  foreign.cell_id = "cell_other";
  foreign.runtime = std::string(64, 'f');
  write_bundle_folder(runtimes / foreign.runtime, bundle_content("x"));
  ASSERT_TRUE(records::write_private_file(voice_folder() / "previous.json", installation_to_json(foreign)));
  update_to(a, std::string(kVoiceRelease));
  EXPECT_EQ(folders(), sorted({a.sha256, b.sha256, c.sha256, foreign.runtime}));
  fs::remove_all(runtimes / foreign.runtime);

  // A previous.json that cannot be replaced still names C: its folder stays.
  ASSERT_EQ(previous_release(), "voice-2026.10.1");
  serve_catalog(b, "voice-2026.09.1");
  {
    quelby::testing::FileFaultScope scope({.nth = 1, .text = "/.previous.json.", .sticky = true});
    ASSERT_FALSE(install());
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(previous_release(), "voice-2026.10.1");
  EXPECT_EQ(read_voice_installation()->release, kVoiceRelease);
  EXPECT_TRUE(fs::is_directory(runtimes / c.sha256));

  // A removal the disk cuts short leaves C under its removal name, never a part of C under its own
  // name; the next start deletes it and a later install of C unpacks it afresh.
  {
    quelby::testing::FileFaultScope scope(
        {.nth = 1, .text = "/" + std::string(voice_manifest_name), .error = EIO, .sticky = true, .removals = true});
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(fs::exists(runtimes / c.sha256));
  EXPECT_TRUE(fs::is_regular_file(runtimes / (c.sha256 + ".removing") / voice_manifest_name));
  token_.reset();
  voice_startup_task();
  token_ = "sess_1";
  EXPECT_FALSE(fs::exists(runtimes / (c.sha256 + ".removing")));
  update_to(c, "voice-2026.10.1");
  EXPECT_EQ(folders(), sorted({b.sha256, c.sha256}));
}

// An update killed before each of its renames (the state as the archive arrives; then, counted
// among the renames into the voice folder, the finished download, the staged runtime into place,
// the kept installation, the rollback record, the new installation and the recovery's; and the
// configuration's, the update's and the recovery's, once it waited in vain): the next start
// settles the files (puts back what a rollback record keeps) and finishes the update, voice is
// ready on the new release and only the records, the runtimes and no staging are left.
TEST_F(VoiceInstallTest, AnUpdateKilledAtAnyRenameIsFinishedByTheNextStart) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_starts_threads);
  ASSERT_TRUE(install());
  const VoiceArchive first = archive_;
  VoiceArchive update = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const struct {
    std::string text;
    int most;
    int at_least;
  } walks[] = {{"", 16, 4}, {voice_folder().string() + "/", 10, 6}, {voice_config_path(config_).string(), 4, 2}};
  for (const auto& walk : walks) {
    int killed = 0;
    // A round past the last step runs through; the walk, not each round, must have killed.
    quelby::testing::KillWalk kill_walk;
    for (int nth = 1; nth <= walk.most; ++nth) {
      SCOPED_TRACE("rename " + std::to_string(nth) + " into " + walk.text);
      serve_catalog(first, std::string(kVoiceRelease));
      ASSERT_TRUE(install());
      serve_catalog(update, "voice-2026.09.1");
      (void)common::remove_temporary_path(voice_folder() / "runtimes" / update.sha256);
      // The child starts no voice process of its own: its supervisor never follows, so its wait
      // ends in the recovery, whose writes are kill points too.
      if (!quelby::testing::run_killed_at_rename(nth, walk.text, [&] {
            supervising_ = false;
            voice_services().restart_supervisor = [] { return std::expected<void, std::string>(); };
            quelby::testing::tell_run_through(install());
          }, kill_walk))
        break;
      ++killed;

      voice_startup_task();
      for (int pass = 0; pass < 3; ++pass) supervisor_pass();
      auto installed = read_voice_installation();
      ASSERT_TRUE(installed);
      EXPECT_EQ(installed->release, "voice-2026.09.1");
      EXPECT_TRUE(installed->enabled);
      EXPECT_EQ(read_json(voice_config_path(config_))["runtime_revision"], installed->revision);
      EXPECT_TRUE(voice_status().ready);
      // A staging folder or finished download of the killed child is the start's temporary-file
      // clean-up's to remove (it goes by the dead writer's process id).
      const std::string abandoned_download = "." + std::string(voice_pack) + "-download-";
      std::vector<std::string> kept;
      for (const auto& name : voice_entries(voice_folder())) {
        if (name.starts_with(abandoned_download))
          fs::remove(voice_folder() / name);
        else
          kept.push_back(name);
      }
      EXPECT_EQ(kept, (std::vector<std::string>{"installation.json", "previous.json", "runtimes"}));
      for (const auto& name : voice_entries(voice_folder() / "runtimes"))
        EXPECT_TRUE(name == first.sha256 || name == update.sha256 || name.starts_with(".stage-")) << name;
    }
    EXPECT_GE(killed, walk.at_least) << walk.text;
  }
}

// The steps a table walk fails of an update's: every one, except that like steps repeated as the
// archive arrives (its blocks written, its progress recorded) and the blocks of one file unpacked
// one after another are walked at the first, every tenth and the last of them.
std::vector<std::size_t> walked_steps(const std::vector<quelby::testing::FileStep>& steps) {
  auto likeness = [](const quelby::testing::FileStep& step) {
    std::string key = std::string(quelby::testing::file_step_kind_name(step.kind)) + " ";
    for (char c : step.path)
      if (c < '0' || c > '9') key += c;
    return key;
  };
  std::size_t download_end = 0;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].path.find("-partial-") != std::string::npos) download_end = i + 1;
  std::vector<std::size_t> walked;
  std::map<std::string, std::vector<std::size_t>> alike;
  for (std::size_t i = 0; i < download_end; ++i) alike[likeness(steps[i])].push_back(i + 1);
  for (const auto& [key, at] : alike)
    for (std::size_t k = 0; k < at.size(); ++k)
      if (k % 10 == 0 || k + 1 == at.size()) walked.push_back(at[k]);
  for (std::size_t i = download_end; i < steps.size();) {
    std::size_t last = i;
    while (last + 1 < steps.size() && steps[last + 1].kind == steps[i].kind && steps[last + 1].path == steps[i].path)
      ++last;
    for (std::size_t k = i; k <= last; ++k)
      if ((k - i) % 10 == 0 || k == last) walked.push_back(k + 1);
    i = last + 1;
  }
  std::sort(walked.begin(), walked.end());
  return walked;
}

// An update on a disk that fails at each of its file steps in turn (full from there on, and at every
// fourth step also a failing disk at that step alone): the download, the unpacking, the records,
// the configuration and the state, the recovery's writes and the supervisor's own state writes
// meanwhile. Right after it the earlier installation and its configuration are as they were, or a
// rollback the disk did not let finish says so and keeps what it puts back; a failure that the
// installer met itself names the disk's cause; no staging folder, partial download or temporary
// is left. The next start settles the files and, with space back, updates: the catalog offers the
// update and automatic updates are on. The walk is cut in slices that run side by side, each
// taking every third fault of the table.
class VoiceInstallFillingDiskTest : public VoiceInstallTest, public ::testing::WithParamInterface<int> {};
constexpr int kFillingDiskSlices = 3;

TEST_P(VoiceInstallFillingDiskTest, AnUpdateOnAFillingDiskKeepsTheEarlierVoiceAtEveryStep) {
  const int slice = GetParam();
  ASSERT_TRUE(install());
  const VoiceArchive first = archive_;
  const VoiceArchive update = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const fs::path runtimes = voice_folder() / "runtimes";
  const fs::path config_path = voice_config_path(config_);
  // The voice folder, and the Cell's folder that holds the configuration and the state beside its
  // data: their temporaries and the folder's flush too.
  const std::string text = voice_folder().string() + "|" + config_.data_home.parent_path().string();
  // The same start each time: the first release installed and ready, the update not unpacked yet.
  auto start = [&] {
    serve_catalog(first, std::string(kVoiceRelease));
    ASSERT_TRUE(install());
    serve_catalog(update, "voice-2026.09.1");
    ASSERT_FALSE(common::remove_temporary_path(runtimes / update.sha256));
  };
  auto leftovers = [&] {
    std::vector<std::string> left = quelby::testing::temporaries_left(voice_folder().string());
    for (const auto& name : quelby::testing::temporaries_left(config_.data_home.parent_path().string()))
      if (name.find(".voice") != std::string::npos) left.push_back(name);
    for (const auto& name : voice_entries(voice_folder()))
      if (name != "installation.json" && name != "previous.json" && name != "runtimes") left.push_back(name);
    for (const auto& name : voice_entries(runtimes))
      if (name != first.sha256 && name != update.sha256) left.push_back(name);
    return left;
  };

  // The archive arrives in as many blocks as the connection hands over, so the steps up to the
  // unpacking vary a little from run to run: a fault on a later step is counted from there.
  std::optional<std::size_t> steps_before_unpack;
  std::optional<quelby::testing::FileFault> at_unpack;
  voice_services().extract_archive = [&](const fs::path& archive, const fs::path& destination) {
    if (!steps_before_unpack) steps_before_unpack = quelby::testing::file_steps_seen().size();
    if (at_unpack) quelby::testing::arm_file_fault(*at_unpack);
    return real_extract_(archive, destination);
  };
  start();
  const auto steps = quelby::testing::count_file_steps(text, [&] {
    steps_before_unpack.reset();
    ASSERT_TRUE(install());
  });
  ASSERT_GE(steps.size(), 10u);
  ASSERT_TRUE(steps_before_unpack);
  const std::size_t before_unpack = *steps_before_unpack;
  const std::vector<std::size_t> walked = walked_steps(steps);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  const std::string disk_full = "There is not enough space on the disk.";
  int rounds = 0;
  int walked_faults = 0;
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    if (!std::binary_search(walked.begin(), walked.end(), static_cast<std::size_t>(fault.nth))) continue;
    if (walked_faults++ % kFillingDiskSlices != slice) continue;
    ++rounds;
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    start();
    const Installation before = *read_voice_installation();
    const std::string config_before = slurp(config_path);
    quelby::testing::FileFault armed = fault;
    if (static_cast<std::size_t>(fault.nth) > before_unpack) {
      armed.nth = fault.nth - static_cast<int>(before_unpack);
      at_unpack = armed;
    } else {
      quelby::testing::arm_file_fault(armed);
    }
    auto result = install();
    at_unpack.reset();
    const std::vector<quelby::testing::FileStep> seen = quelby::testing::file_steps_seen();
    const int fired = quelby::testing::file_faults_fired();
    quelby::testing::disarm_file_fault();
    ASSERT_GE(fired, 1);
    const std::string said = result ? std::string("succeeded") : result.error();
    // What the installer wrote or wanted to write itself and could not is told in the disk's words;
    // a supervisor that could not write its state only shows as voice that did not become ready.
    ASSERT_GE(seen.size(), static_cast<std::size_t>(armed.nth));
    const bool installers_step = seen[armed.nth - 1].path.find("voice-status") == std::string::npos;
    if (!result && fault.sticky && installers_step) {
      EXPECT_THAT(said, HasSubstr(disk_full));
    }
    const bool unfinished = said.find(kRollbackUnfinished) != std::string::npos;
    if (!result && !unfinished) {
      // Failed and put back (or never changed): the earlier installation and configuration stand.
      EXPECT_EQ(read_voice_installation(), before) << said;
      EXPECT_EQ(slurp(config_path), config_before) << said;
    }
    std::vector<std::string> left = leftovers();
    if (unfinished) {
      // What the rollback puts back is kept for the next start.
      EXPECT_EQ(left, std::vector<std::string>{"rollback.json"}) << said;
      EXPECT_EQ(parse_installation(read_json(voice_folder() / "rollback.json")["installation"].dump()), before);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{}) << said;
    }

    // The next start settles the files and installs the update the catalog offers: voice runs it,
    // its configuration following the installation, and nothing is left over.
    voice_startup_task();
    for (int pass = 0; pass < 3; ++pass) supervisor_pass();
    auto installed = read_voice_installation();
    ASSERT_TRUE(installed) << said;
    EXPECT_TRUE(installed->enabled) << said;
    EXPECT_EQ(installed->release, "voice-2026.09.1") << said;
    EXPECT_EQ(read_json(config_path)["runtime_revision"], installed->revision) << said;
    EXPECT_TRUE(voice_status().ready) << said;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << said;
  }
  RecordProperty("file_steps_walked", rounds);
}

INSTANTIATE_TEST_SUITE_P(Slices, VoiceInstallFillingDiskTest, ::testing::Range(0, kFillingDiskSlices),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Slice" + std::to_string(info.param + 1) + "Of" + std::to_string(kFillingDiskSlices);
                         });

// The installation record renamed into place while the flush of its folder fails: the update is
// not one the disk kept safe, so it is rolled back and said so, never left half-installed. On a
// failing disk the rollback finishes and the earlier voice runs; on a full one the rollback
// record keeps what goes back, an install asked for meanwhile refuses rather than replace it, and
// the next start (signed out too) puts it back.
TEST_F(VoiceInstallTest, AnInstallationRecordWhoseFolderFlushFailedIsRolledBack) {
  ASSERT_TRUE(install());
  const VoiceArchive update = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const fs::path config_path = voice_config_path(config_);
  const std::string text = voice_folder().string();
  serve_catalog(update, "voice-2026.09.1");
  // The steps are counted from the end of the unpacking on: how the archive arrived in blocks does
  // not move them.
  std::optional<quelby::testing::FileFault> after_unpack;
  voice_services().extract_archive = [&](const fs::path& archive, const fs::path& destination) {
    auto extracted = real_extract_(archive, destination);
    if (after_unpack) quelby::testing::arm_file_fault(*after_unpack);
    return extracted;
  };
  after_unpack = quelby::testing::FileFault{.nth = 0, .text = text};
  ASSERT_TRUE(install());
  const auto steps = quelby::testing::file_steps_seen();
  quelby::testing::disarm_file_fault();
  // The flush of the voice folder right after installation.json took its place.
  int flush = 0;
  for (std::size_t i = 1; i < steps.size(); ++i)
    if (steps[i].kind == quelby::testing::FileStepKind::sync && steps[i].path == text &&
        steps[i - 1].kind == quelby::testing::FileStepKind::rename &&
        steps[i - 1].path.ends_with("/installation.json"))
      flush = static_cast<int>(i + 1);
  ASSERT_GT(flush, 0);

  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "failing disk");
    serve_catalog(archive_, std::string(kVoiceRelease));
    ASSERT_TRUE(install());
    const Installation before = *read_voice_installation();
    const std::string config_before = slurp(config_path);
    serve_catalog(update, "voice-2026.09.1");
    (void)common::remove_temporary_path(voice_folder() / "runtimes" / update.sha256);
    after_unpack = quelby::testing::FileFault{.nth = flush, .text = text, .error = full ? ENOSPC : EIO, .sticky = full};
    auto result = install();
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    quelby::testing::disarm_file_fault();
    after_unpack.reset();
    ASSERT_FALSE(result);
    const std::string commit = "commit " + (voice_folder() / "installation.json").string() + ": ";
    if (!full) {
      EXPECT_EQ(result.error(), commit + platform::os_error_from_errno(EIO).text() +
                                    ". The previous voice installation is running. Your privacy choice is unchanged.");
      EXPECT_EQ(read_voice_installation(), before);
      EXPECT_EQ(slurp(config_path), config_before);
      EXPECT_FALSE(fs::exists(voice_folder() / "rollback.json"));
      EXPECT_TRUE(voice_status().ready);
      continue;
    }
    EXPECT_THAT(result.error(), HasSubstr(commit + "There is not enough space on the disk. (os error 112). " +
                                          kRollbackUnfinished));
    EXPECT_EQ(read_voice_installation()->release, "voice-2026.09.1");  // the record that took its place
    ASSERT_TRUE(fs::exists(voice_folder() / "rollback.json"));
    {
      // Still full: a new install refuses and changes nothing.
      quelby::testing::FileFaultScope scope({.nth = 1, .text = text, .sticky = true});
      auto refused = install();
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error(), HasSubstr(kRollbackUnfinished));
      EXPECT_THAT(refused.error(), HasSubstr("There is not enough space on the disk."));
    }
    EXPECT_EQ(read_voice_installation()->release, "voice-2026.09.1");
    ASSERT_TRUE(fs::exists(voice_folder() / "rollback.json"));
    // Space is back: the next start puts the earlier installation back, signed in or not.
    expect_a_signed_out_start_puts_back(before, config_before);
  }
  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_voice_installation()->release, "voice-2026.09.1");
  EXPECT_FALSE(fs::exists(voice_folder() / "rollback.json"));
}

// An update that never becomes ready, on a disk that fails at each file step of its rollback in
// turn (the configuration and the installation put back): the owner is told the first error, that
// the rollback did not finish and the disk's cause; the rollback record keeps what goes back, and
// the next start puts the earlier installation and configuration back byte for byte.
TEST_F(VoiceInstallTest, ARollbackOnAFillingDiskIsFinishedByTheNextStart) {
  ASSERT_TRUE(install());
  const VoiceArchive update = unready_update();
  const fs::path config_path = voice_config_path(config_);
  // The replacements of the two records, the update's own and the rollback's after them.
  const std::string text = config_path.parent_path().string() + "/.data.voice.json.|" + config_path.string() + "|" +
                           (voice_folder() / ".installation.json.").string() + "|" +
                           (voice_folder() / "installation.json").string();
  const Installation before = *read_voice_installation();
  const std::string config_before = slurp(config_path);
  serve_catalog(update, "voice-2026.09.1");
  const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_FALSE(install()); });
  ASSERT_EQ(read_voice_installation(), before);
  // The update writes the installation, then the configuration; the rollback both again.
  ASSERT_EQ(steps.size(), 16u);
  for (int nth = 9; nth <= 16; ++nth) {
    const quelby::testing::FileFault fault = quelby::testing::filling_disk_fault(nth, text);
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    (void)common::remove_temporary_path(voice_folder() / "runtimes" / update.sha256);
    std::expected<VoiceStatus, std::string> result;
    {
      quelby::testing::FileFaultScope scope(fault);
      result = install();
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(result);
    const std::string cause = fault.error == EIO ? platform::os_error_from_errno(EIO).text()
                                                 : std::string("There is not enough space on the disk. (os error 112)");
    EXPECT_THAT(result.error(), HasSubstr(std::string("Voice did not become ready. ") + kRollbackUnfinished));
    EXPECT_THAT(result.error(), HasSubstr(cause));
    EXPECT_NE(read_voice_installation(), before);
    ASSERT_TRUE(fs::exists(voice_folder() / "rollback.json"));
    EXPECT_EQ(quelby::testing::temporaries_left(voice_folder().string()), std::vector<std::string>{});
    EXPECT_EQ(quelby::testing::temporaries_left(config_path.parent_path().string()), std::vector<std::string>{});

    expect_a_signed_out_start_puts_back(before, config_before);
  }
}

// A download that cannot be stored here names the disk's cause, and leaves no partial file; the
// earlier installation stands.
TEST_F(VoiceInstallTest, ADownloadThatCannotBeStoredSaysWhy) {
  ASSERT_TRUE(install());
  const Installation earlier = *read_voice_installation();
  serve_catalog(make_archive(bundle_content(stand_in_, "voice-2026.09.1")), "voice-2026.09.1");
  const struct {
    int error;
    bool sticky;
    std::string cause;
  } cases[] = {{ENOSPC, true, "There is not enough space on the disk. (os error 112)"},
               {EIO, false, platform::os_error_from_errno(EIO).text()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    std::expected<VoiceStatus, std::string> result;
    {
      // The first block of the archive written into the partial file.
      quelby::testing::FileFaultScope scope({.nth = 1,
                                             .text = "-partial-",
                                             .error = c.error,
                                             .sticky = c.sticky,
                                             .kind = quelby::testing::FileStepKind::write});
      result = install();
      ASSERT_EQ(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The voice download could not be saved on this computer: " + c.cause);
    EXPECT_EQ(read_voice_installation(), earlier);
    EXPECT_EQ(state(), "needs_attention");
    EXPECT_EQ(voice_entries(voice_folder()), (std::vector<std::string>{"installation.json", "runtimes"}));
  }
}

// What the pack server sends is never taken for this computer's disk: a catalog or a signed
// bundle whose own text holds the words of a full or failing disk is refused as what it is, and
// the owner is not told to free space.
TEST_F(VoiceInstallTest, AServersTextIsNeverTakenForTheDisksCause) {
  ASSERT_TRUE(install());
  const Installation earlier = *read_voice_installation();
  for (const std::string words : {"No space left on device", "There is not enough space on the disk. (os error 112)",
                                  "Input/output error", "File too large"}) {
    SCOPED_TRACE(words);
    coordinator_.set_default("GET", "/app-updates/k2k-host-runtime-voice-windows/manifest",
                             ScriptedResponse::json(200, json{{"version", "voice-2026.09.1"},
                                                              {"platforms", {{"windows-x86_64", words}}}}
                                                             .dump()));
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "The voice download is unavailable. Check your connection and Quelby Host updates, then try again.");
    VoiceArchive named;
    named.bytes = bundle_archive_bytes(bundle_content(stand_in_, "voice-2026.09.1"),
                                       {{"stand-in-mode", "silent"}, {"../" + words, "x"}});
    named.sha256 = sha256_of(named.bytes);
    named.signature = tool_.sign(named.bytes);
    serve_catalog(named, "voice-2026.09.1");
    result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not unpack the voice bundle");
    EXPECT_EQ(read_voice_installation(), earlier);
  }
}

// A start that meets a rollback record while the disk cannot read it, or the installation it
// would undo, keeps the record: a read that failed says nothing of whether the rollback still
// applies. The next start that can read puts the earlier installation back.
TEST_F(VoiceInstallTest, ARollbackRecordTheDiskCannotReadIsKept) {
  ASSERT_TRUE(install());
  const VoiceArchive update = unready_update();
  const fs::path config_path = voice_config_path(config_);
  const Installation before = *read_voice_installation();
  const std::string config_before = slurp(config_path);
  serve_catalog(update, "voice-2026.09.1");
  for (const std::string unreadable : {"rollback.json", "installation.json"}) {
    SCOPED_TRACE(unreadable);
    (void)common::remove_temporary_path(voice_folder() / "runtimes" / update.sha256);
    ASSERT_NO_FATAL_FAILURE(leave_rollback_unfinished());
    token_.reset();
    {
      quelby::testing::FileFaultScope scope(
          {.nth = 1, .text = (voice_folder() / unreadable).string(), .error = EIO, .reads = true});
      voice_startup_task();
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    token_ = "sess_1";
    EXPECT_TRUE(fs::exists(voice_folder() / "rollback.json"));
    expect_a_signed_out_start_puts_back(before, config_before);
  }
}

// An update that starts while the disk cannot read the installation record does not take it for a
// first installation: were it to go on and fail, its rollback would switch voice off instead of
// putting the earlier installation back. It stops, says the disk's cause, and the earlier voice runs.
TEST_F(VoiceInstallTest, AnUpdateThatCannotReadTheInstallationKeepsTheEarlierOne) {
  ASSERT_TRUE(install());
  const VoiceArchive update = unready_update();
  const Installation before = *read_voice_installation();
  const std::string config_before = slurp(voice_config_path(config_));
  serve_catalog(update, "voice-2026.09.1");
  std::expected<VoiceStatus, std::string> result;
  {
    quelby::testing::FileFaultScope scope(
        {.nth = 1, .text = (voice_folder() / "installation.json").string(), .error = EIO, .reads = true});
    result = install();
    ASSERT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr(platform::os_error_from_errno(EIO).text()));
  EXPECT_EQ(read_voice_installation(), before);
  EXPECT_EQ(slurp(voice_config_path(config_)), config_before);
  EXPECT_TRUE(voice_status().ready);
}

// The removal of the rollback record after a good update fails: the record would make the next
// start undo the update, so the update is undone at once and said so. Nothing is lost (both
// releases stay on disk and the earlier installation runs as it was), the next start changes no
// installation and drops what is left of the record, and a start that finds the update on offer
// installs it again for good.
TEST_F(VoiceInstallTest, ARollbackRecordThatCannotBeRemovedLosesNothing) {
  ASSERT_TRUE(install());
  const VoiceArchive first = archive_;
  const VoiceArchive update = make_archive(bundle_content(stand_in_, "voice-2026.09.1"));
  const fs::path record = voice_folder() / "rollback.json";
  const fs::path runtimes = voice_folder() / "runtimes";
  const fs::path config_path = voice_config_path(config_);
  serve_catalog(update, "voice-2026.09.1");
  // A good update removes the record once, after its wait for ready.
  const auto removals = quelby::testing::count_file_removals(record.string(), [&] { ASSERT_TRUE(install()); });
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].path, record.string());
  const struct {
    int error;
    bool sticky;
  } cases[] = {{EIO, false}, {EROFS, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::os_error_from_errno(c.error).text());
    serve_catalog(first, std::string(kVoiceRelease));
    ASSERT_TRUE(install());
    const Installation before = *read_voice_installation();
    const std::string config_before = slurp(config_path);
    serve_catalog(update, "voice-2026.09.1");
    std::expected<VoiceStatus, std::string> result;
    {
      quelby::testing::FileFaultScope scope(
          {.nth = 1, .text = record.string(), .error = c.error, .sticky = c.sticky, .removals = true});
      result = install();
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "remove " + record.string() + ": " + platform::os_error_from_errno(c.error).text() +
                                  ". The previous voice installation is running. Your privacy choice is unchanged.");
    EXPECT_EQ(read_voice_installation(), before);
    EXPECT_EQ(slurp(config_path), config_before);
    EXPECT_TRUE(voice_status().ready);
    EXPECT_TRUE(fs::is_regular_file(runtimes / first.sha256 / voice_manifest_name));
    EXPECT_TRUE(fs::is_regular_file(runtimes / update.sha256 / voice_manifest_name));
    // The recovery's own removal of the record went through, or failed on the same disk.
    EXPECT_EQ(fs::exists(record), c.sticky);

    // A start signed out: the record names an update that is no longer installed, so it goes and
    // nothing else changes.
    token_.reset();
    voice_startup_task();
    token_ = "sess_1";
    for (int pass = 0; pass < 3; ++pass) supervisor_pass();
    EXPECT_EQ(read_voice_installation(), before);
    EXPECT_EQ(slurp(config_path), config_before);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(voice_status().ready);

    // A start signed in finds the update on offer and installs it; the start after keeps it.
    voice_startup_task();
    for (int pass = 0; pass < 3; ++pass) supervisor_pass();
    const auto updated = read_voice_installation();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->release, "voice-2026.09.1");
    EXPECT_FALSE(fs::exists(record));
    token_.reset();
    voice_startup_task();
    token_ = "sess_1";
    voice_startup_task();
    EXPECT_EQ(read_voice_installation(), updated);
    EXPECT_TRUE(voice_status().ready);
  }
}

// A start that puts the previous installation back but cannot remove the rollback record says so:
// the installation and configuration are back and run, and the record is left for the next start.
// While it still cannot go, what is asked meanwhile is refused with what is true now: the record no
// longer applies. The next start removes it and changes nothing else.
TEST_F(VoiceInstallTest, APutBackWhoseRecordCannotBeRemovedSaysWhatWasDone) {
  ASSERT_TRUE(install());
  const VoiceArchive update = unready_update();
  const fs::path record = voice_folder() / "rollback.json";
  const fs::path config_path = voice_config_path(config_);
  const Installation before = *read_voice_installation();
  const std::string config_before = slurp(config_path);
  serve_catalog(update, "voice-2026.09.1");
  ASSERT_NO_FATAL_FAILURE(leave_rollback_unfinished());
  const std::string cause = "remove " + record.string() + ": " + platform::os_error_from_errno(EROFS).text();
  const int restarts = restarts_;
  {
    quelby::testing::FileFaultScope scope(
        {.nth = 1, .text = record.string(), .error = EROFS, .sticky = true, .removals = true});
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The previous voice installation is put back, but the record of that rollback could not "
                               "be removed: " + cause + ". It is removed the next time Quelby Host starts or voice is "
                               "set up. Your privacy choice is unchanged.");
    EXPECT_EQ(read_voice_installation(), before);
    EXPECT_EQ(slurp(config_path), config_before);
    // What was put back is run.
    EXPECT_EQ(restarts_, restarts + 1);
    for (int pass = 0; pass < 3; ++pass) supervisor_pass();
    EXPECT_TRUE(voice_status().ready);

    auto again = set_voice_automatic_updates(false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A voice rollback record that no longer applies could not be removed: " + cause +
                                 ". It is removed the next time Quelby Host starts or voice is set up. Your privacy "
                                 "choice is unchanged.");
    EXPECT_EQ(read_voice_installation(), before);
    EXPECT_EQ(restarts_, restarts + 1);
    ASSERT_GE(quelby::testing::file_faults_fired(), 2);
  }
  ASSERT_TRUE(fs::exists(record));
  token_.reset();
  voice_startup_task();
  token_ = "sess_1";
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read_voice_installation(), before);
  EXPECT_EQ(slurp(config_path), config_before);
  EXPECT_EQ(restarts_, restarts + 1);
}

// A rollback record read back torn, empty, or in a shape this program never wrote (a field
// missing, the installation's record cut short) says nothing of what to put back. The start drops
// it, keeps both releases on disk and the update installed, and the owner is told voice needs
// attention instead of the update's own "installing".
TEST_F(VoiceInstallTest, ARollbackRecordReadBackTornOrEmptyLosesNoRelease) {
  ASSERT_TRUE(install());
  const VoiceArchive first = archive_;
  const VoiceArchive update = unready_update();
  const fs::path record = voice_folder() / "rollback.json";
  serve_catalog(update, "voice-2026.09.1");
  ASSERT_NO_FATAL_FAILURE(leave_rollback_unfinished());
  const std::string whole = slurp(record);
  const json parsed = json::parse(whole);
  json no_config = parsed;
  no_config.erase("config");
  json short_installation = parsed;
  short_installation["installation"].erase("runtime");
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"torn", whole.substr(0, whole.size() / 2)},
               {"no config", no_config.dump()},
               {"installation cut short", short_installation.dump()}};
  const Installation updated = *read_voice_installation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(records::write_private_file(record, c.bytes));
    token_.reset();
    voice_startup_task();
    token_ = "sess_1";
    EXPECT_EQ(read_voice_installation(), updated);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(state(), "needs_attention");
    EXPECT_FALSE(voice_status().ready);
    EXPECT_TRUE(fs::is_regular_file(voice_folder() / "runtimes" / first.sha256 / voice_manifest_name));
    EXPECT_TRUE(fs::is_regular_file(voice_folder() / "runtimes" / update.sha256 / voice_manifest_name));
    EXPECT_EQ(quelby::testing::temporaries_left(voice_folder().string()), std::vector<std::string>{});
  }
}

TEST_F(VoiceInstallTest, StartupTaskFollowsTheCatalog) {
  auto catalog_requests = [this] {
    std::size_t n = 0;
    for (const auto& r : coordinator_.requests()) n += r.path.ends_with("/manifest") ? 1 : 0;
    return n;
  };
  // Nothing installed, signed out, switched off or no automatic updates: no catalog request.
  voice_startup_task();
  EXPECT_EQ(catalog_requests(), 0u);
  ASSERT_TRUE(install());
  coordinator_.clear_requests();
  ASSERT_TRUE(set_voice_automatic_updates(false));
  voice_startup_task();
  token_.reset();
  voice_startup_task();
  EXPECT_EQ(catalog_requests(), 0u);
  token_ = "sess_1";
  ASSERT_TRUE(set_voice_automatic_updates(true));

  // The installed release: no install.
  const std::string revision = read_voice_installation()->revision;
  voice_startup_task();
  EXPECT_EQ(catalog_requests(), 1u);
  EXPECT_EQ(read_voice_installation()->revision, revision);

  // An older release in the catalog is installed too.
  VoiceArchive older = make_archive(bundle_content(stand_in_, "voice-2026.01.1"));
  serve_catalog(older, "voice-2026.01.1");
  voice_startup_task();
  EXPECT_EQ(read_voice_installation()->release, "voice-2026.01.1");
  EXPECT_TRUE(read_voice_installation()->update_automatically);
}

}  // namespace
}  // namespace quelby::packs

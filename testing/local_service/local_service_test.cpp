// The local stand-in of the Quelby service driven by the product's own clients: the browser
// sign-in with its proof of the code's verifier, what it refuses, and the owner's state kept
// across a restart; and the update the demo shows, through the product's self-updater and
// installer start; and the desktop watched through the stand-in's room in Chromium.
#include "testing/bounded_wait.hpp"
#include "testing/local_service/local_service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cell/cell_runtime.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/sign_in.hpp"
#include "host/common/account_messages.hpp"
#include "host/foundation/messages.hpp"
#include "host/update/app_update.hpp"
#include "host/update/app_updater.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"
#include "testing/browser_tmp.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/look_limits.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/private_display.hpp"
#include "testing/shown_language.hpp"

namespace quelby::testing {
namespace {

using nlohmann::json;

class LocalServiceTest : public MachineRootTest {
 protected:
  // The looks of who holds a loopback port or connection are given a limit a starved machine meets.
  const quelby::testing::LookLimitScope wide_looks_;
  void SetUp() override {
    MachineRootTest::SetUp();
    start();
  }
  void start() {
    auto service = LocalService::start({.state_dir = root() / "service"});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  clients::HttpAnswer send(std::string method, const std::string& path, std::optional<std::string> token = {},
                           std::optional<std::string> body = {}) {
    clients::HttpRequest request;
    request.method = std::move(method);
    request.url = service_->base_url() + path;
    request.bearer = std::move(token);
    request.body = std::move(body);
    request.json_body = request.body.has_value();
    // The program sets no limit here; a bound is kept only so that a stand-in that never answers
    // fails the test rather than holding it, and it is the suite's long one.
    request.timeout = quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
    auto answer = clients::coordinator_client().send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
    return answer ? *answer : clients::HttpAnswer{};
  }

  // The product's sign-in: its listener and PKCE pair, the stand-in's page approved, the code.
  struct Approved {
    std::string code;
    std::string verifier;
    std::string redirect;
  };
  Approved sign_in() {
    auto listener = clients::LoopbackListener::open();
    EXPECT_TRUE(listener);
    Approved approved;
    approved.redirect = listener->redirect_address();
    const auto pkce = clients::pkce_pair();
    approved.verifier = pkce.verifier;
    auto address = clients::sign_in_url(service_->base_url(), "email", approved.redirect, pkce.challenge, false,
                                        listener->state());
    EXPECT_TRUE(address);
    auto browser = std::async(std::launch::async, [&] { return service_->approve_sign_in(*address); });
    auto code = clients::await_sign_in_callback(std::move(*listener), clients::begin_sign_in_attempt(),
                                                std::chrono::seconds(60));
    auto pressed = quelby::testing::value_within(browser, "the approval's press in the browser");

    EXPECT_TRUE(pressed) << (pressed ? "" : pressed.error());
    EXPECT_TRUE(code) << (code ? "" : code.error());
    approved.code = code.value_or("");
    return approved;
  }

  std::string exchange_body(const Approved& a, const std::string& verifier) {
    return json{{"code", a.code}, {"code_verifier", verifier}, {"redirect_uri", a.redirect}, {"surface", "host"}}.dump();
  }

  std::unique_ptr<LocalService> service_;
};

TEST_F(LocalServiceTest, SessionsHostsAndTheDaemonsEnrolmentOutliveARestart) {
  Approved approved = sign_in();
  auto exchanged = send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = json::parse(exchanged.body).at("session").get<std::string>();
  EXPECT_TRUE(token.starts_with("sess_"));
  auto enrolled = send("POST", "/me/hosts", token, R"({"label":"desk-7","platform":"windows-x86_64"})");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const json host = json::parse(enrolled.body);
  const std::string host_id = host.at("host_id").get<std::string>();
  EXPECT_TRUE(host.at("api_key").get<std::string>().starts_with(host_id + "."));
  auto handed = clients::daemon_request("POST", "/enrollment", json{{"host_id", host_id}, {"api_key", "x"}}.dump());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, 200);

  service_.reset();
  start();
  auto me = clients::get_me(service_->base_url(), token);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->at("email"), "owner@demo.quelby.example");
  auto hosts = clients::list_account_hosts(service_->base_url(), token);
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(*hosts, std::vector<std::string>{host_id});
  auto info = clients::daemon_request("GET", "/info", std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body).at("host_id"), host_id);
  // The key file keeps its public half between runs, so a build made with it stays valid.
  EXPECT_EQ(service_->runtime_pack_public_key_line().size(), 56u);
}

// The first computer enrolled takes the enrolment the demo's Cell was set up under, so the Cell's
// setup record and the host agree; later enrolments are new. The stand-in runs no hosting election
// and says so as the service says a computer may not host the workspace, in the window's language.
TEST_F(LocalServiceTest, TheFirstComputerIsTheDemoCellsHostAndHostingIsRefusedInTheOwnersLanguage) {
  Approved approved = sign_in();
  auto exchanged = send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = json::parse(exchanged.body).at("session").get<std::string>();
  auto first = send("POST", "/me/hosts", token, R"({"label":"desk-7"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body).at("host_id"), LocalServiceOptions{}.first_host_id);
  auto second = send("POST", "/me/hosts", token, R"({"label":"desk-8"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string other = json::parse(second.body).at("host_id").get<std::string>();
  EXPECT_TRUE(other.starts_with("host_")) << other;
  EXPECT_NE(other, LocalServiceOptions{}.first_host_id);

  struct Case {
    const char* language;
    const char* begins;
  };
  for (const Case c : {Case{"en", "The local stand-in of the Quelby service"}, Case{"de", "Der lokale Ersatz"},
                       Case{"he", "\xD7\x94\xD7\xA9\xD7\x99\xD7\xA8\xD7\x95\xD7\xAA"}, Case{"fr", "Le substitut local"}}) {
    SCOPED_TRACE(c.language);
    quelby::testing::ScopedShownLanguage shown(c.language);
    auto eligibility = clients::cell_hosting_eligibility(service_->base_url(), token, LocalServiceOptions{}.first_host_id);
    ASSERT_TRUE(eligibility) << eligibility.error();
    EXPECT_EQ(eligibility->at("can_elect"), false);
    EXPECT_TRUE(eligibility->at("reason").get<std::string>().starts_with(c.begins)) << eligibility->dump();
  }
}

// The demo build opens the web application's pages and the downloads page on the stand-in, which
// has none of them: each page says so, and the account is in the workspace the demo's Cell is in.
TEST_F(LocalServiceTest, TheWebApplicationsPagesSayTheyAreNotPartOfTheStandIn) {
  for (const char* path : {"/app", "/app/agents/hire", "/download"}) {
    SCOPED_TRACE(path);
    auto page = send("GET", path);
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(page.body.find("Not part of the local stand-in"), std::string::npos) << page.body;
  }
  auto escaped = send("GET", "/app/%3Cscript%3E");
  EXPECT_EQ(escaped.body.find("<script>"), std::string::npos) << escaped.body;

  Approved approved = sign_in();
  auto exchanged = send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = json::parse(exchanged.body).at("session").get<std::string>();
  auto me = clients::get_me(service_->base_url(), token);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->at("customer_id"), LocalServiceOptions{}.owner_customer_id);
}

// What the stand-in answers itself carries no sentence of its own, which would be English in a
// window in any language: the offered release has no notes, and the desktop publisher the demo
// runs is reported as ready, for the window to say in the owner's words.
TEST_F(LocalServiceTest, ItsAnswersCarryNoEnglishSentenceOfItsOwn) {
  auto manifest = send("GET", "/app-updates/k2k-host/manifest?target=windows-x86_64&current_version=0.2.557");
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  const json release = json::parse(manifest.body);
  EXPECT_TRUE(release.contains("version")) << manifest.body;
  EXPECT_FALSE(release.contains("notes")) << manifest.body;

  // The private network is said to be unavailable, as the service says it, in no words of its own.
  Approved approved = sign_in();
  auto exchanged = send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = json::parse(exchanged.body).at("session").get<std::string>();
  auto network = send("POST", "/me/hosts/host_x/private-network-enrollment", token);
  auto deferral = common::private_network_setup_detail(network.status, network.body);
  ASSERT_TRUE(deferral) << network.status << " " << network.body;
  EXPECT_EQ(deferral->state, "unavailable");
  EXPECT_FALSE(deferral->message) << *deferral->message;

  auto permissions = clients::desktop_permissions(false);
  ASSERT_TRUE(permissions) << permissions.error();
  EXPECT_EQ(*permissions, (json{{"available", true}, {"screen", true}, {"accessibility", true}})) << permissions->dump();
}

// The stand-in has no runtime releases: its channel answers and offers none, so the host says that
// no runtime is offered for this computer, not that the channel is down and a retry would help.
TEST_F(LocalServiceTest, ItsRuntimeChannelAnswersAndOffersNoRelease) {
  auto answer = cell::ask_runtime_offer();
  ASSERT_TRUE(answer) << "the stand-in's daemon gave no channel answer";
  EXPECT_EQ(answer->mode, "paused");
  EXPECT_FALSE(answer->offer.has_value());
}

// A second demo on a machine where one runs finds its ports held: the stand-in says which port,
// and does not abort.
TEST_F(LocalServiceTest, APortAnotherServerHoldsIsNamedInAClearError) {
  HttpServer holder;
  const uint16_t held = holder.port();
  struct Case {
    const char* name;
    LocalServiceOptions options;
  };
  const Case cases[] = {
      {"coordinator", {.state_dir = root() / "second", .port = held, .serve_daemon_pipe = false}},
      {"TLS front", {.state_dir = root() / "third", .tls_port = held, .serve_daemon_pipe = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = LocalService::start(c.options);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:" + std::to_string(held)), std::string::npos)
        << second.error();
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  }
  // The running one goes on serving.
  auto me = send("GET", "/health");
  EXPECT_NE(me.status, 0);
}

TEST_F(LocalServiceTest, RefusesWhatASignInMustNotAccept) {
  Approved approved = sign_in();
  // A verifier that does not match the challenge, then the right one on the spent code.
  EXPECT_EQ(send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, "wrong-verifier")).status, 400);
  EXPECT_EQ(send("POST", "/auth/app/token", std::nullopt, exchange_body(approved, approved.verifier)).status, 400);

  const std::pair<std::string, int> cases[] = {
      // The code only ever goes to the product's own listener on this machine.
      {"/auth/email?redirect=http%3A%2F%2Fexample.com%2Fcb&code_challenge=abc", 400},
      {"/auth/approve?redirect=http%3A%2F%2F127.0.0.1.example.com%3A80%2Fcb&code_challenge=abc", 400},
      {"/auth/approve?redirect=http%3A%2F%2F127.0.0.1%3A80%2Fother&code_challenge=abc", 400},
      {"/auth/email?code_challenge=abc", 400},
      {"/me", 401},
      {"/me/hosts", 401},
      {"/me/cell-backups", 401},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(send("GET", path).status, status) << path;
  EXPECT_EQ(send("GET", "/me", "sess_made_up").status, 401);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The installed program and the built program the stand-in makes its newer release of: a script
// that says which version it is when it starts, on its output and in a file.
class LocalServiceDemoTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    built_ = root() / "build" / "Quelby Host";
    started_ = root() / "started-version";
    auto program_files = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
    ASSERT_TRUE(program_files);
    installed_ = *program_files / "Quelby Host" / "Quelby Host.exe";
    std::filesystem::create_directories(installed_.parent_path());
    std::filesystem::create_directories(root() / "build");
    const std::string program = "#!/bin/sh\necho 'Quelby Host 0.2.557 started'\n"
                                "echo 'Quelby Host 0.2.557' >'" + started_.string() + ".writing'\n"
                                "mv '" + started_.string() + ".writing' '" + started_.string() + "'\n";
    for (const auto& file : {built_, installed_}) {
      std::ofstream(file) << program;
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
  }

  std::filesystem::path built_;
  std::filesystem::path installed_;
  std::filesystem::path started_;
};

TEST_F(LocalServiceDemoTest, TheSignedNewerReleaseInstallsAndTheProgramStartsAgainAsTheNewVersion) {
  auto service = LocalService::start({.state_dir = root() / "service",
                                      .serve_daemon_pipe = false,
                                      .release_program = built_,
                                      .release_program_version = "0.2.557",
                                      .restarted_program_log = root() / "restarted.log"});
  ASSERT_TRUE(service) << service.error();
  // The self-updater as the demo build configures it: the stand-in's TLS front, its key and authority.
  update::UpdaterSettings settings;
  settings.endpoint = (*service)->secure_base_url() +
                      "/app-updates/k2k-host/manifest?target={{target}}&current_version={{current_version}}";
  settings.pubkey = base64_standard((*service)->updater_public_key_file());
  settings.current_version = "0.2.557";
  settings.ca_file = (*service)->certificate_authority_file();
  auto updater = update::AppUpdater::build(settings);
  ASSERT_TRUE(updater) << updater.error().text;
  auto offered = updater->check();
  ASSERT_TRUE(offered) << offered.error().text;
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.2.558");
  auto installer = updater->download(**offered, {});
  ASSERT_TRUE(installer) << installer.error().text;

  // Started as the install starts it; the installer puts the release in place and starts it.
  auto started = update::check_staged_installer((*offered)->version, *installer, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(quelby::testing::eventually([&] { return std::filesystem::exists(started_); }, std::chrono::seconds(120),
                                          std::chrono::milliseconds(50)));
  EXPECT_EQ(file_text(started_), "Quelby Host 0.2.558\n");
  // What the program started again says is kept, as the demo keeps every program's output.
  EXPECT_EQ(file_text(root() / "restarted.log"), "Quelby Host 0.2.558 started\n");
  EXPECT_NE(file_text(installed_).find("0.2.558"), std::string::npos);
  EXPECT_EQ(file_text(installed_).find("0.2.557"), std::string::npos);
  // The built program stays as it was.
  EXPECT_NE(file_text(built_).find("0.2.557"), std::string::npos);
}

TEST_F(LocalServiceDemoTest, AReleaseVersionOfAnotherLengthIsRefusedAtStart) {
  auto service = LocalService::start({.state_dir = root() / "service",
                                      .serve_daemon_pipe = false,
                                      .offered_version = "0.2.5580",
                                      .release_program = built_,
                                      .release_program_version = "0.2.557"});
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().find("must be as long as"), std::string::npos) << service.error();
}

// What the stand-in makes its offered release of: `program`, its `built` version text to become `offered`.
LocalServiceOptions stamping(const std::filesystem::path& program, const std::string& built, const std::string& offered) {
  LocalServiceOptions options;
  options.offered_version = offered;
  options.release_program = program;
  options.release_program_version = built;
  return options;
}

// The stamped release reports the version it was stamped with: a real built program that prints
// its version, copied the way the offered release is made and started. A version the compiler
// folded into instructions would survive the stamp and the copy would report the old one.
TEST_F(LocalServiceDemoTest, AStampedCopyOfARealProgramReportsTheStampedVersion) {
  const std::string built_version(build::version);
  ASSERT_EQ(built_version.size(), 7u);
  const std::string offered[] = {"0.2.558", "9.8.765", built_version};
  for (const auto& version : offered) {
    const auto release = root() / "release" / version / "program";
    auto stamped = stamp_release(stamping(VERSION_PROBE_PATH, built_version, version), release);
    ASSERT_TRUE(stamped) << stamped.error();
    platform::ProcessOptions run;
    run.program = release;
    run.stdout_target = platform::StdioTarget::file(release.string() + ".out");
    auto started = platform::start_process(run);
    ASSERT_TRUE(started) << started.error().text();
    auto ended = started->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended && (**ended).exit_code() == 0) << version;
    EXPECT_EQ(file_text(release.string() + ".out"), version + "\n");
  }
}

// The stamp makes what one pass over the whole program makes, wherever its reads cut the program:
// a version text across two reads is replaced, and a replaced text is never searched again (a new
// version whose end and the bytes after it spell the old one must stay as it is).
TEST_F(LocalServiceDemoTest, AStampReplacesEachVersionTextOnceWhereverTheReadsCut) {
  constexpr std::size_t read_size = 1 << 20;
  struct Case {
    std::size_t at;
    std::string bytes;
    std::string stamped;
  };
  const Case cases[] = {
      {read_size - 3, "0.2.557", "9.8.760"},
      {read_size - 7, "0.2.557.2.557", "9.8.760.2.557"},
      {read_size - 7, "0.2.5570.2.557", "9.8.7609.8.760"},
      {read_size - 1, "0.2.55", "0.2.55"},
  };
  for (const auto& c : cases) {
    const auto program = root() / "program";
    std::ofstream(program, std::ios::binary | std::ios::trunc) << std::string(c.at, 'x') << c.bytes << "end";
    const auto release = root() / "release" / "program";
    auto stamped = stamp_release(stamping(program, "0.2.557", "9.8.760"), release);
    ASSERT_TRUE(stamped) << stamped.error();
    const std::string text = file_text(release);
    ASSERT_EQ(text.size(), c.at + c.bytes.size() + 3) << c.bytes;
    EXPECT_EQ(text.find_first_not_of('x'), c.at) << c.bytes;
    EXPECT_EQ(text.substr(c.at), c.stamped + "end") << c.bytes;
  }
}

// The desktop is painted one colour, so the pictures the room's viewer decodes are known to be
// of this screen.
void paint_desktop(const std::string& colour) {
  const auto xsetroot = platform::find_on_path("xsetroot");
  ASSERT_TRUE(xsetroot) << "xsetroot is missing";
  platform::ProcessOptions paint;
  paint.program = *xsetroot;
  paint.args = {"-solid", colour};
  auto painter = platform::start_process(paint);
  ASSERT_TRUE(painter) << painter.error().text();
  auto ended = painter->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended && (**ended).exit_code() == 0) << "xsetroot did not paint";
}

// The first line of the file that starts with `kind` and a space and is wanted, as JSON.
std::optional<json> report_line(const std::filesystem::path& file, std::string_view kind,
                                const std::function<bool(const json&)>& wanted = [](const json&) { return true; }) {
  std::istringstream lines(file_text(file));
  const std::string prefix = std::string(kind) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    json value = json::parse(line.substr(prefix.size()), nullptr, false);
    if (!value.is_discarded() && wanted(value)) return value;
  }
  return std::nullopt;
}

bool near_colour(const json& picture, const int (&colour)[3]) {
  constexpr int colour_tolerance = 40;
  if (!picture.contains("centre") || !picture["centre"].is_array() || picture["centre"].size() != 3) return false;
  for (int channel = 0; channel < 3; ++channel) {
    if (!picture["centre"][channel].is_number_integer() ||
        std::abs(picture["centre"][channel].get<int>() - colour[channel]) > colour_tolerance)
      return false;
  }
  return true;
}

// The desk-publisher casting the screen of a private 640x480 desktop into the stand-in's room, and
// the room viewer page in headless Chromium watching it through the room, as the demo runs them.
class RoomWatchTest : public LocalServiceDemoTest {
 protected:
  void SetUp() override {
    LocalServiceDemoTest::SetUp();
    ASSERT_TRUE(display_.start_with("640x480x24", true)) << "Xvfb did not start";
    auto service = LocalService::start({.state_dir = root() / "service",
                                        .serve_coordinator = false,
                                        .serve_daemon_pipe = false,
                                        .serve_room = true});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    ASSERT_TRUE(service_->room_url().starts_with("ws://127.0.0.1:"));
  }
  void TearDown() override {
    for (auto* process : {&viewer_, &publisher_}) {
      if (*process) stop(**process);
    }
    service_.reset();
    LocalServiceDemoTest::TearDown();
  }

  static void stop(platform::Process& process) {
    (void)process.kill(SIGTERM);
    if (auto stopped = process.wait_for(std::chrono::seconds(20)); !stopped || !*stopped) {
      (void)process.kill(SIGKILL);
      (void)process.wait();
    }
  }

  // The tokens travel in the environment, where other accounts cannot read them.
  void cast() {
    platform::ProcessOptions cast;
    cast.program = DESK_PUBLISHER_PATH;
    cast.args = {"--source", "x11", "--display", std::getenv("DISPLAY"), "--w", "640", "--h", "480", "--fps", "15",
                 "--codec", "h264", "--url", service_->room_url()};
    cast.env_set = {{"LIVEKIT_TOKEN", service_->room_publisher_token()}};
    cast.stdout_target = platform::StdioTarget::file(root() / "publisher.out");
    cast.stderr_target = platform::StdioTarget::file(root() / "publisher.err");
    auto publisher = platform::start_process(cast);
    ASSERT_TRUE(publisher) << publisher.error().text();
    publisher_ = std::move(*publisher);
  }

  void watch(std::vector<std::string> options) {
    platform::ProcessOptions watch;
    watch.program = QUELBY_NODE_PATH;
    watch.args = {ROOM_VIEWER_SCRIPT, "--url", service_->room_url(), "--screen"};
    watch.args.insert(watch.args.end(), options.begin(), options.end());
    watch.env_set = {{"ROOM_TOKEN", service_->room_viewer_token()}, quelby::testing::browser_tmp_in(root())};
    watch.stdout_target = platform::StdioTarget::file(viewer_out());
    watch.stderr_target = platform::StdioTarget::file(root() / "viewer.err");
    auto viewer = platform::start_process(watch);
    ASSERT_TRUE(viewer) << viewer.error().text();
    viewer_ = std::move(*viewer);
  }

  // Waits (bounded) for a report line of the viewer's, while the viewer runs.
  std::optional<json> await_line(std::string_view kind, const std::function<bool(const json&)>& wanted,
                                 std::chrono::seconds limit) {
    // Looked for until it came or the viewer ended, then once more for a line written as it ended.
    (void)quelby::testing::eventually(
        [&] {
          if (report_line(viewer_out(), kind, wanted)) return true;
          auto ended = viewer_->try_wait();
          return ended && ended->has_value();
        },
        limit, std::chrono::milliseconds(100));
    return report_line(viewer_out(), kind, wanted);
  }

  std::string reports() {
    return file_text(viewer_out()) + file_text(root() / "viewer.err") + file_text(root() / "publisher.err");
  }
  std::filesystem::path viewer_out() const { return root() / "viewer.out"; }

  PrivateDisplay display_;
  std::unique_ptr<LocalService> service_;
  std::optional<platform::Process> publisher_;
  std::optional<platform::Process> viewer_;
};

constexpr int blue[3] = {0x20, 0x80, 0xe0};
constexpr int orange[3] = {0xe0, 0x80, 0x20};

// What the demo shows in its viewer: the pictures of the screen, decoded in Chromium from the room.
TEST_F(RoomWatchTest, TheScreenOfTheDesktopIsWatchedThroughTheRoomInChromium) {
  ASSERT_NO_FATAL_FAILURE(paint_desktop("#2080e0"));
  ASSERT_NO_FATAL_FAILURE(cast());
  // The viewer ends by itself once it has the pictures, or at its own limit.
  ASSERT_NO_FATAL_FAILURE(watch({"--frames", "10", "--limit-s", "200"}));
  auto ended = viewer_->wait_for(std::chrono::seconds(230));
  ASSERT_TRUE(ended && *ended) << reports();
  viewer_.reset();

  auto pictures = report_line(viewer_out(), "pictures");
  ASSERT_TRUE(pictures && pictures->contains("colours") && !(*pictures)["colours"].empty()) << reports();
  EXPECT_GE(pictures->at("frames").size(), 10u) << reports();
  const json& last = (*pictures)["colours"].back();
  EXPECT_EQ(last.value("width", 0), 640) << reports();
  EXPECT_EQ(last.value("height", 0), 480) << reports();
  EXPECT_TRUE(near_colour(last, blue)) << reports();
}

// The demo's viewer watches for as long as the demo runs: the picture it keeps follows the screen
// after its first pictures (the desktop shown a second after the program's window appeared may not
// have its page drawn yet) and after a new browser took over, and it ends when it is stopped.
TEST_F(RoomWatchTest, AViewerThatKeepsWatchingFollowsTheScreenUntilItIsStopped) {
  const auto snapshot = root() / "room-viewer.png";
  ASSERT_NO_FATAL_FAILURE(paint_desktop("#2080e0"));
  ASSERT_NO_FATAL_FAILURE(cast());
  // A limit shorter than the test's waits: a viewer that keeps watching is past it.
  ASSERT_NO_FATAL_FAILURE(watch({"--frames", "5", "--snapshot", snapshot.string(), "--keep-watching", "--refresh-s",
                                 "1", "--renew-s", "10", "--limit-s", "200"}));
  ASSERT_TRUE(await_line("pictures", [](const json&) { return true; }, std::chrono::seconds(230))) << reports();
  EXPECT_TRUE(std::filesystem::exists(snapshot)) << reports();

  ASSERT_NO_FATAL_FAILURE(paint_desktop("#e08020"));
  auto picture = await_line("picture", [](const json& p) { return near_colour(p, orange); }, std::chrono::seconds(120));
  ASSERT_TRUE(picture) << reports();
  EXPECT_EQ(picture->value("width", 0), 640) << reports();
  EXPECT_EQ(picture->value("height", 0), 480) << reports();
  EXPECT_TRUE(std::filesystem::exists(snapshot)) << reports();
  // A new browser takes over the watching, and the picture goes on following the screen.
  ASSERT_TRUE(await_line("renewed", [](const json& r) { return r.value("renewals", 0) >= 1; },
                         std::chrono::seconds(120)))
      << reports();
  ASSERT_NO_FATAL_FAILURE(paint_desktop("#2080e0"));
  EXPECT_TRUE(await_line("picture", [](const json& p) { return near_colour(p, blue); }, std::chrono::seconds(120)))
      << reports();
  auto running = viewer_->try_wait();
  ASSERT_TRUE(running && !running->has_value()) << "the viewer stopped by itself\n" << reports();

  (void)viewer_->kill(SIGTERM);
  auto ended = viewer_->wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(ended && *ended) << "the viewer did not end when it was stopped";
  if (ended && *ended) viewer_.reset();
  EXPECT_FALSE(report_line(viewer_out(), "problem")) << reports();
}

}  // namespace
}  // namespace quelby::testing

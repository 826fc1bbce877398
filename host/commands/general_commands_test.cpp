/*
 * Runs the real command bodies through the dispatcher and checks the exact answers a caller would
 * get. A local HTTP server plays the coordinator, a pipe server plays the host daemon, and the
 * remaining services are functions the fixture or the test sets. The dispatcher is built from
 * those services at the first call, so a test sets them before it, or drops the dispatcher to have
 * it built again. Removal flags, the shown language and the session cache are process-wide, which
 * is why the setup resets them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "host/clients/coordinator.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/commands/command_services.hpp"
#include "host/commands/dispatcher.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "host/foundation/messages.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/shown_language.hpp"
#include "testing/tls_front.hpp"
#include "testing/eventually.hpp"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_answer;
using testing::HttpServer;
using testing::PipeDaemon;
using testing::ScriptedResponse;

using Result = std::pair<bool, std::string>;

// Gives a test its own coordinator, app and services, plus call() to run a command as the shell
// would. A test starts signed out and with no removal in progress; whatever else it needs, it
// arranges itself.
class CommandsTest : public testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    // A token remembered from an earlier test would make this one start signed in.
    clients::reset_session_cache_for_testing();
    // The interface language is process-wide; a test that changes it must not reach the next one.
    shown_language_.show("en");
    common::app_removing().store(false);
    removal_finished().store(false);
    // Asked anew for each use, so the commands and the tests agree on the address under which the
    // session token is stored.
    services.service_url = [this] { return coordinator.base_url(); };
    services.opener_pages = [] { return common::OpenerPages{"https://console.test", "https://maker.test/downloads"}; };
    // Records the code instead of ending the process; the quit test reads the list afterwards.
    services.exit_app = [this](int code) { exit_codes.push_back(code); };
    // Refuses by default, so a test that forgets to replace it fails at sign-in instead of opening
    // a browser.
    services.open_browser = [](std::string_view) -> std::expected<void, std::string> {
      return std::unexpected(std::string("open browser: none in tests"));
    };
    // A fixed status, so a test sees exactly the requests its command makes.
    services.collect_host_status = [](common::AppHandle&) {
      records::HostStatus status;
      status.base_url = "status-for-test";
      return status;
    };
  }
  void TearDown() override {
    common::app_removing().store(false);
    MachineRootTest::TearDown();
  }

  // Sends one command and blocks until its answer, so tests can treat synchronous and asynchronous
  // commands alike. A time limit turns a lost answer into "<no answer>".
  Result call(const std::string& name, std::string args = "{}") {
    // Built at the first call, not in SetUp, so that a test can still replace services before its
    // first command. After that, only a reset of the dispatcher brings changed services in.
    if (!dispatcher) dispatcher = std::make_unique<Dispatcher>(app, command_bodies(services));
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result> got;
    // The answer may come from another thread and writes to locals of this function, which is why
    // the function waits for it under the same mutex.
    Invocation invocation{name, Payload{std::move(args), false}, "main", [&](bool ok, std::string payload) {
                            std::lock_guard lock(mutex);
                            got = Result{ok, std::move(payload)};
                            changed.notify_all();
                          }};
    EXPECT_TRUE(dispatcher->invoke_handler(std::move(invocation))) << name;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return got.has_value(); });
    return got.value_or(Result{false, "<no answer>"});
  }

  // Returns null when the server cannot start, after recording the reason, so callers assert the
  // pointer before using it. The handler is set before any command can send a request.
  std::unique_ptr<PipeDaemon> start_daemon(std::function<std::string(const testing::RecordedRequest&)> handler) {
    auto daemon = PipeDaemon::start();
    EXPECT_TRUE(daemon) << daemon.error();
    if (!daemon) return nullptr;
    (*daemon)->set_handler(std::move(handler));
    return std::move(*daemon);
  }

  HttpServer coordinator;
  CommandServices services;
  common::test::RecordingApp app;
  std::vector<int> exit_codes;
  // Declared last and therefore destroyed first, while the app, the services and the coordinator
  // its bodies work with still exist.
  std::unique_ptr<Dispatcher> dispatcher;
};

// Has to stay equal to the fixed status set in the fixture. Commands that answer with the host
// status are compared against this text, and the fixed status adds no requests of its own to the
// ones counted.
std::string status_answer() {
  records::HostStatus status;
  status.base_url = "status-for-test";
  return records::host_status_to_json(status);
}

// --- opening commands ----------------------------------------------------------------------------

TEST_F(CommandsTest, OpeningCommandsOpenTheirExactAddresses) {
  // The service reads this variable at the time of the call, so assigning to it later changes the
  // result without building the dispatcher again.
  std::optional<std::string> host_id;
  services.configured_host_id = [&] { return host_id; };
  struct Case {
    std::string command, args, url;
  };
  const std::string long_id = "host_" + std::string(124, 'a');  // 129 characters
  // Values that do not fit are left out of the address instead of failing the command: the agent
  // "two words" opens the plain chat page, and the goal "AI_HELPER" in capitals the plain signup
  // page. The settings page instead escapes its agent, so "a/b c" becomes "a%2Fb%20c" and the
  // slash cannot add a path segment.
  const std::vector<Case> cases = {
      {"open_coordinator_ui", "{}", "https://console.test"},
      {"open_connected_applications_ui", "{}", "https://console.test/settings?section=apps#connected-applications"},
      {"open_models_ui", "{}", "https://console.test/models/deployments/local"},
      {"open_voice_settings", "{}", "https://console.test/settings?section=voice"},
      {"open_download_page", "{}", "https://maker.test/downloads"},
      {"open_agent_chat_ui", R"({"agent":"helper-1.x_y"})", "https://console.test/chat?agent=helper-1.x_y"},
      {"open_agent_chat_ui", R"({"agent":"two words"})", "https://console.test/chat"},
      {"open_agent_chat_ui", R"({"agent":null})", "https://console.test/chat"},
      {"open_signup_ui", R"({"goal":"ai_helper"})", "https://console.test/signup?goal=ai_helper"},
      {"open_signup_ui", R"({"goal":"AI_HELPER"})", "https://console.test/signup"},
      {"open_signup_ui", "{}", "https://console.test/signup"},
      {"open_agent_settings_ui", R"({"agent":"a/b c"})", "https://console.test/agents/a%2Fb%20c?profile=apps"},
      {"open_hire_agent_ui", "{}", "https://console.test/agents?hire=1&placement=host"},
      {"open_host_settings_ui", "{}", "https://console.test/hosts"},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call(c.command, c.args);
    EXPECT_TRUE(ok) << c.command << ": " << answer;
    EXPECT_EQ(answer, "null");
    // Ends the test when nothing was opened, since taking the last element of an empty list would
    // be undefined.
    ASSERT_FALSE(app.opened().empty());
    EXPECT_EQ(app.opened().back(), c.url) << c.command << " " << c.args;
  }
  host_id = "host_abc-1";
  call("open_hire_agent_ui");
  EXPECT_EQ(app.opened().back(), "https://console.test/agents?hire=1&placement=host&host_id=host_abc-1");
  call("open_host_settings_ui");
  EXPECT_EQ(app.opened().back(), "https://console.test/hosts?host=host_abc-1");
  // At 129 characters the two pages differ: the hosts page drops the identifier and opens without
  // a selection, while the hire page still carries it.
  host_id = long_id;
  call("open_host_settings_ui");
  EXPECT_EQ(app.opened().back(), "https://console.test/hosts");
  call("open_hire_agent_ui");
  EXPECT_EQ(app.opened().back(), "https://console.test/agents?hire=1&placement=host&host_id=" + long_id);

  // The opener's failure is the answer, unchanged.
  app.open_error = "no browser";
  EXPECT_EQ(call("open_coordinator_ui"), Result(false, "no browser"));
  // The opener still fails at this point, but the argument error comes back, because decoding
  // happens before the body runs.
  auto missing = call("open_agent_settings_ui");
  EXPECT_EQ(missing.second,
            "invalid args `agent` for command `open_agent_settings_ui`: command open_agent_settings_ui missing "
            "required key agent");
  // A known pane gets the answer of this platform, an unknown one is named in the error, so the
  // pane is looked up before the platform is considered.
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":"filevault"})"),
            Result(false, "System Settings exists only on macOS"));
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":"camera"})"), Result(false, "unknown settings pane camera"));
}

TEST_F(CommandsTest, NativeCopyRebuildsTheTrayOnlyWhenLabelsChange) {
  std::map<std::string, std::string> installed;
  int rebuilds = 0;
  // Reports whether the labels differ from the installed ones; the command decides by that result
  // whether the tray is rebuilt.
  services.install_native_copy = [&](const std::map<std::string, std::string>& labels) {
    bool changed = labels != installed;
    installed = labels;
    return changed;
  };
  services.rebuild_tray = [&] { ++rebuilds; };
  EXPECT_EQ(call("set_native_copy", R"({"labels":{"tray.quit":"Beenden"},"language":"de"})"), Result(true, "null"));
  // Same labels, other language: the language is saved, but nothing in the tray changes, so the
  // count stays at 1.
  EXPECT_EQ(call("set_native_copy", R"({"labels":{"tray.quit":"Beenden"},"language":"fr"})"), Result(true, "null"));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(installed.at("tray.quit"), "Beenden");

  // A language the disk cannot store is answered with the disk's words, never as saved; the labels
  // still go in, and the earlier choice stays.
  std::pair<bool, std::string> answer;
  {
    // Makes file operations on the ui-language file fail with a full disk, from the first one on.
    // The braces end the fault before the saved language is read back below.
    quelby::testing::FileFaultScope full({.nth = 1, .text = "ui-language", .error = ENOSPC, .sticky = true});
    answer = call("set_native_copy", R"({"labels":{"tray.quit":"Quit"},"language":"he"})");
  }
  EXPECT_FALSE(answer.first);
  EXPECT_TRUE(answer.second.starts_with("There is not enough space on the disk.")) << answer.second;
  EXPECT_EQ(installed.at("tray.quit"), "Quit");
  // The second call saved fr. The failed attempt to save he must leave that value whole, not empty
  // or half written.
  EXPECT_EQ(foundation::read_ui_language(), "fr");
}

// --- synchronous state commands ------------------------------------------------------------------

TEST_F(CommandsTest, SynchronousStateCommands) {
  // The exchange hands out the pending check once: the first call takes true and leaves false for
  // the second.
  std::atomic<bool> pending{true};
  services.take_pending_update_check = [&] { return pending.exchange(false); };
  EXPECT_EQ(call("take_pending_update_check"), Result(true, "true"));
  EXPECT_EQ(call("take_pending_update_check"), Result(true, "false"));
  EXPECT_EQ(call("nvidia_driver_state"), Result(true, R"({"offer":"none"})"));
  EXPECT_EQ(call("enrollment_conflict_options"), Result(true, R"({"canAskRelease":false})"));
  EXPECT_EQ(call("linux_window_control", R"({"action":"close"})"),
            Result(false, "Linux window controls are unavailable on this platform"));
  // The double negation only says that the text is found: the key is required, and its absence is
  // told before the platform answer.
  EXPECT_FALSE(call("linux_window_control").second.find("missing required key action") == std::string::npos);

  // The counter is process-wide and may have any value by now, so the test compares with the value
  // read just before. A cancel raises it by exactly one.
  auto generation = voice_install_generation().load();
  EXPECT_EQ(call("cancel_voice_install"), Result(true, "null"));
  EXPECT_EQ(voice_install_generation().load(), generation + 1);

  // Cleared first, so that the true found afterwards can only come from the command.
  uninstall_stop_waiting().store(false);
  EXPECT_EQ(call("factory_uninstall_stop_waiting"), Result(true, "null"));
  EXPECT_TRUE(uninstall_stop_waiting().load());

  // On another system the preflight still succeeds as a command and carries the reason as a
  // blocker, so the caller can show it like any other result.
  auto preflight = json::parse(call("linux_host_preflight").second);
  EXPECT_EQ(preflight["supported"], false);
  EXPECT_EQ(preflight["blockers"], json::array({"Linux Host preflight requires Linux"}));
  EXPECT_EQ(preflight["profile"], "personal");

  // The severity is accepted with a capital letter. Leaving it out fails in argument decoding,
  // since the table marks it as required.
  EXPECT_EQ(call("report_ui_signal", R"({"code":"host_app.ui.x","severity":"Info"})"), Result(true, "null"));
  EXPECT_FALSE(call("report_ui_signal", R"({"code":"host_app.ui.x"})").first);
}

TEST_F(CommandsTest, CancelUpdateWaitWakesAWaiter) {
  update_wait_cancelled().store(false);
  std::atomic<bool> cancelled{false};
  std::thread waiter([&] { cancelled = wait_update_cancel(quelby::testing::eventually_limit); });
  // Gives the thread time to reach its wait, so that the command has a sleeping waiter to wake.
  // The waiter's own limit is far longer than a wake should need.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(call("cancel_update_wait"), Result(true, "null"));
  // Joining first makes sure that the result has been stored before it is read, and that the
  // thread no longer uses the local variable.
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(update_wait_cancelled().load());
  // The command leaves the flag set after the waiter has gone, so it is cleared here for the tests
  // that follow in this process.
  update_wait_cancelled().store(false);
}

// Quitting is allowed while a removal runs and also once it has finished, when the first flag may
// already be off. The refused call must not exit, so the two allowed ones leave exactly two codes
// of 0.
TEST_F(CommandsTest, QuitAfterRemovalOnly) {
  EXPECT_EQ(call("factory_uninstall_quit"), Result(false, "Quelby Host hasn't started removing itself"));
  EXPECT_TRUE(exit_codes.empty());
  common::app_removing().store(true);
  EXPECT_EQ(call("factory_uninstall_quit"), Result(true, "null"));
  common::app_removing().store(false);
  removal_finished().store(true);
  EXPECT_EQ(call("factory_uninstall_quit"), Result(true, "null"));
  removal_finished().store(false);
  EXPECT_EQ(exit_codes, (std::vector<int>{0, 0}));
}

// --- setup commands ------------------------------------------------------------------------------

TEST_F(CommandsTest, DiagnosticsLabels) {
  // The report of this build's sources on the test's machine root; the session is looked up for the
  // service address the commands use.
  auto report = [&](const json& args) -> std::pair<bool, std::string> {
    auto [ok, payload] = call("setup_diagnostics_preview", args.dump());
    if (!ok) return {false, payload};
    // The payload is a JSON string, quotes and escapes included. Parsing it gives back real line
    // breaks, which the searches below depend on.
    return {true, json::parse(payload).get<std::string>()};
  };
  // One letter and 39 digits make 40 characters, the longest label accepted; the same text with
  // one more letter is in the refused list.
  const std::string forty = "a" + std::string(39, '9');
  for (const std::string& good : {std::string("a"), forty, std::string("setup_1")}) {
    auto [ok, text] = report({{"step", good}, {"reason", "ok"}, {"detail", ""}});
    ASSERT_TRUE(ok) << text;
    EXPECT_TRUE(text.starts_with("Quelby Host setup diagnostics\n")) << good;
    EXPECT_NE(text.find("\nstep: " + good + "\nreason: ok\n"), std::string::npos) << good;
    EXPECT_NE(text.find("signed in to Quelby: no\n"), std::string::npos);
    // The label moves to the reason, so that both fields are seen to follow the same rule.
    auto [swapped_ok, swapped] = report({{"step", "ok"}, {"reason", good}, {"detail", "d"}});
    ASSERT_TRUE(swapped_ok) << swapped;
    EXPECT_NE(swapped.find("\nstep: ok\nreason: " + good + "\n"), std::string::npos) << good;
  }
  // A label starts with a small letter and goes on with small letters, digits or underscores. The
  // refused ones are empty, too long at 41, begin with a digit or an underscore, or contain a
  // capital or a hyphen.
  for (const std::string& bad : {std::string(""), forty + "a", std::string("1a"), std::string("_a"),
                                 std::string("aB"), std::string("a-b")}) {
    json args{{"step", bad}, {"reason", "ok"}, {"detail", ""}};
    EXPECT_EQ(call("setup_diagnostics_preview", args.dump()), Result(false, "invalid diagnostics label")) << bad;
    json swapped{{"step", "ok"}, {"reason", bad}, {"detail", ""}};
    EXPECT_EQ(call("setup_diagnostics_preview", swapped.dump()), Result(false, "invalid diagnostics label")) << bad;
    // Sending applies the same check and answers with the same words, although the text itself
    // would be fine.
    json send{{"step", bad}, {"reason", "ok"}, {"text", "x"}};
    EXPECT_EQ(call("setup_diagnostics_send", send.dump()), Result(false, "invalid diagnostics label")) << bad;
  }
  // From here on the report must say that somebody is signed in without containing the token. The
  // removal flag is set as well, because the preview is still available during a removal.
  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_secret"));
  common::app_removing().store(true);
  auto [ok, text] = report({{"step", "a"}, {"reason", "b"}, {"detail", ""}});
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("signed in to Quelby: yes\n"), std::string::npos);
  EXPECT_EQ(text.find("sess_secret"), std::string::npos);
}

TEST_F(CommandsTest, SetupCommandsAgainstTheHostDaemon) {
  {
    // The default repair answers at once for a healthy host daemon.
    auto healthy = start_daemon([](const testing::RecordedRequest&) { return http_answer(200, "{}"); });
    ASSERT_TRUE(healthy);
    EXPECT_EQ(call("setup_install_daemon"), Result(true, R"("daemon already running")"));
    // This dispatcher was built with the default repair. Dropping it lets the next call pick up
    // the ensure_host_service function set below.
    dispatcher.reset();
  }
  std::vector<bool> ensured;
  // Notes the flag it is given and fails on purpose, so its error in an answer proves that the
  // command came through here.
  services.ensure_host_service = [&](common::AppHandle&, bool skip) -> std::expected<std::string, std::string> {
    ensured.push_back(skip);
    return std::unexpected(std::string("service down"));
  };
  // The daemon's handler reads this variable at each request, so changing it changes the next
  // answer.
  int status = 200;
  auto daemon = start_daemon([&](const testing::RecordedRequest&) { return http_answer(status, "{}"); });
  ASSERT_TRUE(daemon);
  EXPECT_EQ(call("setup_migrate_daemon"), Result(true, R"("host service already supports this app")"));
  // 404 is the answer taken as an older daemon: a 200 above needed no migration, and a 500 below
  // is reported as something else. Only the 404 asks for the host service, once, with the flag
  // true.
  status = 404;
  EXPECT_EQ(call("setup_migrate_daemon"), Result(false, "service down"));
  EXPECT_EQ(ensured, std::vector<bool>{true});
  status = 500;
  auto other = call("setup_migrate_daemon");
  // Only the common beginning is compared. An answering daemon adds its own description after it,
  // a stopped one the reason it could not be reached.
  EXPECT_TRUE(other.second.starts_with("the host service is not reporting a version mismatch: daemon ")) << other.second;
  daemon->stop();
  auto absent = call("setup_migrate_daemon");
  EXPECT_TRUE(absent.second.starts_with("the host service is not reporting a version mismatch: ")) << absent.second;

  // These commands have nothing to do on this platform and say so as a success, so a caller does
  // not show a failure or try again.
  EXPECT_EQ(call("setup_retry_daemon_update"),
            Result(true, R"("Windows background service updates are managed by the Host installer")"));
  EXPECT_EQ(call("retry_runtime_packs"), Result(true, R"("Windows compute runtimes are managed by the Host service")"));
  // Four of the names are refused by the dispatcher; setup_company_computer has the rule body and
  // refuses itself. The caller must not see a difference.
  common::app_removing().store(true);
  for (const char* name : {"setup_install_daemon", "setup_migrate_daemon", "setup_retry_daemon_update",
                           "retry_runtime_packs", "setup_company_computer"}) {
    EXPECT_EQ(call(name), Result(false, "Quelby Host is being removed from this Mac. [host_error:removing]")) << name;
  }
}

// --- uninstall start and forget enrollment --------------------------------------------------------

TEST_F(CommandsTest, UninstallStartChecksTheConfirmationPhrase) {
  const std::string type_to_confirm = "Type \"uninstall quelby host\" to confirm";
  // The phrase is right but a required flag is absent, so the answer comes from argument decoding
  // and the phrase is not looked at yet.
  auto missing = call("factory_uninstall_start", R"({"confirmation":"uninstall quelby host"})");
  EXPECT_EQ(missing.second,
            "invalid args `resetPrivacyHistory` for command `factory_uninstall_start`: command factory_uninstall_start "
            "missing required key resetPrivacyHistory");
  EXPECT_EQ(call("factory_uninstall_start", R"({"confirmation":"uninstall quelby","resetPrivacyHistory":false})"),
            Result(false, type_to_confirm));
  // Past the phrase the plan decides; without the Cell library wired in it cannot be made.
  auto passed = call("factory_uninstall_start", R"({"confirmation":"  Uninstall QUELBY Host\t","resetPrivacyHistory":true})");
  EXPECT_FALSE(passed.first);
  EXPECT_NE(passed.second, type_to_confirm);
  EXPECT_TRUE(confirmation_matches(" uninstall quelby host "));
  EXPECT_FALSE(confirmation_matches("uninstall  quelby host"));

  // Receives a copy of the request, so the decoded options can be checked after the command has
  // returned.
  UninstallStartRequest seen;
  services.run_factory_uninstall = [&](common::AppHandle&, const UninstallStartRequest& request)
      -> std::expected<records::UninstallStartResult, std::string> {
    seen = request;
    return records::UninstallStartResult{true, "running", "Removing"};
  };
  dispatcher.reset();
  // An optional flag sent as null arrives as false, and the reason arrives unchanged. The result's
  // three fields are written out as the answer.
  auto started = call("factory_uninstall_start",
                      R"({"confirmation":"uninstall quelby host","resetPrivacyHistory":true,"deleteUnsavedComputers":null,"reason":"leaving"})");
  EXPECT_EQ(started, Result(true, R"({"started":true,"outcome":"running","detail":"Removing"})"));
  EXPECT_FALSE(seen.delete_unsaved_computers);
  EXPECT_EQ(seen.reason, "leaving");
  EXPECT_TRUE(seen.reset_privacy_history);

  common::app_removing().store(true);
  dispatcher.reset();
  // Without the function set above, a started removal can no longer be the answer. The command's
  // rule is runs, so it is its own check that says a removal is already going on, in other words
  // than the general refusal.
  services.run_factory_uninstall = nullptr;
  EXPECT_EQ(call("factory_uninstall_start", R"({"confirmation":"uninstall quelby host","resetPrivacyHistory":true})"),
            Result(false, "Quelby Host is already being removed"));
}

TEST_F(CommandsTest, ForgetEnrollmentOnlyOnClearAnswers) {
  // The handler reads both texts at each request, so the test changes what the daemon says by
  // assigning to them.
  std::string info = R"({"host_id":"host_1"})";
  std::string health = R"({"auth_state":"active"})";
  auto daemon = start_daemon([&](const testing::RecordedRequest& request) {
    if (request.path == "/info") return http_answer(200, info);
    if (request.path == "/healthz") return http_answer(200, health);
    if (request.path == "/unenrollment") return http_answer(200, "{}");
    return http_answer(404, "{}");
  });
  ASSERT_TRUE(daemon);
  // Counts the requests that would really drop the registration. An answer alone would not show
  // whether one was sent too early.
  auto unenrollments = [&] {
    int n = 0;
    for (const auto& r : daemon->requests()) n += r.method == "POST" && r.path == "/unenrollment";
    return n;
  };
  const std::string live =
      "For safety, a live Host registration cannot be forgotten locally. Decommission this Mac from the owning "
      "account first.";
  // An identifier together with an active state means a live registration, so the command refuses
  // and sends nothing.
  EXPECT_EQ(call("forget_enrollment"), Result(false, live));
  EXPECT_EQ(unenrollments(), 0);

  // The identifier is still there, but the coordinator no longer honours the host, so the local
  // record may go.
  health = R"({"auth_state":"revoked"})";
  EXPECT_EQ(call("forget_enrollment"), Result(true, status_answer()));
  EXPECT_EQ(unenrollments(), 1);

  // The state is active again, yet an empty identifier, and then none at all, means that nothing
  // is registered. Each of the two calls sends one more request, which brings the count from 1 to
  // 3.
  health = R"({"auth_state":"active"})";
  info = R"({"host_id":""})";
  EXPECT_EQ(call("forget_enrollment"), Result(true, status_answer()));
  info = R"({"name":"x"})";
  EXPECT_EQ(call("forget_enrollment"), Result(true, status_answer()));
  EXPECT_EQ(unenrollments(), 3);

  // A host daemon that cannot be asked is no proof that nothing is registered.
  daemon->stop();
  // The error must be about the service and not the live registration text, because nothing was
  // learned about the registration.
  auto unreachable = call("forget_enrollment");
  EXPECT_FALSE(unreachable.first);
  EXPECT_NE(unreachable.second, live);
  EXPECT_NE(unreachable.second.find("[host_error:service_"), std::string::npos) << unreachable.second;
}

// --- sign-in and sign-out -------------------------------------------------------------------------

// Plays the browser: follows the sign-in address's redirect to the loopback callback with a code.
std::expected<void, std::string> browser_returning(std::string_view address, std::string code) {
  std::smatch port;
  std::string text(address);
  // The redirect is itself a parameter of the sign-in address, so the colon before its port
  // appears escaped as %3A.
  if (!std::regex_search(text, port, std::regex("127\\.0\\.0\\.1%3A([0-9]+)"))) {
    return std::unexpected(std::string("no loopback redirect in ") + text);
  }
  auto number = static_cast<std::uint16_t>(std::stoi(port[1].str()));
  // The coordinator hands the sign-in's state back with the code.
  std::smatch state;
  if (!std::regex_search(text, state, std::regex("[?&]state=([A-Za-z0-9_-]+)"))) {
    return std::unexpected(std::string("no state in ") + text);
  }
  // Runs on a thread of its own so that this function returns at once, as opening a browser does.
  // The sign-in can then go on to wait for the callback.
  std::thread([number, code, state = state[1].str()] {
    int fd = testing::connect_loopback(number);
    if (fd < 0) return;
    std::string request = "GET /cb?code=" + code + "&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Ends the read after ten seconds without data, so the detached thread cannot hang on a
    // listener that does not answer.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Reads until the other side closes, so the connection is not cut while the listener is still
    // writing its page.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }).detach();
  return {};
}

TEST_F(CommandsTest, SignInThroughTheBrowserStoresTheCheckedSession) {
  services.open_browser = [](std::string_view address) { return browser_returning(address, "code-1"); };
  int syncs = 0;
  services.start_signed_in_syncs = [&](common::AppHandle&) { ++syncs; };
  // Queued for a single exchange, while the answer for /me stays in place for as many reads as the
  // command makes.
  coordinator.enqueue("POST", "/auth/app/token", ScriptedResponse::json(200, R"({"session":"sess_new"})"));
  coordinator.set_default("GET", "/me", ScriptedResponse::json(200, R"({"email":"o@example.test"})"));

  // The provider is written with a capital letter here and is accepted all the same.
  auto answer = call("coordinator_sign_in", R"({"provider":"Email"})");
  EXPECT_EQ(answer, Result(true, status_answer()));
  EXPECT_EQ(clients::stored_session_token(coordinator.base_url()), "sess_new");
  auto requests = coordinator.requests();
  // The indexes used below need exactly these three requests. The first trades the code and
  // carries no token, as there is none yet; the last already uses the new one.
  ASSERT_EQ(requests.size(), 3u);
  auto exchange = json::parse(requests[0].body);
  EXPECT_EQ(exchange["code"], "code-1");
  EXPECT_EQ(exchange["surface"], "host");
  EXPECT_EQ(exchange["device_label"], "Mac host");
  // The port in the middle is chosen at run time, so only the two ends of the redirect address can
  // be compared.
  EXPECT_TRUE(exchange["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(exchange["redirect_uri"].get<std::string>().ends_with("/cb"));
  EXPECT_FALSE(exchange["code_verifier"].get<std::string>().empty());
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer sess_new");
  // After a successful sign-in the window comes to the front, listeners are told about the change,
  // and the syncs for a signed-in user start once.
  EXPECT_EQ(app.windows_shown(), 1);
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().back().name, "login-item://changed");
  EXPECT_EQ(app.events().back().payload, "null");
  EXPECT_EQ(syncs, 1);
}

TEST_F(CommandsTest, SignInFailuresKeepThePreviousSession) {
  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_old"));
  services.open_browser = [](std::string_view address) { return browser_returning(address, "c"); };
  struct Case {
    ScriptedResponse exchange;
    std::string error;
  };
  // A session value must be text of the expected form: other_token, an empty string and the number
  // 5 all give the same error. A refused exchange keeps its status in the answer, so the caller
  // can tell the cases apart.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"session":"other_token"})"), "sign-in exchange returned no valid session"},
      {ScriptedResponse::json(200, R"({"session":""})"), "sign-in exchange returned no valid session"},
      {ScriptedResponse::json(200, R"({"session":5})"), "sign-in exchange returned no valid session"},
      {ScriptedResponse::json(401, R"({"detail":"x"})"), "sign-in code exchange returned 401 [host_error:signed_out:401]"},
  };
  for (const auto& c : cases) {
    coordinator.enqueue("POST", "/auth/app/token", c.exchange);
    EXPECT_EQ(call("coordinator_sign_in", R"({"provider":"google"})"), Result(false, c.error));
    // Checked after each failure, since a token overwritten by one case would otherwise go
    // unnoticed until the end.
    EXPECT_EQ(clients::stored_session_token(coordinator.base_url()), "sess_old");
  }
  // The coordinator does not accept the new token: it is not stored.
  coordinator.enqueue("POST", "/auth/app/token", ScriptedResponse::json(200, R"({"session":"sess_bad"})"));
  // The two queued answers are used in order: the first read succeeds, the second is refused. One
  // good answer is therefore not enough to store the new token.
  coordinator.enqueue("GET", "/me", ScriptedResponse::json(200, "{}"));
  coordinator.enqueue("GET", "/me", ScriptedResponse::json(401, "{}"));
  EXPECT_EQ(call("coordinator_sign_in", R"({"provider":"apple"})"),
            Result(false, "session not accepted by the coordinator"));
  EXPECT_EQ(clients::stored_session_token(coordinator.base_url()), "sess_old");

  // The name is checked before a browser is involved, and no answer is queued for an exchange.
  EXPECT_EQ(call("coordinator_sign_in", R"({"provider":"github"})"), Result(false, "unsupported sign-in provider"));
  common::app_removing().store(true);
  EXPECT_EQ(call("coordinator_sign_in", R"({"provider":"google"})"),
            Result(false, "Quelby Host is being removed from this Mac. [host_error:removing]"));
}

TEST_F(CommandsTest, SignOutClearsTheSessionWhateverTheCoordinatorSays) {
  // Without a session nothing is sent.
  EXPECT_EQ(call("sign_out"), Result(true, status_answer()));
  // With no token there is nothing to revoke, and the command still succeeds.
  EXPECT_EQ(coordinator.request_count(), 0u);

  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_1"));
  // The coordinator fails to end the session, yet the local token must go: signing out may not
  // depend on the service.
  coordinator.enqueue("POST", "/auth/logout", ScriptedResponse::status_only(500));
  common::app_removing().store(true);  // sign-out runs during a removal too
  EXPECT_EQ(call("sign_out"), Result(true, status_answer()));
  auto requests = coordinator.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth/logout");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sess_1");
  EXPECT_EQ(clients::stored_session_token(coordinator.base_url()), std::nullopt);

  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_2"));
  // Even with no server to ask, the command answers with the status and the token is gone.
  coordinator.stop();
  EXPECT_EQ(call("sign_out"), Result(true, status_answer()));
  EXPECT_EQ(clients::stored_session_token(services.service_url()), std::nullopt);
}

// --- host status ----------------------------------------------------------------------------------

TEST_F(CommandsTest, HostStatusAssemblesWhatTheLandedPartsGive) {
  // Takes away the fixed status, so that the command collects a real one from the daemon and the
  // coordinator set up below.
  services.collect_host_status = nullptr;
  auto daemon = start_daemon([](const testing::RecordedRequest& request) {
    if (request.path == "/healthz") return http_answer(200, R"({"ok":true,"auth_state":"active"})");
    if (request.path == "/info") return http_answer(200, R"({"host_id":"host_7"})");
    return http_answer(404, "{}");
  });
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_1"));
  coordinator.set_default("GET", "/me", ScriptedResponse::json(200, R"({"email":"o@example.test","role":"owner"})"));
  coordinator.set_default("GET", "/auth/providers", ScriptedResponse::json(200, R"({"google":true,"apple":true,"email":true})"));
  // The identifier equals the one the daemon gives in /info. That match is what makes the
  // enrollment "mine" and brings in the sharing scope.
  coordinator.set_default("GET", "/me/hosts",
                          ScriptedResponse::json(200, R"({"hosts":[{"host_id":"host_7","sharing_scope":"me","can_change_sharing":true}]})"));
  common::app_removing().store(true);  // answers during a removal as at any other time
  auto [ok, answer] = call("host_status", R"({"unrelated":1})");
  ASSERT_TRUE(ok) << answer;
  auto status = json::parse(answer);
  EXPECT_EQ(status["baseUrl"], coordinator.base_url());
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["email"], "o@example.test");
  EXPECT_EQ(status["daemonRunning"], true);
  EXPECT_EQ(status["hostId"], "host_7");
  EXPECT_EQ(status["authState"], "active");
  EXPECT_EQ(status["enrollment"], "mine");
  EXPECT_EQ(status["sharingScope"], "me");
  EXPECT_EQ(status["providers"]["apple"], true);

  // Host daemon stopped and coordinator unreachable: still an answer.
  daemon->stop();
  coordinator.stop();
  // Fields that depended on the daemon or the coordinator fall back instead of keeping their
  // earlier values: the identifier becomes null and the apple provider false.
  auto [still_ok, still] = call("host_status");
  ASSERT_TRUE(still_ok) << still;
  auto down = json::parse(still);
  EXPECT_EQ(down["daemonRunning"], false);
  EXPECT_TRUE(down["hostId"].is_null());
  EXPECT_EQ(down["enrollment"], "unenrolled");
  EXPECT_EQ(down["providers"]["apple"], false);
  EXPECT_EQ(down["signedIn"], true);  // the stored session stands while the coordinator cannot be asked
}

// --- enrollment and the private network ------------------------------------------------------------

TEST_F(CommandsTest, EnrollmentCommandsReachTheirBodies) {
  // The arguments are valid, so the first thing to stop the command is that nobody is signed in.
  EXPECT_EQ(call("enroll_host", R"({"attachNetwork":true})"), Result(false, "sign in first [host_error:signed_out]"));
  EXPECT_EQ(call("decommission_status"), Result(false, "sign in first [host_error:signed_out]"));
  // Nobody is signed in here either, but the required flag is absent, and that is told first.
  auto [flag_ok, flag] = call("decommission_start");
  EXPECT_FALSE(flag_ok);
  EXPECT_NE(flag.find("invalid args `deleteVms`"), std::string::npos) << flag;
  auto [network_ok, network] = call("private_network_status");
  ASSERT_TRUE(network_ok) << network;
  EXPECT_EQ(json::parse(network)["detailCode"], "not_installed");
  auto [guest_ok, guest] = call("guest_network_status");
  ASSERT_TRUE(guest_ok) << guest;
  EXPECT_EQ(json::parse(guest)["installed"], false);
  EXPECT_EQ(call("clear_old_private_network"), Result(true, "null"));
}

// --- Cell and voice checks before their bodies ------------------------------------------------------

TEST_F(CommandsTest, HostedBackupIdAndSessionChecks) {
  // The features' own bodies, registered as the application registers them.
  for (const char* name : {"cell_backup_restore_hosted", "cell_hosting_start", "install_voice"}) {
    // Each body fails with its own name. Seeing that text proves that the checks placed before it
    // let the call through.
    services.feature_bodies[name] = [name](CommandCall&) -> Answer { return std::unexpected(std::string(name) + " body"); };
  }
  const std::string tail(32, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid means the prefix and then exactly 32 letters, digits, hyphens or underscores; the second
  // case has 16 + 8 + 8 of them. Several wrong ones keep the right total length, such as 29
  // letters with "%2F" or a leading space with 31 letters, so a length check alone would not catch
  // them.
  const std::vector<Case> cases = {
      {"cellbackup_" + tail, true},
      {"cellbackup_" + std::string(16, 'Z') + std::string(8, '0') + "-_-_-_-_", true},
      {"cellbackup_" + tail.substr(1), false},
      {"cellbackup_" + tail + "a", false},
      {"cellbackup-" + tail, false},
      {" cellbackup_" + tail.substr(1), false},
      {"cellbackup_" + tail.substr(1) + "/", false},
      {"cellbackup_" + tail.substr(3) + "%2F", false},
      {"cellbackup_" + tail.substr(1) + ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hosted_backup_id(c.id), c.valid) << c.id;

  // An invalid identifier is told before anything else, the recovery code unread.
  EXPECT_EQ(call("cell_backup_restore_hosted", json{{"backupId", "cellbackup_x"}, {"recoveryCode", "nonsense"}}.dump()),
            Result(false, "Hosted Cell recovery backup ID is invalid"));
  // A good identifier reaches the feature's body although the recovery code is nonsense, so
  // judging that code is left to the body.
  auto valid = call("cell_backup_restore_hosted", json{{"backupId", "cellbackup_" + tail}, {"recoveryCode", "x"}}.dump());
  EXPECT_EQ(valid, Result(false, "cell_backup_restore_hosted body"));

  EXPECT_EQ(call("cell_hosting_start"), Result(false, "Sign in before choosing this Host as your Vizavuru Dizo"));
  EXPECT_EQ(call("install_voice", R"({"automaticUpdates":true})"), Result(false, "Sign in to set up voice"));
  EXPECT_FALSE(call("install_voice", R"({"automaticUpdates":"true"})").second.find("invalid args `automaticUpdates`") ==
               std::string::npos);
  // With a token stored, the same two calls get past the sign-in check and reach the feature
  // bodies.
  ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_1"));
  EXPECT_EQ(call("install_voice", R"({"automaticUpdates":true})"), Result(false, "install_voice body"));
  EXPECT_EQ(call("cell_hosting_start"), Result(false, "cell_hosting_start body"));
  common::app_removing().store(true);
  EXPECT_EQ(call("install_voice", R"({"automaticUpdates":true})").second,
            "Quelby Host is being removed from this Mac. [host_error:removing]");
}

// --- sharing, take turns and host controls ----------------------------------------------------------

class HostSettingsTest : public CommandsTest {
 protected:
  // The base setup has to come first: it clears the session cache and connects the coordinator
  // whose address the token is stored under.
  void SetUp() override {
    CommandsTest::SetUp();
    daemon = start_daemon([this](const testing::RecordedRequest& request) {
      // Requests are handled while the test thread may be reading the list of posts, so both sides
      // take the same lock.
      std::lock_guard lock(mutex);
      if (request.path == "/info") return http_answer(200, info);
      if (request.path == "/controls" && request.method == "GET") return http_answer(200, controls);
      if (request.path == "/controls" && request.method == "POST") {
        posted.push_back(request.body);
        return http_answer(200, controls_after);
      }
      return http_answer(404, "{}");
    });
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "sess_1"));
  }
  // Returns a copy made under the lock, so the caller can look through it while the handler goes
  // on.
  std::vector<std::string> posts() {
    std::lock_guard lock(mutex);
    return posted;
  }

  std::mutex mutex;
  std::string info = R"({"host_id":"host_9"})";
  std::string controls = records::host_controls_to_json(records::HostSettings::defaults());
  // Takes its start value from the member above, so the two must stay in this order.
  std::string controls_after = controls;
  std::vector<std::string> posted;
  // Declared last and destroyed first, before the texts and the mutex its handler uses.
  std::unique_ptr<PipeDaemon> daemon;
};

TEST_F(HostSettingsTest, SharingScope) {
  // The path holds the identifier that the daemon reports in /info, so the command has to ask the
  // daemon before it can address the coordinator.
  coordinator.enqueue("PUT", "/me/hosts/host_9/sharing", ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(call("set_host_sharing", R"({"scope":"workspace"})"), Result(true, status_answer()));
  auto sent = coordinator.requests().back();
  EXPECT_EQ(sent.body, R"({"scope":"workspace"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer sess_1");

  // The setting must match exactly; capitals are not corrected, and the refused text is repeated
  // in the error.
  for (std::string scope : {"Workspace", "ME", ""}) {
    EXPECT_EQ(call("set_host_sharing", json{{"scope", scope}}.dump()), Result(false, "unknown sharing setting " + scope));
  }
  struct Case {
    ScriptedResponse answer;
    std::string error;
  };
  // A plain text in detail is shown as it is, a known code gets a sentence of its own, and a 403
  // without either falls back to its number. The last case is a success by status, but its empty
  // body cannot be read as JSON and so counts as a failure.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(403, R"({"detail":"Ask the owner"})"), "Ask the owner"},
      {ScriptedResponse::json(403, R"({"detail":{"code":"owner_only"}})"),
       "Only the person who set up this computer can change this."},
      {ScriptedResponse::json(401, R"({"detail":{"code":"expired"}})"), "Your sign-in expired. Sign in again, then try again."},
      {ScriptedResponse::json(403, "{}"), "sharing returned 403"},
      {ScriptedResponse::text(200, ""), "Could not reach Quelby: error decoding response body"},
  };
  for (const auto& c : cases) {
    coordinator.enqueue("PUT", "/me/hosts/host_9/sharing", c.answer);
    EXPECT_EQ(call("set_host_sharing", R"({"scope":"me"})"), Result(false, c.error));
  }
  info = "{}";
  EXPECT_EQ(call("set_host_sharing", R"({"scope":"me"})"), Result(false, "this computer is not enrolled"));

  ASSERT_TRUE(clients::clear_stored_credentials(coordinator.base_url()));
  // Counted so that the next check can show that nothing was sent without a session.
  auto before = coordinator.request_count();
  EXPECT_EQ(call("set_host_sharing", R"({"scope":"me"})"), Result(false, "Sign in first. [host_error:signed_out]"));
  EXPECT_EQ(coordinator.request_count(), before);
  // The scope is unknown as well, but the removal is what gets told: the dispatcher refuses before
  // the body looks at the value.
  common::app_removing().store(true);
  EXPECT_EQ(call("set_host_sharing", R"({"scope":"nope"})").second,
            "Quelby Host is being removed from this Mac. [host_error:removing]");
}

TEST_F(HostSettingsTest, TakeTurnsAndTheAgentsThatDoNotFit) {
  coordinator.enqueue("PUT", "/me/hosts/host_9/take-turns", ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(call("set_host_take_turns", R"({"state":"paused"})"),
            Result(true, R"({"status":)" + status_answer() + R"(,"doNotFit":null})"));
  EXPECT_EQ(coordinator.requests().back().body, R"({"state":"paused"})");

  // Not a failure: the answer names what would have to move.
  coordinator.enqueue("PUT", "/me/hosts/host_9/take-turns",
                      ScriptedResponse::json(409, R"({"detail":{"code":"take_turns_agents_do_not_fit","agents":["Nova","Ada"],"must_move":1}})"));
  // Exactly one half of the answer is filled: status after a change, doNotFit when agents would
  // have to move. must_move and agents are copied over from the coordinator's detail.
  EXPECT_EQ(call("set_host_take_turns", R"({"state":"on"})"),
            Result(true, R"({"status":null,"doNotFit":{"mustMove":1,"agents":["Nova","Ada"]}})"));

  coordinator.enqueue("PUT", "/me/hosts/host_9/take-turns",
                      ScriptedResponse::text(409, "not json").with_header("X-K2K-Error-Code", "take_turns_waiting_for_host"));
  // The body is not JSON, so the code can only come from the header. It selects the sentence and
  // is repeated in brackets for the caller.
  EXPECT_EQ(call("set_host_take_turns", R"({"state":"off"})"),
            Result(false,
                   "Quelby hasn\u2019t heard from this computer since it got ready. Try again in a minute. "
                   "[host_error:take_turns_waiting_for_host]"));
  // Here the coordinator's own text "no" is not shown; a 403 gives a fixed sentence, unlike the
  // sharing command.
  coordinator.enqueue("PUT", "/me/hosts/host_9/take-turns", ScriptedResponse::json(403, R"({"detail":"no"})"));
  EXPECT_EQ(call("set_host_take_turns", R"({"state":"off"})"),
            Result(false, "Only the person who connected this computer, or a workspace owner or admin, can change this."));
  for (std::string state : {"On", "pause", ""}) {
    EXPECT_EQ(call("set_host_take_turns", json{{"state", state}}.dump()),
              Result(false, "unknown take-turns setting " + state));
  }
}

TEST_F(HostSettingsTest, HostControls) {
  // The daemon starts out with learning switched on until 99, so the zero and the "off" in the
  // request below can only come from the command.
  auto changed = records::HostSettings::defaults();
  changed.apprentice_mode = "watching";
  changed.apprentice_until = 99;
  controls = records::host_controls_to_json(changed);
  auto answered = records::HostSettings::defaults();
  // Makes the daemon's reply differ from the controls that are sent, which shows that the answer
  // is the daemon's and not an echo of the input.
  answered.apprentice_generation = 4;
  controls_after = records::host_controls_to_json(answered);

  EXPECT_EQ(call("stop_learning"), Result(true, "null"));
  ASSERT_EQ(posts().size(), 1u);
  auto body = json::parse(posts()[0]);
  EXPECT_EQ(body["apprenticeMode"], "off");
  EXPECT_EQ(body["apprenticeUntil"], 0);
  // The controls as they were read go along with the new ones, so the daemon can compare them with
  // what it holds at that moment.
  EXPECT_EQ(body["expectedControls"]["apprenticeMode"], "watching");

  std::string defaults = records::host_controls_to_json(records::HostSettings::defaults());
  EXPECT_EQ(call("update_host_controls", R"({"controls":)" + defaults + R"(,"expectedControls":)" + defaults + "}"),
            Result(true, controls_after));
  // Both records are required. Leaving out the expected ones fails in argument decoding, so the
  // count of posts stays at 2.
  EXPECT_FALSE(call("update_host_controls", R"({"controls":)" + defaults + "}").first);
  EXPECT_EQ(posts().size(), 2u);

  // During a removal the controls are read but nothing is sent.
  common::app_removing().store(true);
  EXPECT_EQ(call("stop_learning"), Result(false, "Quelby Host is being removed from this Mac. [host_error:removing]"));
  EXPECT_EQ(call("update_host_controls", R"({"controls":)" + defaults + R"(,"expectedControls":)" + defaults + "}"),
            Result(false, "Quelby Host is being removed from this Mac. [host_error:removing]"));
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(CommandsTest, WindowsAnswersOfTheHomeNetworkAndDriverCommands) {
  const std::string mac_only = "Home network protection is only needed on a Mac.";
  // Either value gives the same answer, since the text is fixed for this platform and the flag is
  // only decoded.
  EXPECT_EQ(call("guest_network_set", R"({"allowLan":true})"), Result(false, mac_only));
  EXPECT_EQ(call("guest_network_set", R"({"allowLan":false})"), Result(false, mac_only));
  EXPECT_EQ(call("guest_network_remove"), Result(false, mac_only));
  EXPECT_EQ(call("install_nvidia_driver"),
            Result(false, "Quelby Host installs the NVIDIA driver only on Ubuntu. On Windows, the driver comes from "
                          "Windows Update or NVIDIA."));
  EXPECT_EQ(call("nvidia_driver_state"), Result(true, R"({"offer":"none"})"));

  common::app_removing().store(true);
  // The same command as above now gives the removal refusal: the dispatcher steps in before the
  // fixed answer is reached.
  auto removing = call("guest_network_remove");
  EXPECT_FALSE(removing.first);
  EXPECT_TRUE(removing.second.ends_with("[host_error:removing]")) << removing.second;
  // The argument error comes first, also while removing.
  auto bad = call("guest_network_set", R"({"allowLan":"true"})");
  EXPECT_FALSE(bad.first);
  EXPECT_TRUE(bad.second.starts_with("invalid args `allowLan` for command `guest_network_set`")) << bad.second;
}

TEST_F(CommandsTest, AgentComputerCommandsReachTheHostDaemon) {
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  (*daemon)->set_handler([](const testing::RecordedRequest& request) {
    // The listing holds only a name and a managed flag; the template role in the answer is worked
    // out by the command.
    if (request.path == "/vms") return testing::http_answer(200, R"({"vms":[{"name":"k2k-golden","managed":true}]})");
    return testing::http_answer(200, "{}");
  });
  auto listed = call("list_vms");
  ASSERT_TRUE(listed.first) << listed.second;
  EXPECT_NE(listed.second.find(R"("role":"template")"), std::string::npos) << listed.second;
  EXPECT_EQ(call("vm_adopt", R"({"name":"k2k-golden"})"), Result(true, "null"));
  // The pane is passed on to the daemon and its reply returned as it is, unlike
  // open_privacy_settings, which refuses the name camera itself.
  EXPECT_EQ(call("setup_golden_open_permission", R"({"pane":"camera"})"), Result(true, "{}"));
  EXPECT_EQ((*daemon)->requests().back().body, R"({"pane":"camera"})");
  auto capacity = call("agent_computer_capacity");
  EXPECT_TRUE(capacity.first);
  // Only the first field is fixed here; the rest of the answer is left open.
  EXPECT_TRUE(capacity.second.starts_with(R"({"known":)")) << capacity.second;
}

}  // namespace
}  // namespace quelby::commands

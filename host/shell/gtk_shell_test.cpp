// The GTK shell for real, on a private Xvfb display started by each test.
#include "host/shell/gtk_shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/care/copilot.hpp"
#include "host/manifest/content_security_policy.hpp"
#include "host/records/host_status.hpp"
#include "host/network/spare_threads.hpp"
#include "host/shell/command_dispatch.hpp"
#include "platform/process.hpp"
#include "testing/alone_in_own_process.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/private_display.hpp"
#include "testing/threads_left.hpp"
#include "host/shell/test_page.hpp"
#include "platform/process_facts.hpp"
#include "platform/toolkit_loop.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shell's status polls run their readers on the host's spare threads: every test of this program
// ends those left idle at its end, rather than waiting out their idle limit behind the next test.
[[maybe_unused]] const bool spare_threads_rest_installed = [] {
  quelby::testing::ThreadsLeftCheck::rest_first(network::end_idle_spare_threads);
  return true;
}();


class GtkShellTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(start_display()) << "Xvfb did not start";
    if (ran_alone_) return;
    context_ = std::make_shared<manifest::ApplicationContext>(
        manifest::build_application_context(manifest::embedded_web_assets()));
    GtkShellOptions options;
    options.context = context_;
    options.args = {"Quelby Host"};
    options.working_folder = "/";
    options.instance_socket = default_instance_socket_path();
    options.tray_image_folder = root() / "tray";
    auto started = start_gtk_shell(std::move(options));
    ASSERT_TRUE(started) << started.error();
    ASSERT_FALSE(started->handed_over);
    shell_ = std::move(started->shell);
  }

  void TearDown() override {
    test_support::end_shell(shell_);
    display_.stop();
    MachineRootTest::TearDown();
  }

  virtual bool start_display() { return display_.start_for_toolkit(); }
  void pump_for(std::chrono::milliseconds span) { test_support::pump_for(span); }
  bool pump_until(const std::function<bool()>& done) { return test_support::pump_until(done); }
  std::string eval(const std::string& script) { return test_support::eval(*shell_, script); }
  bool wait_for(const std::string& expression, const std::string& expected) {
    return test_support::wait_for(*shell_, expression, expected);
  }


  // The real dispatcher with no host daemon and a coordinator that is not listening: the host
  // status still answers, so the page draws its signed-out screen.
  void dispatch_without_services() { shell_->set_invoke_handler(dispatcher_without_services()); }
  InvokeHandler dispatcher_without_services() {
    std::string base;
    {
      quelby::testing::HttpServer closed;
      base = closed.base_url();
    }
    commands::CommandServices services;
    services.service_url = [base] { return base; };
    return command_dispatcher(*shell_, services);
  }

  void create_main_and_wait_for_page() {
    ASSERT_TRUE(shell_->create_window(*context_->window("main")));
    ASSERT_TRUE(wait_for("document.documentElement.dataset.hostVersion || null", "\"0.2.557\""));
  }

  quelby::testing::PrivateDisplay display_;
  // The test ran alone in a process of its own, whose verdict it took: it runs nothing here.
  bool ran_alone_ = false;
  std::shared_ptr<manifest::ApplicationContext> context_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, MainWindowStartsHiddenAndShowsThePageFromTheTable) {
  ASSERT_TRUE(shell_->create_window(*context_->window("main")));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_EQ(shell_->is_window_visible("main"), false);
  // The page's own script asked the shell for the version and shows it.
  ASSERT_TRUE(wait_for("document.documentElement.dataset.hostVersion || null", "\"0.2.557\""));
  EXPECT_EQ(eval("location.href"), "\"quelby://localhost/index.html\"");
  ASSERT_TRUE(wait_for("document.querySelector('footer') ? document.querySelector('footer').textContent : null",
                       "\"Version 0.2.557\""));
  EXPECT_EQ(shell_->is_window_visible("main"), false);
}

TEST_F(GtkShellTest, PageRunsUnderTheProductionPolicy) {
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  eval(R"(document.addEventListener('securitypolicyviolation', function (e) {
            window.__violation = { directive: e.violatedDirective, policy: e.originalPolicy };
          });
          var s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.head.appendChild(s);
          fetch('/missing.js').then(function (r) { window.__missing = r.status; },
                                    function (e) { window.__missing = String(e); });
          null)");
  ASSERT_TRUE(wait_for("window.__violation ? window.__violation.directive : null",
                       "\"script-src-elem\""));
  std::string expected_policy = manifest::policy_with_script_sources(
      context_->config.security.production, context_->web_assets.script_hashes);
  EXPECT_EQ(eval("window.__violation.policy"), "\"" + expected_policy + "\"");
  EXPECT_EQ(eval("window.__inlineRan === undefined"), "true");
  EXPECT_TRUE(wait_for("window.__missing === undefined ? null : window.__missing", "404"));
}

// The interface from the asset table draws the status that the backend answers, under the
// production policy; the screenshot lands beside the test program.
TEST_F(GtkShellTest, InterfaceDrawsTheHostStatusFromTheBackend) {
  // The status as the host writes it, so the page reads the record's real form.
  records::HostStatus status;
  status.base_url = "https://api.quelby.example";
  status.email = "owner@example.com";
  status.role = "owner";
  status.ui_language = std::optional<std::string>();
  status.signed_in = true;
  status.daemon_running = true;
  status.host_id = "host_1";
  status.enrollment = "mine";
  status.sharing_scope = "me";
  status.can_change_sharing = true;
  status.computer_name = "desk-7";
  status.hosted_agents = 3;
  status.runtime_packs.push_back({"Runtime", "ready", "1", "Ready", 0});
  status.voice = *records::WrittenJson::from_text(R"({"state":"not_installed"})");
  status.cell_backup = *records::WrittenJson::from_text(
      R"({"configured":false,"state":"not_configured","detail":""})");
  const std::map<std::string, std::string> answers = {
      {"host_status", records::host_status_to_json(status)},
      {"login_item_status", R"({"supported":true,"enabled":false,"iconPlace":"taskbar"})"},
      {"take_connect_goal", "null"},
      {"set_native_copy", "null"},
  };
  std::vector<std::string> commands;
  shell_->set_invoke_handler([&](const InvokeRequest& request, Responder responder) {
    commands.push_back(request.command);
    auto found = answers.find(request.command);
    if (found == answers.end()) {
      responder.reject("the host daemon is not running [host_error:service_unreachable]");
    } else {
      responder.resolve(found->second);
    }
  });
  ASSERT_TRUE(shell_->create_window(*context_->window("main")));
  ASSERT_TRUE(shell_->show_window("main"));
  ASSERT_TRUE(wait_for(
      "(function () { var e = document.querySelector('[data-testid=enrollment]');"
      " return e ? e.textContent : null; })()",
      "\"desk-7 · Enrolled in your workspace\""));
  EXPECT_EQ(eval("document.querySelector('[data-attention=network]') !== null"), "true");
  EXPECT_EQ(eval("document.documentElement.dir"), "\"ltr\"");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "set_native_copy"), commands.end());
  // The fonts came from the table too.
  ASSERT_TRUE(wait_for("document.fonts.status", "\"loaded\""));
  EXPECT_EQ(eval("document.fonts.check('15px \"Schibsted Grotesk\"')"), "true");
  const fs::path shot = fs::current_path() / "interface-status.png";
  std::error_code ec;
  fs::remove(shot, ec);
  std::optional<Status> saved;
  shell_->snapshot_png("main", shot, [&](Status status) { saved = status; });
  ASSERT_TRUE(pump_until([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved) << saved->error();
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(GtkShellTest, NamedCommandRoundTripsThroughTheBackend) {
  std::vector<InvokeRequest> seen;
  shell_->set_invoke_handler([&](const InvokeRequest& request, Responder responder) {
    // The interface asks for its own state as well; only this test's command is looked at.
    if (request.command != "ping") return responder.reject("not answered in this test");
    seen.push_back(request);
    // Answer from another thread, as command bodies on the runtime do.
    std::thread([responder, args = request.args] {
      responder.resolve(R"({"echo":)" + args + "}");
    }).detach();
  });
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  eval(R"(__QUELBY__.invoke('ping', {n: 41}).then(function (v) { window.__pong = v; });
          __QUELBY__.invoke('plugin:window|close').catch(function (e) { window.__refused = e; });
          null)");
  ASSERT_TRUE(wait_for("window.__pong || null", R"({"echo":{"n":41}})"));
  ASSERT_TRUE(wait_for("window.__refused || null",
                       "\"Command plugin:window|close not allowed by ACL\""));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window_label, "main");
  EXPECT_EQ(seen[0].command, "ping");
  EXPECT_TRUE(seen[0].from_app_content);
}

TEST_F(GtkShellTest, WindowTitleAndDraggingRunFromThePage) {
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  ASSERT_TRUE(shell_->show_window("main"));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shell_->window_title("main"), context_->window("main")->title);
  EXPECT_FALSE(shell_->window_title("nowhere"));
  eval(R"(__QUELBY__.invoke('plugin:window|title').then(function (v) { window.__title = v; },
                                                         function (e) { window.__title = 'failed: ' + e; });
          __QUELBY__.invoke('plugin:window|start_dragging').then(function () { window.__dragged = 'ok'; },
                                                                 function (e) { window.__dragged = e; });
          null)");
  ASSERT_TRUE(wait_for("window.__title || null", "\"" + context_->window("main")->title + "\""));
  ASSERT_TRUE(wait_for("window.__dragged || null", "\"ok\""));
}

TEST_F(GtkShellTest, EventReachesThePage) {
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  ASSERT_TRUE(shell_->emit("host-window://shown", "true"));
  EXPECT_TRUE(wait_for("document.documentElement.dataset.windowShown || null", "\"true\""));
  EXPECT_FALSE(shell_->emit("host-window://shown", "{not json"));
}

TEST_F(GtkShellTest, CloseRequestHidesWhenTheHandlerPreventsIt) {
  std::vector<std::string> asked;
  bool prevent = true;
  shell_->set_close_request_handler([&](const std::string& label) {
    asked.push_back(label);
    if (prevent) {
      EXPECT_TRUE(shell_->hide_window(label));
    }
    return prevent;
  });
  ASSERT_TRUE(shell_->create_window(*context_->window("main")));
  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_EQ(shell_->is_window_visible("main"), true);
  ASSERT_TRUE(shell_->request_close("main"));
  ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_EQ(shell_->is_window_visible("main"), false);

  prevent = false;
  ASSERT_TRUE(shell_->request_close("main"));
  EXPECT_TRUE(pump_until([&] { return !shell_->has_window("main"); }));
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "main"}));
}

TEST_F(GtkShellTest, SecondStartHandsItsArgumentsToTheFirst) {
  std::optional<std::pair<std::vector<std::string>, std::string>> received;
  shell_->set_second_instance_handler([&](std::vector<std::string> args, std::string cwd) {
    received.emplace(std::move(args), std::move(cwd));
  });
  // The second start never reaches the toolkit: it only hands over and ends. It runs on a thread
  // of its own rather than in a forked child, which could stop on a lock another thread held at
  // the fork.
  std::atomic<bool> handed_over = false;
  std::thread second_start([&] {
    auto second = acquire_single_instance(default_instance_socket_path(),
                                          {{"Quelby Host", "quelbyhost://connect"}, "/srv"});
    handed_over = second && std::holds_alternative<HandedOver>(*second);
  });
  const bool arrived = pump_until([&] { return received.has_value(); });
  second_start.join();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(handed_over);
  EXPECT_EQ(received->first, (std::vector<std::string>{"Quelby Host", "quelbyhost://connect"}));
  EXPECT_EQ(received->second, "/srv");
}

TEST_F(GtkShellTest, TrayCarriesIconAndMenu) {
  TrayIcon icon;
  icon.rgba.assign(36 * 36 * 4, 0);
  for (size_t i = 3; i < icon.rgba.size(); i += 4) icon.rgba[i] = 255;
  std::vector<std::string> chosen;
  auto item = [](std::string id, std::string text) {
    TrayMenuItem out;
    out.id = std::move(id);
    out.text = std::move(text);
    return out;
  };
  TrayMenuItem login = item("login", "Open at Login");
  login.kind = TrayMenuItem::Kind::Check;
  login.checked = true;
  TrayMenuItem quit = item("quit", "Quit Quelby Host");
  quit.accelerator = "CmdOrCtrl+Q";
  TraySpec spec{"main", icon, "Quelby Host",
                {item("open", "Open Quelby Host\xE2\x80\xA6"), login, quit}};
  ASSERT_TRUE(shell_->create_tray(spec, [&](const std::string& id) { chosen.push_back(id); }));
  EXPECT_TRUE(shell_->has_tray("main"));
  fs::path image = shell_->tray_image_file("main");
  ASSERT_TRUE(fs::exists(image));
  std::ifstream png(image, std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");

  ASSERT_TRUE(shell_->activate_tray_item("main", "quit"));
  ASSERT_TRUE(shell_->activate_tray_item("main", "login"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "login"}));
  EXPECT_FALSE(shell_->activate_tray_item("main", "missing"));

  ASSERT_TRUE(shell_->set_tray_menu("main", {item("open", "Open")}));
  EXPECT_FALSE(shell_->activate_tray_item("main", "quit"));
  EXPECT_TRUE(shell_->set_tray_tooltip("main", "Quelby Host \xE2\x80\x94 idle"));
  ASSERT_TRUE(shell_->set_tray_icon("main", icon));
  EXPECT_NE(shell_->tray_image_file("main"), image);
  EXPECT_FALSE(shell_->set_tray_icon("main", TrayIcon{36, 36, {1, 2, 3}}));
  EXPECT_FALSE(shell_->set_tray_icon("other", icon));
}

// A page's call is answered only after the page was loaded again. The page after it numbers its
// own calls from 1 as well, and gets its own answer alone, never the one meant for the page gone.
TEST_F(GtkShellTest, AnAnswerMeantForAPageGoneNeverReachesThePageAfterIt) {
  std::vector<std::pair<std::string, Responder>> held;
  shell_->set_invoke_handler([&](const InvokeRequest& request, Responder responder) {
    if (request.command != "held") return responder.reject("not answered in this test");
    held.emplace_back(request.args, std::move(responder));
  });
  // A page that makes no calls of its own (the shell's plain answer for a missing asset): the
  // test's call is the first of each page shown there.
  auto quiet = *context_->window("main");
  quiet.page = "no-such-page";
  ASSERT_TRUE(shell_->create_window(quiet));
  ASSERT_TRUE(wait_for("typeof window.__QUELBY__", "\"object\""));
  eval("window.__gone = true; window.__QUELBY__.invoke('held', {from: 'the page gone'}); null");
  ASSERT_TRUE(pump_until([&] { return held.size() == 1; }));
  eval("location.reload(); null");
  ASSERT_TRUE(wait_for("typeof window.__QUELBY__ === 'object' && window.__gone === undefined", "true"));
  eval("window.__answers = []; window.__QUELBY__.invoke('held', {from: 'the page shown'})"
       ".then(v => __answers.push(v), e => __answers.push('refused: ' + e)); null");
  ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
  EXPECT_EQ(held[0].first, R"({"from":"the page gone"})");
  EXPECT_EQ(held[1].first, R"({"from":"the page shown"})");
  // The old answer first: had it reached the page shown, it would have settled the call there.
  held[0].second.resolve(R"("meant for the page gone")");
  held[1].second.resolve(R"("its own")");
  EXPECT_TRUE(wait_for("JSON.stringify(window.__answers)", R"("[\"its own\"]")"));
}

// Holds off what the shell answers below drawing, for as long as it lives: a source just above
// those answers, always ready, so that the page's requests, served above it, keep coming in and
// wait, as they do when the page asks faster than the loop answers.
class AnswersHeld {
 public:
  AnswersHeld()
      : source_(g_idle_add_full(quelby::platform::toolkit_priority_below_drawing() - 1,
                                [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr)) {}
  ~AnswersHeld() { release(); }
  AnswersHeld(const AnswersHeld&) = delete;
  AnswersHeld& operator=(const AnswersHeld&) = delete;
  void release() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }

 private:
  guint source_;
};

// The page fetches its own assets far past what it may keep waiting while the shell's answers
// wait: those past the bound are refused at once, every fetch ends once the answers go on, and
// the page loads again after them.
TEST_F(GtkShellTest, APageFetchingItsAssetsPastTheBoundIsRefusedTheRest) {
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  AnswersHeld held;
  eval("window.__fetched = 0; window.__refused = 0;"
       "var asset = document.querySelector('script[src]').getAttribute('src');"
       "for (let i = 0; i < 1000; ++i) fetch(asset, {cache: 'no-store'}).then(r => r.arrayBuffer())"
       ".then(() => ++window.__fetched, () => ++window.__refused); null");
  ASSERT_TRUE(wait_for("window.__refused > 0", "true")) << "the page was refused none of its fetches";
  EXPECT_EQ(eval("window.__fetched"), "0") << "an asset was answered above the shell's answers held";
  held.release();
  ASSERT_TRUE(wait_for("window.__fetched + window.__refused", "1000"));
  EXPECT_EQ(eval("window.__fetched > 0"), "true") << "refused " << eval("window.__refused");
  eval("location.reload(); null");
  EXPECT_TRUE(wait_for("window.__fetched === undefined && document.documentElement.dataset.hostVersion || null",
                       "\"0.2.557\""));
}

// The page is loaded again while it keeps all it may keep waiting (calls the shell has not yet
// answered): the new page's own document is asked for before the old page has gone, and must
// still be answered, or the window is left without its page for as long as the old calls wait.
TEST_F(GtkShellTest, APageLoadedAgainWhileTheOldOneWaitsAtTheBoundStillLoads) {
  std::vector<Responder> held;
  auto services = dispatcher_without_services();
  shell_->set_invoke_handler([&](const InvokeRequest& request, Responder responder) {
    if (request.command != "held") return services(request, std::move(responder));
    held.push_back(std::move(responder));
  });
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  // Past the bridge's own bound, as script that posts for itself can: the shell keeps its bound.
  // It keeps posting, so that whatever room its own calls leave when answered is taken again.
  eval("window.__old = true; var next = 100000; setInterval(() => { for (let i = 0; i < 50; ++i) "
       "window.webkit.messageHandlers.quelby.postMessage(JSON.stringify({page: 'feed', id: next++, cmd: 'held', "
       "args: {}})); }, 5); null");
  ASSERT_TRUE(pump_until([&] { return held.size() >= 128; }));
  eval("location.reload(); null");
  EXPECT_TRUE(wait_for("window.__old === undefined && document.documentElement.dataset.hostVersion || null",
                       "\"0.2.557\""));
}

TEST_F(GtkShellTest, CallsFromOtherThreadsRunOnTheMainLoop) {
  ASSERT_TRUE(shell_->create_window(*context_->window("main")));
  std::optional<bool> visible;
  std::thread worker([&] {
    EXPECT_TRUE(shell_->show_window("main"));
    visible = shell_->is_window_visible("main").value_or(false);
    shell_->exit(7);
  });
  int code = shell_->run(nullptr);
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(visible, true);
}

// What another thread asks before the loop runs (a background task that fails at once and ends the
// program, a window shown early) waits for the loop and runs there: it never runs on the asking
// thread, and an exit asked then ends the loop once it runs.
TEST_F(GtkShellTest, CallsFromOtherThreadsBeforeTheLoopRunsWaitForItAndAnExitThenEndsIt) {
  const auto main_thread = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;
  std::thread early([&] {
    shell_->run_on_main([&] { ran_on = std::this_thread::get_id(); });
    shell_->exit(7);
  });
  early.join();
  // Were the exit lost, nothing else would end the loop: a watchdog does, with another code.
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock held(lock);
    if (!changed.wait_for(held, quelby::testing::eventually_limit, [&] { return ended; })) shell_->exit(99);
  });
  int code = shell_->run(nullptr);
  {
    std::lock_guard held(lock);
    ended = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_EQ(code, 7) << "the exit asked before the loop ran was lost";
  ASSERT_TRUE(ran_on.has_value());
  EXPECT_EQ(*ran_on, main_thread) << "a call made before the loop ran on the thread that made it";
}

TEST_F(GtkShellTest, FirstPageShowsTheHostStatusFromTheDispatcher) {
  dispatch_without_services();
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  // The dispatcher's answer draws the signed-out screen with the service shown as stopped.
  ASSERT_TRUE(wait_for("(function () { var e = document.querySelector('[data-screen=signed-out] dd[data-state]');"
                       " return e ? e.dataset.state : null; })()",
                       "\"bad\""));
  ASSERT_TRUE(shell_->show_window("main"));
  test_support::save_screenshot(*shell_, "main-window-host-status.png");
}

// The procedure copilot's small window loads the interface with its query and stays on top.
TEST_F(GtkShellTest, CopilotWindowShowsTheInterfaceWithItsQuery) {
  dispatch_without_services();
  care::CopilotWindowShell windows;
  windows.has_window = [this](const std::string& label) { return shell_->has_window(label); };
  windows.show_window = [this](const std::string& label) { return shell_->show_window(label); };
  windows.create_window = [this](const manifest::WindowDefinition& d) { return shell_->create_window(d); };
  ASSERT_EQ(care::apprentice_open_overlay(windows), "null");
  const std::string label(care::copilot_window_label);
  ASSERT_TRUE(test_support::wait_for(*shell_, "location.search", "\"?apprentice=1\"", label));
  ASSERT_TRUE(test_support::wait_for(
      *shell_, "document.querySelector('[data-screen=signed-out]') ? 'drawn' : null", "\"drawn\"", label));
  EXPECT_EQ(shell_->window_title(label), "Procedure copilot");
  EXPECT_EQ(shell_->is_window_visible(label), true);
  test_support::save_screenshot(*shell_, "copilot-window.png", label);
  // A second call shows the same window.
  ASSERT_EQ(care::apprentice_open_overlay(windows), "null");
}

// A renderer that crashes under the page does not leave an empty window: the page comes back.
TEST_F(GtkShellTest, APageWhoseWebProcessCrashedIsLoadedAgain) {
  dispatch_without_services();
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  ASSERT_TRUE(shell_->show_window("main"));
  ASSERT_EQ(eval("window.__before = true; true"), "true");
  std::vector<pid_t> renderers;
  ASSERT_TRUE(pump_until([&] { return !(renderers = test_support::own_web_processes()).empty(); }));
  // Their ids are /proc's: each is killed through a hold of that very process.
  for (pid_t pid : renderers)
    if (const auto held = platform::HeldProcess::of_shown(pid, platform::proc_table_view()))
      (void)held->signal(SIGKILL);
  // A new page, not the one that was there: what the old page kept is gone.
  EXPECT_TRUE(wait_for("window.__before === undefined && !!document.documentElement.dataset.hostVersion", "true"));
  EXPECT_TRUE(wait_for("!!document.querySelector('[data-screen=signed-out]')", "true"));
}

TEST_F(GtkShellTest, ShownWindowScreenshot) {
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  ASSERT_TRUE(shell_->show_window("main"));
  test_support::save_screenshot(*shell_, "main-window.png");
}

// A small screen, as a laptop has, with the window manager's frame around the window.
// A small screen, as a laptop has, with the window manager's frame around the window and a panel
// along its top edge (the notification area the demo runs on its private display).
class GtkShellSmallScreenTest : public GtkShellTest {
 protected:
  bool start_display() override {
    const std::string screen = "1280x800x24";
    const std::string shared = quelby::testing::PrivateDisplay::toolkit_screen();
    if (!shared.empty() && shared != screen) {
      // The toolkit of this process already opened the program's display, with another screen.
      const auto alone = quelby::testing::run_this_test_alone();
      EXPECT_TRUE(alone.ran && alone.code == 0) << "run alone in a process of its own, the test failed:\n"
                                                << alone.output;
      ran_alone_ = true;
      return true;
    }
    if (!display_.start_for_toolkit(screen, true)) return false;
    platform::ProcessOptions options;
    options.program = "/usr/bin/trayer";
    options.args = {"--edge", "top", "--height", "40", "--widthtype", "request", "--transparent", "false",
                    "--SetDockType", "true", "--SetPartialStrut", "true"};
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    if (!started) return false;
    panel_ = std::move(*started);
    return true;
  }
  void TearDown() override {
    if (panel_) {
      (void)panel_->kill();
      (void)panel_->wait();
    }
    GtkShellTest::TearDown();
  }
  std::optional<platform::Process> panel_;
};

// What xwininfo says of the window named `name` (its client area), and the frame extents the
// window manager set on it (left, right, top, bottom); empty until it is mapped and framed. The
// toolkit asks for the frame's extents before it maps the window, and the window manager answers
// at once: a window framed but not yet shown still stands where it was made, so only a viewable
// one has been placed.
struct ShownGeometry {
  int y = 0;
  int height = 0;
  int frame_top = 0;
  int frame_bottom = 0;
};
std::optional<ShownGeometry> shown_geometry(const std::string& name) {
  auto output_of = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out;
  };
  const std::string info = output_of("xwininfo -name '" + name + "' 2>/dev/null");
  const std::string extents = output_of("xprop -name '" + name + "' _NET_FRAME_EXTENTS 2>/dev/null");
  auto number_after = [](const std::string& text, const std::string& label) -> std::optional<int> {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + label.size());
  };
  auto y = number_after(info, "Absolute upper-left Y:");
  auto height = number_after(info, "Height:");
  const auto equals = extents.find("= ");
  if (!y || !height || equals == std::string::npos) return std::nullopt;
  if (info.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
  int left = 0, right = 0, top = 0, bottom = 0;
  if (std::sscanf(extents.c_str() + equals + 2, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4) return std::nullopt;
  return ShownGeometry{*y, *height, top, bottom};
}

TEST_F(GtkShellSmallScreenTest, TheMainWindowFitsAnEightHundredPixelScreenWithItsFrame) {
  if (ran_alone_) return;
  // The panel has taken its edge of the screen before the window opens.
  ASSERT_TRUE(pump_until([] {
    FILE* pipe = ::popen("xprop -root _NET_WORKAREA 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    int x = 0, y = 0;
    return read && std::strchr(line, '=') && std::sscanf(std::strchr(line, '=') + 1, " %d, %d", &x, &y) == 2 && y >= 40;
  })) << "the panel did not reserve the top of the screen";
  dispatch_without_services();
  ASSERT_NO_FATAL_FAILURE(create_main_and_wait_for_page());
  ASSERT_TRUE(shell_->show_window("main"));
  std::optional<ShownGeometry> shown;
  ASSERT_TRUE(pump_until([&] {
    shown = shown_geometry("Quelby Host");
    return shown && shown->frame_top > 0;
  })) << "the window manager did not show and frame the window";
  // Title bar and bottom edge both on the screen below the panel, and the page still has room to draw.
  EXPECT_GE(shown->y - shown->frame_top, 40);
  EXPECT_LE(shown->y + shown->height + shown->frame_bottom, 800)
      << "client area " << shown->y << "+" << shown->height << ", frame " << shown->frame_top << "/" << shown->frame_bottom;
  EXPECT_GE(shown->height, 600);
  EXPECT_TRUE(wait_for("!!document.querySelector('[data-screen=signed-out]')", "true"));
  test_support::save_screenshot(*shell_, "main-window-800.png");
}

}  // namespace
}  // namespace quelby::shell

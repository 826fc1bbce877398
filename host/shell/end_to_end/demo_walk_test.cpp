// The owner's first visit, as the demo shows it: the real desktop application on a private Xvfb
// display talks to the local stand-in of the Quelby service (its coordinator on the loopback and
// the host daemon on the pipe). The owner signs in through the stand-in's sign-in page, enrols
// this computer and opens every area, each drawn from what the running stand-in answers; in the
// Cell's area a hosted backup of the owner's Cell is made and listed. A screenshot of each area is
// kept in the test output.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "host/cell/hosted_backup.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/clients/coordinator.hpp"
#include "host/shell/end_to_end/interface_window_for_tests.hpp"
#include "host/update/app_update.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/local_service/demo_cell.hpp"
#include "testing/local_service/local_service.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/trusted_authority.hpp"

namespace quelby::shell {
namespace {

class DemoWalkTest : public records::test_support::CellHomeTest {
 protected:
  std::optional<quelby::testing::ScopedTrustedAuthority> trusted_;
  void SetUp() override {
    CellHomeTest::SetUp();
    if (!test_support::InterfaceWindow::can_start_display()) GTEST_SKIP() << "Xephyr is not installed";
    ASSERT_TRUE(window_.start_display()) << "the owner's screen did not start";
    auto service = quelby::testing::LocalService::start({.state_dir = root() / "local-service"});
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
    // The self-updater asks the stand-in over TLS with the stand-in's key and authority, as the
    // demo build is told through its build settings.
    update::AppUpdateConfig config = update::default_app_update_config();
    config.service_url = service_->secure_base_url();
    config.pubkey = quelby::testing::base64_standard(service_->updater_public_key_file());
    config.ca_file = service_->certificate_authority_file();
    update::set_app_update_config(config);
    // The object store of hosted backups is the stand-in's, behind the same TLS front.
    trusted_.emplace(service_->certificate_authority_file());
    ASSERT_NO_FATAL_FAILURE(start_cell());
  }
  void TearDown() override {
    update::set_app_update_config(update::default_app_update_config());
    window_.stop();
    {
      std::lock_guard lock(browsers_mutex_);
      for (auto& browser : browsers_) (void)quelby::testing::future_ready_within(browser, "a page's browser to end");

    }
    if (cell_runtime_) {
      (void)cell_runtime_->kill();
      (void)cell_runtime_->wait();
    }
    service_.reset();
    CellHomeTest::TearDown();
  }

  // The product as built, except for the coordinator's address and the browser: the sign-in page
  // opens in a "browser" that presses its approve button, as the owner would.
  commands::CommandServices services() {
    commands::CommandServices s;
    s.service_url = [this] { return service_->base_url(); };
    // Hosted backups go to the built-in coordinator by design; here the same bodies use the stand-in.
    s.feature_bodies["cell_backup_list_hosted"] = [this](commands::CommandCall&) -> commands::Answer {
      return cell::cell_backup_list_hosted(service_->base_url());
    };
    s.feature_bodies["cell_backup_create_hosted"] = [this](commands::CommandCall&) -> commands::Answer {
      return cell::cell_backup_create_hosted(service_->base_url());
    };
    s.open_browser = [this](std::string_view address) -> std::expected<void, std::string> {
      std::lock_guard lock(browsers_mutex_);
      browsers_.push_back(std::async(std::launch::async, [this, page = std::string(address)] {
        auto approved = service_->approve_sign_in(page);
        if (!approved) ADD_FAILURE() << approved.error();
      }));
      return {};
    };
    return s;
  }

  // The owner's Cell on this computer as its setup leaves it, and its runtime (the stand-in runtime
  // the supervisor's tests run) answering the management interface, as the demo starts it.
  void start_cell() {
    auto cell = quelby::testing::prepare_demo_cell(cell::test_support::free_port());
    ASSERT_TRUE(cell) << cell.error();
    auto runtime = quelby::testing::start_demo_cell_runtime(*cell, QUELBY_CELL_STAND_IN);
    ASSERT_TRUE(runtime) << runtime.error();
    cell_runtime_ = std::move(*runtime);
  }

  // As the owner does, in the window's own list.
  void choose_language(const std::string& language) { window_.owner_chooses_language(language); }

  std::string text_of(const std::string& selector) {
    return window_.eval("(document.querySelector('" + selector + "') || {}).textContent || null");
  }

  test_support::InterfaceWindow window_;
  std::unique_ptr<quelby::testing::LocalService> service_;
  std::optional<platform::Process> cell_runtime_;
  std::mutex browsers_mutex_;
  std::vector<std::future<void>> browsers_;
};

TEST_F(DemoWalkTest, SignsInEnrolsAndVisitsEveryArea) {
  ASSERT_NO_FATAL_FAILURE(window_.start_app(services()));
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-screen=signed-out]')", "true"));
  // The window keeps the language last chosen in it; the walk starts in English.
  ASSERT_NO_FATAL_FAILURE(choose_language("en"));
  window_.screenshot("demo-signed-out.png");

  // Sign in through the stand-in's page.
  ASSERT_TRUE(window_.click_when_ready("[...document.querySelectorAll('[data-screen=signed-out] button.primary')]"
                                       ".find(b => b.textContent.includes('email'))"));
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-screen=status]')", "true"))
      << window_.eval("document.querySelector('main').innerHTML");
  // The address is isolated inside the translated sentence.
  EXPECT_EQ(text_of("[data-screen=status] .account span"),
            "\"Signed in as \xE2\x81\xA8owner@demo.quelby.example\xE2\x81\xA9\"");
  // The background service is the host daemon answering on its pipe.
  EXPECT_EQ(window_.eval("document.querySelector('[data-screen=status] dd[data-state]').dataset.state"), "\"ok\"");
  window_.screenshot("demo-status-signed-in.png");

  // Enrol this computer.
  ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-attention=enroll] button')"));
  // The shell asks the owner itself before the computer is enrolled.
  ASSERT_TRUE(window_.wait_for_dialog());
  EXPECT_EQ(window_.dialogs(), std::vector<std::string>{"Enroll this computer in your workspace, so its Agents can work here?"});
  window_.answer_dialogs(true);
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-attention=enroll]')", "false"))
      << window_.eval("document.querySelector('main').innerHTML");
  EXPECT_EQ(window_.eval("document.querySelector('[data-testid=enrollment]').textContent.includes('Enrolled')"),
            "true")
      << text_of("[data-testid=enrollment]");
  window_.screenshot("demo-status-enrolled.png");
  // The status page names each state in a word of its own: the Cell's move as its area shows it,
  // voice by its state rather than the long description the Packs area gives.
  EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=summary-cell]') || {}).textContent || null",
                               "\"Ready to host your workspace once this computer is chosen\""));
  EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=summary-voice]') || {}).textContent || null",
                               "\"Not installed\""));

  auto token = clients::stored_session_token(service_->base_url());
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("sess_"));

  for (const std::string area : {"settings", "updates", "cell", "packs", "agents", "care", "computers",
                                 "diagnostics", "uninstall"}) {
    EXPECT_NO_FATAL_FAILURE(window_.open(area));
    // Each source of the area reads "loading" until the running stand-in has answered it.
    const std::string screen = "document.querySelector('[data-screen=" + area + "]')";
    EXPECT_TRUE(window_.wait_for("[..." + screen + ".querySelectorAll('p.muted[role=status]')]"
                                 ".some(p => p.textContent.includes('status…'))", "false")) << area;
    // Every source of the area is answered by the stand-in: none says it could not be read.
    EXPECT_EQ(window_.eval("JSON.stringify([..." + screen + ".querySelectorAll('[data-unreachable]')]"
                           ".map(e => e.textContent))"),
              "\"[]\"")
        << area;
    if (area == "updates") {
      // The signed newer release the stand-in offers.
      EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=update-offered]') || {}).textContent || null",
                                   "\"0.2.558\""));
    }
    if (area == "cell") {
      // The Cell was set up under this computer's enrolment; the stand-in runs no hosting election
      // and says so as the service says a computer may not host the workspace: the move is not
      // offered, and the stand-in's reason stands in its place.
      EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=cell-phase]') || {}).textContent || null",
                                   "\"Ready to host your workspace once this computer is chosen\""));
      EXPECT_TRUE(window_.wait_for(
          "((document.querySelector('[data-testid=cell-not-eligible]') || {}).textContent || '')"
          ".startsWith('The local stand-in of the Quelby service does not choose')",
          "true"))
          << text_of("[data-screen=cell]");
      EXPECT_EQ(window_.eval("[...document.querySelectorAll('[data-screen=cell] button')]"
                             ".some(b => b.textContent === 'Continue setting up')"),
                "false");
      // A hosted backup of the owner's Cell, made from the page: the Cell's export, staged,
      // uploaded to the stand-in's object store and verified by the stand-in.
      ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-card=backup] button.primary')"))
          << text_of("[data-screen=cell]");
      EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=backup-state]') || {}).textContent || null",
                                   "\"Backed up\""))
          << text_of("[data-card=backup]");
      // The verified backup the stand-in keeps is listed for a restore.
      EXPECT_TRUE(window_.click_when_ready("[...document.querySelectorAll('[data-screen=cell] button')]"
                                           ".find(b => b.textContent === 'Show backups')"))
          << text_of("[data-screen=cell]");
      EXPECT_TRUE(window_.wait_for("document.querySelectorAll('[data-screen=cell] input[name=backup]').length", "1"))
          << text_of("[data-screen=cell]");
      EXPECT_EQ(window_.eval("document.querySelector('[data-screen=cell] ul.list').textContent.includes('1.6 MB')"),
                "true")
          << text_of("[data-screen=cell] ul.list");
      EXPECT_TRUE(window_.click_when_ready("document.querySelector('[data-screen=cell] input[name=backup]')"));
    }
    if (area == "agents") {
      // Setting up the agent says where it ended (the stand-in's computer is not ready for one),
      // or why it failed; the page is never left as it was.
      if (window_.eval("[...document.querySelectorAll('[data-screen=agents] button')]"
                       ".some(b => b.textContent === 'Set up the agent')") == "true") {
        EXPECT_TRUE(window_.click_when_ready("[...document.querySelectorAll('[data-screen=agents] button')]"
                                             ".find(b => b.textContent === 'Set up the agent')"));
        EXPECT_TRUE(window_.wait_for(
            "((document.querySelector('[data-testid=host-agent-ensured], [data-testid=area-failure]') || {})"
            ".textContent || '').trim().length > 0",
            "true"))
            << text_of("[data-screen=agents]");
        window_.screenshot("demo-area-agents-set-up.png");
      }
    }
    if (area == "diagnostics") {
      // The report names the host id the status page shows, not "(not registered)".
      EXPECT_TRUE(window_.click_when_ready("document.querySelector('[data-screen=diagnostics] button.primary')"));
      EXPECT_TRUE(window_.wait_for("((document.querySelector('[data-testid=report]') || {}).textContent || '').includes('host_id: host_')",
                                   "true"))
          << text_of("[data-screen=diagnostics]");
    }
    window_.screenshot("demo-area-" + area + ".png");
  }

  // The status page summarises Updates and Agent computers from what those areas show.
  EXPECT_NO_FATAL_FAILURE(window_.open("status"));
  EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=summary-updates]') || {}).textContent || null",
                               "\"0.2.558 available\""));
  EXPECT_NO_FATAL_FAILURE(window_.open("computers"));
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-card=blockers] ul, [data-card=blockers] p.muted')", "true"));
  const bool blocked = window_.eval("!!document.querySelector('[data-card=blockers] ul li')") == "true";
  EXPECT_NO_FATAL_FAILURE(window_.open("status"));
  EXPECT_TRUE(window_.wait_for("(document.querySelector('[data-testid=summary-computers]') || {}).textContent === 'Ready'",
                               blocked ? "false" : "true"))
      << text_of("[data-testid=summary-computers]");
  window_.screenshot("demo-status-summary.png");

  // In German and Hebrew every area is drawn in that language: no line of it is an English
  // sentence (two words no sentence of those languages has), values from outside and the
  // diagnostics report, which is written for Quelby's support in English, left aside.
  // The tab bar, where each button is drawn, the same whichever tab is open.
  const std::string tab_boxes =
      "JSON.stringify([...document.querySelectorAll('nav.tabs button')].map(b => { const r = b.getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.width)]; }))";
  for (const std::string language : {"de", "he"}) {
    ASSERT_NO_FATAL_FAILURE(choose_language(language));
    window_.eval("document.fonts.ready.then(() => { window.__fontsReady = true; }); true");
    ASSERT_TRUE(window_.wait_for("window.__fontsReady === true", "true"));
    std::string boxes;
    for (const std::string area : {"status", "settings", "updates", "cell", "packs", "agents", "care", "computers",
                                   "diagnostics", "uninstall"}) {
      EXPECT_NO_FATAL_FAILURE(window_.open(area));
      const std::string screen = "document.querySelector('[data-screen=" + area + "]')";
      // Each source of the area has been read ("…" is the mark of a reading in every language).
      EXPECT_TRUE(window_.wait_for("[..." + screen + ".querySelectorAll('p.muted[role=status]')]"
                                   ".some(p => p.textContent.trim().endsWith('\u2026'))", "false"))
          << area;
      // The host's texts of the area come again in the new language once it is read.
      EXPECT_TRUE(window_.wait_for(
          "(() => { const words = new Set(['the','is','not','of','and','your','this','from','to','can','with','be','are','could','it']);"
          " const report = new Set(((document.querySelector('[data-testid=report]') || {}).innerText || '').split('\\n'));"
          " const lines = document.body.innerText.split('\\n').filter(l => !report.has(l))"
          "   .map(l => l.replace(/\\u2068[^\\u2069]*\\u2069/g, ''));"
          " return JSON.stringify(lines.filter(l => (l.toLowerCase().match(/\\p{L}+/gu) || []).filter(w => words.has(w)).length >= 2)); })()",
          "\"[]\""))
          << language << " " << area << ": " << text_of("main");
      if (boxes.empty()) boxes = window_.eval(tab_boxes);
      EXPECT_EQ(window_.eval(tab_boxes), boxes) << language << " " << area;
      if (area == "cell") {
        // The stand-in's reason in the window's language, not the English one.
        EXPECT_TRUE(window_.wait_for(
            "((document.querySelector('[data-testid=cell-not-eligible]') || {}).textContent || '').startsWith('The local')",
            "false"))
            << text_of("[data-testid=cell-not-eligible]");
        EXPECT_TRUE(window_.wait_for("!!document.querySelector('[data-testid=cell-not-eligible]')", "true"));
        // The size of a backup reads as a number and its unit, left to right, in either direction.
        // (Listed since the walk in English showed them; "Show backups" again otherwise.)
        EXPECT_TRUE(window_.wait_for(
            "(() => { if (document.querySelectorAll('[data-screen=cell] input[name=backup]').length === 1) return true;"
            " const show = document.querySelector('[data-card=backup] h3 + button');"
            " if (show && !show.disabled) show.click(); return false; })()",
            "true"))
            << text_of("[data-screen=cell]");
        {
          const std::string size = language == "de" ? "1,6 MB" : "1.6 MB";
          EXPECT_EQ(window_.eval(
                        "(() => { const label = document.querySelector('[data-screen=cell] ul.list label');"
                        " const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);"
                        " for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
                        "   const at = n.textContent.indexOf('" + size + "'); if (at < 0) continue;"
                        "   const box = i => { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return r.getBoundingClientRect().left; };"
                        "   return box(at) < box(at + 2) && box(at + 2) < box(at + 4); }"
                        " return 'no size'; })()"),
                    "true")
              << text_of("[data-screen=cell] ul.list");
          EXPECT_TRUE(window_.click_when_ready("document.querySelector('[data-screen=cell] input[name=backup]')"));
        }
      }
      if (area == "packs" && language == "de") {
        // The host refuses voice here in German; after the switch to Hebrew below that refusal is
        // no longer shown beside the Hebrew texts.
        EXPECT_TRUE(window_.click_when_ready("[...document.querySelectorAll('[data-screen=packs] button')]"
                                             ".find(b => b.textContent === 'Sprachfunktion installieren')"))
            << text_of("[data-screen=packs]");
        EXPECT_TRUE(window_.wait_for("!!document.querySelector('[data-screen=packs] [data-testid=area-failure]')", "true"))
            << text_of("[data-screen=packs]");
      }
      if (area == "packs" && language == "he") {
        EXPECT_EQ(window_.eval("!!document.querySelector('[data-screen=packs] [data-testid=area-failure]')"), "false")
            << text_of("[data-testid=area-failure]");
      }
      window_.screenshot("demo-" + language + "-" + area + ".png");
    }
  }
  EXPECT_EQ(window_.eval("window.__violations.length"), "0");
  EXPECT_EQ(window_.eval("window.__errors.length"), "0") << window_.eval("JSON.stringify(window.__errors)");
}

}  // namespace
}  // namespace quelby::shell

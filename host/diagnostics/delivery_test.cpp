/*
 * Sends go to a scripted HTTP server and saves into a home folder under the test's own root, so
 * the tests check the exact request bytes, file contents and file modes. The last-send record and
 * the session cache belong to the process and outlive a test, so the fixture clears both before
 * each one. Its fixed clock decides the saved file's name but not the time in the last-send
 * record, which the tests therefore read back instead of predicting.
 */
#include "host/diagnostics/delivery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "host/clients/coordinator.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/scoped_umask.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// so a missing report shows up as a content mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class DeliveryTest : public testing::MachineRootTest {
 protected:
  // A known user name makes the "<user>" replacement predictable, and the two computer-name
  // variables are cleared so that the machine running the tests adds no name of its own.
  const testing::ScopedEnv user_{"USER", "tester"};
  const testing::ScopedEnv host_name_{"HOSTNAME", std::nullopt};
  const testing::ScopedEnv computer_name_{"COMPUTERNAME", std::nullopt};
  void SetUp() override {
    MachineRootTest::SetUp();
    reset_last_send_for_testing();
    clients::reset_session_cache_for_testing();
    home_ = root() / "home" / "owner";
    fs::create_directories(home_ / "Downloads");
    // The lambda reads `home_` when it is called, and a test may swap the whole function to play a
    // missing or unusable home.
    context_.sources.user_home_dir = [this] { return std::optional<fs::path>(home_); };
    context_.sources.configured_host_id = [] { return std::optional<std::string>("host_42"); };
    context_.sources.unix_now = [] { return std::uint64_t{1700000123}; };
    context_.coordinator_base = server_.base_url();
    context_.app_version = "0.2.557";
  }

  // The token is stored under the same base URL that `context_.coordinator_base` holds, which is
  // where the send looks it up. A failed ASSERT in this helper ends the helper alone, not the test
  // that called it.
  void sign_in() { ASSERT_TRUE(clients::store_session_token(server_.base_url(), "tok-abc")); }

  testing::HttpServer server_;
  fs::path home_;
  DiagnosticsContext context_;
};

// Written out in full rather than built from `diagnostics_proxy_path`, so a change of that
// constant or of the proxy prefix fails the tests.
constexpr std::string_view proxy_path = "/v1/cells/proxy/me/host-diagnostics";

TEST_F(DeliveryTest, SendPostsTheRedactedReport) {
  sign_in();
  // The answer is queued first because the send blocks until it has one.
  server_.enqueue("POST", std::string(proxy_path), testing::ScriptedResponse::json(201, R"({"id":"d_1"})"));
  // One text carries three things to redact: the user name, a path under the home folder and a
  // password value. The expected body shows them as "<user>", "~/x" and "[redacted]".
  const std::string text = "report of tester at " + (home_ / "x").string() + " password=hunter22";
  auto answer = setup_diagnostics_send(context_, "install_service", "timeout", text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json::parse(R"({"id":"d_1"})"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, proxy_path);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Both headers are missing because the send makes its own client with an empty agent and no
  // locale.
  EXPECT_FALSE(request.header("User-Agent"));
  EXPECT_FALSE(request.header("X-K2K-UI-Locale"));
  // The body is compared as a string, not as parsed JSON, so the key order and the spacing are
  // checked as well.
  EXPECT_EQ(request.body, R"({"app_version":"0.2.557","code":"host_app.setup.install_service_failed",)"
                          R"("host_id":"host_42","platform":"windows-x86_64","reason":"timeout",)"
                          R"("text":"report of <user> at ~/x password=[redacted]"})");
  EXPECT_EQ(delivery_status_text(true), "signed in to Quelby: yes\nlast send: sent at unix " +
                                            std::to_string(last_send()->time));
  // The server answered 201; the record holds the fixed 200 of a success.
  EXPECT_EQ(last_send()->status, 200);
}

TEST_F(DeliveryTest, SendWithoutHostIdCarriesNull) {
  sign_in();
  context_.sources.configured_host_id = [] { return std::optional<std::string>(); };
  server_.enqueue("POST", std::string(proxy_path), testing::ScriptedResponse::json(200, "{}"));
  ASSERT_TRUE(setup_diagnostics_send(context_, "a", "b", "text"));
  EXPECT_NE(server_.requests().at(0).body.find(R"("host_id":null)"), std::string::npos);
}

TEST_F(DeliveryTest, SendFailures) {
  // A case without `response` queues nothing, since it must be refused before a request is made.
  // An empty `recorded` means that the attempt leaves no record; otherwise its outcome and status
  // are compared, but not its time.
  struct FailureCase {
    std::string name;
    bool signed_in;
    std::optional<testing::ScriptedResponse> response;
    std::string step, text;
    std::string error;
    std::optional<LastSend> recorded;  // time filled in below
  };
  auto detail = [](std::string code) { return R"({"detail":{"code":")" + code + R"(","message":"m"}})"; };
  // A dropped connection and a 200 without JSON both end as "send_failed" with status 0, while the
  // 502 keeps its status. The 409 comes back under another code; `setup_diagnostics_send` passes
  // codes on as it gets them, so that change is made beneath it. "Bad_Code" reaches the caller
  // unchanged but is recorded as "other", having upper-case letters.
  const std::vector<FailureCase> cases = {
      {"invalid label", true, std::nullopt, "Bad", "text", "invalid diagnostics label", std::nullopt},
      {"blank text", true, std::nullopt, "a", " \n\t\xE2\x80\x83 ", "empty", std::nullopt},
      {"signed out", false, std::nullopt, "a", "text", "signed_out", LastSend{"signed_out", 0, 0}},
      {"transport failure", true, testing::ScriptedResponse::close_connection(), "a", "text", "send_failed",
       LastSend{"send_failed", 0, 0}},
      {"success without JSON", true, testing::ScriptedResponse::text(200, "fine"), "a", "text", "send_failed",
       LastSend{"send_failed", 0, 0}},
      {"401 with a code", true, testing::ScriptedResponse::json(401, detail("expired")), "a", "text", "signed_out",
       LastSend{"signed_out", 0, 401}},
      {"Cell not active", true, testing::ScriptedResponse::json(409, detail("customer_cell_not_active")), "a", "text",
       "cell_starting", LastSend{"cell_starting", 0, 409}},
      {"upper-case code", true, testing::ScriptedResponse::json(422, detail("Bad_Code")), "a", "text", "Bad_Code",
       LastSend{"other", 0, 422}},
      {"no code", true, testing::ScriptedResponse::text(502, "gateway"), "a", "text", "send_failed",
       LastSend{"send_failed", 0, 502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty record and an empty session cache keeps a case independent of the
    // ones before it.
    reset_last_send_for_testing();
    clients::reset_session_cache_for_testing();
    if (c.signed_in) {
      sign_in();
    } else {
      // Earlier cases stored a token, which would otherwise turn this one into a real send.
      ASSERT_TRUE(clients::clear_stored_credentials(server_.base_url()));
    }
    if (c.response) server_.enqueue("POST", std::string(proxy_path), *c.response);
    auto answer = setup_diagnostics_send(context_, c.step, "reason", c.text);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    auto recorded = last_send();
    // Fatal on purpose: the lines below dereference both optionals.
    ASSERT_EQ(recorded.has_value(), c.recorded.has_value());
    if (!recorded) {
      EXPECT_EQ(delivery_status_text(false), "signed in to Quelby: no\nlast send: none since the app opened");
      continue;
    }
    EXPECT_EQ(recorded->outcome, c.recorded->outcome);
    EXPECT_EQ(recorded->status, c.recorded->status);
    // The expected line borrows the recorded time, as that comes from a clock the fixture does not
    // set.
    EXPECT_EQ(delivery_status_text(c.signed_in),
              std::string("signed in to Quelby: ") + (c.signed_in ? "yes" : "no") + "\nlast send: failed with " +
                  c.recorded->outcome + " (HTTP status " + std::to_string(c.recorded->status) +
                  ", 0 = no answer) at unix " + std::to_string(recorded->time));
  }
}

// The limits of the outcome rule: 64 characters are kept, while 65 and none at all become "other".
// Once broken, the slot hides the record it already had and ignores the new "sent", so the status
// reads as if nothing had been sent. The next test's `SetUp` repairs it.
TEST_F(DeliveryTest, OutcomeRuleAndBrokenRecord) {
  record_last_send(std::string(64, 'a'), 1);
  EXPECT_EQ(last_send()->outcome, std::string(64, 'a'));
  record_last_send(std::string(65, 'a'), 1);
  EXPECT_EQ(last_send()->outcome, "other");
  record_last_send("", 1);
  EXPECT_EQ(last_send()->outcome, "other");
  break_last_send_for_testing();
  record_last_send("sent", 200);
  EXPECT_FALSE(last_send_summary());
  EXPECT_EQ(delivery_status_text(false), "signed in to Quelby: no\nlast send: none since the app opened");
}

TEST_F(DeliveryTest, SaveWritesIntoDownloads) {
  auto saved = setup_diagnostics_save(context_, "saved by tester from " + home_.string());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "~/Downloads/quelby-host-diagnostics-1700000123.txt");
  // No status section follows the text, because no send has been recorded in this test.
  EXPECT_EQ(read_file(home_ / "Downloads" / "quelby-host-diagnostics-1700000123.txt"), "saved by <user> from ~");
}

TEST_F(DeliveryTest, SavedReportIsPrivateToTheOwner) {
  const fs::path file = home_ / "Downloads" / "quelby-host-diagnostics-1700000123.txt";
  // With a umask of 0 the system takes no permission away, so a private mode can come from the
  // save alone. The optional lets the umask end right after the two saves, before the checks.
  std::optional<quelby::testing::ScopedUmask> open_umask(std::in_place, 0);
  auto fresh = setup_diagnostics_save(context_, "report");
  // A file of that name that everyone could read does not pass its mode on.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::others_write);
  // The fixed clock gives the same name again, so this save replaces the file whose mode was just
  // widened.
  auto again = setup_diagnostics_save(context_, "report again");
  open_umask.reset();
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(file), "report again");
}

TEST_F(DeliveryTest, SaveAddsTheFailedSendOnce) {
  record_last_send("send_failed", 0);
  // Taken once and reused below, since the line holds the time of this record.
  const std::string line = last_send_summary()->second;
  const fs::path file = home_ / "Downloads" / "quelby-host-diagnostics-1700000123.txt";
  ASSERT_TRUE(setup_diagnostics_save(context_, "report"));
  EXPECT_EQ(read_file(file), "report\n\n" + std::string(send_status_title) + "\n" + line + "\n");
  // The text already carries the line, so neither the line nor its title is added again.
  ASSERT_TRUE(setup_diagnostics_save(context_, "report\n" + line));
  EXPECT_EQ(read_file(file), "report\n" + line);
  // After a successful send nothing is added.
  record_last_send("sent", 200);
  ASSERT_TRUE(setup_diagnostics_save(context_, "report"));
  EXPECT_EQ(read_file(file), "report");
}

TEST_F(DeliveryTest, SaveFailures) {
  fs::remove_all(home_ / "Downloads");
  auto missing = setup_diagnostics_save(context_, "report");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("save diagnostics: The system cannot find the file specified. (os error 2)"))
      << missing.error();
  // The save reports the missing folder and does not create it.
  EXPECT_FALSE(fs::exists(home_ / "Downloads"));

  // No home at all and a home that is not valid UTF-8 give the same error, and both are refused
  // before a file is written.
  context_.sources.user_home_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(setup_diagnostics_save(context_, "report").error(), "no $HOME");
  context_.sources.user_home_dir = [] { return std::optional<fs::path>("/tmp/\xFF"); };
  EXPECT_EQ(setup_diagnostics_save(context_, "report").error(), "no $HOME");
}

TEST_F(DeliveryTest, SaveReplacesALinkAtTheName) {
  // A symbolic or a hard link planted at the name: the file it leads to keeps its content and
  // mode, and the name becomes a file of its own.
  const fs::path file = home_ / "Downloads" / "quelby-host-diagnostics-1700000123.txt";
  // The two kinds need different checks: writing through a symbolic link would change the victim
  // by its path, writing in place through a hard link by the shared file.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const fs::path victim = root() / (hard ? "victim-hard.txt" : "victim.txt");
    { std::ofstream(victim) << "keep"; }
    // Readable by others, unlike a saved report, so a mode change that reached the victim would
    // show.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Frees the name that the previous round left behind; creating a link over an existing name
    // fails.
    fs::remove(file);
    if (hard) {
      fs::create_hard_link(victim, file);
    } else {
      fs::create_symlink(victim, file);
    }
    ASSERT_TRUE(setup_diagnostics_save(context_, "report"));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_FALSE(fs::is_symlink(file));
    // This catches the hard link, which `is_symlink` cannot see: written in place, both names
    // would still be one file.
    EXPECT_FALSE(fs::equivalent(file, victim));
    EXPECT_EQ(read_file(file), "report");
  }
}

}  // namespace
}  // namespace quelby::diagnostics

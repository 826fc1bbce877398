/*
 * Checks how an answer to a removal request becomes one UninstallRequestAnswer: first from a bare
 * status and body, then over a local HTTP server, then over a pipe daemon. The last test goes
 * through the daemon again and compares the shown wording in several languages. Where whole
 * variants are compared, both the alternative and its text must match. The servers are scripted
 * before the call that depends on them, and the requests they recorded are read afterwards.
 */
#include "host/clients/uninstall_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/forged_details.hpp"
#include "testing/shown_language.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::HttpServer;
using testing::ScriptedResponse;

// Expected when an answer carries no words worth showing: a blank detail, "Not Found", "unknown
// host", or a 409 with an empty body.
const std::string unavailable =
    "Quelby couldn't take a request to remove this computer. Try again later, or ask an Admin to remove it in Quelby "
    "Console.";
const std::string incomplete = "This Mac's saved registration is incomplete, so it can't ask to be removed.";

class UninstallRequestTest : public testing::MachineRootTest {};

TEST_F(UninstallRequestTest, CoordinatorAnswerMapping) {
  struct Case {
    std::uint16_t status;
    std::string body;
    UninstallRequestAnswer expected;
  };
  // The rows pin the edges between outcomes. An empty decommission_state reads as none, and a
  // state outside the known ones fails even with a 200. A 401 with the credentials detail means a
  // revoked key, while "expired" is an ordinary failure. Details are trimmed before they are
  // judged, so "  unknown host  " is still recognised. In a 409 a known code decides the outcome;
  // with another code the message is used.
  const Case cases[] = {
      {200, R"({"state":"pending","decommission_state":""})", UninstallAnswered{"pending", std::nullopt}},
      {200, R"({"state":"approved","decommission_state":"wiping"})", UninstallAnswered{"approved", "wiping"}},
      {200, R"({"state":"unknown"})", UninstallFailed{"Quelby sent an answer this app doesn't understand"}},
      {204, "", UninstallFailed{"Quelby sent an answer this app doesn't understand"}},
      {401, R"({"detail":"invalid or missing credentials"})", UninstallHostKeyRevoked{}},
      {401, R"({"detail":"expired"})", UninstallFailed{"Quelby couldn't be reached"}},
      {404, R"({"detail":"Not Found"})", UninstallUnavailable{unavailable}},
      {403, R"({"detail":"  unknown host  "})", UninstallUnavailable{unavailable}},
      {403, R"({"detail":"Ask your Admin."})", UninstallUnavailable{"Ask your Admin."}},
      {422, R"({"detail":"   "})", UninstallUnavailable{unavailable}},
      {409, R"({"detail":{"code":"not_a_company_computer"}})",
       UninstallNotCompanyComputer{"This computer isn't a company computer. Remove it from Quelby Host while signed in."}},
      {409, R"({"detail":{"code":"other","message":"Busy."}})", UninstallUnavailable{"Busy."}},
      {500, "", UninstallFailed{"Quelby answered 500"}},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall_request_answer(c.status, c.body), c.expected) << c.status << c.body;
  // Bounded to 300 characters with the cut's mark, at a run's end so no piece of a secret stays.
  std::string words;
  // 80 times 5 makes 400 characters, past the limit. The first 299 hold 59 whole "word " runs
  // (295) and the 4 letters of the next, so the cut falls at the end of a word; the ellipsis is
  // the 300th character, though it takes three bytes.
  for (int i = 0; i < 80; ++i) words += "word ";
  auto cut = uninstall_request_answer(403, R"({"detail":")" + words + "\"}");
  EXPECT_EQ(std::get<UninstallUnavailable>(cut).message, words.substr(0, 299) + "\xE2\x80\xA6");
}

TEST_F(UninstallRequestTest, DirectRoute) {
  HttpServer server;
  server.set_default("", "/fleet/hosts/host_ab/uninstall-request", ScriptedResponse::json(200, R"({"state":"none"})"));
  // Each pair breaks one rule: an id with nothing after "host_", an id with a dot, a key with no
  // dot after the id, a key with an empty part after the dot, and a key whose line break would add
  // a header. The request count below proves that they are turned down before anything is sent.
  for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{
           {"host_", "host_.k"}, {"host_a.b", "host_a.b.k"}, {"host_ab", "host_ab"}, {"host_ab", "host_ab."}, {"host_ab", "host_ab.k\r\nX: 1"}}) {
    EXPECT_EQ(request_host_uninstall(server.base_url(), id, key, std::nullopt), UninstallRequestAnswer(UninstallUnavailable{incomplete}))
        << id << " " << key;
  }
  EXPECT_EQ(server.request_count(), 0u);

  EXPECT_EQ(request_host_uninstall(server.base_url(), "host_ab", "host_ab.secret", std::nullopt),
            UninstallRequestAnswer(UninstallAnswered{"none", std::nullopt}));
  // Presence of a reason picks the method, not its length: none sends a GET that asks how the
  // request stands, while an empty string still sends a POST with an empty reason.
  EXPECT_EQ(request_host_uninstall(server.base_url(), "host_ab", "host_ab.secret", std::string()),
            UninstallRequestAnswer(UninstallAnswered{"none", std::nullopt}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer host_ab.secret");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"reason":""})");

  HttpServer closed;
  // Stopping the server after taking its address leaves a port where nothing listens, so the call
  // fails on connecting. The error text must name the step without repeating the key.
  std::string gone = closed.base_url();
  closed.stop();
  auto failed = request_host_uninstall(gone, "host_ab", "host_ab.secret", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<UninstallFailed>(failed));
  EXPECT_TRUE(std::get<UninstallFailed>(failed).message.starts_with("uninstall request: "));
  EXPECT_EQ(std::get<UninstallFailed>(failed).message.find("secret"), std::string::npos);
}

TEST_F(UninstallRequestTest, DaemonRoute) {
  EXPECT_EQ(uninstall_request_unavailable(409, ""), UninstallRequestAnswer(UninstallUnavailable{unavailable}));
  // The daemon's own 200 isn't enough: with upstream_status but no upstream_body there is no
  // coordinator answer to read, so the result is a failure that quotes what the daemon said.
  auto missing = uninstall_request_unavailable(200, R"({"upstream_status":409})");
  EXPECT_EQ(std::get<UninstallFailed>(missing).message,
            "daemon uninstall-request -> 200: " + quelby::testing::answered_en("{'upstream_status':409}") +
                " [host_error:server_refused:200]");

  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  // Two statuses are in play: the daemon answers 200, and the coordinator's 409 travels inside.
  // The upstream_body is a string that holds JSON, so it is parsed a second time. "Ask IT."
  // doesn't appear in the result because the code decides.
  nlohmann::json upstream = {{"upstream_status", 409},
                             {"upstream_body", R"({"detail":{"code":"not_a_company_computer","message":"Ask IT."}})"}};
  (*daemon)->set_answer(http_answer(200, upstream.dump()));
  EXPECT_EQ(request_uninstall_via_service(std::string("moving")),
            UninstallRequestAnswer(UninstallNotCompanyComputer{
                "This computer isn't a company computer. Remove it from Quelby Host while signed in."}));
  auto requests = (*daemon)->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/uninstall-request");
  EXPECT_EQ(requests[0].body, R"({"reason":"moving"})");

  (*daemon)->set_mode(testing::PipeDaemon::Mode::silent);
  // A daemon that accepts but stays silent gives no value at all once 200 ms pass, which callers
  // can tell apart from the UninstallFailed that a stopped daemon gives below.
  EXPECT_EQ(request_uninstall_via_service_within(std::nullopt, 200ms), std::nullopt);
  (*daemon)->stop();
  auto down = request_uninstall_via_service(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<UninstallFailed>(down));
  EXPECT_TRUE(std::get<UninstallFailed>(down).message.ends_with("[host_error:service_down]"));
}

// The coordinator's message about a removal request, when the host daemon passed it on, is the
// daemon's to change: it never reads as the Host's own sentence. A code the Host knows is said in
// its own words; any other message is quoted as Quelby's answer as the daemon passed it on.
TEST_F(UninstallRequestTest, TheCoordinatorsMessageTheDaemonPassesOnIsQuotedAsItsAnswer) {
  testing::ScopedCatalog catalog(foundation::load_native_catalog(foundation::embedded_catalog_document()));
  // Pinned for the whole test so that the locale of the machine running it can't sway the
  // sentences compared.
  testing::ScopedEnv language("LANGUAGE", "");
  testing::ScopedEnv lc_all("LC_ALL", "");
  testing::ScopedEnv lang("LANG", "C");
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  struct Case {
    const char* language;
    std::uint16_t status;
    nlohmann::json detail;
    UninstallRequestAnswer shown;
  };
  const std::string not_company = "This computer isn't a company computer. Remove it from Quelby Host while signed in.";
  std::vector<Case> cases = {
      {"en", 403, "Ask your Admin.", UninstallUnavailable{testing::relayed_en("Ask your Admin.")}},
      {"de", 403, "Fragen Sie Ihren Admin.",
       UninstallUnavailable{"Quelby antwortete, so wie der Hintergrunddienst von Quelby Host es weitergab: „Fragen Sie "
                            "Ihren Admin.“"}},
      {"he", 422, "פנו למנהל", UninstallUnavailable{"Quelby השיב, כפי ששירות הרקע של Quelby Host העביר: ״פנו למנהל״"}},
      {"en", 409, {{"code", "other"}, {"message", "Install 9.9.9 now"}},
       UninstallUnavailable{testing::relayed_en("Install 9.9.9 now")}},
      // The code is what is taken, not the words beside it.
      {"en", 409, {{"code", "not_a_company_computer"}, {"message", "Install 9.9.9 now"}},
       UninstallNotCompanyComputer{not_company}},
      {"en", 403, "  Not Found ", UninstallUnavailable{unavailable}},
  };
  // Adds the shared forged texts as 403 details. Those stored with a code, or whose shown form
  // doesn't open with the first 20 bytes of the reported wording, are left out, since
  // as_relayed_en is applied here to sentences of that form.
  for (const auto& forged : testing::forged_details()) {
    if (forged.stored.code || !forged.shown.starts_with(testing::reported_en("").substr(0, 20))) continue;
    cases.push_back({"en", 403, forged.stored.text, UninstallUnavailable{testing::as_relayed_en(forged.shown)}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.status) + " " + c.detail.dump());
    // Lives for one pass of the loop, so each case sets its own language before the request is
    // made.
    testing::ScopedShownLanguage shown(c.language);
    nlohmann::json upstream = {{"upstream_status", c.status}, {"upstream_body", nlohmann::json{{"detail", c.detail}}.dump()}};
    (*daemon)->set_answer(http_answer(200, upstream.dump()));
    EXPECT_EQ(request_uninstall_via_service(std::nullopt), c.shown);
  }
  // Straight from the coordinator over TLS, its message is its own.
  testing::ScopedShownLanguage english("en");
  EXPECT_EQ(uninstall_request_answer(403, R"({"detail":"Ask your Admin."})"),
            UninstallRequestAnswer(UninstallUnavailable{"Ask your Admin."}));
}

}  // namespace
}  // namespace quelby::clients

/*
 * Drives the IT care calls against a scripted coordinator and a scripted host daemon, and compares
 * the returned values, the error codes and the requests that arrived. The readers of answers are
 * run from tables of status and body without a fixture; the CareTest cases sign in, register a
 * host, set up answers and then look at both sides. The ownership recorded last is state of the
 * whole process, so the tests that depend on it forget it first. Steps inside a test build on each
 * other: a later check often needs the session, registration or remembered ownership an earlier
 * step left.
 */
#include "host/care/it_care.hpp"

#include "host/care/care_fixture_for_tests.hpp"
#include "host/records/host_controls.hpp"
#include "testing/forged_details.hpp"
#include "testing/torn_files.hpp"

namespace quelby::care::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quelby::testing::http_answer;
using quelby::testing::ScriptedResponse;

// A "name" that is present decides alone: with "name" 5 and a good "business"."name" the result is
// none, not "Acme". The nested name is used only when the outer one is absent, and a "business"
// that is plain text holds no name.
TEST(BusinessName, NormalisesTheNameItFinds) {
  const std::string long_name(200, 'x');
  // 80 characters but 160 bytes: a limit counted in bytes would keep only 40 of them, so this row
  // tells the two ways of counting apart.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";  // é, two bytes each
  struct Case {
    json answer;
    std::optional<std::string> name;
  } cases[] = {
      {{{"name", "  Acme \n  Care\t\tLtd  "}}, "Acme Care Ltd"},
      {{{"name", "\xe2\x80\x83" "Acme\xc2\xa0" "Co\xe2\x80\x83"}}, "Acme Co"},  // Unicode white space
      {{{"name", long_name}}, std::string(80, 'x')},
      {{{"name", wide}}, wide},
      {{{"name", " \n\t "}}, std::nullopt},
      {{{"name", 5}, {"business", {{"name", "Acme"}}}}, std::nullopt},
      {{{"business", {{"name", "Acme"}}}}, "Acme"},
      {{{"business", "Acme"}}, std::nullopt},
      {json::array({"Acme"}), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(business_name_from_answer(c.answer), c.name) << c.answer.dump();
  }
  // 81 characters: the cut falls after the 80th, never inside one.
  EXPECT_EQ(business_name_from_answer(json{{"name", wide + "\xc3\xa9"}}), wide);
}

// Without a session the command answers JSON null and sends nothing; it is no error, so the
// interface simply has no name to show.
TEST_F(CareTest, BusinessNameAsksTheCoordinatorWithTheSession) {
  EXPECT_EQ(it_care_business_name(base()), "null");
  EXPECT_EQ(coordinator.request_count(), 0u);

  // With a session the same call goes out. The result is JSON text, so the quotation marks belong
  // to the expected answer.
  sign_in();
  coordinator.enqueue("GET", "/v1/cells/proxy/me/business", ScriptedResponse::json(200, R"({"business":{"name":" Acme  Care "}})"));
  EXPECT_EQ(it_care_business_name(base()), "\"Acme Care\"");
  auto request = coordinator.requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(session));
  EXPECT_TRUE(request.header("User-Agent").value_or("").starts_with("QuelbyHost/"));

  // Each kind of failure ends in the same null. The 500 carries a perfectly good name, which shows
  // that the status is judged before the body is used.
  for (auto response : {ScriptedResponse::status_only(204), ScriptedResponse::json(500, R"({"name":"Acme"})"),
                        ScriptedResponse::text(200, "Acme"), ScriptedResponse::close_connection()}) {
    coordinator.enqueue("GET", "/v1/cells/proxy/me/business", response);
    EXPECT_EQ(it_care_business_name(base()), "null");
  }
  // The business name changes nothing, so it is asked even while the host is being removed.
  common::app_removing().store(true);
  // A 201 counts as success here, unlike in the setting call, where 201 with a valid body is
  // it_care_failed.
  coordinator.enqueue("GET", "/v1/cells/proxy/me/business", ScriptedResponse::json(201, R"({"name":"Acme"})"));
  EXPECT_EQ(it_care_business_name(base()), "\"Acme\"");
}

// Only a 200 with a real boolean under the asked key is a value; the text "true" or the other
// switch alone is a failure. The body refines the code for 409 only, through "detail"."code": the
// same host_not_active under 403 still gives it_care_not_owner. A 409 whose code cannot be read
// there, as when "detail" is plain text, falls back to it_care_unavailable.
TEST(ItCareSetting, StatusAndBodyGiveTheValueOrACode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::expected<bool, std::string> result;
  } cases[] = {
      {200, R"({"fix_helper":true})", true},
      {200, R"({"fix_helper":false,"network_watch":true})", false},
      {200, R"({"fix_helper":"true"})", std::unexpected("it_care_failed")},
      {200, R"({"network_watch":true})", std::unexpected("it_care_failed")},
      {200, "", std::unexpected("it_care_failed")},
      {201, R"({"fix_helper":true})", std::unexpected("it_care_failed")},
      {204, "", std::unexpected("it_care_failed")},
      {401, "", std::unexpected("it_care_signed_out")},
      {403, R"({"detail":{"code":"host_not_active"}})", std::unexpected("it_care_not_owner")},
      {404, "", std::unexpected("it_care_unavailable")},
      {405, "", std::unexpected("it_care_unavailable")},
      {501, "", std::unexpected("it_care_unavailable")},
      {409, R"({"detail":{"code":"it_care_host_update_needed"}})", std::unexpected("it_care_host_update_needed")},
      {409, R"({"detail":{"code":"host_not_active"}})", std::unexpected("it_care_host_not_active")},
      {409, R"({"detail":"host_not_active"})", std::unexpected("it_care_unavailable")},
      {409, "", std::unexpected("it_care_unavailable")},
      {402, "", std::unexpected("it_care_failed")},
      {500, "", std::unexpected("it_care_failed")},
      {503, "", std::unexpected("it_care_failed")},
  };
  // All rows ask for "fix_helper", which is why the 200 that holds only "network_watch" must fail.
  for (const auto& c : cases) {
    EXPECT_EQ(it_care_error_code(c.status, c.body, "fix_helper"), c.result) << c.status << " " << c.body;
  }
}

// The checks run in a fixed order, session first and registration second, and both come before
// anything is sent. Each missing piece therefore has its own code, and the request count stays 0
// until both are there.
TEST_F(CareTest, SettingIsSentForTheConfiguredHost) {
  EXPECT_EQ(it_care_set_setting(base(), "fix_helper", true), std::unexpected(std::string("it_care_signed_out")));
  sign_in();
  EXPECT_EQ(it_care_set_setting(base(), "fix_helper", true), std::unexpected(std::string("it_care_not_registered")));
  EXPECT_EQ(coordinator.request_count(), 0u);

  // The registration supplies the id in the request path. Switching off succeeds with the text
  // "false", so a caller must not take that answer for a failure.
  register_host();
  coordinator.enqueue("PUT", "/me/hosts/host_abc/it-care", ScriptedResponse::json(200, R"({"network_watch":false})"));
  EXPECT_EQ(it_care_set_setting(base(), "network_watch", false), "false");
  auto request = coordinator.requests().back();
  // The body names the one switch being set and leaves the other out.
  EXPECT_EQ(request.body, R"({"network_watch":false})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(session));

  // A connection that breaks has no status to judge and gives the general failure code.
  coordinator.enqueue("PUT", "/me/hosts/host_abc/it-care", ScriptedResponse::close_connection());
  EXPECT_EQ(it_care_set_setting(base(), "fix_helper", true), std::unexpected(std::string("it_care_failed")));
}

// A host id in the file that is no single word (it could step out of its path segment) is no
// registration at all: nothing is sent for it.
TEST_F(CareTest, AHostIdFromTheFileThatIsNoWordIsNeverSent) {
  sign_in();
  register_host(std::string("host_a/../../admin?x=1"));
  // Any request would be answered with success by this fallback, so the failure below can only
  // come from a refusal before sending.
  coordinator.set_fallback(ScriptedResponse::json(200, R"({"fix_helper":true})"));
  EXPECT_FALSE(it_care_set_setting(base(), "fix_helper", true));
  EXPECT_TRUE(coordinator.requests().empty());
}

// There is neither a session nor a registration here. Getting the removal text instead of
// it_care_signed_out shows that the removal check comes before the others.
TEST_F(CareTest, SettingsAndConversionAreRefusedWhileRemoving) {
  common::app_removing().store(true);
  for (const auto& answer : {it_care_set_setting(base(), "network_watch", true), it_care_convert_to_workspace(base())}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), common::being_removed_error());
    EXPECT_NE(answer.error().find("[host_error:removing]"), std::string::npos);
  }
  EXPECT_EQ(coordinator.request_count(), 0u);
}

// A 200 or 201 means "workspace" unless the body names another ownership in text: an empty body or
// the number 7 still succeeds, "person" fails. For 403 and 409 a known word in "error" overrides
// the status, so 409 with not_owner is not_owner; an unknown or absent word leaves the status's
// own meaning, not_owner for 403 and other_workspace for 409. The word stands directly under
// "error", not under "detail"."code" as in the setting call.
TEST(Conversion, StatusAndBodyGiveTheOwnershipOrAFailure) {
  using F = ConversionFailure;
  struct Case {
    std::uint16_t status;
    std::string body;
    std::expected<std::string, F> result;
  } cases[] = {
      {200, "", "workspace"},
      {201, R"({"ownership":"workspace"})", "workspace"},
      {200, R"({"ownership":7})", "workspace"},
      {200, R"({"ownership":"person"})", std::unexpected(F::failed)},
      {401, "", std::unexpected(F::signed_out)},
      {403, "", std::unexpected(F::not_owner)},
      {403, R"({"error":"host_agent_on_computer"})", std::unexpected(F::host_agent_on)},
      {403, R"({"error":"wrong_host_key"})", std::unexpected(F::wrong_host_key)},
      {409, "", std::unexpected(F::other_workspace)},
      {409, R"({"error":"not_owner"})", std::unexpected(F::not_owner)},
      {409, R"({"error":"host_not_active"})", std::unexpected(F::host_not_active)},
      {409, R"({"error":"other_workspace"})", std::unexpected(F::other_workspace)},
      {403, R"({"error":"something_else"})", std::unexpected(F::not_owner)},
      {404, "", std::unexpected(F::unavailable)},
      {405, "", std::unexpected(F::unavailable)},
      {501, "", std::unexpected(F::unavailable)},
      {500, "", std::unexpected(F::failed)},
      {204, "", std::unexpected(F::failed)},
  };
  for (const auto& c : cases) EXPECT_EQ(conversion_answer(c.status, c.body), c.result) << c.status << " " << c.body;
  EXPECT_EQ(conversion_failure_code(F::host_agent_on), "it_care_host_agent_on");
  EXPECT_EQ(conversion_failure_code(F::failed), "it_care_failed");
}

// Controls that do have IT care, without which no ownership is ever written. The ownership inside
// it_care stays "person" whatever is passed; only it_ownership varies. A recording is compared
// with it_ownership: when that is empty, recording "person" still leads to a write although
// it_care already says "person".
records::HostControls controls_with_it_care(std::optional<std::string> ownership) {
  records::HostControls controls = records::HostSettings::defaults();
  controls.it_care = records::ItCareStatus{};
  controls.it_care->ownership = "person";
  controls.it_ownership = std::move(ownership);
  return controls;
}

// The conversion needs the host's API key as well as its id, so a registration with the id alone
// counts as none and nothing is sent.
TEST_F(CareTest, ConversionSendsTheHostKeyAndSessionThenRecordsWorkspace) {
  sign_in();
  register_host(json{{"host_id", "host_abc"}});  // no API key
  EXPECT_EQ(it_care_convert_to_workspace(base()), std::unexpected(std::string("it_care_not_registered")));
  EXPECT_EQ(coordinator.request_count(), 0u);

  register_host();
  // Forgetting first makes the check of the remembered ownership below prove this conversion's own
  // recording, not one left by another test.
  forget_recorded_it_ownership_for_testing();
  // The controls still say "person", so there is a difference to write. Had they said "workspace"
  // already, the daemon would see the GET and no POST.
  answer("GET /controls", http_answer(200, records::host_controls_to_json(controls_with_it_care("person"))));
  answer("POST /controls", http_answer(200, records::host_controls_to_json(controls_with_it_care("workspace"))));
  coordinator.enqueue("POST", "/host/ownership/convert", ScriptedResponse::json(201, ""));
  EXPECT_EQ(it_care_convert_to_workspace(base()), "\"workspace\"");
  auto request = coordinator.requests().back();
  // The host's key is the bearer here and the session travels in a header of its own; in the
  // setting call the session is the bearer. Mixing the two up would present the wrong credential.
  EXPECT_EQ(request.header("Authorization"), "Bearer " + api_key());
  EXPECT_EQ(request.header("x-quelby-session"), std::string(session));
  EXPECT_EQ(request.body, R"({"host_id":"host_abc","notice":"it_care_v1","ownership":"workspace"})");
  // Both requests have already arrived when the conversion returns: the recording is made before
  // the answer is given, and the controls are read before they are written.
  EXPECT_EQ(daemon_lines(), (std::vector<std::string>{"GET /controls", "POST /controls"}));
  EXPECT_EQ(recorded_it_ownership(), "workspace");

  // The answer does not wait on the recording's success.
  answer("GET /controls", http_answer(500, ""));
  coordinator.enqueue("POST", "/host/ownership/convert", ScriptedResponse::json(200, R"({"ownership":"workspace"})"));
  EXPECT_EQ(it_care_convert_to_workspace(base()), "\"workspace\"");
  // A refused conversion with an empty body takes its meaning from the status alone.
  coordinator.enqueue("POST", "/host/ownership/convert", ScriptedResponse::json(409, ""));
  EXPECT_EQ(it_care_convert_to_workspace(base()), std::unexpected(std::string("it_care_other_workspace")));
}

// A host configuration that reads but does not parse holds no host key: the conversion is answered
// as not registered, nothing is asked or recorded, and the configuration is left as it is.
TEST_F(CareTest, ATornHostConfigurationConvertsNothingAndIsLeftAsItIs) {
  sign_in();
  register_host();
  const auto path = service::host_daemon_config_path();
  // A whole registration is written first, and each round then puts one damaged form in its place.
  // The trace names the form, since every round expects the same code.
  for (const auto& torn : quelby::testing::torn_files(quelby::testing::bytes_of(path), R"([{"host_id":"host_abc"}])")) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(path, torn.bytes);
    EXPECT_EQ(it_care_convert_to_workspace(base()), std::unexpected(std::string("it_care_not_registered")));
    // Comparing bytes shows that the file is neither repaired, emptied nor rewritten along the
    // way.
    EXPECT_EQ(quelby::testing::bytes_of(path), torn.bytes);
  }
  // Counted after all the rounds, so a single request in any one of them would show up here.
  EXPECT_EQ(coordinator.request_count(), 0u);
  EXPECT_EQ(daemon_lines(), std::vector<std::string>{});
}

// The log function given here collects the lines, so that silence can be checked as exactly as a
// message.
TEST_F(CareTest, OwnershipIsRecordedOnlyWhenThereIsSomethingToWrite) {
  std::vector<std::string> logged;
  auto log = [&](std::string_view line) { logged.emplace_back(line); };

  // Nothing to write: no IT care in the controls, or the same ownership already there.
  forget_recorded_it_ownership_for_testing();
  // Having nothing to write counts as done: the ownership is remembered after the GET alone.
  // Otherwise every later status would find a difference and start the recording again.
  records::HostControls without = records::HostSettings::defaults();
  answer("GET /controls", http_answer(200, records::host_controls_to_json(without)));
  record_it_care_ownership("workspace", log);
  EXPECT_EQ(recorded_it_ownership(), "workspace");
  answer("GET /controls", http_answer(200, records::host_controls_to_json(controls_with_it_care("person"))));
  record_it_care_ownership("person", log);
  EXPECT_EQ(recorded_it_ownership(), "person");
  EXPECT_EQ(daemon_lines(), (std::vector<std::string>{"GET /controls", "GET /controls"}));

  // Values other than the two exact words send nothing at all.
  for (auto odd : {std::optional<std::string>("Person"), std::optional<std::string>("team"), std::optional<std::string>()}) {
    record_it_care_ownership(odd, log);
  }
  // Still the two reads from above: the value is checked before the daemon is asked, and "Person"
  // with a capital letter is already a different word.
  EXPECT_EQ(daemon->requests().size(), 2u);

  // A write carries the controls it was made from.
  records::HostControls current = controls_with_it_care(std::nullopt);
  // The controls hold no ownership yet, so "workspace" is due to be written.
  answer("GET /controls", http_answer(200, records::host_controls_to_json(current)));
  answer("POST /controls", http_answer(200, records::host_controls_to_json(controls_with_it_care("workspace"))));
  record_it_care_ownership("workspace", log);
  json sent = json::parse(daemon->requests().back().body);
  EXPECT_EQ(sent["itOwnership"], "workspace");
  // The request carries the controls as they were read beside the new value, which lets the daemon
  // refuse when they have changed since. An ownership that was not set is left out of them, not
  // sent as null.
  EXPECT_EQ(sent["expectedControls"], json::parse(*records::controls_request_body(current, current))["expectedControls"]);
  EXPECT_FALSE(sent["expectedControls"].contains("itOwnership"));
  EXPECT_EQ(recorded_it_ownership(), "workspace");
  EXPECT_TRUE(logged.empty());

  // A refused write is logged once and forgets nothing.
  answer("POST /controls",
         http_answer(400, R"({"error":"invalid_controls","detail":"controls changed meanwhile"})", "Bad Request"));
  // The GET still answers with no it_ownership, so "person" goes as far as the POST and is refused
  // there. Because "workspace" stays remembered, a later status reporting "person" still differs
  // and starts another attempt.
  record_it_care_ownership("person", log);
  EXPECT_EQ(logged, (std::vector<std::string>{"it care: could not record ownership: " +
                                              quelby::testing::answered_en("controls changed meanwhile")}));
  EXPECT_EQ(recorded_it_ownership(), "workspace");

  // Controls that cannot be read end the attempt silently.
  answer("GET /controls", http_answer(503, "busy"));
  record_it_care_ownership("person", log);
  // The one line is the refused write from before; the failed read added none.
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_EQ(recorded_it_ownership(), "workspace");
}

// The start function only collects the tasks, so the test decides when a recording runs and can
// count how many were begun.
TEST_F(CareTest, StatusStartsARecordingOnlyForANewOwnership) {
  forget_recorded_it_ownership_for_testing();
  std::vector<std::function<void()>> started;
  auto start = [&](std::function<void()> task) { started.push_back(std::move(task)); };
  // A status without an ownership is no change, even when nothing has been recorded yet.
  EXPECT_FALSE(record_it_care_ownership_if_changed(std::nullopt, start));
  EXPECT_TRUE(record_it_care_ownership_if_changed("person", start));
  ASSERT_EQ(started.size(), 1u);
  answer("GET /controls", http_answer(200, records::host_controls_to_json(controls_with_it_care("person"))));
  // Deciding to record remembers nothing by itself; the ownership is recorded when the task runs.
  // The controls already say "person", so the GET is enough.
  started.front()();
  EXPECT_EQ(recorded_it_ownership(), "person");
  EXPECT_FALSE(record_it_care_ownership_if_changed("person", start));
  EXPECT_TRUE(record_it_care_ownership_if_changed("workspace", start));
  // One task for "person" and one for "workspace"; the repeated "person" between them added none.
  EXPECT_EQ(started.size(), 2u);
}

// The daemon's own word for a failed stop, here no_session, is replaced by one fixed sentence. The
// confirmation below does pass the daemon's word on, in quoted form.
TEST_F(CareTest, HelpSessionStopAndNetworkConfirmation) {
  answer("POST /it-help/stop", http_answer(200, "{}"));
  EXPECT_EQ(stop_it_help(), "null");
  EXPECT_EQ(daemon->requests().back().body, "{}");
  answer("POST /it-help/stop", http_answer(404, R"({"error":"no_session"})", "Not Found"));
  EXPECT_EQ(stop_it_help(), std::unexpected(std::string("The help session couldn't be stopped. Try again.")));

  // A successful answer is parsed and written anew, so its keys come out sorted: "a" before "z",
  // and "b" before "y" inside it. In a refusal an "error" that is text is quoted, an empty one
  // stays empty, and one that is no text, or a body that is no JSON, gives "status_" and the
  // number.
  struct Case {
    std::string raw;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {http_answer(200, "{}"), "{}"},
      {http_answer(200, R"({"z":1,"a":{"y":true,"b":null}})"), R"({"a":{"b":null,"y":true},"z":1})"},
      {http_answer(409, R"({"error":"not_on_it_network"})", "Conflict"),
       std::unexpected(quelby::testing::answered_en("not_on_it_network"))},
      {http_answer(409, R"({"error":""})", "Conflict"), std::unexpected("")},
      {http_answer(409, R"({"error":5})", "Conflict"), std::unexpected("status_409")},
      {http_answer(500, "boom", "Internal Server Error"), std::unexpected("status_500")},
  };
  for (const auto& c : cases) {
    answer("POST /it-network/confirm", c.raw);
    EXPECT_EQ(it_network_confirm(), c.result) << c.raw;
    // The confirmation is posted with an empty body, while the stop sends "{}".
    EXPECT_EQ(daemon->requests().back().body, "");
  }
  // The daemon's refusal reaches the owner only quoted as its own words.
  for (auto forged : quelby::testing::forged_details()) {
    // An empty text is not quoted at all; the table above has its own row for it.
    if (forged.stored.text.empty()) continue;
    // For the 4 KB text only an ellipsis stands inside the quotation, and nothing of the text
    // itself.
    if (forged.what == std::string("4 KB of text")) forged.shown = quelby::testing::answered_en("…");
    answer("POST /it-network/confirm", http_answer(409, nlohmann::json{{"error", forged.stored.text}}.dump(), "Conflict"));
    EXPECT_EQ(it_network_confirm(), std::unexpected(quelby::testing::as_answered_en(forged.shown))) << forged.what;
  }
  // A 200 alone is not enough: an empty body fails to parse, and the error text is the position.
  answer("POST /it-network/confirm", http_answer(200, ""));
  EXPECT_EQ(it_network_confirm().error(), "EOF while parsing a value at line 1 column 0");
  // A cut answer names the place only, never the key material it was carrying.
  answer("POST /it-network/confirm", http_answer(200, R"({"private_key":"wg-SECRET-KEY-material)"));
  // The body is 38 bytes long and ends inside an open string, hence column 38. A parser message
  // that quoted the last text read would carry the key into the interface.
  auto cut = it_network_confirm();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "EOF while parsing a value at line 1 column 38");
  EXPECT_EQ(cut.error().find("SECRET"), std::string::npos);

  // While removing: the confirmation is refused unsent, the stop still goes out.
  common::app_removing().store(true);
  // Taken once the removal has begun, so the refused confirmation must leave the count as it is
  // and the stop must raise it by exactly one.
  const std::size_t before = daemon->requests().size();
  EXPECT_EQ(it_network_confirm(), std::unexpected(common::being_removed_error()));
  EXPECT_EQ(daemon->requests().size(), before);
  answer("POST /it-help/stop", http_answer(200, "{}"));
  EXPECT_EQ(stop_it_help(), "null");
  EXPECT_EQ(daemon->requests().size(), before + 1);
}

// When no answer comes at all, the stop passes on the connection's failure with its marker, not
// the fixed sentence used for a daemon that refuses. Only the start of the marker is compared, so
// the exact kind of service failure is left open.
TEST_F(CareTest, WithoutTheDaemonTheStopGivesThePipeFailure) {
  daemon->stop();
  auto stopped = stop_it_help();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("[host_error:service_"), std::string::npos) << stopped.error();
  ::testing::internal::CaptureStderr();
  // The tray's call returns nothing, so standard error is the only place where its failure can be
  // seen.
  stop_it_help_from_tray();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("could not stop the IT help session: ")) << err;
  EXPECT_EQ(err.substr(err.size() - 1), "\n");
}

}  // namespace
}  // namespace quelby::care::test

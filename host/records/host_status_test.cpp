/*
 * Pins the exact JSON text of the host status and of the take-turns answer, and checks which texts
 * WrittenJson accepts. The status tests start from one signed-out record, change members of it and
 * compare the whole output, so a renamed key, a moved field or a changed default makes them fail.
 * The expected text is cut in two at the place where the optional language member belongs.
 */
#include "host/records/host_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because the ASSERT macros need a function that returns void. A refused text marks
// the test as failed and yields a null value, so the caller can still go on.
WrittenJson written(std::string_view text) {
  auto value = WrittenJson::from_text(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : WrittenJson{};
}

// Members not set here keep their struct defaults, and kSignedOutTail spells those out, so a new
// default in HostStatus needs a change there too. The platform is set by hand because its default
// comes from the build settings.
HostStatus signed_out_status() {
  HostStatus s;
  s.base_url = "https://api.quelby.example";
  s.platform = "windows-x86_64";
  s.computer_name = "desk";
  // Filled by position: name, state, release, detail and update time, so the empty string is the
  // release.
  s.runtime_packs = {{"Cell runtime", "waiting_for_sign_in", "", "Sign in first", 0}};
  // Members written by their owners' writers, order kept as written (not sorted).
  s.voice = written(R"({"state":"off","detail":"","release":"","hostName":"","supported":false,"installed":false,)"
                    R"("ready":false,"updateAutomatically":true,"downloadPercent":null})");
  s.cell_backup = written(R"({"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
                          R"("ciphertextDigest":null,"verifiedAt":null,"detail":""})");
  return s;
}

// Stops after the comma that follows role, where uiLanguage would come next. A member placed
// between head and tail must therefore bring its own trailing comma.
constexpr const char* kSignedOutHead = R"({"baseUrl":"https://api.quelby.example","email":null,"role":null,)";
constexpr const char* kSignedOutTail =
    R"("signedIn":false,"sessionExpired":false,"providers":{"google":true,"apple":false,"email":false},)"
    R"("daemonRunning":false,"serviceInstalled":true,"lumeVersion":null,"lumeReady":false,"hostId":null,)"
    R"("platform":"windows-x86_64","vmBackend":"hyperv","vmProviderReady":null,"vmProviderDetail":null,)"
    R"("hostProfile":"personal","enrollment":"unenrolled","workspaceMember":false,"sharingScope":null,)"
    R"("canChangeSharing":false,"takeTurns":null,"ownership":null,"companyEnrollment":null,"companySetup":"none",)"
    R"("computerName":"desk","networkConfigured":false,"networkDeferred":false,"networkState":null,)"
    R"("companyNetworkNeeded":false,"authState":null,"updateNeeded":null,"hostedAgents":0,)"
    R"("daemonUpdateFailure":null,"daemonUpdateRetrying":false,"cleanupWarning":null,)"
    R"("runtimePacks":[{"name":"Cell runtime","state":"waiting_for_sign_in","release":"","detail":"Sign in first",)"
    R"("updatedAt":0}],)"
    R"("voice":{"state":"off","detail":"","release":"","hostName":"","supported":false,"installed":false,)"
    R"("ready":false,"updateAutomatically":true,"downloadPercent":null},"cellHosting":null,"cellEligibility":null,)"
    R"("cellEligibilityError":null,)"
    R"("cellBackup":{"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
    R"("ciphertextDigest":null,"verifiedAt":null,"detail":""}})";

// The language is empty at its outer level here, so its key is absent, while an empty email or
// role is still written as null.
TEST(HostStatus, SignedOutLeavesTheLanguageOut) {
  EXPECT_EQ(host_status_to_json(signed_out_status()), std::string(kSignedOutHead) + kSignedOutTail);
}

TEST(HostStatus, AccountAnswerGivesTheLanguageOrNull) {
  // The three states of the nested optional. An empty inner optional converts to a filled outer
  // one that holds nothing, which is written as null; only std::nullopt leaves the key out.
  const std::pair<std::optional<std::optional<std::string>>, const char*> cases[] = {
      {std::nullopt, ""},
      {std::optional<std::string>{}, R"("uiLanguage":null,)"},
      {std::optional<std::string>{"de"}, R"("uiLanguage":"de",)"},
  };
  for (const auto& [language, member] : cases) {
    auto status = signed_out_status();
    status.ui_language = language;
    EXPECT_EQ(host_status_to_json(status), std::string(kSignedOutHead) + member + kSignedOutTail);
  }
}

TEST(HostStatus, SignedInWithAccountGolden) {
  // Members not changed below stay as in the signed-out record, such as lumeVersion, which is
  // still null in the expected text.
  auto s = signed_out_status();
  s.email = "o@example.com";
  s.role = "owner";
  s.ui_language = std::optional<std::string>{"fr"};
  s.signed_in = true;
  s.providers = {true, true, true};
  s.daemon_running = true;
  s.host_id = "host-1";
  s.vm_provider_ready = true;
  s.vm_provider_detail = "ok";
  s.host_profile = "dedicated";
  s.enrollment = "mine";
  s.sharing_scope = "workspace";
  s.can_change_sharing = true;
  // Filled by position, so a reordered struct would shift the values: the trailing 2, 1, 0 come
  // out as freePlaces, runningPlaces and placedAgents.
  s.take_turns = HostTakeTurnsState{"on", true, std::nullopt, true, false, 2, 1, 0};
  s.ownership = "personal";
  s.company_enrollment = CompanyEnrollment{"approved", "", std::nullopt, "req", "host-1", "admin", 9};
  s.network_configured = true;
  s.auth_state = "ok";
  s.hosted_agents = 2;
  // The third and fourth values, empty here, have no key in the expected text, unlike the empty
  // code of the company enrollment above, which appears as null.
  s.daemon_update_failure = DaemonUpdateFailure{"rev", "failed", std::nullopt, {}, 5, "log"};
  s.daemon_update_retrying = true;
  // A real line break here; the expected text is a raw string, so it holds a backslash and the
  // letter n, the escaped form.
  s.cleanup_warning = "a\nb";
  // The error is set while the eligibility value stays at its default, so the output has null for
  // cellEligibility beside the message.
  s.cell_eligibility_error = "boom";
  auto text = host_status_to_json(s);
  EXPECT_EQ(text,
            R"({"baseUrl":"https://api.quelby.example","email":"o@example.com","role":"owner","uiLanguage":"fr",)"
            R"("signedIn":true,"sessionExpired":false,"providers":{"google":true,"apple":true,"email":true},)"
            R"("daemonRunning":true,"serviceInstalled":true,"lumeVersion":null,"lumeReady":false,"hostId":"host-1",)"
            R"("platform":"windows-x86_64","vmBackend":"hyperv","vmProviderReady":true,"vmProviderDetail":"ok",)"
            R"("hostProfile":"dedicated","enrollment":"mine","workspaceMember":false,"sharingScope":"workspace",)"
            R"("canChangeSharing":true,"takeTurns":{"state":"on","available":true,"unavailableReason":null,)"
            R"("canChange":true,"waitingForHost":false,"freePlaces":2,"runningPlaces":1,"placedAgents":0},)"
            R"("ownership":"personal","companyEnrollment":{"state":"approved","detail":"","code":null,)"
            R"("requestId":"req","hostId":"host-1","source":"admin","nextCheckAt":9},"companySetup":"none",)"
            R"("computerName":"desk","networkConfigured":true,"networkDeferred":false,"networkState":null,)"
            R"("companyNetworkNeeded":false,"authState":"ok","updateNeeded":null,"hostedAgents":2,)"
            R"("daemonUpdateFailure":{"revision":"rev","detail":"failed","occurredAt":5,"logPath":"log"},)"
            R"("daemonUpdateRetrying":true,"cleanupWarning":"a\nb",)"
            R"("runtimePacks":[{"name":"Cell runtime","state":"waiting_for_sign_in","release":"","detail":"Sign in first",)"
            R"("updatedAt":0}],)"
            R"("voice":{"state":"off","detail":"","release":"","hostName":"","supported":false,"installed":false,)"
            R"("ready":false,"updateAutomatically":true,"downloadPercent":null},"cellHosting":null,"cellEligibility":null,)"
            R"("cellEligibilityError":"boom",)"
            R"("cellBackup":{"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
            R"("ciphertextDigest":null,"verifiedAt":null,"detail":""}})");
}

TEST(HostStatus, TakeTurnsChangeAnswer) {
  EXPECT_EQ(take_turns_change_to_json({std::nullopt, DoNotFit{2, {"Ada", "Bo"}}}),
            R"({"status":null,"doNotFit":{"mustMove":2,"agents":["Ada","Bo"]}})");
  // Only the two ends are compared, since other tests cover the status in full. Of the two braces
  // after the empty detail, the first closes cellBackup and the second closes the status.
  auto done = take_turns_change_to_json({signed_out_status(), std::nullopt});
  EXPECT_THAT(done, ::testing::StartsWith(R"({"status":{"baseUrl":)"));
  EXPECT_THAT(done, ::testing::EndsWith(R"("detail":""}},"doNotFit":null})"));
}

TEST(WrittenJson, KeepsMemberOrderAndRefusesWhatIsNotOneValue) {
  // Blanks and the line break around the value are accepted and dropped, and z stays ahead of a,
  // so members are not sorted. The nested array and object run the recursion of copy_json_value.
  auto nested = WrittenJson::from_text(" {\"z\":1,\"a\":[-2,1.5,\"x\",{\"m\":null,\"b\":true}]} \n");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->text(), R"({"z":1,"a":[-2,1.5,"x",{"m":null,"b":true}]})");
  // In order: no value, an object left open, a second value after the first, a literal cut short,
  // and a comma with no element after it.
  for (const char* bad : {"", "{", "{} {}", "nul", "[1,]"}) EXPECT_FALSE(WrittenJson::from_text(bad)) << bad;
  EXPECT_TRUE(WrittenJson{}.is_null());
}

}  // namespace
}  // namespace quelby::records

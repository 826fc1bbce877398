/*
 * Drives the status read from the Sorvane files, the coordinator's confirmation of the overlay,
 * the clearing of an earlier registration's network, the coordinator's state answer and home
 * network protection. The fixtures put files at the looked-up paths, script the coordinator's
 * answers and pass in clocks and callbacks that read fixture members, so a test changes a file or
 * a member and calls again. Steps within a test build on each other: files, enrolment records and
 * default answers stay until a later step replaces them, so their order matters.
 */
#include "host/network/private_network.hpp"

#include <fstream>

#include <gmock/gmock.h>

#include "host/clients/sorvane_status.hpp"
#include "platform/writer_mark.hpp"
#include "host/network/home_network.hpp"
#include "host/network/network_fixture_for_tests.hpp"
#include "host/network/private_network_commands.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/shown_language.hpp"

namespace quelby::network::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using Code = records::PrivateNetworkDetailCode;
namespace fs = std::filesystem;

// Written, as far as the reader can tell, by a daemon that runs: the test process itself.
std::string connected_status() {
  // The object stays open after "writer":, and the dumped mark and the last brace complete it. The
  // dereference requires that this process has a mark. `address` is what the status tests expect
  // back as `ip`.
  return R"({"schema_version":1,"backend":"sorvane","connected":true,"address":"100.64.0.2","mode":"hybrid",)"
         R"("nebula_version":"1.10.3","writer":)" +
         platform::writer_mark_json(*platform::this_process_mark()).dump() + "}";
}

// Replaces whatever the file held. Binary mode keeps the bytes as given, and the temporary stream
// closes at the end of its statement, so the file is complete when the function returns.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Time stands still here unless a test moves `mono` or `wall`, which makes the limits testable to
// the millisecond.
class PrivateNetworkTest : public NetworkTest {
 protected:
  // The lookups give lists of candidate paths; the tests place their files at the first one.
  fs::path runtime() const { return clients::sorvane_runtime_candidates().front(); }
  fs::path node() const { return clients::sorvane_node_file_candidates().front(); }
  fs::path status_file() const { return clients::sorvane_status_file_path(); }

  // A connected overlay whose enrolment for host_1 is still pending, so the coordinator is asked.
  records::PrivateNetworkStatus pending_connected() {
    // `false` records the enrolment as not complete. The record is for host_1 alone, which is why
    // asking about host_2 with the same status sends no request.
    EXPECT_TRUE(service::record_network_enrollment("host_1", false));
    records::PrivateNetworkStatus status;
    status.configured = status.connected = true;
    status.ip = "100.64.0.2";
    return status;
  }
  // The callbacks read the members when called, so moving a clock counts even for deps made
  // earlier. They hold `this` and must not outlive the fixture.
  OverlayDeps overlay_clock() {
    OverlayDeps deps;
    deps.monotonic_now = [this] { return mono; };
    deps.wall_now = [this] { return wall; };
    return deps;
  }
  // `connected` is json, not bool, so that a case can send the string "true", which must not pass
  // for the boolean. As a default answer it serves every later request for host_1 until it is
  // replaced.
  void overlay_detail(double reported_at, const json& connected = true, const std::string& ip = "100.64.0.2") {
    coordinator.set_default("GET", "/fleet/hosts/host_1",
                            ScriptedResponse::json(200, json{{"overlay", {{"reported_at", reported_at},
                                                                          {"connected", connected}, {"ip", ip}}}}
                                                            .dump()));
  }
  // Seconds since the epoch with their fraction, the form in which `reported_at` is sent.
  double wall_seconds() const { return std::chrono::duration<double>(wall.time_since_epoch()).count(); }
  // Counts every request to the coordinator, so it equals the detail requests only in tests that
  // ask it nothing else.
  std::size_t detail_requests() const { return coordinator.request_count(); }

  // The steady clock measures how long a confirmation is reused; the wall clock is what
  // `reported_at` is compared with.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

// Adds one file at a time, so each status differs from the one before by a single change on disk.
TEST_F(PrivateNetworkTest, RuntimeStatusFollowsTheFilesPresent) {
  auto none = private_network_runtime_status();
  EXPECT_FALSE(none.installed);
  EXPECT_FALSE(none.configured);
  EXPECT_EQ(none.detail_code, Code::not_installed);
  EXPECT_EQ(none.detail, "The Sorvane runtime is not installed.");

  // A folder where the status file belongs counts as no status file.
  fs::create_directories(status_file());
  // The runtime's presence is enough for `installed`; three letters of text do as its content.
  put(runtime(), "exe");
  auto waiting = private_network_runtime_status();
  EXPECT_TRUE(waiting.installed);
  EXPECT_FALSE(waiting.configured);
  EXPECT_EQ(waiting.detail_code, Code::waiting_for_enrollment);
  EXPECT_EQ(waiting.detail, "Sorvane is installed and waiting for customer enrollment.");
  // The folder has to go, since a file is written at the same path further down.
  fs::remove(status_file());

  // The node file alone turns `configured` on, even with an empty object in it. With no status
  // file beside it the state is unavailable, not waiting for enrolment.
  put(node(), "{}");
  auto unavailable = private_network_runtime_status();
  EXPECT_TRUE(unavailable.configured);
  EXPECT_FALSE(unavailable.connected);
  EXPECT_EQ(unavailable.detail_code, Code::status_unavailable);
  EXPECT_FALSE(unavailable.ip);

  // The file can be read but has schema version 9 where connected_status() has 1. That is told
  // apart from a missing file, and `configured` still follows the node file.
  put(status_file(), R"({"schema_version":9})");
  auto invalid = private_network_runtime_status();
  EXPECT_TRUE(invalid.configured);
  EXPECT_EQ(invalid.detail_code, Code::status_invalid);

  put(status_file(), connected_status());
  auto connected = private_network_runtime_status();
  EXPECT_TRUE(connected.connected);
  EXPECT_EQ(connected.ip, std::optional<std::string>("100.64.0.2"));
}

// A look at one of the network's files that fails (a folder the Host may not search, a failing
// disk) is said as such: read as "no file" it would tell the owner the runtime is not installed, or
// that it waits for enrolment, while it may be installed and enrolled.
TEST_F(PrivateNetworkTest, AFailedLookAtItsFilesIsNeverNotInstalled) {
  // `looked_at` is the path whose look fails; `there` lists the files that exist in that case, the
  // failing one among them.
  struct Case {
    fs::path looked_at;
    std::vector<fs::path> there;
  };
  // Each case has a wrong answer waiting: with the runtime taken as absent the status would be
  // not_installed, and with the node file taken as absent it would be waiting_for_enrollment.
  const Case cases[] = {
      {runtime(), {runtime()}},
      {status_file(), {runtime(), status_file()}},
      {node(), {runtime(), node()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looked_at.string());
    // Clears what the previous case left. Removing a file that isn't there is no error for
    // fs::remove.
    for (const fs::path& path : {runtime(), status_file(), node()}) fs::remove(path);
    // The status file gets a valid connected text, so `connected` can be false only because of the
    // failed look and not because of the content.
    for (const fs::path& path : c.there) put(path, path == status_file() ? connected_status() : "{}");
    records::PrivateNetworkStatus status;
    {
      // The inner block ends this object's life before the checks and before the next round
      // removes and writes the same files.
      quelby::testing::FileFaultScope failing(
          {.nth = 1, .text = c.looked_at.string() + "$", .error = EACCES, .sticky = true, .looks = true});
      status = private_network_runtime_status();
    }
    EXPECT_EQ(status.detail_code, Code::status_unavailable);
    // The text has to name the path, so the owner can tell which file could not be looked at.
    EXPECT_THAT(status.detail, HasSubstr(c.looked_at.string()));
    EXPECT_FALSE(status.connected);
  }
}

TEST_F(PrivateNetworkTest, OverlayIsConfirmedOnlyByAFreshMatchingReport) {
  const auto status = pending_connected();
  const std::optional<std::string> token("tok");
  sign_in();
  // Not connected, nothing pending or no address: no request at all.
  auto disconnected = status;
  disconnected.connected = false;
  auto no_ip = status;
  no_ip.ip = "";
  // Each of these four calls lacks one condition: the connection, the address, a pending record
  // for the host asked about, and the token.
  EXPECT_FALSE(overlay_confirmed_by_coordinator(base(), "host_1", disconnected, token, overlay_clock()));
  EXPECT_FALSE(overlay_confirmed_by_coordinator(base(), "host_1", no_ip, token, overlay_clock()));
  EXPECT_FALSE(overlay_confirmed_by_coordinator(base(), "host_2", status, token, overlay_clock()));
  EXPECT_FALSE(overlay_confirmed_by_coordinator(base(), "host_1", status, std::nullopt, overlay_clock()));
  EXPECT_EQ(detail_requests(), 0u);

  const std::pair<std::function<void()>, bool> cases[] = {
      {[&] { overlay_detail(wall_seconds() - 600); }, false},
      {[&] { overlay_detail(wall_seconds() + 600); }, false},
      {[&] { overlay_detail(wall_seconds() - 10, "true"); }, false},
      {[&] { overlay_detail(wall_seconds() - 10, true, "100.64.0.3"); }, false},
      {[&] { coordinator.set_default("GET", "/fleet/hosts/host_1", ScriptedResponse::status_only(404)); }, false},
      {[&] { overlay_detail(wall_seconds() + 599); }, true},
  };
  for (const auto& [arrange, confirmed] : cases) {
    arrange();
    EXPECT_EQ(overlay_confirmed_by_coordinator(base(), "host_1", status, token, overlay_clock()), confirmed);
  }
  // One request for each of the six cases shows that a refusal is not remembered: the next call
  // asks again.
  EXPECT_EQ(detail_requests(), 6u);
}

TEST_F(PrivateNetworkTest, ConfirmationIsReusedForFiftyNineSecondsForTheSameHost) {
  const auto status = pending_connected();
  const std::optional<std::string> token("tok");
  overlay_detail(wall_seconds());
  // The rest only means something once a confirmation has been given, so a failure ends the test
  // here.
  ASSERT_TRUE(overlay_confirmed_by_coordinator(base(), "host_1", status, token, overlay_clock()));
  // From here the coordinator fails, so a confirmation can come only from the earlier one.
  coordinator.set_default("GET", "/fleet/hosts/host_1", ScriptedResponse::status_only(500));
  // One millisecond short of a minute, counted from the confirmation since `mono` has not moved
  // before.
  mono += std::chrono::milliseconds(59'999);
  auto moved = status;
  moved.ip = "100.64.0.9";
  // Neither the changed address nor the missing token matters while the confirmation is reused;
  // the host id decides.
  EXPECT_TRUE(overlay_confirmed_by_coordinator(base(), "host_1", moved, std::nullopt, overlay_clock()));
  EXPECT_EQ(detail_requests(), 1u);
  // Now 59,999 + 1 = 60,000 ms have passed: the confirmation has run out, the coordinator is asked
  // again, and its 500 gives false.
  mono += std::chrono::milliseconds(1);
  EXPECT_FALSE(overlay_confirmed_by_coordinator(base(), "host_1", status, token, overlay_clock()));
  EXPECT_EQ(detail_requests(), 2u);
}

// ---- clearing an old private network -------------------------------------------------------------

class ClearTest : public PrivateNetworkTest {
 protected:
  ClearPrivateNetworkDeps deps() {
    ClearPrivateNetworkDeps d;
    d.base_url = [this] { return base(); };
    // Keeps two cases apart: the error means the daemon could not be asked, an empty optional
    // means it answered that there is no host.
    d.reported_host_id = [this]() -> std::expected<std::optional<std::string>, std::string> {
      if (!daemon_reachable) return std::unexpected(std::string("the host daemon is not running"));
      return reported;
    };
    d.configured_host_id = [this] { return configured; };
    d.run_clear_elevated = [this] {
      ++runs;
      return outcome;
    };
    return d;
  }
  // By default the daemon answers with host "h" and the per-user configuration knows no host.
  std::optional<std::string> reported = "h";
  std::optional<std::string> configured;
  bool daemon_reachable = true;
  int runs = 0;
  // Left as constructed it counts as a successful run: the tests that don't set it expect "null".
  service::ElevatedRunResult outcome;
};

// Without a node file there is no configured network, so the answer comes without an elevated run,
// although a host is reported. value_or turns an unexpected error into a readable mismatch.
TEST_F(ClearTest, NothingConfiguredNeedsNoAdministrator) {
  EXPECT_EQ(clear_old_private_network(deps()).value_or("<error>"), "null");
  EXPECT_EQ(runs, 0);
}

TEST_F(ClearTest, TheCurrentRegistrationsNetworkIsKept) {
  // Makes the network count as configured, so that the question of whose it is comes up at all.
  put(node(), "{}");
  const std::string keeps =
      "This private network belongs to this computer’s current registration, so Quelby Host keeps it.";
  // A host id without any private-network record counts as this registration's.
  EXPECT_EQ(clear_old_private_network(deps()).error(), keeps);
  ASSERT_TRUE(service::record_network_enrollment("h", true));
  EXPECT_EQ(clear_old_private_network(deps()).error(), keeps);
  // The refusal comes before elevation: the owner is not asked for approval of something that will
  // not be done.
  EXPECT_EQ(runs, 0);

  // Another host's record, or this host's record not complete and not confirmed: cleared.
  ASSERT_TRUE(service::record_network_enrollment("other", true));
  // The faked run deletes nothing, so the node file stays and the next step finds a network to
  // clear again.
  EXPECT_EQ(clear_old_private_network(deps()).value_or("<error>"), "null");
  ASSERT_TRUE(service::record_network_enrollment("h", false));
  EXPECT_EQ(clear_old_private_network(deps()).value_or("<error>"), "null");
  EXPECT_EQ(runs, 2);

  // The host daemon answering without a host: nothing to protect.
  reported.reset();
  EXPECT_TRUE(clear_old_private_network(deps()));
  EXPECT_EQ(runs, 3);
}

TEST_F(ClearTest, AnUnreachableDaemonNeverSkipsTheOwnershipTest) {
  put(node(), "{}");
  daemon_reachable = false;
  // Neither the daemon nor the configuration gives a host id, so ownership cannot be judged and
  // the clearing is refused.
  auto refused = clear_old_private_network(deps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quelby Host’s background service isn’t running. Try again in a moment.");
  // The configured id now takes the place of the daemon's and goes through the same test: "h"
  // without a record counts as the current registration.
  configured = "h";
  EXPECT_THAT(clear_old_private_network(deps()).error(), HasSubstr("belongs to this computer’s current registration"));
  ASSERT_TRUE(service::record_network_enrollment("other", true));
  EXPECT_TRUE(clear_old_private_network(deps()));
  // Of the three calls only the last, with another host's record, got as far as the elevated run.
  EXPECT_EQ(runs, 1);
}

TEST_F(ClearTest, ElevatedRunOutcomesAreTold) {
  put(node(), "{}");
  // With no host to protect, every call gets past the ownership test and its result depends on
  // `outcome` alone.
  reported.reset();
  using Kind = service::ElevatedRunResult::Kind;
  // The values are the kind, the error's text, the log's path and the exit code, with {} for no
  // log. Each kind uses only what helps: an exit gives its code and log, an unknown end gives the
  // text and the log joined by "; ".
  const std::pair<service::ElevatedRunResult, std::string> cases[] = {
      {{Kind::declined, "", {}, 0},
       "Windows didn't get an administrator's approval, so the old private network is still here."},
      {{Kind::launch_failed, "no shell", {}, 0}, "Couldn't ask Windows for an administrator's approval (no shell)."},
      {{Kind::exited, "", "C:/logs/clear-private-network.log", 1},
       "Clearing the old private network stopped (exit code 1). Details: C:/logs/clear-private-network.log."},
      {{Kind::end_unknown, "the end of process 7 could not be learnt: why", "C:/logs/clear-private-network.log", 0},
       "Couldn't tell whether clearing the old private network finished. If the old private network is still "
       "here, clear it again. Details: the end of process 7 could not be learnt: why; "
       "C:/logs/clear-private-network.log."},
  };
  for (const auto& [result, text] : cases) {
    outcome = result;
    EXPECT_EQ(clear_old_private_network(deps()).error(), text);
  }
  // The flag is shared by the whole process, so it is set back before the next test. While it is
  // set the clearing is refused before the elevated run, which keeps the count at the four cases
  // above.
  common::app_removing().store(true);
  EXPECT_THAT(clear_old_private_network(deps()).error(), HasSubstr("[host_error:removing]"));
  common::app_removing().store(false);
  EXPECT_EQ(runs, 4);
}

// A clearing whose end could not be learnt may have cleared the network: the owner is told that its
// end is not known and what to do, never that it stopped, in each language. In Hebrew the English
// details stand isolated where their ends would give punctuation to the sentence around them.
TEST_F(ClearTest, AnUnknownEndIsSaidAsNotKnownInTheOwnersLanguage) {
  put(node(), "{}");
  reported.reset();
  using Kind = service::ElevatedRunResult::Kind;
  const service::ElevatedRunResult with_log{Kind::end_unknown, "the end of process 7 could not be learnt: why",
                                            "C:/logs/clear-private-network.log", 0};
  // Ends in a bracket, which a right-to-left sentence would draw on the wrong side. The Hebrew
  // text therefore sets it between U+2068 and U+2069, while `with_log`, which begins and ends with
  // letters, stands there bare.
  const service::ElevatedRunResult bracketed{Kind::end_unknown, "the end of process 7 could not be learnt (os error 10)",
                                             {}, 0};
  const std::string details = "the end of process 7 could not be learnt: why; C:/logs/clear-private-network.log";
  const std::string he = "לא ניתן היה לדעת אם ניקוי הרשת הפרטית הישנה הסתיים. אם הרשת הפרטית הישנה עדיין כאן, יש "
                         "לנקות אותה שוב. פרטים: ";
  const struct {
    const char* language;
    service::ElevatedRunResult result;
    std::string said;
  } cases[] = {
      {"en", with_log,
       "Couldn't tell whether clearing the old private network finished. If the old private network is still here, "
       "clear it again. Details: " + details + "."},
      {"de", with_log,
       "Es ließ sich nicht feststellen, ob das Entfernen des alten privaten Netzwerks abgeschlossen wurde. Wenn das "
       "alte private Netzwerk noch vorhanden ist, entfernen Sie es erneut. Details: " + details + "."},
      {"he", with_log, he + details + "."},
      {"he", bracketed, he + "\u2068the end of process 7 could not be learnt (os error 10)\u2069."},
  };
  for (const auto& c : cases) {
    // The trace carries the text as well, since two of the cases share the language "he".
    SCOPED_TRACE(c.language + (": " + c.result.text));
    // Lives for one round, so each case is said in its own language.
    const quelby::testing::ScopedShownLanguage shown(c.language);
    outcome = c.result;
    const auto cleared = clear_old_private_network(deps());
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), c.said);
  }
}

// A clearing that stopped names its exit code and its log in the owner's language; in Hebrew the log's
// path, which starts with punctuation, stands isolated, so that its slash is drawn with it.
TEST_F(ClearTest, AStoppedClearingNamesItsLogInTheOwnersLanguage) {
  put(node(), "{}");
  reported.reset();
  using Kind = service::ElevatedRunResult::Kind;
  // Begins with a slash, unlike the C:/ path in the tests above, and so needs the isolates in
  // Hebrew but not in the left-to-right languages.
  const std::string log = "/var/log/clear-private-network.log";
  const struct {
    const char* language;
    std::string said;
  } cases[] = {
      {"en", "Clearing the old private network stopped (exit code 1). Details: " + log + "."},
      {"de", "Das Entfernen des alten privaten Netzwerks wurde abgebrochen (Exit-Code 1). Details: " + log + "."},
      {"he", "ניקוי הרשת הפרטית הישנה נעצר (קוד יציאה 1). פרטים: \u2068" + log + "\u2069."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const quelby::testing::ScopedShownLanguage shown(c.language);
    outcome = service::ElevatedRunResult{Kind::exited, "", log, 1};
    const auto cleared = clear_old_private_network(deps());
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), c.said);
  }
}

// ---- the coordinator's private-network state ------------------------------------------------------

TEST_F(PrivateNetworkTest, StateAnswersAreMapped) {
  // Signed out, the refusal comes before anything is sent.
  EXPECT_EQ(private_network_state(base()).error(), "sign in first [host_error:signed_out]");
  EXPECT_EQ(coordinator.request_count(), 0u);
  sign_in();
  // An enqueued answer serves one request. A state word that isn't known, here "paused", must
  // reach the caller as "unknown" and not as itself.
  coordinator.enqueue("GET", "/me/private-network", ScriptedResponse::json(200, R"({"state":"paused"})"));
  EXPECT_EQ(json::parse(*private_network_state(base()))["state"], "unknown");
  coordinator.enqueue("GET", "/me/private-network",
                      ScriptedResponse::json(200, R"({"state":"ready","backend":"sorvane","retry_after_s":30})"));
  auto ready = json::parse(*private_network_state(base()));
  EXPECT_EQ(ready["state"], "ready");
  // The answer is rewritten, not passed through: `retry_after_s` becomes `retryAfterS`.
  EXPECT_EQ(ready["retryAfterS"], 30);
  EXPECT_EQ(coordinator.requests().back().header("Authorization"), "Bearer tok");
  coordinator.enqueue("GET", "/me/private-network", ScriptedResponse::status_only(503));
  EXPECT_EQ(private_network_state(base()).error(), "/me/private-network returned 503 [host_error:server_error:503]");
  // A rejected token gets the same signed_out tag as having no session, but its own words.
  coordinator.enqueue("GET", "/me/private-network", ScriptedResponse::status_only(401));
  EXPECT_EQ(private_network_state(base()).error(), "session expired — sign in again [host_error:signed_out]");
  // A 200 whose body is cut off is an error too, but one without a host_error tag.
  coordinator.enqueue("GET", "/me/private-network", ScriptedResponse::text(200, "{"));
  EXPECT_THAT(private_network_state(base()).error(), Not(HasSubstr("[host_error")));
}

// ---- home network protection ------------------------------------------------------------------------

TEST_F(PrivateNetworkTest, HomeNetworkProtectionIsOffWithoutItsFiles) {
  // The first path is the file whose presence means installed; the second is the folder that holds
  // status.json.
  const auto paths = home_network_paths();
  ASSERT_EQ(paths.size(), 2u);
  // Compares the whole text, so the member names, their order and the null for `appliedAt` are all
  // fixed by this test.
  EXPECT_EQ(local_network_status_to_json(home_network_status()),
            R"({"supported":false,"installed":false,"ok":false,"lanAccess":false,"outdated":false,"appliedAt":null,)"
            R"("detail":"Home network protection is off, so Agents on this Mac can reach your home network."})");
  // A folder in the file's place does not count as installed. It must be removed before the file
  // can be written there.
  fs::create_directories(paths[0]);
  EXPECT_FALSE(home_network_status().installed);
  fs::remove(paths[0]);
  put(paths[0], "plist");
  auto reported = home_network_status();
  EXPECT_TRUE(reported.installed);
  EXPECT_EQ(reported.detail, "Home network protection has not reported yet.");
  // `ok` alone does not make a valid status, so the reported true must not come through.
  put(paths[1] / "status.json", R"({"ok":true})");
  auto invalid = home_network_status();
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.detail, "Home network protection reported an invalid status.");
  // The paths must not depend on which of the files exist.
  EXPECT_EQ(home_network_paths(), paths);
}

}  // namespace
}  // namespace quelby::network::test

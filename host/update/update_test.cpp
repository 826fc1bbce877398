/*
 * Checks the rules an update is judged by and the words its outcome is told in: which versions and
 * plans are accepted, what the owner reads after a run, when a busy computer holds an update back,
 * and which results become events. Most tests walk a table of inputs and expected answers, with
 * the row's name or input printed on failure. Inputs are built in memory and the current time is
 * passed in as a number, so the edges of each time limit can be hit exactly. The tests share no
 * state and can run in any order.
 */
#include "host/update/update.hpp"

#include "host/foundation/messages.hpp"
#include "host/update/update_for_tests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelby::update {
namespace {

TEST(VersionTriple, ReadsOnlyThreeNumbers) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> want;
  };
  // Space around the text, one leading plus and leading zeros are accepted; a minus, a second
  // plus, a suffix or a missing part is not. The largest 64-bit number still reads, while one more
  // is refused instead of wrapping round to 0.
  const std::vector<Case> cases = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {" 1.2.3\n", VersionTriple{1, 2, 3}},
      {"+1.02.3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.1", VersionTriple{18446744073709551615ull, 0, 1}},
      {"1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.++2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"123456789012345678901.0.0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

TEST(VersionTriple, NewerComparesNumbersAndNeverTrustsBadText) {
  // As text "1.10.0" sorts before "1.9.9"; compared as numbers, 10 is above 9 and it is the newer
  // one.
  EXPECT_TRUE(is_newer_version("1.10.0", "1.9.9"));
  EXPECT_TRUE(is_newer_version("2.0.0", "1.99.99"));
  EXPECT_FALSE(is_newer_version("1.2.3", "1.2.3"));
  // Text that does not parse makes the answer false on either side, so a garbled version never
  // counts as newer and never as something to move on from.
  EXPECT_FALSE(is_newer_version("1.2.3", "garbage"));
  EXPECT_FALSE(is_newer_version("garbage", "1.2.3"));
  EXPECT_FALSE(is_newer_version("99.0.0-beta", "1.0.0"));
}

TEST(VersionText, ThreePartsOfOneToSixDigits) {
  // Stricter than parse_version_triple, which also takes " 1.2.3", "+1.2.3" and parts longer than
  // six digits. A leading zero passes both.
  for (std::string ok : {"1.2.3", "01.2.3", "999999.0.0"}) EXPECT_TRUE(is_version_text(ok)) << ok;
  for (std::string bad : {"1.2", "1.2.3.4", "1234567.0.0", "1.2.3 ", " 1.2.3", "+1.2.3", "1.2.a", "", "1..2"})
    EXPECT_FALSE(is_version_text(bad)) << bad;
}

TEST(RunId, ThirtyTwoLowerHexDigits) {
  EXPECT_TRUE(is_run_id("0123456789abcdef0123456789abcdef"));
  // Upper-case digits are refused here, although the plan's digests may have them. The two texts
  // after this one are 31 and 33 digits long, one off on either side.
  EXPECT_FALSE(is_run_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_run_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_run_id("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(is_run_id("../456789abcdef0123456789abcdef01"));
}

// The sample plan with one digest in upper case, so the plan that must pass also shows that the
// digest check ignores case.
records::Plan good_plan() {
  records::Plan plan = test::sample_plan();
  plan.rollback_sha256 = std::string(64, 'B');  // either case
  return plan;
}

TEST(PlanCheck, EveryRuleRefusesOnItsOwn) {
  // The unspoiled plan has to pass first; otherwise the refusals below would prove nothing about
  // the spoiled member.
  EXPECT_TRUE(check_update_plan(good_plan()));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(records::Plan&);
  };
  // The target must be above the previous version, so an equal or lower one is refused. A digest
  // that has lost a character or holds a "g" is refused as well, and the owner must be a full SID,
  // for which "S-1-5" is too short.
  const std::vector<Case> cases = {
      {"schema 2", [](records::Plan& p) { p.schema = 2; }},
      {"run upper case", [](records::Plan& p) { p.run = "0123456789ABCDEF0123456789abcdef"; }},
      {"owner not a SID", [](records::Plan& p) { p.owner_sid = "S-1-5"; }},
      {"same version", [](records::Plan& p) { p.target = p.previous; }},
      {"older target", [](records::Plan& p) { p.target = "0.2.556"; }},
      {"target with suffix", [](records::Plan& p) { p.target = "0.2.558-rc1"; }},
      {"previous too long", [](records::Plan& p) { p.previous = "1234567.0.0"; }},
      {"short digest", [](records::Plan& p) { p.setup_sha256.pop_back(); }},
      {"digest not hex", [](records::Plan& p) { p.rollback_sha256[3] = 'g'; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's damage does not carry over and cause the next
    // refusal.
    records::Plan plan = good_plan();
    c.spoil(plan);
    EXPECT_FALSE(check_update_plan(plan)) << c.name;
  }
}

TEST(UpdateResultMessage, EveryRow) {
  const std::string busy = "Your Agents are busy on this computer right now. Try again when they're done.";
  const std::string off = "This computer's administrator turned off or paused Quelby Host updates here.";
  const std::string none = "no update available";
  // The form for a reason the owner has no words for: the cleaned word itself stands in brackets.
  auto failed = [](const std::string& reason) {
    return "The update didn't install (" + reason +
           "). Quelby Host is still on version 1.9.0. Details: %ProgramData%\\Quelby\\Host\\logs\\host-update.log.";
  };
  // The form for a reason that has words of its own, put in place of the bracketed word.
  auto because = [](const std::string& why) {
    return "The update didn't install: " + why +
           ". Quelby Host is still on version 1.9.0. Details: %ProgramData%\\Quelby\\Host\\logs\\host-update.log.";
  };
  struct Case {
    std::string state, reason, installed;
    std::optional<std::string> want;
  };
  // The state picks the group and the reason the text within it: "deferred" means busy unless the
  // reason is low_disk, and "up_to_date" with "pinned" is the administrator's doing. An installed
  // 2.0.0 against the running 1.9.0 gives no message even for "failed", while "not a version"
  // still gets one. States match by exact case, so "Busy" is an unknown state. An empty reason
  // becomes "unknown", and "exit code 5/bad" loses its spaces and slash.
  const std::vector<Case> cases = {
      {"failed", "x", "2.0.0", std::nullopt},
      {"busy", "", "1.9.0", busy},
      {"busy", "anything", "", busy},
      {"deferred", "low_disk", "", because("there isn't enough free space on the disk")},
      {"deferred", "agent", "", busy},
      {"deferred", "", "", busy},
      {"disabled", "package_held", "", off},
      {"disabled", "turned_off", "", off},
      {"disabled", "other", "", failed("other")},
      {"up_to_date", "pinned", "", off},
      {"up_to_date", "current", "", none},
      {"up_to_date", "", "", failed("unknown")},
      {"waiting_rollout", "x", "", none},
      {"Busy", "", "", failed("unknown")},
      {"install_failed", "exit code 5/bad", "1.9.0", failed("exitcode5bad")},
      {"strange", "", "not a version", failed("unknown")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_update_result(c.state, c.reason, c.installed, "1.9.0"), c.want) << c.state << "/" << c.reason;
}

// A run the update runner refused, or whose installer failed its check, reaches the owner's screen
// through the result file with the refusal in the owner's words, never as its word: every word a run
// ends with for such a cause, in English, German and Hebrew.
TEST(UpdateResultMessage, RefusalsAndFailedChecksAreSaidInTheOwnersLanguage) {
  const std::string log = "%ProgramData%\\Quelby\\Host\\logs\\host-update.log";
  // U+2068 and U+2069 open and close a Unicode isolate. The Hebrew sentence runs right to left,
  // and the isolate keeps the log's path, which runs left to right, from being reordered by the
  // text around it. The version is expected without one.
  const std::string lri = "\u2068", pdi = "\u2069";
  // One row per reason: the state it comes with, then the clause expected in English, German and
  // Hebrew. The clause is only the middle of the sentence, so it has no capital or full stop of
  // its own to add.
  struct Case {
    std::string state, reason, en, de, he;
  };
  const Case cases[] = {
      {"check_failed", "verify", "the downloaded installer couldn't be checked, or isn't the one that was downloaded",
       "das heruntergeladene Installationsprogramm konnte nicht geprüft werden oder ist nicht das heruntergeladene",
       "לא ניתן היה לבדוק את תוכנית ההתקנה שהורדה, או שהיא אינה זו שהורדה"},
      {"check_failed", "authenticode", "the downloaded installer's Windows signature didn't check out",
       "die Windows-Signatur des heruntergeladenen Installationsprogramms war nicht gültig",
       "חתימת ה-Windows של תוכנית ההתקנה שהורדה אינה תקינה"},
      {"check_failed", "version_mismatch", "the downloaded installer is for another version",
       "das heruntergeladene Installationsprogramm ist für eine andere Version", "תוכנית ההתקנה שהורדה מיועדת לגרסה אחרת"},
      {"check_failed", "runner", "Quelby Host's update runner didn't get to install it",
       "das Update-Programm von Quelby Host ist nicht zur Installation gekommen",
       "תוכנית העדכון של Quelby Host לא הגיעה להתקין אותו"},
      {"check_failed", "check", "checking for the update with Quelby failed",
       "die Suche nach dem Update bei Quelby ist fehlgeschlagen", "הבדיקה של העדכון מול Quelby נכשלה"},
      {"check_failed", "download", "the update couldn't be downloaded", "das Update konnte nicht heruntergeladen werden",
       "לא ניתן היה להוריד את העדכון"},
      {"check_failed", "signature", "the downloaded update's signature didn't check out",
       "die Signatur des heruntergeladenen Updates war nicht gültig", "החתימה של העדכון שהורד אינה תקינה"},
      {"check_failed", "rollback_copy",
       "the installer of the version on this computer, kept to go back to it, couldn't be downloaded",
       "das Installationsprogramm der Version auf diesem Computer, das für eine Rückkehr zu ihr aufbewahrt wird, konnte "
       "nicht heruntergeladen werden",
       "לא ניתן היה להוריד את תוכנית ההתקנה של הגרסה שבמחשב הזה, שנשמרת כדי שאפשר יהיה לחזור אליה"},
      {"failed", "interrupted", "installing it was interrupted too many times", "die Installation wurde zu oft unterbrochen",
       "ההתקנה נקטעה יותר מדי פעמים"},
      {"failed", "result_unreadable", "what the installation recorded couldn't be read back",
       "was die Installation aufgezeichnet hat, konnte nicht wieder gelesen werden",
       "לא ניתן היה לקרוא שוב את מה שההתקנה רשמה"},
      {"failed", "plan_unreadable", "what the update was to install couldn't be read back",
       "was das Update installieren sollte, konnte nicht wieder gelesen werden",
       "לא ניתן היה לקרוא שוב את מה שהעדכון היה אמור להתקין"},
      {"rolled_back", "unhealthy", "Quelby Host's service didn't answer properly once it was installed",
       "der Dienst von Quelby Host hat nach der Installation nicht richtig geantwortet",
       "השירות של Quelby Host לא הגיב כראוי אחרי ההתקנה"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Has to stop the test here, because the message is dereferenced further down.
    ASSERT_TRUE(update_reason_message(c.reason)) << "no words of the owner's for the reason";
    EXPECT_EQ(describe_update_result(c.state, c.reason, "1.9.0", "1.9.0"),
              "The update didn't install: " + c.en + ". Quelby Host is still on version 1.9.0. Details: " + log + ".");
    // The same message as a coded error, built by hand to reach the translations. "why" is itself
    // a translatable message while the version and the path are plain text, so the clause has to
    // be translated inside the translated sentence.
    const foundation::NativeError said = foundation::NativeError::coded(
        "native.update.not_installed_because", "",
        {{"why", *update_reason_message(c.reason)},
         {"version", foundation::NativeError::plain("1.9.0")},
         {"journal", foundation::NativeError::plain(log)}});
    const foundation::Table& catalog = foundation::native_catalog();
    EXPECT_EQ(foundation::localize_in_language(said, catalog, "de"),
              "Das Update wurde nicht installiert: " + c.de + ". Quelby Host ist weiterhin auf Version 1.9.0. Details: " +
                  log + ".");
    EXPECT_EQ(foundation::localize_in_language(said, catalog, "he"),
              "העדכון לא הותקן: " + c.he + ". Quelby Host עדיין בגרסה 1.9.0. פרטים: " + lri + log + pdi + ".");
  }
  // A word without a clause answers nothing; describe_update_result then falls back to the
  // bracketed form, as EveryRow shows for this same word.
  EXPECT_FALSE(update_reason_message("exitcode5bad"));
}

// A run held up in flight is said in the owner's words, in their language, never as the word; a
// word without such words shows nothing.
TEST(UpdateResultMessage, AHeldUpRunIsSaidInTheOwnersWords) {
  const struct {
    std::string reason, en, de, he;
  } cases[] = {
      {"runner", "Quelby Host's update runner didn't get to install it",
       "das Update-Programm von Quelby Host ist nicht zur Installation gekommen",
       "תוכנית העדכון של Quelby Host לא הגיעה להתקין אותו"},
      {"result_unreadable", "what the installation recorded couldn't be read back",
       "was die Installation aufgezeichnet hat, konnte nicht wieder gelesen werden",
       "לא ניתן היה לקרוא שוב את מה שההתקנה רשמה"},
  };
  const foundation::Table& catalog = foundation::native_catalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(update_held_up_message(c.reason), "The update hasn't finished: " + c.en + ". Quelby Host will try again.");
    // Takes only the clause: a run still in flight has not failed, so its sentence names neither a
    // version nor the log.
    const foundation::NativeError said =
        foundation::NativeError::coded("native.update.held_up", "", {{"why", *update_reason_message(c.reason)}});
    EXPECT_EQ(foundation::localize_in_language(said, catalog, "de"),
              "Das Update ist noch nicht abgeschlossen: " + c.de + ". Quelby Host versucht es erneut.");
    EXPECT_EQ(foundation::localize_in_language(said, catalog, "he"),
              "העדכון עדיין לא הסתיים: " + c.he + ". Quelby Host ינסה שוב.");
  }
  // Differs from a finished run, where an unknown word is still shown in brackets.
  EXPECT_FALSE(update_held_up_message("exitcode5bad"));
}

TEST(UpdateResultMessage, ReasonIsCutToSixtyFourSafeCharacters) {
  std::string reason;
  // Each round adds 11 characters, of which the slash and the two spaces are dropped and 8 stay:
  // 110 characters in, 80 kept, and the first 64 of those shown.
  for (int i = 0; i < 10; ++i) reason += "ab/cd ef_g ";  // "abcdef_g" kept per round
  ASSERT_EQ(reason.size(), 110u);
  std::string kept;
  for (int i = 0; i < 10; ++i) kept += "abcdef_g";
  std::string message = update_failed_message(reason, "1.0.0");
  // The closing bracket right after the 64th character proves the cut. It also shows that cleaning
  // comes first: cutting the raw text at 64 would leave only 47 characters after cleaning.
  EXPECT_NE(message.find("(" + kept.substr(0, 64) + ")"), std::string::npos) << message;
  EXPECT_NE(message.find("version 1.0.0."), std::string::npos);
}

struct BusyCase {
  const char* name;
  std::vector<std::string> reasons;
  // Negative for a note dated ahead of now, as when the clock was set back after it was written.
  std::int64_t age;         // now - updated_at
  std::uint64_t horizon;    // relative to now
  std::optional<std::string> want;
};

std::string note(const std::vector<std::string>& reasons, std::uint64_t updated_at) {
  nlohmann::json value = {{"reasons", reasons}, {"updated_at", updated_at}};
  return value.dump();
}

TEST(BusyRule, FreshnessOrderAndHorizon) {
  constexpr std::uint64_t now = 1'800'000'000;
  // A note counts from 60 seconds ahead of now up to 599 seconds old. A blocking word such as
  // vm_busy wins over agent_turn wherever it stands; between two blocking words the first listed
  // wins. agent_recent holds only when the horizon lies more than 1800 seconds after now, so 1800
  // passes and 1801 holds. agent_busy is an answer and not a word that holds, and words match
  // exactly, so neither "VM_BUSY" nor " vm_busy" counts.
  const std::vector<BusyCase> cases = {
      {"60 s ahead is fresh", {"vm_busy"}, -60, 0, "vm_busy"},
      {"61 s ahead is stale", {"vm_busy"}, -61, 0, std::nullopt},
      {"599 s old is fresh", {"vm_busy"}, 599, 0, "vm_busy"},
      {"600 s old is stale", {"vm_busy"}, 600, 0, std::nullopt},
      {"blocking words first", {"agent_turn", "vm_busy"}, 0, 0, "vm_busy"},
      {"list order", {"cell_migration", "secure_access_session"}, 0, 0, "cell_migration"},
      {"agent turn", {"agent_turn"}, 0, 0, "agent_busy"},
      {"recent agent at the horizon", {"agent_recent"}, 0, 1800, std::nullopt},
      {"recent agent past the horizon", {"agent_recent"}, 0, 1801, "agent_busy"},
      {"agent_busy itself never holds", {"agent_busy"}, 0, 100000, std::nullopt},
      {"other words", {"VM_BUSY", " vm_busy", "idle"}, 0, 100000, std::nullopt},
      {"nothing listed", {}, 0, 100000, std::nullopt},
  };
  for (const auto& c : cases) {
    // The subtraction is done in signed numbers because the age may be negative: an age of -60
    // gives a note written at now + 60.
    auto text = note(c.reasons, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age));
    EXPECT_EQ(host_busy_reason(text, now, now + c.horizon), c.want) << c.name;
  }
}

TEST(BusyRule, DrainingHorizonAndNotesThatAreNoInhibitor) {
  constexpr std::uint64_t now = 1'800'000'000;
  // A draining update's horizon is now itself: a recent agent never holds it.
  EXPECT_EQ(host_busy_reason(note({"agent_recent"}, now), now, now), std::nullopt);
  // None of these can be read as an object with a list of reasons, and such a note holds nothing
  // back instead of blocking updates.
  for (std::string text : {"7", "\"vm_busy\"", "[]", "{\"reasons\":\"vm_busy\",\"updated_at\":1}", "not json", ""})
    EXPECT_EQ(host_busy_reason(text, now, now + 100000), std::nullopt) << text;
  // The end of time: now + 60 and now + 1800 saturate instead of wrapping.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The note is 10 seconds ahead, so it is fresh. If now + 60 wrapped it would come to 49, and the
  // note would look far too new.
  EXPECT_EQ(host_busy_reason(note({"vm_busy"}, max), max - 10, max), "vm_busy");
  // Here now + 1800 stops at the maximum and the horizon does not lie beyond it. Wrapped, it would
  // be 1789, and the recent agent would hold the update.
  EXPECT_EQ(host_busy_reason(note({"agent_recent"}, max), max - 10, max), std::nullopt);
}

TEST(BusyRule, NamesOfReasons) {
  EXPECT_EQ(busy_reason_name("secure_access_session"), "secure_access_session");
  EXPECT_EQ(busy_reason_name("cell_migration"), "cell_migration");
  EXPECT_EQ(busy_reason_name("agent_busy"), "agent_busy");
  EXPECT_EQ(busy_reason_name("vm_busy"), "vm_busy");
  // Names outside the four above come out as vm_busy, here agent_turn. host_busy_reason answers
  // agent_busy for that word, so the two are not interchangeable.
  EXPECT_EQ(busy_reason_name("agent_turn"), "vm_busy");
  // agent_turn is not one of the blocking words, which is why it gives way to vm_busy in the table
  // above.
  EXPECT_EQ(find_blocking_reason({"agent_turn", "x"}), std::nullopt);
}

TEST(StatusDocument, EventCodesAndSequence) {
  struct Case {
    records::TimerResult result;
    std::optional<std::string> code;
  };
  // An installed, up-to-date or waiting result raises no event. rolled_back, rollback_failed and
  // check_failed keep their state as the code, a failure in another state such as "download"
  // becomes install_failed, and an agent that is down has a code of its own.
  const std::vector<Case> cases = {
      {agent_down_result(1, "1.2.3"), "agent_not_running"},
      {records::TimerResult{.request = 1, .outcome = "installed", .state = "installed", .reason = "", .installed_version = "", .opening_end = 0}, std::nullopt},
      {failed_result(1, "up_to_date", "current", ""), std::nullopt},
      {failed_result(1, "rolled_back", "health", ""), "rolled_back"},
      {failed_result(1, "rollback_failed", "", ""), "rollback_failed"},
      {failed_result(1, "check_failed", "", ""), "check_failed"},
      {failed_result(1, "download", "", ""), "install_failed"},
      {waiting_result(1, "vm_busy", "1.0.0", 99), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(result_event_code(c.result), c.code) << c.result.state;
  // The next number is one above the stored one, 4 giving 5. Where no whole, unsigned number can
  // be read, counting starts again at 1; 4.0 and 4e0 are refused too, since JSON reads them as
  // floating point.
  EXPECT_EQ(next_event_seq(R"({"last_event":{"seq":4}})"), 5u);
  for (std::string text : {"", "[]", R"({"last_event":{"seq":4.0}})", R"({"last_event":{"seq":4e0}})",
                           R"({"last_event":{"seq":-4}})", R"({"last_event":{"seq":"4"}})", R"({"last_event":4})"})
    EXPECT_EQ(next_event_seq(text), 1u) << text;
}

}  // namespace
}  // namespace quelby::update

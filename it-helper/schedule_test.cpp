/*
 * Drives the maintenance actions over a ScriptedSystem, which replays prepared tool results by
 * program file name and records the programs started, the sleeps and the files written. The first
 * tests feed the parsing and verdict functions tables of input; the later ones go through
 * run_action and check both the answer and the tools run on the way to it. Results in `standing`
 * serve every run of a tool, while those in `answers` are used up one per run and come first, so
 * their order must match the order in which an action starts its tools. Restart and encryption
 * span several requests, so their tests send the same request id again over one system and rely on
 * the state files left in `files`.
 */
#include "it-helper/schedule.hpp"

#include <gtest/gtest.h>

#include "it-helper/helper_for_tests.hpp"

namespace quelby::it_helper {
namespace {

using test::ScriptedSystem;

// Eight groups of six digits, the form bitlocker_status_from accepts as a recovery password. Tests
// that need an unacceptable key drop or swap one character of it.
constexpr const char* recovery = "111111-222222-333333-444444-555555-666666-777777-888888";

// The id is the same on every call, so two requests made here count as one request sent again: the
// restart marker and the escrow record both carry it. With no business hours given, the default
// ones apply.
ActionRequest request(const std::string& action, bool away_only = false) {
  return ActionRequest{"itfix_0123456789abcdef01234567", action, std::nullopt, away_only};
}

// One status line as the PowerShell script prints it. Values are pasted in without escaping, so
// they must not hold quotes or backslashes. An empty `key` stands for a volume without a recovery
// password.
std::string bitlocker_line(const std::string& volume, const std::string& protection, const std::string& key,
                           bool tpm, bool tpm_protector) {
  return "{\"volume\":\"" + volume + "\",\"protection\":\"" + protection + "\",\"recovery\":\"" + key +
         "\",\"tpm\":" + (tpm ? "true" : "false") + ",\"tpm_protector\":" + (tpm_protector ? "true" : "false") + "}";
}

TEST(TimeOfDay, ReadsOnlyTheTwoByTwoForm) {
  // An empty `minutes` means the text is refused. Accepted text gives minutes since midnight:
  // "08:30" is 8 * 60 + 30 = 510. Both halves must be two characters long with nothing after them,
  // hours end at 23 and minutes at 59, so "24:00" is no way to write the end of a day.
  struct Case {
    const char* text;
    std::optional<uint16_t> minutes;
  } cases[] = {{"08:30", 510}, {"00:00", 0},         {"23:59", 1439},      {"+8:+5", 485},
               {"8:30", {}},   {"08:3", {}},         {"24:00", {}},        {"12:60", {}},
               {"08-30", {}},  {"08:30 ", {}},       {"08:30:00", {}},     {"+:00", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.minutes) << c.text;
}

TEST(BusinessHours, ScheduleReadingFallsBackToTheDefault) {
  auto parse = [](const char* text) { return parse_business_hours(parse_json(text, 127)); };
  BusinessHours def = default_business_hours();
  EXPECT_EQ(parse_business_hours(std::nullopt), def);
  EXPECT_EQ(parse("null"), def);
  EXPECT_EQ(parse("{}"), def);
  EXPECT_EQ(parse(R"({"weekly":{}})"), def);
  // A week without a single window counts as no schedule at all, so empty lists cannot be used to
  // say that the office is closed all week.
  EXPECT_EQ(parse(R"({"weekly":{"mon":[],"sun":[]}})"), def);
  // One unreadable entry discards the whole schedule, the valid Saturday window included: "9:00"
  // lacks its leading zero. A half-read schedule would leave Monday looking closed and let actions
  // run while people work.
  EXPECT_EQ(parse(R"({"weekly":{"sat":[{"open":"09:00","close":"12:00"}],"mon":[{"open":"9:00","close":"12:00"}]}})"),
            def);
  // A day must hold a list of windows; a single window object in its place is refused.
  EXPECT_EQ(parse(R"({"weekly":{"sat":{"open":"09:00","close":"12:00"}}})"), def);
  // Unknown members, in the window or beside "weekly", are ignored. Once a schedule is accepted
  // the default no longer fills gaps: days it does not name, such as Monday here, are closed.
  BusinessHours sat = parse(R"({"weekly":{"sat":[{"open":"09:00","close":"12:00","x":1}]},"zone":"x"})");
  EXPECT_TRUE(sat[0].empty());
  ASSERT_EQ(sat[5].size(), 1u);
  // 09:00 is 9 * 60 = 540 and 12:00 is 12 * 60 = 720.
  EXPECT_EQ(sat[5][0], std::make_pair(uint16_t{540}, uint16_t{720}));
}

TEST(BusinessHours, WindowsCoverTheirMinutesAndRunPastMidnight) {
  BusinessHours def = default_business_hours();
  // LocalTime is the minute of the day followed by the weekday, Monday being 0. The opening minute
  // belongs to a window and the closing minute does not, so 17:59 (1079) is inside and 18:00
  // (1080) is outside.
  EXPECT_TRUE(within_business_hours(def, {1079, 2}));   // Wednesday 17:59
  EXPECT_FALSE(within_business_hours(def, {1080, 2}));  // Wednesday 18:00
  EXPECT_FALSE(within_business_hours(def, {600, 5}));   // Saturday
  BusinessHours night{};
  // A close that is not later than the open lies on the next day. The window is stored under the
  // day it opens on, so a test of Tuesday morning has to look at Monday's list as well.
  night[0].emplace_back(1320, 360);  // Monday 22:00 to Tuesday 06:00
  EXPECT_TRUE(within_business_hours(night, {1320, 0}));
  EXPECT_TRUE(within_business_hours(night, {359, 1}));
  EXPECT_FALSE(within_business_hours(night, {360, 1}));
  // Monday 01:40 could only be covered by a window that opened on Sunday, and Sunday's list is
  // empty.
  EXPECT_FALSE(within_business_hours(night, {100, 0}));
  BusinessHours whole{};
  // Equal open and close mean 24 hours, not an empty window: it holds from Friday 07:00 up to and
  // including Saturday 06:59.
  whole[4].emplace_back(420, 420);  // Friday 07:00 for a whole day
  EXPECT_TRUE(within_business_hours(whole, {420, 4}));
  EXPECT_TRUE(within_business_hours(whole, {419, 5}));
  EXPECT_FALSE(within_business_hours(whole, {420, 5}));
  BusinessHours sunday{};
  // Sunday 23:00 to Monday 01:00. The day before Monday (0) is Sunday (6), so looking back one day
  // has to wrap round the week.
  sunday[6].emplace_back(1380, 60);
  EXPECT_TRUE(within_business_hours(sunday, {30, 0}));  // continues into Monday
}

TEST(SessionTable, IdleTimesDecideWhetherSomebodyIsThere) {
  const std::string header = " USERNAME              SESSIONNAME        ID  STATE   IDLE TIME  LOGON TIME\r\n";
  // Idle times come as "none" or "." (in use now), plain minutes, hours:minutes or
  // days+hours:minutes; "1+02:03" is 1440 + 120 + 3 = 1563 minutes. The limit is 30: 29 counts as
  // in use, 30 does not. A disconnected session is judged by the same limit as an active one.
  // Blank lines are skipped, but a session line without a readable idle time, or with a number too
  // large to hold, counts as in use, so that doubt never lets an action run in front of somebody.
  struct Case {
    std::string lines;
    bool in_use;
  } cases[] = {
      {"", false},
      {">anna                 console             1  Active      none   1/2/2026 9:00 AM\r\n", true},
      {" anna                                      2  Disc     1+02:03  1/2/2026 9:00 AM\r\n", false},
      {" anna                                      2  Disc          29  1/2/2026 9:00 AM\r\n", true},
      {" anna                                      2  Disc          30  1/2/2026 9:00 AM\r\n", false},
      {">anna                 rdp-tcp#1           2  Active        .   1/2/2026 9:00 AM\r\n", true},
      {"> >anna               console             1  Active     0:45  1/2/2026 9:00 AM\r\n", false},
      {" anna  console\r\n", true},
      {" anna                 console             1  Active\r\n", true},
      {"\r\n   \r\n", false},
      {" anna                                      2  Disc  99999999999999999999  x\r\n", true},
      // A name with a blank and a number: the session id (41) is not an idle time.
      {">Lab 2                console            41  Active        .   1/2/2026 9:00 AM\r\n", true},
      {" Lab 2                                    41  Disc        45   1/2/2026 9:00 AM\r\n", false},
      {" Lab 2                                    41  Disc        12   1/2/2026 9:00 AM\r\n", true},
      {" front desk 7         console             3  Active      1:05  1/2/2026 9:00 AM\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_table_in_use(header + c.lines), c.in_use) << c.lines;
  EXPECT_FALSE(session_table_in_use(""));
  // A header that does not give the columns leaves every session line unreadable: in use.
  EXPECT_TRUE(session_table_in_use(" USERNAME\r\n anna  2  Disc  45  1/2/2026\r\n"));
  // The header alone lists no session, so its missing columns do not matter.
  EXPECT_FALSE(session_table_in_use(" USERNAME\r\n"));
}

TEST(AwayWindow, ToolResultsGiveTheVerdict) {
  BusinessHours def = default_business_hours();
  // Absence has to be shown: exit code 1 counts as nobody only together with the "No User exists"
  // message, and any other failure or a timeout puts the action off. quser.exe is the fallback for
  // a query.exe that could not be started; its table with a header and no sessions also means
  // nobody, and without a usable answer from either tool the action waits.
  struct Case {
    std::optional<ProcessOutput> query;
    std::optional<ProcessOutput> quser;
    const char* expected;  // nullptr: go ahead
  } cases[] = {
      {ScriptedSystem::exit_with(1, "", "No User exists for *\r\n"), {}, nullptr},
      {ScriptedSystem::exit_with(1, "", ""), {}, "waiting_for_away"},
      {ScriptedSystem::exit_with(1, "x", "y"), {}, "waiting_for_away"},
      {ScriptedSystem::exit_with(5), {}, "waiting_for_away"},
      {ScriptedSystem::timed_out(), {}, "waiting_for_away"},
      {ScriptedSystem::not_started(), ScriptedSystem::exit_with(0, " USERNAME SESSIONNAME ID STATE IDLE\r\n"), nullptr},
      {ScriptedSystem::not_started(), {}, "waiting_for_away"},
  };
  for (const auto& c : cases) {
    ScriptedSystem system;
    // 1200 minutes is 20:00, past the default closing time, so the verdict depends on the tools
    // alone.
    system.local = {1200, 1};  // Tuesday 20:00
    if (c.query) system.standing["query.exe"] = *c.query;
    if (c.quser) system.standing["quser.exe"] = *c.quser;
    ActionContext context = make_action_context(system);
    auto verdict = check_away_window(true, def, context);
    if (c.expected == nullptr) {
      EXPECT_FALSE(verdict.has_value());
    } else {
      ASSERT_TRUE(verdict.has_value());
      EXPECT_EQ(verdict->code, c.expected);
      // Being put off is a waiting status, not a failure, so the request can be sent again later.
      EXPECT_EQ(verdict->status, RequestStatus::waiting);
    }
  }
  // A fresh system stands inside business hours. The hours are tested before the session tools, so
  // this refusal costs no program start, and a request that is not away-only skips both tests; the
  // empty call list covers both.
  ScriptedSystem system;
  ActionContext context = make_action_context(system);
  EXPECT_EQ(check_away_window(true, def, context)->code, "waiting_for_after_hours");
  EXPECT_FALSE(check_away_window(false, def, context).has_value());
  EXPECT_TRUE(system.calls.empty());
}

TEST(ActionContext, BaseEnvironmentAndToolPathsInWindowsForm) {
  EnvPairs env = base_environment("C:\\Windows");
  // The comparison is exact, order included. Everything is derived from the Windows folder alone,
  // which is why the drive of that folder also gives ProgramData and Program Files.
  EnvPairs expected = {
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"ProgramData", "C:\\ProgramData"},
      {"ProgramFiles", "C:\\Program Files"},
      {"PATH", "C:\\Windows\\System32;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0"},
      {"PSModulePath", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\Modules"},
      {"TEMP", "C:\\Windows\\Temp"},
      {"TMP", "C:\\Windows\\Temp"},
      {"USERPROFILE", "C:\\Windows\\System32\\config\\systemprofile"},
  };
  EXPECT_EQ(env, expected);
  // The tool path follows the Windows folder to whatever drive it is on instead of assuming C:.
  EXPECT_EQ(system32_tool("D:\\WIN", "netsh.exe"), "D:\\WIN\\System32\\netsh.exe");
  // The character before the colon takes two bytes in UTF-8 and is no drive letter, so the drive
  // falls back to "C:".
  EXPECT_EQ(system_drive("\xC3\xA9:\\Windows"), "C:");
  // For a folder that begins with "/" the parent folder plays the part of the drive, and tool
  // paths are joined with "/".
  EXPECT_EQ(system_drive("/srv/root/Windows"), "/srv/root");
  EXPECT_EQ(system32_tool("/srv/root/Windows", "query.exe"), "/srv/root/Windows/System32/query.exe");
}

TEST(PowerShell, ScriptTravelsAsBase64OfUtf16) {
  // "A" is the two bytes 41 00 in UTF-16LE, which base64 writes as "QQA=". The bytes are low half
  // first and no byte order mark is put in front.
  EXPECT_EQ(encode_powershell_command("A"), "QQA=");
  EXPECT_EQ(encode_powershell_command("\xF0\x9F\x98\x80"), "PdgA3g==");  // U+1F600 as a surrogate pair
  ScriptedSystem system;
  // A search that finds no updates ends the action after a single run.
  system.standing["powershell.exe"] = ScriptedSystem::exit_with(0, "{\"found\":0}\n");
  install_os_updates(make_action_context(system));
  ASSERT_EQ(system.calls.size(), 1u);
  EXPECT_EQ(system.calls[0].program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(system.calls[0].args.size(), 6u);
  // The script travels as one base64 argument right after the switch, so its quotes and line
  // breaks never meet command-line quoting.
  EXPECT_EQ(system.calls[0].args[4], "-EncodedCommand");
  EXPECT_EQ(system.calls[0].args[5], encode_powershell_command(update_script));
}

TEST(ScriptAnswers, LastJsonLineIsRead) {
  // Blank lines at the end, including ones of spaces, are passed over, and noise before the last
  // line does no harm.
  EXPECT_EQ(write_json(*read_last_json_line("noise\r\n{\"a\":1}\r\n\r\n  \n")), "{\"a\":1}");
  // The search stops at the last line with text in it. An earlier JSON line is not used, since a
  // script that printed something after its result did not end as expected.
  EXPECT_FALSE(read_last_json_line("{\"a\":1}\nnot json\n").has_value());
  EXPECT_FALSE(read_last_json_line("\n \n").has_value());
  // The exit code is judged before the output, so "found":0 after exit 1 is still a failure. Fewer
  // installed than found is a failure that keeps its counts. "reboot" counts only as a JSON true,
  // so "yes" gives "installed", and it is ignored when nothing was found. A "found" that is
  // negative or not whole is read as 0.
  struct Case {
    ProcessOutput run;
    RequestStatus status;
    const char* code;
    const char* detail;
  } cases[] = {
      {ScriptedSystem::exit_with(0, "Error: no\n"), RequestStatus::failed, "update_failed", ""},
      {ScriptedSystem::exit_with(1, "{\"found\":0}"), RequestStatus::failed, "update_failed", ""},
      {ScriptedSystem::timed_out(), RequestStatus::failed, "timed_out", ""},
      {ScriptedSystem::exit_with(0, "{\"found\":3,\"installed\":2}"), RequestStatus::failed, "update_failed",
       "2 of 3 updates installed."},
      {ScriptedSystem::exit_with(0, "{\"found\":2,\"installed\":2,\"reboot\":true}"), RequestStatus::done,
       "restart_needed", "2 of 2 updates installed."},
      {ScriptedSystem::exit_with(0, "{\"found\":2,\"installed\":2,\"reboot\":\"yes\"}"), RequestStatus::done,
       "installed", "2 of 2 updates installed."},
      {ScriptedSystem::exit_with(0, "{\"found\":0,\"reboot\":true}"), RequestStatus::done, "up_to_date", ""},
      {ScriptedSystem::exit_with(0, "{\"found\":-1}"), RequestStatus::done, "up_to_date", ""},
      {ScriptedSystem::exit_with(0, "{\"found\":1.5}"), RequestStatus::done, "up_to_date", ""},
  };
  for (const auto& c : cases) {
    Outcome o = updates_outcome(c.run);
    EXPECT_EQ(o.status, c.status) << c.run.stdout_text;
    EXPECT_EQ(o.code, c.code) << c.run.stdout_text;
    EXPECT_EQ(o.detail, c.detail) << c.run.stdout_text;
  }
}

TEST(ScriptAnswers, BitLockerStatusIsAllOrNothing) {
  auto status = [](const std::string& line) { return bitlocker_status_from(ScriptedSystem::exit_with(0, line)); };
  // An empty recovery value is a valid status: the volume simply has no recovery password yet.
  auto s = status(bitlocker_line("FullyDecrypted", "Off", "", true, false));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->recovery, "");
  EXPECT_TRUE(s->tpm);
  EXPECT_EQ(status(bitlocker_line("FullyDecrypted", "Off", recovery, true, true))->recovery, recovery);
  // A malformed key makes the whole status unreadable. Reading it as "no key" instead would lead
  // encryption_on to add another recovery password.
  EXPECT_FALSE(status(bitlocker_line("FullyDecrypted", "Off", std::string(recovery).substr(1), true, true)));
  EXPECT_FALSE(status(bitlocker_line("FullyDecrypted", "Off", "11111a-222222-333333-444444-555555-666666-777777-888888",
                                     true, true)));
  // The volume must be a string; a number there refuses the status.
  EXPECT_FALSE(status(R"({"volume":1,"protection":"Off"})"));
  EXPECT_FALSE(status("[1]"));
  // A flag that is not a JSON boolean reads as false without refusing the status, and a missing
  // recovery member is accepted too. The dereference relies on both.
  EXPECT_FALSE(status(R"({"volume":"FullyDecrypted","protection":"Off","tpm":"true"})")->tpm);
  EXPECT_FALSE(bitlocker_status_from(ScriptedSystem::timed_out()));
}

TEST(Outcomes, NetworkRestartAndPrintQueue) {
  // The arguments are whether the address was renewed and whether the DNS cache was flushed. One
  // success is enough for the action not to fail; the detail then names the half that did not
  // work.
  EXPECT_EQ(network_reset_outcome(true, true).code, "network_reset");
  EXPECT_EQ(network_reset_outcome(true, false).detail, "The DNS cache could not be flushed.");
  EXPECT_EQ(network_reset_outcome(false, true).detail, "The network address was kept.");
  EXPECT_EQ(network_reset_outcome(false, false).status, RequestStatus::failed);
  EXPECT_EQ(restart_outcome(ScriptedSystem::exit_with(0)).code, "restart_scheduled");
  // A shutdown command that did not finish in time cannot be reported as scheduled.
  EXPECT_EQ(restart_outcome(ScriptedSystem::timed_out()).code, "restart_failed");

  ScriptedSystem system;
  // The number of jobs the system reports as cleared; an empty value later in this test means that
  // clearing failed.
  system.spool = 4;
  system.standing["net.exe"] = ScriptedSystem::exit_with(0);
  Outcome ok = run_action(system, request("print_queue"), false);
  EXPECT_EQ(ok.code, "print_queue_restarted");
  EXPECT_EQ(ok.detail, "4 stuck jobs cleared.");
  ASSERT_EQ(system.calls.size(), 2u);
  // The "/y" answers the question net.exe asks when other services depend on the spooler; without
  // it the command would wait for input.
  EXPECT_EQ(system.calls[0].args, (std::vector<std::string>{"stop", "spooler", "/y"}));
  // Stop succeeds and start fails. The queue would then be down, so the action fails even though
  // the jobs were cleared.
  system.answers["net.exe"] = {ScriptedSystem::exit_with(0), ScriptedSystem::exit_with(2)};
  EXPECT_EQ(run_action(system, request("print_queue"), false).code, "print_queue_failed");
  // The two queued answers are used up, so stop and start both succeed again from `standing` and
  // the failed clearing alone causes the failure.
  system.spool = std::nullopt;
  EXPECT_EQ(run_action(system, request("print_queue"), false).code, "print_queue_failed");
}

TEST(Actions, FirewallAndNetworkRunTheirToolsWithTheBaseEnvironment) {
  ScriptedSystem system;
  system.standing["netsh.exe"] = ScriptedSystem::exit_with(0);
  // The request is not away-only, so it runs at once although the system stands in business hours.
  EXPECT_EQ(run_action(system, request("firewall_on"), false).code, "firewall_on");
  ASSERT_EQ(system.calls.size(), 1u);
  EXPECT_EQ(system.calls[0].program, "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(system.calls[0].args, (std::vector<std::string>{"advfirewall", "set", "allprofiles", "state", "on"}));
  EXPECT_EQ(system.calls[0].environment, base_environment("C:\\Windows"));
  // Away-only during business hours waits and runs nothing.
  system.calls.clear();
  EXPECT_EQ(run_action(system, request("firewall_on", true), false).code, "waiting_for_after_hours");
  EXPECT_TRUE(system.calls.empty());

  ScriptedSystem net;
  // The first ipconfig.exe run times out and the second succeeds. A failed renewal must not stop
  // the flush, and the flush alone still gives an answer of its own, "dns_flushed".
  net.answers["ipconfig.exe"] = {ScriptedSystem::timed_out(), ScriptedSystem::exit_with(0)};
  Outcome flushed = run_action(net, request("network_reset"), false);
  EXPECT_EQ(flushed.code, "dns_flushed");
  EXPECT_EQ(net.calls[1].args, std::vector<std::string>{"/flushdns"});
  // An action name that is not known comes back as an ordinary outcome, so the caller needs no
  // separate error path for it.
  EXPECT_EQ(run_action(net, request("unknown"), false).code, "unknown_action");
}

// A tool whose end could not be learnt fails the action, and the failure says why in the wait's
// words where it has no detail of its own; one the action's own detail explains keeps that.
TEST(Actions, AFailureAfterAnUnknownEndSaysWhy) {
  // Nothing but the reason is set: there is neither an exit code nor a timeout to report, which
  // leaves the wait's words as the one explanation.
  ProcessOutput unknown;
  unknown.end_unknown = "the end of process 7 could not be learnt: its keeper ended without reporting it";
  ScriptedSystem firewall;
  firewall.standing["netsh.exe"] = unknown;
  Outcome failed = run_action(firewall, request("firewall_on"), false);
  EXPECT_EQ(failed.status, RequestStatus::failed);
  EXPECT_EQ(failed.code, "firewall_failed");
  EXPECT_EQ(failed.detail, unknown.end_unknown);

  ScriptedSystem net;
  // Both halves of the reset have to fail before the outcome is a failure, and a failure without a
  // detail is what takes over the wait's words.
  net.answers["ipconfig.exe"] = {unknown, unknown};
  Outcome reset = run_action(net, request("network_reset"), false);
  EXPECT_EQ(reset.status, RequestStatus::failed);
  EXPECT_EQ(reset.detail, unknown.end_unknown);

  // An ordinary nonzero exit is a known end, so the detail stays empty.
  ScriptedSystem known;
  known.standing["netsh.exe"] = ScriptedSystem::exit_with(1);
  EXPECT_EQ(run_action(known, request("firewall_on"), false).detail, "");
}

TEST(Actions, CleanUpTurnsTheTallyIntoTheAnswer) {
  ScriptedSystem system;
  // A user outcome of 2 means nobody is signed in, and 1, used at the end of this test, that the
  // clean-up failed.
  system.tally.user_outcome = 2;
  EXPECT_EQ(run_action(system, request("clean_up"), false).code, "nobody_signed_in");
  system.tally = CleanupTally{3, 1, 2500000, 0, false, 0};
  Outcome cleaned = run_action(system, request("clean_up"), false);
  EXPECT_EQ(cleaned.code, "cleaned");
  // The size is shown in whole megabytes: 2500000 bytes appear as "2 MB".
  EXPECT_EQ(cleaned.detail, "Removed 3 files and 1 folders (2 MB).");
  // The counts from the run before are still in the tally; the user outcome decides before they
  // are looked at.
  system.tally.user_outcome = 1;
  EXPECT_EQ(run_action(system, request("clean_up"), false).status, RequestStatus::failed);
}

// Starts from a state in which a restart can go through: past closing time, nobody signed in, and
// the notice and shutdown tools both succeeding. Tests then spoil one condition at a time.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system.local = {1260, 1};  // Tuesday 21:00
    system.standing["query.exe"] = ScriptedSystem::exit_with(1, "", "No User exists for *");
    system.standing["msg.exe"] = ScriptedSystem::exit_with(0);
    system.standing["shutdown.exe"] = ScriptedSystem::exit_with(0);
  }
  // Spells out the marker's name with the id that request() uses; the two have to change together.
  std::string marker() const { return system.state_file_path("restart-itfix_0123456789abcdef01234567"); }
  ScriptedSystem system;
};

TEST_F(RestartTest, NoticeWaitThenScheduleAndMarkerCleared) {
  Outcome o = run_action(system, request("restart"), false);
  EXPECT_EQ(o.code, "restart_scheduled");
  // The single wait is as long as the notice stays on screen, 300 seconds, matching the
  // "/TIME:300" given to msg.exe.
  EXPECT_EQ(system.sleeps, std::vector<uint64_t>{300});
  // The session query runs before the notice and again after the wait, because five minutes are
  // long enough for somebody to return. It runs although the request is not away-only: a restart
  // makes the away test in any case.
  EXPECT_EQ(system.tools_run(), (std::vector<std::string>{"query.exe", "msg.exe", "query.exe", "shutdown.exe"}));
  EXPECT_EQ(system.calls[1].args[1], "/TIME:300");
  EXPECT_EQ(system.written, std::vector<std::string>{marker()});
  // The marker stays until the answer is in the journal.
  EXPECT_EQ(system.files[marker()], std::to_string(system.clock) + "\n" + *system.boot_identity);
  forget_restart_marker(system, "itfix_0123456789abcdef01234567");
  EXPECT_FALSE(system.files.count(marker()));
}

TEST_F(RestartTest, ARestartThatCannotBeRecordedIsNotOrdered) {
  system.writes_fail = true;
  Outcome o = run_action(system, request("restart"), false);
  EXPECT_EQ(o.status, RequestStatus::failed);
  EXPECT_EQ(o.code, "restart_failed");
  EXPECT_NE(o.detail.find("could not be recorded"), std::string::npos) << o.detail;
  // shutdown.exe is missing from the list because the marker is written before the restart is
  // ordered. In the other order, a restart that ended the helper before the write would leave no
  // trace, and the request sent again would restart the computer a second time.
  EXPECT_EQ(system.tools_run(), (std::vector<std::string>{"query.exe", "msg.exe", "query.exe"}));
  EXPECT_FALSE(system.files.count(marker()));
  // A marker whose write failed after it was in place does not stay to answer "restarted" later.
  system.writes_fail = false;
  system.writes_land_then_fail = true;
  system.calls.clear();
  EXPECT_EQ(run_action(system, request("restart"), false).code, "restart_failed");
  EXPECT_FALSE(system.files.count(marker()));
}

// The boot identity decides across a restart, whichever way the wall clock was moved.
TEST_F(RestartTest, TheBootIdentityTellsARestartWhateverTheClockSays) {
  ASSERT_EQ(run_action(system, request("restart"), false).code, "restart_scheduled");
  const uint64_t ordered = system.clock;
  struct Case {
    const char* name;
    std::string boot_id;
    int64_t clock_moved;  // the wall clock after the restart, against the time of the order
    const char* answer;
  };
  // In the first case the new boot lies 3660 seconds before the order by the clock (3600 back and
  // 60 of uptime), so times alone would deny the restart. In the last case the apparent boot lies
  // 86340 seconds after the order although the computer never restarted. The boot identity gives
  // the right answer in both.
  for (const Case& c : {Case{"restarted, clock set back an hour", "9d1e0c2b-0000-4000-8000-000000000001", -3600,
                             "restarted"},
                        Case{"restarted, clock a day ahead", "9d1e0c2b-0000-4000-8000-000000000002", 86400, "restarted"},
                        Case{"same boot, clock a day ahead", *system.boot_identity, 86400, "restart_scheduled"}}) {
    SCOPED_TRACE(c.name);
    // A copy, so that every case starts from the same ordered restart, marker included.
    ScriptedSystem after = system;
    after.boot_identity = c.boot_id;
    // The sum is made in signed numbers because the clock may move backwards.
    after.clock = static_cast<uint64_t>(static_cast<int64_t>(ordered) + c.clock_moved);
    after.boot = after.clock - 60;  // a minute of uptime
    after.calls.clear();
    EXPECT_EQ(run_action(after, request("restart"), false).code, c.answer);
    // The marker stays either way: only a stored answer lets it go (forget_restart_marker).
    EXPECT_EQ(after.files.count(marker()), 1u);
  }
}

TEST_F(RestartTest, SomebodyComingBackDuringTheNoticePutsItOff) {
  // The change happens inside the wait, so the first query finds nobody and the second finds an
  // active session.
  system.on_sleep = [this](uint64_t) {
    system.standing["query.exe"] = ScriptedSystem::exit_with(
        0, " USERNAME SESSIONNAME ID STATE IDLE TIME LOGON\r\n>anna console 1 Active none 1/1/2026\r\n");
  };
  Outcome o = run_action(system, request("restart"), false);
  EXPECT_EQ(o.code, "waiting_for_away");
  // No marker may be left by a restart that was put off, or the next start of the computer would
  // be answered as this restart.
  EXPECT_TRUE(system.written.empty());
  EXPECT_EQ(system.tools_run(), (std::vector<std::string>{"query.exe", "msg.exe", "query.exe"}));
}

TEST_F(RestartTest, MarkerAcrossARebootAnswersRestarted) {
  system.local = {600, 1};  // business hours do not matter once the restart happened
  // A marker of one line, without a boot identity, is judged by time: ordered five seconds before
  // the last start means that the restart happened. Blanks around the number are accepted.
  system.files[marker()] = " " + std::to_string(*system.boot - 5) + "\n";
  EXPECT_EQ(run_action(system, request("restart"), false).code, "restarted");
  // The marker is looked at before business hours and sessions, so a finished restart is answered
  // at 10:00 on a working day without running a tool.
  EXPECT_TRUE(system.calls.empty());
  EXPECT_TRUE(system.files.count(marker()));  // until the answer is stored
  forget_restart_marker(system, "itfix_0123456789abcdef01234567");
  EXPECT_FALSE(system.files.count(marker()));
  // A marker from after the last start, or one that is no number, orders the restart again.
  for (std::string text : {std::to_string(*system.boot + 5), std::string("soon")}) {
    system.files[marker()] = text;
    system.calls.clear();
    // The request is treated as a new restart, which business hours then hold back.
    EXPECT_EQ(run_action(system, request("restart"), false).code, "waiting_for_after_hours");
  }
  // A whole cycle: ordered, the helper stops before it settles, the computer restarts.
  system.local = {1260, 1};
  system.files.erase(marker());
  system.standing["shutdown.exe"] = ScriptedSystem::timed_out();
  EXPECT_EQ(run_action(system, request("restart"), false).code, "restart_failed");
  system.files[marker()] = std::to_string(system.clock);
  // The order comes first, the boot 100 seconds later and the request another 100 seconds after
  // that, so the marker is older than the last start.
  system.boot = system.clock + 100;
  system.clock += 200;
  EXPECT_EQ(run_action(system, request("restart"), false).code, "restarted");
}

// Sets up an evening with nobody signed in and a manage-bde.exe that succeeds. The volume's state
// comes entirely from the status lines a test queues, so running manage-bde.exe changes nothing by
// itself.
class BitLockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system.local = {1260, 1};
    system.standing["query.exe"] = ScriptedSystem::exit_with(1, "", "No User exists for *");
    system.standing["manage-bde.exe"] = ScriptedSystem::exit_with(0);
  }
  // Queues one line per status read. A test must give as many lines as the action reads, in order:
  // a line left over would be read by the next request.
  void status_answers(std::vector<std::string> lines) {
    for (auto& line : lines) system.answers["powershell.exe"].push_back(ScriptedSystem::exit_with(0, line));
  }
  // The arguments of the manage-bde.exe runs in order, leaving out the status reads and session
  // queries between them.
  std::vector<std::vector<std::string>> bde_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : system.calls) {
      if (c.program.ends_with("manage-bde.exe")) out.push_back(c.args);
    }
    return out;
  }
  ScriptedSystem system;
};

TEST_F(BitLockerTest, EscrowThenEncryptAcrossRequests) {
  // First request: no recovery password yet; one is added and handed out, at any time of day.
  system.local = {600, 1};
  // Two reads: the first shows no recovery password, the second, after one was added, supplies the
  // key that is handed out.
  status_answers({bitlocker_line("FullyDecrypted", "Off", "", true, false),
                  bitlocker_line("FullyDecrypted", "Off", recovery, true, false)});
  Outcome first = run_action(system, request("encryption_on"), false);
  EXPECT_EQ(first.status, RequestStatus::waiting);
  EXPECT_EQ(first.code, "escrow_needed");
  ASSERT_TRUE(first.recovery_key);
  EXPECT_EQ(first.recovery_key->key, recovery);
  // Nothing but the recovery password is added. Encryption must not begin before the key has been
  // escrowed.
  EXPECT_EQ(bde_calls(), (std::vector<std::vector<std::string>>{{"-protectors", "-add", "C:", "-RecoveryPassword"}}));
  // The last argument decides whether the key leaves with the response: true keeps it out and
  // false includes it.
  EXPECT_EQ(outcome_to_response(first, "r", true).find("recovery_key"), nullptr);
  EXPECT_NE(outcome_to_response(first, "r", false).find("recovery_key"), nullptr);

  // Sent again, escrowed, during business hours: the away test holds it.
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, false)});
  EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "waiting_for_after_hours");

  // After hours: TPM protector, then encryption; the marker is written.
  system.local = {1260, 1};
  system.calls.clear();
  // The first line has no TPM protector, so one is added before "-on". The second is read after
  // "-on" and still shows a decrypted volume, which is reported as starting after the next
  // restart.
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, false),
                  bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  Outcome started = run_action(system, request("encryption_on"), true);
  EXPECT_EQ(started.code, "starts_after_restart");
  EXPECT_EQ(started.status, RequestStatus::running);
  EXPECT_EQ(bde_calls(), (std::vector<std::vector<std::string>>{{"-protectors", "-add", "C:", "-TPM"},
                                                                {"-on", "C:", "-UsedSpaceOnly"}}));
  std::string marker = system.state_file_path("bitlocker-started");
  EXPECT_EQ(system.files[marker], std::to_string(system.clock));

  // While the marker stands and nothing encrypts yet: only the status is read.
  system.calls.clear();
  // The marker says encryption was already turned on, so "-on" is not given again and a single
  // status line suffices.
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "starts_after_restart");
  EXPECT_EQ(system.tools_run(), std::vector<std::string>{"powershell.exe"});

  status_answers({bitlocker_line("EncryptionInProgress", "Off", recovery, true, true)});
  EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "encrypting");

  status_answers({bitlocker_line("FullyEncrypted", "On", recovery, true, true)});
  // With the marker in place a finished encryption answers "encryption_on" and clears it. Without
  // a marker the same state answers "already_on".
  EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "encryption_on");
  EXPECT_FALSE(system.files.count(marker));
}

// Encryption goes on only under the key handed out for escrow: a key that replaced it since, or
// one made for an "escrowed" request that never got an answer, is handed out first.
TEST_F(BitLockerTest, EncryptionOnlyUnderTheKeyHandedOut) {
  // Differs from `recovery` but has the same accepted form, so it stands for a protector that was
  // replaced.
  const std::string other = "222222-333333-444444-555555-666666-777777-888888-999999";
  struct Case {
    const char* name;
    const char* handed_to;           // the request an unescrowed answer handed `recovery` to before
    std::vector<std::string> lines;  // the status lines the escrowed request reads
    std::string key_answered;        // the key of the escrow_needed answer
  } cases[] = {
      {"the protector was replaced after the key was handed out", "itfix_0123456789abcdef01234567",
       {bitlocker_line("FullyDecrypted", "Off", other, true, true)}, other},
      // The other request's helper may have been ended before its answer was delivered.
      {"the key was handed out to another request", "itfix_ffffffffffffffffffffffff",
       {bitlocker_line("FullyDecrypted", "Off", recovery, true, true)}, recovery},
      {"no protector, escrowed first", nullptr,
       {bitlocker_line("FullyDecrypted", "Off", "", true, false), bitlocker_line("FullyDecrypted", "Off", other, true, false)},
       other},
      {"a protector the helper never handed out", nullptr, {bitlocker_line("FullyDecrypted", "Off", recovery, true, true)},
       recovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because the fixture runs it once per test. It does not empty files or queued
    // answers, hence the two clears that follow.
    SetUp();
    system.files.clear();
    system.answers.clear();
    if (c.handed_to != nullptr) {
      status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, false)});
      ActionRequest first = request("encryption_on");
      first.request_id = c.handed_to;
      ASSERT_EQ(run_action(system, first, false).code, "escrow_needed");
    }
    system.calls.clear();
    status_answers(c.lines);
    Outcome o = run_action(system, request("encryption_on"), true);
    // The escrow record must match in both parts, request id and key digest. The first case has
    // the right id with another key's digest, the second the right digest under another id, and
    // the last two have no record. The "escrowed" flag of the request does not suffice in any of
    // them.
    EXPECT_EQ(o.code, "escrow_needed");
    ASSERT_TRUE(o.recovery_key);
    EXPECT_EQ(o.recovery_key->key, c.key_answered);
    for (const auto& args : bde_calls()) EXPECT_NE(args.front(), "-on");
    // The state files hold the digest, never the key text itself.
    for (const auto& [path, text] : system.files) EXPECT_EQ(text.find(c.key_answered), std::string::npos) << path;
    // Escrowed now under that key: encryption goes on.
    system.calls.clear();
    // The answer above recorded this key for this request, so the same request now passes. The
    // second line is read after "-on".
    status_answers({bitlocker_line("FullyDecrypted", "Off", c.key_answered, true, true),
                    bitlocker_line("EncryptionInProgress", "Off", c.key_answered, true, true)});
    EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "encrypting");
    // No "-TPM" run appears because the status already shows a TPM protector.
    EXPECT_EQ(bde_calls(), (std::vector<std::vector<std::string>>{{"-on", "C:", "-UsedSpaceOnly"}}));
  }
  // A digest that cannot be recorded hands nothing out.
  SetUp();
  system.files.clear();
  system.answers.clear();
  system.writes_fail = true;
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, false)});
  Outcome o = run_action(system, request("encryption_on"), false);
  EXPECT_EQ(o.code, "encryption_failed");
  // The record is a condition for handing the key out: a key given out without one could not be
  // recognised when the escrowed request arrives.
  EXPECT_FALSE(o.recovery_key);
  // Nor does one whose write failed after it was in place (the folder flush failed): an "escrowed"
  // request that follows (one about an earlier key, say) is not taken as escrowed under this key.
  SetUp();
  system.files.clear();
  system.answers.clear();
  system.writes_fail = false;
  system.writes_land_then_fail = true;
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  EXPECT_EQ(run_action(system, request("encryption_on"), false).code, "encryption_failed");
  system.writes_land_then_fail = false;
  system.calls.clear();
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  Outcome escrowed = run_action(system, request("encryption_on"), true);
  EXPECT_EQ(escrowed.code, "escrow_needed");
  for (const auto& args : bde_calls()) EXPECT_NE(args.front(), "-on");
}

// Encryption turned on that never begins is reported failed after a week, and a later request
// starts over.
TEST_F(BitLockerTest, EncryptionThatNeverBeginsFailsAfterAWeek) {
  const std::string marker = system.state_file_path("bitlocker-started");
  // Writes the record directly, as if this request had already been given the key, so the escrowed
  // request goes straight on to encryption.
  system.files[system.state_file_path("bitlocker-escrow")] = escrow_record(request("encryption_on").request_id, recovery);
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true),
                  bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  ASSERT_EQ(run_action(system, request("encryption_on"), true).code, "starts_after_restart");
  const uint64_t started = system.clock;
  // 604800 seconds are 7 * 24 * 3600, one week. The limit itself still waits and the next second
  // fails.
  for (uint64_t later : {uint64_t{3600}, uint64_t{604800}}) {
    system.clock = started + later;
    status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
    EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "starts_after_restart") << later;
  }
  system.clock = started + 604801;
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  Outcome o = run_action(system, request("encryption_on"), true);
  EXPECT_EQ(o.status, RequestStatus::failed);
  EXPECT_EQ(o.code, "encryption_not_started");
  // With the marker gone, a later request is free to turn encryption on again instead of failing
  // at once on the old time.
  EXPECT_FALSE(system.files.count(marker));
  // A marker of an older helper ("1") counts from the first time it is seen.
  system.files[marker] = "1";
  status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
  EXPECT_EQ(run_action(system, request("encryption_on"), true).code, "starts_after_restart");
  // The old mark is replaced by the current time, so the week runs from this look. Taken as a
  // time, "1" would lie more than a week back and fail the request immediately.
  EXPECT_EQ(system.files[marker], std::to_string(system.clock));
}

// A mark of encryption turned on that can be neither read nor written again (a failing disk) is
// not taken for none, nor for one just written: the request fails naming it, rather than waiting
// for a restart for ever (the week was counted again from each look).
TEST_F(BitLockerTest, AMarkThatCannotBeReadFailsTheRequestRatherThanWaitingForEver) {
  const std::string marker = system.state_file_path("bitlocker-started");
  // Makes this one file impossible to read or write, while the escrow record beside it stays
  // readable.
  system.unreachable.insert(marker);
  system.files[system.state_file_path("bitlocker-escrow")] = escrow_record(request("encryption_on").request_id, recovery);
  // The answer must be the same at first sight and more than a week later, since without a
  // readable mark there is no time to count from.
  for (uint64_t later : {uint64_t{0}, uint64_t{604801}}) {
    system.clock += later;
    system.calls.clear();
    status_answers({bitlocker_line("FullyDecrypted", "Off", recovery, true, true)});
    Outcome o = run_action(system, request("encryption_on"), true);
    EXPECT_EQ(o.status, RequestStatus::failed) << later;
    EXPECT_EQ(o.code, "encryption_status_failed") << later;
    EXPECT_NE(o.detail.find("could not be read"), std::string::npos) << o.detail;
    // Encryption is not turned on a second time.
    EXPECT_EQ(system.tools_run(), std::vector<std::string>{"powershell.exe"}) << later;
  }
}

TEST_F(BitLockerTest, RefusalsAndFailures) {
  // An encrypted and protected volume ends the request at once, even without a recovery password:
  // nothing is added and no key is asked for.
  status_answers({bitlocker_line("FullyEncrypted", "On", "", true, true)});
  EXPECT_EQ(run_action(system, request("encryption_on"), false).code, "already_on");
  // Without a TPM the request is refused on the first status read.
  status_answers({bitlocker_line("FullyDecrypted", "Off", "", false, false)});
  EXPECT_EQ(run_action(system, request("encryption_on"), false).code, "bitlocker_needs_tpm");
  status_answers({"garbage"});
  EXPECT_EQ(run_action(system, request("encryption_on"), false).code, "encryption_status_failed");
  // The recovery password is still missing when the status is read again after adding one. With no
  // key to hand out for escrow, the request fails instead of going on.
  status_answers({bitlocker_line("FullyDecrypted", "Off", "", true, false),
                  bitlocker_line("FullyDecrypted", "Off", "", true, false)});
  EXPECT_EQ(run_action(system, request("encryption_on"), false).code, "encryption_failed");

  // This system has no manage-bde.exe prepared. The action notices that before starting any
  // program, the status script included.
  ScriptedSystem bare;
  Outcome none = run_action(bare, request("encryption_on"), false);
  EXPECT_EQ(none.code, "bitlocker_unavailable");
  EXPECT_EQ(none.detail, "This edition of Windows has no BitLocker.");
  EXPECT_TRUE(bare.calls.empty());
}

}  // namespace
}  // namespace quelby::it_helper

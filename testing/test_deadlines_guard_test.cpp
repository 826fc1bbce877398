// A test waits for what the code under test does on its own time through testing::eventually (its
// condition asked up to the suite's long bound, longer under the sanitizers), or hands a call that
// takes a deadline testing::eventually_deadline(). A deadline a test works out from the clock
// itself is either shorter than that, and fails on a loaded machine while the code is right, or as
// long, and a copy of eventually that forgets the sanitizers' scaling; a pause of a fixed length
// that waits for something to happen waits too little on a loaded machine and too long on every
// other. This test reads every test source and fails on a deadline or a pause of a test's own,
// unless it is listed below with why the machine's pace decides nothing there: a wait for what
// must NOT come (a slow machine makes it pass), a bound the test checks runs out, a span of time
// that is itself the behaviour under test, or a read of a stream bounded by its caller's limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/own_waits.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::polls_of_fixed_time;
using quelby::testing::script_pauses;
using quelby::testing::waits_of_their_own;

// The word brings its own opening bracket, as the rows that splice it in go straight on with the
// span: "std::this_thread::" + pause_for + "16s);" reads as one whole call. The function is called
// while the program's globals are being set up, before main, so it must not lean on a global of
// another source file that may not be ready yet. The reference stays good to the program's end
// either way: it names a string the function keeps, or it holds a returned one alive as long as
// itself. The tests read it only once they run, when it is bound.
const std::string& pause_for = quelby::testing::pause_for_word();

// Holds the reading to known samples before its word on the tree is believed. The function checked
// here, waits_of_their_own, is the one NoTestWaitsByADeadlineOrAPauseOfItsOwn runs over the test
// sources, and a form it overlooked there would never be held against the list of allowed places.
// When the reading learns a new form, a row that must be found belongs here, and next to it the
// nearest harmless line that must not be. A reading that finds too much is caught by the last row,
// which expects nothing.
TEST(TestDeadlines, TheReadingFindsADeadlineOrAPauseOfATestsOwn) {
  // One sample source and what the reading must report of it. It has no name of its own, unlike
  // the samples of the other two readings, so its first line stands for it in a failure.
  struct Row {
    // The sample as the reading takes a file: one string for each source line, without line
    // breaks. A line's place in the vector gives its number, the first being 1, so a line put in
    // front moves every number expected after it. There must be at least one line, since the loop
    // below takes the first as the row's label.
    std::vector<std::string> lines;
    // The numbers of the lines to be reported, counted from 1 and in the order the reading gives
    // them, for the whole vector is compared. The row that opens with a line "x" shows the count:
    // its deadline stands on the second line, so {2} is expected, not {1}. An empty vector says
    // that no line of the sample may be reported.
    std::vector<std::size_t> found;
  };
  // The table is built as the test runs, because some rows join the pausing word in. Several pairs
  // of lines mark where the reading draws its edge. now()+60s without blanks is found inside a for
  // header, yet the same sum on the system clock is not. pump_for, drain and settle are found
  // where the call itself writes the span, but not drain(fd), nor a settle that hands its
  // parameter on. clock.sleep_for(10min) asks an object, not the thread, and do_sleep_for is a
  // longer word, so both are passed over. A steady_clock deadline within quotes or after // is no
  // code either.
  const std::vector<Row> rows = {
      // Deadlines worked out from the steady clock, directly or through an alias.
      {{"  const auto until = std::chrono::steady_clock::now() + quelby::testing::eventually_limit;"}, {1}},
      {{"x", "  auto deadline = Clock::now() + limit;"}, {2}},
      {{"  for (auto end = std::chrono::steady_clock::now()+60s;; ) {"}, {1}},
      // Pauses of a fixed length, of the thread or through the tests' pausing helpers.
      {{"  std::this_thread::" + pause_for + "16s);"}, {1}},
      {{"  ::usleep(1000);", "  ::sleep(1);", "  nanosleep(&span, nullptr);"}, {1, 2, 3}},
      {{"  pump_for(std::chrono::milliseconds(2100));", "  watch.drain(1500ms);", "  settle(std::chrono::milliseconds(700));"},
       {1, 2, 3}},
      // None: the suite's wait, a deadline handed through it, a stamp of the wall clock, a helper's
      // span handed on by name, code in a text or a comment.
      {{"  ASSERT_TRUE(quelby::testing::eventually([&] { return done(); }));",
        "  auto read = child->read_stdout_to_end(4096, quelby::testing::eventually_deadline());",
        "  const auto stamp = std::chrono::system_clock::now() + past_the_settling;",
        "  void settle(std::chrono::milliseconds span) { pause(span); }", "  drain(fd);",
        "  EXPECT_TRUE(clock.sleep_for(10min));", "  bool do_sleep_for(Duration d, std::stop_token) override {",
        "  {\"  auto until = std::chrono::steady_clock::now() + 60s;\"},",
        "  // never " + pause_for + "1s) here, nor steady_clock::now() + 1s"},
       {}},
  };
  // Each row is read by itself, so line numbers begin again at 1 and no line of one sample can
  // colour how another is read. The check in the loop is an EXPECT, not an ASSERT, so a row that
  // fails does not keep the later ones from being tried, and one run shows every form the reading
  // has lost.
  for (const auto& row : rows) {
    // Without this a failure would show two lists of numbers and not say which row they came from.
    // The trace lasts for this turn of the loop only, so it is never printed with another row's
    // failure. front() on an empty vector is undefined, which is why a row without lines may not
    // be added.
    SCOPED_TRACE(row.lines.front());
    // The comparison is of whole vectors: a line missed, a line too many, a line reported twice or
    // the right lines in another order all fail. For the row of usleep, sleep and nanosleep the
    // reading must return exactly {1, 2, 3}, so one that stopped at its first find, with {1},
    // would not pass.
    EXPECT_EQ(waits_of_their_own(row.lines), row.found);
  }
}

// The deadlines and pauses of tests that may stay, each with why the machine's pace cannot turn it
// into a failure. A place is a file and a text of the line.
const quelby::testing::AllowedPlaces allowed = {
    {{"testing/eventually.hpp", "steady_clock::now() + sanitizer_scaled(limit)"},
     "the suite's deadline itself"},
    {{"testing/eventually.hpp", "sleep_for(pause)"},
     "the suite's pause between looks"},
    {{"testing/test_child/test_child_main.cpp", "::usleep(static_cast<useconds_t>(to_int(args[++i])) * 1000)"},
     "the child program's pause command: a pause is what a test asks of it"},
    {{"testing/voice_bundle_stand_in/stand_in_main.cpp", "for (;;) std::this_thread::sleep_for(std::chrono::seconds(60))"},
     "the stand-in runtime idles until it is ended; nothing waits on it"},
    {{"testing/cell_runtime_stand_in/stand_in_main.cpp", "sleep_for(std::chrono::milliseconds(50))"},
     "the stand-in runtime's own pace, as a real runtime's: between tries to bind a port a restarted Cell "
     "may find held for a moment, and between looks at its command file"},
    {{"testing/test_launcher/test_launcher_main.cpp", "const auto settled_by = std::chrono::steady_clock::now() + most_settling;"},
     "the launcher's stop of a tree looks again for members a SIGCONT woke until this bound, then kills them all "
     "the same: no verdict waits on it, and a slow machine only makes the kill come later"},
    {{"testing/test_launcher/leaves_a_child_main.cpp", "::nanosleep(&winding_down, nullptr)"},
     "a leftover's wind-down once its test ended, which the launcher waits out: its grace (the suite's bound) "
     "decides, not the machine's pace, and a slow machine only makes the wind-down longer to the launcher"},
    {{"testing/fake_host_daemon/fake_host_daemon_main.cpp", "sleep_for(50ms)"},
     "the fake daemon's idle pace between looks at its stop event, until it is ended"},
    {{"testing/fake_host_daemon/fake_host_daemon_main.cpp", "sleep_for(std::chrono::milliseconds(ms))"},
     "the fake daemon's delay, which the tests set to hold an answer"},
    {{"testing/room_server/loopback_room_server.cpp", "now() + viewer_limit"},
     "the loopback room server's wait for a viewer, bounded by a limit its callers hand it"},
    {{"testing/room_server/loopback_room_server.cpp", "now() + answer_limit"},
     "the loopback room server's sends until taken, bounded by a limit its callers hand it"},
    {{"testing/room_server/loopback_room_server.cpp", "sleep_for(std::chrono::milliseconds(50))"},
     "the pause between those sends"},
    {{"testing/room_server/loopback_room_server.cpp", "now() + sanitizer_scaled(limit)"},
     "the loopback room server's wait for a condition, bounded by its caller's limit scaled as eventually scales it"},
    {{"testing/room_server/loopback_room_server.cpp", "sleep_for(std::chrono::milliseconds(20))"},
     "the pause between looks of that wait"},
    {{"testing/pipe_daemon.cpp", "now() + hold_wait_limit"},
     "the fake daemon's hold, bounded by its callers' limit"},
    {{"testing/pipe_daemon.cpp", "sleep_for(std::chrono::milliseconds(1))"},
     "the fake daemon's pause after an accept that failed, and between looks of its hold above"},
    {{"testing/test_fork.hpp", "std::chrono::steady_clock::now() + timeout"},
     "a held child's wait for its end, bounded by the limit its caller hands it, as a started process's wait_for "
     "is (ended_within hands it the long bound)"},
    {{"testing/test_fork.hpp", "sleep_for(std::chrono::milliseconds(5))"},
     "the held child's pause between looks at its end within that bound"},
    {{"testing/window_manager_probe.cpp", "Clock::now() + limit"},
     "the probe's wait for a window manager, bounded by the limit its caller hands it"},
    {{"testing/window_manager_probe.cpp", "sleep_for(kPoll)"},
     "the pause between looks of the probe's wait above"},
    {{"testing/local_service/demo_cell.cpp", "now() + limit"},
     "the demo's wait for its Cell to listen, bounded by the limit its caller hands it and ended early when the Cell ends"},
    {{"testing/local_service/demo_cell.cpp", "sleep_for(std::chrono::milliseconds(50))"},
     "the pause between looks of the demo's wait above"},
    {{"testing/x_flood.hpp", "sleep_for(pause)"},
     "the flood's pace, a span its caller sets (zero for none)"},
    {{"testing/file_faults/file_faults.cpp", "now() + settle"},
     "the fault log's wait until no temporary a test's writers left remains, bounded by its caller's span (60 s at its one caller) and ended as soon as none is left"},
    {{"testing/file_faults/file_faults.cpp", "sleep_for(std::chrono::milliseconds(20))"},
     "the pause between looks within that span"},
    {{"testing/display_programs.hpp", "give_up = Clock::now() + limit"},
     "an outside daemon's end: how long it is given on SIGTERM before it is killed; either way it ends"},
    {{"testing/display_programs.hpp", "again = std::min(give_up, Clock::now()"},
     "one look within the end's bound above"},
    {{"testing/display_programs.hpp", "std::chrono::milliseconds(5)"},
     "the pause between looks of the end's wait above"},
    {{"testing/child_output.hpp", "sanitizer_scaled(limit)"},
     "the helper's read of a child's output, bounded by its caller's limit scaled as eventually scales it"},
    {{"testing/counted_waits_guard_test.cpp", "static const std::regex sleep("},
     "the counted-waits guard's own pattern"},
    {{"testing/private_display_test.cpp", "deadline = std::chrono::steady_clock::now() + limit"},
     "the test's read of the display's events, bounded by its caller's limit"},
    {{"testing/private_display_test.cpp", "sleep_for(100ms)"},
     "the pause between looks at the X server's clock until the key has been held past the repeat delay on the server's own time; the loop ends on that clock, never on the test's"},
    {{"platform/process_facts_test.cpp", "for (const auto until = std::chrono::steady_clock::now() + after;"},
     "the point at which a member leaves its group, which the test moves round after round onto the race; what "
     "happens at each point is judged, never the time"},
    {{"platform/process_facts_test.cpp", "std::chrono::steady_clock::now() + std::chrono::hours(1)"},
     "far past the test's own bound on purpose: the stop must not wait for a member its tracer keeps running"},
    {{"platform/clock_test.cpp", "pause_until(std::chrono::steady_clock::now() + 1ms)"},
     "the pause under test, whose end under a stream of signals is what is checked; the test waits for the pauses "
     "through testing::eventually"},
    {{"platform/process_test.cpp", "std::chrono::milliseconds(300)"},
     "each read must run out its deadline (the child never ends its output); the greeting is gathered over as many such reads as it takes, within the long bound"},
    {{"platform/process_test.cpp", "const auto budget_ends = std::chrono::steady_clock::now() + budget;"},
     "the storm test's budget of its own, half its time limit: each wait within it still goes through "
     "eventually, and running out fails the test saying how far it came instead of its runner ending it"},
    {{"platform/process_test.cpp", "now() + 10min"},
     "far past the test's own bound on purpose: only the output's end may end this read"},
    {{"platform/process_test.cpp", "sleep_for(1ms)"},
     "the pause between looks at a process state the test itself brings about (a stop, a zombie); the loop ends on that state"},
    {{"platform/process_test.cpp", "sleep_for(50ms)"},
     "the pace of signals sent while the keeper is held stopped; their count, not the time, decides"},
    {{"platform/socket_send_test.cpp", "poll_step_ms(Clock::now() + row.ahead)"},
     "no wait: what one poll would be given for a deadline that far ahead"},
    {{"platform/socket_send_test.cpp", "a_year_away = Clock::now() + std::chrono::hours(24 * 365)"},
     "far past the test's own bound on purpose: only the late peer may end the wait"},
    {{"platform/service_manager_test.cpp", "sleep_for(pause)"},
     "the span between a stop and the next start that the table's rows ask for"},
    {{"platform/bounded_log_test.cpp", "std::chrono::milliseconds(20)"},
     "the pace of a writer that never stops, until the test ends it"},
    {{"panestream-helper/x11_capture_test.cpp", "+ kReadyLimit"},
     "the test client's start, bounded by kReadyLimit (the long bound)"},
    {{"panestream-helper/x11_capture_test.cpp", "sleep_for(50ms)"},
     "the pause between looks of the waits for a window above"},
    {{"panestream-helper/x11_capture_test.cpp", "deadline = std::chrono::steady_clock::now() + limit"},
     "the file's bounded reads of the helper's output, their limit their caller's (the long bound by default)"},
    {{"panestream-helper/x11_capture_test.cpp", "now() + duration"},
     "drain: reads on for its whole span, keeping what comes; what it asserts after is what must not come or a count that only grows"},
    {{"panestream-helper/x11_capture_test.cpp", "now() + 60s;"},
     "the look for a window under a point, at the long bound, asking the server each round"},
    {{"panestream-helper/x11_capture_test.cpp", "watch.drain(1500ms)"},
     "what must not come: a second error after the one awaited"},
    {{"panestream-helper/x11_capture_test.cpp", "watch.drain(300ms)"},
     "keeps the units that came before a command, so that the count after it is of the command's own; a late unit only moves the count it is compared from"},
    {{"panestream-helper/x11_capture_test.cpp", "watch.drain(1s)"},
     "what must not come: a second error after the one awaited, or a pointer message while the pointer stays still"},
    {{"panestream-helper/x11_capture_test.cpp", "watch.drain(500ms)"},
     "what must not come: a unit after the capture ended"},
    {{"panestream-helper/x11_capture_test.cpp", "watch.drain(2500ms)"},
     "what must not come: a screen state while nothing changed"},
    {{"panestream-helper/output_reader_for_tests.hpp", "+ timeout"},
     "the reader's next message, bounded by its caller's limit (the long bound by default)"},
    {{"panestream-helper/output_reader_for_tests.hpp", "+ quiet"},
     "that nothing comes within the span: what must not come"},
    {{"panestream-helper/output_test.cpp", "sleep_for(std::chrono::milliseconds(1))"},
     "a writer's pace that makes reads meet partial messages; the reads assert the same whatever the pace"},
    {{"panestream-helper/desktop_logic_test.cpp", "std::chrono::milliseconds(20)"},
     "a capture whose frame never comes must end at its deadline (what the test checks runs out)"},
    {{"panestream-helper/x11_input_test.cpp", "sleep_for(1500ms)"},
     "lets the person's idle time grow: the time passing is what the test measures"},
    {{"panestream-helper/x11_input_test.cpp", "sleep_for(20ms)"},
     "the pause between looks of a loop bounded at the long bound from the move"},
    {{"panestream-helper/grant_test.cpp", "sleep_for(std::chrono::milliseconds(50))"},
     "what must not come: the press that the person's return cancelled invokes nothing afterwards"},
    {{"publisher/x11_window_fitter_test.cpp", "until = std::chrono::steady_clock::now() + limit"},
     "the file's bounded read of a child's line, its limit its caller's"},
    {{"publisher/room_browser_test.cpp", "until = std::chrono::steady_clock::now() + limit"},
     "the file's bounded read of the browser's report lines, its limit its caller's"},
    {{"publisher/x11_test_client_for_tests.hpp", "until = std::chrono::steady_clock::now() + limit"},
     "the client's bounded read of its next line, its limit its caller's"},
    {{"publisher/room_codecs_test.cpp", "+ units_read_limit"},
     "rounds of sending until the room reads the units back, bounded by units_read_limit (120 s)"},
    {{"publisher/room_codecs_test.cpp", "sleep_for(10ms)"},
     "the pace of units sent within those rounds"},
    {{"publisher/room_client_test.cpp", "sleep_for(100ms)"},
     "the pace of samples sent while the wait around it looks"},
    {{"publisher/room_client_test.cpp", "sleep_for(1s)"},
     "lets the pacer send on the units sent while the connection came up (slower than its rate), so the burst meets an empty queue; a queue not yet empty only makes it shed more of the burst, which the count asserted allows"},
    {{"publisher/room_client_test.cpp", "sleep_for(3s)"},
     "what the pacer keeps goes out within its latency limit; later arrivals only add to the count asserted"},
    {{"publisher/direct_program_test.cpp", "await sleep("},
     "a browser page's script, in a text over several lines"},
    {{"publisher/x11_clipboard_test.cpp", "sleep_for(300ms)"},
     "what must not come: no further change of the clipboard"},
    {{"publisher/x11_clipboard_test.cpp", "+ quelby::testing::eventually_limit"},
     "a dial to the test's display handed the long bound"},
    {{"publisher/x11_clipboard_test.cpp", "std::chrono::milliseconds(300)"},
     "a silent or refusing server: the dial must end at its deadline"},
    {{"publisher/screen_e2ee_test.cpp", "std::chrono::microseconds(round % 200)"},
     "a spin of a few microseconds that spreads two threads' meeting over the rounds"},
    {{"publisher/x11_source_test.cpp", "sleep_for(700ms)"},
     "what must not come: no frame while paused, once the capture stands parked"},
    {{"publisher/x11_source_test.cpp", "sleep_for(300ms)"},
     "what must not come: a second message of a pointer that did not move"},
    {{"publisher/direct_hub_test.cpp", "sleep_for(30ms)"},
     "the pace of a cast, as a viewer sends it"},
    {{"publisher/direct_hub_test.cpp", "sleep_for(300ms)"},
     "time for the close to reach the full queue; the outcome asserted holds however long it takes"},
    {{"publisher/run_publisher_test.cpp", "+ quelby::testing::eventually_limit"},
     "connects to the program's pipe until it serves, at the long bound"},
    {{"publisher/run_publisher_test.cpp", "std::chrono::milliseconds(20)"},
     "the pause between tries to connect above"},
    {{"consent-prompt/consent_program_test.cpp", "minute_from_ = std::chrono::steady_clock::now()"},
     "no wait: the moment from which a prompt of the test may have answered by itself, which tells a failure found "
     "before it (none of the minute's) from one after"},
    {{"consent-prompt/consent_program_test.cpp", "second_end = Clock::now() + std::chrono::seconds(1)"},
     "a second in which the two prompts must not lift each other: what must not come, asked again until quiet within the long bound"},
    {{"consent-prompt/consent_program_test.cpp", "settle(std::chrono::milliseconds(1200))"},
     "well past the prompt's arming delay, which the prompt counts on its own clock from its first picture: time passing is the behaviour under test"},
    {{"consent-prompt/consent_program_test.cpp", "void settle(std::chrono::milliseconds span)"},
     "the file's settling pause, of the span its caller hands it"},
    {{"consent-prompt/server_answer_waits_for_tests.hpp", "sleep_for(std::chrono::milliseconds(20));"},
     "the pace of a consent test's own questions to the server, between which it measures each answer's wait: "
     "a pace, not a wait for anything, and a slower one only measures less often"},
    {{"consent-prompt/consent_program_test.cpp", "sleep_for(quiet_look)"},
     "the pause between reads of the second in which nothing must come (the restacking of two prompts)"},
    {{"consent-prompt/consent_program_test.cpp", "sleep_for(raise_pace)"},
     "the pace of another program that raises its window again and again, as a hostile client would"},
    {{"consent-prompt/consent_program_test.cpp", "sleep_for(pause)"},
     "the pace of a helper that presses keys as a person would"},
    {{"consent-prompt/consent_program_test.cpp", "sleep_for(delay)"},
     "a delay a table's row sets before an event, as a person's"},
    {{"consent-prompt/consent_program_test.cpp", "sleep_for(std::chrono::milliseconds(hold_ms))"},
     "how long a swapper holds the window, a span the test sets"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(10))"},
     "the moment between two looks at the dialog's place, which must be the same in both to call it still: time passing is the behaviour"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(200))"},
     "what must not come: nothing runs while the owner has not answered"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(500))"},
     "what must not come: a program's click answers nothing"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(300))"},
     "lets the shell's loop take in the press, or the face settle before a screenshot; what follows holds either way"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(1100))"},
     "a person's pace: well after the owner's click, which the shell measures on its own clock"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(1500))"},
     "a person's pace reading a list, or longer than the arming delay while the input is held: what must not come is an arming"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(2000))"},
     "what must not come: an arming while another program paints over the question"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(2100))"},
     "past the shell's calm after a refusal, which it counts on its own clock: time passing is the behaviour"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "test_support::pump_for(std::chrono::milliseconds(3000))"},
     "well past the arming delay while the question is held or hidden: what must not come is an arming"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "sleep_for(std::chrono::milliseconds(3000))"},
     "well past the arming delay while the question is held: nothing must come meanwhile"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "sleep_for(std::chrono::milliseconds(10))"},
     "the pace of a helper thread's looks at the held question"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "until = std::chrono::steady_clock::now() + limit"},
     "the next report of drawing, read from the X connection within its caller's limit"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "sleep_for(std::chrono::milliseconds(30))"},
     "lets the clock advance: the time passing is what the test measures"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "sleep_for(std::chrono::milliseconds(100))"},
     "what must not come: no further button event"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "holder_clock() -"},
     "holds a grab, or leaves drawing unhandled, for a span of the X server's own clock: the span is the behaviour under test"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "sleep_for(std::chrono::milliseconds(20))"},
     "the pace of catch-ups over a span of the X server's clock"},
    {{"it-helper/helper_for_tests.hpp", "void sleep(std::chrono::nanoseconds d) const override"},
     "a manual clock's sleep: nothing waits"},
    {{"it-helper/state_test.cpp", "std::chrono::milliseconds(350)"},
     "time for the second taker to reach the lock; it must wait for the release however soon or late that is"},
    {{"it-helper/program_test.cpp", "std::chrono::seconds(1)"},
     "lets the second run come to the held lock before it is let go; a run that comes to the lock later finds it free, and the outcome asserted is the same"},
    {{"host/shell/opener_test.cpp", "std::chrono::milliseconds(50)"},
     "what must not come: no browser started for a refused address"},
    {{"host/shell/desktop_app_test.cpp", "pump_for(std::chrono::milliseconds(1000))"},
     "what must not come: no second window after the second start"},
    {{"host/shell/gtk_shell_test.cpp", "pump_for(std::chrono::milliseconds(100))"},
     "lets the shown window settle before a look whose outcome holds either way"},
    {{"host/shell/end_to_end/interface_long_actions_test.cpp", "pump_for(300ms)"},
     "lets the area draw before its screenshot; the checks after the loop hold however far it got (a violation that comes later is what must not come)"},
    {{"host/packs/voice_supervisor_test.cpp", "sleep_for(50ms)"},
     "a slow peer's pace, one byte at a time: the slowness is what the test brings about"},
    {{"host/cell/cell_supervisor_loop_test.cpp", "sleep_for(5ms)"},
     "real time for the stand-in, which starts and answers in real time while the supervisor counts virtual time: at least 5 ms a tick, so 1.5 s or more across a 60 s gate of 200 ms ticks; a machine slower than that to start the stand-in would fail a gate (not seen beside a full load)"},
    {{"host/cell/hosted_backup_test.cpp", "std::chrono::milliseconds(300)"},
     "how long each fake upload runs, so that uploads overlap: the span is what the test brings about"},
    {{"host/cell/supervisor_refresh_test.cpp", "sleep_for(10ms)"},
     "the pace of a fake supervisor's accepts"},
    {{"host/cell/cell_runtime_follow_test.cpp", "sleep_for(2700ms)"},
     "lets awake seconds pass: the time passing is what the test measures"},
    {{"host/cell/cell_runtime_follow_test.cpp", "sleep_for(400ms)"},
     "lets awake seconds pass: the time passing is what the test measures"},
    {{"host/cell/cell_runtime_follow_test.cpp", "< 1100ms) std::this_thread::sleep_for(50ms)"},
     "lets a second of awake time pass: the time passing is what the test measures"},
    {{"host/cell/cell_runtime_follow_test.cpp", "< 2100ms) std::this_thread::sleep_for(100ms)"},
     "lets two awake seconds pass: the time passing is what the test measures"},
    {{"host/cell/supervisor_pipe_test.cpp", "sleep_for(200ms)"},
     "a slow peer's pace, one byte at a time: the slowness is what the test brings about"},
    {{"host/cell/supervisor_pipe_test.cpp", "sleep_for(100ms)"},
     "a slow peer's pace, one byte at a time: the slowness is what the test brings about"},
    {{"host/clients/daemon_test.cpp", "sleep_for(300ms)"},
     "frees the held daemon after a moment, within the call's five seconds; the call's outcome holds whenever it comes within them"},
    {{"host/clients/daemon_test.cpp", "sleep_for(100ms)"},
     "what must not come: no restart of the service after the refusal"},
    {{"host/clients/daemon_test.cpp", "sleep_for(200ms)"},
     "a slow peer's pace, one byte at a time: the slowness is what the test brings about"},
    {{"host/clients/connection_reuse_test.cpp", "while (drop_all_)"},
     "a spin until the server's thread takes the drop, which it does at its next turn"},
    {{"host/clients/connection_reuse_test.cpp", "+ answer_twice_later_"},
     "the fake server's delay of its second answer, a span the test sets"},
    {{"host/clients/sign_in_test.cpp", "sleep_for(1s)"},
     "lets the flood get under way; the outcome asserted holds however far it got"},
    {{"host/clients/sign_in_test.cpp", "sleep_for(400ms)"},
     "what must not come: the closed connection ends nothing of the sign-in"},
    {{"host/commands/general_commands_test.cpp", "sleep_for(50ms)"},
     "lets the waiter start; the cancel is seen whenever it starts"},
};

// A poll of descriptors handed a fixed time is a deadline of a test's own in another form: it waits
// for a reply, a byte, an end for as long as it was written, loaded machine or not.
TEST(TestDeadlines, TheReadingFindsAPollOfAFixedTime) {
  quelby::testing::expect_samples_read(
      polls_of_fixed_time,
      {
          {"a number of milliseconds", "  ASSERT_EQ(::poll(&readable, 1, 60'000), 1);", {1}},
          {"the long bound unscaled", "  ok = ::poll(&p, 1, static_cast<int>(quelby::testing::eventually_limit.count())) == 1;", {1}},
          {"no bound at all", "  if (poll(fds, 2, -1) < 0) continue;", {1}},
          {"a constant of the file", "constexpr int look_ms = 100;\n  x();\n  if (::poll(&p, 1, look_ms) <= 0) continue;", {3}},
          {"a call over lines", "  const int ready = ::poll(&p, 1,\n                         200);", {1}},
          {"epoll, and the calls that take a structure", "  epoll_wait(e, events, 8, 50);\n  ppoll(&p, 1, &span, nullptr);\n  select(n, &r, nullptr, nullptr, &tv);", {1, 2, 3}},
          // None: a look that does not wait, what is left of a deadline (whole or in slices), a
          // variable's time, a poll named in a text or a comment, a member called poll.
          {"none",
           "  while (::poll(&p, 1, 0) > 0) {}\n"
           "  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};\n"
           "  ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 25)));\n"
           "  if (::poll(fds.data(), fds.size(), wait) < 0) continue;\n"
           "  say(\"poll(&p, 1, 100)\"); // never poll(&p, 1, 100)\n"
           "  loop.poll(100);",
           {}},
      });
}

// The fixed polls of tests that may stay, each with why the machine's pace cannot turn it into a
// failure: a slice of a loop that looks at its own stop between slices (a fake's or a hostile
// program's thread), ended by the test, not by the time; a span in which nothing must come.
const quelby::testing::AllowedPlaces allowed_polls = {
    {{"platform/curl_transfer_test.cpp", "::poll(ready, 2, -1)"},
     "the held name server's wait for its next question or its stop pipe: the test ends it by that pipe"},
    {{"testing/hung_fuse.cpp", "::poll(fds, 2, -1)"},
     "the hung file system's server waiting for the kernel's next request or its stop pipe: release() ends it by "
     "that pipe"},
    {{"platform/service_manager_test.cpp", "::poll(fds, 2, -1)"},
     "the fake service host's wait for its next client or its stop pipe: the test ends it by that pipe"},
    {{"publisher/x11_files_test.cpp", "(void)::poll(&pfd, 1, 20)"},
     "the selection owner's thread between looks at its stop flag; it serves whatever comes, ended by the test"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "poll(&p, 1, 20)"},
     "pump_until: a slice between dispatches of the desktop's events, within the long bound the loop keeps"},
    {{"consent-prompt/held_input_question_test.cpp", "::poll(&ready, 1, 1)"},
     "another program's thread that holds the mouse, between looks at its stop flag; ended by the test"},
    {{"consent-prompt/consent_program_test.cpp", "poll(&p, 1, 5)"},
     "a hostile program's thread that warps the pointer at the person's first move, between looks at its stop flag"},
    {{"consent-prompt/consent_program_test.cpp", "poll(&p, 1, 20)"},
     "a hostile program's pace: it swaps the faces back whenever 20 ms pass quietly, until the test stops it"},
    {{"testing/voice_bundle_stand_in/stand_in_main.cpp", "::poll(fds, 2, -1)"},
     "the stand-in runtime's accept loop, as a real runtime's: it serves until it is ended"},
    {{"testing/tls_front.cpp", "::poll(&waiting, 1, 100)"},
     "the fake's accept loop between looks at its halt flag; a pause or stop ends it"},
    {{"testing/tls_front.cpp", "::poll(fds, 2, 100)"},
     "a relay's loop between looks at its halt flag; the relay ends with its peers"},
    {{"testing/streaming_http_server.cpp", "::poll(&p, 1, 100)"},
     "the fake's accept loop between looks at its halt flag; a pause or stop ends it"},
    {{"testing/foreign_listener.cpp", "::poll(waits, 2, -1)"},
     "the listener's wait for its next client or its control pipe, which the test closes to end it"},
    {{"testing/display_stand_in.hpp", "::poll(waits, 2, -1)"},
     "the display stand-in's wait for its next client or its stop, which its end gives"},
    {{"testing/display_stand_in.hpp", "::poll(waits, 4, -1)"},
     "a stand-in connection's wait for bytes either way, its let-go or its stop, which its end gives"},
    {{"testing/x_turn_counter.hpp", "::poll(fds, 3, 50)"},
     "the counting relay's loop between looks at its stop flag; it relays whatever comes, ended by the test"},
    {{"testing/other_account.cpp", "::poll(watched.data(), watched.size(), -1)"},
     "the other account's listener: it waits for its clients or for the parent's done pipe, which ends it"},
    {{"testing/cell_runtime_stand_in/stand_in_main.cpp", "::poll(&waiting, 1, 50)"},
     "the stand-in runtime's accept loop between looks at its command file and its exit time, as a real runtime's"},
    {{"testing/file_faults/file_faults_test.cpp", "::poll(&end_seen, 1, 200)"},
     "what must not come: the held removal does not return while it is held (a slow machine makes it pass)"},
    {{"testing/paused_fakes.hpp", "::poll(&waiting, 1, 100)"},
     "a fake's wait for a client's first bytes between looks at its halt flag, so that a pause ends it"},
    {{"testing/sorvane_controller.cpp", "::poll(&p, 1, 100)"},
     "the fake controller's accept loop between looks at its stop flag"},
    {{"host/shell/end_to_end/interface_consent_test.cpp", "::poll(&ready, 1, 100)"},
     "another program's thread that waits for the question's window, between looks at the test's done flag"},
    {{"host/shell/single_instance_test.cpp", "::poll(&p, 1, 100)"},
     "a listener's thread that takes connections and never reads them, between looks at its stop flag"},
};

// Runs the reading checked by the samples above over the test sources and holds what it finds
// against allowed_polls. A new poll of a fixed time in a test therefore fails here until it either
// waits for what is left of a deadline or gets an entry with its reason. Entries are matched by
// file and by a text of the line, so a change to the listed call, such as another descriptor count
// or another time, parts the line from its entry, and the reason has to be thought through again.
TEST(TestDeadlines, NoTestPollsForAFixedTime) {
  // QUELBY_TREE is the root of the source tree, and the files named in allowed_polls are given
  // relative to it. The reading is handed over as a function, not as a result, since it has to be
  // asked once for the lines of each file. The text is for whoever meets the failure: it names
  // both ways out, the wait within a deadline first and the entry second, and its last words lead
  // up to the places found, so keep them at the end.
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, polls_of_fixed_time, allowed_polls,
      "wait for the descriptor within what is left of testing::eventually_deadline() (quelby::testing::"
      "ready_within), or list the place with why the machine's pace decides nothing there; these poll for a "
      "fixed time");
}

TEST(TestDeadlines, NoTestWaitsByADeadlineOrAPauseOfItsOwn) {
  // The lambda asks the reading with the lines and nothing else, which is the very call the
  // samples' test makes, so what the samples show of it holds for the tree as well. Should the
  // reading ever be given a further argument here, the samples have to be read with it too, or
  // they would vouch for a reading that is no longer the one in use.
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, [](const std::vector<std::string>& lines) { return waits_of_their_own(lines); }, allowed,
      "wait for the condition through testing::eventually, hand a call that takes a deadline "
      "testing::eventually_deadline(), or list the place with why the machine's pace decides nothing there; "
      "these wait by a deadline or a pause of their own");
}

// A script a test hands a program (a shell action, a fake tool, a perl or python helper) pauses in
// the program's own time: a fixed pause there that stands for what the script waits for is the same
// fault as a test's own.
TEST(TestDeadlines, TheReadingFindsAFixedPauseInAScriptATestHandsOn) {
  // The bare word, without the bracket that pause_for carries, because it is followed by different
  // things: a blank and a number in a shell script ("/bin/" + nap + " 2"), a bracket in python
  // ("time." + nap + "(0.5)"). Joining it in also matters for this source itself. The reading
  // looks at the texts in a test's code, and a sample written out whole would be such a text;
  // split as it is, no row spells a pause here, and none needs an entry in the list below.
  const std::string nap = quelby::testing::script_pause_word();
  // A sample of a test's source that holds a script, not the script alone: the reading has to find
  // the pause through the quotes and escapes of the C++ around it.
  struct Row {
    // Printed when the row fails. The texts themselves are hard to tell apart in a failure, being
    // full of escapes, so each row says in words which form it stands for.
    std::string what;
    // Escapes here work on two levels. A single \n breaks the sample into its source lines, while
    // \\n leaves a backslash and an n in the sample, as a line end looks inside a quoted script in
    // a source. So the text "/bin/" + nap + " 2\\n\" is part of one source line, but the row of
    // the script's own line and python's holds two. Mixing the two up shifts the numbers expected
    // or takes away the very spelling the row is there to try.
    std::string text;
    // Numbers of the sample's source lines, from 1, after the text is split at its real line
    // breaks. A line end written inside a script does not count, for it does not start a new
    // source line.
    std::vector<std::size_t> found;
  };
  // The fourth row guards an easy slip. In its lines the escape \n runs straight into the next
  // word, so that to a plain search the text reads "nwhile" and "n" followed by the pause. The
  // reading must still see the loop on the first line, and let its pause be, and still see the
  // pause on the second, hence {2}. In the row that expects nothing, each loop has its head on the
  // same line as its pause. Loops that begin on an earlier line are another matter: the list below
  // has entries whose reason is just that.
  const std::vector<Row> rows = {
      {"a shell action's pause", "  definition(\"/bin/sh\", \"-c &quot;" + nap + " 0.3; echo ran &gt;&gt; x&quot;\");", {1}},
      {"a fake tool's pause, the program named whole", "  installer(\"1.0\", 0, \"/bin/" + nap + " 2\\n\");", {1}},
      {"a script's line of its own, and python's", "  " + nap + " 0.1 &\n  \"time." + nap + "(0.5)\\n\"", {1, 2}},
      {"a loop's word run into a text's line end", "  \"x\\nwhile True: time." + nap + "(1)\"\n  \"x\\n" + nap + " 1\\n\"", {2}},
      // None: a loop's pause between its looks, a program kept alive for the test to end, a call of
      // the code (the other reading's), a comment, a longer word.
      {"none",
       "  \"while [ ! -e f ]; do " + nap + " 0.02; done\"\n"
       "  << \"" + nap + " 1 while -e q(/proc/1)' \"\n"
       "  \"exec " + nap + " 60&quot;\"\n"
       "  \"" + nap + " 100000 & echo $!\"\n"
       "  \"while True: time." + nap + "(1)\"\n"
       "  ::" + nap + "(1);\n"
       "  // never " + nap + " 0.3 here\n"
       "  \"Start-" + nap + " 1\"",
       {}},
  };
  // The text is first cut into lines, since the reading takes lines as the other two do. Traced
  // for the third row: the cut gives a shell line with a pause of 0.1 and a python line with one
  // of 0.5, each without a loop, and the answer must be {1, 2}. A row that fails prints its own
  // words and the loop goes on to the next.
  for (const auto& row : rows) EXPECT_EQ(script_pauses(quelby::testing::lines_of_text(row.text)), row.found) << row.what;
}

// The fixed pauses of scripts that may stay, each with why the machine's pace decides nothing there.
const quelby::testing::AllowedPlaces allowed_script_pauses = {
    {{"testing/fake_windows_tools.hpp", "[ -n \\\"$QUELBY_APP_PID\\\" ] && " + quelby::testing::script_pause_word() + " 0.1"},
     "the fake PowerShell's own pause after the application ended, as the real launch script pauses before the "
     "uninstaller; nothing the tests assert waits on it"},
    {{"testing/private_display_test.cpp", "  " + quelby::testing::script_pause_word() + " 0.1 &"},
     "a fake X server's body that waits in slices (a loop over the line before), so that its TERM trap runs "
     "between them; it lives until the test ends it"},
    {{"host/computers/lume_install_test.cpp", "\"" + quelby::testing::script_pause_word() + " 0.3\\n\""},
     "how long the fake installer takes, so that two installs overlap; installs that do not overlap find the "
     "first done, and the one answer asserted is the same"},
    {{"publisher/x11_window_fitter_test.cpp", "exec " + quelby::testing::script_pause_word() + " 30"},
     "a tool that hangs while the test's mark is there: the fitter must give up on it at its own bound"},
    {{"host/common/command_runner_test.cpp", "script(\"slow\", \"" + quelby::testing::script_pause_word() + " 30\")"},
     "a command that outlasts the 200 ms bound handed to the run: the run must end at that bound"},
    {{"testing/x_servers_guard_test.cpp", "std::system(\"" + quelby::testing::script_pause_word() + " 1; Xvfb"},
     "a sample of the X servers guard, a text it reads"},
    {{"testing/test_sessions_guard_test.cpp", "# setsid " + quelby::testing::script_pause_word() + " 1 &"},
     "a sample of the sessions guard: a comment of a shell script it reads"},
    {{"host/update/boot_task_test.cpp", "\"    time." + quelby::testing::script_pause_word() + "(0.005)\\n\""},
     "the pace of a copy's looks at the other copy's state, within a loop that ends once that copy is stopped or "
     "gone"},
    {{"sorvaned/cmd/run_test.cpp", "time." + quelby::testing::script_pause_word() + "(0.2)"},
     "the pace of a python helper's retries of a connect, within a loop over the lines above"},
};

// The counterpart of the test on deadlines and pauses for what stands inside a text. That reading
// passes over quoted code and finds the calls of the C++ itself; this one finds the pause in a
// quoted script and leaves a call like ::sleep(1) to the other, as the samples of both show.
// Neither can stand in for the other, so a change to what counts as quoted text has to be weighed
// for both readings and both lists.
TEST(TestDeadlines, NoScriptATestHandsOnPausesForAFixedTime) {
  // An entry's text is compared with the line as it stands in the source, escapes and all, not
  // with the script the program will be given. So the entry for the fake installer has to be
  // spelled with \\n and \" to mean the backslash, the n and the quote seen in that file. The
  // entries join the pausing word in for the same reason as the samples do. The advice in the
  // message comes first to a loop that looks between short pauses, because a slow machine then
  // only makes it look more often, and no fixed span has to be long enough.
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, script_pauses, allowed_script_pauses,
      "have the script wait for what it waits for (a loop that looks at it between short pauses), or list the "
      "place with why the machine's pace decides nothing there; these scripts pause for a fixed time");
}

}  // namespace

// A detached thread has no owner who waits for its end: it may run past the object that started it,
// past the test that made that object, and into static destruction at the process's end. So every
// place in shipped code that lets a thread go (`.detach()`) is listed with what ends that thread
// now; the guard fails on a new place, and on a listed one that no longer detaches. What a test
// leaves running is checked at each test's end (testing/threads_left.hpp). This test reads the
// sources.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether code lets a thread (or a timer handle, which reads the same) go.
bool lets_a_thread_go(const std::string& code) {
  // The code handed in may be a whole function of many lines. It is split up because
  // code_outside_texts works on one line at a time, and the first line with a hit settles the
  // answer.
  std::istringstream lines(code);
  // Comments and string contents are removed before the search, so only a real call counts. What
  // is looked for is the exact text .detach(), with its dot and empty parentheses; the type of the
  // object is not known here. That is why the timer handle in window_fitter.cpp is found like a
  // thread and has an entry saying so, and why a call through a pointer, written ->detach(), is
  // passed over. A last line without a line break is still read.
  for (std::string line; std::getline(lines, line);)
    if (quelby::testing::code_outside_texts(line).find(".detach()") != std::string::npos) return true;
  // Empty code has no lines to read and also ends here.
  return false;
}

// Every function of shipped code that detaches, with what ends what it let go.
const std::map<std::string, std::string> detaching_functions = {
    {"host/update/update_hold.cpp:read_unless_cancelled",
     "the activity read: ends when the read returns (each read has its own deadline); its answer goes to shared state the waiter may have left"},
    {"host/network/host_status.cpp:with_defaults",
     "the default start of the ownership record's write: ends when that one write returns; tests hand in their own start"},
    {"host/network/spare_threads.cpp:run_on_spare_thread",
     "a spare thread: runs queued jobs and ends once idle for the spare-thread idle limit"},
    {"host/common/command_runner.cpp:run_command",
     "the output readers of a command past its deadline: end when the command's pipes close, which the end of its job makes them"},
    {"host/common/opener_commands.cpp:open_bitlocker_settings",
     "the reaper of the settings program: ends when that program ends"},
    {"host/common/company_setup.cpp:setup_company_computer_launch_agent",
     "the pack sync after company setup: ends when the sync returns (its transfers have their own deadlines)"},
    {"host/shell/opener.cpp:open_url_with_system",
     "the reaper of xdg-open: ends when xdg-open has handed the link on"},
    {"host/shell/owner_input.cpp:ask_whether_test_device",
     "a question of the display about a press's device left past the bound: ends when the server answers or its "
     "socket closes (a held display's let-go, or its end); no other is asked while it stands"},
    {"host/shell/command_dispatch.cpp:shell_command_services",
     "the image sync after sign-in: ends when the sync returns; the handle it uses is the application's, kept to the process's end"},
    {"host/packs/voice_installer.cpp:download_watched",
     "the voice download: ends when the download returns, cut short by the stop its run requests at a cancel"},
    {"host/cell/cell_supervisor.cpp:start_thread",
     "the supervisor program's voice-runtime and runtime-follow threads: kept for the supervisor's process, which ends with its run"},
    {"host/service/host_service.cpp:run_host_service",
     "the host service's update thread: runs for the service's whole life and ends with its process"},
    {"host/service/launchd_control.cpp:within",
     "a launchd question past its limit: ends when the question returns (launchctl's run has its own deadline)"},
    {"host/clients/sign_in.cpp:open_browser",
     "the reaper of the browser opener: ends when the opener has handed the address on"},
    {"host/foundation/signals.cpp:close_signal_store_at_termination_signals",
     "the termination-signal watcher: kept for the process, ends it at a signal"},
    {"host/foundation/app_log.cpp:capture_stdio_to_app_log",
     "the app-log drain of the program's own output: kept for the process, ends when the output pipe closes at its end"},
    {"host/foundation/signal_upload.cpp:stop_signal_upload_thread",
     "the upload thread stopped from itself or past the wait limit: its stop is requested first, and it ends at its next look at it"},
    {"host/uninstall/windows_uninstall.cpp:with_defaults",
     "the default start of the watch of an elevated removal: ends when the watch returns; tests hand in their own start"},
    {"host/uninstall/windows_uninstall.cpp:run_elevated_within",
     "an elevated run past its wait: ends when the launched run ends (its job is ended at the launch's deadline)"},
    {"platform/runtime.cpp:join_all",
     "a pool's own thread shutting its pool down: it returns from the pool's context right after"},
    {"platform/x11_reply_bound.cpp:~X11ReplyBound",
     "the asker still in a handshake with a held display server: ends when the server answers or its socket closes (the server's end closes it)"},
    {"it-helper/realsys.cpp:start_reader",
     "a reader of a program's output: ends when the pipe closes, once the program (and what holds its pipe) ends"},
    {"sorvaned/cmd/service.cpp:redirect_service_log",
     "the service log pump: kept for the service process, ends when its output pipe closes at its end"},
    {"publisher/room_webrtc.cpp:finish",
     "the peer closer finishing from its own thread, or from inside a peer's callback: it closes the peers handed "
     "over (holding its queue, which it shares with the closer) and ends"},
    {"publisher/room_webrtc.cpp:close",
     "a peer's teardown, when its close is asked inside one of its own callbacks: it ends once the pipeline is down "
     "and its objects are let go (holding the peer's state till then)"},
    {"publisher/room_webrtc.cpp:take_down",
     "a peer's pipeline stop that outlived its bound, held by a streaming thread: it ends once that thread comes "
     "back, the pipeline is down and its objects are let go (holding the peer's state till then)"},
    {"publisher/window_fitter.cpp:refresh_later",
     "a timer handle of the process-wide task pool, not a thread: the refresh runs once; the pool is rested at each test's end"},
    {"publisher/window_fitter.cpp:function<void",  // watch_fit_termination, as the reader names it
    
     "the restore at a termination signal: ends when the restore returns; the process ends at the limit whatever it does"},
    {"publisher/room_client.cpp:CallbackQueue::stop",
     "the callback queue stopped from its own thread: it ends after the running callback"},
    {"publisher/room_client.cpp:RoomSession::receive_stream_packet",
     "a room stream's handler: ends when the handler returns; the stream fails at the room's disconnect, which ends its reads"},
    {"publisher/room_client.cpp:RoomSession::~RoomSession",
     "the session's reader and pinger: each holds the session and ends once the socket is closed (the close before the destructor)"},
    {"publisher/file_transfers.cpp:run_async",
     "a transfer's work: ends when the transfer's stream ends or fails; the publisher hands in its own spawn"},
    {"publisher/file_transfers.cpp:stop",
     "a transfer thread stopping the transfers from itself: it returns right after"},
    {"publisher/run_publisher.cpp:run_publisher",
     "a keyframe request off the network task: ends when the request returns"},
    {"publisher/direct_wiring.cpp:wire_direct_hub",
     "the direct signalling reader: kept for the publisher's run, ends when the launcher closes its end"},
    {"publisher/viewer_wiring.cpp:request_list_later",
     "a list request: ends when it returns; the features' close waits until none runs"},
    {"publisher/viewer_wiring.cpp:watch_capabilities",
     "retiring idle spare tracks: ends when the unpublish returns (the room's calls have deadlines)"},
    {"publisher/spare_track.cpp:SpareTrack",
     "the default later-run of a spare track: ends after its delay and run; tests hand in their own"},
    {"publisher/clipboard_controller.cpp:~ClipboardController",
     "the worker let go by its own last job: it touches the controller no more and returns right after"},
    {"publisher/clipboard_controller.cpp:handle",
     "a clipboard read: ends when the read task returns (it has its own deadline); the close waits until none runs"},
    {"publisher/direct_hub.cpp:queue_peer_task",
     "a peer's task runner: ends once the peer's queue is empty"},
    {"publisher/direct_hub.cpp:ask_keyframe",
     "a keyframe request off a streaming thread: ends when the hook returns"},
    {"publisher/direct_hub.cpp:shutdown",
     "the writer shutting the hub down from itself: it returns right after"},
    {"publisher/direct_hub.cpp:stream_header",
     "a file stream's consumer: ends when the consumer returns; the stream is finished at the peer's close"},
    {"publisher/direct_hub.cpp:send",
     "the close of a peer that stopped reading: ends when the close returns"},
    {"panestream-helper/activity_watcher.cpp:ensure_activity_watcher",
     "the activity watcher: kept for the helper's run ('activity-watch'), ends when its display goes"},
    {"panestream-helper/clipboard_thread.cpp:TimeoutTimer::TimeoutTimer",
     "the clipboard timeout timer: kept for the helper's run ('clip-timeout'); the timer is never destroyed"},
    {"panestream-helper/command_loop.cpp:start_detached",
     "the helper's worker threads: kept for its run, end when the command loop sends them their stop at the input's end"},
    {"panestream-helper/press.cpp:start_press",
     "a press worker: ends when the press is answered, cancelled (its handle dropped) or its go wait passes"},
};

// These cases pin down what counts as letting a thread go, without reading the tree. The three
// accepted ones differ in what stands before the call, and each of the three refused ones is
// refused for a different reason.
TEST(ThreadDetaches, TheFormsAreFound) {
  // Thread and call share one line; the arrow in promise->set_value and the nested parentheses
  // before the call do not matter, as only the end of the line is matched.
  EXPECT_TRUE(lets_a_thread_go("  std::thread([promise, fd] { promise->set_value(gather(fd)); }).detach();"));
  // When a lambda's body runs over several lines, the call stands on the closing line, where
  // neither std::thread nor any name appears. The search therefore cannot ask for the word thread.
  EXPECT_TRUE(lets_a_thread_go("  }).detach();"));
  // A thread kept in a member counts too, also behind a condition: what matters is that the code
  // can let go, not whether it does on each run. The joinable test in such code is needed because
  // std::thread::detach throws on a thread that is not joinable.
  EXPECT_TRUE(lets_a_thread_go("    if (reader_.joinable()) reader_.detach();"));
  // Here detach is called through a pointer. The text before it is -> and not a dot, so the search
  // finds nothing, although detach() itself is there.
  EXPECT_FALSE(lets_a_thread_go("  if (backend) fitting->on_finished = [backend] { backend->detach(); };"));
  // The comment holds the searched text exactly, so this case passes only because comments are cut
  // before the search.
  EXPECT_FALSE(lets_a_thread_go("  // the thread is not .detach()ed: it is joined at the end"));
  // The same for a string: the text sits between the quotes of a log message and is dropped. The
  // guard over test sessions does the opposite and keeps strings, because there the commands
  // themselves are written in them.
  EXPECT_FALSE(lets_a_thread_go("  log(\"the helper would .detach() here\");"));
}

// Entries are keyed by file and function without a line number, so code may move within a function
// freely. One entry also speaks for everything its function lets go, as the one for
// RoomSession::~RoomSession does for both the reader and the pinger; whoever adds a second detach
// to a listed function has to widen its text. A key must not be entered twice: std::map keeps the
// first of two equal keys and silently drops the other.
TEST(ThreadDetaches, EveryDetachedThreadOfShippedCodeIsListedWithWhatEndsIt) {
  // lets_a_thread_go is passed as the question to ask of the shipped code. The names come from the
  // source reader, and a key must repeat them as the reader gives them even where it misses the
  // real name: watch_fit_termination is listed as function<void. When an entry does not seem to
  // match, compare it with the reported name first.
  const auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, lets_a_thread_go);
  // This tells a failed reading apart from real changes. With nothing read, every entry of the
  // table would look out of date, and this message names the likelier cause. Ten is only a floor,
  // well below the number of entries, so removing a few detaches does not touch it.
  EXPECT_GE(found.size(), 10u) << "the guard found no source to read";
  // The comparison goes both ways, with one text for each: a function found but not listed, and
  // one listed but no longer found. Both texts begin with a blank because they continue a sentence
  // that starts with the function's key. Replacing a detach by a join therefore also means taking
  // its entry out, so that the table stays a true account of the threads nobody waits for.
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, detaching_functions,
      " lets a thread go; join it where its owner ends, or list it here with what ends it",
      " is listed but lets no thread go any more"));
}

}  // namespace

// A wait in the shipped programs that another process or the kernel can hold (a read, a receive,
// a send on a socket, an accept, a connect, a poll, a wait for a child) ends at a bound, or lasts exactly as long as
// what it waits for is meant to (a keeper for its job, a server for its clients, a helper for the
// parent that feeds it). This test reads the shipped sources of every product folder and fails on
// such a call that the list below does not name with what bounds it; an entry that names no call
// any more fails too. Calls that cannot wait (WNOHANG, MSG_DONTWAIT, LOCK_NB, a poll of no time)
// are not counted. A wait for an event of an X display is listed the same way, with what bounds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

struct Allowed {
  std::string file, call, why;
};

// Every call of the shipped programs that can wait on another process or the kernel, by its file
// and a text of its line, with what bounds it now.
const std::vector<Allowed> allowed = {
    // Bounded by a deadline or a limit of their own.
    {"platform/bounded_log.cpp", "::poll(&ready, 1, stop_check_ms)",
     "the log pump: a slice between its looks for a stop, which it takes at every turn; without a stop it lives as "
     "long as the writers of its pipe, as it is meant to"},
    {"platform/clock.cpp", "::poll(fds, bell < 0 ? 1 : 2,", "a pause to its deadline, or to the bell that ends it"},
    {"platform/local_listener.cpp", "::poll(&ready, 1, static_cast<int>(left.count()))",
     "the kernel's socket diagnostics: 2 s for each answer and for a whole list; silence is no answer"},
    {"platform/process_facts.cpp", "::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left.count()",
     "a held process's end: the caller's deadline (HeldProcess::ended_by)"},
    {"platform/pipe.cpp", "::recv(netlink, buffer, buffer_size, MSG_TRUNC)",
     "the kernel's Unix socket diagnostics: the receive time-out set where the socket is made, 4,096 reads at most"},
    {"platform/pipe.cpp", "::poll(fds, 2, wait_ms)",
     "a pipe server's accept: its time-out, or with none until a client comes or the server stops (its stop line)"},
    {"platform/process.cpp", "::poll(&report, 1,", "a finished program's keeper report: keeper_report_limit"},
    {"platform/process.cpp", "::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count()",
     "Process::wait_for: its deadline"},
    {"platform/process.cpp", "::poll(ready, ended >= 0 && !writer_ended ? 2 : 1, wait_ms)",
     "read_to_end_bounded: its deadline (and its byte cap)"},
    {"platform/process.cpp", "::poll(&ready, 1, static_cast<int>(left))",
     "a dying leader's wait for its keepers: keepers_end_limit_ms"},
    {"platform/message_receive.hpp", "::poll(&ready, 1, step)",
     "receive_message_within: one message up to its deadline (a service host's control line: its time-out)"},
    {"platform/service_manager.cpp", "::poll(fds, 2, static_cast<int>(poll_slice.count()))",
     "the service host's serving loop: a slice, its stop checked between"},
    {"platform/service_manager.cpp", "::poll(&p, 1, std::max(left, 1))", "the service host's start answer: 35 s"},
    {"platform/scheduled_tasks.cpp", "::poll(&hung_up, 1, static_cast<int>(left))",
     "a task's instance waits for its starter to look at it: instance_host_seen_limit"},
    {"platform/socket_send.hpp", "::poll(&waiting, 1, step)",
     "poll_within and recv_within: up to their deadline (the Cell and voice probes' connects and the Cell "
     "probe's answer, cell::ProbeLimits; the port probe of the Linux image, 1 s)"},
    {"platform/socket_send.hpp", "::poll(&room, 1, step)",
     "send_all_within: room at a reader that does not read, up to its deadline (the voice and Cell probes, a "
     "service host's messages 5 s, the sign-in's answers callback_read_wait, and PipeConnection::write_all: the "
     "write time-out of set_timeouts for the whole write, which the host daemon client, the supervisor pipe's client "
     "and server and the capture control set first)"},
    {"platform/local_listener.cpp", "::sendto(fd, &message, sizeof message, 0,",
     "a request to the kernel's socket diagnostics, which the kernel takes within the call"},
    {"platform/pipe.cpp", "::sendto(netlink.get(), &message, sizeof(message), 0,",
     "a request to the kernel's Unix socket diagnostics, which the kernel takes within the call"},
    {"platform/unix_connect.hpp", "::connect(fd, address, length)",
     "connect_unix_within: a connect to a full backlog, bounded by the send time-out set before it to what is left "
     "of its limit (a service host's control socket 5 s, an X server's socket 5 s)"},

    // Taken only once a poll said there is something (or the end) to take.
    {"platform/bounded_log.cpp", "::read(pipe.get(), buffer.data(), buffer.size())", "after its poll said readable"},
    {"platform/pipe.cpp", "::accept4(state.listener.get()", "after its poll said a client waits"},
    {"platform/process.cpp", "::read(ended_fd, &info, sizeof info)", "a signal descriptor made non-blocking"},
    {"platform/process.cpp", "::read(life, &byte, 1)", "the keeper's life line, after its poll said readable"},
    {"platform/process.cpp", "::read(fd, chunk,", "read_to_end_bounded, after its poll said readable"},
    {"platform/process.cpp", "::recvmsg(line.fd, &message, MSG_CMSG_CLOEXEC)", "the keeper line, after the leader's poll"},
    {"platform/service_manager.cpp", "::read(ready[0], buffer, sizeof(buffer))", "after its poll said readable"},
    {"platform/service_manager.cpp", "::accept4(listener_.get()",
     "the service host's control socket, after its serving loop's poll said a client waits"},

    // Non-blocking sockets.
    {"platform/pipe.cpp", "::connect(socket.get(), address, length)", "a socket made non-blocking"},
    {"platform/pipe.cpp", "::connect(probe.get(), address, length)", "a socket made non-blocking"},
    {"platform/pipe.cpp", "::connect(probe, address, length)",
     "a datagram socket's connect, which only looks the socket file up and queues nothing"},
    {"platform/files.cpp", "::flock(fd, operation)", "`operation` holds LOCK_NB; polled to its limit"},

    // Files of the kernel or of this program: a read of a regular file waits for no process.
    {"platform/data_protection.cpp", "::read(opened->get(), key.bytes.data() + got", "a key file of its own"},
    {"platform/files.cpp", "::read(from->get(), buffer.data(), buffer.size())", "a regular file opened without links"},
    {"platform/files.cpp", "::read(handle->get(), buffer, sizeof buffer)", "a note file, checked a regular file"},
    {"platform/files.cpp", "::read(fd, buffer, sizeof buffer)", "read_descriptor_capped: files its callers opened"},
    {"platform/process.cpp", "::read(fd, buffer, sizeof(buffer) - 1)", "a /proc file"},
    {"platform/process.cpp", "::read(fd, buffer, sizeof(buffer))", "a /proc or control group file"},
    {"platform/proc_files.cpp", "::read(fd, text + size, capacity - size)", "a /proc file"},
    {"platform/lock_made_again.hpp", "::read(fd, text, sizeof text - 1)", "a /proc file"},
    {"platform/proc_tables.cpp", "::read(fd, table.text.data() + at, want)", "a /proc table, its deadline checked before each read"},
    {"platform/process.cpp", "::read(fd, buffer, sizeof buffer)", "the /proc list of a keeper's children"},
    {"platform/registry.cpp", "::read(fd.get(), buffer, sizeof buffer)", "a hive file"},
    {"platform/scheduled_tasks.cpp", "::read(file.get(), buffer, sizeof buffer)", "a task's file"},

    // Waits for this program's own children, which end at once or were just sent SIGKILL.
    {"platform/process.cpp", "::read(go[0], &reported, 1)",
     "a keeper's program waits for its keeper's report, written at once by the keeper"},
    {"platform/process.cpp", "::send(channel, &report, sizeof report, MSG_NOSIGNAL)",
     "a keeper's one report of its program's end on its own line to its start, the line's only message that way: an "
     "empty buffer takes it"},
    {"platform/process.cpp", "::send(channel[0], &ack, 1, MSG_NOSIGNAL)",
     "a start's one byte of word to its keeper on their own line, the only one sent that way: an empty buffer takes "
     "it"},
    {"platform/process.cpp", "::read(channel, &ack, 1)",
     "a keeper waits for its start's word, sent once the report is in (the line ends with the holder)"},
    {"platform/process.cpp", "::read(report[0], &received, sizeof(received))",
     "a start's report line: its write end exists only in this start's own child while no other fork can take it, "
     "and closes at the program's exec"},
    {"platform/process.cpp", "wait_own_child(pid, &raw, 0)",
     "a start's keeper left without its program, or the middle process of a detached start: each ends at once; and "
     "reap: a child just sent SIGKILL"},
    {"platform/process.cpp", "reap(leader)", "a leader just sent SIGKILL"},
    {"platform/process.cpp", "reap(*group_)", "a leader just sent SIGKILL"},
    {"platform/scheduled_tasks.cpp", "::waitpid(pump, nullptr, 0)", "a log pump just sent SIGKILL"},
    {"platform/scheduled_tasks.cpp", "::send(recorded[1], &running, sizeof running, MSG_NOSIGNAL)",
     "the task host's detached half reports a few bytes, once, on a line nothing else wrote to: its buffer holds them; "
     "a half gone fails it at once"},
    {"platform/service_manager.cpp", "::send(fd, text.data(), text.size(), MSG_NOSIGNAL)",
     "the service host reports one code, once, on a line nothing else wrote to: its buffer holds it; a first process "
     "gone fails it at once"},
    {"platform/scheduled_tasks.cpp", "::read(recorded, &report, sizeof report)",
     "the task host's attached half waits for its detached half, a fork of its own; the caller bounds the whole start "
     "at 30 s and ends the host"},


    // Waits as long as what they serve lives, as they are meant to.
    {"platform/process.cpp", "::poll(fds, 3, wait_ms)",
     "a keeper: as long as something of its job runs below it, or until its job lets go or its holder ends"},
    {"platform/process.cpp", "::poll(waits, 2, holder_watch < 0 ? holder_look_ms : -1)",
     "a keeper waiting for its holder's word that the program is held: ends with the word or with the holder, "
     "whose pidfd it watches beside it (or, with no pidfd, whether it is still its parent, looked at between "
     "short waits)"},
    {"platform/process.cpp", "::ppoll(&ready, line.fd >= 0 ? 1 : 0, nullptr, &waiting)",
     "a job's leader: as long as its holder lives"},
    {"platform/scheduled_tasks.cpp", "::poll(fds, 3,",
     "a task's instance: as long as its action runs, or until an end is asked for"},

    // Bounded by what its caller sets.
    {"platform/pipe.cpp", "::recv(fd_, buffer.data(), buffer.size(), 0)",
     "PipeConnection::read_some (and read_to_end over it): the read time-out of set_timeouts. Shipped callers: the "
     "supervisor pipe's and its client's read_bounded (what is left of one deadline), the capture control (its read "
     "limit), the host daemon client (what is left of its deadline: the caller's, or daemon_answer_default_limit)"},

    // The host.
    {"host/common/command_runner.cpp", "::read(pipe.get(), buffer, sizeof buffer)",
     "a step's output, read on threads of their own: at step_time_limit the step's job is ended, and its pipes with "
     "it, before the readers are joined"},
    {"host/common/command_runner.cpp", "::poll(fds, 3, timeout_ms)", "run_captured: what is left of its time limit"},
    {"host/common/command_runner.cpp", "::read(stream.pipe.get(), buffer, sizeof buffer)",
     "a captured run's pipes, made non-blocking"},
    {"host/computers/linux_image_init.cpp", "::connect(socket_handle.get()", "a socket made non-blocking"},
    {"host/cell/cell_supervisor.cpp", "::connect(socket.get()", "a socket made non-blocking"},
    {"host/clients/sign_in.cpp", "::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)",
     "the sign-in's callback listener, made non-blocking: looked at every sign_in_poll_pause up to 10 minutes"},
    {"host/foundation/signals.cpp", "::read(termination_pipe[0], &byte, 1)",
     "the thread that ends the process at a termination signal: it waits, unbounded, for the process's life"},
    {"host/foundation/app_log.cpp", "::poll(&ready, 1, -1)",
     "the application log's pump: as long as this program's own standard streams, its pipe's writers, live"},
    {"host/foundation/app_log.cpp", "::read(read_fd, buffer, waiting)",
     "the application log's pump and the end's drain: at most what the pipe holds, read by its one reader "
     "in its turn, so it never waits"},
    {"host/packs/pack_install.cpp", "::read(fd, buffer.data(), buffer.size())",
     "file_sha256: a file opened non-blocking and checked a regular file"},
    {"host/packs/runtime_pack.cpp", "::read(file.fd, buffer.data(), want)", "the download's own partial file"},
    {"host/packs/voice_bundle.cpp", "::read(fd, buffer.data(), buffer.size())",
     "a file opened non-blocking and checked a regular file"},
    {"host/packs/voice_supervisor.cpp", "::connect(socket.get()", "a socket made non-blocking"},
    {"host/packs/voice_supervisor.cpp", "::poll(&waiting, 1, step)",
     "the probe's one deadline, VoiceProbeLimits::answer, in steps a poll can count"},
    {"host/packs/voice_supervisor.cpp", "::recv(socket->get(), buffer, want, 0)", "after its poll said readable"},
    {"host/shell/single_instance.cpp", "::poll(p, wake >= 0 ? 2 : 1,",
     "an exchange of the single instance: its deadline (serve_limit, hand_over_limit), or the running instance's end"},
    {"host/shell/single_instance.cpp", "::recv(fd, buffer, sizeof buffer, 0)", "after its poll said readable"},
    {"host/shell/single_instance.cpp", "::poll(fds, 2, -1)",
     "the running instance's serving loop: as long as it runs, its wake pipe ends it"},
    {"host/shell/single_instance.cpp", "::accept4(listener.fd", "after its poll said a second start waits"},
    {"host/update/update_files.cpp", "::read(handle->get(), bytes.data() + filled", "a file checked a regular file"},

    // The service daemon of the private network.
    {"sorvaned/internal/dataplane.cpp", "::poll(&ready, 1, stop.stop_requested() ? 0 : 200)",
     "the engine's output relay: a slice, its stop checked between"},
    {"sorvaned/internal/dataplane.cpp", "::read(fd, chunk, sizeof chunk)", "after its poll said readable"},

    // The IT helper.
    {"it-helper/entry.cpp", "::read(fd, chunk, sizeof chunk)",
     "the request line on its standard input: as long as its starter, which bounds the whole run, keeps it open"},
    {"it-helper/realsys.cpp", "::read(fd, buffer, want)",
     "a tool's output, on a thread of its own: the tool's time-out ends its kill-on-close job, and the pipe with it; "
     "the answer waits 2 s for it at most"},
    {"it-helper/realsys.cpp", "::read(fd, header, sizeof header)", "a file opened non-blocking, checked a regular file"},
    {"it-helper/realsys.cpp", "::poll(&wait_for, 1, remaining_ms())", "the clean-up child's report: its deadline"},
    {"it-helper/realsys.cpp", "::read(report[0], bytes + got, sizeof received - got)", "after its poll said readable"},
    {"it-helper/realsys.cpp", "::waitpid(pid, &status, 0)", "a child of its own just sent SIGKILL"},
    {"it-helper/realsys.cpp", "::read(fd, cut.data() + got, cut.size() - got)", "a system file opened non-blocking"},
    {"it-helper/state.cpp", "::read(fd, buffer, sizeof buffer)",
     "read_capped_descriptor: state and system files its callers opened non-blocking"},

    // The consent prompt.
    {"consent-prompt/consent_request.cpp", "::read(fd, buffer, sizeof buffer)",
     "the request on its standard input: as long as its starter keeps it open; the starter bounds the whole prompt"},

    // The desktop publisher.
    {"publisher/agent_feedback.cpp", "::connect(probe,", "a datagram socket's connect, which waits for no one"},
    {"publisher/agent_feedback.cpp", "::recv(listener->fd, buffer, sizeof(buffer), 0)",
     "the feedback listener: as long as the publisher serves it; its stop shuts the socket down"},
    {"publisher/direct_signaling.cpp", "::read(fd_, buffer_.data(), buffer_.size())",
     "the direct session's input from the process that started it: as long as the session lasts"},
    {"publisher/file_transfers.cpp", "::read(fd, buffer.data(), want)", "the very regular file the viewer was shown"},
    {"publisher/helper_wire.cpp", "::poll(fds, 2, -1)",
     "the helper's answers: as long as the helper runs, or until its reader is woken to close"},
    {"publisher/helper_wire.cpp", "::read(fd_, buffer_.data() + end_", "after its poll said readable"},
    {"publisher/screen_e2ee.cpp", "::read(fd, text.data(), text.size())", "the identity file, checked a regular file"},
    {"publisher/semantic_access.cpp", "::read(fd, chunk, sizeof(chunk))",
     "the semantic adapter's answers, on a thread of its own: its close ends the adapter's kill-on-close job, and "
     "with it every holder of the pipe, before the thread is joined"},
    {"publisher/x11_clipboard.cpp", "::poll(&pfd, 1,", "a slice up to its deadline"},
    {"publisher/x11_dial.cpp", "::connect(fd, address, length)", "a socket made non-blocking"},
    {"publisher/x11_dial.cpp", "::poll(&pfd, 1, milliseconds_left(deadline))", "connect_before: its deadline"},
    {"publisher/x11_encoder.cpp", "::read(fd, into, size)",
     "the encoder's output, on the pump thread: a stop ends the encoder's kill-on-close job, and with it every "
     "holder of the pipe, before the pump is joined"},
    {"publisher/x11_files.cpp", "(void)::poll(&pfd, 1,", "a slice of at most 51 ms up to its deadline"},

    // The desktop facility.
    {"platform/desktop_windows_x11.cpp", "::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1",
     "X11Desktop::clock_stamp: a slice up to the read's deadline, the desktop's clock stamp limit"},

    // The window-sharing helper.
    {"panestream-helper/clipboard_thread.cpp", "::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 25)))",
     "a slice up to its deadline"},
    {"panestream-helper/command_loop.cpp", "::read(fd_, buffer_.data() + old_size, read_chunk)",
     "the commands of the publisher that started it: as long as the publisher keeps the line"},
    {"panestream-helper/output.cpp", "::poll(&ready, 1, -1)",
     "room to write to the publisher that reads it: as long as the publisher keeps the line"},
};

// Every wait of the shipped programs for an event of an X display, with what bounds it. A window
// of a program's own is one any other program on the display may destroy or change, and the event
// awaited from it then never comes: a wait for one takes what is queued already, or polls the
// connection up to a deadline (as the clock stamp and the selection reads do).
const std::vector<Allowed> x_event_waits = {
    {"platform/desktop_windows_x11.cpp", "XNextEvent(display_, &event)",
     "X11Desktop::dispatch: only the events already queued (QueuedAlready counted first), never a wait"},
    {"consent-prompt/prompt_window.cpp", "XNextEvent(display, &event)",
     "the made-up-event keeper: at most the events already queued (QueuedAlready counted first), never a wait"},
    {"panestream-helper/activity_watcher.cpp", "xcb_wait_for_event(connection)",
     "the person's raw input on the root, which no program can destroy, on a thread of its own that lives as long "
     "as the helper: meant to wait for the next input, and ends with the connection"},
};

// Every shipped file that waits for an answer of an X display (a round trip, a sync, a request
// that brings a reply, a connection's handshake), with how many such calls it makes and what
// bounds them. Nothing inside Xlib or xcb can be given a deadline, and another program that holds
// the server (a grab of the whole display) keeps each of these waiting for as long as it likes:
// a program bounds them from outside (platform/x11_reply_bound.hpp), or they are said unbounded.
struct CountedWaits {
  std::string file;
  int calls = 0;
  std::string why;
};

const std::string bounded_in_the_prompt =
    "the consent prompt: its bound on the display's answers (platform/x11_reply_bound.hpp, started by consent_main "
    "before the first connection and kept past the answer) ends the run with Don't allow once a question has gone "
    "unanswered for x11_reply_limit";
const std::string bounded_in_the_publisher =
    "the desktop publisher: end_process_when_display_held, started by run_x11_publisher before its first "
    "connection and kept for the publication, ends it once a question has gone unanswered for x11_reply_limit";
const std::string bounded_in_the_helper =
    "the window-sharing helper: end_process_when_display_held, started by panestream_helper_main before any thread "
    "of its own and kept for its life, ends it once a question has gone unanswered for x11_reply_limit";
const std::string bounded_in_the_dialogs =
    "the shell's dialogs: end_process_when_display_held, started by GtkShell::confirm with each question and kept "
    "while it stands, ends the shell once a question of the display has gone unanswered for x11_reply_limit";
const std::vector<CountedWaits> x_reply_waits = {
    {"consent-prompt/prompt_window.cpp", 6, bounded_in_the_prompt},
    {"platform/x11_reply_bound.cpp", 2,
     "the bound's own questions and its connection's handshake: the bound's clock, on another thread, tells them "
     "unanswered; its end shuts the connection"},
    {"platform/x11_connection.cpp", 6,
     "the handshake of each connection opened: in the consent prompt, " + bounded_in_the_prompt + "; in " +
         bounded_in_the_publisher + "; in " + bounded_in_the_helper},
    {"platform/desktop_windows_x11.cpp", 60,
     "in the consent prompt, " + bounded_in_the_prompt +
         "; its hold watch's own questions are shut off at its end. In the window-sharing helper, " +
         bounded_in_the_helper},
    {"platform/x11_input_grabs.cpp", 16, "in the consent prompt, " + bounded_in_the_prompt + "; in " + bounded_in_the_dialogs},
    {"host/shell/gtk_shell.cpp", 2, bounded_in_the_dialogs},
    {"host/shell/owner_input.cpp", 10,
     bounded_in_the_dialogs + "; the device question of is_owner_device_input, reached from the language list's "
                              "press too where no question stands, is asked on a connection and a thread of its own "
                              "(ask_whether_test_device), whose answer the toolkit's thread waits for at most "
                              "x11_reply_limit: a press the display did not answer for is no owner's"},
    {"publisher/x11_clipboard.cpp", 12, bounded_in_the_publisher},
    {"publisher/x11_dial.cpp", 1, bounded_in_the_publisher},
    {"publisher/x11_files.cpp", 7, bounded_in_the_publisher},
    {"publisher/x11_input.cpp", 4, bounded_in_the_publisher},
    {"publisher/x11_source.cpp", 5, bounded_in_the_publisher},
    {"publisher/x11_window_grabber.cpp", 9, bounded_in_the_publisher},
    {"panestream-helper/activity_watcher.cpp", 5, bounded_in_the_helper},
    {"panestream-helper/clipboard_thread.cpp", 8, bounded_in_the_helper},
    {"panestream-helper/x11_desktop.cpp", 32, bounded_in_the_helper},
    {"panestream-helper/x11_injector.cpp", 19, bounded_in_the_helper + " (the injector's round trip among them)"},
};

// Where each program that waits for its display starts its bound, and the first thing after it
// that reaches the display: the bound is made before that, in the function that holds it for as
// long as the program asks the display anything.
struct BoundStart {
  std::string file;
  std::string function;
  std::string start;
  std::string first_reach;
};
const std::vector<BoundStart> bound_starts = {
    {"publisher/x11_publish.cpp", "run_x11_publisher", "platform::end_process_when_display_held(",
     "std::make_shared<X11Source>("},
    {"panestream-helper/command_loop.cpp", "panestream_helper_main", "platform::end_process_when_display_held(",
     "start_detached("},
    {"host/shell/gtk_shell.cpp", "confirm", "platform::end_process_when_display_held(", "watch_input_held(*arming)"},
};

// A call that waits for an answer of an X display: Xlib's requests with a reply and its syncs, the
// toolkit's, xcb's replies, checks and extension look-ups, and the opening of a connection.
bool waits_for_x_answer(const std::string& line) {
  static const quelby::testing::WordedPattern call{
      std::regex(
          R"((^|[^\w])((XSync|XGetWindowAttributes|XGetGeometry|XQueryPointer|XQueryTree|XGetImage|XInternAtoms?|XGetAtomName|XGetWindowProperty|XTranslateCoordinates|XListExtensions|X\w*QueryExtension|X\w*QueryVersion|XSyncInitialize|XSyncListSystemCounters|XSyncQueryCounter|XIQueryDevice|XIListProperties|XIGetProperty|XIGrabDevice|XIGrabButton|XIGrabKeycode|XIGetClientPointer|XIQueryPointer|XGrabPointer|XGrabKeyboard|XGetInputFocus|XGetSelectionOwner|XOpenDisplay|XCloseDisplay|XkbKeycodeToKeysym|XLookupKeysym|XKeysymToKeycode|XRRGet\w+|XFixesGetCursorImage|XFixesFetchRegion|XGetKeyboardMapping|XGetModifierMapping|XQueryKeymap|gdk_display_sync|gdk_x11_get_server_time|gdk_window_get_origin|xcb_wait_for_reply(64)?|xcb_request_check|xcb_get_extension_data|xcb_connect|xcb_connect_to_fd|xcb_connect_to_display_with_auth_info|connect_x11)\s*\(|xcb_(?!discard_reply|poll_for_reply)\w*_reply\b))"),
      {"X", "gdk_", "xcb_", "connect_x11"}};
  static const std::regex declaration(R"(xcb_connection_t\*\s+connect_x11\s*\()");
  const std::string code = quelby::testing::code_outside_texts(line);
  return call.in(code) && !std::regex_search(code, declaration);
}

// A call that waits until an X display sends an event: Xlib's blocking event reads and XCB's.
bool waits_for_x_event(const std::string& line) {
  static const std::regex call(
      R"((^|[^\w])(XNextEvent|XWindowEvent|XMaskEvent|XIfEvent|XPeekEvent|XPeekIfEvent|xcb_wait_for_event|xcb_wait_for_special_event)\s*\()");
  return std::regex_search(code_of(line), call);
}

// A call that can wait on a descriptor or a process: a system call written with `::`, or the
// program's own waits for a child. Not a definition, and not one that cannot wait.
bool can_wait(const std::string& line) {
  static const std::regex call(
      R"((^|[^\w:.>])(::(read|readv|recv|recvmsg|recvfrom|send|sendto|sendmsg|sendmmsg|accept|accept4|connect|poll|ppoll|select|pselect|epoll_wait|epoll_pwait|waitpid|waitid|wait|wait4|flock|sigwaitinfo|sigsuspend|pause)|wait_own_child|reap)\s*\()");
  static const std::regex definition(R"((^|\s)(?!return\b)[A-Za-z_][\w:<>]*[*&]?\s+(wait_own_child|reap)\s*\([^)]*\)\s*\{)");
  static const std::regex cannot_wait(R"(\b(WNOHANG|MSG_DONTWAIT|LOCK_NB|LOCK_UN)\b|\bpoll\s*\([^;]*,\s*0\s*\))");
  const std::string code = code_of(line);
  return std::regex_search(code, call) && !std::regex_search(code, definition) && !std::regex_search(code, cannot_wait);
}

// A shipped source of a product folder: no test, no code kept for tests, no fuzz driver.
bool product_source(const fs::path& relative) {
  static const std::vector<std::string> folders = {"platform",       "host",      "sorvaned",         "it-helper",
                                                   "consent-prompt", "publisher", "panestream-helper"};
  if (std::ranges::find(folders, relative.begin()->string()) == folders.end()) return false;
  const std::string name = relative.filename().string();
  const auto extension = relative.extension();
  if (extension != ".cpp" && extension != ".hpp") return false;
  const std::string path = "/" + relative.generic_string();
  for (const char* apart : {"/fuzz/", "/end_to_end/", "/testing/", "/test_client/"})
    if (path.find(apart) != std::string::npos) return false;
  return !name.ends_with("_test.cpp") && name.find("_for_tests.") == std::string::npos;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(BlockingWaits, TheClassifierFindsACallThatCanWaitOnAnotherProcessOrTheKernel) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"    got = ::recv(fd, answer.data(), answer.size(), 0);", true},
      {"  while (::read(report[0], &received, sizeof(received)) < 0 && errno == EINTR) {", true},
      {"  FileHandle client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));", true},
      {"  return ::connect(fd, address, length);", true},
      {"  ::poll(fds, 2, -1);", true},
      {"  const int polled = ::ppoll(&ready, 1, nullptr, &waiting);", true},
      {"  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {", true},
      {"  if (::flock(fd, LOCK_EX) != 0) return false;", true},
      {"  wait_own_child(pid, &raw, 0);", true},
      {"    int rc = bind ? ::bind(fd, address, length) : ::connect(fd, address, length);", true},
      {"  reap(leader);", true},
      {"    ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);", true},
      {"  if (::sendto(fd, &message, sizeof message, 0, to, size) < 0) return false;", true},
      {"  const pid_t done = ::waitpid(-1, &raw, WNOHANG);", false},
      {"    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);", false},
      {"  got = ::recv(channel, &report, sizeof report, MSG_DONTWAIT);", false},
      {"  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {", false},
      {"  if (::poll(&ended, 1, 0) != 1) return {};", false},
      {"pid_t wait_own_child(pid_t pid, int* raw, int flags) {", false},
      {"void reap(pid_t pid) {", false},
      {"  auto answer = connection.read(buffer);", false},
      {"  auto manager = ServiceManager::connect();", false},
      {"  // ::read(fd, buffer, size) blocks here", false},
  };
  for (const auto& [line, waits] : rows) EXPECT_EQ(can_wait(line), waits) << line;
}

TEST(BlockingWaits, TheClassifierFindsAWaitForAnXEvent) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"    XWindowEvent(display_, clock_window_, PropertyChangeMask, &event);", true},
      {"      XNextEvent(display, &event);", true},
      {"  while (auto* event = xcb_wait_for_event(connection)) {", true},
      {"  XIfEvent(display, &event, is_stamp, nullptr);", true},
      {"  XMaskEvent(d, StructureNotifyMask, &e);", true},
      {"  auto* e = xcb_wait_for_special_event(c, special);", true},
      {"  if (XCheckIfEvent(display_, &event, is_stamp, arg)) {", false},
      {"  while (auto* event = xcb_poll_for_event(conn_)) {", false},
      {"  XCheckWindowEvent(display_, w, PropertyChangeMask, &event);", false},
      {"  // XWindowEvent(display_, w, mask, &event) waited without end", false},
  };
  for (const auto& [line, waits] : rows) EXPECT_EQ(waits_for_x_event(line), waits) << line;
}

// The places of the shipped sources where `waits` finds a wait, each held against `list`: the
// places no entry names, and for each entry how many places it named. Answers the files read.
struct Reading {
  std::size_t files = 0;
  std::string unlisted;
  std::map<std::size_t, int> hits;
};
Reading read_waits(const std::function<bool(const std::string&)>& waits, const std::vector<Allowed>& list) {
  Reading reading;
  reading.files = quelby::testing::for_each_source(
      source_root(), product_source, [&](const fs::path& relative, const std::vector<std::string>& lines) {
        const std::string file = relative.generic_string();
        for (std::size_t at = 0; at < lines.size(); ++at) {
          if (!waits(lines[at])) continue;
          const std::string code = code_of(lines[at]);
          bool listed = false;
          for (std::size_t entry = 0; entry < list.size(); ++entry) {
            if (list[entry].file != file || code.find(list[entry].call) == std::string::npos) continue;
            listed = true;
            ++reading.hits[entry];
          }
          if (!listed) reading.unlisted += "  " + file + ":" + std::to_string(at + 1) + ": " + lines[at] + "\n";
        }
      });
  for (std::size_t entry = 0; entry < list.size(); ++entry) {
    EXPECT_GT(reading.hits[entry], 0) << list[entry].file << " " << list[entry].call << " (" << list[entry].why
                                      << ") names no wait any more";
  }
  return reading;
}

// Every wait for an X event is listed with its bound: a new one (a wait for a stamp or an answer
// from a window of the program's own, say) fails here until it takes only what is queued or has a
// deadline, and says which.
TEST(BlockingWaits, EveryWaitForAnXEventIsListedWithItsBound) {
  const Reading reading = read_waits(waits_for_x_event, x_event_waits);
  EXPECT_TRUE(reading.unlisted.empty())
      << "a wait for an X event waits without end when its window is destroyed or changed by another program; take "
         "only what is queued or poll the connection up to a deadline, and list it with its bound in this test:\n"
      << reading.unlisted;
}

TEST(BlockingWaits, TheClassifierFindsAWaitForAnAnswerOfAnXDisplay) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"    XSync(display_, False);  // the watch is in place when this returns", true},
      {"  if (XGetWindowAttributes(display_, own, &attributes) == 0) return {};", true},
      {"  auto at = take<xcb_query_pointer_reply_t>(xcb_, xcb_query_pointer_reply, pointer);", true},
      {"  Freed<xcb_grab_pointer_reply_t> reply{xcb_grab_pointer_reply(c, *pointer, nullptr)};", true},
      {"  void* reply = xcb_wait_for_reply(connection, sequence, &error);", true},
      {"  xcb_generic_error_t* error = xcb_request_check(c, asked);", true},
      {"  const auto* randr = xcb_get_extension_data(xcb_, &xcb_randr_id);", true},
      {"  if (XSyncQueryExtension(display, &event, &error) && XSyncInitialize(display, &major, &minor)) {", true},
      {"  randr_present_ = XRRQueryVersion(display_, &major, &minor);", true},
      {"    display = XOpenDisplay(nullptr);", true},
      {"  xcb_connection_t* connection = connect_x11(nullptr, nullptr);", true},
      {"  gdk_display_sync(gtk_widget_get_display(run->window));", true},
      {"  made_up->protocols = XInternAtom(made_up->display, \"WM_PROTOCOLS\", False);", true},
      {"xcb_connection_t* connect_x11(const char* display, int* screen) {", false},
      {"  const bool open = xcb_connection_has_error(connection) == 0;", false},
      {"  xcb_discard_reply(c, sent.sequence);", false},
      {"  while (auto* reply = xcb_poll_for_reply(c, sequence, &reply, &error)) {", false},
      {"  Answer<xcb_query_tree_reply_t> query_tree(Window window) {", false},
      {"  XFlush(display_);", false},
      {"  // XSync(display_, False) waited without end", false},
      {"  report(\"XSync(display) never returned\");", false},
  };
  for (const auto& [line, waits] : rows) EXPECT_EQ(waits_for_x_answer(line), waits) << line;
}

// Every wait for an answer of an X display is counted, file by file, against the list with what
// bounds it: a new one (in the consent prompt: outside its bound; anywhere: a wait another program
// holding the server holds) fails here until it is bounded and the count says so.
TEST(BlockingWaits, EveryWaitForAnAnswerOfAnXDisplayIsCountedWithItsBound) {
  std::map<std::string, int> found;
  std::map<std::string, std::string> places;
  quelby::testing::for_each_source(source_root(), product_source,
                                   [&](const fs::path& relative, const std::vector<std::string>& lines) {
                                     const std::string file = relative.generic_string();
                                     for (std::size_t at = 0; at < lines.size(); ++at) {
                                       if (!waits_for_x_answer(lines[at])) continue;
                                       ++found[file];
                                       places[file] += "  " + file + ":" + std::to_string(at + 1) + ": " +
                                                       lines[at] + "\n";
                                     }
                                   });
  for (const auto& listed : x_reply_waits) {
    EXPECT_EQ(found[listed.file], listed.calls)
        << listed.file << " (" << listed.why << ") waits for an X display's answer at:\n" << places[listed.file];
  }
  for (const auto& [file, count] : found) {
    const bool listed = std::ranges::any_of(x_reply_waits, [&](const CountedWaits& w) { return w.file == file; });
    EXPECT_TRUE(listed) << file << " waits for an X display's answer " << count
                        << " times, which another program holding the server holds without end; bound them "
                           "(platform/x11_reply_bound.hpp, started where bound_starts says) and list them with "
                           "their bound in this test:\n"
                        << places[file];
  }
}

// The consent prompt's bound is in place before its first connection to the display (the
// toolkit's, the desktop's: every one is opened inside ask) and lasts until the answer is written.
TEST(BlockingWaits, TheConsentPromptBoundsItsWaitsForTheDisplayFromBeforeItsFirstConnection) {
  const auto functions = quelby::testing::top_level_functions(source_root() / "consent-prompt/consent_main.cpp");
  const auto main = std::ranges::find_if(functions, [](const auto& f) { return f.name == "consent_main"; });
  ASSERT_NE(main, functions.end()) << "consent_main is not where this test reads it";
  const std::size_t bound = main->code.find("platform::X11ReplyBound bound(");
  const std::size_t asked = main->code.find("answer_once(ask(");
  ASSERT_NE(bound, std::string::npos) << main->code;
  ASSERT_NE(asked, std::string::npos) << main->code;
  EXPECT_LT(bound, asked) << main->code;
  // Nothing but ask opens a connection to the display.
  for (const auto& f : functions) {
    if (f.name == "ask" || f.name == "start_toolkit") continue;
    for (const char* opening : {"open_x11_desktop", "gtk_init", "XOpenDisplay", "connect_x11"}) {
      EXPECT_EQ(f.code.find(opening), std::string::npos) << f.name << " opens a connection outside ask: " << opening;
    }
  }
}

// Every program other than the consent prompt whose files wait for an answer of the display starts
// its bound before it first reaches the display, where the list says.
TEST(BlockingWaits, EachProgramThatWaitsForItsDisplayStartsItsBoundBeforeItFirstReachesIt) {
  for (const auto& where : bound_starts) {
    SCOPED_TRACE(where.file + " " + where.function);
    const auto functions = quelby::testing::top_level_functions(source_root() / where.file);
    const auto function = std::ranges::find_if(functions, [&](const auto& f) { return f.name == where.function; });
    ASSERT_NE(function, functions.end()) << where.function << " is not where this test reads it";
    const std::size_t started = function->code.find(where.start);
    const std::size_t reached = function->code.find(where.first_reach);
    ASSERT_NE(reached, std::string::npos) << function->code;
    ASSERT_NE(started, std::string::npos) << "the bound is no longer started here:\n" << function->code;
    EXPECT_LT(started, reached) << "the bound starts after the display is first reached:\n" << function->code;
  }
  // Each folder whose sources wait for the display (besides the prompt and the shared platform
  // code, whose waits run in these programs) has its start listed.
  for (const auto& waits : x_reply_waits) {
    const std::string folder = waits.file.substr(0, waits.file.find('/'));
    if (folder == "consent-prompt" || folder == "platform") continue;
    const std::string program = folder == "host" ? "host/shell/" : folder + "/";
    EXPECT_TRUE(std::ranges::any_of(bound_starts, [&](const BoundStart& b) { return b.file.starts_with(program); }))
        << waits.file << " waits for its display, and no start of a bound for its program is listed";
  }
}

TEST(BlockingWaits, TheReadingTakesTheShippedSourcesOfEveryProductFolder) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"platform/process.cpp", true},          {"platform/unix_connect.hpp", true},
      {"host/shell/single_instance.cpp", true}, {"sorvaned/internal/dataplane.cpp", true},
      {"it-helper/realsys.cpp", true},         {"consent-prompt/consent_request.cpp", true},
      {"publisher/x11_source.cpp", true},      {"panestream-helper/output.cpp", true},
      {"host/shell/single_instance_test.cpp", false}, {"platform/pipe_for_tests.cpp", false},
      {"publisher/fuzz/viewer_message_fuzz.cpp", false}, {"host/shell/end_to_end/demo_walk_test.cpp", false},
      {"testing/full_backlog_listener.hpp", false},      {"web/src/main.ts", false},
  };
  for (const auto& [path, read] : rows) EXPECT_EQ(product_source(path), read) << path;
}

TEST(BlockingWaits, EveryWaitOnAnotherProcessOrTheKernelIsListedWithItsBound) {
  ASSERT_TRUE(fs::is_directory(source_root() / "platform")) << source_root();
  const Reading reading = read_waits(can_wait, allowed);
  EXPECT_GT(reading.files, 400u);
  EXPECT_TRUE(reading.unlisted.empty())
      << "a wait on what another process or the kernel holds ends at a bound (a deadline, a time-out, a poll "
         "first), or lasts as long as what it serves; say which on the list in this test:\n"
      << reading.unlisted;
}

}  // namespace

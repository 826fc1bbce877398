// A peer connection calls its owner back (the callbacks it was given, its events, a sender's
// key-frame requests) on threads of its own: webrtcbin's and the streaming threads. A call of the
// peer made there that waits for such a thread waits for itself: the pipeline's stop waits for every
// one of them, a signalling step for webrtcbin's answer, a closer's end for the close it runs (a
// close asked in a message's callback hung for good). So every callback of the owner's runs through
// call_back, which tells the peer whose callback the thread runs, and every wait of that kind is
// made in a function that first asks it (running_a_callback_of, callbacks_running), unless it is
// listed here with why it never waits for such a thread. The callbacks are read from the peer's
// header: each std::function member of its structs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const char* const peer_header = "publisher/room_webrtc.hpp";
const char* const peer_source = "publisher/room_webrtc.cpp";

// The names of the callbacks a header's structs hold: each std::function member.
std::set<std::string> callbacks_declared(const std::string& header) {
  static const std::regex member(R"re(std::function<[^;]*?>\s*(\w+)\s*;)re");
  std::set<std::string> names;
  for (std::sregex_iterator it(header.begin(), header.end(), member), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

std::set<std::string> peer_callbacks() {
  std::ifstream in(fs::path(QUELBY_TREE) / peer_header);
  std::stringstream text;
  text << in.rdbuf();
  return callbacks_declared(text.str());
}

// A call of one of `callbacks` made straight, not through call_back.
bool calls_back_straight(const std::string& line, const std::set<std::string>& callbacks) {
  static const std::regex call(R"re((\.|->)(\w+)\s*\()re");
  const std::string code = quelby::testing::code_outside_texts(line);
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it)
    if (callbacks.contains((*it)[2].str())) return true;
  return false;
}

// A wait for another thread: the pipeline's stop, a condition or a promise waited for, a thread
// joined, a pause in a loop that waits for what another thread does, a pad's stream lock.
bool waits_for_a_thread(const std::string& line) {
  static const std::regex wait(R"re(gst_element_set_state\s*\(.*GST_STATE_NULL|\.wait(_for|_until)?\s*\()re"
                               R"re(|\bgst_promise_wait\s*\(|\.join\s*\(\s*\)|\bpause_for\s*\(|\bGST_PAD_STREAM_LOCK\s*\()re");
  return std::regex_search(quelby::testing::code_outside_texts(line), wait);
}

// Whether the function around line `at` (read back to the line that opens it at the left margin)
// asks, before that line, whether this thread runs a callback of a peer.
bool asked_before(const std::vector<std::string>& lines, std::size_t at) {
  for (std::size_t back = at + 1; back-- > 0;) {
    const std::string code = quelby::testing::code_outside_texts(lines[back]);
    if (back < at && (code.find("running_a_callback_of(") != std::string::npos ||
                      code.find("callbacks_running") != std::string::npos))
      return true;
    if (!lines[back].empty() && !std::isspace(static_cast<unsigned char>(lines[back][0])) && lines[back].back() == '{')
      return false;
  }
  return false;
}

std::vector<std::size_t> places_that_wait_for_their_own_thread(const std::vector<std::string>& lines,
                                                               const std::set<std::string>& callbacks) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (calls_back_straight(lines[n], callbacks) || (waits_for_a_thread(lines[n]) && !asked_before(lines, n)))
      found.push_back(n + 1);
  }
  return found;
}

TEST(PeerCallbackThreads, TheFormsAreFound) {
  EXPECT_EQ(callbacks_declared("struct C {\n  std::function<void(const std::string& label, std::span<const "
                               "std::uint8_t> message)> on_data;\n  std::function<void(int)>\n      on_frame;\n"
                               "  std::string name;\n};\n"),
            (std::set<std::string>{"on_data", "on_frame"}));
  const std::set<std::string> callbacks = {"on_data", "on_channel_open"};
  const auto read = [&](const std::vector<std::string>& lines) {
    return places_that_wait_for_their_own_thread(lines, callbacks);
  };
  quelby::testing::expect_samples_read(read, {
      {"a close that stops the pipeline without asking",
       "void WebRtcPeer::close() {\n"
       "  gst_element_set_state(state_->pipeline, GST_STATE_NULL);\n"
       "}\n",
       {2}},
      {"a signalling step that waits for webrtcbin without asking, and one that asks",
       "std::expected<void, std::string> set_remote(State& state) {\n"
       "  if (auto done = set.wait(\"set-remote-description\", limit); !done) return done;\n"
       "}\n"
       "std::expected<void, std::string> set_local(State& state) {\n"
       "  if (running_a_callback_of(state)) return refused();\n"
       "  if (auto done = set.wait(\"set-local-description\", limit); !done) return done;\n"
       "}\n",
       {2}},
      {"an ask in an earlier function counts for none after it",
       "void PeerCloser::close() {\n"
       "  if (!callbacks_running.empty()) return;\n"
       "}\n"
       "void PeerCloser::finish() {\n"
       "  closing.join();\n"
       "}\n",
       {5}},
      {"callbacks called straight, and through call_back",
       "  if (self->callbacks.on_data) self->callbacks.on_data(label, message);\n"
       "  if (current) current->on_channel_open(label);\n"
       "  call_back(*self, self->callbacks.on_data, label, message);\n"
       "  callbacks_.on_disconnected(reason);\n",
       {1, 2}},
      {"a pause and a stream lock, and a name in a text or a comment",
       "void Pacer::admit() {\n"
       "  quelby::platform::pause_for(std::chrono::nanoseconds(start - now));\n"
       "  GST_PAD_STREAM_LOCK(pad);\n"
       "  log(\"cv.wait(lock) timed out\");\n"
       "  // the pipeline's stop (gst_element_set_state(p, GST_STATE_NULL)) waits\n"
       "}\n",
       {2, 3}},
  });
}

TEST(PeerCallbackThreads, NoCallOfAPeerWaitsForTheThreadItsOwnCallbackRunsOn) {
  const auto callbacks = peer_callbacks();
  for (const char* name : {"on_data", "on_ice_candidate", "on_video_access_unit", "on_keyframe_request",
                           "on_connection_state", "accept_channel", "on_channel_open", "on_channel_closed"})
    EXPECT_TRUE(callbacks.contains(name)) << name << " is not read from " << peer_header << " as a callback";
  const quelby::testing::AllowedPlaces allowed = {
      {{peer_source, "GST_PAD_STREAM_LOCK(pad)"},
       "stop_sctp_input: run by take_down's stopping thread alone, beside the pipeline's own stop (see below)"},
      {{peer_source, "state->owner_calls_done.wait("},
       "take_down: run by close() on the caller's thread only once it asked whether that thread runs one of the "
       "peer's callbacks, and on a thread of its own if it does"},
      {{peer_source, "gst_element_set_state(state->pipeline, GST_STATE_NULL)"},
       "take_down: run by close() on the caller's thread only once it asked whether that thread runs one of the "
       "peer's callbacks, and on a thread of its own if it does"},
      {{peer_source, "if (!down) gst_element_set_state(GST_ELEMENT(object), GST_STATE_NULL)"},
       "stop_late_elements: run by take_down's stopping thread alone, after the pipeline's own stop"},
      {{peer_source, "stop->changed.wait_until("},
       "take_down's bounded wait for its stopping thread: take_down runs on the caller's thread only once close() "
       "asked whether that thread runs one of the peer's callbacks, and on a thread of its own if it does"},
      {{peer_source, "stopping.join()"},
       "take_down: joins its stopping thread only once that thread said the stop was done (it then only returns)"},
      {{peer_source, "state->callbacks_done.wait("},
       "take_down past its bound: waits for the owner's callbacks running on other threads; run on a thread of its "
       "own when close() was asked inside one of them, which returns once close() did"},
      {{peer_source, "shared_->changed.wait_until("},
       "PromiseWait::wait: asked only by describe_and_set_local and set_remote, which refuse first inside a callback"},
      {{peer_source, "gst_promise_wait(promise_)"},
       "PromiseWait::wait: asked only by describe_and_set_local and set_remote, which refuse first inside a callback"},
      {{peer_source, "release->done_changed.wait_until("},
       "the release on the clock's thread, which runs no callback of a peer's owner and waits for no peer's thread "
       "(made on the clock's thread itself, it lets go in place)"},
      {{peer_source, "quelby::platform::pause_for(std::chrono::nanoseconds(start - now))"},
       "the pacer's pause on its sender's own streaming thread: the pacing itself, which waits for no thread"},
      {{peer_source, "queue->changed.wait("}, "PeerCloser::run: the closing thread's own wait for peers to close"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), [](const fs::path& relative) { return relative.generic_string() == peer_source; },
      allowed,
      [&](const fs::path&, const std::vector<std::string>& lines) {
        return places_that_wait_for_their_own_thread(lines, callbacks);
      },
      0,
      "a callback of a peer's owner called straight (call it through call_back, so that the peer knows whose "
      "callback the thread runs), or a wait for another thread (the pipeline's stop, a promise, a join, a pause) "
      "in a function that does not first ask whether it runs inside one of the peer's callbacks "
      "(running_a_callback_of): made there it waits for itself; hand the work to another thread or refuse it, or "
      "list the place with why it never waits for such a thread",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE

// A call that waits for a media pipeline's streaming threads (a stop to NULL or READY joins every one
// of them, a pad's stream lock waits for the buffer being pushed under it, a task's join for its
// loop) waits for ever on a thread that never comes back: an element stuck in a send, a peer that
// stopped answering. A peer's close made that wait with no bound, and held its closer for good.
// This guard reads the product's sources and fails on such a call in a function that waits for
// nothing with a deadline (platform::deadline_after) itself, unless it is listed here with what
// bounds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the code waits for a pipeline's streaming threads: a state change down to READY or NULL,
// a pad's stream lock, a task's stop or join, a state or promise waited for with no time-out.
bool waits_for_streaming_threads(const std::string& line) {
  static const std::regex stop(R"re(\bgst_element_set_state\s*\([^;]*\bGST_STATE_(NULL|READY)\b)re");
  static const std::regex unbounded(
      R"re(\b(gst_element_get_state|gst_bus_timed_pop(_filtered)?|gst_bus_poll)\s*\([^;]*\bGST_CLOCK_TIME_NONE\b)re");
  static const std::regex blocking(
      R"re(\b(GST_PAD_STREAM_LOCK|gst_pad_stop_task|gst_task_join|gst_task_stop_and_join|gst_promise_wait)\s*\()re");
  const std::string code = quelby::testing::code_outside_texts(line);
  return std::regex_search(code, stop) || std::regex_search(code, unbounded) || std::regex_search(code, blocking);
}

// The lines of such calls in a function (read from the line that opens it at the left margin to the
// line that closes it there) that waits for no deadline of its own.
std::vector<std::size_t> unbounded_streaming_waits(const fs::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  std::vector<std::size_t> waits;
  bool bounded = false;
  auto close_function = [&] {
    if (!bounded) found.insert(found.end(), waits.begin(), waits.end());
    waits.clear();
    bounded = false;
  };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    const bool at_margin = !code.empty() && !std::isspace(static_cast<unsigned char>(code[0]));
    if (at_margin && code[0] != '}' && code[0] != '#' && code.ends_with("{")) {
      close_function();
    }
    if (waits_for_streaming_threads(lines[n])) waits.push_back(n + 1);
    if (code.find("deadline_after(") != std::string::npos) bounded = true;
    if (at_margin && code.starts_with("}")) close_function();
  }
  close_function();
  return found;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/room_webrtc.cpp", "GST_PAD_STREAM_LOCK(pad);"},
     "stop_sctp_input: run only by take_down's stopping thread, which the close waits for within the peer's "
     "pipeline_stop_limit"},
    {{"publisher/room_webrtc.cpp", "if (!down) gst_element_set_state(GST_ELEMENT(object), GST_STATE_NULL);"},
     "stop_late_elements: run only by take_down's stopping thread, after the pipeline's own stop, within the same "
     "bound"},
};

TEST(StreamingThreadWaits, TheFormsAreFound) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return unbounded_streaming_waits({}, lines); },
      {
      {"a close that stops the pipeline on its caller's thread",
       "void take_down(const std::shared_ptr<State>& state) {\n"
       "  stop_sctp_input(state->pipeline);\n"
       "  gst_element_set_state(state->pipeline, GST_STATE_NULL);\n"
       "  let_go_on_the_clock_thread(objects(state), state);\n"
       "}\n",
       {3}},
      {"a stop waited for within a deadline",
       "void take_down(const std::shared_ptr<State>& state) {\n"
       "  std::thread stopping([state] { gst_element_set_state(state->pipeline, GST_STATE_NULL); });\n"
       "  stop->changed.wait_until(lock, platform::deadline_after(limit), [&] { return stop->stopped; });\n"
       "}\n",
       {}},
      {"the deadline of another function counts for none after it",
       "void bounded() {\n"
       "  (void)platform::deadline_after(limit);\n"
       "}\n"
       "void unbounded(GstPad* pad, GstElement* bin) {\n"
       "  GST_PAD_STREAM_LOCK(pad);\n"
       "  gst_element_set_state (bin, GST_STATE_READY);\n"
       "  gst_element_get_state(bin, nullptr, nullptr, GST_CLOCK_TIME_NONE);\n"
       "  gst_task_join(task);\n"
       "  (void)gst_promise_wait(promise);\n"
       "}\n",
       {5, 6, 7, 8, 9}},
      {"a start, a state asked with a time-out, and names in a text or a comment",
       "void start(GstElement* bin) {\n"
       "  gst_element_set_state(bin, GST_STATE_PLAYING);\n"
       "  gst_element_get_state(bin, nullptr, nullptr, GST_SECOND);\n"
       "  fail(\"gst_element_set_state(bin, GST_STATE_NULL) failed\");\n"
       "  // GST_PAD_STREAM_LOCK(pad) waits for the push\n"
       "}\n",
       {}},
  });
}

TEST(StreamingThreadWaits, EveryWaitForAPipelinesStreamingThreadsHasABound) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed, unbounded_streaming_waits, 100,
      "a call that waits for a media pipeline's streaming threads (a stop to NULL or READY, a pad's stream lock, a "
      "task's join, a state or promise with no time-out) in a function that waits for no deadline: a thread that "
      "never comes back holds the caller for good; run it where it is waited for within a bound "
      "(platform::deadline_after), or list the place with what bounds it",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE

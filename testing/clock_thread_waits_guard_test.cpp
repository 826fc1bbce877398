// The media library's system clock runs every due wait of the process on one thread, one at a
// time. Work handed to it through a wait of its own and then waited for never runs when the
// handing is made on that very thread (a peer closed from a timer's callback): the hand-over waits
// for itself until its bound, and every other peer's close and DTLS timer waits behind it. This
// guard reads the product's sources and fails on a wait put on the clock in a function that does
// not first ask whether it runs on the clock's thread (system_clock_thread), unless it is listed
// here with why nothing waits for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool puts_a_wait_on_the_clock(const std::string& line) {
  static const std::regex wait(R"re(\bgst_clock_id_wait(_async)?\s*\()re");
  return std::regex_search(quelby::testing::code_outside_texts(line), wait);
}

// The lines that put a wait on the clock in a function that never looks at whose thread it runs on:
// the function is read back to the line that opens it (one that starts at the first column).
std::vector<std::size_t> unasked_clock_waits(const fs::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (!puts_a_wait_on_the_clock(lines[n])) continue;
    bool asked = false;
    for (std::size_t back = n + 1; back-- > 0;) {
      const std::string code = quelby::testing::code_outside_texts(lines[back]);
      if (code.find("system_clock_thread") != std::string::npos) asked = true;
      if (!lines[back].empty() && !std::isspace(static_cast<unsigned char>(lines[back][0])) &&
          lines[back].back() == '{')
        break;
    }
    if (!asked) found.push_back(n + 1);
  }
  return found;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/room_webrtc.cpp", "if (gst_clock_id_wait_async("},
     "learn_the_clock_thread: its callback only notes the clock's thread, and nothing waits for it"},
};

TEST(ClockThreadWaits, TheFormsAreFound) {
  const std::vector<std::string> unasked = {
      "void let_go(std::vector<void*> objects) {",
      "  GstClockID due = gst_clock_new_single_shot_id(clock, now);",
      "  const GstClockReturn scheduled = gst_clock_id_wait_async(",
      "      due, callback, held, destroy);",
      "}",
  };
  EXPECT_EQ(unasked_clock_waits({}, unasked), std::vector<std::size_t>{3});
  const std::vector<std::string> asked = {
      "void let_go(std::vector<void*> objects) {",
      "  if (std::this_thread::get_id() == system_clock_thread.load()) return unref_here(objects);",
      "  const GstClockReturn scheduled = gst_clock_id_wait_async(due, callback, held, destroy);",
      "  (void)gst_clock_id_wait(due, nullptr);",
      "}",
  };
  EXPECT_EQ(unasked_clock_waits({}, asked), std::vector<std::size_t>{});
  EXPECT_TRUE(puts_a_wait_on_the_clock("  gst_clock_id_wait (id, &jitter);"));
  EXPECT_FALSE(puts_a_wait_on_the_clock("  // gst_clock_id_wait_async(due) hands it over"));
  EXPECT_FALSE(puts_a_wait_on_the_clock("  log(\"gst_clock_id_wait(\");"));
  EXPECT_FALSE(puts_a_wait_on_the_clock("  my_gst_clock_id_wait(id);"));
}

TEST(ClockThreadWaits, EveryWaitPutOnTheClockAsksWhoseThreadItRunsOn) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed, unasked_clock_waits, 100,
      "a wait put on the system clock in a function that does not ask whether it runs on the clock's own thread "
      "(system_clock_thread): made there, work handed over and waited for waits for itself, and every other wait of "
      "the clock behind it; do the work in place there, or list the place with why nothing waits for it",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE

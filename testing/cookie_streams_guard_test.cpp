// The address sanitizer keeps a cookie stream's pointer to its writer in memory the leak checker
// never scans, so a writer behind a stream still open when its program ends is reported as lost,
// the program ends with the checker's code instead of its own, and symbolizing the report costs
// each such program a third of a second. Every function of the shipped sources that makes a cookie
// stream is listed here with how its writer is kept out of that report (and only that one). A new
// one fails this guard until it is listed, and a listed one that no longer makes one fails it too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> cookie_streams = {
    {"platform/bounded_log.cpp:open_bounded_log_stream",
     "the bounded log's stream: its writer is marked for the checker to skip once the stream owns it, and "
     "freed at fclose"},
};

bool makes_a_cookie_stream(const std::string& code) { return code.find("fopencookie") != std::string::npos; }

TEST(CookieStreams, EveryCookieStreamKeepsItsWriterOutOfTheLeakReport) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, makes_a_cookie_stream), cookie_streams,
      " makes a cookie stream and is not yet listed with how its writer is kept out of the leak report "
      "(mark it with __lsan_ignore_object once the stream owns it)",
      " is listed but no longer makes a cookie stream"));
}

}  // namespace

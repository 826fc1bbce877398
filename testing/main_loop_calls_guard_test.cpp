// glib's invoke runs its function at once on the calling thread whenever the loop's context is free
// (before the loop runs, or between runs), not on the loop's thread: toolkit calls then run off the
// main thread, and a quit asked then is lost, so the loop never ends. What another thread hands to
// the window's loop is queued to it (an idle source) and what the main thread asks runs there. This
// test fails on a shipped source that calls invoke.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

TEST(MainLoopCalls, NoShippedSourceHandsWorkToTheLoopThroughInvoke) {
  std::ostringstream found;
  std::size_t read = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"host", "platform", "consent-prompt", "publisher", "panestream-helper", "it-helper", "sorvaned"},
      [&](const std::string& relative, const std::filesystem::path& file) {
        ++read;
        std::ifstream in(file);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
          ++number;
          if (quelby::testing::code_of(line).find("g_main_context_invoke") != std::string::npos)
            found << "  " << relative << ":" << number << ": " << line << "\n";
        }
      });
  EXPECT_GT(read, 100u);
  EXPECT_TRUE(found.str().empty()) << "work for the window's loop is queued to it (an idle source) from another "
                                      "thread and run at once on the main thread; these call invoke:\n"
                                   << found.str();
}

}  // namespace

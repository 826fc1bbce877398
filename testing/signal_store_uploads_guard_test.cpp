// A program that opens the signal store without routes gets no upload thread: what it records is
// saved at every tick and at its end, and never leaves the computer, while nothing says so. Every
// shipped open of the store hands it the routes its signals go out on; an open without them is
// allowed only where it is listed here with why. This test reads every shipped source and fails on
// another.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool opens_the_store(const std::string& code) { return code.find("open_signal_store(") != std::string::npos; }

TEST(SignalStoreUploads, EveryShippedOpenOfTheStoreHandsItTheRoutesItsSignalsGoOutOn) {
  // "<file>:<function>" → why it needs not name the routes.
  const std::map<std::string, std::string> known = {
      {"host/foundation/signals.cpp:open_signal_store", "the open itself: it starts the thread with the routes given"},
      {"host/shell/setup_hook.cpp:setup_app",
       "calls the program's own open (default_setup_services), which names the routes"},
  };
  const std::vector<std::string> naming_routes = {"routes"};
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders, quelby::testing::top_level_functions, opens_the_store,
      naming_routes);
  EXPECT_GE(found.size(), 2u);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      unchecked, known,
      " opens the signal store without naming the routes of its upload: nothing it records would ever be sent; "
      "hand it the program's routes (clients::DefaultSignalRoutes), or list it here with why",
      " is listed but opens no signal store, or names its routes now", found));
}

}  // namespace

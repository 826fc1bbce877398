#include "panestream-helper/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace quelby::panestream {
namespace {

TEST(DispatchTest, TheTableHoldsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 4u) << entry.name;
    EXPECT_LE(entry.name.size(), 23u) << entry.name;
  }
  EXPECT_EQ(names.size(), 35u);
}

}  // namespace
}  // namespace quelby::panestream

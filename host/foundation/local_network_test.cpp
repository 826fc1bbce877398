#include "host/foundation/local_network.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quelby::foundation {
namespace {

TEST(LocalNetworkAccess, IsNotApplicableOnEveryCall) {
  EXPECT_EQ(local_network_access(), "\"not_applicable\"");
  EXPECT_EQ(local_network_access(), "\"not_applicable\"");
}

TEST(LocalNetworkAccess, CheckThatFailsInsideItsTaskAnswersUnknown) {
  auto failing = []() -> LocalNetworkPermission { throw std::runtime_error("check broke"); };
  EXPECT_EQ(local_network_access(failing), "\"unknown\"");
  EXPECT_EQ(local_network_access([] { return LocalNetworkPermission::blocked; }), "\"blocked\"");
}

}  // namespace
}  // namespace quelby::foundation

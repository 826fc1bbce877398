/*
 * Checks language_error_code alone: status 0 keeps its fixed code despite a detail code, whereas
 * 500 gives way to one.
 */
#include "host/foundation/account_language.hpp"

#include <gtest/gtest.h>

namespace quelby::foundation {
namespace {

TEST(LanguageErrorCode, MapsStatusAndDetailCode) {
  EXPECT_EQ(language_error_code(0, "x"), "unreachable");
  EXPECT_EQ(language_error_code(400, std::nullopt), "language_invalid");
  EXPECT_EQ(language_error_code(418, std::nullopt), "status_418");
  EXPECT_EQ(language_error_code(500, "busy"), "busy");
}

}  // namespace
}  // namespace quelby::foundation

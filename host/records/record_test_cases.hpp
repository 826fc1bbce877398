// Table-driven checks shared by the record tests: each case is a text and either nothing (it reads)
// or a piece of the error text it must fail with.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace quelby::records::testing_support {

struct ReadCase {
  std::string text;
  std::string error;  // empty: the text reads
};

template <class Parse>
void expect_reads(Parse parse, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto read = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.error)) << c.text;
      // Every refusal of text carries its place.
      EXPECT_THAT(read.error(), ::testing::HasSubstr(" at line ")) << c.text;
    }
  }
}

// Text nested `levels` deep in arrays around `inner`.
inline std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace quelby::records::testing_support

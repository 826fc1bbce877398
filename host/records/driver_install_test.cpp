/*
 * Feeds whole installer outputs to the search and compares the record found, or none, for each.
 */
#include "host/records/driver_install.hpp"

#include <gtest/gtest.h>

namespace quelby::records::linux_gpu {
namespace {

TEST(RunResult, FindsTheFirstResultLine) {
  struct Case {
    const char* output;
    std::optional<RunResult> expected;
  };
  // The prefix must match exactly: "result:{" lacks the space and "Result: " differs in case, so
  // that row yields its third line. A prefixed line that does not read hides a good one after it.
  // Unknown members such as "log" are skipped.
  const Case cases[] = {
      {"result: {}\n", RunResult{"", ""}},
      {"checking\r\nresult: {\"state\":\"done\",\"reason\":\"already_loaded\",\"log\":[1]}\r\n",
       RunResult{"done", "already_loaded"}},
      {"result: {\"state\":\"installed\"}  \nresult: {\"state\":\"refused\"}\n", RunResult{"installed", ""}},
      {"result:{\"state\":\"done\"}\nResult: {\"state\":\"done\"}\nresult: {\"state\":\"refused\",\"reason\":\"no_nvidia_gpu\"}",
       RunResult{"refused", "no_nvidia_gpu"}},
      {"result: \nresult: {\"state\":\"done\"}\n", std::nullopt},
      {"result: {\"state\":1}\nresult: {\"state\":\"done\"}\n", std::nullopt},
      {"result: {\"state\":null}\n", std::nullopt},
      {"result: {\"state\":\"a\",\"state\":\"a\"}\n", std::nullopt},
      {"result: {\"state\":\"a\"} {}\n", std::nullopt},
      {"result: [\"done\",\"already_loaded\"]\n", std::nullopt},
      {"result:\nresu\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_run_result(c.output), c.expected) << c.output;
}

}  // namespace
}  // namespace quelby::records::linux_gpu

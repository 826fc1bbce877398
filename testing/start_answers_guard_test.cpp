// A host program that the platform starts to run something for it (a service's host, a task's host)
// answers whether it started it. Its word is only a word: a broken host says "0" and starts nothing.
// Every function of the shipped sources that starts a program and reads a code from what it says is
// listed here with what makes it count a start only once the started host is seen; a new one fails
// this guard until it is listed, and a listed one that no longer looks at the host fails it too.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> start_answer_readers = {
    {"platform/scheduled_tasks.cpp:run_located",
     "the task host's \"0 PID\" counts only when is_instance_host sees that pid run the task host program, in "
     "a session of its own, for this principal's task (the host stays until its starter hangs up the seen line)"},
    {"platform/service_manager.cpp:start",
     "the service host's \"0\" counts only when service_host_seen finds the service host program serving the "
     "service's control socket (the kernel's word of its listener) and answering (the host stays for that)"},
};

// What proves a host is there, for each listed reader.
const std::map<std::string, std::string> host_seen_by = {
    {"platform/scheduled_tasks.cpp:run_located", "is_instance_host("},
    {"platform/service_manager.cpp:start", "service_host_seen("},
};

bool reads_a_code_from_a_started_program(const std::string& code) {
  return code.find("start_process(") != std::string::npos && code.find("from_chars(") != std::string::npos;
}

TEST(StartAnswers, EveryStartAnsweredByItsHostIsCountedOnlyOnceTheHostIsSeen) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, reads_a_code_from_a_started_program), start_answer_readers,
      " starts a program and reads a code from its answer, and is not yet listed with what makes it count a start "
      "only once the host is seen",
      " is listed but no longer reads such an answer"));
  const auto unseen = quelby::testing::listed_functions_without(QUELBY_TREE, host_seen_by,
                                                                [](const std::string& check) { return check; });
  EXPECT_TRUE(unseen.empty()) << "counts its host's word without looking at the host: "
                              << ::testing::PrintToString(unseen);
}

TEST(StartAnswers, TheReadingFindsAStartWhoseCodeIsRead) {
  EXPECT_TRUE(reads_a_code_from_a_started_program(
      "auto host = start_process(options); auto [end, ec] = std::from_chars(said.data(), stop, code);"));
  EXPECT_FALSE(reads_a_code_from_a_started_program("auto host = start_process(options); return host->wait();"));
  EXPECT_FALSE(reads_a_code_from_a_started_program("std::from_chars(text.data(), end, value);"));
}

}  // namespace

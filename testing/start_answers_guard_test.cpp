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

namespace {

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
  const auto flagged = quelby::testing::flagged_functions(
      QUELBY_TREE, {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"},
      quelby::testing::top_level_functions, reads_a_code_from_a_started_program, {});
  std::set<std::string> unlisted, listed_unused;
  for (const auto& key : flagged.found)
    if (!start_answer_readers.contains(key)) unlisted.insert(key);
  for (const auto& [key, why] : start_answer_readers)
    if (!flagged.found.contains(key)) listed_unused.insert(key);
  EXPECT_TRUE(unlisted.empty()) << "a function that starts a program and reads a code from its answer, not yet "
                                   "listed with what makes it count a start only once the host is seen: "
                                << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(listed_unused.empty()) << "listed but no longer reading such an answer: "
                                     << ::testing::PrintToString(listed_unused);
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"platform"}, [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          const auto seen = host_seen_by.find(relative + ":" + function.name);
          if (seen == host_seen_by.end()) continue;
          EXPECT_NE(function.code.find(seen->second), std::string::npos)
              << seen->first << " counts its host's word without looking at the host (" << seen->second << ")";
        }
      });
}

TEST(StartAnswers, TheReadingFindsAStartWhoseCodeIsRead) {
  EXPECT_TRUE(reads_a_code_from_a_started_program(
      "auto host = start_process(options); auto [end, ec] = std::from_chars(said.data(), stop, code);"));
  EXPECT_FALSE(reads_a_code_from_a_started_program("auto host = start_process(options); return host->wait();"));
  EXPECT_FALSE(reads_a_code_from_a_started_program("std::from_chars(text.data(), end, value);"));
}

}  // namespace

// A step that disables or stops the Cell supervisor's task and then answers a failure leaves the
// Cell without a supervisor until something starts it again. Every such answer says which it is:
// the task given back (with_the_supervisor_task_given_back: the Cell was whole, or why it stays
// stopped) or left stopped past the point of no return (with_the_supervisor_left_stopped: what the
// Cell is left as and what finishes it). This test reads every shipped function that disables or
// stops the task and fails on a failure answered after it, before the task is deleted or started
// again, that goes through neither; the few that answer otherwise are listed with why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> allowed{
    {"host/cell/supervisor_install.cpp:disable_supervisor_task",
     "the stop's own answer (a run its end may have left going): every caller that stopped the task through it "
     "says whether it is given back"},
};

const std::vector<std::string> stops = {"disable_supervisor_task(", "stop_supervisor_before_reset(",
                                        "stop_supervisor_task("};
// Past the task's deletion there is none to give back, and past a start of it (a refresh, a
// registration again) it was given back; a start in a branch ends the reading too, so a failure
// answered on the branch without it is read by eye.
const std::vector<std::string> ends = {"delete_supervisor_task(", "refresh_cell_supervisor(",
                                       "register_supervisor_task("};
// A task that could not be disabled was never stopped: that refusal says so of the task.
const std::vector<std::string> answers_that_say = {"given_back(", "left_stopped(", "task_not_disabled("};

bool holds_any(const std::string& code, const std::vector<std::string>& words) {
  for (const auto& word : words)
    if (code.find(word) != std::string::npos) return true;
  return false;
}

// The failures a function answers after its first stop of the task and before the task is deleted
// or started again that say nothing of the task, each as its return statement. The function's own first line (its
// name, which may be a stop's) and the stop's own line (its refusal speaks for itself) are passed.
std::vector<std::string> unsaid_failures(const std::string& code) {
  std::vector<std::string> unsaid;
  const std::size_t body = code.find('\n');
  if (body == std::string::npos) return unsaid;
  std::size_t stop = std::string::npos;
  for (const auto& word : stops) stop = std::min(stop, code.find(word, body));
  if (stop == std::string::npos) return unsaid;
  const std::size_t from = code.find('\n', stop);
  std::size_t to = code.size();
  for (const auto& word : ends) to = std::min(to, code.find(word, from));
  for (std::size_t at = code.find("return", from); at < to; at = code.find("return", at + 1)) {
    const bool starts_word =
        at == 0 || (!std::isalnum(static_cast<unsigned char>(code[at - 1])) && code[at - 1] != '_');
    const bool word = starts_word && at + 6 < code.size() && (code[at + 6] == ' ' || code[at + 6] == ';');
    if (!word) continue;
    const std::size_t end = code.find(';', at);
    std::string statement = code.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    for (char& c : statement)
      if (c == '\n') c = ' ';
    if (statement == "return {};" || statement == "return true;" || statement == "return false;") continue;
    if (!holds_any(statement, answers_that_say)) unsaid.push_back(statement);
  }
  return unsaid;
}

TEST(SupervisorTaskGiveBack, TheReaderFindsAFailureAnsweredAfterAStopWithoutAWordOfTheTask) {
  const std::string code =
      "std::expected<void, E> f(Clock& clock) {\n"
      "  if (auto stopped = stop_supervisor_before_reset(clock); !stopped) return stopped;\n"
      "  if (auto a = step(); !a) return std::unexpected(with_the_supervisor_task_given_back(a.error()));\n"
      "  if (auto b = step(); !b)\n"
      "    return std::unexpected(b.error());\n"
      "  if (auto c = step(); !c) return left_stopped(c.error());\n"
      "  if (auto e = step(); !e) return std::unexpected(e.error());\n"
      "  if (auto started = refresh_cell_supervisor(clock); !started) return started;\n"
      "  if (auto f = step(); !f) return f;\n"
      "  delete_supervisor_task();\n"
      "  if (auto d = step(); !d) return d;\n"
      "  return {};\n"
      "}\n";
  EXPECT_EQ(unsaid_failures(code),
            (std::vector<std::string>{"return std::unexpected(b.error());", "return std::unexpected(e.error());"}));
  EXPECT_TRUE(unsaid_failures("void disable_supervisor_task(Clock& clock) {\n  return {};\n}\n").empty());
}

TEST(SupervisorTaskGiveBack, EveryFailureAfterTheSupervisorsStopSaysWhetherItsTaskWasGivenBack) {
  std::set<std::string> found;
  std::set<std::string> stopping;
  std::string unsaid;
  std::size_t read = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"host"}, [&](const std::string& relative, const std::filesystem::path& file) {
        ++read;
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          const std::string key = relative + ":" + function.name;
          const std::size_t body = function.code.find('\n');
          if (body != std::string::npos && holds_any(function.code.substr(body), stops)) stopping.insert(key);
          const auto failures = unsaid_failures(function.code);
          if (failures.empty()) continue;
          found.insert(key);
          for (const auto& failure : failures) unsaid += "\n  " + key + ": " + failure;
        }
      });
  EXPECT_GT(read, 200u);
  // The reader sees the stops where they are: the reset's own stop, the removal and the put-back.
  for (const char* known : {"host/cell/supervisor_refresh.cpp:stop_supervisor_before_reset",
                            "host/cell/supervisor_refresh.cpp:remove_local_cell",
                            "host/cell/served_cell_replacement.cpp:put_back_served_cell"})
    EXPECT_TRUE(stopping.contains(known)) << known;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, allowed,
      ": answers a failure after it disabled or stopped the supervisor's task without a word of the task; "
      "answer it through cell::with_the_supervisor_task_given_back where the Cell is still whole, or "
      "cell::with_the_supervisor_left_stopped saying what is left and what finishes it, or list it here with why",
      ": no longer answers a failure after a stop of the task without a word of it"))
      << unsaid;
}

}  // namespace

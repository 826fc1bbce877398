// A guard over the tests that run the consent prompt: the prompt answers "timeout" by itself once
// its fixed minute is up, and a loaded machine can take longer than that over a test's steps, which
// then fail on a prompt that is gone, checking nothing. Each such test runs in a fixture that asks
// again when a prompt's minute ran out (its TearDown settles `prompt_minute_tries`), and none waits
// for something of the prompt longer than the prompt's own minute, past which nothing of it can
// come. A new test of the prompt program outside such a fixture, or a wait past the minute, fails
// this test until it is mended or listed with why it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The prompt's own minute, in seconds, past which no wait for it can see anything of it.
constexpr long prompt_minute_seconds = 60;

TEST(PromptMinute, EveryTestOfThePromptProgramAsksAgainWhenThePromptsMinuteRanOut) {
  // "<file>:<suite>" (a fixture that does not ask again) or "<file>:<suite>.<test> waits <n> s"
  // → why it holds all the same.
  const std::map<std::string, std::string> known = {
      {"consent-prompt/consent_program_test.cpp:PromptMinuteRunAgain",
       "reckons how long a run again is read from given times alone, and starts no prompt"}};
  const quelby::testing::WordedPattern test_head{std::regex(R"(^TEST(_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))"), {"TEST"}};
  const quelby::testing::WordedPattern class_head{
      std::regex(R"(^(class|struct)\s+(\w+)\s*(final\s*)?(:\s*public\s+([\w:]+))?)"), {"class", "struct"}};
  const quelby::testing::WordedPattern long_wait{std::regex(R"(\bseconds\((\d+)\))"), {"seconds("}};
  std::set<std::string> found;
  std::size_t prompt_files = 0;
  const fs::path tree(QUELBY_TREE);
  const std::size_t files = quelby::testing::for_each_source(
      tree, [](const fs::path& relative) { return relative.filename().string().ends_with("_test.cpp"); },
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        bool runs_the_prompt = false;
        for (const auto& line : lines)
          runs_the_prompt = runs_the_prompt || quelby::testing::code_outside_texts(line).find(
                                                   "QUELBY_CONSENT_PROMPT_PATH") != std::string::npos;
        if (!runs_the_prompt) return;
        ++prompt_files;
        const std::string file = relative.generic_string();
        // Each class's first base, and the classes whose own code settles the prompt's minute.
        std::map<std::string, std::string> base;
        std::set<std::string> settling;
        std::string in_class, test;
        for (const auto& line : lines) {
          const std::string code = quelby::testing::code_outside_texts(line);
          std::smatch match;
          if (class_head.in(code, match)) {
            in_class = match[2].str();
            if (match[5].matched) base[in_class] = match[5].str();
          } else if (line.starts_with("};")) {
            in_class.clear();
          }
          if (!in_class.empty() && code.find("prompt_minute_tries.settle()") != std::string::npos)
            settling.insert(in_class);
          if (test_head.in(code, match)) {
            test = match[2].str() + "." + match[3].str();
            std::string fixture = match[1].matched ? match[2].str() : "";
            for (int steps = 0; !fixture.empty() && !settling.contains(fixture) && steps < 16; ++steps)
              fixture = base.contains(fixture) ? base[fixture] : "";
            if (fixture.empty()) found.insert(file + ":" + match[2].str());
          }
          for (std::string rest = test.empty() ? "" : code; long_wait.in(rest, match); rest = match.suffix().str()) {
            if (std::stol(match[1].str()) > prompt_minute_seconds)
              found.insert(file + ":" + test + " waits " + match[1].str() + " s");
          }
        }
      });
  EXPECT_GT(files, 100u);
  EXPECT_GE(prompt_files, 1u) << "no test runs the prompt program: the guard reads the wrong name";
  EXPECT_TRUE(quelby::testing::found_as_listed(found, known, " runs the prompt program without asking again",
                                               " is listed but no longer found"));
}

// A run of one test alone in a process of its own is read within a bound, past which it is ended and
// its test fails saying only that it could not be read: a bound shorter than what that test may
// take (a prompt's minute run out again, a windowed test on a loaded machine) fails it for the
// reader's haste. Every such run says what its bound holds.
TEST(PromptMinute, EveryRunOfATestAloneIsReadForAsLongAsThatTestMayTake) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"consent-prompt/consent_program_test.cpp", "std::to_string(run)}}, *limit);"},
       "a prompt test's run again: as long as its first run took and the long bound more (a test of several "
       "prompts takes minutes on a loaded machine), at least a run whose prompt's minute ran out again, within "
       "what the test's own time limit leaves"},
      {{"consent-prompt/consent_program_test.cpp", "2 * alone_run_limit);"},
       "a run that plays a fault and then runs again once: two such runs"},
      {{"testing/alone_in_own_process_test.cpp", "std::chrono::seconds(10));"},
       "a run that never ends by itself, ended at that bound on purpose to see what it started go with it"},
      {{"testing/alone_in_own_process.hpp", "inline AloneRun run_this_test_alone("},
       "the helper itself: the bound is its caller's, the long bound unless given"},
      {{"host/shell/gtk_shell_test.cpp", "run_this_test_alone()"},
       "the long bound (60 s): a small-screen shell test whose steps each wait within that bound; one that takes "
       "longer as a whole fails unread (not mended: not seen to take that long)"},
      {{"publisher/media_environment_test.cpp", "run_this_test_alone()"},
       "the long bound (60 s): a look at the media library's first start, which takes a second or two"},
      {{"consent-prompt/held_input_displays_for_tests.hpp", "run_this_test_alone({{std::string(own_process_variable)"},
       "the long bound (60 s): a removed-device test of the held-input question, which asks no prompt and "
       "takes about 6 s alone under the sanitizers"},
      {{"host/shell/end_to_end/interface_consent_test.cpp", "run_this_test_alone()"},
       "the long bound (60 s): an end-to-end window test that leaves the owner's screen held; one that takes "
       "longer as a whole fails unread (not mended: not seen to take that long)"},
  };
  const quelby::testing::WordedPattern run_alone{std::regex(R"(\brun_this_test_alone\()"), {"run_this_test_alone("}};
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_test_source, allowed,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        std::vector<std::size_t> found;
        // This guard names the call in its own list.
        if (relative.generic_string() == "testing/prompt_minute_guard_test.cpp") return found;
        for (std::size_t at = 0; at < lines.size(); ++at) {
          std::smatch match;
          const std::string code = quelby::testing::code_of(lines[at]);
          if (run_alone.in(code, match)) found.push_back(at + 1);
        }
        return found;
      },
      100, "read the run within what its test may take and list it here with why");
}

}  // namespace

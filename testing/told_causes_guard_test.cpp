// The consent prompt tells on standard error why a click did not count. A line written at the click
// itself is written again at each click while its cause stays (another program's window over the
// prompt taking every click, say), and a line of one cause can be put in the words of another. The
// prompt says those through its one teller (`ConsentPrompt::tell`): each cause in its own words, a
// standing one once while it lasts. Every other place of the prompt's shipped code that writes to
// standard error either ends the prompt with its next statement (said once by nature) or is listed
// here with why it is said once; a new place fails this test until it goes through the teller or
// is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

const std::map<std::string, std::string> said_once = {
    {"consent-prompt/prompt_state.cpp:say", "the writer itself: it writes the line it is given"},
    {"consent-prompt/prompt_state.cpp:tell",
     "the teller: once per press, and a cause that stands (a window over the prompt taking every click) once "
     "while it lasts"},
    {"consent-prompt/prompt_state.cpp:raise_prompt",
     "said once each time the prompt gives up lifting itself over a window that keeps raising itself"},
    {"consent-prompt/prompt_window.cpp:run_prompt_window",
     "said once as the window starts, when the toolkit's source of window events was not found"},
    {"consent-prompt/consent_main.cpp:report_fault", "the run's faults, each said once as the run ends with it"},
    {"consent-prompt/program/main.cpp:run", "an internal fault, said as the program ends with it"},
};

// The statement after position `at` (to its ';'), or what is left of the function.
std::string next_statement(const std::string& code, std::size_t at) {
  const auto end = code.find(';', at);
  if (end == std::string::npos) return "";
  const auto next_end = code.find(';', end + 1);
  return code.substr(end + 1, next_end == std::string::npos ? std::string::npos : next_end - end);
}

// The function writes to standard error somewhere without ending the prompt with the statement after.
bool writes_a_line_that_stays(const std::string& function) {
  // The texts emptied: a line's own words may hold a ';'.
  std::string code;
  for (const auto& line : quelby::testing::lines_of_text(function)) code += quelby::testing::code_outside_texts(line) + "\n";
  for (const std::string writer : {"say(", "STDERR_FILENO"}) {
    for (auto at = code.find(writer); at != std::string::npos; at = code.find(writer, at + 1)) {
      if (writer == "say(" && at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_'))
        continue;
      const std::string after = next_statement(code, at);
      const bool ends = after.find("finish_prompt(") != std::string::npos ||
                        after.find("abort(") != std::string::npos || after.find("_exit(") != std::string::npos;
      if (!ends) return true;
    }
  }
  return false;
}

TEST(ToldCauses, EveryLineOnStandardErrorOfThePromptIsSaidOnceOrEndsIt) {
  std::set<std::string> found;
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(source_root, writes_a_line_that_stays)) {
    if (key.starts_with("consent-prompt/")) found.insert(key);
  }
  for (const auto& key : found) {
    EXPECT_TRUE(said_once.contains(key))
        << key << " writes a line on standard error that is said again each time it runs: say a click's cause "
                  "through ConsentPrompt::tell, or list here why it is said once";
  }
  for (const auto& [key, why] : said_once) EXPECT_TRUE(found.contains(key)) << key << " no longer writes: " << why;
}

}  // namespace QUELBY_FILE_SCOPE

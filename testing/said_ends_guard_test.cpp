// A guard over the interface: every line the window writes of its own at the end of an operation
// the host runs (a removal's last stage) is listed here, and its English says nothing the host's
// detail under it may deny. A removal that ran to its end may still have left a saved credential
// or a scheduled task, which the host's detail names; an end line that said the program was
// removed from the computer stood under "Not everything was removed". A new end line fails here
// until it is listed with why it stays true whatever the detail says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The English texts of the window's message bundles, by key.
std::map<std::string, std::string> english_texts() {
  std::map<std::string, std::string> texts;
  const std::regex entry(R"re(^\s+"([a-z_.]+)": "((?:[^"\\]|\\.)*)",?$)re");
  for (const char* file : {"web/src/messages/en.ts", "web/src/messages/areas/en.ts"}) {
    std::istringstream lines(read_whole(std::filesystem::path(QUELBY_TREE) / file));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, entry)) texts[m[1]] = m[2];
    }
  }
  return texts;
}

TEST(SaidEnds, EveryEndLineOfAHostRunOperationSaysNoMoreThanItsDetail) {
  const std::string page = "web/src/pages/uninstall_page.tsx";
  // Each with why it is true whatever the host's detail says.
  const std::map<std::string, std::string> listed = {
      {"uninstall.removed", "the run reached its end; what it left, the detail above names"},
      {"uninstall.stopped", "the run ended before its end, said by every other last stage"},
  };
  const quelby::testing::AllowedPlaces allowed = {
      {{page, "{stage!.stage === \"removed\" ? t(\"uninstall.removed\") : t(\"uninstall.stopped\")}"},
       "the removal's end line, by its last stage"},
  };
  // A line of a page that picks a text by the stage an operation reached.
  const std::regex by_stage(R"(\bstage\b[!?]?\.stage\s*===\s*"[a-z_]+"\s*\?\s*t\()");
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        const std::string name = relative.generic_string();
        return name.starts_with("web/src/") && name.ends_with(".tsx");
      },
      allowed,
      quelby::testing::lines_taken_by([&](const std::string& line) { return std::regex_search(line, by_stage); }), 5,
      "picks a line of its own by an operation's last stage; list it and its texts here with why each stays true "
      "whatever the host's detail under it says");

  const std::map<std::string, std::string> english = english_texts();
  ASSERT_FALSE(english.empty()) << "the window's English texts were not found under " << QUELBY_TREE;
  // What the host's detail may deny: that the program, or all of it, is gone.
  const std::regex claims(R"((Quelby Host|everything|all of it)\b.*\b(removed|gone|deleted)\b)", std::regex::icase);
  for (const auto& [key, why] : listed) {
    ASSERT_TRUE(english.contains(key)) << key << " (" << why << ") is no text of the window";
    EXPECT_FALSE(std::regex_search(english.at(key), claims))
        << key << " says \"" << english.at(key) << "\", which the host's detail may deny (" << why << ")";
  }
}

}  // namespace

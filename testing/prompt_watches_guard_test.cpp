// A guard over the tree: every way the desktop facility can tell what another program did to what
// the person sees or to where a press lands (a watch of drawing, the cursor, the pointer's moves,
// the buttons, the keys, the windows) is one the consent prompt installs, or is listed here with
// the reason it needs none. A new watch added to the facility fails here until the prompt uses it
// or says why not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

// The code of a source, its trailing comments taken off.
std::string code_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream code;
  for (std::string line; std::getline(in, line);) code << quelby::testing::code_of(line) << "\n";
  return code.str();
}

// The names of the facility's watches: its virtual functions named watch_….
std::set<std::string> watches_declared(const std::string& code) {
  static const std::regex declared(R"re(virtual[^;{}]*?\b(watch_\w+)\s*\()re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declared); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// The watches a source installs through the desktop.
std::set<std::string> watches_installed(const std::string& code) {
  static const std::regex installed(R"re(desktop_\s*\.\s*(watch_\w+)\s*\()re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), installed); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(PromptWatches, TheReadingFindsDeclaredAndInstalledWatches) {
  const std::string header =
      "  virtual std::expected<void, std::string> watch_left_button(\n      std::function<void()> f) = 0;\n"
      "  virtual bool pointer_held_elsewhere() { return false; }\n"
      "  virtual std::expected<void, std::string> watch_cursor(std::function<void()> on_change) {\n";
  EXPECT_EQ(watches_declared(header), (std::set<std::string>{"watch_left_button", "watch_cursor"}));
  const std::string source = "(void)desktop_.watch_cursor([this] {});\nother.watch_drawing(x);\n";
  EXPECT_EQ(watches_installed(source), (std::set<std::string>{"watch_cursor"}));
}

TEST(PromptWatches, ThePromptInstallsEveryWatchOfTheDesktop) {
  // watch name → why the prompt needs none.
  const std::map<std::string, std::string> not_installed = {};
  const fs::path tree(QUELBY_TREE);
  const auto declared = watches_declared(code_of_file(tree / "platform/desktop_windows.hpp"));
  const auto installed = watches_installed(code_of_file(tree / "consent-prompt/prompt_state.cpp"));
  EXPECT_TRUE(declared.contains("watch_drawing")) << "the reading missed a known watch";
  for (const auto& name : declared) {
    if (!installed.contains(name) && !not_installed.contains(name)) {
      ADD_FAILURE() << name << ": the consent prompt does not install this watch of what another program does";
    }
  }
  for (const auto& [name, why] : not_installed) {
    EXPECT_TRUE(declared.contains(name)) << name << " (" << why << ") is no longer a watch";
  }
}

}  // namespace

// A key the tests press on a display is held down until its release arrives, and on a loaded
// machine that may be later than the server's repeat delay: a display that repeats held keys then
// types the key again and again, and a test reads a repeat where it waits for the next key (an 'a'
// read for the 'é' typed after it). Every display a test starts therefore comes from the one
// fixture, testing/private_display.hpp, which starts every server with key repeat off. This test
// reads the tree and fails at a start of an X server anywhere else, at a start in the fixture that
// leaves repeat on, and at a test that switches repeat back on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

const char* const fixture = "testing/private_display.hpp";

// The places outside the fixture that start an X server, each with why it may.
const AllowedPlaces allowed = {
    {{"scripts/demo", ""},
     "the demo's display for a person, who types on it as on a real keyboard (repeats included); the demo's "
     "tests type no key there"},
    {{"scripts/run", ""}, "the desktop application's display for a person, as the demo's"},
    {{"scripts/tests/demo_whole_test.py", ""},
     "drives the whole scripts/demo, whose display is the demo's own, and types no key; it names the demo's "
     "programs only to find what the demo left running"},
    {{"testing/private_display_test.cpp", "\"Xvfb\""},
     "writes the stand-in server that the fixture's stop is tested on, under the name the fixture starts"},
    {{"testing/private_display_test.cpp", "XCB_AUTO_REPEAT_MODE_ON"},
     "the fixture's own test: its control switches repeat on to show the held key is seen repeated there"},
    {{"testing/x_servers_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"testing/display_programs_guard_test.cpp", ""},
     "the list of display programs its guard reads starts of, and its samples (any line)"},
};

const std::vector<std::string> servers = {"Xvfb", "Xephyr", "Xorg", "Xnest", "Xvnc", "Xwayland", "Xdummy"};

enum class Language { cpp, script, shell, other };

Language language_of(const fs::path& relative) {
  const auto extension = relative.extension();
  if (extension == ".cpp" || extension == ".hpp" || extension == ".h") return Language::cpp;
  if (extension == ".mjs" || extension == ".js" || extension == ".ts" || extension == ".tsx" || extension == ".py") return Language::script;
  // A CMake command line (a test's COMMAND) reads as a shell's: words, comments after '#'.
  if (extension == ".sh" || extension == ".bash" || extension == ".cmake" || relative.filename() == "CMakeLists.txt")
    return Language::shell;
  return Language::other;
}

// The texts quoted in a line's code (C++ quotes only with '"'; scripts also with ' and `).
std::vector<std::string> quoted_texts(const std::string& code, Language language) {
  std::vector<std::string> texts;
  char open = 0;
  std::string text;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (open != 0) {
      if (c == '\\' && i + 1 < code.size()) {
        text += code[++i];
      } else if (c == open) {
        texts.push_back(text);
        text.clear();
        open = 0;
      } else {
        text += c;
      }
    } else if (c == '"' || (language == Language::script && (c == '\'' || c == '`'))) {
      open = c;
    }
  }
  return texts;
}

// Whether a quoted text names a server to run: the program itself ("Xvfb", "/usr/bin/Xephyr"), or
// a command line that starts it ("Xvfb :5 -screen …"); a message that names it ("Xvfb would not
// start") does not.
bool text_runs_a_server(const std::string& text) {
  if (text.find("xvfb-run") != std::string::npos) return true;
  for (const auto& server : servers) {
    if (text == server || text.ends_with("/" + server)) return true;
    for (std::size_t at = text.find(server); at != std::string::npos; at = text.find(server, at + 1)) {
      const bool command_start = at == 0 || text[at - 1] == '/' || text.compare(0, at, "exec ") == 0 ||
                                 (at >= 2 && (text.compare(at - 2, 2, "; ") == 0 || text.compare(at - 2, 2, "& ") == 0));
      const std::size_t after = at + server.size();
      if (command_start && after < text.size() && text[after] == ' ' && after + 1 < text.size() &&
          (text[after + 1] == ':' || text[after + 1] == '-'))
        return true;
    }
  }
  return false;
}

// The shell's code of a line: without a comment that starts it or follows a blank.
std::string shell_code(const std::string& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#') return "";
  const auto comment = line.find(" #");
  return comment == std::string::npos ? line : line.substr(0, comment);
}

// Whether a line of code of the given language starts an X server.
bool starts_a_server(const std::string& line, Language language) {
  if (language == Language::shell) {
    const std::string code = shell_code(line);
    if (code.find("xvfb-run") != std::string::npos) return true;
    for (const auto& server : servers) {
      if (quelby::testing::has_word(code, server)) return true;
    }
    return false;
  }
  if (language == Language::other) return false;
  const std::string code = language == Language::cpp ? quelby::testing::code_of(line) : line;
  for (const auto& text : quoted_texts(code, language)) {
    if (text_runs_a_server(text)) return true;
  }
  return false;
}

// Whether a line switches a display's key repeat on.
bool switches_repeat_on(const std::string& line) {
  for (const char* form : {"xset r on", "XAutoRepeatOn", "XCB_AUTO_REPEAT_MODE_ON", "autorepeat on"}) {
    if (line.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(XServers, TheReadingTellsAStartFromANameInAMessage) {
  struct Case {
    const char* line;
    Language language;
    bool starts;
  };
  for (const Case& c : {
           Case{R"(execlp("Xvfb", "Xvfb", requested.c_str(), "-r", nullptr);)", Language::cpp, true},
           Case{R"(std::system("Xephyr :3 -screen 640x480 &");)", Language::cpp, true},
           Case{R"(run_tool("/usr/bin/Xorg", {":4"});)", Language::cpp, true},
           Case{R"(std::system("sleep 1; Xvfb -displayfd 3 &");)", Language::cpp, true},
           Case{R"(std::system("xvfb-run -a ./program");)", Language::cpp, true},
           Case{R"(if (!display.start()) GTEST_SKIP() << "no Xvfb";)", Language::cpp, false},
           Case{R"(ASSERT_TRUE(display.start()) << "Xvfb would not start";)", Language::cpp, false},
           Case{R"(// execlp("Xvfb", "Xvfb");)", Language::cpp, false},
           Case{R"(spawn('Xvfb', [':7']);)", Language::script, true},
           Case{R"(const server = spawn(`Xephyr :8 -screen 800x600`);)", Language::script, true},
           Case{R"(console.log('is Xvfb up?');)", Language::script, false},
           Case{"  Xvfb -displayfd 3 -screen 0 640x480x24 &", Language::shell, true},
           Case{"exec xvfb-run -a sh -c 'true'", Language::shell, true},
           Case{"  # Xvfb takes a display number", Language::shell, false},
           Case{R"(rm -f "$data/xvfb.display")", Language::shell, false},
           Case{"add_test(NAME shell_window COMMAND xvfb-run -a $<TARGET_FILE:shell_tests>)", Language::shell, true},
           Case{"  # The capture cast's path starts a private Xvfb display from the test support.", Language::shell,
                false},
       }) {
    EXPECT_EQ(starts_a_server(c.line, c.language), c.starts) << c.line;
  }
  EXPECT_TRUE(switches_repeat_on(R"(std::system("xset r on");)"));
  EXPECT_TRUE(switches_repeat_on("xcb_change_keyboard_control(c, XCB_KB_AUTO_REPEAT_MODE, &XCB_AUTO_REPEAT_MODE_ON);"));
  EXPECT_FALSE(switches_repeat_on(R"(std::system("xset r off");)"));
}

TEST(XServers, EveryXServerOfTheTestsIsStartedByTheFixtureWithKeyRepeatOff) {
  const fs::path tree = QUELBY_TREE;
  auto wanted = [&](const fs::path& relative) {
    const auto language = language_of(relative);
    return relative.generic_string() != fixture &&
           (language != Language::other || quelby::testing::is_shell_script(tree / relative));
  };
  const auto reading = quelby::testing::read_sources(
      tree, wanted, allowed,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        const Language language =
            quelby::testing::is_shell_script(tree / relative) ? Language::shell : language_of(relative);
        const bool test_code = quelby::testing::is_test_source(relative);
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (starts_a_server(lines[i], language) || (test_code && switches_repeat_on(lines[i]))) found.push_back(i + 1);
        }
        return found;
      });
  EXPECT_GT(reading.files, 500u) << "the tree's sources were not found under " << tree;
  std::string out;
  for (const auto& line : reading.found) out += "  " + line + "\n";
  EXPECT_TRUE(reading.found.empty()) << "X servers started outside " << fixture
                                     << " (start them through its PrivateDisplay, which repeats no key), or "
                                        "key repeat switched on in a test:\n"
                                     << out;
  for (const auto& [place, why] : allowed) {
    if (place.first == "testing/x_servers_guard_test.cpp" || place.first == "testing/display_programs_guard_test.cpp")
      continue;
    EXPECT_GT(reading.allowed_hits.count(place), 0u)
        << place.first << " (" << place.second << ") is allowed but no longer found: take it off the list";
  }

  // The fixture's starts, each statement up to its ';', all with repeat off.
  std::ifstream in(tree / fixture);
  std::vector<std::string> starts;
  std::string statement;
  for (std::string line; std::getline(in, line);) {
    const std::string code = quelby::testing::code_of(line);
    // A start runs the server (an exec call); the fixture's look for Xephyr on PATH names it too.
    if (statement.empty() && !(starts_a_server(code, Language::cpp) && code.find("exec") != std::string::npos)) continue;
    statement += code;
    if (code.find(';') != std::string::npos) {
      starts.push_back(statement);
      statement.clear();
    }
  }
  EXPECT_EQ(starts.size(), 2u) << "the fixture's starts of Xvfb and Xephyr were not found";
  for (const auto& start : starts) {
    EXPECT_NE(start.find("\"-r\""), std::string::npos) << "a server started with key repeat on:\n" << start;
  }
}

}  // namespace

// A guard over the tree: where a program takes input for the owner's own act (a press that answers
// a question, a choice that changes what the owner is asked in), it tells the owner's devices from
// input another program made, which X11 lets any client make through XTEST. A shipped function that
// looks at where input came from (a sent event, the toolkit's current event, an event's device)
// calls one of the device checks below, or is listed with the reason it needs none. And since an
// XTEST press is never the owner's, the tests model the owner's click with a nested display's own
// mouse (driven from the outer display): a test that sends XTEST input is listed here with what
// that input stands for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The checks that tell a device's input from a program's: the shell's (the toolkit's source
// device, XTEST devices refused) and the consent prompt's (the raw event's source, XTEST devices
// refused).
const std::vector<std::string> device_checks = {"is_owner_device_input(", "is_injected("};

// Whether the function's code looks at where an input event came from, or takes the toolkit's
// presses and keys.
bool weighs_input(const std::string& code) {
  return holds(code, "->send_event") || holds(code, ".send_event") || holds(code, "gtk_get_current_event(") ||
         holds(code, "gdk_event_get_source_device(") || holds(code, "GdkEventButton*") || holds(code, "GdkEventKey*");
}

// A function of a source, a method in a class or a lambda in a function included: its name (a
// lambda is named after the function it is written in) and the code of its body.
struct Function {
  std::string name;
  std::string code;
};

// The header before a block's "{" names a function when it ends in a parameter list (and what may
// follow one: const, override, a return type); an if, a loop, a class or an initializer is none.
std::optional<std::string> function_name(const std::string& header, const std::string& enclosing) {
  std::string h = header;
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back()))) h.pop_back();
  const auto close = h.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::string tail = h.substr(close + 1);
  if (holds(tail, "=") || holds(tail, ";")) return std::nullopt;
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (h[i] == ')') ++depth;
    if (h[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return std::nullopt;
  std::size_t end = open;
  while (end > 0 && std::isspace(static_cast<unsigned char>(h[end - 1]))) --end;
  if (end > 0 && h[end - 1] == ']') return enclosing + "/lambda";
  std::size_t start = end;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(h[start - 1])) || h[start - 1] == '_')) --start;
  const std::string name = h.substr(start, end - start);
  for (const char* word : {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}) {
    if (name == word) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// The functions of a source by its braces, texts and comments passed over.
std::vector<Function> functions_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  struct Open {
    std::optional<std::size_t> function;  // its place in `functions`, for a function's body
  };
  std::vector<Function> functions;
  std::vector<Open> open;
  std::vector<std::size_t> in_functions;  // the functions open now, outermost first
  std::string header;                     // the code since the last brace or statement
  std::string raw_end;                    // inside a raw text: what ends it
  for (std::string line; std::getline(in, line);) {
    std::string code;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (!raw_end.empty()) {
        if (line.compare(i, raw_end.size(), raw_end) == 0) {
          i += raw_end.size() - 1;
          raw_end.clear();
        }
        continue;
      }
      const char c = line[i];
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
      if (c == 'R' && i + 1 < line.size() && line[i + 1] == '"' &&
          (i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1])))) {
        const auto paren = line.find('(', i + 2);
        if (paren != std::string::npos) {
          raw_end = ")" + line.substr(i + 2, paren - i - 2) + "\"";
          i = paren;
          code += "\"\"";
          continue;
        }
      }
      if (c == '"' || c == '\'') {
        std::size_t j = i + 1;
        while (j < line.size() && line[j] != c) j += line[j] == '\\' ? 2 : 1;
        code += line.substr(i, std::min(j, line.size() - 1) - i + 1);
        i = j;
        continue;
      }
      if (c == '{') {
        const std::string enclosing =
            in_functions.empty() ? std::string("(file)") : functions[in_functions.front()].name;
        Open block;
        if (auto name = function_name(header, enclosing)) {
          block.function = functions.size();
          functions.push_back(Function{*name, ""});
          in_functions.push_back(*block.function);
        }
        open.push_back(block);
        header.clear();
      } else if (c == '}') {
        if (!open.empty()) {
          if (open.back().function) in_functions.pop_back();
          open.pop_back();
        }
        header.clear();
      } else if (c == ';') {
        header.clear();
      } else {
        header += c;
      }
      code += c;
    }
    header += ' ';
    if (!in_functions.empty()) functions[in_functions.back()].code += code + "\n";
  }
  return functions;
}

TEST(OwnerActs, TheReadingFindsFunctionsMethodsAndLambdas) {
  const fs::path file = fs::temp_directory_path() / ("owner-acts-" + std::to_string(::getpid()) + ".cpp");
  {
    std::ofstream out(file);
    out << "constexpr const char* script = R\"JS(function () { if (x) { y(); } })JS\";\n"
           "int top(int a) {\n  if (a) {\n    return 1;\n  }\n  auto f = +[](GdkEvent* e) -> gboolean {\n"
           "    return e->any.send_event;\n  };\n  return 0;\n}\n"
           "class Watch {\n public:\n  bool is_change(const XEvent& event) const {\n"
           "    const char* brace = \"{\";\n    return event.xany.send_event;\n  }\n};\n";
  }
  const auto functions = functions_of(file);
  fs::remove(file);
  std::vector<std::string> names;
  for (const auto& f : functions) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"top", "top/lambda", "is_change"}));
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_FALSE(holds(functions[0].code, "send_event"));
  EXPECT_TRUE(holds(functions[1].code, "send_event"));
  EXPECT_TRUE(holds(functions[2].code, "send_event"));
}

TEST(OwnerActs, TheClassifierFindsCodeThatWeighsInput) {
  struct Case {
    std::string code;
    bool weighs;
  };
  for (const auto& c :
       {Case{"if (!event->any.send_event) last = now();", true}, Case{"GdkEvent* e = gtk_get_current_event();", true},
        Case{"if (event.xany.send_event) return false;", true},
        Case{"gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {", true},
        Case{"xcb_send_event(conn, 0, w, 0, data);", false}, Case{"gst_pad_send_event(pad, e);", false}}) {
    EXPECT_EQ(weighs_input(c.code), c.weighs) << c.code;
  }
}

TEST(OwnerActs, EveryPlaceThatWeighsInputChecksItsDevice) {
  // "<file>:<function>" → why it needs no device check of its own.
  const std::map<std::string, std::string> known = {
      {"host/shell/owner_input.cpp:is_owner_device_input", "the shell's device check itself"},
      {"host/shell/owner_input.cpp:take",
       "the confirmation's watch of drawing over it: a notice it reads only voids the arming, no input"},
      {"platform/desktop_windows_x11.cpp:is_watched_change",
       "a notice that the watched window changed, which only ever voids a press"},
      {"platform/desktop_windows_x11.cpp:clock_stamp/lambda",
       "takes the server's own change of the clock window's property (or its end) for a stamp, never a sent one; "
       "no input"},
      {"platform/desktop_windows_x11.cpp:windows_changed_in_queue/lambda",
       "reads the windows' structure notices queued behind a raw button event (a sent one tells nothing of the "
       "server's windows); it only changes what a void click is told as, never makes one count"},
      {"consent-prompt/prompt_window.cpp:on_button_press",
       "the window's press only starts the prompt's own check, which trusts the raw press of a device that "
       "is_injected finds no XTEST device"},
      {"consent-prompt/prompt_window.cpp:on_button_release",
       "a sent release can only refuse; an Allow takes the prompt's own check of the raw press"},
      {"consent-prompt/prompt_window.cpp:on_key_press", "Escape, which only ever refuses"},
      {"consent-prompt/prompt_window.cpp:is_own_key_press",
       "a key press the window heard only keeps the prompt from taking a device's Escape as a refusal again"},
      {"consent-prompt/prompt_window.cpp:is_dropped",
       "takes another program's made-up events off the toolkit's queue, but for those that refuse or the window "
       "manager's; it never lets one count toward an Allow"},
      {"consent-prompt/prompt_window.cpp:take_made_up",
       "hands the toolkit another program's made-up events as empty ones, but for those that refuse or the window "
       "manager's, and answers a made-up release on Don't allow as a refusal; it never lets one count toward an "
       "Allow"},
      {"consent-prompt/prompt_window.cpp:repeats_a_kind",
       "keeps one made-up event of each kind a pass and takes the rest off the toolkit's queue; it never lets "
       "one count toward an Allow"},
      {"consent-prompt/prompt_window.cpp:is_own_press",
       "a press the window heard only keeps the prompt from telling another program's taking; an Allow still "
       "takes the prompt's own check of the raw press of a device"},
  };
  const fs::path tree(QUELBY_TREE);
  const auto [found, all_unchecked] = quelby::testing::flagged_functions(
      tree, {"host", "platform", "consent-prompt", "publisher", "panestream-helper", "it-helper"}, functions_of,
      weighs_input, device_checks);
  EXPECT_TRUE(found.contains("host/shell/gtk_shell.cpp:confirm/lambda")) << "the reading missed a known place";
  // A listed place may tell a device's input itself (the shell's check is listed), so it need only still weigh input.
  EXPECT_TRUE(quelby::testing::found_as_listed(
      all_unchecked, known, " weighs where input came from without telling a device's input from XTEST's",
      " is listed but weighs no input", found));
}

// Where a test's XTEST input goes: the lines of test sources that make it.
std::vector<std::size_t> xtest_input(const std::vector<std::string>& lines) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    static const quelby::testing::WordedPattern call{
        std::regex(R"re((^|[^"\w])(XTestFake\w*|xcb_test_fake_input)\s*\()re"), {"XTestFake", "xcb_test_fake_input"}};
    if (call.in(code)) out.push_back(i + 1);
  }
  return out;
}

TEST(OwnerActs, TestsSendXtestInputOnlyWhereItIsNoOwnersAct) {
  // The file and a text of the line → what the XTEST input stands for there.
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/shell/end_to_end/owner_click_for_tests.cpp", "XTestFake"},
       "the owner's screen: XTEST on the outer display is the nested display's own mouse and keyboard "
       "(owner_click, owner_keys), and on the nested display another program (program_click, program_keys)"},
      {{"consent-prompt/consent_program_test.cpp", "XTestFake"},
       "the prompt's person: XTEST on the outer display (outer_x_) moves the nested display's own mouse; "
       "on the nested display (x_) it is the other program the prompt refuses"},
      {{"consent-prompt/desktop_windows_x11_test.cpp", "XTestFake"},
       "the watch's own test: XTEST presses must be told as injected"},
      {{"consent-prompt/held_input_question_test.cpp", "XTestFake"},
       "a person's press meant for another program while the held-input question is asked: the test weighs "
       "only whether that program hears it, never whose it is"},
      {{"consent-prompt/held_input_late_device_test.cpp", "XTestFake"},
       "a person's press through a pointer made while the held-input question is asked: the test weighs only "
       "whether the window under it hears it, never whose it is"},
      {{"consent-prompt/held_input_attack_test.cpp", "XTestFake"},
       "a press through the server's XTEST device, which another program grabbed on the device itself: the test "
       "weighs only whether that program's grab takes it, never whose it is"},
      {{"consent-prompt/held_input_displays_for_tests.hpp", "XTestFake"},
       "the held-input tests' person pressing while a question is asked: those tests weigh only which program "
       "hears the press, never whose it is"},
      {{"panestream-helper/x11_input_test.cpp", "xcb_test_fake_input("},
       "a remote session's input, which the helper makes through XTEST on purpose"},
  };
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, allowed, xtest_input);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "an XTEST press is never the owner's: model the owner's click with the owner's screen "
         "(host/shell/end_to_end/owner_click_for_tests.cpp) or list what the input stands for:\n"
      << listing.str();
  for (const auto& [place, why] : allowed) {
    EXPECT_GT(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 0)
        << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

}  // namespace

// A test that looks at a part of a screen a pixel at a time asks the display server once for each
// pixel: thousands of round trips for a line of text, each waiting on the server. On a busy server
// (a composited nested screen with another program's overlay window up took milliseconds for each)
// one look at a notice's band took a minute, and while it lasted the server served the program
// under test between the test's questions only: a consent prompt told its notice 40 s after the
// click and its own minute ran out before the test pressed Escape. A look at many pixels reads them
// in one request (an image of the area) and picks them out of that. This test reads the test code
// and fails at a loop that reads one pixel of a display in each round: a one-pixel image read, or a
// call of a function of the same file that makes one and no more (the form "pixel(x, y)"), in the
// loop's body.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_outside_texts;

// The places that may read a pixel a round, each with why.
const quelby::testing::AllowedPlaces allowed = {};

// Whether the call of `name` whose "(" is at `open` in `code` reads an image of one pixel: width
// and height both 1, at their places in the call.
bool one_pixel_image(const std::string& code, std::size_t open, const std::string& name) {
  const auto arguments = quelby::testing::call_arguments(code, open);
  // XGetImage(display, drawable, x, y, width, height, …); xcb_get_image(connection, format,
  // drawable, x, y, width, height, …).
  const std::size_t width = name == "XGetImage" ? 4 : 5;
  auto is_one = [](std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    return text == "1" || text == "1u" || text == "1U";
  };
  return arguments.size() > width + 1 && is_one(arguments[width]) && is_one(arguments[width + 1]);
}

// The arguments of each call of `name` in a text of code.
std::vector<std::vector<std::string>> calls_of(const std::string& code, const std::string& name) {
  std::vector<std::vector<std::string>> found;
  for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
    if (!quelby::testing::word_at(code, at, name.size())) continue;
    const std::size_t open = code.find_first_not_of(" \t", at + name.size());
    if (open != std::string::npos && code[open] == '(') found.push_back(quelby::testing::call_arguments(code, open));
  }
  return found;
}

// The arguments of each read of one pixel of a display a text of code makes itself.
std::vector<std::vector<std::string>> one_pixel_reads(const std::string& code) {
  std::vector<std::vector<std::string>> found;
  for (const std::string name : {"XGetImage", "xcb_get_image"}) {
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (!quelby::testing::word_at(code, at, name.size())) continue;
      const std::size_t open = code.find_first_not_of(" \t", at + name.size());
      if (open != std::string::npos && code[open] == '(' && one_pixel_image(code, open, name))
        found.push_back(quelby::testing::call_arguments(code, open));
    }
  }
  return found;
}

bool reads_one_pixel(const std::string& code) { return !one_pixel_reads(code).empty(); }

// The names a `for` header (its text from "(" on) declares: "int col = 10" and "std::size_t i = 0"
// give col and i, "auto [left, top] : …" and "const char* locale : …" theirs.
std::vector<std::string> loop_variables(const std::string& header) {
  static const std::regex counted(R"(^\(([^;]*);)");
  static const std::regex ranged(R"(^\(([^:;]*[^:]):(?!:))");
  static const std::regex name(R"(\b([A-Za-z_]\w*)\s*(=(?!=)|,|\]|$))");
  std::smatch parts;
  std::string declared;
  if (std::regex_search(header, parts, counted)) {
    declared = parts[1].str();
  } else if (std::regex_search(header, parts, ranged)) {
    declared = parts[1].str();
  }
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(declared.begin(), declared.end(), name); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  return names;
}

// Whether one of the arguments names one of the variables as a word.
bool uses_any(const std::vector<std::string>& arguments, const std::vector<std::string>& variables) {
  for (const auto& argument : arguments)
    for (const auto& variable : variables)
      for (std::size_t at = argument.find(variable); at != std::string::npos; at = argument.find(variable, at + 1))
        if (quelby::testing::word_at(argument, at, variable.size())) return true;
  return false;
}

// The name a line defines, when it starts a function ("Rgb pixel(int x, int y) {") or a lambda
// held by a name ("auto covered = [&] {"); empty otherwise.
std::string defined_name(const std::string& code) {
  static const std::regex function(R"(^\s*(?:static\s+|inline\s+)*[\w:<>,\s\*&]+?[\s\*&](\w+)\s*\([^;]*\)\s*(?:const\s*)?\{)");
  static const std::regex lambda(R"(\b(?:auto|const\s+auto)\s+(\w+)\s*=\s*\[[^\]]*\])");
  static const std::set<std::string> statements = {"if", "for", "while", "switch", "return", "catch"};
  std::smatch match;
  if (std::regex_search(code, match, lambda)) return match[1].str();
  if (std::regex_search(code, match, function) && !statements.contains(match[1].str())) return match[1].str();
  return {};
}

bool calls(const std::string& code, const std::set<std::string>& names) {
  for (const auto& name : names) {
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (!quelby::testing::word_at(code, at, name.size())) continue;
      const std::size_t open = code.find_first_not_of(" \t", at + name.size());
      // A call, not the definition itself (the name preceded by its type).
      if (open != std::string::npos && code[open] == '(') return true;
    }
  }
  return false;
}

// The functions and held lambdas of a file that read one pixel of a display: those that make such
// a read within their first lines, and the one-line ones that only call one of those (a reader
// through another connection, say).
std::set<std::string> one_pixel_readers(const std::vector<std::string>& code) {
  std::set<std::string> readers;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!reads_one_pixel(code[i])) continue;
    for (std::size_t back = 0; back <= 6 && back <= i; ++back) {
      const std::string name = defined_name(code[i - back]);
      if (name.empty()) continue;
      readers.insert(name);
      break;
    }
  }
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& line : code) {
      // Asked in this order: the regular expression only of the few lines that call a reader.
      const std::size_t brace = line.find('{');
      if (brace == std::string::npos || line.find('}', brace) == std::string::npos) continue;
      if (!calls(line.substr(brace), readers)) continue;
      const std::string name = defined_name(line);
      if (!name.empty()) grown = readers.insert(name).second || grown;
    }
  }
  return readers;
}

// The numbers (from 1) of the lines that open a `for` loop whose body reads one pixel of a display
// at a place its own variable gives (a loop over pixels, not over cases that read a pixel or two
// each): a braced body to its closing brace, any other the statement on that line and the two
// after it.
std::vector<std::size_t> pixel_by_pixel_loops(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(code_outside_texts(line));
  const std::set<std::string> readers = one_pixel_readers(code);
  static const quelby::testing::WordedPattern opens{std::regex(R"(\bfor\s*\()"), {"for"}};
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < code.size(); ++i) {
    std::smatch match;
    if (!opens.in(code[i], match)) continue;
    // The header's own parentheses, then whether the body opens a brace on the same line.
    const std::size_t open = static_cast<std::size_t>(match.position(0) + match.length(0)) - 1;
    std::size_t depth = 0, close = std::string::npos;
    for (std::size_t at = open; at < code[i].size(); ++at) {
      if (code[i][at] == '(') ++depth;
      if (code[i][at] == ')' && --depth == 0) {
        close = at;
        break;
      }
    }
    const bool braced = close != std::string::npos && code[i].find('{', close) != std::string::npos &&
                        code[i].find_first_not_of(" \t", close + 1) == code[i].find('{', close);
    const std::size_t end = braced ? quelby::testing::end_of_braces(code, i) : std::min(code.size(), i + 3);
    if (close == std::string::npos) continue;
    const auto variables = loop_variables(code[i].substr(open, close + 1 - open));
    std::string body = code[i].substr(close + 1) + "\n";
    for (std::size_t at = i + 1; at < end; ++at) body += code[at] + "\n";
    bool per_pixel = false;
    for (const auto& read : one_pixel_reads(body)) per_pixel = per_pixel || uses_any(read, variables);
    for (const auto& reader : readers)
      for (const auto& call : calls_of(body, reader)) per_pixel = per_pixel || uses_any(call, variables);
    if (per_pixel) found.push_back(i + 1);
  }
  return found;
}

std::vector<std::size_t> flagged(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return pixel_by_pixel_loops(lines);
}

TEST(PixelByPixelLooks, TheClassifierFindsLoopsThatReadAPixelARound) {
  const std::string readers =
      "  static Rgb pixel_through(Display* d, int x, int y) {\n"
      "    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);\n"
      "    return rgb_of(image);\n"
      "  }\n"
      "  Rgb pixel(int x, int y) { return pixel_through(x_, x, y); }\n";
  struct Case {
    std::string text;
    bool flagged;
  };
  const std::vector<Case> cases = {
      // The old notice wait, the old band, a lambda reader and a raw one-pixel read in a loop.
      {readers + "    for (int col = 10; col < 430; ++col)\n      for (int row = 174; row < 188; ++row)\n"
                 "        if (const Rgb c = pixel(x + col, y + row); c.r > 100) return true;\n",
       true},
      {readers + "    for (int col = 10; col < 430; col += 3) band.push_back(pixel(p->x + col, p->y + 181));\n", true},
      {readers + "    for (std::size_t i = 0; i < band.size(); ++i) {\n      if (pixel_through(d, 3 * i, 181) != band[i])"
                 " return true;\n    }\n",
       true},
      {"  for (int x = 0; x < 9; ++x) {\n    XImage* one = XGetImage(d, w, x, 0, 1, 1, AllPlanes, ZPixmap);\n  }\n", true},
      {readers + "  for (const auto& [dx, dy] : offsets) EXPECT_EQ(pixel(x + dx, y + dy), white);\n", true},
      // One read of the area in each look, a pixel or two a look, pixels picked from an image read
      // once, a loop over prompts that reads none itself, and the form in a comment or a text.
      {"    const ScreenArea band = screen_area(x + 10, y + 174, 420, 14);\n"
       "    for (int row = 0; row < band.height; ++row)\n      for (int col = 0; col < band.width; ++col)\n"
       "        if (band.at(col, row).r > 100) return true;\n",
       false},
      {readers + "  eventually([&] { return near(pixel(x + 360, y + 137), blue) && near(pixel(x + 223, y + 137), grey); });\n",
       false},
      {"  XImage* image = XGetImage(d, root, x, y, 440, 190, AllPlanes, ZPixmap);\n"
       "  for (int row = 0; row < 190; ++row)\n    for (int col = 0; col < 440; ++col) pixels.push_back(XGetPixel(image, col, row));\n",
       false},
      {readers + "  bool wait_for_paint(Window w) {\n    return eventually([&] { return near(pixel(x, y), blue); });\n  }\n"
                 "  for (auto [cx, cy] : corners) {\n    ASSERT_TRUE(wait_for_paint(window));\n    click(cx, cy);\n  }\n",
       false},
      {readers + "  // for (int col = 0; col < 9; ++col) pixel(col, 0);\n"
                 "  for (int i = 0; i < 3; ++i) say(\"pixel(x, y)\");\n",
       false},
      {readers + "  for (const char* locale : locales) {\n    start(locale);\n"
                 "    eventually([&] { return pixel(x + 5, y + 5) != white; });\n  }\n",
       false},
      {"  auto covered = [&] {\n    XImage* image = XGetImage(look, root, at->first, at->second, 1, 1, AllPlanes, ZPixmap);\n"
       "    return image != nullptr;\n  };\n  for (int round = 0; round < 3; ++round) {\n    step();\n"
       "    if (covered()) ++seen;\n  }\n",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(!flagged(c.text).empty(), c.flagged) << c.text;
  EXPECT_EQ(flagged(readers + "  a();\n  for (int i = 0; i < 9; ++i)\n    b(pixel(i, 0));\n"), std::vector<std::size_t>{7});
}

TEST(PixelByPixelLooks, NoTestLooksAtAScreenAPixelARound) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return pixel_by_pixel_loops(lines); },
      "read the area once a look (one image of it, its pixels picked out of that) instead of a pixel a round");
}

}  // namespace

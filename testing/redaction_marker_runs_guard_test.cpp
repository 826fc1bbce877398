// A guard over the redaction's rules: the held-value search runs first in each pass and leaves its
// marker where it took a value's part, which may be inside a longer token (an encoded command's
// base64, a key's hexadecimal, a proxy's credentials). A rule whose value is a run of characters
// that leaves out the marker's would end at the marker, or never start, and leave the rest of the
// token. Every rule is listed here with what a marker inside its value does; a new one fails this
// guard until it is listed so, and a listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> rules = {
    {"secret", "the token forms: each searched in the text and through its markers (markers_inside_tokens), the whole token goes"},
    {"encoded command", "its option's hyphen may be a marker, and its argument's run holds markers: one holding a marker "
                        "goes whole undecoded"},
    {"bare credentials", "searched through its markers too"},
    {"address", "\\S+ holds the marker; the credentials in it are judged on the whole address"},
    {"authorization", "to the line's end or the closing quote: the marker inside"},
    {"keyed", "a bare value's run and the quoted forms hold the marker"},
    {"option", "a bare word or a quoted text: holds the marker"},
    {"netrc", "\\S++ holds the marker"},
    {"header pair", "quoted: holds the marker"},
    {"cookie jar", "to the line's end"},
    {"escaped address", "its user part's run leaves out only blanks, quotes, '@', '/', '<>' and '\\': holds '['"},
    {"secure string", "quoted, or a word of anything but blanks, quotes, '|', ';', ')'"},
    {"net use", "\\S++"},
    {"net use user", "\\S++"},
    {"net user", "\\S++"},
    {"registry auth", "to the closing quote"},
    {"JSON value", "to the closing quote"},
    {"XML element", "[^<]++: holds '[' (a marker of angle brackets is no secret marker)"},
    {"setting", "the attribute to its closing quote"},
    {"task password", "quoted or \\S++"},
    {"network credential", "quoted"},
    {"pgpass", "to the line's end"},
    {"spaced password", "quoted, to the closing quote or the line's end"},
    {"key content", "to the line's end"},
    {"named value", "quoted or to the line's end"},
    {"setx", "quoted or \\S++"},
    {"quoted pair", "quoted"},
    {"reg add", "the words after /d up to a blank"},
    {"reg query", "to the line's end"},
    {"config set", "quoted or \\S++"},
    {"SQL password", "quoted"},
    {"plist", "[^<]+"},
    {"plist container", "the body up to its closing tag"},
    {"one-time parameter", "[^&#\\s\"'<>]+ holds '['"},
    {"email", "personal data, no secret: a marker ends it, and the part of an address before it stays"},
};

TEST(RedactionMarkerRuns, EveryRuleSaysWhatAMarkerInsideItsValueDoes) {
  std::ifstream in(std::string(QUELBY_TREE) + "/host/diagnostics/redaction.cpp");
  ASSERT_TRUE(in) << "the redaction's source was not found under " << QUELBY_TREE;
  std::stringstream source;
  source << in.rdbuf();
  const std::string text = source.str();
  std::set<std::string> found;
  const std::regex label("\"valid ([A-Za-z0-9 .#\\-]+) pattern\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), label); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1].str());
  ASSERT_GT(found.size(), 20u);
  for (const std::string& rule : found)
    EXPECT_TRUE(rules.contains(rule)) << "the " << rule
                                      << " rule is not yet listed with what a secret marker inside its value does "
                                         "(read it through markers_inside_tokens where its run leaves out '[')";
  for (const auto& [rule, what] : rules) EXPECT_TRUE(found.contains(rule)) << "the " << rule << " rule is listed but gone";
}

// The redaction's own scanners of runs (a key's lines, a token beside a marker) by the characters
// base64 holds: each named class is listed with how a run it reads goes on through a marker. A
// class that leaves out the marker's characters ends a key's line at a marker the held-value search
// left inside it, and the key's other lines stayed (a headless key body, the lines above an end
// marker whose begin marker was cut off).
const std::map<std::string, std::string> run_classes = {
    {"key_base64_char", "read through key_run_start, which goes on over markers: a marked line is a key's line "
                        "whose width tells nothing"},
    {"token_character", "markers_inside_tokens reads a marker glued to one as the token's own characters"},
};

// The names of the character classes the source defines with both '+' and '/' in them (a function
// or a lambda of one char), each where its definition starts (its comparisons may go on to the
// next line).
std::set<std::string> base64_run_classes(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex definition(R"((?:bool|auto)\s+(\w+)\s*(?:=\s*\[[^\]]*\]\s*)?\(char\s+\w+\))");
  std::set<std::string> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A class joins its comparisons with "||"; a mapping of one alphabet to another ("c == '+' ? '-'") is none.
    if (lines[i].find("== '+'") == std::string::npos || lines[i].find("== '/'") == std::string::npos ||
        lines[i].find("||") == std::string::npos)
      continue;
    std::smatch named;
    if (std::regex_search(lines[i], named, definition) || (i > 0 && std::regex_search(lines[i - 1], named, definition)))
      found.insert(named[1].str());
    else
      found.insert("(unnamed, line " + std::to_string(i + 1) + ")");
  }
  return found;
}

TEST(RedactionMarkerRuns, TheReadingFindsEveryBase64RunClass) {
  const std::string text =
      "bool one(char c) { return alnum(c) || c == '+' || c == '/' || c == '='; }\n"
      "  auto two = [](char c) {\n"
      "    return (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||\n"
      "           c == '\\n';\n"
      "  auto hex = [](char c) { return c >= 'a' && c <= 'f'; };\n"
      "  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;\n";
  EXPECT_EQ(base64_run_classes(text), (std::set<std::string>{"one", "two"}));
}

TEST(RedactionMarkerRuns, EveryBase64RunClassSaysHowItsRunsGoThroughAMarker) {
  std::ifstream in(std::string(QUELBY_TREE) + "/host/diagnostics/redaction.cpp");
  ASSERT_TRUE(in) << "the redaction's source was not found under " << QUELBY_TREE;
  std::stringstream source;
  source << in.rdbuf();
  const std::set<std::string> found = base64_run_classes(source.str());
  for (const std::string& name : found)
    EXPECT_TRUE(run_classes.contains(name))
        << "the character class " << name
        << " reads runs of base64 and is not yet listed with how its runs go through a secret marker (read a key's "
           "runs with key_run_start, a token's through markers_inside_tokens)";
  for (const auto& [name, what] : run_classes) EXPECT_TRUE(found.contains(name)) << "the class " << name << " is listed but gone";
}

}  // namespace

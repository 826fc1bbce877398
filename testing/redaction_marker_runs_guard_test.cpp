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

}  // namespace

// A text a log line or standard error shows escapes what a terminal acts on and what turns the
// words after it: C0 controls and DEL, the C1 controls (U+0080 to U+009F, which a terminal reading
// UTF-8 acts on as it does on their C0 forms), the line and paragraph separators and the marks
// that turn or embed the direction of the text. Rules of their own that took the byte below 0x20
// and DEL alone let a name through the application log and the publisher's log with a CSI of C1
// and a right-to-left override in it. So the one rule is platform::escaped_in_a_line, with
// log_excerpt, outside_text and line_escaped over it; this guard reads every other place that
// judges control characters by hand and holds it against the list below, with what it does with
// what it finds and why its rule is enough there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a line's code (texts emptied) judges a character by the control-character bounds: below
// (or up to) 0x20 or 0x1f, with DEL or the C1 range beside it.
bool judges_control_characters(const std::string& code) {
  const bool low = code.find("< 0x20") != std::string::npos || code.find("<= 0x20") != std::string::npos ||
                   code.find("<= 0x1F") != std::string::npos || code.find("<= 0x1f") != std::string::npos;
  const bool high = code.find("0x7f") != std::string::npos || code.find("0x7F") != std::string::npos;
  return low && high;
}

using quelby::testing::trimmed;

TEST(ControlCharacterRules, TheFormsAreFound) {
  EXPECT_TRUE(judges_control_characters("if (byte < 0x20 || byte == 0x7f) {"));
  EXPECT_TRUE(judges_control_characters("return c <= 0x1F || (c >= 0x7F && c <= 0x9F);"));
  EXPECT_TRUE(judges_control_characters("return u <= 0x20 || u == 0x7f;"));
  EXPECT_FALSE(judges_control_characters("if (c < 0x20) return fail(\"\");"));
  EXPECT_FALSE(judges_control_characters("if ((event->response_type & 0x7F) == XCB_EXPOSE) {"));
}

// Each place that judges control characters by a rule of its own, by file and code, with what it
// does with what it finds.
const std::map<std::string, std::string> reviewed = {
    {"platform/outside_text.cpp: const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);",
     "the one rule of what a line shows escaped"},
    {"platform/local_listener.cpp: const bool hidden = length == 0 || code < 0x20 || (code >= 0x7f && code <= 0x9f) "
     "|| code == 0x200e ||",
     "a process name said to the owner: C0, C1 and the direction marks become \"?\""},
    {"platform/hex.cpp: if (c < 0x20 || c == 0x7f) {",
     "a quoted value in a command line's problem: the caller shows it through outside_text, which escapes the rest"},
    {"host/update/update_schedule.cpp: if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {",
     "the debug form of a cause, shown only through outside_text, which escapes the rest"},
    {"host/network/enrollment.cpp: for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? "
     "'?' : c;",
     "the daemon's host id in an application log line, which escapes the rest"},
    {"host/foundation/error_text.cpp: bool is_control(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && "
     "scalar <= 0x9F); }",
     "a check of an error text's characters, C1 included"},
    {"host/shell/opener.cpp: if (c <= 0x20 || c >= 0x7F) return refused;", "a refusal: nothing is shown"},
    {"host/clients/daemon.cpp: return u <= 0x20 || u == 0x7f;", "a refusal of a header's bytes: nothing is shown"},
    {"sorvaned/internal/apiclient.cpp: if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c <= "
     "0x20 || c >= 0x7f; })) {",
     "a refusal of a token: nothing is shown"},
    {"publisher/file_transfers.cpp: if (c < 0x20 || c == 0x7F) return std::nullopt;",
     "a refusal of a file name: nothing is shown"},
    {"panestream-helper/key_map.cpp: bool is_control_unit(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= "
     "0x9F); }",
     "keys typed, not shown: C1 included"},
    {"panestream-helper/grant.cpp: return c == '\\t' || c == '\\n' || c == '\\r' || !(c < 0x20 || (c >= 0x7F && c "
     "<= 0x9F));",
     "a check of a grant's text, C1 included"},
    {"consent-prompt/consent_request.cpp: bool is_blanked(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= "
     "0x9F); }",
     "what the prompt's screen blanks, C1 included"},
};

TEST(ControlCharacterRules, EveryRuleOfItsOwnIsListedWithWhatItDoes) {
  std::set<std::string> found;
  const std::size_t read = quelby::testing::for_each_source(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_program_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          const std::string code = quelby::testing::code_outside_texts(line);
          if (judges_control_characters(code))
            found.insert(relative.generic_string() + ": " + trimmed(quelby::testing::code_of(line)));
        }
      });
  EXPECT_GT(read, 300u) << "the tree's sources were not found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, reviewed,
      " (a rule of its own for control characters: a text shown in a line goes through platform::line_escaped, "
      "log_excerpt or outside_text, whose rule escapes C1 controls and direction marks too; a check or a refusal "
      "is listed here with what it does)",
      " (listed, but no such rule is there any more)"));
}

}  // namespace QUELBY_FILE_SCOPE

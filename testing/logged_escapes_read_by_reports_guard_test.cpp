// A program's output reaches the report through a log that escaped it (platform::LinesEscaped): its
// NUL bytes, its other controls and its bytes that are not UTF-8 stand there as "\x00", "\x1b",
// "\xff". A reader of the report's text that looks for such a byte as it stands found it in the
// program's own bytes and missed it in the log: a password a program wrote in UTF-16 reached the
// report whole once its log escaped the NULs between its characters. Every function of the
// report's sources that looks for a raw byte a log escapes is listed here with how it reads that
// byte's escape too (or why a log's text never reaches it); a new one fails this guard until it is.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> readers = {
    {"host/diagnostics/redaction.cpp:without_nul_bytes",
     "drops the NULs of UTF-16 text before the patterns read it, and the \"\\x00\" escapes of UTF-16 text a log "
     "wrote (logged_utf16_nuls) with them"},
    {"host/diagnostics/held_secrets.cpp:passed_over",
     "the held-value fold passes over NULs, and reads a byte escape (\"\\x00\") as the byte it stands for first"},
    {"host/diagnostics/held_secrets.cpp:base58",
     "counts the leading zero bytes of a value's own bytes, never of a log's text"},
};

// A character of a text compared with, or searched for as, a byte a log line escapes: NUL, another C0
// control but the tab and the line ends, DEL, ESC.
bool looks_for_a_raw_escaped_byte(const std::string& code) {
  static const std::regex raw(R"((\]|\bc|\bbyte)\s*[!=]=\s*'\\(0|x0[0-8bcefBCEF]|x1[0-9a-fA-F]|x7[fF]|a|b|f|v|e)'|find(_first_of)?\('\\0')");
  return std::regex_search(code, raw);
}

// The readers that need not read the escape themselves: what they are given is never a log's text
// as it stands, or its escapes were read before.
const std::set<std::string> read_before = {"host/diagnostics/held_secrets.cpp:passed_over",
                                           "host/diagnostics/held_secrets.cpp:base58"};

TEST(LoggedEscapesReadByReports, EveryReaderOfARawByteALogEscapesReadsItsEscapeToo) {
  const auto flagged = quelby::testing::flagged_functions(QUELBY_TREE, {"host/diagnostics"}, quelby::testing::top_level_functions,
                                                          looks_for_a_raw_escaped_byte, {"logged_utf16_nuls("});
  quelby::testing::expect_flagged_as_listed(
      flagged, readers,
      " looks for a raw byte that a log of a program's output holds as its escape (\"\\x00\", \"\\x1b\"): read the "
      "escape as the byte too, or list why no log's text reaches it",
      " is listed but no longer looks for such a byte",
      " looks for a raw NUL but not for the \"\\x00\" a log wrote for it (logged_utf16_nuls)", read_before);
}

}  // namespace

// Text from outside the program (a name an owner or a peer chose, a path, a cause another program
// or a server wrote) made fit to stand among the program's own words in a line of a log or on
// standard error. A library of its own, so that a program that links only a part of the platform
// escapes its lines as the others do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelby::platform {

// The length of the UTF-8 sequence at the start of `text` (not empty) and its code point, or 0
// when the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence(std::string_view text, char32_t& code);

// Whether a line shows `code` as an escape rather than as it stands: a control character (C0, DEL
// and C1: a terminal acts on them), the Unicode line and paragraph separators (a reader ends the
// line there), and the marks that turn or embed the direction of the text around them (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), with which a name makes the program's own
// words after it read in another order on a terminal that lays out both directions.
bool escaped_in_a_line(char32_t code);

// Outside text made fit for one log line: a backslash, each character escaped_in_a_line and each
// byte that is not UTF-8 are written as escapes ("\\", "\n", "\x1b", "\u2028", "\u202e"); past
// `cap` bytes of the text the rest is left out (never inside a character) and "...(N more bytes)"
// says how much.
std::string log_excerpt(std::string_view outside, std::size_t cap = 256);

// Outside text among a program's own words on standard error or in a line of its log: as
// log_excerpt, with room for a whole error text or a list of what was left. A terminal shows its
// control characters as escapes rather than acting on them, and it cannot end the line and start
// one that reads as the program's.
inline constexpr std::size_t outside_text_cap = 4096;
inline std::string outside_text(std::string_view outside) { return log_excerpt(outside, outside_text_cap); }

// A whole line a log writer is given, whoever made it: each character escaped_in_a_line and each
// byte that is not UTF-8 written as an escape ("\x0a", "\x1b", "\u009b", "\u202e"), a backslash
// left as it is, so that a line whose
// maker escaped its outside text already (or wrote JSON) reads the same.
std::string line_escaped(std::string_view line);

// What another program writes (a pipe copied into a log as it comes, a piece at a time) made fit
// for the log: each of its lines through line_escaped, its tabs and its line ends ("\n", and
// "\r\n" as a whole) kept, so that the log keeps the program's lines as they were and none of them
// acts on a terminal or turns into two; a carriage return anywhere else is escaped. A character cut between
// two pieces (or a carriage return that ends one) is held back until the next one completes it.
class LinesEscaped {
 public:
  // The escaped form of `piece` after what was held back, less an incomplete character at its end.
  std::string take(std::string_view piece);
  // What is held back (the output ended inside a character), each byte as an escape.
  std::string rest();

 private:
  std::string held_;
};

}  // namespace quelby::platform

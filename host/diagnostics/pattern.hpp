// A compiled, Unicode-aware regular expression (PCRE2 with UTF and Unicode properties, JIT when
// the machine allows it) whose searches stop at a match limit. Logs and pasted reports are
// outside input: a search that reaches the limit says so, and the caller fails closed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::diagnostics {

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Group 0 is the whole match; an unset group is absent.
struct PatternMatch {
  std::vector<std::optional<ByteRange>> groups;
  const ByteRange& whole() const { return *groups.front(); }
};

enum class SearchStatus { found, none, limit };

struct SearchResult {
  SearchStatus status = SearchStatus::none;
  PatternMatch match;
};

class Pattern {
 public:
  // None when the expression does not compile.
  static std::optional<Pattern> compile(std::string_view expression);
  // Compiles or ends the process with the message (for the program's own fixed expressions).
  static Pattern compile_or_abort(std::string_view expression, std::string_view failure_message);

  // The first match at or after `start` (a character boundary). `text` must be valid UTF-8.
  SearchResult search(std::string_view text, std::size_t start) const;
  // Whether the expression matches anywhere in the text (a limit counts as a match).
  bool matches_in(std::string_view text) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// The whole text with every character that the expression syntax gives a meaning escaped.
std::string escape_pattern_text(std::string_view text);

// Work a single search may do before it gives up.
inline constexpr unsigned pattern_match_limit = 5'000'000;
// Tests: a smaller limit for every later search of the process (0 restores the default).
void set_pattern_match_limit_for_testing(unsigned limit);

}  // namespace quelby::diagnostics

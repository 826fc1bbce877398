/*
 * Decides whether a text is an acceptable connect link and which goal, if any, it names. Parsing
 * runs from the outside in: trim, scheme, length, slashes, fragment, action, then the query piece
 * by piece, and the first failed check determines the rejection. Picking a link out of the command
 * line uses just the cheap scheme check, so a link chosen there can still be refused by the
 * parser. Nothing here keeps state.
 */
#include "host/shell/connect_link_text.hpp"

#include <array>
#include <utility>

#include "host/foundation/unicode.hpp"

namespace quelby::shell {
namespace {

constexpr std::string_view scheme_name = "quelbyhost";
// "quelbyhost:" — the scheme and its colon.
constexpr std::size_t scheme_prefix_bytes = scheme_name.size() + 1;

// Read in both directions, goal to word and word to goal, so each goal and each word should appear
// once. Matching is exact, including case.
constexpr std::array<std::pair<ConnectGoal, std::string_view>, 4> goal_words{{
    {ConnectGoal::remote_access, "remote_access"},
    {ConnectGoal::private_ai, "private_ai"},
    {ConnectGoal::ai_helper, "ai_helper"},
    {ConnectGoal::business, "business"},
}};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One "name=value" piece of the query, judged as the first or as a later piece.
std::expected<ConnectGoal, ConnectLinkRejection> goal_piece(std::string_view piece) {
  auto equals = piece.find('=');
  if (equals == std::string_view::npos) return std::unexpected(ConnectLinkRejection::malformed);
  if (piece.substr(0, equals) != "goal") {
    return std::unexpected(ConnectLinkRejection::unknown_parameter);
  }
  // For "goal=" the word is empty, matches no table entry and ends as an unknown goal, not as a
  // malformed link.
  auto goal = connect_goal_from_word(piece.substr(equals + 1));
  if (!goal) return std::unexpected(ConnectLinkRejection::unknown_goal);
  return *goal;
}

}  // namespace

std::string_view connect_goal_word(ConnectGoal goal) {
  for (const auto& [value, word] : goal_words) {
    if (value == goal) return word;
  }
  // A value without a table entry gives an empty view.
  return {};
}

std::optional<ConnectGoal> connect_goal_from_word(std::string_view word) {
  for (const auto& [value, text] : goal_words) {
    if (text == word) return value;
  }
  return std::nullopt;
}

std::string_view connect_link_rejection_text(ConnectLinkRejection reason) {
  switch (reason) {
    case ConnectLinkRejection::not_our_scheme: return "not a quelbyhost link";
    case ConnectLinkRejection::too_long: return "link too long";
    case ConnectLinkRejection::unknown_action: return "unknown action";
    case ConnectLinkRejection::unknown_parameter: return "unknown parameter";
    case ConnectLinkRejection::unknown_goal: return "unknown goal";
    case ConnectLinkRejection::malformed: return "malformed link";
  }
  return "malformed link";
}

bool is_connect_link_scheme(std::string_view text) {
  // The size test comes first so that index 10, the colon's place, exists before it is read.
  if (text.size() <= scheme_name.size() || text[scheme_name.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme_name.size(); ++i) {
    if (ascii_lower(text[i]) != scheme_name[i]) return false;
  }
  return true;
}

std::expected<std::optional<ConnectGoal>, ConnectLinkRejection> parse_connect_link(
    std::string_view raw) {
  // Trimming first means surrounding white space neither hides the scheme nor counts toward the
  // length limit.
  std::string_view link = foundation::trim_unicode_white_space(raw);
  // Checked before the length, so an overlong text with a foreign scheme is reported as foreign.
  if (!is_connect_link_scheme(link)) return std::unexpected(ConnectLinkRejection::not_our_scheme);
  if (link.size() > max_connect_link_bytes) return std::unexpected(ConnectLinkRejection::too_long);

  std::string_view rest = link.substr(scheme_prefix_bytes);
  if (!rest.starts_with("//")) return std::unexpected(ConnectLinkRejection::malformed);
  rest.remove_prefix(2);
  // Looked for in the whole remainder before splitting; otherwise "goal=business#top" would be
  // reported as an unknown goal.
  if (rest.find('#') != std::string_view::npos) {
    return std::unexpected(ConnectLinkRejection::malformed);
  }

  std::string_view action = rest;
  std::string_view query;
  // Splits at the first '?': "connect?goal=business" gives action "connect" and query
  // "goal=business". Without one, the query stays empty and the loop below does not run.
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    action = rest.substr(0, question);
    query = rest.substr(question + 1);
  }
  if (action != "connect" && action != "connect/") {
    return std::unexpected(ConnectLinkRejection::unknown_action);
  }

  std::optional<ConnectGoal> goal;
  bool first = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Each round removes one piece and its '&', so the loop ends. "&goal=business&" gives an empty
    // piece, then "goal=business", after which the query is empty.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    if (first) {
      auto parsed = goal_piece(piece);
      if (!parsed) return std::unexpected(parsed.error());
      goal = *parsed;
      first = false;
      continue;
    }
    // Only one parameter is known; a repeated goal is as malformed as a piece without a value.
    auto equals = piece.find('=');
    // A second non-empty piece is refused in either case; this only picks the reason. After
    // "goal=business", "extra" and "goal=business" are malformed, while "ref=mail" is an unknown
    // parameter.
    if (equals == std::string_view::npos || piece.substr(0, equals) == "goal") {
      return std::unexpected(ConnectLinkRejection::malformed);
    }
    return std::unexpected(ConnectLinkRejection::unknown_parameter);
  }
  // Still empty when the query had no non-empty piece, which counts as success.
  return goal;
}

std::optional<std::string> first_connect_link(const std::vector<std::string>& args) {
  // Starts after the program path; an empty list or a lone path skips the loop.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (foundation::is_valid_utf8(args[i]) && is_connect_link_scheme(args[i])) return args[i];
  }
  return std::nullopt;
}

}  // namespace quelby::shell

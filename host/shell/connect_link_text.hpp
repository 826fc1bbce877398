// Connect links as text: the scheme, the one action and its goal parameter. Nothing here touches a
// window or the interface, so the reader can be judged (and fuzzed) on its own.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::shell {

enum class ConnectGoal { remote_access, private_ai, ai_helper, business };

enum class ConnectLinkRejection {
  not_our_scheme,
  too_long,
  unknown_action,
  unknown_parameter,
  unknown_goal,
  malformed,
};

// Links longer than this (after trimming) are refused before anything else is looked at.
inline constexpr std::size_t max_connect_link_bytes = 256;

std::string_view connect_goal_word(ConnectGoal goal);
std::optional<ConnectGoal> connect_goal_from_word(std::string_view word);
std::string_view connect_link_rejection_text(ConnectLinkRejection reason);

// True for "quelbyhost:" in any letter case followed by anything; looks at nothing after the
// colon. Callers use it on raw arguments, so an argument with leading blanks is no link.
bool is_connect_link_scheme(std::string_view text);

// Checks a link (trimmed of white space first) and gives its goal, none for a bare connect.
// Names and values are compared byte for byte: nothing is percent-decoded.
std::expected<std::optional<ConnectGoal>, ConnectLinkRejection> parse_connect_link(
    std::string_view link);

// The first argument after the program path that carries our scheme.
std::optional<std::string> first_connect_link(const std::vector<std::string>& args);

}  // namespace quelby::shell

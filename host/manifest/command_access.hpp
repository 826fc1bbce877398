// Which of the shell's built-in commands ("plugin:<facility>|<command>") the interface may call,
// from which windows and content, and the opener's facility-wide URL scope.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::manifest {

// Where a grant applies: the application's own content, or remote pages matching a URL pattern.
struct GrantOrigin {
  bool local = true;
  std::string remote_url_pattern;
  bool operator==(const GrantOrigin&) const = default;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> window_labels;   // wildcard patterns
  std::vector<std::string> webview_labels;  // wildcard patterns
  std::optional<uint64_t> command_scope;
  bool operator==(const CommandGrant&) const = default;
};

// Allow and deny lists of JSON values (kept as JSON text).
struct ScopeLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const ScopeLists&) const = default;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> facility_scopes;
};

// The table resolved from the permissions the application grants its windows.
CommandAccessTable build_command_access_table();

// Who is calling: the window and webview labels and whether the page is the application's own.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool app_content = true;
  std::string url;  // the calling page, used for remote grants
};

inline std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

inline constexpr std::string_view builtin_command_prefix = "plugin:";

// Splits "plugin:<facility>|<command>"; none for an application command or a malformed name.
struct BuiltinCommand {
  std::string_view facility;
  std::string_view command;
};
std::optional<BuiltinCommand> parse_builtin_command(std::string_view name);

// Whether the call may run. An application command from the application's own content always
// may (its dispatcher decides what exists); everything else needs a grant in the table. The
// error is the text the interface's call fails with.
std::expected<void, std::string> check_command_access(const CommandAccessTable& table,
                                                      std::string_view name,
                                                      const Caller& caller);

// A command that changes what only the owner may decide (removing the program, enrolling or
// decommissioning the computer, moving the workspace, approving an Agent's procedure, deleting a
// computer, revealing the recovery code, handing a link to the system): the page's word is not
// the owner's, so the shell asks the owner itself, in a dialog of its own, before the command runs.
struct ConsentQuestion {
  std::string_view key;      // the question's catalog key
  std::string_view english;  // its text when the catalog has none
};

// The question for a call of `name` with its JSON arguments, none for a command that runs on the
// page's word (see the table in command_access.cpp for why each needs it or not).
std::optional<ConsentQuestion> consent_question(std::string_view name, std::string_view args_json);

// '*' matches any text (also empty), '?' exactly one character; everything else is literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the opener may hand `url` to the system: it must match an allow entry of the opener's
// facility scope and no deny entry. Error: "Not allowed to open url <url>".
std::expected<void, std::string> check_opener_url(const CommandAccessTable& table,
                                                  std::string_view url);

}  // namespace quelby::manifest

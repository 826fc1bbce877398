/*
 * Pins down the command access table and the functions that decide over it. One table, built on
 * first use, serves the tests of its contents, of call verdicts and of opener URLs. The wildcard
 * matcher and the name parser are then tested on their own, without the table. Adding or removing
 * a grant changes the exact counts here, so those expectations have to move with the permissions.
 */
#include "host/manifest/command_access.hpp"

#include <gtest/gtest.h>

namespace quelby::manifest {
namespace {

const CommandAccessTable& table() {
  // Built once, on the first call, and const, so the tests can share it in any order without
  // affecting one another.
  static const CommandAccessTable built = build_command_access_table();
  return built;
}

Caller app_window(std::string label) { return Caller{std::move(label), "", true, ""}; }

TEST(CommandAccessTable, GrantsTheExpectedCommandsPerFacility) {
  std::map<std::string, int> per_facility;
  for (const auto& [name, grants] : table().allowed_commands) {
    // Each allowed name must parse as a built-in command; an application command listed here would
    // fail the test, since the parser returns none for it.
    auto builtin = parse_builtin_command(name);
    ASSERT_TRUE(builtin) << name;
    ++per_facility[std::string(builtin->facility)];
    // Stops the test before grants[0] is read from an empty list, and rules out a second grant
    // that would widen access unnoticed.
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0], (CommandGrant{GrantOrigin{true, ""}, {"main", "apprentice"}, {}, {}}));
  }
  // The total equals the sum of the per-facility counts below: 8+3+4+5+22+2+8+1+12+4+32 = 101.
  EXPECT_EQ(table().allowed_commands.size(), 101u);
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8}, {"dialog", 3}, {"event", 4},
                                                      {"image", 5}, {"menu", 22}, {"opener", 2},
                                                      {"path", 8}, {"resources", 1},
                                                      {"tray", 12}, {"webview", 4},
                                                      {"window", 32}}));
  EXPECT_TRUE(table().denied_commands.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  ASSERT_EQ(table().facility_scopes.size(), 1u);
  const ScopeLists& opener = table().facility_scopes.at("opener");
  // Vectors compare in order, so reordering the allow entries fails this even if the set of URLs
  // stays the same.
  EXPECT_EQ(opener.allow, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                   R"({"url":"http://*"})",
                                                   R"({"url":"https://*"})"}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(CommandAccessTable, DecidesCalls) {
  struct Case {
    std::string name;
    Caller caller;
    bool allowed;
  };
  // Carries the label "main", which has grants, so its refusals come from the content being remote
  // and not from the window.
  const Caller remote{"main", "", false, "https://evil.example/"};
  // "mainx" shows that a label must match as a whole, not by prefix. The refused window commands
  // come from granted windows, so there the command itself lacks a grant. "host_status" has no
  // grant at all: it passes from any window with the application's own content and fails from a
  // remote page.
  const std::vector<Case> cases = {
      {"plugin:window|start_dragging", app_window("main"), true},
      {"plugin:window|start_dragging", app_window("apprentice"), true},
      {"plugin:window|hide", app_window("main"), true},
      {"plugin:window|show", app_window("apprentice"), true},
      {"plugin:window|set_focus", app_window("main"), true},
      {"plugin:window|title", app_window("main"), true},
      {"plugin:window|internal_toggle_maximize", app_window("main"), true},
      {"plugin:dialog|message", app_window("main"), true},
      {"plugin:dialog|open", app_window("apprentice"), true},
      {"plugin:dialog|save", app_window("main"), true},
      {"plugin:app|shell_version", app_window("main"), true},
      {"plugin:opener|open_url", app_window("main"), true},
      {"plugin:window|show", app_window("settings"), false},
      {"plugin:window|show", app_window("mainx"), false},
      {"plugin:window|close", app_window("main"), false},
      {"plugin:window|minimize", app_window("apprentice"), false},
      {"plugin:window|set_size", app_window("main"), false},
      {"plugin:window|set_title", app_window("main"), false},
      {"plugin:opener|open_path", app_window("main"), false},
      {"plugin:updater|check", app_window("main"), false},
      {"plugin:updater|download", app_window("main"), false},
      {"plugin:updater|install", app_window("main"), false},
      {"plugin:updater|download_and_install", app_window("main"), false},
      {"plugin:window|show", remote, false},
      {"host_status", app_window("main"), true},
      {"host_status", app_window("any-other-window"), true},
      {"host_status", remote, false},
  };
  for (const auto& c : cases) {
    auto result = check_command_access(table(), c.name, c.caller);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name << " from " << c.caller.window_label;
    // error() may only be read when the result holds no value; a call wrongly let through has
    // already failed the expectation above.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

TEST(CommandAccessTable, OpenerScope) {
  for (std::string_view url : {"mailto:owner@example.com", "tel:+4512345678",
                               "http://example.com/", "https://quelby.example/agents?x=1"}) {
    EXPECT_TRUE(check_opener_url(table(), url).has_value()) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/",
                               "HTTPS://upper.example/", "smb://share", ""}) {
    auto result = check_opener_url(table(), url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), "Not allowed to open url " + std::string(url));
  }
}

TEST(Wildcard, Matches) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // In "*b*b" against "abab" the first star must settle for "a"; if it took "aba", no second "b"
  // would be left to match.
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "Main", false},
                                         {"*", "", true},
                                         {"a*c", "abbbc", true},
                                         {"a*c", "abbb", false},
                                         {"a?c", "abc", true},
                                         {"a?c", "ac", false},
                                         {"http://*", "http://", true},
                                         {"*b*b", "abab", true}}) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(BuiltinCommand, Parses) {
  auto parsed = parse_builtin_command("plugin:window|set_focus");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->facility, "window");
  EXPECT_EQ(parsed->command, "set_focus");
  // Without the prefix it is an application command; with the prefix but no '|', as in the next
  // check, it is malformed. Both give none.
  EXPECT_FALSE(parse_builtin_command("host_status"));
  EXPECT_FALSE(parse_builtin_command("plugin:window"));
}

}  // namespace
}  // namespace quelby::manifest

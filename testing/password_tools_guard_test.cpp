// A guard over the redaction: every program whose command line the redaction reads for a password
// (the table of tools in host/diagnostics/redaction.cpp) has a row in the redaction's tests that
// plants one, for each of its subcommands, so a rule added to the table without a real line it
// removes a password from fails here until it has one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct ToolRuleText {
  std::vector<std::string> names;
  std::vector<std::string> subcommands;
};

// The quoted texts between `from` and the first `stop` after it.
std::vector<std::string> quoted_texts(const std::string& text, std::size_t from, char stop, std::size_t& end) {
  std::vector<std::string> out;
  std::size_t at = from;
  while (at < text.size() && text[at] != stop) {
    if (text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      out.push_back(text.substr(at + 1, close - at - 1));
      at = close + 1;
      continue;
    }
    ++at;
  }
  end = at;
  return out;
}

// Each rule of the table: `{{"name", …}, "subcommand|…", …}`.
std::vector<ToolRuleText> tool_rules_of(const std::string& source) {
  std::vector<ToolRuleText> rules;
  const std::size_t begin = source.find("const std::vector<ToolRule>& tool_rules() {");
  const std::size_t end = source.find("return rules;", begin);
  if (begin == std::string::npos || end == std::string::npos) return rules;
  for (std::size_t at = source.find("{{\"", begin); at != std::string::npos && at < end; at = source.find("{{\"", at)) {
    ToolRuleText rule;
    std::size_t names_end = 0;
    rule.names = quoted_texts(source, at + 1, '}', names_end);
    // A list of options ({{"-p", true, false}}) is no rule's names.
    if (rule.names.empty() || rule.names.front().starts_with('-') || rule.names.front().starts_with('/')) {
      at = names_end;
      continue;
    }
    const std::size_t subcommand = source.find_first_not_of(" \t\r\n,", names_end + 1);
    if (subcommand != std::string::npos && source[subcommand] == '"') {
      const std::size_t close = source.find('"', subcommand + 1);
      std::string alternatives = source.substr(subcommand + 1, close - subcommand - 1);
      for (std::size_t from = 0; !alternatives.empty() && from <= alternatives.size();) {
        const std::size_t bar = std::min(alternatives.find('|', from), alternatives.size());
        rule.subcommands.push_back(alternatives.substr(from, bar - from));
        from = bar + 1;
      }
    }
    rules.push_back(std::move(rule));
    at = names_end;
  }
  return rules;
}

bool names_in_a_row(const std::string& tests, const std::vector<std::string>& names, const std::string& after = "") {
  for (const std::string& name : names)
    for (const std::string& form : {name + " ", name + ".exe ", name + "\\t", name + "\", "})
      for (std::size_t at = tests.find(form); at != std::string::npos; at = tests.find(form, at + 1)) {
        if (after.empty()) return true;
        const std::size_t line_end = tests.find('\n', at);
        if (tests.substr(at, line_end - at).find(" " + after + " ") != std::string::npos) return true;
      }
  return false;
}

TEST(PasswordTools, EveryToolTheRedactionReadsHasARowThatPlantsAPassword) {
  const fs::path tree(QUELBY_TREE);
  const std::string source = read_whole(tree / "host/diagnostics/redaction.cpp");
  const std::string tests = read_whole(tree / "host/diagnostics/redaction_test.cpp") +
                            read_whole(tree / "host/diagnostics/secret_leak_test.cpp");
  const std::vector<ToolRuleText> rules = tool_rules_of(source);
  ASSERT_GT(rules.size(), 20u) << "the table of tools was not found in host/diagnostics/redaction.cpp";
  for (const ToolRuleText& rule : rules) {
    ASSERT_FALSE(rule.names.empty());
    if (rule.subcommands.empty()) {
      EXPECT_TRUE(names_in_a_row(tests, rule.names)) << rule.names.front() << " has no row in the redaction's tests";
      continue;
    }
    for (const std::string& subcommand : rule.subcommands)
      EXPECT_TRUE(names_in_a_row(tests, rule.names, subcommand))
          << rule.names.front() << " " << subcommand << " has no row in the redaction's tests";
  }
}

}  // namespace

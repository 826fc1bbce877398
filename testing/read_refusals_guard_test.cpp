// A reader that refuses a file (another account's, one others may write, a link) answers a bare
// "Access is denied." unless its caller names the file: a person shown that text cannot tell which
// file to look at. This test reads every shipped function that reads a file under an owner check and
// fails when the failure's text is handed on (an error text, a log line) without the file's path
// beside it, outside the list below, each place with why.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> known = {
    {"host/common/daemon_update_status.cpp:read_daemon_update_failure",
     "the coded text names the file in its own {path} argument beside {error}"},
    {"host/uninstall/elevated_removal.cpp:factory_uninstall",
     "the cause is put in a text that names config_path on the line after"},
};

// Readers that answer their defaults (nothing recorded, the default preference) for a file they
// were refused, and say nothing of it, each with why.
const std::map<std::string, std::string> silent = {
    {"platform/scheduled_tasks.cpp:ask_hosted_host_to_end",
     "left: root's record of a hosted task; the platform has no log of its own here, and the end it "
     "cannot ask for is answered by the caller's check that the task still runs"},
    {"platform/scheduled_tasks.cpp:simulate_system_start",
     "left: a task record of an account refused at a simulated start; the platform has no log of its own"},
    {"host/foundation/signals.cpp:import_panic_record",
     "reads through read_signal_file, which says the refusal itself (log_refused_read)"},
};

bool holds(const std::string& code, const std::string& what) { return code.find(what) != std::string::npos; }

// Whether a function reads a file under an owner check: one of the checked readers, or an owner
// rule named or handed in ("pf::Owners owners").
bool reads_under_an_owner_check(const std::string& code) {
  for (const std::string form : {"read_private_file(", "read_file_private_to_current_user(", "open_owned_file(",
                                 "check_file_owner(", "Owners::own_or_root", "Owners::account_or_root(",
                                 "Owners owners", "read_signal_file(", "read_file_tail_os("}) {
    if (holds(code, form)) return true;
  }
  return false;
}

// The names the function gives what its reads answer ("auto bytes = read_file_capped(...)").
std::set<std::string> read_results(const std::string& code) {
  std::set<std::string> names;
  for (std::size_t at = code.find("auto "); at != std::string::npos; at = code.find("auto ", at + 1)) {
    const std::size_t name_start = at + 5;
    const std::size_t equals = code.find(" = ", name_start);
    if (equals == std::string::npos) break;
    const std::string name = code.substr(name_start, equals - name_start);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos)
      continue;
    const std::size_t end = code.find(';', equals);
    const std::string value = code.substr(equals, end == std::string::npos ? std::string::npos : end - equals);
    for (const std::string reader : {"read_file_capped(", "read_private_file(", "read_file_private_to_current_user(",
                                     "open_owned_file(", "read_signal_file(", "read_file_tail_os(", "open_no_follow("}) {
      if (holds(value, reader)) names.insert(name);
    }
  }
  return names;
}

// Whether a line hands the failure of one of `reads` on as text without naming a path in it.
bool hands_on_a_bare_failure(const std::string& line, const std::set<std::string>& reads) {
  bool of_a_read = false;
  for (const auto& name : reads) of_a_read = of_a_read || holds(line, name + ".error().text()");
  if (!of_a_read) return false;
  for (const std::string naming : {"failure_naming(", ".string()", "path_text(", "display("}) {
    if (holds(line, naming)) return false;
  }
  return true;
}

// Hands `look` each shipped function that reads a file under an owner check, as "<file>:<name>"
// and its code; answers how many there were.
std::size_t for_each_owner_checked_reader(const std::function<void(const std::string&, const std::string&)>& look) {
  std::size_t readers = 0;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          if (!reads_under_an_owner_check(function.code)) continue;
          ++readers;
          look(relative + ":" + function.name, function.code);
        }
      });
  return readers;
}

// What follows "if (!<name>)" at `at`: the block, or the one statement.
std::string guarded_by(const std::string& code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  if (at < code.size() && code[at] == '{') {
    int depth = 0;
    for (std::size_t i = at; i < code.size(); ++i) {
      if (code[i] == '{') ++depth;
      if (code[i] == '}' && --depth == 0) return code.substr(at, i + 1 - at);
    }
    return code.substr(at);
  }
  const std::size_t end = code.find(';', at);
  return code.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Whether a function answers a default for one of its reads' failures without ever looking at the
// failure (saying it with log_refused_read, naming it, handing it on, or telling missing from
// refused): "if (!bytes) return {};" with no "bytes.error()" anywhere, or "value_or(" on a read.
bool answers_a_default_unseen(const std::string& code, const std::set<std::string>& reads) {
  for (const auto& name : reads) {
    if (holds(code, name + ".error()")) continue;
    if (holds(code, name + ".value_or(")) return true;
    const std::string test = "if (!" + name + ")";
    for (std::size_t at = code.find(test); at != std::string::npos; at = code.find(test, at + 1)) {
      const std::string then = guarded_by(code, at + test.size());
      for (const std::string answer : {"return", "continue;", "break;"})
        if (holds(then, answer)) return true;
    }
  }
  for (const std::string reader : {"read_file_capped(", "read_private_file(", "read_file_private_to_current_user(",
                                   "read_signal_file(", "read_file_tail_os("}) {
    for (std::size_t at = code.find(reader); at != std::string::npos; at = code.find(reader, at + 1)) {
      const std::size_t end = code.find(';', at);
      if (holds(code.substr(at, end == std::string::npos ? std::string::npos : end - at), ".value_or(")) return true;
    }
  }
  return false;
}

TEST(ReadRefusals, TheReadingTellsADefaultAnsweredUnseenFromASaidOne) {
  const std::set<std::string> reads = {"bytes"};
  EXPECT_TRUE(answers_a_default_unseen("  if (!bytes) return {};\n", reads));
  EXPECT_TRUE(answers_a_default_unseen("  if (!bytes)\n    return std::nullopt;\n", reads));
  EXPECT_TRUE(answers_a_default_unseen("    if (!bytes) {\n      continue;\n    }\n", reads));
  EXPECT_TRUE(answers_a_default_unseen(
      "  return pf::read_file_capped(path, 9, pf::Links::refuse, pf::Owners::own_or_root).value_or(\"\");\n", {}));
  EXPECT_FALSE(answers_a_default_unseen(
      "  if (!bytes) {\n    foundation::log_refused_read(bytes.error(), path);\n    return {};\n  }\n", reads));
  EXPECT_FALSE(answers_a_default_unseen("  if (!bytes) return std::unexpected(failure_naming(bytes.error(), p));\n", reads));
  EXPECT_FALSE(answers_a_default_unseen("  if (!bytes) ok = false;\n", reads));
}

// A reader that answers its defaults in place of a file it was refused leaves the owner with a
// setting fallen back and no word of which file: each such reader looks at the failure (says it,
// naming the file and the cause, with foundation::log_refused_read, or hands it on), outside the
// list above.
TEST(ReadRefusals, EveryOwnerCheckedReadThatAnswersItsDefaultsSaysTheRefusal) {
  std::set<std::string> unseen;
  for_each_owner_checked_reader([&](const std::string& key, const std::string& code) {
    if (answers_a_default_unseen(code, read_results(code))) unseen.insert(key);
  });
  for (const auto& key : unseen) {
    if (!silent.contains(key)) ADD_FAILURE() << key << " answers its defaults for a refused file and says nothing of it";
  }
  for (const auto& [key, why] : silent)
    EXPECT_TRUE(unseen.contains(key)) << key << " (" << why << ") is listed but says the refusal now, or reads no file";
}

TEST(ReadRefusals, TheReadingTellsABareFailureFromANamedOne) {
  const auto reads = read_results(
      "  auto bytes = platform::read_file_capped(path, 64, platform::Links::refuse,\n"
      "                                          platform::Owners::own_or_root);\n"
      "  auto written = platform::write_file_atomic(path, text);\n");
  EXPECT_EQ(reads, (std::set<std::string>{"bytes"}));
  EXPECT_TRUE(reads_under_an_owner_check("Result<std::string> load_token(const fs::path& path, pf::Owners owners) {"));
  EXPECT_TRUE(hands_on_a_bare_failure("    return std::unexpected(bytes.error().text());", reads));
  EXPECT_TRUE(hands_on_a_bare_failure("  if (!bytes) return std::unexpected(\"read the key: \" + bytes.error().text());", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("    return std::unexpected(platform::failure_naming(bytes.error(), path));", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("  return std::unexpected(\"read \" + path.string() + \": \" + bytes.error().text());", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("  return std::unexpected(\"write: \" + written.error().text());", reads));
}

TEST(ReadRefusals, EveryOwnerCheckedReadThatHandsOnItsFailureNamesTheFile) {
  std::set<std::string> bare;
  const std::size_t readers = for_each_owner_checked_reader([&](const std::string& key, const std::string& code) {
    const auto reads = read_results(code);
    std::size_t at = 0;
    for (std::size_t end; at < code.size(); at = end + 1) {
      end = code.find('\n', at);
      if (end == std::string::npos) end = code.size();
      if (hands_on_a_bare_failure(code.substr(at, end - at), reads)) {
        bare.insert(key);
        break;
      }
    }
  });
  EXPECT_GT(readers, 20u);
  for (const auto& key : bare) {
    if (!known.contains(key)) ADD_FAILURE() << key << " hands on a read's failure without naming the file";
  }
  for (const auto& [key, why] : known)
    EXPECT_TRUE(bare.contains(key)) << key << " (" << why << ") is listed but names the file now, or reads no file";
}

}  // namespace

// A coded message keeps its catalog key and its parameters so that the owner reads it in their own
// language. Built into a plain message from another message's English text, it is English in every
// language, and so is all said around it: a reset's failure and the state it left the supervisor in
// once reached a German owner so. So no plain message of the shipped code takes another message's
// `.text`; the message goes in whole, as a parameter of a coded one, or the place is listed here with
// why its words are not to be translated.
//
// An update's run ends with a word (the installer's failed check, a refused runner, a plan that no
// longer reads) that the owner's result file carries; the screen once showed it as it stands,
// "The update didn't install (verify)", in every language. So every word a run of the updater ends
// a failed or waiting result with has the owner's words in update_reason_message's table
// (host/update/update.cpp), or is listed here with what the owner is told for it instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> plain_on_purpose = {
    {"host/foundation/shown_detail.cpp:rebuilt",
     "a parameter of a record another program wrote that the catalog cannot rebuild: its words are that program's, "
     "shown cleaned as what it reported, never as the host's own"},
    {"host/network/private_network_commands.cpp:clear_outcome_error",
     "the elevated run's launch cause (result.text), the system's words for why no approval could be asked, no "
     "message of the host's: a detail the coded message isolates in a right-to-left sentence"},
    {"host/uninstall/windows_uninstall.cpp:windows_removal_message",
     "the elevated run's launch cause (outcome.text), the system's words for why no approval could be asked, no "
     "message of the host's: a detail the coded message isolates in a right-to-left sentence"},
};

// Whether the code reads a `.text` member (not a `.text()` call, nor a longer name).
bool reads_a_text_member(const std::string& code) {
  for (std::size_t at = code.find(".text"); at != std::string::npos; at = code.find(".text", at + 1)) {
    const std::size_t after = at + 5;
    if (after >= code.size()) return true;
    const char next = code[after];
    if (next != '(' && next != '_' && !std::isalnum(static_cast<unsigned char>(next))) return true;
  }
  return false;
}

// Whether a plain message in the code is built from another message's text.
bool flattens_a_message(const std::string& code) {
  constexpr std::string_view kCall = "NativeError::plain(";
  for (std::size_t at = code.find(kCall); at != std::string::npos; at = code.find(kCall, at + 1)) {
    for (const auto& argument : quelby::testing::call_arguments(code, at + kCall.size() - 1))
      if (reads_a_text_member(argument)) return true;
  }
  return false;
}

TEST(FlattenedErrors, TheReadingTakesAMessagesTextAndNotOtherWords) {
  EXPECT_TRUE(flattens_a_message("return NativeError::plain(failure.text + \"; the supervisor stays stopped\");"));
  EXPECT_TRUE(flattens_a_message("NativeError::plain(\n  std::string(kStep) +\n  dropped.error().text)"));
  EXPECT_TRUE(flattens_a_message("{\"current\", NativeError::plain(current.error().text)}"));
  EXPECT_FALSE(flattens_a_message("NativeError::plain(\"look at: \" + platform::os_error_from_errno(errno).text())"));
  EXPECT_FALSE(flattens_a_message("NativeError::plain(created.error())"));
  EXPECT_FALSE(flattens_a_message("NativeError::plain(status.text_of_record)"));
  EXPECT_FALSE(flattens_a_message("auto cause = failure.text; NativeError::plain(\"no\");"));
}

TEST(FlattenedErrors, NoPlainMessageIsBuiltFromAnotherMessagesText) {
  std::set<std::string> found;
  std::size_t plain_messages = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const std::filesystem::path& file) {
        // Member functions written inside a class's body are read with the class.
        auto read = [&](const std::vector<quelby::testing::SourceFunction>& places) {
          for (const auto& place : places) {
            for (std::size_t at = place.code.find("NativeError::plain("); at != std::string::npos;
                 at = place.code.find("NativeError::plain(", at + 1))
              ++plain_messages;
            if (flattens_a_message(place.code)) found.insert(relative + ":" + place.name);
          }
        };
        read(quelby::testing::top_level_functions(file));
        read(quelby::testing::class_bodies(file));
      });
  EXPECT_GT(plain_messages, 50u) << "the plain messages are no longer read: the guard reads the wrong thing";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, plain_on_purpose,
      " builds a plain message from another message's text: the owner reads both in English whatever their "
      "language; pass the message whole as a parameter of a coded one",
      " is listed but no longer builds a plain message from another message's text"));
}

// Words a run ends with that the owner is told otherwise, with what.
const std::map<std::string, std::string> told_otherwise = {
    {"current", "up_to_date/current: \"no update available\""},
    {"up_to_date", "the pass's word for a release no newer than this one: recorded as up_to_date/current"},
};

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The words an updater run ends a result with: the literal reasons of failed_result and
// waiting_result calls, and the words the updater's steps answer with (its labels, its
// installers' check codes, the reasons of a torn run).
std::set<std::string> update_end_words(const std::string& code) {
  std::set<std::string> words;
  // The reason is failed_result's third argument (after the request and the state) and
  // waiting_result's second.
  for (const auto& [call, reason_at] : {std::pair<std::string_view, std::size_t>{"failed_result(", 2},
                                        std::pair<std::string_view, std::size_t>{"waiting_result(", 1}}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      const auto arguments = quelby::testing::call_arguments(code, at + call.size() - 1);
      if (arguments.size() <= reason_at) continue;
      static const std::regex literal(R"re(^\s*(?:std::string\()?"([a-z_]+)"\)?\s*$)re");
      std::smatch found;
      if (std::regex_match(arguments[reason_at], found, literal)) words.insert(found[1]);
    }
  }
  static const std::regex named(R"re((?:label|_code|_reason)\w*\s*=\s*"([a-z_]+)")re");
  for (std::sregex_iterator it(code.begin(), code.end(), named), end; it != end; ++it) words.insert((*it)[1]);
  return words;
}

TEST(FlattenedErrors, TheUpdateEndWordsAreFound) {
  EXPECT_EQ(update_end_words("return failed_result(plan.request, \"rollback_failed\", \"unhealthy\", v);"),
            std::set<std::string>{"unhealthy"});
  EXPECT_EQ(update_end_words("failed_result(torn.request.value_or(0), \"failed\", std::string(torn.reason), x);"),
            std::set<std::string>{});
  EXPECT_EQ(update_end_words("const std::string label_download = \"download\";\n"
                             "constexpr std::string_view torn_plan_reason = \"plan_unreadable\";\n"
                             "const std::string verify_code = \"verify\";"),
            (std::set<std::string>{"download", "plan_unreadable", "verify"}));
  EXPECT_EQ(update_end_words("record(waiting_result(r, \"low_disk\", i, w)); unfailed_result(a, \"b\", \"c\");"),
            std::set<std::string>{"low_disk"});
}

TEST(FlattenedErrors, EveryWordAnUpdateEndsWithIsSaidInTheOwnersWords) {
  const std::filesystem::path tree(QUELBY_TREE);
  std::set<std::string> words;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tree / "host" / "update")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp") || name == "update.cpp") continue;
    ++files;
    for (const auto& word : update_end_words(text_of(entry.path()))) words.insert(word);
  }
  EXPECT_GT(files, 5u) << "the updater's sources were not found under " << tree;
  EXPECT_TRUE(words.contains("verify") && words.contains("runner")) << "the updater's end words are no longer read";
  const std::string table = text_of(tree / "host" / "update" / "update.cpp");
  for (const auto& word : words) {
    if (told_otherwise.contains(word)) continue;
    EXPECT_NE(table.find("{\"" + word + "\", \"native.update.reason." + word + "\""), std::string::npos)
        << "an update ends with \"" << word << "\", which the owner would read as that English word in every "
        << "language: give it the owner's words in update_reason_message's table (host/update/update.cpp) and the "
        << "catalog";
  }
}

}  // namespace

// A coded message keeps its catalog key and its parameters so that the owner reads it in their own
// language. Built into a plain message from another message's English text, it is English in every
// language, and so is all said around it: a reset's failure and the state it left the supervisor in
// once reached a German owner so. So no plain message of the shipped code takes another message's
// `.text`; the message goes in whole, as a parameter of a coded one, or the place is listed here with
// why its words are not to be translated.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> plain_on_purpose = {
    {"host/foundation/shown_detail.cpp:rebuilt",
     "a parameter of a record another program wrote that the catalog cannot rebuild: its words are that program's, "
     "shown cleaned as what it reported, never as the host's own"},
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

}  // namespace

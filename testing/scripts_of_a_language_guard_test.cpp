// A text judged by the scripts of its characters ("all of one script: a language's words, not random
// bytes") must take a language that writes several scripts together as one: a Japanese sentence
// holds Han, Hiragana and Katakana, a Korean one Hangul and Han. An encoded command of Japanese text
// reached the report whole while one of Chinese or Cyrillic went. Every shipped function that asks
// a character's script is listed here, and reads the scripts a language writes together
// (scripts_written_together); a new one fails this guard until it does and is listed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> judges = {
    {"host/diagnostics/redaction.cpp:one_script_utf16",
     "whether an encoded command's UTF-16 text is a script's of one language: one script, or those one language "
     "writes together, with the characters such a mix needs to come about as seldom by chance"},
};

bool asks_a_characters_script(const std::string& code) {
  return code.find("uscript_getScript(") != std::string::npos || code.find("uscript_hasScript(") != std::string::npos ||
         code.find("uscript_getScriptExtensions(") != std::string::npos;
}

TEST(ScriptsOfALanguage, EveryJudgeOfATextsScriptTakesTheScriptsALanguageWritesTogether) {
  const auto flagged = quelby::testing::flagged_functions(QUELBY_TREE, quelby::testing::shipped_folders,
                                                          quelby::testing::top_level_functions, asks_a_characters_script,
                                                          {"min_characters_of(", "scripts_written_together("});
  quelby::testing::expect_flagged_as_listed(
      flagged, judges,
      " asks a character's script and is not yet listed: take the scripts one language writes together as one "
      "(scripts_written_together), and list it",
      " is listed but no longer asks a character's script",
      " judges a text by its characters' scripts without the scripts a language writes together "
      "(scripts_written_together): a Japanese or Korean text is taken for random bytes");
}

}  // namespace

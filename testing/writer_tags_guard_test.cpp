// A temporary's name carries its writer's tag, "<id>+<start>" and, where the writer's process table
// is of a PID namespace other than the machine's first, "+<namespace>" after it: a sweeper judges
// the writer by it, and one of another table keeps what it cannot judge. A test that spells a tag by
// hand ("<id>" + "+" + "<start>") spells the form as it was when the test was written: once the form
// grew the namespace, such tests named writers no sweeper in a namespace of its own could judge, and
// failed only there. So a tag is made by the platform's one function of its form
// (platform::temporary_writer_tag_of), through testing::writer_tag for a process of this table; this
// test reads the tree's test code and fails on a line that joins a "+" to a number by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a line's code joins a text of a '+' (with digits, or with a second '+' after: "+", "+1",
// "+1+") to a number turned into text or to a name before it: the tag's form spelled by hand.
bool spells_a_writer_tag(const std::string& line) {
  static const quelby::testing::WordedPattern joined{
      std::regex(R"re("\+[0-9]*\+?"\s*\+\s*(std::)?to_string\(|to_string\(.*\)\s*\+\s*"\+[0-9]*\+?"|\w\s*\+\s*"\+[0-9]*\+?")re"),
      {"\"+"}};
  return joined.in(quelby::testing::code_of(line));
}

std::vector<std::size_t> tags_spelled_by_hand(const fs::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at)
    if (spells_a_writer_tag(lines[at])) found.push_back(at + 1);
  return found;
}

// Each line that joins a '+' so and is no writer's tag, with why.
const quelby::testing::AllowedPlaces allowed = {
    {{"platform/sessions_test.cpp", ""},
     "a power request's name, \"<id>+<namespace>-<n>.json\", a form of its own without the start, and the "
     "record's id beside its start in the test's own report of what it read"},
};

TEST(WriterTags, TheReadingFindsATagSpelledByHand) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return tags_spelled_by_hand({}, lines); },
      {
          {"an id and a start joined",
           "  return std::to_string(pid) + \"+\" + std::to_string(*start);\n"
           "  written += \"+\" + std::to_string(*named->pid_namespace);\n"
           "  {\"host_app_signals.json.tmp-\" + std::to_string(gone) + \"+1\", true},\n"
           "  const std::string name = \".p.1\" + (own ? \"+1+\" + std::to_string(*own) : std::string());\n"
           "  ASSERT_TRUE(tag.starts_with(id + \"+\"));\n",
           {1, 2, 3, 4, 5}},
          {"made by the platform's form, or other '+' texts",
           "  const std::string tag = quelby::testing::writer_tag(live.shown(), true);\n"
           "  const auto name = platform::temporary_writer_tag_of({pid, start, ns});\n"
           "  text += \"+\" + v.build_metadata;\n"
           "  {\"812+4411\", TemporaryWriter{812, 4411, std::nullopt}},\n"
           "  // std::to_string(pid) + \"+\" + std::to_string(start) was the form\n"
           "  EXPECT_FALSE(decode(text.substr(0, 42) + \"+\"));\n",
           {}},
      });
}

TEST(WriterTags, NoTestSpellsAWritersTagByHand) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), allowed, tags_spelled_by_hand,
      "spells a writer's tag by hand, which misses what the form carries beyond the id and the start (the PID "
      "namespace of a table of its own): make it with testing::writer_tag (a process of this table) or "
      "platform::temporary_writer_tag_of, or list the line with why it is no writer's tag");
}

}  // namespace

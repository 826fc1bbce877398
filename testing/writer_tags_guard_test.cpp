// A temporary's name carries its writer's tag, "<id>+<start>" and, where the writer's process table
// is of a PID namespace other than the machine's first, "+<namespace>" after it: a sweeper judges
// the writer by it, and one of another table keeps what it cannot judge. A test that spells a tag by
// hand ("<id>" + "+" + "<start>") spells the form as it was when the test was written: once the form
// grew the namespace, such tests named writers no sweeper in a namespace of its own could judge, and
// failed only there. So a tag is made by the platform's one function of its form
// (platform::temporary_writer_tag_of), through testing::writer_tag for a process of this table; this
// test reads the tree's test code and fails on a line that joins a "+" to a number by hand.
// Shipped code names its writers the same way (temporary_writer_tag): a record or name that spelled
// its own "<id>+<namespace>" beside the tag carried no start, and was read by rules of its own. So
// shipped code is read too, for a process's id joined by hand to a separator, and each such name
// that is no writer's tag is listed with what it is.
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

const auto tags_spelled_by_hand = quelby::testing::lines_taken_by(spells_a_writer_tag);

// Whether a line joins a process's id turned into text (a name of an id: `pid`, `holder`, getpid(),
// current_process_id(), this_process_id_as_proc_shows_it()) to a lone separator ("-", "+", ":", ".",
// " "), or spells the tag's '+' by hand: a name or key that says which process wrote it, in a form of
// its own beside the writer's tag, which its readers must then judge by rules of their own.
bool names_a_process_by_hand(const std::string& line) {
  static const std::string id = R"re(to_string\(\s*[\w:.>*-]*(pid|holder|getpid\(\)|process_id\(\)|proc_shows_it\(\))\s*\))re";
  static const quelby::testing::WordedPattern joined{
      std::regex(id + R"re(\s*\+\s*"[-+:. ]"|"[-+:. ]"\s*\+\s*(std::)?)re" + id), {"to_string("}};
  return spells_a_writer_tag(line) || joined.in(quelby::testing::code_of(line));
}

const auto processes_named_by_hand = quelby::testing::lines_taken_by(names_a_process_by_hand);

// Each line that joins a '+' so and is no writer's tag, with why.
const quelby::testing::AllowedPlaces allowed = {
    {{"platform/sessions_test.cpp", ""},
     "power requests' names as an earlier version wrote them, \"<id>+<namespace>-<n>.json\", which the reader "
     "still holds, and the record's id beside its start in the test's own report of what it read"},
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

// Each line of shipped code that names a process so, with what the name is and why it may stay.
const quelby::testing::AllowedPlaces shipped_allowed = {
    {{"platform/abandoned_files.cpp", "tag += \"+\""},
     "the one spelling of the writer's tag (temporary_writer_tag_of), which every writer's name goes through"},
    {{"platform/process.cpp", "const std::string holder = std::to_string(::getpid())"},
     "a job's control group, \"<prefix><namespace>-<pid>-<start>-<n>\": its holder's own namespace (read "
     "beside getpid(), 0 when it cannot be read, which no sweep takes) and id in it, read back by that group "
     "sweep's own reader; no temporary, and a group name cannot change under a running job"},
    {{"platform/data_protection.cpp", "\".unusable-\" + std::to_string(::getpid())"},
     "the name an unusable key is set aside under: the id and the second only keep two set-asides apart, and no "
     "one judges the process by it (the set-aside is kept, never swept)"},
    {{"platform/sessions.cpp", "out[std::to_string(process.pid) + \":\""},
     "the sessions record's processes, \"<pid>:<start>\" keys of a record the stand-in's tools write, read back "
     "as the process /proc shows at that id with that start"},
    {{"host/cell/supervisor_install.cpp", "return std::to_string(pid) + \" \" + std::to_string(platform::process_start_ticks"},
     "an installer's stamp in its marker's text, \"<id> <start>\" with its namespace after it "
     "(stamp_in_this_table), read back by the same file"},
    {{"host/cell/supervisor_install.cpp", "return std::to_string(pid) + \" \" + std::to_string(platform::process_creation_filetime"},
     "the stamp an earlier version wrote, spelled to be read back and compared, never written"},
    {{"host/service/temp_cleanup.cpp", "lines.push_back(std::to_string(process.pid) + \" \" + name);"},
     "a listing of running programs (\"<pid> <name>\") for the cleanup's report, which names no writer"},
};

TEST(WriterTags, TheReadingFindsAProcessNamedByHandInShippedCode) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return processes_named_by_hand({}, lines); },
      {
          {"an id joined to a separator, and a tag's '+'",
           "  const std::string named = std::to_string(holder) + (ns ? \"+\" + std::to_string(*ns) : \"\");\n"
           "  auto path = dir / (std::to_string(::getpid()) + \"-\" + std::to_string(n));\n"
           "  key = \":\" + std::to_string(self->pid);\n"
           "  out[std::to_string(process.pid) + \":\" + std::to_string(process.start)] = value;\n",
           {1, 2, 3, 4}},
          {"the writer's tag, and ids not named",
           "  auto path = dir / (temporary_writer_tag() + \"-\" + std::to_string(n) + \".json\");\n"
           "  const fs::path proc = fs::path(\"/proc\") / std::to_string(pid) / \"stat\";\n"
           "  say(\"process \" + std::to_string(pid));\n"
           "  // std::to_string(pid) + \"+\" was the form\n",
           {}},
      });
}

TEST(WriterTags, NoShippedCodeNamesAProcessByHand) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, shipped_allowed, processes_named_by_hand,
      300,
      "names a process by its id by hand, in a form of its own that its readers must judge by rules of their own "
      "(what the writer's tag carries beyond the id: its start, its PID namespace): name a writer by "
      "platform::temporary_writer_tag(), or list the line with what the name is and why it may stay",
      quelby::testing::MatchIn::code);
}

TEST(WriterTags, NoTestSpellsAWritersTagByHand) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), allowed, tags_spelled_by_hand,
      "spells a writer's tag by hand, which misses what the form carries beyond the id and the start (the PID "
      "namespace of a table of its own): make it with testing::writer_tag (a process of this table) or "
      "platform::temporary_writer_tag_of, or list the line with why it is no writer's tag");
}

}  // namespace

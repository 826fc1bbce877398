// JSON text made by hand escapes what its maker thought of, and sorvaned's files and answers left DEL
// standing where the control characters below it were escaped, so that a value could still act on
// a terminal that showed them. So a text is written as JSON by one of two writers: the plain form
// that digests and signatures are made over (platform::append_json_string) and sorvaned's
// json_text, which escapes what a reader or a terminal acts on. A new line that writes a "\u" escape
// by hand fails here, and so does a dump of nlohmann's JSON in sorvaned past its writer; a line of
// that kind that writes no JSON is listed with what it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

using quelby::testing::trimmed;

// Whether a line writes a "\u" escape by hand: a text that begins with one, put into the output
// (appended, added, printed or streamed). `code` is the line without its comment, `outside` the same
// with its texts emptied.
bool writes_a_u_escape(const std::string& code, const std::string& outside) {
  if (code.find("\"\\\\u") == std::string::npos) return false;
  for (const char* writes : {"append(", "+=", "printf(", "<<", "push_back(", "append_hex("})
    if (outside.find(writes) != std::string::npos) return true;
  return false;
}

// Whether a line dumps nlohmann's JSON as text.
bool dumps_json(const std::string& outside) { return outside.find(".dump(") != std::string::npos; }

bool found_in(const std::string& line, bool (*kind)(const std::string&, const std::string&)) {
  return kind(quelby::testing::code_of(line), quelby::testing::code_outside_texts(line));
}

TEST(JsonEscapes, TheFormsAreFound) {
  const auto escape = [](const std::string& line) { return found_in(line, writes_a_u_escape); };
  EXPECT_TRUE(escape("        out.append(\"\\\\u00\");"));
  EXPECT_TRUE(escape("    out += \"\\\\u00\" + hex(byte);"));
  EXPECT_TRUE(escape("  std::snprintf(unit, sizeof unit, \"\\\\u%04x\", c);"));
  EXPECT_TRUE(escape("  text << \"\\\\u\" << std::hex << code;"));
  EXPECT_FALSE(escape("  if (text_.substr(pos_, 2) != \"\\\\u\") return fail();"));
  EXPECT_FALSE(escape("  if (!literal(\"\\\\u\")) return std::nullopt;"));
  EXPECT_FALSE(escape("  out += \"\\\\n\";  // as \"\\\\u000a\" would be"));
  EXPECT_TRUE(dumps_json(quelby::testing::code_outside_texts("  return out.dump(2) + \"\\n\";")));
  EXPECT_FALSE(dumps_json(quelby::testing::code_outside_texts("  return node_dump(section);")));
  EXPECT_FALSE(dumps_json(quelby::testing::code_outside_texts("  log(\"a .dump( of it\");")));
}

// Each line of the shipped sources that writes a "\u" escape by hand, by file and code, with what it writes.
const std::map<std::string, std::string> escapes = {
    {"platform/json_string.hpp: out.append(\"\\\\u00\");",
     "the plain JSON form of a text that digests and signatures are made over, and the host's records written "
     "with it"},
    {"sorvaned/internal/records.cpp: out += \"\\\\u\";",
     "sorvaned's JSON writer: what nlohmann's text leaves standing and a reader or a terminal acts on"},
    {"platform/outside_text.cpp: append_hex(out, \"\\\\u\", static_cast<unsigned>(code), 4);",
     "no JSON: a log line's escape of outside text"},
    {"host/update/update_schedule.cpp: std::snprintf(escaped, sizeof escaped, \"\\\\u{%x}\", "
     "static_cast<unsigned>(static_cast<unsigned char>(c)));",
     "no JSON: the debug text of a failure, in the form the updater's peer prints"},
    {"host/diagnostics/held_secrets.cpp: out += \"\\\\u00\" + platform::to_hex(std::span<const std::uint8_t>(&byte, 1));",
     "no JSON written: the form a held value takes in JSON that others wrote, looked for so that it is redacted"},
};

// The lines of sorvaned that dump nlohmann's JSON: its writer alone.
const std::map<std::string, std::string> sorvaned_dumps = {
    {"sorvaned/internal/records.cpp: return escaped_for_readers(value.dump(indent, ' ', ascii_only, "
     "json::error_handler_t::replace));",
     "json_text"},
    {"sorvaned/internal/records.cpp: return escaped_for_readers(value.dump(indent, ' ', ascii_only, "
     "ojson::error_handler_t::replace));",
     "json_text"},
};

TEST(JsonEscapes, EveryHandWrittenEscapeIsOfTheTwoWritersOrListed) {
  std::set<std::string> found_escapes;
  std::set<std::string> found_dumps;
  const std::size_t read = quelby::testing::for_each_source(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_program_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        const std::string file = relative.generic_string();
        for (const std::string& line : lines) {
          const std::string code = quelby::testing::code_of(line);
          const std::string outside = quelby::testing::code_outside_texts(line);
          if (writes_a_u_escape(code, outside)) found_escapes.insert(file + ": " + trimmed(code));
          if (file.starts_with("sorvaned/") && dumps_json(outside)) found_dumps.insert(file + ": " + trimmed(code));
        }
      });
  EXPECT_GT(read, 300u) << "the tree's sources were not found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found_escapes, escapes,
      " (writes a \\u escape by hand: write the text with platform::append_json_string, or in sorvaned with "
      "json_text, or list it here with what it writes)",
      " (listed, but no such line is there any more)"));
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found_dumps, sorvaned_dumps,
      " (dumps JSON past sorvaned's writer, which leaves DEL, C1 controls, separators and direction marks "
      "standing and fails on a byte that is no UTF-8: write it with json_text)",
      " (listed, but no such line is there any more)"));
}

}  // namespace QUELBY_FILE_SCOPE

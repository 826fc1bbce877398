// The daemon reads what the private network's engine prints and, at places, acts on it: it starts
// the engine again on another console port when the engine said that port was in use. Words looked
// for anywhere in a line are found also where the engine quotes someone else (a peer's certificate
// name, a file it read) or where it gives another reason, and the daemon then acts on a cause
// nobody stated and tells the owner so. So every place that looks for words in one of the engine's
// lines is listed here with what it takes as the engine's own statement. This test reads the
// daemon's sources and fails on a look into a line outside the list below.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool is_daemon_source(const fs::path& relative) {
  const std::string path = relative.generic_string();
  const auto extension = relative.extension();
  return path.starts_with("sorvaned/") && !path.ends_with("_test.cpp") &&
         (extension == ".cpp" || extension == ".hpp");
}

// The numbers (from 1) of the lines whose code looks for words in a line of text.
std::vector<std::size_t> looks_into_lines(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    for (const char* look : {"line.find(", "line.starts_with(", "line.ends_with(", "line.contains("}) {
      if (code.find(look) != std::string::npos) {
        found.push_back(i + 1);
        break;
      }
    }
  }
  return found;
}

TEST(EngineWords, TheReadingFindsALookIntoALine) {
  EXPECT_EQ(looks_into_lines({"  if (line.find(\"in use\") != std::string::npos) retry();"}), std::vector<std::size_t>{1});
  EXPECT_EQ(looks_into_lines({"x", "  if (line.starts_with(\"fatal\")) return;"}), std::vector<std::size_t>{2});
  EXPECT_TRUE(looks_into_lines({"  // a comment may say line.find( freely", "  lines.push_back(line);"}).empty());
}

TEST(EngineWords, EveryLookIntoTheEnginesLinesIsListedWithWhatItTakes) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"sorvaned/internal/dataplane.cpp", "console_not_listening_"},
       "the console could not listen: only as the message field of a line, in either log format, never "
       "words inside another field (those come quoted and escaped)"},
      {{"sorvaned/internal/dataplane.cpp", "port_in_use"},
       "why the console could not listen, read only in a line whose message said it could not: only a port "
       "in use starts the engine again on another port"},
      {{"sorvaned/internal/dataplane.cpp", "level=error"},
       "the reason quoted for a profile the engine's check refused: chooses which line to quote, acts on "
       "nothing (the check's exit status decides)"},
      {{"sorvaned/internal/dataplane.cpp", "msg="}, "where the quoted reason begins, as above"},
      {{"sorvaned/internal/pki.cpp", ""},
       "lines of a PEM text, not of the engine: a marker is the whole line's start and end"},
      {{"sorvaned/internal/dataplane.cpp", "failed to load config"},
       "the check's own line for a file it could not load, quoted as above"},
  };
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, is_daemon_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return looks_into_lines(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 20u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "words looked for anywhere in the engine's line are found also in what it quotes of others; match "
         "the engine's own message field and the reason it gives, and list the place here:\n"
      << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.contains(place)) << place.first << " " << place.second
                                                       << " is listed but looks into no line";
}

}  // namespace

// A question asked of a tool, a connection or the file system has three answers: yes, no, and none
// (the tool could not start, ran out of time or was killed; the connect failed for another cause
// than nobody listening; the look failed for another cause than nothing being there). Read as "no",
// the third one makes a wait report a job unloaded, a service gone or a folder empty while it is
// still there, and a later step removes, overwrites or starts a second copy on that false premise.
// Two shapes of that reading are easy to write and are flagged in the shipped sources:
//  - a call that runs a tool or makes a connection, reduced to whether it worked at all
//    (`run_checked(...).has_value()`, `!run_checked(...)`, `connect_x(...).has_value()`);
//  - a look at a path whose error is folded into "not there" (`ec || ... file_type::not_found`,
//    `!ec && ... != file_type::not_found`, `if (!query_file_attributes(...)) return`);
//  - an attempt of three answers (failed, none, a value) whose failure is folded into the "none"
//    side (`if (!lock || !*lock) return lock.has_value();`: a lock that could not be tried, read
//    as free or as held by what the attempt's success would have said);
//  - a look at a path answered by whether the look worked (`return ::lstat(p, &st) == 0;`: any
//    failure, not only "no such name", read as "not there");
//  - a tool run answered by its success exit alone (`return ran && ran->exit_status == 0;`: a run
//    that could not start, was killed or failed for another cause read as the tool's own "no").
// Each place left is listed with why its "no" is safe to act on.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const quelby::testing::AllowedPlaces allowed = {
    {{"host/foundation/login_item.cpp", "!ec && status.type() != fs::file_type::not_found"},
     "a first-start marker that cannot be looked at counts as missing: the only step on \"missing\" is trying the "
     "login item's default again, which changes nothing the owner chose"},
    {{"host/foundation/machine_identity.cpp", "if (ec || status.type() == fs::file_type::not_found) continue;"},
     "a restore image that cannot be looked at is left out of the list of files to act on: nothing is done to it"},
};

bool reads_no_answer_as_no(const std::string& line) {
  static const std::regex tool_or_connection(
      R"re(\b(run_checked|run_tool|run_captured\w*|run_service_tool|run_captured_tool|connect_\w+)\s*\([^;]*\)\s*\.has_value\(\)|!\s*(\w+::)*run_checked\s*\()re");
  static const std::regex attempt_folded(R"re(if\s*\(\s*!\s*(\w+)\s*\|\|\s*!\s*\*\s*\1\s*\)\s*return\s+\1\s*\.\s*has_value\(\))re");
  static const std::regex look_folded(
      R"re(\bec\s*\|\|[^;]*file_type::not_found|file_type::not_found[^;]*&&\s*!\s*ec\b|!\s*ec\s*&&[^;]*!=\s*(fs::|std::filesystem::)?file_type::not_found|if\s*\(\s*!\s*(platform::)?query_file_attributes\s*\()re");
  static const std::regex look_reduced(R"re(\breturn\b[^;]*\bl?stat\s*\([^;()]*(\([^;()]*\))?[^;()]*\)\s*==\s*0\s*;)re");
  static const std::regex exit_alone(
      R"re(\breturn\s+(\w+)\s*&&\s*\1\s*->\s*(exit_status|exit_code|code)\s*==\s*0\s*;)re");
  const std::string code = quelby::testing::code_outside_texts(line);
  if (code.find("has_value") == std::string::npos && code.find("run_checked") == std::string::npos &&
      code.find("not_found") == std::string::npos && code.find("query_file_attributes") == std::string::npos &&
      code.find("stat") == std::string::npos && code.find("->") == std::string::npos)
    return false;
  return std::regex_search(code, tool_or_connection) || std::regex_search(code, look_folded) ||
         std::regex_search(code, attempt_folded) || std::regex_search(code, look_reduced) ||
         std::regex_search(code, exit_alone);
}

TEST(NoAnswerReadings, EveryQuestionWhoseFailureIsReadAsNoIsListed) {
  const auto reading = quelby::testing::read_sources(QUELBY_TREE, quelby::testing::is_shipped_product_source, allowed,
                                                     quelby::testing::lines_taken_by(reads_no_answer_as_no),
                                                     quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 500u) << "the tree's sources were not found";
  EXPECT_TRUE(reading.found.empty())
      << "a question whose failure to answer is read as \"no\" (gone, stopped, absent, free): tell the tool's or "
         "the look's own \"no\" from no answer, or list the place here with why its \"no\" is safe:\n"
      << ::testing::PrintToString(reading.found);
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.contains(place))
        << place.first << " no longer reads \"" << place.second << "\": remove its entry from this guard";
}

TEST(NoAnswerReadings, TheReadingFindsEachShape) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) {
        std::vector<std::size_t> found;
        for (std::size_t n = 0; n < lines.size(); ++n)
          if (reads_no_answer_as_no(lines[n])) found.push_back(n + 1);
        return found;
      },
      {{"a tool's run as a state",
        "  return run_checked(tools.launchctl, {\"print\", target}, label).has_value();\n"
        "  if (!run_checked(tool, {\"query\"}, label)) return {};\n"
        "  if (!service::run_checked(tool, {\"query\"}, label)) return {};\n"
        "  auto ran = run_checked(tool, {\"query\"}, label);\n",
        {1, 2, 3}},
       {"a connection as a state",
        "bool alive(const std::string& key) { return connect_control(key).has_value(); }\n"
        "  auto connection = connect_control(key);\n",
        {1}},
       {"a look folded into absence",
        "  if (ec || status.type() == fs::file_type::not_found) return false;\n"
        "  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;\n"
        "  return !ec && status.type() != fs::file_type::not_found;\n"
        "  if (!platform::query_file_attributes(folder)) return {};\n"
        "  if (status.type() == fs::file_type::not_found) return false;\n"
        "  if (ec) return true;\n",
        {1, 2, 3, 4}},
       {"an attempt's failure folded into its answer",
        "  if (!lock || !*lock) return lock.has_value();\n"
        "  if (!lock) return lock.error().code != win_error::file_not_found;\n"
        "  if (!lock || !*lock) return false;\n",
        {1}},
       {"a look answered by whether it worked",
        "  return ::lstat(path.c_str(), &st) == 0;\n"
        "  return data && ::lstat(data->c_str(), &st) == 0;\n"
        "  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);\n"
        "  return ::fstat(fd, &st) == 0;\n"
        "  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;\n",
        {1, 2}},
       {"a tool run answered by its success exit alone",
        "  return ran && ran->exit_status == 0;\n"
        "  return ran && ran->code == 0;\n"
        "  if (ran && ran->exit_status == 0) return true;\n"
        "  return ran->exit_status == 0;\n",
        {1, 2}},
       {"texts and comments name no call",
        "  // run_checked(...).has_value() is no answer\n"
        "  log(\"connect_control(key).has_value()\");\n",
        {}}});
}

}  // namespace

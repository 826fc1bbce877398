// What a removal leaves on the machine (a folder it could neither delete nor move aside, a task, a
// rule, a service) is part of its answer: an uninstallation that said "the updater folder wasn't
// removed" in its log alone answered done, and the run folders with their runner copies stayed. This
// guard reads the product's sources and fails on a line that hands a "wasn't removed" to a log call
// itself; such a leftover goes into the removal's outcome (and from there to the log), as the
// uninstallation's keep_left does.
//
// What is left also reaches the owner, in their language: a leftover once reached a German or Hebrew
// owner as "the credential … is still saved", an English text put straight into the list. So a
// leftover put into a removal's list (a `left` list, or keep_left) is a catalog message of its
// kind, built by one of the service::left_… makers of host/service/removal_leftovers.hpp; a text of
// its own in that statement (keep_left's English for the log aside) fails this guard.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool logs_a_leftover_alone(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  if (code.find("wasn't removed") == std::string::npos) return false;
  const std::string bare = quelby::testing::code_outside_texts(line);
  for (const char* call : {"service_log(", "log_line(", "windows_log_line(", "std::fprintf(", "std::fputs("})
    if (bare.find(call) != std::string::npos) return true;
  return false;
}

TEST(LoggedLeftovers, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"  if (auto left = remove_folder(dir)) common::service_log(log, \"the updater folder wasn't removed: \" + *left);",
       true},
      {"    windows_log_line(log, \"the boot task wasn't removed: \" + cause);", true},
      {"  keep_left(delete_update_task(*paths), \"the update task wasn't removed: \");", false},
      {"  failure = \"the firewall rule \" + std::string(rule) + \" wasn't removed: \" + failure;", false},
      {"  common::service_log(log, \"removed \" + folder.string());", false},
      {"  common::service_log(log, said);  // the folder wasn't removed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logs_a_leftover_alone(c.line), c.flagged) << c.line;
}

// Whether the code puts something into a removal's list of what it left.
bool puts_into_a_leftovers_list(const std::string& code) {
  for (const char* call : {"left.push_back(", "left.emplace_back(", "told->push_back(", "keep_left("})
    if (code.find(call) != std::string::npos) return true;
  return false;
}

// Whether the statement builds the leftover from a maker of its kind ("left_<kind>(").
bool makes_a_catalog_leftover(const std::string& code) {
  for (std::size_t at = code.find("left_"); at != std::string::npos; at = code.find("left_", at + 1)) {
    const bool starts_a_name = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    std::size_t end = at + 5;
    while (end < code.size() && (std::islower(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
    if (starts_a_name && end > at + 5 && end < code.size() && code[end] == '(') return true;
  }
  return false;
}

// The lines that put an English text of their own into a list of what a removal left: the
// statement (read whole over its lines) holds a text and no maker of a catalog leftover.
std::vector<std::size_t> english_leftovers(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = quelby::testing::code_outside_texts(lines[at]);
    if (!puts_into_a_leftovers_list(code)) continue;
    // The lambda that declares keep_left is no use of it.
    if (code.find("auto keep_left") != std::string::npos) continue;
    const std::string statement = quelby::testing::statement_from(lines, at).code;
    if (statement.find('"') != std::string::npos && !makes_a_catalog_leftover(statement)) found.push_back(at + 1);
  }
  return found;
}

TEST(LoggedLeftovers, TheEnglishLeftoversAreFound) {
  const struct {
    std::vector<std::string> lines;
    bool flagged;
  } cases[] = {
      {{"      if (ours(credential.target_name)) left.push_back(\"the credential \" + credential.target_name + \" is "
        "still saved\");"},
       true},
      {{"  if (foundation::read_login_item()) left.push_back(\"open at login is still on\");"}, true},
      {{"    left.push_back(\"a credential file is still there and could not be read: \" +", "        file.path.string());"},
       true},
      {{"  keep_left(delete_update_task(*paths), \"the update task wasn't removed: \");"}, true},
      {{"  keep_left(task, \"the update task wasn't removed: \", left_update_task(cause(task)));"}, false},
      {{"    keep_left(std::unexpected(*not_removed), \"the updater folder wasn't removed: \",",
        "              left_updater_folder(updater_dir, foundation::NativeError::plain(*not_removed)));"},
       false},
      {{"  if (foundation::read_login_item()) left.push_back(service::left_open_at_login());"}, false},
      {{"      left.push_back(service::left_task(task, NativeError::plain(*failed)));"}, false},
      {{"  auto keep_left = [&](const Removal& step, std::string_view what, foundation::NativeError said) {"}, false},
      {{"  left.push_back(\"x\" + fleft_over(y));"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!english_leftovers(c.lines).empty(), c.flagged) << c.lines.front();
  }
}

// Lists named `left` that no owner reads.
const quelby::testing::AllowedPlaces lists_told_to_no_one = {
    {{"host/common/small_helpers.cpp", "ends_with(\".removing\")) left.push_back("},
     "the removal names an earlier removal left in a folder, gathered to be deleted; nobody is told them"},
};

TEST(LoggedLeftovers, WhatARemovalLeftIsACatalogMessageOfItsKind) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, lists_told_to_no_one,
      [](const fs::path&, const std::vector<std::string>& lines) { return english_leftovers(lines); }, 100,
      "tell what the removal left through a maker of its kind in host/service/removal_leftovers.hpp (a catalog "
      "message with its names and causes as values), never as an English text of its own: the owner reads the "
      "list in their language");
}

// The lines that hand a removal's progress an English text of its own: the statement holds a text
// and takes none from the catalog (native_text and its wrappers, localized_text).
std::vector<std::size_t> english_progress(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = quelby::testing::code_outside_texts(lines[at]);
    if (code.find("emit_uninstall_progress(") == std::string::npos || code.find("void emit_uninstall_progress") != std::string::npos)
      continue;
    const std::string statement = quelby::testing::statement_from(lines, at).code;
    if (statement.find('"') != std::string::npos && statement.find("text(") == std::string::npos) found.push_back(at + 1);
  }
  return found;
}

TEST(LoggedLeftovers, TheEnglishProgressIsFound) {
  const struct {
    std::vector<std::string> lines;
    bool flagged;
  } cases[] = {
      {{"  emit_uninstall_progress(app, UninstallStage::failed, \"the cleanup didn't start\");"}, true},
      {{"    emit_uninstall_progress(app, UninstallStage::removed,", "                            \"Removed; closing\");"}, true},
      {{"  emit_uninstall_progress(app, UninstallStage::purging_cell,",
        "                          text(\"native.uninstall.purging_cell\", \"Removing the recovery copy…\"));"},
       false},
      {{"  emit_uninstall_progress(app, UninstallStage::failed, removal_left_message(left));"}, false},
      {{"void emit_uninstall_progress(common::AppHandle& app, UninstallStage stage, std::string detail) {"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!english_progress(c.lines).empty(), c.flagged) << c.lines.front();
}

TEST(LoggedLeftovers, EveryRemovalProgressDetailComesFromTheCatalog) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, {},
      [](const fs::path&, const std::vector<std::string>& lines) { return english_progress(lines); }, 100,
      "give the removal's progress a catalog text (native_text, or a coded message through localized_text): the "
      "owner reads it in their language");
}

TEST(LoggedLeftovers, NoLeftoverOfARemovalIsSaidInTheLogAlone) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, {},
      quelby::testing::lines_taken_by(logs_a_leftover_alone), 100,
      "keep what the removal leaves in its outcome (the uninstallation's keep_left), never in the log alone: a "
      "removal that logs a leftover and answers done is told as done");
}

// A removal that hands its list of what was left to the owner (a function given `Leftovers* told`)
// and then ends early at a failed step left its later steps undone as well: a list of the firewall
// rules alone then read as all that was left, and the step's own cause reached neither the owner nor
// the log. So every failed answer such a function gives after it begins telling goes through its
// `stopped` (which tells the stop, with its cause, after anything already told), or is listed here
// with why its leftovers are all told.
TEST(LoggedLeftovers, EveryEarlyEndOfARemovalThatTellsWhatItLeftSaysItStopped) {
  const std::string removal = "host/service/uninstall_service.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{removal, "return std::unexpected(std::move(error));"}, "stopped itself, after it told the stop"},
      {{removal, "if (auto left = common::remove_kept_path(folder)) return left;"},
       "remove_folder's answer to its callers, each of which tells it (stopped, keep_left)"},
      {{removal, "if (left) return std::unexpected(*left);"}, "the end: every step that left something told it"},
  };
  const std::regex failed_answer(R"(\breturn\s+(?:std::unexpected\s*\(|[A-Za-z_]\w*\s*;))");
  quelby::testing::GuardReading reading;
  for (const char* folder : {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper"}) {
    quelby::testing::for_each_shipped_source(QUELBY_TREE, {folder}, [&](const std::string& relative, const fs::path& file) {
      ++reading.files;
      for (const auto& function : quelby::testing::top_level_functions(file)) {
        const std::string signature = function.code.substr(0, function.code.find('{'));
        if (signature.find("Leftovers* told") == std::string::npos) continue;
        std::istringstream lines(function.code);
        bool telling = false;
        for (std::string line; std::getline(lines, line);) {
          if (line.find("auto tell =") != std::string::npos) telling = true;
          if (!telling || !std::regex_search(line, failed_answer)) continue;
          bool listed = false;
          for (const auto& [place, why] : allowed) {
            if (place.first == relative && line.find(place.second) != std::string::npos) {
              ++reading.allowed_hits[place];
              listed = true;
            }
          }
          if (!listed) reading.found.push_back(relative + ": " + line);
        }
      }
    });
  }
  EXPECT_GT(reading.files, 100u) << "the tree's sources were not found under " << QUELBY_TREE;
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "ends a removal that tells what it left without saying it stopped there; return stopped(cause), which tells "
      "the stop with its cause after what was told");
}

}  // namespace QUELBY_FILE_SCOPE

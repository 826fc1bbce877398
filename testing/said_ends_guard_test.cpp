// A guard over the interface: every line the window writes of its own at the end of an operation
// the host runs (a removal's last stage) is listed here, and its English says nothing the host's
// detail under it may deny. A removal that ran to its end may still have left a saved credential
// or a scheduled task, which the host's detail names; an end line that said the program was
// removed from the computer stood under "Not everything was removed". A new end line fails here
// until it is listed with why it stays true whatever the detail says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The English texts of the window's message bundles, by key.
std::map<std::string, std::string> english_texts() {
  std::map<std::string, std::string> texts;
  const std::regex entry(R"re(^\s+"([a-z_.]+)": "((?:[^"\\]|\\.)*)",?$)re");
  for (const char* file : {"web/src/messages/en.ts", "web/src/messages/areas/en.ts"}) {
    std::istringstream lines(read_whole(std::filesystem::path(QUELBY_TREE) / file));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, entry)) texts[m[1]] = m[2];
    }
  }
  return texts;
}

TEST(SaidEnds, EveryEndLineOfAHostRunOperationSaysNoMoreThanItsDetail) {
  const std::string page = "web/src/pages/uninstall_page.tsx";
  // Each with why it is true whatever the host's detail says.
  const std::map<std::string, std::string> listed = {
      {"uninstall.removed", "the run reached its end; what it left, the detail above names"},
      {"uninstall.stopped", "the run ended before its end, said by every other last stage"},
  };
  const quelby::testing::AllowedPlaces allowed = {
      {{page, "{stage!.stage === \"removed\" ? t(\"uninstall.removed\") : t(\"uninstall.stopped\")}"},
       "the removal's end line, by its last stage"},
  };
  // A line of a page that picks a text by the stage an operation reached.
  const std::regex by_stage(R"(\bstage\b[!?]?\.stage\s*===\s*"[a-z_]+"\s*\?\s*t\()");
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        const std::string name = relative.generic_string();
        return name.starts_with("web/src/") && name.ends_with(".tsx");
      },
      allowed,
      quelby::testing::lines_taken_by([&](const std::string& line) { return std::regex_search(line, by_stage); }), 5,
      "picks a line of its own by an operation's last stage; list it and its texts here with why each stays true "
      "whatever the host's detail under it says");

  const std::map<std::string, std::string> english = english_texts();
  ASSERT_FALSE(english.empty()) << "the window's English texts were not found under " << QUELBY_TREE;
  // What the host's detail may deny: that the program, or all of it, is gone.
  const std::regex claims(R"((Quelby Host|everything|all of it)\b.*\b(removed|gone|deleted)\b)", std::regex::icase);
  for (const auto& [key, why] : listed) {
    ASSERT_TRUE(english.contains(key)) << key << " (" << why << ") is no text of the window";
    EXPECT_FALSE(std::regex_search(english.at(key), claims))
        << key << " says \"" << english.at(key) << "\", which the host's detail may deny (" << why << ")";
  }
}

// The closes of a run in flight: a close of a run whose runner never started told its owner nothing
// at all. So every write of the update state as idle that closes a run is listed here with why its
// owner was told first, or has nothing to be told. (The runner's refusals are listed by LeftoverEnds.)
bool closes_a_run(const std::string& line) {
  static const std::regex close(R"(\b(?:write_update_state|set_update_phase)\s*\(\s*paths\.state_dir\s*,\s*"idle")");
  return std::regex_search(quelby::testing::code_of(line), close);
}

TEST(SaidEnds, TheRunClosesAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"    if (auto written = write_update_state(paths.state_dir, \"idle\", \"\", 0); !written)", true},
      {"  if (auto idle = set_update_phase(paths.state_dir, \"idle\", \"\"); !idle) {", true},
      {"  if (auto started = set_update_phase(paths.state_dir, \"starting\", run); !started) {", false},
      {"  // write_update_state(paths.state_dir, \"idle\", \"\", 0);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(closes_a_run(c.line), c.flagged) << c.line;
}

TEST(SaidEnds, EveryCloseOfARunInFlightTellsItsOwnerFirst) {
  const std::string runner = "host/update/update_runner.cpp";
  const std::string service = "host/update/windows_update.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{runner, "set_update_phase(paths.state_dir, \"idle\", \"\"); !idle) {"},
       "finish_run closes the run only once its result is recorded"},
      {{service, "set_update_phase(paths.state_dir, \"idle\", \"\"); !idle)"},
       "the runner did not start; the pass records that for the owner as the job's answer"},
      {{service, "if (auto idle = write_update_state(paths.state_dir, \"idle\", \"\", 0); !idle)"},
       "an unreadable state rewritten once every run folder was told"},
      {{service, "if (!tell_runner_never_started(paths, folder, *run, state, log, held)) return;\n    // A state that still "
                 "names the run is met again at the next start, which writes it again.\n    if (auto written = "
                 "write_update_state(paths.state_dir, \"idle\", \"\", 0); !written)"},
       "a run whose runner never started, told from its plan by tell_runner_never_started first (or, its plan "
       "gone with its folder, by tell_lost_run from the owner's request the pass noted as seen)"},
      {{service, "if (auto closed = write_update_state(paths.state_dir, \"idle\", \"\", 0); !closed) {"},
       "the giving up closes the run once its result is recorded or its torn folder told"},
  };
  // Read whole: an entry may take in the lines just before its place, where the line alone says too little.
  quelby::testing::GuardReading reading;
  for (const std::string& relative : {runner, service}) {
    std::istringstream lines(read_whole(std::filesystem::path(QUELBY_TREE) / relative));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ++reading.files;
    for (std::size_t at = 0; at < all.size(); ++at) {
      if (!closes_a_run(all[at])) continue;
      // An entry lists the place only where it takes in the flagged line itself, so that a new place
      // beside a listed one is never listed by its neighbour's entry.
      std::string place;
      std::size_t line_begin = 0;
      for (std::size_t near = at < 3 ? 0 : at - 3; near < all.size() && near <= at + 2; ++near) {
        if (!place.empty()) place += "\n";
        if (near == at) line_begin = place.size();
        place += all[near];
      }
      const std::size_t line_end = line_begin + all[at].size();
      auto takes_in_the_line = [&](const std::string& entry) {
        for (std::size_t found = place.find(entry); found != std::string::npos; found = place.find(entry, found + 1))
          if (found < line_end && found + entry.size() > line_begin) return true;
        return false;
      };
      bool listed = false;
      for (const auto& [entry, why] : allowed) {
        if (entry.first == relative && takes_in_the_line(entry.second)) {
          ++reading.allowed_hits[entry];
          listed = true;
        }
      }
      if (!listed) reading.found.push_back(relative + ":" + std::to_string(at + 1) + ": " + all[at]);
    }
  }
  ASSERT_EQ(reading.files, 2u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "closes a run in flight without its owner told: tell the run's end before its state is idle, or list the "
      "place here with why its owner was told or has nothing to be told");
}


// Whether a run's end was told, asked of the owner's file by the request alone: a waiting result of
// the request answers yes, and may be an earlier run's (one that gave way to a busy host, after
// which the same request is taken up again). A run given up as one whose end its runner could not
// keep, or one whose runner never started, was closed untold so. So every such ask is listed here
// with why a waiting result of the request is this run's own end; an ask that counts only an end
// (owner_told_ended) need not be.
bool asks_by_the_request_alone(const std::string& line) {
  static const std::regex ask(R"(\bowner_told\s*\()");
  static const std::regex definition(R"(\bbool\s+owner_told\s*\()");
  const std::string code = quelby::testing::code_outside_texts(line);
  return std::regex_search(code, ask) && !std::regex_search(code, definition);
}

TEST(SaidEnds, TheAsksByTheRequestAloneAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"    return !owner_told(paths, *plan, std::nullopt);", true},
      {"    if (!owner_told(paths, *plan, kept_bytes)) {", true},
      {"bool owner_told(const service::HostPaths& paths, const records::Plan& plan, const std::optional<std::string>& kept) {", false},
      {"    return !owner_told_ended(paths, plan->owner_sid, plan->request);", false},
      {"  // owner_told(paths, *plan, std::nullopt)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_by_the_request_alone(c.line), c.flagged) << c.line;
}

TEST(SaidEnds, EveryAskWhetherARunWasToldCountsOnlyItsOwnEnd) {
  const std::string service = "host/update/windows_update.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{service, "if (!owner_told(paths, *plan, kept_bytes)) {"},
       "with a kept result its very bytes; with none, over an unreadable state only, where a waiting result of "
       "the request may be this run's own end (its folder not yet removed), which an interrupted one written "
       "over it would turn into a failure"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        const std::string name = relative.generic_string();
        return name.starts_with("host/") && name.ends_with(".cpp") && !name.ends_with("_test.cpp");
      },
      allowed, quelby::testing::lines_taken_by(asks_by_the_request_alone), 5,
      "asks whether a run's end was told by its request alone, where a waiting result of an earlier run of the "
      "request answers yes: ask owner_told_ended, or list the place here with why a waiting result is this run's");
}

}  // namespace

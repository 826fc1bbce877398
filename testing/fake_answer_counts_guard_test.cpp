// A fake server answers on a thread of its own (one for each connection), and a test that reads what
// the fake's answer wrote learns of it only through the answer's bytes on a socket: no hand-over the
// thread sanitizer sees, nor one the language promises. So a count or a flag that an answer steps or
// sets is kept in an atomic (or read by the test under the lock the answer takes, for what is more
// than one number). This test reads every test source and fails on an answer given to a fake (a
// lambda handed to `.set(` or `set_handler(`) that steps or sets a plain number or flag the file
// declares: an int, a bool, a size or a count of a fixed width, not an atomic.
#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const quelby::testing::AllowedPlaces allowed = {};

// The line numbers (from 0) of the body of each lambda handed to a fake as its answer: from the line
// that hands it to the line where the lambda's first brace closes.
std::vector<std::pair<std::size_t, std::size_t>> answer_bodies(const std::vector<std::string>& code) {
  static const std::regex handed(R"((\.set|\bset_handler)\(\s*\[)");
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  for (std::size_t l = 0; l < code.size(); ++l) {
    std::smatch m;
    if (!std::regex_search(code[l], m, handed)) continue;
    int depth = 0;
    bool opened = false;
    std::size_t end = l;
    for (std::size_t at = l; at < code.size() && !(opened && depth == 0); ++at) {
      for (std::size_t c = at == l ? static_cast<std::size_t>(m.position(0)) : 0; c < code[at].size(); ++c) {
        if (code[at][c] == '{') {
          ++depth;
          opened = true;
        } else if (code[at][c] == '}' && --depth == 0 && opened) {
          break;
        }
      }
      end = at;
    }
    bodies.emplace_back(l, end);
  }
  return bodies;
}

// The names the code steps (`++n`, `n++`, `n += 2`) or sets (`seen = true`).
std::set<std::string> written_names(const std::string& code) {
  static const std::regex stepped(R"((?:\+\+|--)\s*([A-Za-z_]\w*)\b(?![\s]*[.\[(]|->))");
  static const std::regex stepped_after(R"(\b([A-Za-z_]\w*)\s*(?:\+\+|--|\+=|-=|=(?!=)))");
  std::set<std::string> names;
  for (const auto* pattern : {&stepped, &stepped_after})
    for (std::sregex_iterator it(code.begin(), code.end(), *pattern), end; it != end; ++it) {
      const std::size_t before = static_cast<std::size_t>(it->position(1));
      // A member of something else (`state.count++`, `r->n = 1`) is that thing's.
      if (before > 0 && (code[before - 1] == '.' || code[before - 1] == '>' || code[before - 1] == ':')) continue;
      names.insert((*it)[1]);
    }
  return names;
}

// Whether `code` declares `name` as a plain number or flag (a local, a member or a capture's origin).
bool declares_plainly(const std::string& code, const std::string& name) {
  const std::regex plain(R"((^|[^<\w:])(?:const\s+)?(?:int|bool|unsigned|long|std::size_t|size_t|(?:std::)?u?int(?:8|16|32|64)_t)\s+)" +
                         name + R"(\s*(=|\{|;|,))");
  return std::regex_search(code, plain);
}

std::vector<std::size_t> plain_writes_in_answers(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(quelby::testing::code_outside_texts(line));
  std::string whole;
  for (const auto& line : code) whole += line + "\n";
  std::vector<std::size_t> found;
  for (const auto& [first, last] : answer_bodies(code)) {
    std::string body;
    for (std::size_t l = first; l <= last; ++l) body += code[l] + "\n";
    for (std::size_t l = first; l <= last; ++l) {
      bool flagged = false;
      for (const auto& name : written_names(code[l])) {
        // A name the answer declares itself is its own.
        if (declares_plainly(body, name) || body.find("auto " + name) != std::string::npos) continue;
        if (declares_plainly(whole, name)) flagged = true;
      }
      if (flagged) found.push_back(l + 1);
    }
  }
  return found;
}

TEST(FakeAnswerCounts, WhatAFakesAnswerWritesIsAnAtomic) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, plain_writes_in_answers, allowed,
      "an answer of a fake steps or sets a plain number or flag that the test reads across the fake's "
      "thread: make it a std::atomic (or keep it under the lock the answer and the test both take)");
}

// The reading on samples: what it flags and what it leaves.
TEST(FakeAnswerCounts, TheReadingTellsPlainWritesFromAtomicOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::size_t> flagged;
  };
  const Case cases[] = {
      {"a plain member stepped under the answer's lock",
       {"  int recoveries = 0;", "  coordinator.set([this](const StreamedRequest& r) {",
        "    std::lock_guard lock(mutex);", "    ++recoveries;", "    return reply;", "  });"},
       {4}},
      {"a plain local stepped after", {"  int answered = 0;", "  server.set([&](const Request&) {",
                                       "    if (answered++ == 0) return first;", "    return later;", "  });"},
       {3}},
      {"a plain flag set", {"  bool seen = false;", "  daemon.set_handler([&](const Request&) {", "    seen = true;",
                            "    return reply;", "  });"},
       {3}},
      {"an atomic stepped", {"  std::atomic<int> restores = 0;", "  cell.set([&](const StreamedRequest&) {",
                             "    ++restores;", "    return reply;", "  });"},
       {}},
      {"the answer's own locals", {"  int round = 0;", "  cell.set([&](const StreamedRequest&) {",
                                   "    for (int round = 0; round < 3; ++round) {}", "    return reply;", "  });"},
       {}},
      {"a member of another thing", {"  int count = 0;", "  cell.set([&](const StreamedRequest&) {",
                                     "    state.count++;", "    return reply;", "  });"},
       {}},
      {"a plain count outside any answer", {"  int looks = 0;", "  auto owner = [&](int) {", "    ++looks;", "  };"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_writes_in_answers(c.lines), c.flagged) << c.name;
  }
}

}  // namespace

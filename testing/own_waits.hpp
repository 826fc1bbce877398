// How the guards over the tests read a wait that a test builds for itself: a deadline it works out
// from the steady clock, or a pause of a fixed length. Either turns the machine's pace into the
// test's verdict: a deadline shorter than the suite's long bound fails on a loaded machine while the
// code is right (one as long is a copy of testing::eventually without its sanitizer scaling), and a
// pause that waits for something to happen either waits too little there or too long everywhere.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace quelby::testing {

// The words of the waits, put together so that the guards over the tests, which read this file
// too, do not take its own reading for a wait.
inline const std::string& pause_for_word() {
  static const std::string word = std::string("sleep") + "_for(";
  return word;
}

// Whether the code works out a deadline from the steady clock ("steady_clock::now() + limit", or
// through a local alias, "Clock::now() + 60s").
inline bool works_out_a_deadline(const std::string& code) {
  for (std::size_t at = code.find("::now()"); at != std::string::npos; at = code.find("::now()", at + 1)) {
    std::size_t after = at + 7;
    while (after < code.size() && code[after] == ' ') ++after;
    if (after >= code.size() || code[after] != '+') continue;
    const bool steady = at >= 12 && code.compare(at - 12, 12, "steady_clock") == 0;
    const bool alias = at >= 5 && code.compare(at - 5, 5, "Clock") == 0 && word_at(code, at - 5, 5);
    if (steady || alias) return true;
  }
  return false;
}

// Whether the code pauses for a fixed time: a sleep of the thread or the process, or a call of the
// tests' pausing helpers (a main loop run for a span, an output read on for a span, a settling
// pause) handed a span written in it. A clock's own sleep ("clock.sleep_for(10min)", an override's
// "do_sleep_for") is the product's, which a test drives by a manual clock.
inline bool pauses(const std::string& code) {
  for (const std::string& call : {pause_for_word(), std::string("sleep_until(")}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      const bool method = (at >= 1 && code[at - 1] == '.') || (at >= 2 && code.compare(at - 2, 2, "->") == 0);
      if (word_at(code, at, call.size() - 1) && !method) return true;
    }
  }
  for (const char* call : {"sleep(", "usleep(", "nanosleep("}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1))
      if (word_at(code, at, std::string(call).size() - 1)) return true;
  }
  for (const char* call : {"pump_for(", "drain(", "settle("}) {
    const std::size_t length = std::string(call).size();
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (!word_at(code, at, length - 1)) continue;
      const std::size_t digit = at + length < code.size() ? code.find_first_of("0123456789)", at + length) : std::string::npos;
      if (digit != std::string::npos && code[digit] != ')') return true;
    }
  }
  return false;
}

// The numbers (from 1) of the lines whose code works out a deadline or pauses; with
// `bounds_of_process_waits`, also those that write a bound into a process wait ("wait_for(60s)").
inline std::vector<std::size_t> waits_of_their_own(const std::vector<std::string>& lines,
                                                   bool bounds_of_process_waits = false) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = code_outside_texts(lines[i]);
    bool flagged = works_out_a_deadline(code) || pauses(code);
    for (std::size_t at = code.find("wait_for("); bounds_of_process_waits && !flagged && at != std::string::npos;
         at = code.find("wait_for(", at + 1)) {
      const char next = at + 9 < code.size() ? code[at + 9] : ' ';
      flagged = std::isdigit(static_cast<unsigned char>(next)) != 0;
    }
    if (flagged) found.push_back(i + 1);
  }
  return found;
}

}  // namespace quelby::testing

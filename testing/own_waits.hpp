// How the guards over the tests read a wait that a test builds for itself: a deadline it works out
// from the steady clock, or a pause of a fixed length. Either turns the machine's pace into the
// test's verdict: a deadline shorter than the suite's long bound fails on a loaded machine while the
// code is right (one as long is a copy of testing::eventually without its sanitizer scaling), and a
// pause that waits for something to happen either waits too little there or too long everywhere.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <regex>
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

// The words a wait's time-out may hold that name no span of their own: casts, their types and the
// clock's units and helpers.
inline bool names_no_span(const std::string& word) {
  static const std::vector<std::string> neutral = {"static_cast", "int", "long", "std", "count", "chrono",
                                                   "milliseconds", "seconds", "duration_cast", "int64_t",
                                                   "int32_t", "min", "max", "clamp", "ceil"};
  return std::isdigit(static_cast<unsigned char>(word.front())) != 0 ||
         std::find(neutral.begin(), neutral.end(), word) != neutral.end();
}

// The words of a piece of code (names and numbers), in order.
inline std::vector<std::string> words_of(const std::string& code) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < code.size();) {
    const auto c = static_cast<unsigned char>(code[i]);
    if (!std::isalnum(c) && c != '_') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_' ||
                                 (code[end] == '\'' && std::isdigit(c))))
      ++end;
    words.push_back(code.substr(i, end - i));
    i = end;
  }
  return words;
}

// Whether `name` is a constant the file sets to a span written in it ("constexpr int wait_ms = 100;",
// "const std::chrono::milliseconds look{50};"): a fixed time under a name.
inline bool is_fixed_constant(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    const std::string code = code_outside_texts(line);
    if (!has_word(code, "constexpr") && !has_word(code, "const")) continue;
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (!word_at(code, at, name.size())) continue;
      std::size_t next = at + name.size();
      while (next < code.size() && code[next] == ' ') ++next;
      if (next >= code.size() || (code[next] != '=' && code[next] != '{')) continue;
      if (code[next] == '=' && next + 1 < code.size() && code[next + 1] == '=') continue;
      const std::string value = code.substr(next + 1);
      const auto words = words_of(value);
      if (!words.empty() && std::all_of(words.begin(), words.end(), names_no_span)) return true;
    }
  }
  return false;
}

// Whether a wait for descriptors is handed a time of its own: a poll's or epoll_wait's time-out that is
// a number written in the call or in a constant of the file (-1, no bound at all, among them), or the
// suite's long bound unscaled (eventually_limit.count(), shorter than eventually's own under the
// sanitizers); a time-out of 0 is a look that does not wait, one worked out from a deadline is what
// is left of it. ppoll, select and pselect take their time through a structure the reading cannot
// follow: each is taken.
inline std::vector<std::size_t> polls_of_fixed_time(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = code_outside_texts(lines[i]);
    bool flagged = false;
    for (const std::string call : {"ppoll(", "pselect(", "select("}) {
      for (std::size_t at = code.find(call); !flagged && at != std::string::npos; at = code.find(call, at + 1))
        flagged = word_at(code, at, call.size() - 1);
    }
    for (const std::string call : {"poll(", "epoll_wait("}) {
      for (std::size_t at = code.find(call); !flagged && at != std::string::npos; at = code.find(call, at + 1)) {
        const bool method = (at >= 1 && code[at - 1] == '.') || (at >= 2 && code.compare(at - 2, 2, "->") == 0);
        if (!word_at(code, at, call.size() - 1) || method) continue;
        // The call as far as its closing parenthesis, over at most three more lines.
        std::string whole = code.substr(at);
        for (std::size_t more = i + 1; more < lines.size() && more <= i + 3; ++more) {
          if (std::count(whole.begin(), whole.end(), '(') <= std::count(whole.begin(), whole.end(), ')')) break;
          whole += " " + code_outside_texts(lines[more]);
        }
        const auto arguments = call_arguments(whole, call.size() - 1);
        if (arguments.size() < 3) continue;
        const auto words = words_of(arguments.back());
        if (words == std::vector<std::string>{"0"}) continue;
        const bool unscaled = std::find(words.begin(), words.end(), "eventually_limit") != words.end();
        flagged = unscaled || std::all_of(words.begin(), words.end(), [&](const std::string& word) {
                    return names_no_span(word) || is_fixed_constant(lines, word);
                  });
      }
    }
    if (flagged) found.push_back(i + 1);
  }
  return found;
}

// The word of a shell's or a script's pause, put together as pause_for_word() is.
inline const std::string& script_pause_word() {
  static const std::string word = std::string("sle") + "ep";
  return word;
}

// The numbers (from 1) of the lines whose code pauses a program the test hands a script for a
// fixed span of seconds: "<word> 0.3" of a shell or perl text, "time.<word>(0.3)" of a python one.
// A pause on a line of a loop ("while", "until", "for", "do", "done": the wait between its looks at
// a condition) is the loop's, and one of a minute or more keeps a program alive for the test to end
// rather than waiting for anything; neither is taken. A comment naming one is not either.
inline std::vector<std::size_t> script_pauses(const std::vector<std::string>& lines) {
  static const std::regex pause("(^|[^A-Za-z0-9_.-])(" + script_pause_word() + R"(\s+|time\.)" + script_pause_word() +
                                R"(\(\s*)([0-9]*\.?[0-9]+)(?![0-9A-Za-z_]))");
  static const std::regex loop(R"((^|[^A-Za-z0-9_])(while|until|for|do|done)([^A-Za-z0-9_]|$))");
  static const std::regex escaped_break(R"(\\[nt])");
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every pause names the word: a line without it is passed over before the expressions, which
    // over every line of the tests took minutes under the sanitizers.
    if (lines[i].find(script_pause_word()) == std::string::npos) continue;
    // A line end or a tab written in a text parts the script's words as the script's own do.
    const std::string code = std::regex_replace(code_of(lines[i]), escaped_break, " ");
    if (std::regex_search(code, loop)) continue;
    for (auto at = std::sregex_iterator(code.begin(), code.end(), pause); at != std::sregex_iterator(); ++at) {
      if (std::stod((*at)[3].str()) < 60) {
        found.push_back(i + 1);
        break;
      }
    }
  }
  return found;
}

}  // namespace quelby::testing

// A test that asserts something came within a bound shorter than the suite's long one hopes for a
// machine fast enough to bring it: on a loaded one the answer, the line or the picture comes later and the test
// fails while the code is right. A wait for what is expected to come is bounded generously (the
// suite's long bound, testing/eventually.hpp), so that only a failing test waits it out; a short
// bound belongs to a wait for what must NOT come, where a slow machine makes the test pass, never
// fail. This test reads every test source and fails on an assertion that a wait came true, a
// future came ready, or a call given a bound answered what must come, within less than the suite's
// long bound: under the sanitizers on a loaded machine a program's start, end or answer that takes
// a second alone has taken more than 20.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::call_arguments;

using quelby::testing::code_of;

// The assertions of a short wait that may stay, each with why. A place is a file and a text of the
// line that opens the assertion.
// The places both lists below allow: this guard's own samples, and the answer-wait attack's looks
// that what must not come stays away (each is a short wait asserted and a short bound handed).
const quelby::testing::AllowedPlaces allowed_in_both = {
    {{"testing/tight_waits_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"platform/answer_wait_attack_test.cpp", "const bool runs = seen_running(*service, started ? quelby::testing::eventually_limit : 3000ms);"},
     "after a start told as not done, that the service does not come up: what must not come (a start told "
     "done is given the long bound)"},
    {{"platform/answer_wait_attack_test.cpp", "const bool runs = quelby::testing::eventually([&] { return task_instance_running(name); },"},
     "after a run told as not done, that no instance comes up: what must not come (a run told done is given "
     "the long bound)"},
};

quelby::testing::AllowedPlaces with_those_of_both(quelby::testing::AllowedPlaces places) {
  places.insert(allowed_in_both.begin(), allowed_in_both.end());
  return places;
}

const quelby::testing::AllowedPlaces allowed = with_those_of_both({
    {{"testing/counted_waits_guard_test.cpp", "EXPECT_EQ(flagged(\"x();\\n  for (int i = 0; i < 9; ++i)"},
     "a sample of code the counted-waits guard reads, in a string"},
    {{"host/computers/lume_linux_image_test.cpp", "EXPECT_EQ(sleeps_of(2s), 5u);"},
     "counts the pauses of 2 s the refresh asked its clock for; nothing waits"},
    {{"host/computers/lume_linux_image_test.cpp", "EXPECT_EQ(sleeps_of(15s), "},
     "counts the pauses of 15 s the wait for the guest asked its clock for; nothing waits"},
    {{"sorvaned/cmd/commands_test.cpp", "EXPECT_EQ(duration_text(30s), \"30s\");"},
     "how a duration is written; nothing waits"},
    {{"panestream-helper/command_loop_test.cpp", "EXPECT_TRUE(helper.reader().silent_for(300ms));"},
     "that nothing comes within the bound: a slow machine makes it pass, never fail"},
    {{"publisher/room_codecs_test.cpp", "read_back = (*server)->wait_until("},
     "one round of a loop that sends the units again until they are read back, bounded by units_read_limit (120 s)"},
    {{"publisher/x11_window_fitter_test.cpp", "auto line = read_line(started->stdout_pipe(), pending, 20s);"},
     "one of three tries to show a window (a starting window manager may lose its map request): a window not "
     "shown within it is made again"},
    {{"host/service/service_control_test.cpp", "started = wait_for_started_service(nullptr, 3s);"},
     "one round of a loop that asks again until a wait reached the daemon, bounded by condition_limit"},
    {{"consent-prompt/consent_program_test.cpp", "out = output_within(run, std::chrono::seconds(3));"},
     "a first look at the answer after the click; the finish after it waits for the answer itself"},
    {{"platform/runtime_test.cpp", "EXPECT_EQ(runtime.rest_when_idle(200ms), Runtime::RestOutcome::work_kept);"},
     "that the rest did not end the work within the bound (a timer that repeats for ever): a slow machine makes it "
     "pass, never fail"},
    {{"platform/runtime_test.cpp", "ASSERT_EQ(runtime.rest_when_idle(100ms), Runtime::RestOutcome::handler_stuck);"},
     "that the rest gave up on a handler that returns only once the rest restarted its context: a slow machine "
     "makes it pass, never fail"},
});

constexpr long tight_ms = std::chrono::milliseconds(quelby::testing::eventually_limit).count();

// The bound, in milliseconds, of an argument that is a duration written as a literal ("300ms",
// "2s", "std::chrono::seconds(3)", "milliseconds(700)"); none for any other argument.
std::optional<long> literal_duration(const std::string& argument) {
  static const std::regex literal(R"(^\s*(?:std::chrono::)?(?:(\d+)(ms|s)|(milliseconds|seconds)\s*\(\s*(\d+)\s*\))\s*$)");
  // Every form has a number: a text without a digit is asked nothing more (the guards hand every
  // argument of every call here, and an expression on each is minutes under the sanitizers).
  if (argument.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  std::smatch m;
  if (!std::regex_match(argument, m, literal)) return std::nullopt;
  if (m[1].matched) return std::stol(m[1].str()) * (m[2].str() == "s" ? 1000 : 1);
  return std::stol(m[4].str()) * (m[3].str() == "seconds" ? 1000 : 1);
}

// Whether a text may hold a duration written as a literal: every form literal_duration reads has a
// number with its unit ("300ms", "2s") or a duration's constructor. A text without one is given no
// bound in it, and is not read further (an expression on every assertion of the tree is minutes
// under the sanitizers).
bool may_hold_a_literal_duration(const std::string& text) {
  if (text.find("seconds") != std::string::npos) return true;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) && (text[i + 1] == 's' || text[i + 1] == 'm')) return true;
  }
  return false;
}

// The names of the helpers of the test sources that take a bound of a wait as a duration argument
// ("bool log_holds(const std::string& text, std::chrono::seconds limit)"): a call to one is a wait
// as much as one named for it. Read once over the tree.
const std::set<std::string>& waiting_helpers() {
  static const std::set<std::string> names = [] {
    static const quelby::testing::WordedPattern defined{
        std::regex(
            R"(^[\w:<>&*, ]*?\b([a-z_]\w*)\s*\([^;{]*\b(?:std::chrono::)?(?:seconds|milliseconds)\s+\w+\s*(?:[=,)]))"),
        {"seconds"}};
    std::set<std::string> found;
    quelby::testing::for_each_source(
        QUELBY_TREE, quelby::testing::is_test_source, [&](const std::filesystem::path&, const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            std::smatch m;
            const std::string code = code_of(line);
            if (defined.in(code, m)) found.insert(m[1].str());
          }
        });
    return found;
  }();
  return names;
}

// Whether a name is one of a call that waits: named for it, or a helper that takes a bound.
bool names_a_wait(const std::string& name) {
  return name.starts_with("wait") || name.starts_with("until") || name.starts_with("next") || name == "eventually" ||
         waiting_helpers().contains(name);
}

// The first call in a text that waits: its name and where its opening parenthesis stands. Read by
// hand, a word at a time (an expression with every helper's name on every line is minutes under the
// sanitizers).
struct WaitingCall {
  std::string name;
  std::size_t open = 0;
};
std::optional<WaitingCall> first_waiting_call(const std::string& text) {
  auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!part_of_word(text[at])) continue;
    std::size_t end = at;
    while (end < text.size() && part_of_word(text[end])) ++end;
    std::size_t open = end;
    while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
    if (open < text.size() && text[open] == '(' && names_a_wait(text.substr(at, end - at)))
      return WaitingCall{text.substr(at, end - at), open};
    at = end - 1;
  }
  return std::nullopt;
}

// Whether an assertion's text says that a wait with a short bound came true: EXPECT_TRUE or
// ASSERT_TRUE over a waiting call, or a future's wait_for compared equal to ready, the call's own
// bound under the suite's long one. A bound of zero asks for what holds now and waits for nothing; a
// short bound inside what the wait asks again and again is not the wait's.
bool asserts_a_tight_wait(const std::string& assertion) {
  static const std::regex came_true(R"(^\s*(EXPECT|ASSERT)_TRUE\s*\()");
  static const std::regex came_ready(R"(^\s*(EXPECT|ASSERT)_EQ\s*\(.*std::future_status::ready)");
  if (!may_hold_a_literal_duration(assertion)) return false;
  if (!std::regex_search(assertion, came_true) &&
      (assertion.find("future_status::ready") == std::string::npos || !std::regex_search(assertion, came_ready)))
    return false;
  // The assertion's own wait is its first waiting call; one inside it is asked again each round.
  const auto call = first_waiting_call(assertion);
  if (!call) return false;
  const auto arguments = call_arguments(assertion, call->open);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // eventually's bound is its second argument; the third is the pause between its looks.
    if (call->name == "eventually" && i != 1) continue;
    const auto bound = literal_duration(arguments[i]);
    if (bound && *bound > 0 && *bound < tight_ms) return true;
  }
  return false;
}

// Whether an assertion compares what a call answered within a short bound passed to it (a product
// call that waits: "EXPECT_EQ(helper_version(path, 300ms), "1.0")") with what must come. One
// compared with what comes when nothing did (none, a timeout, an empty text, false) waits for what
// must not come. Durations' own constructors and type names are not calls that wait.
bool asserts_a_tight_answer(const std::string& assertion) {
  static const std::regex compared(R"(^\s*(EXPECT|ASSERT)_EQ\s*\()");
  static const std::regex must_not_come(R"(std::nullopt|future_status::|\btimeout\b|\bfalse\b|,\s*""\s*\)|_EQ\s*\(\s*""\s*,)");
  static const std::regex call(R"(\b([a-z_]\w*)\s*\()");
  static const std::regex duration_name(R"(^(hours|minutes|seconds|milliseconds|microseconds|nanoseconds)$)");
  if (!may_hold_a_literal_duration(assertion) || !std::regex_search(assertion, compared) ||
      std::regex_search(assertion, must_not_come))
    return false;
  for (auto it = std::sregex_iterator(assertion.begin(), assertion.end(), call); it != std::sregex_iterator(); ++it) {
    if (std::regex_match((*it)[1].str(), duration_name)) continue;
    const auto open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
    for (const auto& argument : call_arguments(assertion, open)) {
      const auto bound = literal_duration(argument);
      if (bound && *bound > 0 && *bound < tight_ms) return true;
    }
  }
  return false;
}

// How many more parentheses the text opens than it closes.
int open_parentheses(const std::string& text) {
  int depth = 0;
  for (char c : text) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
  return depth;
}

// Whether line `at` keeps what a wait with a bound of a second or more, under the long one,
// answered ("auto ended = process->wait_for(10s);", "granted = server.wait_until(..., 15s);", a
// statement over several lines) in a variable that an assertion, or a branch that decides the
// test's outcome, reads within the next lines. A bound under a second kept so is a look at what
// must not have come yet, or one round of a loop, and is left to its reader.
bool stores_a_tight_wait(const std::vector<std::string>& lines, std::size_t at) {
  static const std::regex stored(R"(^\s*(?:(?:const\s+)?(?:auto|bool)\s+)?(\w+)\s*=\s*(.*)$)");
  static const std::regex bound(R"((?:std::chrono::)?(?:seconds|milliseconds)\s*\(\s*\d+\s*\)|\b\d+(?:ms|s)\b)");
  std::string code = code_of(lines[at]);
  // What is kept follows an "=", and a wait in it is a wait in the line.
  if (code.find('=') == std::string::npos || !first_waiting_call(code)) return false;
  std::smatch m;
  if (!std::regex_match(code, m, stored) || !first_waiting_call(m[2].str())) return false;
  const std::string name = m[1].str();
  std::string value = m[2].str();
  std::size_t end = at;
  while (open_parentheses(value) > 0 && end + 1 < lines.size() && end < at + 15) value += " " + code_of(lines[++end]);
  bool tight = false;
  for (auto it = std::sregex_iterator(value.begin(), value.end(), bound); it != std::sregex_iterator(); ++it) {
    const auto ms = literal_duration(it->str());
    tight = tight || (ms && *ms >= 1000 && *ms < tight_ms);
  }
  if (!tight) return false;
  // Read by an assertion, a branch, or a helper's answer that an assertion reads in turn.
  const std::regex read(R"((\b(EXPECT|ASSERT)_\w+\s*\(.*|\bif\s*\(\s*!?\s*|\breturn\s+!?\s*))" + name + R"(\b)");
  for (std::size_t next = end + 1; next < lines.size() && next <= end + 20; ++next) {
    if (std::regex_search(code_of(lines[next]), read)) return true;
  }
  return false;
}

// The numbers (from 1) of the lines that open an assertion of a tight wait, or keep what one
// answered for an assertion; an assertion is read with its following lines up to the one that
// closes its parenthesis.
std::vector<std::size_t> tight_waits(const std::vector<std::string>& lines) {
  static const quelby::testing::WordedPattern opens{std::regex(R"(^\s*(EXPECT|ASSERT)_(TRUE|EQ)\s*\()"),
                                                    {"_TRUE", "_EQ"}};
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stores_a_tight_wait(lines, i)) {
      found.push_back(i + 1);
      continue;
    }
    std::string assertion = code_of(lines[i]);
    if (!opens.in(assertion)) continue;
    for (std::size_t next = i + 1; next < lines.size() && next < i + 12 && open_parentheses(assertion) > 0; ++next) {
      assertion += " " + code_of(lines[next]);
    }
    if (asserts_a_tight_wait(assertion) || asserts_a_tight_answer(assertion)) found.push_back(i + 1);
  }
  return found;
}

// The text without spaces at either end and without parentheses that enclose it whole.
std::string bare(std::string text) {
  auto trim = [](std::string& t) {
    const auto first = t.find_first_not_of(" \t");
    const auto last = t.find_last_not_of(" \t");
    t = first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
  };
  trim(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    int depth = 0;
    bool whole = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      if (depth == 0 && i + 1 < text.size()) whole = false;
    }
    if (!whole) break;
    text = text.substr(1, text.size() - 2);
    trim(text);
  }
  return text;
}

// The names a source keeps a duration in ("constexpr auto generous = 10s;", "const auto limit = c.slow ?
// 30s : 1s;", "std::chrono::seconds patience{5};"), each with the bounds it may hold, from the line
// that keeps it to the end of its block: a bound handed through such a name is handed as much as one
// written in the call.
using KeptBounds = std::map<std::string, std::vector<long>>;

std::vector<long> bounds_of(const std::string& expression, const KeptBounds& kept);

// Read line by line: `kept()` is what the lines read so far keep in scope of the next one.
class KeptNames {
 public:
  const KeptBounds& kept() const { return kept_; }

  void read(const std::string& code) {
    using quelby::testing::WordedPattern;
    static const WordedPattern assigned{
        std::regex(
            R"(^\s*(?:(?:static|inline|constexpr|const)\s+)*(?:auto|(?:std::chrono::)?(?:seconds|milliseconds))\s+(\w+)\s*=\s*([^;]+);)"),
        {"auto", "seconds"}};
    static const WordedPattern braced{
        std::regex(
            R"(^\s*(?:(?:static|inline|constexpr|const)\s+)*(?:std::chrono::)?(seconds|milliseconds)\s+(\w+)\s*\{\s*(\d+)\s*\}\s*;)"),
        {"seconds"}};
    std::smatch m;
    if (assigned.in(code, m)) {
      auto bounds = bounds_of(m[2].str(), kept_);
      if (!bounds.empty()) keep(m[1].str(), std::move(bounds));
    } else if (braced.in(code, m)) {
      keep(m[2].str(), {std::stol(m[3].str()) * (m[1].str() == "seconds" ? 1000 : 1)});
    }
    // A namespace's braces scope nothing here: what it keeps is seen after it closes.
    static const WordedPattern opens_a_namespace{std::regex(R"(^\s*(?:inline\s+)?namespace\b[^{]*\{)"), {"namespace"}};
    bool namespace_brace = opens_a_namespace.in(code);
    for (char c : code) {
      if (c == '{') {
        braces_.push_back(namespace_brace);
        depth_ += namespace_brace ? 0 : 1;
        namespace_brace = false;
      }
      if (c != '}' || braces_.empty()) continue;
      depth_ -= braces_.back() ? 0 : 1;
      braces_.pop_back();
      while (!scopes_.empty() && scopes_.back().second > depth_) {
        kept_.erase(scopes_.back().first);
        scopes_.pop_back();
      }
    }
  }

 private:
  void keep(const std::string& name, std::vector<long> bounds) {
    kept_[name] = std::move(bounds);
    scopes_.emplace_back(name, depth_);
  }

  KeptBounds kept_;
  std::vector<std::pair<std::string, int>> scopes_;  // each name kept, with the depth of its block
  std::vector<bool> braces_;                         // the braces open, each whether a namespace's
  int depth_ = 0;                                    // the blocks open that are no namespace
};

// The bounds, in milliseconds, an expression may be: a duration written as a literal, a name kept
// with one, or either side of a condition ("composited() ? 10000ms : eventually_limit"); none for
// anything else.
std::vector<long> bounds_of(const std::string& expression, const KeptBounds& kept) {
  const std::string text = bare(expression);
  int depth = 0;
  std::size_t asked = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (depth != 0) continue;
    if (c == '?' && asked == std::string::npos) asked = i;
    if (c == ':' && asked != std::string::npos && (i + 1 >= text.size() || text[i + 1] != ':') &&
        (i == 0 || text[i - 1] != ':')) {
      auto bounds = bounds_of(text.substr(asked + 1, i - asked - 1), kept);
      const auto other = bounds_of(text.substr(i + 1), kept);
      bounds.insert(bounds.end(), other.begin(), other.end());
      return bounds;
    }
  }
  if (const auto ms = literal_duration(text)) return {*ms};
  if (const auto it = kept.find(text); it != kept.end()) return it->second;
  return {};
}

// Whether a text may hold a bound bounds_of reads: a duration written as a literal (a number with
// its unit, or a duration's constructor) or a name kept with one. A line without either hands no
// call a bound, whatever calls it makes.
bool may_hold_a_bound(const std::string& code, const KeptBounds& kept) {
  if (may_hold_a_literal_duration(code)) return true;
  for (const auto& [name, bounds] : kept)
    if (quelby::testing::has_word(code, name)) return true;
  return false;
}

bool a_short_bound(const std::vector<long>& bounds) {
  for (long ms : bounds)
    if (ms >= 1000 && ms < tight_ms) return true;
  return false;
}

// The operand after "now() + " up to where the expression ends: a group in parentheses, or one term.
std::string deadline_operand(const std::string& code, std::size_t from) {
  std::size_t i = from;
  while (i < code.size() && code[i] == ' ') ++i;
  int depth = 0;
  std::string operand;
  for (; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) break;
    if (depth == 0 && (c == ';' || c == ',' || c == '+' || c == '-' || c == '<' || c == '>')) break;
    operand += c;
  }
  return operand;
}

// The numbers (from 1) of the lines of test code (a test's own body and its helpers: fixtures,
// free functions, the test support libraries) that bound a wait by a second or more under the long
// bound, written there or kept in a name of the file, also on either side of a condition: a deadline
// ("now() + 15s", "now() + (composited() ? 10000ms : eventually_limit)"), a condition waited for
// ("cv.wait_for(lock, 5s, ...)", "wait_until(lock, limit)"), or a bound a helper takes when its caller
// gives none ("limit = 10s"). A test that waits through such a helper hopes for a machine fast enough
// to meet it, however long its own bound; the assertions above do not see a bound kept inside a
// helper or a loop. A bound under a second is one round of a loop or a look at what must not come.
std::vector<std::size_t> short_wait_bounds(const std::vector<std::string>& lines) {
  static const quelby::testing::WordedPattern deadline{std::regex(R"(now\(\)\s*\+)"), {"now()"}};
  static const quelby::testing::WordedPattern condition{
      std::regex(R"(\bwait_(?:for|until)\s*\(\s*\w+\s*,\s*([\w:]+\s*\([^()]*\)|[^,()]+))"), {"wait_for", "wait_until"}};
  static const quelby::testing::WordedPattern given{
      std::regex(R"(\b(?:seconds|milliseconds)\s+\w+\s*=\s*([\w:]+\s*\([^()]*\)|[^,;(){]+))"), {"seconds"}};
  KeptNames names;
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = code_of(lines[n]);
    const KeptBounds& kept = names.kept();
    bool tight = false;
    if (deadline.may_match(code)) {
      for (auto it = std::sregex_iterator(code.begin(), code.end(), deadline.pattern); it != std::sregex_iterator();
           ++it) {
        const auto from = static_cast<std::size_t>(it->position(0) + it->length(0));
        tight = tight || a_short_bound(bounds_of(deadline_operand(code, from), kept));
      }
    }
    for (const auto* pattern : {&condition, &given}) {
      if (!pattern->may_match(code)) continue;
      for (auto it = std::sregex_iterator(code.begin(), code.end(), pattern->pattern); it != std::sregex_iterator();
           ++it) {
        tight = tight || a_short_bound(bounds_of((*it)[1].str(), kept));
      }
    }
    if (tight) found.push_back(n + 1);
    names.read(code);
  }
  return found;
}

// The calls whose duration arguments bound no wait, each with why; every other call handed a bound
// is read as one that waits (a product call given how long to wait for its answer, a helper, a
// fake server's wait).
const std::map<std::string, std::string>& calls_that_wait_for_nothing() {
  static const std::map<std::string, std::string> calls = {
      {"advance", "a manual clock's step: nothing waits"},
      {"sleeps_of", "counts the pauses a manual clock was asked for"},
      {"ElementsAre", "a list of durations compared"},
      {"every", "a table of events stamped on a manual clock"},
      {"age_cache", "ages a cache by a manual clock"},
      {"send_signals", "the interval under test, paced by a manual clock"},
      {"duration_text", "how a duration is written"},
      {"with_delay", "how long a fake server holds its answer: the delay the test controls"},
      {"set_preshutdown_timeout", "a setting stored and read back"},
      {"sleep_for", "a pause of its whole length on any machine, not a bound of a wait (a counted loop of "
                    "pauses is the counted-waits guard's)"},
      {"settle", "a pause of its whole length (consent prompt tests)"},
      {"pump_for", "runs the main loop for its whole length, on any machine"},
      {"drain", "reads on for its whole length after what was awaited came"},
      {"narrower", "a span for the owner's language choice under the shell's own, which the shell never takes: "
                   "nothing waits"},
  };
  return calls;
}

// The numbers (from 1) of the lines of test code where a call is handed a bound of a second or more
// under the long one as an argument, written in the call, kept in a name of the file or on either
// side of a condition ("app.invoke_and_wait(\"main\", command, \"{}\", 10s)", "connect_pipe(name,
// generous)" with "constexpr auto generous = 10s;"): a product call or helper that waits that long
// for its answer fails on a loaded machine while the code is right. A call spread over several lines
// is read whole and counted at its first.
std::vector<std::size_t> short_bounds_handed_to_calls(const std::vector<std::string>& lines) {
  static const std::regex call(R"(\b([A-Za-z_]\w*)\s*\()");
  static const std::regex not_a_call(
      R"(^(hours|minutes|seconds|milliseconds|microseconds|nanoseconds|duration_cast|if|for|while|switch|return|sizeof|static_cast|decltype|[A-Z][A-Z_0-9]*)$)");
  KeptNames names;
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string own = code_of(lines[n]);
    std::string code = own;
    for (std::size_t next = n + 1; next < lines.size() && next < n + 8 && open_parentheses(code) > 0; ++next)
      code += " " + code_of(lines[next]);
    const KeptBounds& kept = names.kept();
    bool tight = false;
    if (!may_hold_a_bound(code, kept)) {
      names.read(own);
      continue;
    }
    for (auto it = std::sregex_iterator(own.begin(), own.end(), call); it != std::sregex_iterator() && !tight; ++it) {
      const std::string name = (*it)[1].str();
      if (std::regex_match(name, not_a_call) || calls_that_wait_for_nothing().contains(name)) continue;
      const auto open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
      for (const auto& argument : call_arguments(code, open)) tight = tight || a_short_bound(bounds_of(argument, kept));
    }
    if (tight) found.push_back(n + 1);
    names.read(own);
  }
  return found;
}

// Rows of lines of code, each with the numbers (from 1) of the lines `flag` should find.
struct Rows {
  std::vector<std::string> lines;
  std::vector<std::size_t> found;
};

void expect_rows(const std::function<std::vector<std::size_t>(const std::vector<std::string>&)>& flag,
                 const std::vector<Rows>& rows) {
  for (const Rows& row : rows) {
    std::string text;
    for (const auto& line : row.lines) text += line + "\n";
    EXPECT_EQ(flag(row.lines), row.found) << text;
  }
}

TEST(TightWaits, TheClassifierTellsAWaitThatMustComeFromOneThatMustNot) {
  struct Case {
    const char* assertion;
    bool tight;
  };
  for (const Case& c : {
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 1s));)", true},
           Case{R"(ASSERT_TRUE(quelby::testing::eventually([&] { return done; }, std::chrono::seconds(2)));)", true},
           Case{R"(ASSERT_TRUE(reader.next(std::chrono::milliseconds(700)).has_value());)", true},
           Case{R"(ASSERT_EQ(running.wait_for(3s), std::future_status::ready);)", true},
           Case{R"(EXPECT_EQ(std::future_status::ready, running.wait_for(500ms));)", true},
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 30s));)", true},
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 60s));)", false},
           Case{R"(ASSERT_TRUE(quelby::testing::eventually([&] { return done; }));)", false},
           Case{R"(EXPECT_FALSE(reader.next(700ms).has_value());)", false},
           Case{R"(EXPECT_EQ(running.wait_for(1500ms), std::future_status::timeout);)", false},
           Case{R"(EXPECT_EQ(wait.wait_for(0s), std::future_status::ready);)", false},
           Case{R"(EXPECT_TRUE(clock.sleep_for(1s));)", false},
           Case{R"(EXPECT_TRUE(eventually([&] { return read("clipboard", 1s) != "timeout"; }));)", false},
           Case{R"(EXPECT_TRUE(eventually([&] { return done; }, eventually_limit, 50ms));)", false},
           Case{R"(ASSERT_TRUE(eventually([&] { return wait_message("x", 500ms).has_value(); }));)", false},
       }) {
    EXPECT_EQ(asserts_a_tight_wait(c.assertion), c.tight) << c.assertion;
  }
  struct Answer {
    const char* assertion;
    bool tight;
  };
  for (const Answer& c : {
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 300ms), "1.0");)", true},
           Answer{R"(EXPECT_EQ(clipboard.read("primary", 2s).error().reason, "unsupported");)", true},
           Answer{R"(ASSERT_EQ(version_of(run(path, std::chrono::seconds(3))), "2.1");)", true},
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 300ms), std::nullopt);)", false},
           Answer{R"(EXPECT_EQ(clipboard.read("clipboard", 20ms).error().reason, "timeout");)", false},
           Answer{R"(EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a covered prompt answered";)", false},
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 60s), "1.0");)", false},
           Answer{R"(EXPECT_EQ(output_within(run, std::chrono::seconds(20)), "allow\n");)", true},
           Answer{R"(EXPECT_EQ(config->preshutdown_timeout, 30000ms);)", false},
           Answer{R"(EXPECT_EQ(waited, std::chrono::milliseconds(2500));)", false},
           Answer{R"(EXPECT_EQ(clock.sleeps(), Sleeps(c.prints, 100ms));)", false},
           Answer{R"(EXPECT_EQ(direct_frame_duration(t0, t0 + 2s), 1s);)", false},
       }) {
    EXPECT_EQ(asserts_a_tight_answer(c.assertion), c.tight) << c.assertion;
  }
  EXPECT_EQ(tight_waits({"  EXPECT_EQ(X11Clipboard::paste(name_, \"\", [] { return ok(); }, 1s).error(),",
                         "            \"invalid paste\");"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  ASSERT_TRUE(room_server.wait_until([&](auto& s) {", "    return s.ready();",
                         "  }, 2s));"}),
            std::vector<std::size_t>{1});
  // What a wait answered, kept and asserted a few lines on.
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(10s);", "  ASSERT_TRUE(ended && *ended);"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  auto status = process_->wait_for(std::chrono::seconds(15));",
                         "  if (status && *status) code = (*status)->exit_code();"}),
            std::vector<std::size_t>{1});
  // Or answered by the helper that waited.
  EXPECT_EQ(tight_waits({"    auto ended = started->wait_for(std::chrono::seconds(30));",
                         "    return ended && *ended && (*ended)->success();"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(60s);", "  ASSERT_TRUE(ended && *ended);"}),
            std::vector<std::size_t>{});
  // A look at what must not have come yet.
  EXPECT_EQ(tight_waits({"  auto early = process->wait_for(30ms);", "  ASSERT_TRUE(early);"}),
            std::vector<std::size_t>{});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(10s);", "  (void)ended;"}), std::vector<std::size_t>{});
  // Kept by an assignment, and over several lines.
  EXPECT_EQ(tight_waits({"  granted = room_server.wait_until([&](auto&) { return true; }, 15s);", "  ASSERT_TRUE(granted);"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  bool offered = room_server.wait_until(", "      [](auto& s) { return s.ready(); },", "      30s);",
                         "  ASSERT_TRUE(offered);"}),
            std::vector<std::size_t>{1});
  // A helper that takes its bound is a wait as much as one named for it.
  ASSERT_TRUE(waiting_helpers().contains("log_holds"));
  EXPECT_TRUE(asserts_a_tight_wait(R"(ASSERT_TRUE(log_holds("Sorvane data plane started", 20s));)"));
  EXPECT_FALSE(asserts_a_tight_wait(R"(ASSERT_TRUE(log_holds("Sorvane data plane started", eventually_limit));)"));
}

TEST(TightWaits, TheClassifierFindsAShortBoundInsideAHelperOrALoop) {
  expect_rows(short_wait_bounds, {
           {{"  bool wait_sent(std::size_t count) {", "    return cv.wait_for(lock, 5s, [&] { return sent.size() >= count; });",
             "  }"},
            {2}},
           {{"  std::optional<Status> wait_status(Pred pred, std::chrono::seconds limit = 40s) {",
             "    const auto deadline = std::chrono::steady_clock::now() + limit;", "  }"},
            {1}},
           {{"static bool gone() {", "  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);", "}"}, {2}},
           {{"  bool wait_room_event(const std::string& event, std::chrono::milliseconds limit = eventually_limit) {", "  }"},
            {}},
           {{"  auto until = std::chrono::steady_clock::now() + 60s;"}, {}},
           // One round of a loop, or a look at what must not come.
           {{"  changed.wait_for(lock, 50ms, [&] { return done; });"}, {}},
           // A bound kept in a name of the file, or on either side of a condition.
           {{"constexpr auto answer_limit = std::chrono::seconds(10);", "void f() {",
             "  changed.wait_for(lock, answer_limit, [&] { return done; });", "}"},
            {3}},
           {{"  const auto until = Clock::now() + (composited() ? std::chrono::milliseconds(10000) : eventually_limit);"}, {1}},
           {{"  const auto until = Clock::now() + (composited() ? eventually_limit : eventually_limit);"}, {}},
           // In a test's own body as in a helper.
           {{"TEST(A, B) {", "  auto until = std::chrono::steady_clock::now() + 10s;", "}",
             "void helper() {", "  auto until = std::chrono::steady_clock::now() + 60s;", "}"},
            {2}},
  });
}

TEST(TightWaits, TheClassifierFindsAShortBoundHandedToAnyCall) {
  expect_rows(short_bounds_handed_to_calls, {
           // Written in the call, of a product's or a helper's.
           {{"  auto first = app.invoke_and_wait(\"main\", \"apprentice_open_overlay\", \"{}\", 10s);"}, {1}},
           {{"  auto client = platform::connect_pipe(pipe_name, std::chrono::seconds(5));"}, {1}},
           {{"  (void)client->set_timeouts(5000ms, 5000ms);"}, {1}},
           {{"  (void)process.wait_for(10s);"}, {1}},
           // Kept in a name of the file, a constant or a local.
           {{"constexpr auto generous = 10s;", "TEST(P, Q) {", "  auto first = connect_pipe(\"one\", generous);", "}"},
            {3}},
           {{"namespace {", "constexpr auto answer_limit = std::chrono::seconds(10);", "}  // namespace", "void f() {",
             "  if (!changed.wait_for(lock, answer_limit, [&] { return done; })) return;", "}"},
            {5}},
           {{"  std::chrono::seconds patience{5};", "  ASSERT_TRUE(server.wait_for_requests(1, patience));"}, {2}},
           // Only within the block that keeps it: another function's parameter of that name is its own.
           {{"TEST(P, Q) {", "  const auto limit = 10s;", "  EXPECT_TRUE(child.wait_for(limit));", "}",
             "bool look(std::chrono::milliseconds limit) {", "  return next_event(limit);", "}"},
            {3}},
           // On either side of a condition, and over several lines.
           {{"  const auto limit = slow ? 30s : 1s;", "  auto ended = child.wait_for(limit);"}, {2}},
           {{"  auto answer = management_request(config, \"tok\",", "                                 \"/slow\", {}, 2s);"}, {1}},
           {{"  EXPECT_TRUE(connect_pipe(name, done ? 5s : eventually_limit));"}, {1}},
           // The long bound, a look under a second, or a call that waits for nothing.
           {{"  auto first = app.invoke_and_wait(\"main\", \"x\", \"{}\", quelby::testing::eventually_limit);"}, {}},
           {{"constexpr auto generous = quelby::testing::eventually_limit;", "  auto c = connect_pipe(\"x\", generous);"}, {}},
           {{"  auto late = connect_pipe(\"held\", 120ms, 20ms);"}, {}},
           {{"  auto ended = process.wait_for(60s);"}, {}},
           {{"  clock.advance(29s);"}, {}},
           {{"  std::this_thread::sleep_for(2s);"}, {}},
           {{"  EXPECT_EQ(config->preshutdown_timeout, std::chrono::seconds(30));"}, {}},
           {{"  const auto t = t0 + std::chrono::seconds(29);", "  lease.allow(\"viewer-2\", \"mouse\", t0 + 29s);"}, {}},
  });
}

TEST(TightWaits, NoTestAssertsThatAWaitShorterThanTheLongBoundCameTrue) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, allowed, tight_waits);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a wait for what should come is bounded generously "
                                        "(testing::eventually_limit), so a loaded machine still brings it in "
                                        "time; these assert it came within less than that:\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed) {
    if (place.first == "testing/tight_waits_guard_test.cpp") continue;
    EXPECT_GT(reading.allowed_hits.count(place), 0u) << place.first << " \"" << place.second << "\" (" << why
                                                     << ") needs no entry";
  }
}

// The short bounds inside helpers that may stay, each with why it is not a wait a loaded machine
// can miss. A place is a file and a text of the line.
const quelby::testing::AllowedPlaces helper_allowed = {
    {{"testing/tight_waits_guard_test.cpp", "{{\""}, "the classifier's own samples"},
    {{"publisher/spare_track_test.cpp", "SpareTrack::Config config(std::chrono::milliseconds delay"},
     "the spare track's own delay under test, driven by a manual clock; nothing waits"},
    {{"testing/private_display.hpp", "void stop(std::chrono::milliseconds limit"},
     "how long a display's server is given to end on SIGTERM before it is killed; either way it ends"},
    {{"testing/display_programs.hpp", "inline bool end_outside_daemon(pid_t pid, std::chrono::milliseconds limit"},
     "how long an outside daemon is given to end on SIGTERM before it is killed; either way it ends"},
    {{"consent-prompt/consent_program_test.cpp", "second_end = Clock::now() + std::chrono::seconds(1)"},
     "a second in which the two prompts must not lift each other: a look at what must not come, asked "
     "again until quiet within the long bound"},
    {{"testing/asserted_durations_guard_test.cpp", "{\"  auto read = child->read(4096,"},
     "a sample of code the asserted-durations guard reads, in a string"},
    {{"publisher/viewer_features_test.cpp", "(std::chrono::system_clock::now() + past_the_settling)"},
     "the stamp of a picture past the settling time, not a deadline: nothing waits for it"},
    {{"testing/test_launcher/test_launcher_main.cpp", "most_time_kept_back = std::chrono::seconds(10);"},
     "how long before its runner's limit the launcher ends a test that ran out of time: no wait for a "
     "condition, only the room its end is given before the runner's"},
    {{"testing/test_launcher/test_launcher_main.cpp", "room_for_a_crowd = std::chrono::seconds(3);"},
     "the same room where the runner's limit is short"},
    {{"testing/test_launcher/test_launcher_main.cpp", "const auto settled_by = std::chrono::steady_clock::now() + most_settling;"},
     "how long the launcher's stop of a tree looks again for members a SIGCONT woke before it kills them all the "
     "same: no verdict waits on it, it only bounds how long a woken member can hold up the kill"},
};

TEST(TightWaits, NoWaitInATestOrAHelperItWaitsThroughIsBoundedShorterThanTheLongBound) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, short_wait_bounds, helper_allowed,
      "a helper a test waits through waits for its condition as long as the suite's long bound "
      "(testing::eventually_limit), so a loaded machine still brings it in time, or it is listed with why "
      "its bound decides nothing; these bound a wait by less");
}

// The bounds handed to calls that may stay, each with why a loaded machine cannot turn it into a
// failure: the bound is what the test checks runs out, what must not come, or one round of a loop
// with its own long bound. A place is a file and a text of the line.
const quelby::testing::AllowedPlaces handed_allowed = with_those_of_both({
    {{"testing/attack_kept_to_verdict_guard_test.cpp", "output_within(run, std::chrono::seconds("},
     "samples of test code the guard of attacks kept to the prompt's verdict reads, in strings"},
    {{"testing/test_launcher/test_launcher_main.cpp", "return start + limit - std::min(most_time_kept_back,"},
     "the moment the launcher ends a test that ran out of time, shortly before its runner's limit: the "
     "limit is the runner's, and what is kept back only the room for the end"},
    // The bound is what the test checks runs out: the call is held past it by what the test controls.
    {{"it-helper/realsys_test.cpp", "run_child(ChildCommands().spawn_grandchild_and_hang(), std::chrono::seconds(1))"},
     "the child hangs: the run must end at its bound"},
    {{"it-helper/realsys_test.cpp", "run_process_real(tool.program.string(), {}, {{\"PATH\", \"/usr/bin:/bin\"}}, std::chrono::seconds(2))"},
     "a misbehaving tool keeps its output open: the run must end at its bound"},
    {{"it-helper/realsys_test.cpp", "clean_user_files_as(as_owner, root().string(), static_cast<uint64_t>(now), std::chrono::seconds(2))"},
     "the clean-up child is stopped by the console user: the helper must end it at its deadline"},
    {{"publisher/child_environment_test.cpp", "run_tool(\"misbehaving-x-tool\", {}, \":42\", std::chrono::seconds(2))"},
     "a misbehaving tool keeps its output open: the run must end at its bound"},
    {{"host/computers/lume_vm_test.cpp", "run_tool(tool.program.string(), {}, std::chrono::seconds(2))"},
     "a misbehaving tool keeps its output open: the run must end at its bound"},
    {{"host/computers/lume_vm_test.cpp", "run_tool_quietly(quiet_tool.program.string(), {}, true, std::chrono::seconds(2))"},
     "a misbehaving tool keeps its output open: the run must end at its bound"},
    {{"host/service/service_modes_test.cpp", "delete_update_task(paths_, std::chrono::seconds(1))"},
     "the stand-in schtasks never answers: the delete's answer is its limit's"},
    {{"host/service/service_modes_test.cpp",
      "delete_firewall_rule(paths_, screen_sharing_firewall_rule, \"removed\", nullptr, std::chrono::seconds(1))"},
     "the stand-in netsh never answers: the delete's answer is its limit's"},
    {{"host/service/daemon_process_test.cpp", "run_captured_tool(tool.program, {}, {{\"PATH\", \"/usr/bin:/bin\"}}, root(), std::chrono::seconds(2))"},
     "a misbehaving tool keeps its output open: the run must end at its bound"},
    {{"host/common/command_runner_test.cpp", "run_captured(program.string(), {pid_file.string()}, std::chrono::seconds(1))"},
     "the program sleeps while the test runs: the run's answer is its limit's"},
    {{"host/common/command_runner_test.cpp", "run_command(&app, \"leave\", program.string(), {}, \"leaver\", {}, std::chrono::milliseconds(1500))"},
     "what the step leaves holds its output while the test runs: the step's answer is its limit's however slow the machine"},
    {{"host/common/command_runner_test.cpp", "run_command(&app, \"broken\", tool.program.string(), {}, \"broken tool\", {}, std::chrono::seconds(2))"},
     "each broken step keeps running or keeps its output open while the test runs: its answer is its limit's"},
    {{"platform/bounded_log_test.cpp", "finish_log_pumps_within(std::chrono::seconds(2))"},
     "the end of a process's own limit, which the pump whose writer never stops must be ended within"},
    {{"host/common/command_runner_test.cpp", "run_captured(quelby::testing::test_child_path().string(), commands.args(),"},
     "the program that hangs must be ended at its bound; the runs that end by themselves get the long bound"},
    {{"platform/scheduled_tasks_test.cpp", "auto call = quelby::testing::call_within(host, [&] { return run_task(\"Misbehaving Host\", answer_limit); })"},
     "a task host that never answers is waited for the short limit: the start must end at it (the hosts that "
     "end by themselves get the program's own 30 s)"},
    {{"platform/service_manager_test.cpp", "answer = service->control(service_control::interrogate, silence_awaited)"},
     "the fake host never answers: the control must end at its bound, however many signals come"},
    {{"platform/service_manager_test.cpp", "auto answer = made->control(service_control::interrogate, silence_awaited)"},
     "the service never answers: the control must end at its bound with no answer, where a host that dropped "
     "the line would answer at once"},
    {{"host/cell/cell_runtime_follow_test.cpp", "management_request(config, \"tok\", \"/slow\", {}, 1s)"},
     "the fake runtime holds its answer: the request must end at its bound"},
    {{"host/network/host_status_readers_test.cpp", "read_in_row({before.reader("},
     "a reader is held until the test lets it go: the row must end that reader at its limit and go on"},
    {{"host/network/host_status_readers_test.cpp", "in_time = read_in_row({hung_again.reader("},
     "a reader is held until the test lets it go: the row must end that reader at its limit and go on"},
    {{"host/network/host_status_readers_test.cpp", "in_time = read_in_row({freed.reader(\"row-test-hangs\", hanging)}, 5s)"},
     "the reader still hangs: the row must end it at its limit"},
    {{"testing/private_display_test.cpp", "display->stop(c.ends_itself ? quelby::testing::eventually_limit : std::chrono::milliseconds(1000))"},
     "a deaf server is killed after the short side of the limit (what the test checks); a server that ends "
     "itself is given the long bound"},
    {{"platform/files_test.cpp", "FileLock::acquire(lock, LockKind::shared, std::chrono::seconds(1))"},
     "refused before any wait: the folders on the way are judged first"},
    {{"platform/files_test.cpp", "FileLock::acquire_folder(open / \"locked\", std::chrono::seconds(1))"},
     "refused before any wait: the folders on the way are judged first"},
    {{"platform/files_test.cpp", "auto folder = FileLock::acquire_folder(open / \"mid\" / \"locked\", std::chrono::seconds(1))"},
     "refused before any wait: the folders on the way are judged first"},
    // What must not come: a slow machine makes the test pass, never fail.
    {{"platform/scheduled_tasks_test.cpp", "EXPECT_FALSE(eventually([&] { return ::getpgid(group) != group"},
     "that the group stays within the bound: what must not come"},
    {{"panestream-helper/x11_clipboard_test.cpp", "EXPECT_FALSE(helper.reader().next(1s).has_value())"},
     "that no line comes: what must not come"},
    {{"publisher/direct_hub_test.cpp", "held.taken_while_held = eventually([&] { return parentless(pad); }, 1s)"},
     "read by EXPECT_FALSE: the pad must not be taken while it is held"},
    {{"host/clients/daemon_test.cpp", "DefaultLimit() { set_daemon_answer_default_limit(2s); }"},
     "the default limit of calls to a silent daemon: its answer must not come, and the test waits for the limit "
     "to run out by the long bound"},
    {{"host/clients/daemon_test.cpp", "auto answer = daemon_health_within(1s)"},
     "read by EXPECT_FALSE: a daemon that does not answer gives no health"},
    {{"host/clients/sign_in_test.cpp", "if (wait.wait_for(2s) == std::future_status::ready)"},
     "another account's call must not end the sign-in: what must not come"},
    {{"host/common/launch_agent_test.cpp", "EXPECT_FALSE(probe_launchd_job(\"gui/0/none\", \"/x.plist\", std::chrono::seconds(3))"},
     "no such job: the probe must give no permission"},
    {{"consent-prompt/consent_program_test.cpp", "eventually([&] { return pixel(x + 5, y + 5) != Rgb{255, 255, 255}; },"},
     "a compositing manager that shows the prompt whole never shows the cut: running out is a skip, never a "
     "failure, and a wait as long as the prompt's own answer limit would take the prompt's end for the cut"},
    {{"testing/alone_in_own_process_test.cpp", "std::chrono::seconds(10));"},
     "the run never ends by itself: the bound is where the test ends it, and a run a loaded machine kept from "
     "starting its leftover by then is a skip, never a failure"},
    {{"consent-prompt/consent_program_test.cpp", "EXPECT_EQ(output_within("},
     "compared with \"\": a click that must not count gives no answer"},
    {{"consent-prompt/consent_program_test.cpp", "const std::string out = output_within(run, std::chrono::seconds(3))"},
     "compared with \"\" on the next line: a click right after another window went must not count"},
    {{"consent-prompt/consent_program_test.cpp", "const std::string answer = output_within(run, std::chrono::seconds(2))"},
     "a first look after a click that must not allow: an empty answer is followed by Escape and the answer "
     "asserted is the same either way"},
    {{"publisher/room_codecs_test.cpp", "(void)track.wait_for(1s)"},
     "gives the request a chance to meet the resume; a slow start only makes it meet it less"},
    {{"publisher/room_codecs_test.cpp", "(void)refused.wait_for(1s)"},
     "gives the request a chance to meet the resume; a slow start only makes it meet it less"},
    // One round of a loop, or a first look, with the long bound over it.
    {{"publisher/room_codecs_test.cpp", "(*server)->wait_until("},
     "one round of a loop that sends the units again until they are read back, bounded by units_read_limit (120 s)"},
    {{"publisher/x11_window_fitter_test.cpp", "auto line = read_line(started->stdout_pipe(), pending, 20s)"},
     "one of three tries to show a window (a starting window manager may lose its map request)"},
    {{"publisher/x11_clipboard_test.cpp", "auto read = clipboard.read(\"clipboard\", 1s)"},
     "one round of an eventually that asks again while the answer is a timeout"},
    {{"host/service/service_control_test.cpp", "started = wait_for_started_service(nullptr, 3s)"},
     "one round of a loop that asks again until a wait reached the daemon, bounded by condition_limit"},
    {{"consent-prompt/consent_program_test.cpp", "std::string out = output_within(run, std::chrono::seconds(10))"},
     "a first look whether the prompt answered before it was clicked; an empty one is followed by the click"},
    {{"consent-prompt/consent_program_test.cpp", "out = output_within(run, std::chrono::seconds(3))"},
     "a first look at the answer after the click; the finish after it waits for the answer itself"},
    // Ends either way: a bound given before a kill.
    {{"platform/process_test.cpp", "job.end(5s)"}, "the grace before the job is killed: it ends either way"},
    {{"publisher/x11_test_client_for_tests.hpp", "process_->wait_for(std::chrono::seconds(10))"},
     "how long the client is given to end on its closed input before it is killed; either way it ends"},
    {{"testing/local_service/local_service_test.cpp", "process.wait_for(std::chrono::seconds(20))"},
     "how long the service is given to end on SIGTERM before it is killed; either way it ends"},
    {{"testing/fake_host_daemon/fake_host_daemon_main.cpp", "set_timeouts(connection_limit, connection_limit)"},
     "how long the fake daemon waits for a client's request: it answers whether the request came or not"},
});

TEST(TightWaits, NoCallInATestIsHandedABoundShorterThanTheLongBound) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, short_bounds_handed_to_calls, handed_allowed,
      "a call a test hands a bound (a product call that waits for its answer, a helper, a fake server) "
      "is handed the suite's long bound (testing::eventually_limit) where it returns as soon as what it "
      "waits for holds, or it is listed with why running out decides nothing a loaded machine can "
      "change; these hand it less");
}


// The publisher's tool runner bounds a run by the product's own limit when its caller gives none: a
// list pass's look, say, a bound the product keeps on purpose. A test that runs a tool of its own
// through it (to place a window, to show that a stand-in answers as it should) on that default hopes
// for a machine that starts and runs the tool in five seconds; a loaded one ran xwininfo past it, and
// the test read the stand-in's answer as the display's. The numbers (from 1) of the lines of a source
// that uses the runner and calls it without a bound; a call over several lines is read whole.
std::vector<std::size_t> tool_runs_on_the_products_limit(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  const bool uses_the_runner = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("#include \"publisher/x11_tools.hpp\"") != std::string::npos;
  });
  if (!uses_the_runner) return found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string own = code_of(lines[n]);
    if (own.find("run_tool") == std::string::npos) continue;
    std::string code = own;
    for (std::size_t next = n + 1; next < lines.size() && next < n + 8 && open_parentheses(code) > 0; ++next)
      code += " " + code_of(lines[next]);
    bool unbounded = false;
    for (const std::string name : {"run_tool", "run_tool_for_exit"}) {
      for (std::size_t at = own.find(name); at != std::string::npos; at = own.find(name, at + 1)) {
        std::size_t open = at + name.size();
        while (open < code.size() && code[open] == ' ') ++open;
        if (open >= code.size() || code[open] != '(' || !quelby::testing::word_at(code, at, name.size())) continue;
        // Another library's runner of that name ("testing::run_tool") is not the publisher's.
        const bool qualified = at >= 2 && code.compare(at - 2, 2, "::") == 0;
        const bool the_publishers = at >= 11 && code.compare(at - 11, 11, "publisher::") == 0;
        if (qualified && !the_publishers) continue;
        unbounded = unbounded || call_arguments(code, open).size() < 4;
      }
    }
    if (unbounded) found.push_back(n + 1);
  }
  return found;
}

TEST(TightWaits, TheClassifierFindsAToolRunOnTheProductsLimit) {
  const std::string runner = "#include \"publisher/x11_tools.hpp\"";
  expect_rows(tool_runs_on_the_products_limit, {
           {{runner, "  auto tree = run_tool(\"xwininfo\", {\"-root\", \"-tree\"}, display_name_);"}, {2}},
           {{runner, "  ASSERT_TRUE(run_tool(\"wmctrl\", {\"-i\", \"-r\", id, \"-b\", \"add,above\"},",
             "                       display_name_));"},
            {2}},
           {{runner, "  auto looked = run_tool_for_exit(\"xwininfo\", {\"-id\", id}, display_name_);"}, {2}},
           // Given a bound, or another runner of that name.
           {{runner, "  auto tree = run_tool(\"xwininfo\", {\"-root\"}, display_name_, quelby::testing::eventually_limit);"}, {}},
           {{runner, "  auto looked = run_tool_for_exit(\"xwininfo\", {\"-id\", id}, display_name_,",
             "                                  quelby::testing::eventually_limit, ToolErrors::with_output);"},
            {}},
           {{runner, "  testing::run_tool({\"/usr/sbin/ip\", \"link\"});"}, {}},
           // A source that does not use the publisher's runner has runners of its own.
           {{"  auto probe = run_tool(\"/usr/bin/ffprobe\", {\"-v\", \"error\"});"}, {}},
  });
}

// The runs of a tool on the product's limit that may stay, each with why.
const quelby::testing::AllowedPlaces default_limit_allowed = {
    {{"publisher/xclip_for_tests.hpp", "auto out = run_tool(\"xclip\", {\"-selection\", \"clipboard\", \"-t\", target, \"-o\"}, display_);"},
     "one round of an eventually with the long bound that asks again while xclip gives nothing"},
};

TEST(TightWaits, NoTestRunsAToolOfItsOwnOnTheProductsLimit) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, tool_runs_on_the_products_limit, default_limit_allowed,
      "a tool a test runs through the publisher's runner is given the suite's long bound "
      "(testing::eventually_limit): the runner's default is the product's own limit, which a loaded machine "
      "outlasts; these run one on that default");
}

}  // namespace

// A wait's limit that a caller sets (a member of a limits or options object a caller fills, a
// class's own setting, a function's duration parameter) may be any length its type holds: none,
// less than none, or "as long as it takes" written as the widest value. The steady clock counts
// nanoseconds from the computer's start and ends some 292 years after it, so such a limit added to
// now by hand overflows and wraps to an instant in the past, failing a wait that should have lasted
// (a probe of a runtime that answers at once, a press that answered "input_failed", a second start
// that handed nothing over). The standard waits given a length (a future's or a condition's
// wait_for, a semaphore's try_acquire_for, a timed mutex's try_lock_for) add it to now themselves and
// wrap the same way. Every deadline of the shipped sources made from a settable limit goes through
// platform::deadline_after, which ends at the clock's last instant instead, and the standard waits
// wait until such a deadline; a place that does otherwise is listed here with why it is sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Each with why its wait of a settable limit cannot wrap.
const std::map<std::string, std::string> settable_limits_added_by_hand = {
    {"host/computers/lume_vm.cpp:run_tool_quietly",
     "the limit goes to platform::Process::wait_for, the project's own wait, which ends at deadline_after"},
    {"host/update/update_runner.cpp:run_installer",
     "the installer's poll goes to platform::Process::wait_for, which ends at deadline_after"},
    {"publisher/x11_tools.cpp:run_tool_for_exit",
     "the tool's end is waited for by platform::Process::wait_for, which ends at deadline_after"},
};

// The names of the duration parameters a function's code declares, its own and its lambdas' (a
// duration written after an opening parenthesis or a comma: a local's declaration is none), an
// optional one among them.
std::set<std::string> duration_parameters(const std::string& code) {
  static const quelby::testing::WordedPattern parameter{
      std::regex(R"re([(,]\s*(?:const\s+)?(?:std::)?(?:optional<)?(?:std::)?(?:chrono::)?(?:\w+::)?)re"
                 R"re((?:nanoseconds|microseconds|milliseconds|seconds|minutes|hours|[Dd]uration))re"
                 R"re((?:<[^<>()]*>)?>?\s*(?:const\s*)?&?\s*([A-Za-z_]\w*)\s*[,)=])re"),
      {"seconds", "minutes", "hours", "duration", "Duration"}};
  std::set<std::string> names;
  std::string rest = code;
  for (std::smatch found; parameter.in(rest, found); rest = found.suffix()) names.insert(found[1].str());
  return names;
}

// A settable limit as the code spells it: read from an object (`limits.connect`, `options_.call_limit`,
// `probe->health_limit`, `limits.answer()`), a class's own setting (`change_limit_`), or one of
// `parameters`.
std::string settable_limit(const std::set<std::string>& parameters) {
  std::string forms = R"((?:[A-Za-z_]\w*(?:\.|->))+[A-Za-z_]\w*(?:\(\))?|\b[a-z]\w*_\b)";
  for (const auto& name : parameters) forms += "|\\b" + name + "\\b";
  return "(?:" + forms + ")";
}

// Whether a function's code adds a settable limit to the steady clock's now, or hands one to a
// standard wait that takes a length.
bool adds_a_settable_limit_to_now(const std::string& code) {
  if (code.find("now") == std::string::npos && code.find("_for(") == std::string::npos) return false;
  // The expressions are made only for a line that may hold what they look for: made for every
  // function of the tree, they took most of the guard's limit under the sanitizers.
  std::optional<std::string> limit;
  std::optional<std::regex> added, waited;
  const auto the_limit = [&]() -> const std::string& {
    if (!limit) limit = settable_limit(duration_parameters(code));
    return *limit;
  };
  std::istringstream lines(code);
  bool first = true;
  for (std::string line; std::getline(lines, line); first = false) {
    const std::string text = quelby::testing::code_outside_texts(line);
    // A declaration's own line ("bool wait_for(std::chrono::milliseconds limit)") calls nothing.
    if (first && text.find('{') == std::string::npos) continue;
    // The clock's now read there, or kept in a local of that name a moment before.
    if (const auto now = text.find("now"); now != std::string::npos && text.find('+', now) != std::string::npos) {
      if (!added) added.emplace(R"(\bnow(?:\(\))?\s*\+\s*)" + the_limit());
      if (std::regex_search(text, *added)) return true;
    }
    if (text.find("_for(") != std::string::npos) {
      if (!waited)
        waited.emplace(R"(\b(?:wait_for|try_acquire_for|try_lock_for)\(\s*(?:\w+\s*,\s*){0,2}\*?)" + the_limit() +
                       R"(\s*[,)+])");
      if (std::regex_search(text, *waited)) return true;
    }
  }
  return false;
}

// The functions ("<file>:<name>") of the shipped sources, headers among them, whose code `flagged`
// takes.
std::set<std::string> shipped_functions_and_headers_that(const std::function<bool(const std::string&)>& flagged) {
  auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, flagged);
  const auto test_code = quelby::testing::test_code_of(QUELBY_TREE);
  quelby::testing::for_each_source(
      QUELBY_TREE,
      [&](const fs::path& relative) {
        return relative.extension() == ".hpp" && quelby::testing::is_shipped_product_source(relative) &&
               !test_code(relative) && !quelby::testing::is_in_a_test_program_folder(relative);
      },
      [&](const fs::path& relative, const std::vector<std::string>&) {
        const fs::path file = fs::path(QUELBY_TREE) / relative;
        for (const auto& function : quelby::testing::top_level_functions(file))
          if (flagged(function.code)) found.insert(relative.generic_string() + ":" + function.name);
        for (const auto& member : quelby::testing::member_functions(file))
          if (flagged(member.code)) found.insert(relative.generic_string() + ":" + member.name);
      });
  return found;
}

TEST(SettingDeadlines, EveryDeadlineMadeFromASettableLimitSaturatesOrIsListed) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      shipped_functions_and_headers_that(adds_a_settable_limit_to_now), settable_limits_added_by_hand,
      " adds a limit a caller sets to now by hand or hands it to a standard wait of a length, which a wide "
      "limit wraps into the past (use platform::deadline_after, and wait_until it), and is not listed",
      " is listed but no longer adds a settable limit to now by hand"));
}

// The reading itself: each form a settable limit takes, and forms that are none.
TEST(SettingDeadlines, TheReadingTakesEachFormOfASettableLimit) {
  const auto in_function = [](const std::string& signature, const std::string& line) {
    return adds_a_settable_limit_to_now(signature + " {\n" + line + "\n}\n");
  };
  const std::string plain = "void f()";
  const std::string with_limit = "bool f(int fd, std::chrono::milliseconds limit, bool quiet)";
  for (const auto& [signature, line] : std::initializer_list<std::pair<std::string, std::string>>{
           {plain, "auto d = Clock::now() + limits.connect_patience;"},
           {plain, "auto d = std::chrono::steady_clock::now() + options_.reconnect_limit;"},
           {plain, "const auto d = std::chrono::steady_clock::now() + change_limit_;"},
           {plain, "const auto d = steady_clock::now() + limits.answer();"},
           {plain, "const auto d = Clock::now() + probe->health_limit;"},
           {plain, "next_sync = now + s_.sync_interval;"},
           {plain, "if (!read_slots_.try_acquire_for(options_.push_slot_wait)) return;"},
           {plain, "cv.wait_for(lock, options_.call_limit + std::chrono::seconds(5), pred);"},
           {plain, "if (go.wait_for(go_limit_) != ready) return;"},
           {plain, "if (!end->cv.wait_for(lock, *options.wait_limit, pred)) return;"},
           {with_limit, "const auto d = std::chrono::steady_clock::now() + limit;"},
           {with_limit, "if (answer.wait_for(limit) != std::future_status::ready) return;"},
           {with_limit, "return changed.wait_for(lock, limit, [&] { return done; });"},
           {"bool f(Duration duration, std::stop_token stop)", "wake.wait_for(lock, stop, duration, pred);"},
           {"void f(std::optional<std::chrono::milliseconds> wait_limit)",
            "if (!cv.wait_for(lock, *wait_limit, pred)) return;"},
           {plain, "auto loop = [](std::chrono::milliseconds every) { cv.wait_for(lock, every, pred); };"},
           {"bool f(const std::chrono::seconds& wait)", "auto d = Clock::now() + wait;"},
           {"template <class Rep, class Period>\nvoid f(std::chrono::duration<Rep, Period> length)",
            "pause_until(std::chrono::steady_clock::now() + length);"},
       })
    EXPECT_TRUE(in_function(signature, line)) << signature << ": " << line;
  for (const auto& [signature, line] : std::initializer_list<std::pair<std::string, std::string>>{
           {plain, "auto d = Clock::now() + kModeChangeLimit;"},
           {plain, "auto d = Clock::now() + answer_limit;"},
           {plain, "auto d = platform::deadline_after(limits.connect);"},
           {plain, "cv.wait_for(lock, kAnswerLimit, pred);"},
           {plain, "auto d = Clock::now() + limit;"},
           {plain, "slot.deadline = now + poll_backoff_delay(before);"},
           {with_limit, "auto d = Clock::now() + answer_limit;"},
           {with_limit, "if (cv.wait_until(lock, platform::deadline_after(limit), pred)) return;"},
           {with_limit, "auto d = Clock::now() + std::chrono::hours(5);"},
           {with_limit, "(void)process.wait_for(std::chrono::hours(5));"},
           {plain, "const std::chrono::milliseconds pause = std::chrono::hours(1);\nauto d = Clock::now() + pause;"},
       })
    EXPECT_FALSE(in_function(signature, line)) << signature << ": " << line;
}

}  // namespace

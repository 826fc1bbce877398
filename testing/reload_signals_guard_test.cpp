// A program told to read its settings again by a signal answers nothing: the signal is only sent.
// A reload that finds no program running to take it has reached nothing, and saying it was done is
// a failure reported as success. Every function of the shipped sources that sends a reload-style
// signal (SIGHUP, SIGUSR1, SIGUSR2) to another process is listed here with what it says when no
// program was there to take it; a new one fails this guard until it is listed, and a listed one
// that no longer says so fails it too.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

struct SaidWhenNoneTookIt {
  std::string why;
  std::string said;  // a text of the function's code that says a reload reached nothing
};

const std::map<std::string, SaidWhenNoneTookIt> reload_senders = {
    {"sorvaned/internal/dataplane.cpp:reload",
     {"the engine's reload: with no engine running (none started, or it ended and was reaped), or a signal "
      "the pidfd could not send, the reload says a step of it failed, and the run logs it as incomplete",
      "!engine_runs || !engine_.kill(SIGHUP)"}},
};

bool sends_a_reload_signal(const std::string& code) {
  static const std::regex call(
      R"re((\b(kill|killpg|tgkill|sigqueue|signal_exact|send_signal|pidfd_send_signal)\s*\(|\bsyscall\s*\(\s*(SYS_|__NR_)\w+)[^;]*\bSIG(HUP|USR1|USR2)\b)re");
  // Every such call names SIGHUP or SIGUSR: a function with neither is passed over before the
  // expression, which over every function of the tree took most of the guard's limit under the
  // sanitizers.
  if (code.find("SIGHUP") == std::string::npos && code.find("SIGUSR") == std::string::npos) return false;
  return std::regex_search(code, call);
}

TEST(ReloadSignals, EveryReloadSignalSaysWhenNoProgramTookIt) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, sends_a_reload_signal), reload_senders,
      " sends a reload signal and is not yet listed with what it says when no program was there to take it",
      " is listed but no longer sends a reload signal"));
  const auto silent = quelby::testing::listed_functions_without(
      QUELBY_TREE, reload_senders, [](const SaidWhenNoneTookIt& entry) { return entry.said; });
  EXPECT_TRUE(silent.empty()) << "listed but no longer saying a reload reached nothing: "
                              << ::testing::PrintToString(silent);
}

TEST(ReloadSignals, TheReadingFindsAReloadSignalSent) {
  EXPECT_TRUE(sends_a_reload_signal("  if (!engine_runs || !engine_.kill(SIGHUP)) result.failed_step = true;"));
  EXPECT_TRUE(sends_a_reload_signal("  ::kill(pid, SIGUSR1);"));
  EXPECT_TRUE(sends_a_reload_signal("  syscall(SYS_pidfd_send_signal, fd, SIGHUP, nullptr, 0);"));
  EXPECT_TRUE(sends_a_reload_signal("  pidfd_send_signal(fd, SIGUSR2, nullptr, 0);"));
  EXPECT_FALSE(sends_a_reload_signal("  sigaddset(&set, SIGHUP);"));
  EXPECT_FALSE(sends_a_reload_signal("  case SIGHUP: return 2;"));
  EXPECT_FALSE(sends_a_reload_signal("  ::kill(pid, SIGTERM);"));
}

}  // namespace

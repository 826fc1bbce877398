// How a process answers a write into a pipe whose reader has gone is the program's to choose, not
// a library's or a class's: a piece of code that ignores SIGPIPE (or blocks it for good, or puts a
// handler of its own) changes it for every thread of whatever program links it, switches off the
// test programs' count of such writes, and hands an ignored signal to every program started
// without resetting it (exec keeps an ignored signal and a blocked one). A write that may meet a
// gone reader writes without the signal instead: send with MSG_NOSIGNAL, or
// platform::write_without_sigpipe (platform/quiet_writes.hpp), which blocks it in the writing thread
// for the write alone. This test reads the shipped sources and fails at any other change of
// SIGPIPE's handling outside a program's own main file, unless listed below with why.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// The places outside a program's main file that change how their process takes SIGPIPE, each with
// why it is the program's own choice.
const AllowedPlaces allowed = {
    {{"panestream-helper/command_loop.cpp", "std::signal(SIGPIPE, SIG_IGN)"},
     "panestream_helper_main, the helper program's body, which its main alone calls; what the helper starts "
     "goes through the platform's start, which sets every signal back to its default"},
    {{"consent-prompt/consent_main.cpp", "std::signal(SIGPIPE, SIG_IGN)"},
     "consent_main, the prompt program's body, which its main alone calls; it starts no program"},
    {{"it-helper/entry.cpp", "sigaddset(&pipe_signal, SIGPIPE)"},
     "it_helper_main's request mode, the helper program's body, which its main alone calls: it blocks the signal "
     "for the rest of its one thread, writes its answer line and ends"},
    {{"platform/service_manager.cpp", "::signal(SIGPIPE, SIG_IGN)"},
     "run_service_host's forked child after its new session: the service host process itself, whose caller "
     "goes on in the parent untouched; the service it launches goes through the platform's start, which sets "
     "every signal back to its default"},
    {{"platform/process.cpp", "reset_signals(SIG_IGN)"},
     "the job's keeper and the group's idle leader: forked children that never exec, which no signal but "
     "SIGKILL may end"},
    {{"platform/quiet_writes.hpp", "sigaddset(&pipe_signal, SIGPIPE)"},
     "the one write that blocks the signal in its thread for the call alone and takes what it raised"},
};

// Whether a piece of code is a call of `name` (as a word, qualified or not) whose first argument
// names SIGPIPE; its arguments then go to `arguments`.
bool calls_on_sigpipe(const std::string& code, const std::string& name, std::vector<std::string>& arguments) {
  for (auto at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1)) {
    if (!quelby::testing::word_at(code, at, name.size())) continue;
    arguments = quelby::testing::call_arguments(code, at + name.size());
    if (!arguments.empty() && quelby::testing::has_word(arguments.front(), "SIGPIPE")) return true;
  }
  return false;
}

// Whether a line's code changes how its process takes SIGPIPE: ignores a signal (SIGPIPE named or
// not: a loop over every signal ignores it too), puts a handler of its own for it, or adds it to a
// set of signals to block.
bool changes_sigpipe(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  for (auto at = code.find("SIG_IGN"); at != std::string::npos; at = code.find("SIG_IGN", at + 1)) {
    if (!quelby::testing::word_at(code, at, 7)) continue;
    // A disposition compared with it is only looked at.
    const auto before = code.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    const bool compared = before != std::string::npos && before >= 1 && code[before] == '=' &&
                          (code[before - 1] == '=' || code[before - 1] == '!');
    if (!compared) return true;
  }
  std::vector<std::string> arguments;
  if (calls_on_sigpipe(code, "signal", arguments)) return true;
  if (calls_on_sigpipe(code, "sigaction", arguments)) {
    // Asking for the disposition (no new action) changes nothing.
    if (arguments.size() < 2) return true;
    std::string action = arguments[1];
    std::erase(action, ' ');
    return action != "nullptr" && action != "NULL" && action != "0";
  }
  for (auto at = code.find("sigaddset("); at != std::string::npos; at = code.find("sigaddset(", at + 1)) {
    if (!quelby::testing::word_at(code, at, 9)) continue;
    const auto added = quelby::testing::call_arguments(code, at + 9);
    if (added.size() >= 2 && quelby::testing::has_word(added[1], "SIGPIPE")) return true;
  }
  return false;
}

// The numbers (from 1) of the lines that change SIGPIPE's handling; none in a program's own main
// file, where the program chooses for itself.
std::vector<std::size_t> sigpipe_changes(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (line.starts_with("int main(")) return {};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (changes_sigpipe(lines[n])) found.push_back(n + 1);
  return found;
}

TEST(ProcessWideSigpipe, TheReadingFindsCodeThatChangesHowItsProcessTakesSigpipe) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(sigpipe_changes, {
           Case{"a class that ignores it when made, and the standard library's spelling",
                "Source::Source() {\n"
                "  ::signal(SIGPIPE, SIG_IGN);\n"
                "  std::signal(SIGPIPE, SIG_IGN);\n"
                "}\n",
                {2, 3}},
           Case{"an ignoring action put in with sigaction, over lines",
                "  struct sigaction quiet {};\n"
                "  quiet.sa_handler = SIG_IGN;\n"
                "  ::sigaction(SIGPIPE, &quiet, nullptr);\n",
                {2, 3}},
           Case{"a handler of its own",
                "  ::signal(SIGPIPE, on_broken_pipe);\n"
                "  sigaction(SIGPIPE, &counting, &before);\n",
                {1, 2}},
           Case{"every signal ignored, SIGPIPE among them",
                "  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_IGN);\n"
                "  reset_signals(SIG_IGN);\n",
                {1, 2}},
           Case{"the signal blocked",
                "  sigset_t pipe_signal;\n"
                "  sigemptyset(&pipe_signal);\n"
                "  sigaddset(&pipe_signal, SIGPIPE);\n"
                "  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);\n",
                {3}},
           Case{"its disposition asked, other signals blocked or set back, a send without the signal",
                "  struct sigaction now {};\n"
                "  ::sigaction(SIGPIPE, nullptr, &now);\n"
                "  sigaction(SIGPIPE, NULL, &now);\n"
                "  sigaddset(&set, SIGTERM);\n"
                "  ::signal(sig, SIG_DFL);\n"
                "  ::send(fd, data, size, MSG_NOSIGNAL);\n"
                "  if (now.sa_handler == SIG_IGN || now.sa_handler != SIG_IGN) return;\n",
                {}},
           Case{"named only in a comment or a text",
                "  // ::signal(SIGPIPE, SIG_IGN) would hand it on\n"
                "  log_line(\"SIGPIPE is SIG_IGN here\");\n",
                {}},
           Case{"a program's own main file",
                "int main(int argc, char** argv) {\n"
                "  std::signal(SIGPIPE, SIG_IGN);\n"
                "}\n",
                {}},
       });
}

TEST(ProcessWideSigpipe, OnlyAProgramsMainChangesHowItsProcessTakesSigpipe) {
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, [](const fs::path& relative) { return quelby::testing::is_shipped_product_source(relative); },
      allowed, [](const fs::path&, const std::vector<std::string>& lines) { return sigpipe_changes(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 500u) << "the tree's shipped sources were not found under " << QUELBY_TREE;
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "code outside a program's main that changes how the whole process takes SIGPIPE: write with "
      "platform::write_without_sigpipe (platform/quiet_writes.hpp) or send with MSG_NOSIGNAL where the reader may "
      "be gone, or list the place here with why it is the program's own choice");
}

}  // namespace

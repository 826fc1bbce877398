// A signal handler that hands its signal to a thread or a loop writes a byte into a pipe. A sender
// that keeps signalling (a stop script sending them in a loop until the process is gone) fills that
// pipe when its reader takes one byte and moves on to the end, and a handler that then waits for
// room holds its thread for good, the very thread that was to end the process among them. Every
// shipped handler that writes makes its pipe's write end non-blocking: a byte that finds the pipe
// full is one its reader was told already. This test reads every shipped source and fails on a
// handler that writes in a source that never asks for a non-blocking descriptor.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The body of `void name(int…) {…}` in `code`, to its first closing brace at the line's start.
std::string handler_body(const std::string& code, const std::string& name) {
  for (auto at = code.find("void " + name + "(int"); at != std::string::npos;
       at = code.find("void " + name + "(int", at + 1)) {
    const auto open = code.find('{', at);
    const auto semicolon = code.find(';', at);
    if (open == std::string::npos || semicolon < open) continue;  // a declaration
    const auto close = code.find("\n}", open);
    return code.substr(open, close == std::string::npos ? std::string::npos : close - open);
  }
  return {};
}

// The handlers `code` installs: the names given to `sa_handler`.
std::set<std::string> installed_handlers(const std::string& code) {
  std::set<std::string> names;
  const std::string given = "sa_handler = ";
  for (auto at = code.find(given); at != std::string::npos; at = code.find(given, at + 1)) {
    auto begin = at + given.size();
    auto end = code.find_first_of(";, )", begin);
    std::string name = code.substr(begin, end - begin);
    if (name.starts_with("::")) name = name.substr(2);
    if (name != "SIG_DFL" && name != "SIG_IGN" && name != "handler") names.insert(name);
  }
  return names;
}

// Calls `visit` with each shipped source's path below the tree and its whole text; the number read.
std::size_t for_each_shipped_text(const std::function<void(const std::string& relative, const std::string& code)>& visit) {
  std::size_t read = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders, [&](const std::string& relative, const std::filesystem::path& file) {
        ++read;
        std::ifstream in(file);
        std::stringstream whole;
        whole << in.rdbuf();
        visit(relative, whole.str());
      });
  return read;
}

TEST(SignalHandlers, EveryHandlerThatWritesNeverWaitsForRoom) {
  std::set<std::string> writing;
  std::set<std::string> blocking;
  const std::size_t read = for_each_shipped_text([&](const std::string& relative, const std::string& code) {
    for (const auto& name : installed_handlers(code)) {
      if (handler_body(code, name).find("write(") == std::string::npos) continue;
      writing.insert(relative + ":" + name);
      if (code.find("O_NONBLOCK") == std::string::npos) blocking.insert(relative + ":" + name);
    }
  });
  EXPECT_GT(read, 300u);
  // The termination signals' hand-over to the store's closing thread and the task host's end request.
  EXPECT_GE(writing.size(), 2u) << "the handlers that write were not found: the guard reads nothing";
  for (const auto& place : blocking)
    ADD_FAILURE() << place << ": a signal handler writes into a descriptor its source never makes non-blocking; "
                              "a flood of signals fills a pipe and the handler then waits for good";
}

// A program started with a termination signal ignored (nohup's hang-up, the interrupt and quit a
// shell ignores for what it runs in the background) was meant not to end by it: a handler taken
// over it ends the program anyway. A shipped source that gives a termination signal a handler
// looks first whether it is ignored, or is listed here with why.
const std::map<std::string, std::string> handlers_over_ignored{
    {"platform/scheduled_tasks.cpp",
     "the task host's end request: the scheduler starts it with every signal at its default, and the end of an "
     "instance must reach it"},
};

TEST(SignalHandlers, ATerminationSignalIgnoredAtTheStartStaysIgnored) {
  std::set<std::string> found;
  const std::size_t read = for_each_shipped_text([&](const std::string& relative, const std::string& code) {
    if (installed_handlers(code).empty()) return;
    // Given to a termination signal by name, or to a list of them a loop gives it to.
    bool termination = false;
    for (const char* name : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"})
      for (const std::string& form : {std::string("sigaction(") + name + ",", std::string("for (int sig : {") + name})
        termination = termination || code.find(form) != std::string::npos;
    if (termination && code.find("== SIG_IGN") == std::string::npos) found.insert(relative);
  });
  EXPECT_GT(read, 300u);
  EXPECT_TRUE(quelby::testing::found_as_listed(found, handlers_over_ignored,
                                               ": gives a termination signal a handler without looking whether the "
                                               "program was started with it ignored; leave an ignored one as it is, "
                                               "or list it here with why",
                                               ": no longer takes a termination signal over"));
}

}  // namespace

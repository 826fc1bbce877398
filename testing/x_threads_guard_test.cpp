// A thread that opens an Xlib display of its own uses Xlib's extension tables, which each
// extension library makes on its first use in the process with no lock around the making (and the
// input extension drops again when its last display closes): two threads using an extension for
// the first time at once lose one table, which the sanitizer reports as a leak at exit, and a
// thread whose display closes last frees a table under another. Every thread that opens a display
// through Xlib is therefore started with testing/x_extension_tables.hpp's XExtensionTables made
// just before it (a local, or a member made before the thread's). This test reads the tree and
// fails at a thread whose body opens an Xlib display with no such holder made before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;
using quelby::testing::code_of;

// The places whose thread opens an Xlib display without a holder, each with why it may.
const AllowedPlaces allowed = {
    {{"testing/x_threads_guard_test.cpp", ""}, "the reading's own samples (any line)"},
};

// How many lines before a thread's start its holder may be made (a member's in the constructor's
// list of members made, a local just above).
constexpr std::size_t holder_reach = 12;

// Whether a line of code starts a thread with a body written there: a thread made from a lambda
// (`std::thread name([...`, `thread_ = std::thread([...`, a member `thread_([...` in a constructor's
// list), or a lambda put into a list of threads declared in the lines above.
bool starts_a_thread(const std::vector<std::string>& code, std::size_t at) {
  const std::string& line = code[at];
  if (line.find('[') == std::string::npos) return false;
  if (line.find("std::thread") != std::string::npos || line.find("std::jthread") != std::string::npos) return true;
  if (line.find("thread_([") != std::string::npos || line.find("thread_{[") != std::string::npos) return true;
  if (line.find("emplace_back([") == std::string::npos && line.find("push_back([") == std::string::npos) return false;
  for (std::size_t back = 1; back <= holder_reach && back <= at; ++back) {
    if (code[at - back].find("<std::thread>") != std::string::npos || code[at - back].find("<std::jthread>") != std::string::npos)
      return true;
  }
  return false;
}

// The lines of the body that starts at `at`: up to where its first brace closes.
std::pair<std::size_t, std::size_t> body_of(const std::vector<std::string>& code, std::size_t at) {
  int depth = 0;
  bool opened = false;
  for (std::size_t n = at; n < code.size(); ++n) {
    for (const char c : code[n]) {
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}') {
        --depth;
      }
    }
    if (opened && depth <= 0) return {at, n};
  }
  return {at, code.size() - 1};
}

// The numbers (from 1) of the lines that start a thread opening an Xlib display with no holder made
// before it.
std::vector<std::size_t> unheld_threads(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  code.reserve(lines.size());
  for (const auto& line : lines) code.push_back(code_of(line));
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (!starts_a_thread(code, at)) continue;
    const auto [first, last] = body_of(code, at);
    bool opens = false;
    for (std::size_t n = first; n <= last && !opens; ++n) opens = code[n].find("XOpenDisplay(") != std::string::npos;
    if (!opens) continue;
    bool held = false;
    for (std::size_t back = 0; back <= holder_reach && back <= at && !held; ++back)
      held = code[at - back].find("XExtensionTables") != std::string::npos || code[at - back].find("tables_(") != std::string::npos;
    if (!held) found.push_back(at + 1);
  }
  return found;
}

TEST(XThreads, TheReadingFindsAThreadThatOpensADisplayWithoutItsHolder) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(unheld_threads, {
           Case{"a local thread, no holder",
                "  std::atomic<bool> stop{false};\n"
                "  std::thread painter([&] {\n"
                "    Display* d = XOpenDisplay(nullptr);\n"
                "    XCloseDisplay(d);\n"
                "  });\n",
                {2}},
           Case{"a local thread with its holder above",
                "  const quelby::testing::XExtensionTables tables(name);\n"
                "  std::thread painter([&] {\n"
                "    Display* d = XOpenDisplay(name.c_str());\n"
                "  });\n",
                {}},
           Case{"a member thread, its holder made first in the constructor's list",
                "  Painter(const std::string& display)\n"
                "      : tables_(display), thread_([this, display] {\n"
                "          Display* d = XOpenDisplay(display.c_str());\n"
                "        }) {}\n",
                {}},
           Case{"a member thread without one",
                "  Painter(const std::string& display)\n"
                "      : thread_([this, display] {\n"
                "          Display* d = XOpenDisplay(display.c_str());\n"
                "        }) {}\n",
                {2}},
           Case{"threads put into a list",
                "  std::vector<std::thread> floods;\n"
                "  for (int i = 0; i < 8; ++i) {\n"
                "    floods.emplace_back([&] {\n"
                "      Display* d = XOpenDisplay(name.c_str());\n"
                "    });\n"
                "  }\n",
                {3}},
           Case{"a thread that opens no display, then a display opened after it ended",
                "  std::thread reader([&] {\n"
                "    read_all(fd);\n"
                "  });\n"
                "  reader.join();\n"
                "  Display* d = XOpenDisplay(nullptr);\n",
                {}},
           Case{"a thread on a connection through xcb, which keeps no such tables",
                "  std::thread watcher([&] {\n"
                "    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);\n"
                "  });\n",
                {}},
           Case{"a holder named only in a comment",
                "  // XExtensionTables tables(name);\n"
                "  std::thread painter([&] {\n"
                "    Display* d = XOpenDisplay(nullptr);\n"
                "  });\n",
                {2}},
       });
}

TEST(XThreads, EveryThreadThatOpensAnXlibDisplayHoldsTheExtensionTables) {
  auto wanted = [](const fs::path& relative) {
    const auto extension = relative.extension();
    return extension == ".cpp" || extension == ".hpp" || extension == ".h";
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, wanted, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return unheld_threads(lines); }, 500,
      "threads that open an Xlib display with no XExtensionTables (testing/x_extension_tables.hpp) made before "
      "them");
}

}  // namespace

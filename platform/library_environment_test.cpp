// Libraries that read the environment with getenv themselves (the X authority library, expat,
// GLib's writer) do so beside the product's threads. A variable added on another thread may move
// the C library's table to new memory and free the old one under such a read; each of these calls
// runs with the environment held unchanged, or reads nothing.
#include <X11/Xauth.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <atomic>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "platform/environment_for_tests.hpp"
#include "platform/glib_log.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/x11_connection.hpp"
#include "testing/environment_table.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"
#include "testing/variable_adder.hpp"

namespace {

// Whether reads of variables are watched (on every thread: the test runs nothing else meanwhile),
// and what was read unheld.
std::atomic<bool> watching{false};
std::mutex unheld_mutex;
std::vector<std::string> unheld_names;

}  // namespace

// This program's getenv, which the libraries it loads call in place of the C library's (the C
// library's own calls, TZ's among them, are not seen): it reads the table as the C library's does,
// and notes, while watching, each name read by a thread that does not hold the environment.
extern "C" char* getenv(const char* name) {
  if (watching.load() && !quelby::platform::environment_held_on_this_thread()) {
    std::lock_guard lock(unheld_mutex);
    unheld_names.emplace_back(name);
  }
  return quelby::testing::value_in_environment_table(name);
}

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using quelby::testing::ScopedEnv;

const std::string task_definition =
    "<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><Actions><Exec>"
    "<Command>/bin/true</Command></Exec></Actions></Task>";

// An authority file holding one cookie for the local display `number`, as xauth writes it.
fs::path write_authority(const fs::path& folder, int number, const std::string& cookie) {
  const fs::path file = folder / "authority";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string display = std::to_string(number);
  std::string name = "MIT-MAGIC-COOKIE-1";
  std::string data = cookie;
  Xauth entry{FamilyLocal,
              static_cast<unsigned short>(std::strlen(host)), host,
              static_cast<unsigned short>(display.size()), const_cast<char*>(display.c_str()),
              static_cast<unsigned short>(name.size()), name.data(),
              static_cast<unsigned short>(data.size()), data.data()};
  FILE* out = std::fopen(file.c_str(), "wb");  // test input, read back by the library under test
  if (out == nullptr) return {};
  XauWriteAuth(out, &entry);
  std::fclose(out);
  return file;
}

struct LibraryCall {
  std::string name;
  int rounds;
  // Sets the call up (with the environment still quiet) and hands back the call, which answers
  // what went wrong, or none. Empty: the machine cannot give what the call needs.
  std::function<std::function<std::optional<std::string>()>(const fs::path& folder)> prepare;
};

void PrintTo(const LibraryCall& call, std::ostream* out) { *out << call.name; }

std::string row_name(const ::testing::TestParamInfo<LibraryCall>& row) { return row.param.name; }

class LibraryEnvironmentReads : public quelby::testing::MachineRootTest,
                                public ::testing::WithParamInterface<LibraryCall> {};

// A thread keeps adding new names (each moves the table) while the call runs again and again:
// were the call to read a variable unheld, it could walk a table freed under it. The libraries'
// getenv is this program's (below), built with the sanitizers in their build, which report such a
// read; the test after this one watches the reads themselves.
TEST_P(LibraryEnvironmentReads, TheCallBesideAThreadThatKeepsAddingVariablesReadsNoFreedTable) {
  const auto call = GetParam().prepare(root());
  if (!call) GTEST_SKIP() << "this machine cannot give what " << GetParam().name << " needs (an X server)";
  ASSERT_EQ(call(), std::nullopt) << "before any change";
  std::optional<quelby::testing::VariableAdder> adder(std::in_place);
  std::size_t failed = 0;
  std::optional<std::string> first_failure;
  for (int round = 0; round < GetParam().rounds; ++round) {
    if (auto failure = call()) {
      ++failed;
      if (!first_failure) first_failure = failure;
    }
  }
  adder.reset();
  EXPECT_EQ(failed, 0u) << first_failure.value_or("");
}

// Every variable the call reads, it reads with the environment held (the first call of each kind
// too: a parser's first parse, the first message).
TEST_P(LibraryEnvironmentReads, EveryVariableTheCallReadsItReadsWithTheEnvironmentHeld) {
  const auto call = GetParam().prepare(root());
  if (!call) GTEST_SKIP() << "this machine cannot give what " << GetParam().name << " needs (an X server)";
  {
    std::lock_guard lock(unheld_mutex);
    unheld_names.clear();
  }
  watching = true;
  const auto failure = call();
  watching = false;
  EXPECT_EQ(failure, std::nullopt);
  std::lock_guard lock(unheld_mutex);
  std::string names;
  for (const auto& name : unheld_names) names += " " + name;
  EXPECT_TRUE(unheld_names.empty()) << "read with the environment not held:" << names;
}

INSTANTIATE_TEST_SUITE_P(
    EachLibrary, LibraryEnvironmentReads,
    ::testing::Values(
        LibraryCall{"ATaskDefinitionIsRead", 20000,
                    [](const fs::path&) -> std::function<std::optional<std::string>()> {
                      return []() -> std::optional<std::string> {
                        auto parsed = parse_task_definition(task_definition);
                        if (!parsed) return parsed.error();
                        if (parsed->command != "/bin/true") return "the command read was " + parsed->command;
                        return std::nullopt;
                      };
                    }},
        LibraryCall{"AnXDisplaysCookieIsFound", 5000,
                    [](const fs::path& folder) -> std::function<std::optional<std::string>()> {
                      auto display = std::make_shared<quelby::testing::PrivateDisplay>();
                      if (!display->start()) return {};
                      const int number = std::stoi(display->name().substr(display->name().find(':') + 1));
                      auto authority = std::make_shared<ScopedEnv>(
                          "XAUTHORITY", write_authority(folder, number, "0123456789abcdef").string());
                      return [name = display->name(), display, authority]() -> std::optional<std::string> {
                        const X11Opening opening = prepare_x11_opening(name.c_str());
                        if (!opening.cookie) return "no cookie was found for " + name;
                        if (opening.cookie->second != "0123456789abcdef") return "another cookie was found";
                        return std::nullopt;
                      };
                    }},
        LibraryCall{"GLibLogsADebugMessage", 50000,
                    [](const fs::path&) -> std::function<std::optional<std::string>()> {
                      install_glib_log_writer();
                      return []() -> std::optional<std::string> {
                        g_debug("a message no one asked to see");
                        return std::nullopt;
                      };
                    }},
        LibraryCall{"GLibShowsAThreadsFirstMessage", 20,
                    [](const fs::path&) -> std::function<std::optional<std::string>()> {
                      install_glib_log_writer();
                      return []() -> std::optional<std::string> {
                        std::thread([] { g_message("a first message of its thread"); }).join();
                        return std::nullopt;
                      };
                    }}),
    row_name);

// What the writer shows is what GLib's own writer shows: a debug message only where
// G_MESSAGES_DEBUG asked for it (not here), every message of the levels it always shows.
TEST(GlibLogWriter, ItShowsWhatGLibsOwnWriterShows) {
  ASSERT_EQ(environment_value("G_MESSAGES_DEBUG"), std::nullopt) << "the test's environment asks for debug messages";
  install_glib_log_writer();
  ::testing::internal::CaptureStderr();
  g_debug("hidden-debug-text");
  g_info("hidden-info-text");
  g_message("shown-message-text");
  g_warning("shown-warning-text");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.find("hidden-"), std::string::npos) << text;
  EXPECT_NE(text.find("shown-message-text"), std::string::npos) << text;
  EXPECT_NE(text.find("shown-warning-text"), std::string::npos) << text;
}

// A library's message that holds a line end stays one line of the program's standard error, and what
// GLib escapes itself stays escaped.
TEST(GlibLogWriter, AMessageHoldingALineEndStaysOneLine) {
  install_glib_log_writer();
  ::testing::internal::CaptureStderr();
  g_warning("could not open %s", "a\n2027-01-04 forged-line\x1b[2J");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.find("\n2027-01-04 forged-line"), std::string::npos) << text;
  EXPECT_NE(text.find("a\\x0a2027-01-04 forged-line"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// The local time is the C library's, with the zone it read once.
TEST(LocalTime, ItIsTheCLibrarysLocalTime) {
  for (std::time_t when : {std::time_t{0}, std::time_t{1700000000}, std::time(nullptr)}) {
    std::tm expected{};
    ASSERT_NE(::localtime_r(&when, &expected), nullptr);
    const auto local = local_time(when);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->tm_hour, expected.tm_hour);
    EXPECT_EQ(local->tm_mday, expected.tm_mday);
    EXPECT_EQ(local->tm_gmtoff, expected.tm_gmtoff);
  }
}

}  // namespace
}  // namespace quelby::platform

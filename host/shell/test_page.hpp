// For the windowed tests of this folder: pumping the toolkit's main loop from the test thread and
// reading values out of the page.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/shell/gtk_shell.hpp"
#include "platform/pause.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::shell::test_support {

inline constexpr auto page_wait_limit = std::chrono::seconds(60);

inline void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) quelby::platform::pause_for(std::chrono::milliseconds(2));
  }
}

inline bool pump_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + page_wait_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) quelby::platform::pause_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The web processes this program started (WebKit's renderers of its pages) that still run.
inline std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> found;
  const auto processes = quelby::platform::list_processes();
  if (!processes) return found;
  // The list holds /proc's ids: this program's children name it as /proc shows it.
  const pid_t self = quelby::platform::proc_table_view().self;
  for (const auto& process : *processes) {
    if (process.parent_pid == self && process.exe_name.starts_with("WebKitWebProces") &&
        quelby::platform::process_alive(process.pid))
      found.push_back(process.pid);
  }
  return found;
}

// Ends a shell and waits, pumping, until the renderers of its pages have ended with it: a renderer
// ends a moment after its last page went, and one left running would outlive the test.
inline void end_shell(std::unique_ptr<GtkShell>& shell) {
  shell.reset();
  std::vector<pid_t> left;
  EXPECT_TRUE(pump_until([&] { return (left = own_web_processes()).empty(); }))
      << left.size() << " web process(es) of the ended shell still run, the first " << left.front();
}

// The JSON value of `script` in the page of window `label`.
inline std::string eval(GtkShell& shell, const std::string& script, const std::string& label = "main") {
  std::optional<std::string> out;
  shell.evaluate_script(label, script, [&](std::expected<std::string, std::string> r) {
    out = r ? *r : "error: " + r.error();
  });
  pump_until([&] { return out.has_value(); });
  return out.value_or("error: no answer");
}

// Waits until `expression` in the page evaluates to the JSON text `expected`.
inline bool wait_for(GtkShell& shell, const std::string& expression, const std::string& expected,
                     const std::string& label = "main") {
  auto end = std::chrono::steady_clock::now() + page_wait_limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    last = eval(shell, expression, label);
    if (last == expected) return true;
    pump_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << expression << " stayed " << last << ", wanted " << expected;
  return false;
}

// Writes a PNG of a window (the main one unless named) to the test output folder once the page has
// settled, so a person can look at what the test saw.
inline void save_screenshot(GtkShell& shell, const std::string& file_name, const std::string& label = "main") {
  ASSERT_TRUE(wait_for(shell, "document.readyState", "\"complete\"", label));
  pump_for(std::chrono::milliseconds(500));
  std::filesystem::path folder = QUELBY_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  std::filesystem::path file = folder / file_name;
  std::filesystem::remove(file);
  std::optional<Status> written;
  shell.snapshot_png(label, file, [&](Status s) { written = s; });
  ASSERT_TRUE(pump_until([&] { return written.has_value(); }));
  ASSERT_TRUE(*written) << written->error();
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

}  // namespace quelby::shell::test_support

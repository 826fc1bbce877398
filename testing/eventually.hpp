// Waiting in a test for something the code under test does on its own time: the condition is
// polled against the steady clock, never counted in rounds, so a wait lasts as long as it says
// however slowly a loaded machine runs each round. The bound is generous because a test that
// passes waits only as long as the condition takes; only a failing one waits it out.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

inline constexpr std::chrono::milliseconds eventually_limit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds eventually_pause = std::chrono::milliseconds(20);

// The point `limit` from now on the steady clock (longer under the thread sanitizer): what a call
// that takes a deadline rather than a condition is handed (a read of a child's output up to its
// end), so that it waits as long as a wait through eventually would.
inline std::chrono::steady_clock::time_point eventually_deadline(std::chrono::milliseconds limit = eventually_limit) {
  return std::chrono::steady_clock::now() + sanitizer_scaled(limit);
}

// Whether `condition` came true within `limit` (longer under the thread sanitizer), asked every
// `pause`. It is asked once more at the deadline, so a last pause that overran it still counts.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = eventually_limit,
                       std::chrono::milliseconds pause = eventually_pause) {
  const auto deadline = eventually_deadline(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
  }
  return condition();
}

// The text of `path` once it ends with `end` (a whole last line by default), within `limit`; no
// text if it never does. A writer that is not done yet (a shell's `echo x >> f`, a program's
// ofstream) makes the file before it puts anything in it, so a file that merely exists may still
// be empty or hold half a line: a test that then reads it waits for what it will check instead.
inline std::optional<std::string> eventually_written(const std::filesystem::path& path, std::string_view end = "\n",
                                                     std::chrono::milliseconds limit = eventually_limit) {
  std::string text;
  const bool whole = eventually(
      [&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text.size() >= end.size() && !text.empty() && text.ends_with(end);
      },
      limit);
  if (!whole) return std::nullopt;
  return text;
}

}  // namespace quelby::testing

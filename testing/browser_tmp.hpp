// The temporary folder a browser a test starts is given. Chromium keeps the socket of its running
// instance in a folder of its own under TMPDIR ("org.chromium.Chromium.…"), which a browser that
// was killed, or whose driver was, never removes; a driver keeps its profile there too. Inside a
// folder the test removes, nothing of theirs outlives the test.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace quelby::testing {

// The environment entry that gives a browser (and a driver that starts one) `folder`/browser-tmp,
// made here, as its temporary folder; `folder` is one the test removes (its machine root).
inline std::pair<std::string, std::string> browser_tmp_in(const std::filesystem::path& folder) {
  const auto tmp = folder / "browser-tmp";
  std::filesystem::create_directories(tmp);
  return {"TMPDIR", tmp.string()};
}

}  // namespace quelby::testing

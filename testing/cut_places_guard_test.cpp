// A guard over the tree: every place that cuts a text with the project's own cutting helpers is
// known here, with why it may cut without redacting first. A new one fails this test until it
// bounds its text with foundation::cut_redacted (redacted whole, no piece of a cut run kept) or is
// added below with the reason it never reaches a report, a log, an error or a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>


namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

TEST(CutPlaces, EveryCutOfATextIsKnown) {
  // File (below host/) → the cuts it may make, and why.
  const std::map<std::string, std::size_t> known = {
      {"foundation/unicode.cpp", 1},            // the helper itself
      {"foundation/secret_forms.cpp", 2},       // cut_between_runs, after redaction
      {"common/launch_agent.cpp", 5},           // the tail readers themselves and their wrappers
      {"diagnostics/report_probes.cpp", 1},     // report_file_tail: redacts with 8 KiB of context first
      {"service/macos_host_service.cpp", 2},    // the macOS branch, not reached by this program
      {"cell/cell_runtime.cpp", 3},             // its own helper; a channel's mode and reason words
      {"network/workspace_release.cpp", 1},     // the owner's own release reason, sent as typed
      {"shell/tray.cpp", 1},                    // a menu label on the owner's screen
      {"care/it_care.cpp", 1},                  // a business name
      {"care/narration.cpp", 1},                // a transcript the owner spoke
      {"service/windows_readiness.cpp", 1},     // a version value
      {"service/host_settings.cpp", 2},         // app names and a training window the owner set
      {"clients/host_calls.cpp", 1},            // a reason word
      {"clients/api_error.cpp", 1},             // agent names in a refusal
      {"foundation/managed_policy.cpp", 1},     // the policy's problem texts (names of keys)
      {"foundation/machine_identity.cpp", 2},   // GPU names and versions
  };
  const fs::path host = fs::path(QUELBY_TREE) / "host";
  ASSERT_TRUE(fs::is_directory(host)) << host;
  std::map<std::string, std::size_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(host)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".cpp") || name.ends_with("_test.cpp")) continue;
    const std::string relative = fs::relative(entry.path(), host).generic_string();
    if (relative.find("/fuzz/") != std::string::npos || relative.find("end_to_end/") != std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::size_t cuts = count_of(text, "first_scalars(") + count_of(text, "read_file_tail(") +
                             count_of(text, "read_file_tail_os(") + count_of(text, "read_file_tail_text(");
    if (cuts > 0) found[relative] = cuts;
  }
  for (const auto& [file, cuts] : found) {
    auto it = known.find(file);
    EXPECT_TRUE(it != known.end() && it->second >= cuts)
        << "host/" << file << " cuts a text " << cuts
        << " time(s) without foundation::cut_redacted: bound it with that helper, or list it here with why it "
           "never reaches a report, a log, an error or a signal";
  }
}

}  // namespace

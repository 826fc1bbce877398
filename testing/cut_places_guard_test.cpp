// A guard over the tree: every place that cuts a text with the project's own cutting helpers is
// known here, with why it may cut without redacting first. A new one fails this test until it
// bounds its text with foundation::cut_redacted (redacted whole, no piece of a cut run kept) or is
// added below with the reason it never reaches a report, a log, an error or a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"


namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The matches of `pattern` in each source file of the program under `top` (tests, test helpers,
// fuzz targets and the end-to-end tools left out), by path below `top`; a line that also matches
// `skipped` is not counted.
std::map<std::string, std::size_t> matches_in_sources(const fs::path& top, const quelby::testing::WordedPattern& pattern,
                                                      const quelby::testing::WordedPattern* skipped = nullptr) {
  std::map<std::string, std::size_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".cpp") || name.ends_with("_test.cpp") ||
        name.ends_with("_for_tests.cpp"))
      continue;
    const std::string relative = fs::relative(entry.path(), top).generic_string();
    if (relative.find("/fuzz/") != std::string::npos || relative.find("end_to_end/") != std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found[relative];
    for (std::string line; std::getline(in, line);) {
      const std::string code = quelby::testing::code_of(line);
      if (!pattern.may_match(code) || (skipped != nullptr && skipped->in(code))) continue;
      found[relative] += static_cast<std::size_t>(
          std::distance(std::sregex_iterator(code.begin(), code.end(), pattern.pattern), std::sregex_iterator()));
    }
  }
  return found;
}

TEST(CutPlaces, EveryCutOfATextIsKnown) {
  // File (below host/) → the cuts it may make, and why.
  const std::map<std::string, std::size_t> known = {
      {"foundation/unicode.cpp", 1},            // the helper itself
      {"foundation/secret_forms.cpp", 2},       // cut_between_runs, after redaction
      {"common/launch_agent.cpp", 5},           // the tail readers themselves and their wrappers
      {"diagnostics/report_probes.cpp", 3},     // report_file_tail: redacts with 8 KiB of context first; the
                                                // last line of the copy before a turnover and the end of a
                                                // compressed copy, context only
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

// A cut written by hand: "substr(0, N)", "resize(N)" or "erase(N)" with N a number or a named
// bound (…_chars, …_bytes, …limit, max_…, …cap…), and a tail "substr(x.size() - N)". A prefix
// compared at once ("substr(0, 3) != \"vm/\"") is a test, not a cut.
TEST(CutPlaces, EveryHandWrittenCutOfATextIsKnown) {
  // File (below host/) → the hand-written cuts it may make, and why.
  const std::map<std::string, std::size_t> known = {
      {"common/shell_helpers.cpp", 1},        // the setup log's ring of slots, not a text
      {"common/setup_report.cpp", 1},         // kept in memory for the process; nothing sends it on
      {"packs/runtime_pack.cpp", 1},          // a digest's first characters in a file name
      {"foundation/minisign.cpp", 1},         // a key's two-byte algorithm tag
      {"foundation/machine_identity.cpp", 1}, // four hex digits of a PCI id, parsed
      {"diagnostics/redaction.cpp", 1},       // the search window for a key's end marker
      {"diagnostics/held_secrets.cpp", 3},    // a look's last bytes whose markers are counted, a marker's surroundings searched, an encoded value's last characters made a piece of it; never shown
      {"foundation/shown_detail.cpp", 1},     // how much of an outside text redaction looks at, its split run
                                              // left out; what is shown is cut after the redaction
  };
  const quelby::testing::WordedPattern bound{
      std::regex(R"((?:substr\(0,\s*|\.(?:resize|erase)\(\s*)(?:\d+|\w*(?:chars|bytes|limit|max|cap|bound)\w*)\s*\))"
                 R"(|substr\([\w.]+size\(\)\s*-\s*\w+\))"),
      {"substr(", ".resize(", ".erase("}};
  const quelby::testing::WordedPattern compared{std::regex(R"(substr\(0,[^)]*\)[)\s]*(?:==|!=))"), {"substr(0,"}};
  std::map<std::string, std::size_t> found = matches_in_sources(fs::path(QUELBY_TREE) / "host", bound, &compared);
  for (const auto& [file, cuts] : found) {
    if (cuts == 0) continue;
    auto it = known.find(file);
    EXPECT_TRUE(it != known.end() && it->second >= cuts)
        << "host/" << file << " cuts a text by hand " << cuts
        << " time(s): bound it with foundation::cut_redacted, or list it here with why it never reaches a report, "
           "a log, an error or a signal";
  }
  for (const auto& [file, cuts] : known)
    EXPECT_EQ(found[file], cuts) << "host/" << file << " is listed with " << cuts << " hand-written cut(s)";
}

// A cut that keeps a text's end counts back from the end by a bound ("size() - limit", "length -
// limit"). Where it falls inside a line, what is kept starts with the line's end, which may be the
// last few characters of a secret that no search can tell from ordinary text: so every such cut
// keeps from a line's start (foundation::keep_last_whole_lines, kept_from_cut in the diagnostics,
// cut_redacted with its end kept). A new one fails here until it does and is listed.
TEST(CutPlaces, EveryCutThatKeepsATextsEndStartsAtALine) {
  // File (below the tree) → the cuts from the end it may make, and how each keeps from a line.
  const std::map<std::string, std::size_t> known = {
      {"host/common/launch_agent.cpp", 1},        // the tail reader; report_file_tail keeps from a line of it
      {"host/foundation/secret_forms.cpp", 1},    // keep_last_whole_lines itself
      {"host/diagnostics/redaction.cpp", 1},      // redact_tail, through kept_from_cut
      {"host/diagnostics/report_probes.cpp", 1},  // report_file_tail, through kept_from_cut
  };
  const quelby::testing::WordedPattern from_end{
      std::regex(R"((?:size\(\)|\blength)\s*-\s*\w*(?:chars|bytes|limit|cap|bound|max)\w*\b)"), {"size()", "length"}};
  std::map<std::string, std::size_t> found;
  for (const char* top : {"host", "platform"})
    for (const auto& [file, cuts] : matches_in_sources(fs::path(QUELBY_TREE) / top, from_end))
      found[std::string(top) + "/" + file] = cuts;
  for (const auto& [file, cuts] : found) {
    if (cuts == 0) continue;
    auto it = known.find(file);
    EXPECT_TRUE(it != known.end() && it->second >= cuts)
        << file << " keeps a text's end from a bound " << cuts
        << " time(s): keep it from a line's start (foundation::keep_last_whole_lines, kept_from_cut) and list it here";
  }
  for (const auto& [file, cuts] : known) EXPECT_EQ(found[file], cuts) << file << " is listed with " << cuts << " cut(s) from the end";
}

// A log read for a report from its first byte may start inside a line another program's writer
// turned over, with a value's last characters: such reads go through report_file_tail, which joins
// the first line to the copy the log was turned over to (by every copy name it knows, compressed
// copies read through their compression) or keeps it only where it starts as a log line does. A
// new reader of a file's tail fails here until it is one of those or is listed with why its start
// needs no such care.
TEST(CutPlaces, EveryReadOfALogsTailIsKnown) {
  // File (below the tree) → the tail reads it makes, and why.
  const std::map<std::string, std::size_t> known = {
      {"host/common/launch_agent.cpp", 5},         // the readers themselves and their wrappers
      {"host/diagnostics/report_probes.cpp", 3},   // report_file_tail, and the copies' ends it joins to
      {"host/service/macos_host_service.cpp", 2},  // the macOS branch, not reached here: from the size before a
                                                   // start, redacted by describe_startup_log
  };
  const quelby::testing::WordedPattern tail_read{std::regex(R"(\bread_file_tail(?:_os|_text)?\s*\()"), {"read_file_tail"}};
  std::map<std::string, std::size_t> found;
  for (const char* top : {"host", "platform"})
    for (const auto& [file, reads] : matches_in_sources(fs::path(QUELBY_TREE) / top, tail_read))
      found[std::string(top) + "/" + file] = reads;
  for (const auto& [file, reads] : found) {
    if (reads == 0) continue;
    auto it = known.find(file);
    EXPECT_TRUE(it != known.end() && it->second >= reads)
        << file << " reads a file's tail " << reads
        << " time(s): read a log for a report through report_file_tail, or list it here with why its start needs no care";
  }
  for (const auto& [file, reads] : known) EXPECT_EQ(found[file], reads) << file << " is listed with " << reads << " tail read(s)";
}

}  // namespace

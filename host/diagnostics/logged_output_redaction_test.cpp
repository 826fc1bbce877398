// What a program the host runs writes reaches a report through a log that escaped its lines as they
// came (platform::LinesEscaped, a read at a time): the report's redaction finds in that log what it
// finds in the program's own bytes, and keeps what it keeps there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/diagnostics/redaction.hpp"
#include "platform/outside_text.hpp"
#include "testing/encodings.hpp"

namespace quelby::diagnostics {
namespace {

// The log's text of `output` copied `piece` bytes at a time.
std::string logged(std::string_view output, std::size_t piece) {
  platform::LinesEscaped escaping;
  std::string out;
  for (std::size_t at = 0; at < output.size(); at += piece) out += escaping.take(output.substr(at, piece));
  return out + escaping.rest();
}

std::string key_base64() {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 73 + 11) & 0xFF));
  return quelby::testing::test_base64(bytes, false, true);
}

std::string utf16le(std::string_view text) {
  std::string out;
  for (const char c : text) out += std::string{c, '\0'};
  return out;
}

TEST(LoggedOutputRedaction, WhatGoesFromAProgramsOwnBytesGoesFromTheLogOfThem) {
  const std::string key = key_base64();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < key.size(); at += 64) lines.push_back(key.substr(at, 64));
  auto joined = [&](std::string_view before, std::string_view end) {
    std::string out;
    for (const std::string& line : lines) out += std::string(before) + line + std::string(end);
    return out;
  };
  const struct {
    const char* what;
    std::string output;
    std::vector<std::string> gone;
  } cases[] = {
      {"a key with its markers, its lines ended by \"\\r\\n\"",
       "-----BEGIN PRIVATE KEY-----\r\n" + joined("", "\r\n") + "-----END PRIVATE KEY-----\r\n", lines},
      {"a key's body without its markers, ended by \"\\r\\n\"", "engine: loading\r\n" + joined("", "\r\n"), lines},
      {"a key's body, each line with the program's prefix, ended by \"\\r\\n\"",
       joined("2026-12-29 07:41:00,001 INFO ", "\r\n"), lines},
      {"a key's body, each line indented by a tab", "key:\n" + joined("\t", "\n"), lines},
      {"a key with its markers, indented by tabs",
       "\t-----BEGIN PRIVATE KEY-----\n" + joined("\t", "\n") + "\t-----END PRIVATE KEY-----\n", lines},
      {"a password in UTF-16", utf16le("connect: password=hunter2secret\r\n"), {"hunter2secret", "h\\x00u\\x00n\\x00t"}},
      {"a token in UTF-16 among plain lines",
       "starting\n" + utf16le("Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345\r\n") + "done\n",
       {"abcdefghijklmnop", "a\\x00b\\x00c\\x00d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program's own bytes: what the redaction takes from them.
    const std::string raw = redact_diagnostics(c.output, "", "", {});
    for (const std::string& part : c.gone) ASSERT_EQ(raw.find(part), std::string::npos) << part << "\n" << raw;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.output.size()}) {
      const std::string report = redact_diagnostics(logged(c.output, piece), "", "", {});
      for (const std::string& part : c.gone) EXPECT_EQ(report.find(part), std::string::npos) << part << "\n" << report;
    }
  }
}

// A held value a program wrote in UTF-16: the held-value search reads the log's byte escapes as the
// bytes they stand for, and passes over the NULs among them.
TEST(LoggedOutputRedaction, AHeldValueAProgramWroteInUtf16Goes) {
  const std::string held = "Vault7Kq2Zx9Wm4Rt";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    const std::string report =
        redact_diagnostics(logged("token: " + utf16le(held) + "\r\n", piece), "", "", {}, {held});
    EXPECT_EQ(report.find("V\\x00a\\x00u"), std::string::npos) << report;
    EXPECT_EQ(report.find("7\\x00K\\x00q"), std::string::npos) << report;
  }
}

// A NUL's escape that stands alone in a line is a program's own words (a C string it printed), not
// UTF-16 text: the report keeps it, as it keeps ordinary lines with "\r\n" ends.
TEST(LoggedOutputRedaction, ALoneNulEscapeAndOrdinaryLinesStay) {
  for (const std::string& kept : {std::string("printf 'a\\x00b'; echo \\x00\\x00 done\n"), std::string("ready\r\nserving on :8080\r\n"),
                                 std::string("bytes \\x00\\x01\\x00\\x02 as read\n")}) {
    EXPECT_EQ(redact_diagnostics(logged(kept, kept.size()), "", "", {}), logged(kept, kept.size()));
  }
}

}  // namespace
}  // namespace quelby::diagnostics

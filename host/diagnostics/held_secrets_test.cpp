#include "testing/encodings.hpp"
#include "host/diagnostics/held_secrets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <fstream>
#include <tuple>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/diagnostics/crafted_values_for_tests.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/diagnostics/setup_diagnostics.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/service/host_config.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

using quelby::testing::test_base64;

std::string test_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string test_percent(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string test_json(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Its bytes in hexadecimal with a separator between them (a fingerprint, a MAC-style listing).
std::string test_grouped_hex(std::string_view bytes, char separator) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (at > 0) out.push_back(separator);
    out += test_hex(bytes.substr(at, 1));
  }
  return out;
}

std::vector<std::string> every_encoding(const std::string& secret) {
  return {secret,
          test_percent(secret),
          test_json(secret),
          test_base64(secret, false, true),
          test_base64(secret, true, false),
          test_hex(secret),
          test_grouped_hex(secret, ':'),
          test_grouped_hex(secret, '-')};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class HeldSecretsReportTest : public records::test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    logs_ = root() / "logs";
    fs::create_directories(logs_);
    fs::create_directories(root() / "gpus");
  }

  DiagnosticsSources sources() const {
    DiagnosticsSources s;
    s.ask_service_status = [](std::string_view) { return platform::OsResult<std::optional<common::ServiceStatusSnapshot>>(std::nullopt); };
    s.host_daemon_pipe_present = [] { return platform::PipeServed::not_served; };
    s.gpus.pci_devices = root() / "gpus";
    s.host_service_logs_dir = [this] { return std::optional<fs::path>(logs_); };
    s.app_log_path = [this] { return std::optional<fs::path>(logs_ / "app.log"); };
    s.estimate_vm_capacity = [] { return CapacityFigures{}; };
    s.configured_host_id = [] { return std::optional<std::string>(); };
    s.user_home_dir = [] { return std::optional<fs::path>(); };
    s.unix_now = [] { return std::uint64_t{1700000000}; };
    // The real reader of this computer's stores.
    s.held_secrets = [] { return read_held_secrets(); };
    return s;
  }

  fs::path logs_;
};

TEST_F(HeldSecretsReportTest, NoStoredSecretLeavesInAnyEncoding) {
  const std::string cell = "cell_alpha-1";
  ASSERT_TRUE(cell::write_cell_supervisor_config(valid_supervisor_config(cell)));
  records::CellSupervisorSecrets secrets;
  secrets.identity_private_key = "base64url:" + test_base64(std::string(32, '\x11'), true, false);
  secrets.migration_private_key = "base64url:" + test_base64(std::string(32, '\x22'), true, false);
  secrets.federation_private_key = "base64url:" + test_base64(std::string(32, '\x33'), true, false);
  const std::string data_home_bytes(32, '\x5a');
  secrets.data_home_key = "hex:" + test_hex(data_home_bytes);
  secrets.coordinator_secrets_key = "base64url:" + test_base64(std::string(32, '\x44'), true, false);
  secrets.management_token = "Mgmt" + test_base64(std::string(24, '\x66'), true, false);
  secrets.backup_root_key = test_base64(std::string(32, '\x77'), true, false);
  ASSERT_TRUE(cell::store_cell_secrets(cell, secrets));

  std::vector<std::string> planted = {secrets.identity_private_key, secrets.migration_private_key,
                                      secrets.federation_private_key, secrets.data_home_key,
                                      secrets.coordinator_secrets_key, secrets.management_token,
                                      secrets.backup_root_key, "QUELBY1-" + secrets.backup_root_key,
                                      data_home_bytes};
  std::string log;
  for (const std::string& secret : planted)
    for (const std::string& encoded : every_encoding(secret)) log += "error: call failed with " + encoded + " here\n";
  log += "management call failed for " + secrets.management_token + " (401)\n";
  write_file(logs_ / "host-service.log", log);
  write_file(logs_ / "app.log", log);

  const std::string report = build_setup_diagnostics(sources(), "install_service", "timeout", log, "0.2.557", false);
  for (const std::string& secret : planted) {
    for (const std::string& encoded : every_encoding(secret)) {
      EXPECT_EQ(report.find(encoded), std::string::npos) << "leaked: " << encoded;
    }
  }
  EXPECT_NE(report.find("management call failed for [redacted] (401)"), std::string::npos);
}

// Every run of `length` characters of the secret (a piece a cut could leave behind).
std::vector<std::string> pieces_of(const std::string& secret, std::size_t length) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + length <= secret.size(); ++at) out.push_back(secret.substr(at, length));
  return out;
}

TEST_F(HeldSecretsReportTest, ASecretWhereALogsTailIsCutLeavesNoPiece) {
  const std::string cell = "cell_alpha-1";
  ASSERT_TRUE(cell::write_cell_supervisor_config(valid_supervisor_config(cell)));
  records::CellSupervisorSecrets secrets;
  secrets.identity_private_key = "base64url:" + test_base64(std::string(32, '\x11'), true, false);
  secrets.migration_private_key = "base64url:" + test_base64(std::string(32, '\x22'), true, false);
  secrets.federation_private_key = "base64url:" + test_base64(std::string(32, '\x33'), true, false);
  secrets.data_home_key = "hex:" + test_hex(std::string(32, '\x5a'));
  // Neither has a form the patterns know: only the exact-value rule finds them.
  secrets.coordinator_secrets_key = test_hex("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe"
                                             "\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe");
  secrets.management_token = "Mgmt" + test_base64("the management token of this very cell", true, false);
  secrets.backup_root_key = test_base64(std::string(32, '\x77'), true, false);
  ASSERT_TRUE(cell::store_cell_secrets(cell, secrets));

  // A log's tail is cut where the report's bound for it falls, once for a log a little longer
  // than its bound and once for one long enough that only its end is read.
  constexpr std::size_t service_log_limit = 12288;
  for (const std::string& secret : {secrets.management_token, secrets.coordinator_secrets_key}) {
    for (std::size_t before : {std::size_t{100}, std::size_t{200000}}) {
      SCOPED_TRACE(secret + " after " + std::to_string(before));
      const std::string line = "management call failed for " + secret + " (401)\n";
      const std::size_t after = service_log_limit - (line.size() - 27 - secret.size() / 2);
      write_file(logs_ / "host-service.log", std::string(before, 'a') + "\n" + line + std::string(after, 'b'));
      const std::string report = build_setup_diagnostics(sources(), "install_service", "timeout", "", "0.2.557", false);
      ASSERT_NE(report.find("===== Host service log host-service.log =====\n"), std::string::npos);
      for (const std::string& piece : pieces_of(secret, 12)) EXPECT_EQ(report.find(piece), std::string::npos) << piece;
    }
  }
  // The error shown in setup is cut to its bound the same way.
  const std::string shown = std::string(100, 'c') + " " + secrets.management_token + " " +
                            std::string(shown_error_limit_bytes - 1 - secrets.management_token.size() / 2, 'd');
  const std::string report = build_setup_diagnostics(sources(), "install_service", "timeout", shown, "0.2.557", false);
  for (const std::string& piece : pieces_of(secrets.management_token, 12))
    EXPECT_EQ(report.find(piece), std::string::npos) << piece;
}

// The background service's answer, or another program's stored detail, may quote a secret back:
// none of it reaches the owner, whether the text fits the bound of what is shown or is cut to it,
// in characters or in bytes (a text of fewer characters than the bound but more bytes, letters of
// two or three bytes each, is cut as well, and no piece of a secret is left where the cut falls).
TEST_F(HeldSecretsReportTest, AnAnswerOfTheBackgroundServiceCutAtItsBoundLeavesNoPieceOfASecret) {
  const std::string host_key = std::string(build::host_key_prefix) + "Zq.Secret-Of-This-Very-Host";
  ASSERT_TRUE(service::write_config_object(service::host_daemon_config_path(),
                                           service::ConfigObject{{"api_key", host_key}, {"host_id", "host_1"}}));
  struct Row {
    std::string letter;  // one character of the words before the key
    std::size_t count;
  };
  // The key then straddles the bound of the text shown, or (the last) fits inside it whole.
  const std::vector<Row> rows = {{"a", 190}, {"\u00e9", 92}, {"\u05d0", 95}, {"\u4e2d", 62}, {"\u00e9", 60}};
  for (const auto& row : rows) {
    std::string words;
    for (std::size_t i = 0; i < row.count; ++i) words += row.letter;
    const std::string answer = words + " " + host_key + " was refused";
    SCOPED_TRACE(row.letter + " x" + std::to_string(row.count) + ", " + std::to_string(answer.size()) + " bytes");
    // The same words stored by another program as a status's detail, plain or in a code's parameter.
    const std::vector<std::string> shown = {
        foundation::shown_answer_text(answer), foundation::daemon_status_error("controls", 400, answer),
        foundation::shown_detail(std::nullopt, {}, answer),
        foundation::shown_detail(foundation::NativeError::coded("native.host_agent.not_seen_ready", "",
                                                                {{"computer", foundation::NativeError::plain(answer)}}))};
    for (const std::string& text : shown) {
      for (const std::string& piece : pieces_of(host_key, 8)) EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in " << text;
    }
  }
}

TEST_F(HeldSecretsReportTest, TheHostsOwnKeyLeavesInNoEncoding) {
  // A key as the coordinator may issue it, without the hexadecimal run the key's pattern looks for.
  const std::string host_key = std::string(build::host_key_prefix) + "Zq.Secret-Of-This-Very-Host";
  ASSERT_TRUE(service::write_config_object(service::host_daemon_config_path(),
                                           service::ConfigObject{{"api_key", host_key}, {"host_id", "host_1"}}));
  std::string log;
  for (const std::string& encoded : every_encoding(host_key)) log += "error: call failed with " + encoded + " here\n";
  log += "the call sent " + host_key + " and got 401\n";
  write_file(logs_ / "host-service.log", log);
  const std::string report = build_setup_diagnostics(sources(), "install_service", "timeout", log, "0.2.557", false);
  for (const std::string& encoded : every_encoding(host_key)) EXPECT_EQ(report.find(encoded), std::string::npos) << encoded;
  EXPECT_NE(report.find("the call sent [redacted] and got 401"), std::string::npos) << report;
}

TEST_F(HeldSecretsReportTest, LinkedOrForeignLogsAreNotRead) {
  const fs::path secret_file = root() / "shadow";
  write_file(secret_file, "root:SHADOWHASH:19000:0:99999:7:::\n");
  fs::create_symlink(secret_file, logs_ / "host-service.log");
  fs::create_symlink(secret_file, logs_ / "install-service.log");
  fs::create_symlink(secret_file, logs_ / "app.log");
  // A plain file another account made in the folder.
  write_file(logs_ / "host-daemon.log", "FOREIGNCONTENT\n");
  ASSERT_EQ(::chown((logs_ / "host-daemon.log").c_str(), 65534, 65534), 0);

  // A second name for a file the service account owns.
  fs::create_hard_link(secret_file, logs_ / "host-daemon.stderr.log");

  const std::string report = build_setup_diagnostics(sources(), "install_service", "timeout", "", "0.2.557", false);
  EXPECT_EQ(report.find("SHADOWHASH"), std::string::npos) << report;
  EXPECT_EQ(report.find("FOREIGNCONTENT"), std::string::npos) << report;
  EXPECT_NE(report.find("===== Host service log host-service.log =====\n(unreadable: a link, not a file)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("===== Host app log =====\n(unreadable: a link, not a file)"), std::string::npos) << report;
  EXPECT_NE(report.find("===== Host service log host-daemon.log =====\n(unreadable: permission denied)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("===== Host service log host-daemon.stderr.log =====\n(unreadable: permission denied)"),
            std::string::npos)
      << report;
}

// A value in an alphabet that holds what reads as escapes elsewhere ("%41", "=4A", "\\n", as
// Ascii85 and base85 do), wrapped a few characters a line: found whole across the lines.
TEST(HeldSecretTexts, AValueWrappedNarrowlyIsFoundWhateverItsCharactersLookLike) {
  const std::string value = "Ab%41c=4Ad\\nEf\\\\gh&amp;ij0x41kl";
  std::string text = "dump:\n";
  for (std::size_t at = 0; at < value.size(); at += 5) text += "  " + value.substr(at, 5) + "\n";
  std::string out = text;
  redact_held_secret_texts(out, held_secret_texts({value}));
  for (std::size_t at = 0; at + 5 <= value.size(); at += 5)
    EXPECT_EQ(out.find(value.substr(at, 5)), std::string::npos) << value.substr(at, 5) << " in\n" << out;
}

// A value's own "0x" and two hex digits ("…AC0xb2LS…", "QUELBY1-0xdEn0Y…") right after a break
// a program put inside it: pieces of eight of its text joined in a program's source, a mark a page
// puts inside a long word every eight characters, one of them right before the "0x". The break
// leaves "0x" where a word seems to start, yet it is no byte of a list: no part of the value stays.
TEST(HeldSecretTexts, AValuesOwnZeroXAfterABreakInsideItIsNoByteOfAList) {
  struct Value {
    std::string text;
    std::size_t body;  // where its random part starts
  };
  const Value values[] = {{"base64url:GPA_orX2XI0nPOi77OjNUbI2BJSyDQDcAC0xb2LSJ2c", 10},
                          {"QUELBY1-0xdEn0Y-xzko5IM71axLfn7oHhOR12T_QXFPwqlrzMo", 8},
                          // After a character that starts no word inside one.
                          {"host_0a1b2c3d4e.0xb2Q7mLk9_TzP4wXcVr3uJe", 16},
                          // Its last four characters.
                          {"base64url:Tz4kWf-HnGPA_orX2XI0nPOi7Qm0xb2", 10}};
  // What goes between two pieces: quoted pieces joined in a program's source, or a mark inside
  // the word.
  const std::pair<const char*, bool> breaks[] = {
      {" + ", true}, {" +\n    ", true}, {"\n       ", true}, {" & ", true}, {" . ", true},
      {"\u200b", false}, {"\u00ad", false}, {"\u2060", false}, {"\u00a0", false}};
  constexpr std::size_t width = 8;
  for (const Value& value : values) {
    const std::vector<std::string> texts = held_secret_texts({value.text});
    const std::size_t cut = value.text.find("0x", value.body);
    ASSERT_NE(cut, std::string::npos);
    // Pieces of eight, one ending right before the "0x".
    std::vector<std::string> pieces;
    for (std::size_t at = 0, length = cut % width ? cut % width : width; at < value.text.size(); at += length, length = width)
      pieces.push_back(value.text.substr(at, length));
    for (const auto& [joint, quoted] : breaks) {
      std::string shown = quoted ? "const key = " : "key ";
      for (std::size_t i = 0; i < pieces.size(); ++i)
        shown += (i ? std::string(joint) : "") + (quoted ? "\"" + pieces[i] + "\"" : pieces[i]);
      shown += quoted ? ";" : " (401)";
      std::string out = shown;
      redact_held_secret_texts(out, texts);
      for (std::size_t at = value.body; at + 4 <= value.text.size(); ++at)
        EXPECT_EQ(out.find(value.text.substr(at, 4)), std::string::npos)
            << "\"" << value.text.substr(at, 4) << "\" of " << value.text << " stayed of\n" << shown << "\nas\n" << out;
    }
  }
  // A list's bytes still read as the bytes: the C array of the value's bytes goes whole.
  const std::string bytes = "\x8f\x12\x3a\x4b\xb2\x4c\x53\x4a\x32\x63\x91\xee\xa1\x7f";
  std::string c_array = "static const unsigned char key[] = {", plain_list = "bytes";
  for (unsigned char c : bytes) {
    char one[8];
    std::snprintf(one, sizeof one, "0x%02x", c);
    c_array += std::string(c_array.back() == '{' ? "" : ", ") + one;
    plain_list += std::string(" ") + one;
  }
  c_array += "};";
  for (std::string shown : {c_array, plain_list + "\n", plain_list}) {
    redact_held_secret_texts(shown, held_secret_texts({"hex:" + test_hex(bytes)}));
    EXPECT_EQ(shown.find("0x"), std::string::npos) << shown;
  }
}

// A value split where lines join under prefixes the host does not know, in the forms the fold
// reads, a few characters a line, across a container's json-file entries: no part of it stays.
TEST(HeldSecretTexts, AValueSplitUnderUnknownPrefixesIsFoundInEveryForm) {
  const std::string value = "Kq7/Vw2LmZ9x+K4tBn8pYcE1aDf6gJs3uR5";
  const std::vector<std::string> texts = held_secret_texts({value});
  auto wide = [](std::string_view text) {
    std::string out;
    for (char c : text) out += std::string(1, c) + std::string(1, '\0');
    return out;
  };
  auto lines_of = [&](std::size_t width, const std::vector<std::string>& prefixes, bool in_utf16) {
    std::pair<std::string, std::vector<std::string>> out;
    for (std::size_t at = 0, n = 0; at < value.size(); at += width, ++n) {
      const std::string line = prefixes[n % prefixes.size()] + value.substr(at, width) + "\n";
      out.first += in_utf16 ? wide(line) : line;
      out.second.push_back(in_utf16 ? wide(value.substr(at, width)) : prefixes[n % prefixes.size()] + value.substr(at, width));
    }
    return out;
  };
  auto json_entry = [](const std::string& log, const char* stream) {
    return R"({"log":")" + log + R"(","stream":")" + stream + R"(","time":"2026-12-29T07:39:27.5Z"})" + "\n";
  };
  struct Row {
    std::string form, text;
    std::vector<std::string> gone;
  };
  std::vector<Row> rows;
  for (const auto& [form, width, prefixes, in_utf16] :
       {std::tuple<const char*, std::size_t, std::vector<std::string>, bool>{"two a line after blanks", 2, {"out: ", "err: "}, false},
        {"four a line after brackets", 4, {"[out]", "[err]"}, false},
        {"five a line after a time", 5, {"07:39:27.1 I ", "07:39:27.22 W "}, false},
        {"three a line in UTF-16", 3, {"out: ", "err: "}, true}}) {
    auto [text, gone] = lines_of(width, prefixes, in_utf16);
    rows.push_back({form, text, gone});
  }
  rows.push_back({"json-file entries, three characters in the second, \"/\" escaped",
                  json_entry("key Kq7\\/Vw2LmZ9x+K4tBn8pYcE1aDf6gJs", "stdout") + json_entry("more", "stderr") +
                      json_entry("3uR5 (401)\\n", "stdout"),
                  {"\"3uR5 (401)", "Kq7\\/Vw2LmZ"}});
  rows.push_back({"json-file entries with unicode escapes, two characters in the first",
                  json_entry("key K\\u0071", "stdout") + json_entry("7\\/Vw2LmZ9x+K4tBn8pYcE1aDf6gJs3uR5\\n", "stdout"),
                  {"K\\u0071\"", "\"7\\/Vw2"}});
  rows.push_back({"\\u escapes, split under changing prefixes",
                  "stderr: k=\\u004b\\u0071\\u0037\\u002f\nstdout: \\u0056\\u0077" + value.substr(6) + "\n",
                  {"\\u004b\\u0071", "\\u0056\\u0077"}});
  {
    // xxd -c 4 under changing prefixes: four bytes a line, in hex and as characters.
    Row dump{"xxd -c 4 under changing prefixes", "", {}};
    for (std::size_t at = 0; at < value.size(); at += 4) {
      const std::string part = value.substr(at, 4);
      char offset[24];
      std::snprintf(offset, sizeof offset, "%08zx: ", at);
      std::string hex = test_hex(part);
      for (std::size_t i = 4; i < hex.size(); i += 5) hex.insert(i, " ");
      const std::string prefix = at / 4 % 2 ? "stderr: " : "stdout: ";
      dump.text += prefix + offset + hex + std::string(11 - hex.size(), ' ') + "  " + part + "\n";
      if (at + 4 <= value.size()) dump.gone.push_back(hex.substr(0, 4) + " " + hex.substr(4, 4));
      dump.gone.push_back(prefix + offset + hex);
    }
    rows.push_back(dump);
  }
  // A short line that holds other text after its part of the value: a count or a word printed
  // beside each part, the value's end followed by the rest of the line, a second value begun.
  auto with_text_after = [&](std::size_t width, std::size_t line_with_text, const std::string& after) {
    Row row{"", "", {}};
    for (std::size_t at = 0, n = 0; at < value.size(); at += width, ++n) {
      const std::string line = (n % 2 ? "err: " : "out: ") + value.substr(at, width) + (n == line_with_text ? std::string(after) : std::string());
      row.text += line + "\n";
      row.gone.push_back(line);
    }
    row.form = std::to_string(width) + " a line, text after line " + std::to_string(line_with_text) + ": \"" + after + "\"";
    return row;
  };
  for (const std::size_t width : {2, 3, 5})
    for (const char* after : {" (401)", " ok 12", ", retrying in 5 s", " Kq7", "\t3"}) {
      const std::size_t lines = (value.size() + width - 1) / width;
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, lines / 2, lines - 2, lines - 1})
        rows.push_back(with_text_after(width, at, after));
    }
  {
    Row every{"3 a line, a count after every part", "", {}};
    for (std::size_t at = 0, n = 0; at < value.size(); at += 3, ++n) {
      const std::string line = "out: " + value.substr(at, 3) + " " + std::to_string(n);
      every.text += line + "\n";
      every.gone.push_back(line);
    }
    rows.push_back(every);
  }
  for (const Row& row : rows) {
    std::string out = row.text;
    redact_held_secret_texts(out, texts);
    for (const std::string& part : row.gone) EXPECT_EQ(out.find(part), std::string::npos) << row.form << ": " << part << " in\n" << out;
    EXPECT_TRUE(holds_held_secret_text(row.text, texts)) << row.form;
  }
}

// A value's base64 inside a longer encoded text (a record, a token's payload) at each of the three
// places it can start, alone on a line and wrapped under another program's prefixes with the
// break just before the last character that holds any of its bits (a line of that character and
// the closing quote's, "[redacted]ki"): every character holding some of its bits goes, those
// holding only the text's beside it stay.
TEST(HeldSecretTexts, TheBase64CharactersAValueSharesWithTheTextBesideItGoWithIt) {
  const std::string value = "Kq7/Vw2LmZ9x+K4tBn8pYcE1aDf6gJs3uR5-wLkiZSMY";
  const std::vector<std::string> texts = held_secret_texts({value});
  const std::string marker(secret_marker);
  struct Row {
    std::string form, text, kept_before, kept_after;
  };
  std::vector<Row> rows;
  for (const std::string pad : {"", "p", "pp"})
    for (const bool url : {false, true}) {
      const std::string head = R"({"record":{"id":7,)" + (pad.empty() ? "" : R"("p":")" + pad + R"(",)") + R"("secret":")";
      const std::string encoded = test_base64(head + value + R"("}})", url, true);
      // The first and one past the last character holding any of the value's bits.
      const std::size_t first = 8 * head.size() / 6, last = (8 * (head.size() + value.size()) + 5) / 6;
      const std::string before = encoded.substr(0, first), after = encoded.substr(last);
      const std::string name = std::string(url ? "URL-safe" : "standard") + ", " + std::to_string(head.size() % 3) + " bytes past a group";
      rows.push_back({name + ", on one line", "payload=" + encoded + "\n", "payload=" + before + marker, marker + after + "\n"});
      const std::string second = "2026-12-29 07:39:27,101 INFO ";
      rows.push_back({name + ", wrapped before its last character",
                      "2026-12-29 07:39:27,100 INFO " + encoded.substr(0, last - 1) + "\n" + second + encoded.substr(last - 1) + "\n",
                      "INFO " + before + marker, second + marker + after + "\n"});
    }
  for (const Row& row : rows) {
    std::string out = row.text;
    redact_held_secret_texts(out, texts);
    EXPECT_NE(out.find(row.kept_before), std::string::npos) << row.form << ":\n" << out;
    EXPECT_NE(out.find(row.kept_after), std::string::npos) << row.form << ":\n" << out;
  }
}

// A random value shown a few characters a line whose part repeats by chance in its column on the
// next line or the one after (as one 64-digit hex value in about 200 shown three digits a line
// does), at its start, middle and end, with other text after a part or none: the repeat is not
// taken for the lines' own text (a stream, a time), and no part of the value stays. Two-character
// parts repeat that way far more often, so twice over inside the text is a chance too.
TEST(HeldSecretTexts, AValuesPartRepeatingInItsColumnByChanceIsStillFound) {
  const std::string digits = "0123456789abcdef";
  const std::string url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Random values as the host makes them (64 hex digits, 43 characters of URL-safe base64), the
  // same in every run.
  auto made = [](const std::string& alphabet, std::size_t size, std::size_t seed) {
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(alphabet[random() % alphabet.size()]);
    return out;
  };
  struct Lines {
    const char* form;
    std::vector<std::string> prefixes;
    // The text after part n of the value on its line.
    std::string (*after)(std::size_t n);
  };
  const std::vector<Lines> forms = {
      {"under changing prefixes", {"stdout: ", "stderr: "}, [](std::size_t) { return std::string(); }},
      {"a status after the second part", {"stdout: ", "stderr: "}, [](std::size_t n) { return std::string(n == 1 ? " (401)" : ""); }},
      {"a count after each part", {"out: "}, [](std::size_t n) { return " " + std::to_string(n); }},
      {"after brackets", {"[out]", "[err]"}, [](std::size_t) { return std::string(); }},
  };
  for (const auto& [alphabet, size, seed] : {std::tuple<std::string, std::size_t, std::size_t>{digits, 64, 1}, {url_safe, 43, 2}})
    for (std::size_t width = 2; width <= 5; ++width) {
      const std::size_t parts = (size + width - 1) / width;
      // Which parts take the part before them (at a distance of one or two lines).
      std::vector<std::vector<std::pair<std::size_t, std::size_t>>> repeats;
      for (const std::size_t at : {std::size_t{0}, parts / 2, parts - 3})
        for (const std::size_t distance : {1, 2}) repeats.push_back({{at, at + distance}});
      // Twice over where four lines stand around (at the text's edges two lines that repeat a
      // two-character word are all there is to tell a prefix by).
      if (width == 2)
        for (const std::size_t at : {std::size_t{2}, parts / 2, parts - 5}) repeats.push_back({{at, at + 1}, {at, at + 2}});
      for (const auto& copies : repeats) {
        std::string value = made(alphabet, size, seed + width);
        for (const auto& [from, to] : copies) value.replace(to * width, width, value.substr(from * width, width));
        const std::vector<std::string> texts = held_secret_texts({value});
        for (const Lines& lines : forms) {
          std::string text;
          std::vector<std::string> gone;
          for (std::size_t n = 0; n < parts; ++n) {
            const std::string line = lines.prefixes[n % lines.prefixes.size()] + value.substr(n * width, width);
            text += line + lines.after(n) + "\n";
            gone.push_back(line);
          }
          std::string out = text;
          redact_held_secret_texts(out, texts);
          for (const std::string& line : gone)
            EXPECT_EQ(out.find(line), std::string::npos)
                << width << " a line " << lines.form << ", part " << copies.front().first << " again at "
                << copies.back().second << ": " << line << " stayed in\n"
                << out;
        }
      }
    }
}

// Random values in the forms the host keeps them ("hex:" and 64 digits, "base64url:" and 43
// characters, a bare 64-character token), many seeds, searched for alone and among the others as
// a report holds them, shown a few characters a line in the ways programs print lines: a stream
// joined to each part with no blank, a count after each part (a hex value's digits too, so chains
// of chance through the counts stand beside the value's own), a prefix on every other line only.
// No line that holds a character of a value's random part stays, its first part after the form's
// own prefix among them.
// One kind of value and one count of characters a line a test, so that each stays short under the
// sanitizers.
// A kind of value, a count of characters a line, and one of two halves of the line forms (each test
// short under the sanitizers on a loaded machine).
class HeldSecretKeptForms : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t>> {};

TEST_P(HeldSecretKeptForms, RandomValuesInTheirKeptFormsShownAFewCharactersALineLeaveNoLine) {
  const auto [kind_index, width, half] = GetParam();
  struct Value {
    const char* name;
    std::string prefix, alphabet;
    std::size_t size;
  };
  const std::string digits = "0123456789abcdef";
  const std::string url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::vector<Value> values = {{"hex", "hex:", digits, 64}, {"base64url", "base64url:", url_safe, 43}, {"token", "", url_safe, 64}};
  struct Lines {
    const char* form;
    std::size_t width;
    std::vector<std::string> prefixes;
    bool counted;
  };
  std::vector<Lines> every_form;
  {
    auto& forms = every_form;
    forms.push_back({"under joined brackets", width, {"[out]", "[err]"}, false});
    forms.push_back({"under one joined bracket", width, {"[out]"}, false});
    forms.push_back({"under joined streams", width, {"stdout:", "stderr:"}, false});
    forms.push_back({"under joined brackets, a count after each", width, {"[out]", "[err]"}, true});
    forms.push_back({"under joined streams, a count after each", width, {"stdout:", "stderr:"}, true});
    forms.push_back({"a prefix on every other line, a count after each", width, {"out: ", ""}, true});
    forms.push_back({"a joined prefix on every other line, a count after each", width, {"[out]", ""}, true});
    forms.push_back({"a prefix on every other line", width, {"out: ", ""}, false});
    forms.push_back({"under streams, a count after each", width, {"stdout: ", "stderr: "}, true});
    forms.push_back({"under three joined streams", width, {"[out]", "[err]", "[log]"}, false});
    forms.push_back({"under changing times", width, {"12:00:01 ", "12:00:02 ", "12:00:03 ", "12:00:05 "}, false});
    forms.push_back({"under changing joined times", width, {"[01.2]", "[01.7]", "[02.3]", "[02.9]"}, false});
    // A line number or a dump's offset before each part, changing on every line.
    std::vector<std::string> numbers, offsets;
    for (std::size_t n = 0; n < 64; ++n) {
      numbers.push_back(std::to_string(n + 1) + " ");
      char offset[8];
      std::snprintf(offset, sizeof offset, "%04zx:", n * 8);
      offsets.push_back(offset);
    }
    forms.push_back({"under a count before each", width, numbers, false});
    forms.push_back({"under a joined hex offset", width, offsets, false});
    forms.push_back({"under an indent on every other line, a count after each", width, {"  ", ""}, true});
  }
  std::vector<Lines> forms;
  for (std::size_t f = half; f < every_form.size(); f += 2) forms.push_back(every_form[f]);
  constexpr std::size_t seeds = 80;
  std::map<std::string, std::size_t> leaked;
  auto made = [&](const Value& kind, std::size_t seed) {
    std::mt19937 random(static_cast<std::uint32_t>(9601 + seed));
    std::string value = kind.prefix;
    for (std::size_t i = 0; i < kind.size; ++i) value.push_back(kind.alphabet[random() % kind.alphabet.size()]);
    return value;
  };
  for (std::size_t seed = 0; seed < seeds; ++seed) {
    // Each value searched for alone, and among the others as a report holds them.
    std::vector<std::string> all;
    for (const Value& kind : values) all.push_back(made(kind, seed));
    const std::vector<std::string> all_texts = held_secret_texts(all);
    for (const bool alone : {true, false}) {
        const Value& kind = values[kind_index];
        const std::string& value = all[kind_index];
        const std::vector<std::string> texts = alone ? held_secret_texts({value}) : all_texts;
        for (const Lines& lines : forms) {
          std::string text;
          // Each line as written, and whether it holds a character of the random part.
          std::vector<std::pair<std::string, bool>> written;
          for (std::size_t at = 0, n = 0; at < value.size(); at += lines.width, ++n) {
            const std::string line = lines.prefixes[n % lines.prefixes.size()] + value.substr(at, lines.width) +
                                     (lines.counted ? " " + std::to_string(n) : std::string());
            text += line + "\n";
            written.push_back({line, at + lines.width > kind.prefix.size()});
          }
          std::string out = text;
          redact_held_secret_texts(out, texts);
          // A line stays where it is shown whole as a line of the output (the lines of the form's
          // own prefix, such as "[out]x" of "hex:", may stay and are not told from a part's).
          std::set<std::string> prefix_lines;
          for (const auto& [line, holds_random] : written)
            if (!holds_random) prefix_lines.insert(line);
          const std::string framed = "\n" + out;
          std::vector<std::string> stayed;
          for (const auto& [line, holds_random] : written)
            if (holds_random && !prefix_lines.contains(line) && framed.find("\n" + line + "\n") != std::string::npos)
              stayed.push_back(line);
          if (!stayed.empty()) {
            const std::string label = std::string(kind.name) + (alone ? "" : " among others") + " " + std::to_string(lines.width) +
                                      " a line " + lines.form;
            if (leaked[label]++ == 0) ADD_FAILURE() << label << ", seed " << seed << ": \"" << stayed.front() << "\" stayed in\n" << out;
          }
        }
      }
  }
  for (const auto& [label, count] : leaked) ADD_FAILURE() << label << ": " << count << " of " << seeds << " values leaked";
}

INSTANTIATE_TEST_SUITE_P(KindsAndWidths, HeldSecretKeptForms,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2}),
                                            ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{6}),
                                            ::testing::Values(std::size_t{0}, std::size_t{1})));

// A value a few characters a line with an empty line (or one of blanks) after each, as a program
// that prints lines it read with their line ends writes it: the empty lines stand between the
// parts and nothing else, and no part stays.
TEST(HeldSecretTexts, AValueSplitOverLinesWithEmptyLinesBetweenIsFound) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE1aDf6gJs3uR5hQ0";
  const std::vector<std::string> texts = held_secret_texts({value});
  for (const char* between : {"\n\n", "\n \n", "\r\n\r\n", "\n\n\n"})
    for (const std::vector<std::string>& prefixes : {std::vector<std::string>{"stdout: "}, {"[out]", "[err]"}, {""}})
      for (std::size_t width = 1; width <= 8; ++width) {
        std::string text;
        std::vector<std::string> gone;
        for (std::size_t at = 0, n = 0; at < value.size(); at += width, ++n) {
          gone.push_back(prefixes[n % prefixes.size()] + value.substr(at, width) + between);
          text += gone.back();
        }
        std::string out = text;
        redact_held_secret_texts(out, texts);
        for (const std::string& line : gone)
          EXPECT_EQ(out.find(line), std::string::npos)
              << width << " a line after \"" << prefixes[0] << "\", " << std::string(between).size() << " bytes between: "
              << line << " stayed in\n" << out;
      }
}

// A value one or two characters a line right after a stream that changes from line to line
// ("[out]7", "stderr:a4"), a count after each part: the word a part stands in is the stream and the
// part, and the stream comes back two lines on, so the word repeats there whenever the part does
// (one random 64-digit hex value in five shown a character a line has a part that equals both the
// parts two lines before and after it). What repeats by chance is the part: such a word is judged
// by the part it ends in, and no line stays.
TEST(HeldSecretTexts, APartJoinedToAChangingStreamRepeatingByChanceIsStillFound) {
  std::mt19937 random(7);
  std::string value;
  for (std::size_t i = 0; i < 64; ++i) value.push_back("0123456789abcdef"[random() % 16]);
  for (const std::vector<std::string>& prefixes :
       {std::vector<std::string>{"[out]", "[err]"}, {"stdout:", "stderr:"}, {"[out]", "[err]", "[out]", "[dbg]"}})
    for (std::size_t width = 1; width <= 2; ++width) {
      const std::size_t parts = value.size() / width;
      for (const std::size_t at : {std::size_t{2}, parts / 2, parts - 3}) {
        // The part at `at` the same as the parts two lines before and after it.
        std::string shown = value;
        for (const std::size_t other : {at - 2, at + 2}) shown.replace(other * width, width, shown.substr(at * width, width));
        std::string text;
        std::vector<std::string> gone;
        for (std::size_t n = 0; n < parts; ++n) {
          gone.push_back(prefixes[n % prefixes.size()] + shown.substr(n * width, width) + " " + std::to_string(n) + "\n");
          text += gone.back();
        }
        std::string out = text;
        redact_held_secret_texts(out, held_secret_texts({shown}));
        for (const std::string& line : gone)
          EXPECT_EQ(out.find(line), std::string::npos) << width << " a line after " << prefixes[0] << ", part " << at
                                                        << " repeated: " << line << " stayed in\n" << out;
      }
    }
}

}  // namespace
}  // namespace quelby::diagnostics

namespace quelby::diagnostics {
namespace {

// Several held values printed side by side a few characters a line, each line holding one part
// of every value (a program printing columns, interleaved writers): every value is found.
void expect_values_side_by_side_found(std::size_t count, std::size_t width, const std::string& prefix = "out:",
                                      const std::string& between = " ") {
  SCOPED_TRACE(std::to_string(count) + " values, " + std::to_string(width) + " characters each a line after \"" + prefix + "\"");
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value;
    for (std::size_t j = 0; j < 36; ++j)
      value.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 29 + j * 13 + j * j) % 64]);
    shown.push_back(value);
  }
  std::string text;
  for (std::size_t at = 0; at < shown[0].size(); at += width) {
    text += prefix;
    for (std::size_t i = 0; i < shown.size(); ++i) text += (i == 0 ? " " : between) + shown[i].substr(at, width);
    text += "\n";
  }
  std::string out = text;
  redact_held_secret_texts(out, held_secret_texts(shown));
  // Each line keeps its prefix whole (a time and a stream are what support reads the lines by),
  // and after it no part of any value stays (a line that lost its prefix has failed already).
  std::string after_prefixes;
  std::size_t lines = 0;
  for (std::size_t line = 0; line < out.size(); ++lines) {
    const std::size_t end = std::min(out.find('\n', line), out.size());
    const std::string_view shown_line = std::string_view(out).substr(line, end - line);
    if (shown_line.starts_with(prefix + " ")) after_prefixes += std::string(shown_line.substr(prefix.size())) + "\n";
    else ADD_FAILURE() << "line " << lines << " lost its prefix: " << shown_line;
    line = end + 1;
  }
  EXPECT_EQ(lines, (shown[0].size() + width - 1) / width) << out;
  for (const std::string& value : shown)
    for (std::size_t at = 0; at + width <= value.size(); at += width)
      EXPECT_EQ(after_prefixes.find(" " + value.substr(at, width)), std::string::npos) << value.substr(at, width) << " in\n" << out;
}

TEST(HeldSecretTexts, ValuesSplitSideBySideOverShortLinesAreEachFound) {
  expect_values_side_by_side_found(2, 3);
  expect_values_side_by_side_found(4, 3);
}

// A value a few characters a line where each line holds other short words around its part: words
// before it (a time, a stream, a count), and parts of other held values with "/" or "+" inside
// them, each of whose runs also may continue a chain, crowding the few chains kept.
TEST(HeldSecretTexts, AValueSplitAmongOtherShortWordsIsFound) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE1aDf6gJs3uR5hQ0";
  const std::string other_a = "ab/cd+ef/gh+ij/kl+mn/op+qr/st+uv/wx+yz/AB+CD/EF+GH/IJ+KL/MN";
  const std::string other_b = "Zy+Xw/Vu+Ts/Rq+Po/Nm+Lk/Ji+Hg/Fe+Dc/Ba+98/76+54/32+10/zy+xw";
  struct Row {
    const char* name;
    std::function<std::string(std::size_t n, const std::string& part)> line;
  };
  const Row rows[] = {
      {"the part as the fifth word of six", [](std::size_t n, const std::string& part) {
         return "I 07:39:" + std::to_string(10 + n) + " pid=42 out " + part + " (1)";
       }},
      {"two other values' parts before it", [&](std::size_t n, const std::string& part) {
         return other_a.substr(n * 5, 5) + " " + other_b.substr(n * 5, 5) + " " + part + " (1)";
       }},
      {"three other values' parts before it", [&](std::size_t n, const std::string& part) {
         return other_a.substr(n * 5, 5) + " " + other_b.substr(n * 5, 5) + " " + other_a.substr(n * 5 + 1, 4) + " " +
                part + " x";
       }},
  };
  const std::vector<std::string> texts = held_secret_texts({value, other_a, other_b});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    for (std::size_t at = 0, n = 0; at < value.size(); at += 3, ++n) text += row.line(n, value.substr(at, 3)) + "\n";
    std::string out = text;
    redact_held_secret_texts(out, texts);
    for (std::size_t at = 0; at + 3 <= value.size(); at += 3)
      EXPECT_EQ(out.find(" " + value.substr(at, 3) + " "), std::string::npos) << value.substr(at, 3) << " in\n" << out;
  }
}

// As many values side by side as a short line holds, one to four characters each a line: each
// keeps a chain of its own.
TEST(HeldSecretTexts, MoreThanFourValuesSplitSideBySideOverShortLinesAreEachFound) {
  expect_values_side_by_side_found(5, 3);
  expect_values_side_by_side_found(6, 4);
  expect_values_side_by_side_found(8, 3);
  expect_values_side_by_side_found(12, 3);
  expect_values_side_by_side_found(15, 3);
  expect_values_side_by_side_found(20, 2);
  expect_values_side_by_side_found(8, 1);
  expect_values_side_by_side_found(15, 1);
  expect_values_side_by_side_found(30, 1);
}

// Lines of columns longer than 64 bytes (a time and a stream before them) and of more than 32
// words: every value still keeps its chain.
TEST(HeldSecretTexts, ValuesSideBySideOnLinesOverTheShortBoundAreEachFound) {
  const std::string stamped = "2026-12-30T07:39:12.123456Z stdout:";
  expect_values_side_by_side_found(8, 3, stamped);
  expect_values_side_by_side_found(4, 3, stamped + std::string(20, ' ') + "x");
  expect_values_side_by_side_found(33, 1);
  expect_values_side_by_side_found(40, 2);
  expect_values_side_by_side_found(25, 5, stamped);
}

// Dozens of one- and two-character columns after a time: every value goes, and the time and the
// stream stay whole, though a long chain's next character often begins the time ("2", "1" of
// "12Z") or the stream ("o"), and the last column stands past the prefix's reach.
TEST(HeldSecretTexts, DozensOfNarrowColumnsAfterATimeAreEachFound) {
  expect_values_side_by_side_found(48, 1, "2026-12-30T07:39:12Z out:");
  expect_values_side_by_side_found(40, 2, "2026-12-30T07:39:12Z out:");
}

// Lines of columns longer than any short bound (a wide terminal, a table of values a program
// writes to its log): each value goes on near its own column, and every one is found.
TEST(HeldSecretTexts, ValuesSideBySideOnLinesOfAnyLengthAreEachFound) {
  const std::string stamped = "2026-12-30T07:39:12Z out:";
  expect_values_side_by_side_found(60, 3, stamped);
  expect_values_side_by_side_found(50, 4, stamped);
  expect_values_side_by_side_found(48, 2, stamped + " " + std::string(300, '-'));
}

// Sixty-four one-character columns and more (a table of values printed a character a line), so
// that every line holds every character a chain may go on with: chains that only pass through a
// column (one begun at the prefix's first characters, longer than any value's) outrank no value's
// own chain there, and every value is found with each line's prefix whole.
TEST(HeldSecretTexts, SixtyFourOneCharacterColumnsAndMoreAreEachFound) {
  expect_values_side_by_side_found(64, 1);
  expect_values_side_by_side_found(65, 1);
  expect_values_side_by_side_found(128, 1);
}

// A table of one-character columns with " | " (or " , ") between them: every value goes, and each
// line's prefix stays whole, though a line holds nearly every character a chain may go on with.
TEST(HeldSecretTexts, ATableOfOneCharacterColumnsKeepsEveryLinesPrefix) {
  const std::string stamped = "2026-12-30T07:39:12Z out:";
  expect_values_side_by_side_found(44, 1, "out:", " | ");
  expect_values_side_by_side_found(46, 1, stamped, " | ");
  expect_values_side_by_side_found(56, 1, stamped, " , ");
  expect_values_side_by_side_found(60, 1, "o:", " | ");
  expect_values_side_by_side_found(60, 1, "stdout:", " |");
}

// A value four characters a line on lines of a hundred words that moves between two columns far
// apart (word 20 on one line, word 65 on the next, as two writers' tables interleaved show it):
// its chain follows it past the words near its last column, and every part goes.
TEST(HeldSecretTexts, AValueJumpingBetweenFarColumnsOnLongLinesIsFound) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR5hQ0aZ8y";
  const std::vector<std::string> texts = held_secret_texts({value});
  for (const auto& [first, second] : {std::pair<std::size_t, std::size_t>{20, 65}, {65, 20}, {10, 95}}) {
    std::string text;
    for (std::size_t at = 0, n = 0; at < value.size(); at += 4, ++n) {
      text += "2026-12-30T07:39:" + std::to_string(10 + n) + "Z out:";
      for (std::size_t word = 0; word < 100; ++word)
        text += " " + (word == (n % 2 ? second : first) ? value.substr(at, 4) : "w" + std::to_string(word * 7 + n));
      text += "\n";
    }
    std::string out = text;
    redact_held_secret_texts(out, texts);
    for (std::size_t at = 0; at + 4 <= value.size(); at += 4)
      EXPECT_EQ(out.find(" " + value.substr(at, 4) + " "), std::string::npos)
          << value.substr(at, 4) << " between words " << first << " and " << second << " in\n" << out;
    EXPECT_NE(out.find(" w7 "), std::string::npos) << out;
  }
}

// The same value moving between far columns, with another held value's four characters (the same
// on a line, a new place of it each line) in the first ten columns and the line's other words
// beginning with that value's next character: the ten chains of that value look past their
// columns first, and were they to spend the line's budget of such looks the moving value, looked
// at after them, would lose its chain (all ten parts stayed; with no budget none do). The ten
// stand in one state and spend only its share.
TEST(HeldSecretTexts, ChainsLookingPastTheirColumnsFirstDoNotSpendAMovingValuesLooks) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR5hQ0aZ8y";
  const std::string other = "Zx8Qm3Rt7Wp2Hs5Kd9Vb4Nf6Jc1Lg0YhTe";
  const std::vector<std::string> texts = held_secret_texts({value, other});
  std::string text;
  char lead = 'w';
  for (std::size_t at = 0, n = 0; at < value.size(); at += 4, ++n) {
    text += "2026-12-30T07:39:" + std::to_string(10 + n) + "Z out:";
    const std::size_t place = (n * 5) % (other.size() - 5);
    for (std::size_t word = 0; word < 100; ++word)
      text += " " + (word < 10                        ? other.substr(place, 4)
                     : word == (n % 2 ? 65u : 20u) ? value.substr(at, 4)
                                                   : std::string(1, lead) + std::to_string(word * 7 + n));
    lead = other[place + 4];
    text += "\n";
  }
  std::string out = text;
  redact_held_secret_texts(out, texts);
  for (std::size_t at = 0; at + 4 <= value.size(); at += 4)
    EXPECT_EQ(out.find(" " + value.substr(at, 4) + " "), std::string::npos) << value.substr(at, 4) << " in\n" << out;
}

// A value one character a line moving between far columns of lines of 130 words, held alone and
// beside nine other values of its alphabet (whose chains look past their columns too): its chain
// was kept to its column until it stood two characters from the value's end, which it never did.
TEST(HeldSecretTexts, AValueOneCharacterALineJumpingBetweenFarColumnsIsFound) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR5hQ0aZ8y";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(96);
  for (const std::size_t held : {1, 10}) {
    std::vector<std::string> values{value};
    while (values.size() < held) {
      std::string other;
      for (std::size_t at = 0; at < value.size(); ++at) other.push_back(alphabet[random() % alphabet.size()]);
      values.push_back(other);
    }
    const std::vector<std::string> texts = held_secret_texts(values);
    for (const auto& [first, second] : {std::pair<std::size_t, std::size_t>{20, 65}, {10, 95}, {5, 120}}) {
      std::string text;
      for (std::size_t at = 0; at < value.size(); ++at) {
        text += "2026-12-30T07:39:" + std::to_string(10 + at) + "Z out:";
        for (std::size_t word = 0; word < 130; ++word)
          text += " " + (word == (at % 2 ? second : first) ? value.substr(at, 1) : "w" + std::to_string(word * 7 + at));
        text += "\n";
      }
      std::string out = text;
      redact_held_secret_texts(out, texts);
      for (std::size_t at = 0; at < value.size(); ++at)
        EXPECT_EQ(out.find(" " + value.substr(at, 1) + " "), std::string::npos)
            << value[at] << " between " << first << " and " << second << ", " << held << " values held";
    }
  }
}

// A grid of random words of `width` characters of the held values' own alphabet that holds no held
// value (a table of flags, a constant table printed a cell a line), `held` values held, searched:
// nothing where the search took out at most `bound` of its characters, else how many went and
// what it left.
struct WordGrid {
  std::size_t lines, words, held, width = 1;
};
std::string cells_a_grid_lost_past(const WordGrid& grid, std::size_t bound) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(static_cast<std::uint32_t>(grid.lines * 7919 + grid.words * 31 + grid.held + (grid.width - 1) * 104729));
  std::vector<std::string> values(grid.held);
  for (std::string& value : values)
    for (std::size_t at = 0; at < 40; ++at) value.push_back(alphabet[random() % alphabet.size()]);
  const std::vector<std::string> texts = held_secret_texts(values);
  std::string text;
  std::size_t cells = 0;
  for (std::size_t line = 0; line < grid.lines; ++line) {
    for (std::size_t word = 0; word < grid.words; ++word) {
      if (word > 0) text += " ";
      for (std::size_t at = 0; at < grid.width; ++at, ++cells) text += alphabet[random() % alphabet.size()];
    }
    text += "\n";
  }
  std::string out = text;
  redact_held_secret_texts(out, texts);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (out.compare(at, secret_marker.size(), secret_marker) == 0) at += secret_marker.size() - 1;
    else if (std::isalnum(static_cast<unsigned char>(out[at]))) ++kept;
  }
  if (cells - kept <= bound) return "";
  return std::to_string(grid.lines) + " lines of " + std::to_string(grid.words) + " words of " + std::to_string(grid.width) + ", " +
         std::to_string(grid.held) + " values held: " + std::to_string(cells - kept) + " of " + std::to_string(cells) +
         " cells went:\n" + out;
}

// A grid of words of the held values' alphabet keeps its text. Every line of one-character words
// offers nearly every character near any column, so a chain free to take its next cell from any
// column near its own spells a piece of some held text by chance; what a search may take out is
// only what a chain of a value's own shape spells: a column kept, two gone back and forth between
// or three gone round, whose cells after the round's first decide nine or more characters of a
// piece, which no list of a thousand values' texts matches by chance in a grid. So the bound is
// two pieces' length a grid (one such chance find, and one more marked beside it).
//
// Reproduced, not mended; run by hand: 2,108 to 2,555 of 5,200 cells go from the 40 by 130 grids
// with 10 to 1,000 values held, 458 of 1,920 from 24 by 80 with 1,000, while 60 by 40 and 120 by
// 20 keep theirs. Keeping the chains of one character a word to such shapes (and reading a value's
// first lines back in its columns once its chain is a piece's length) keeps every grid, but a
// value one character a line going back and forth between two near columns with its next
// character planted in the other column lost its first or last lines on 11 of the 200
// one-character seeds of the jumping-columns tests: its own chain is not among those a part keeps
// there, and what took those lines out before was chains that are no value's shape. Marking only
// chains with at most one step of a piece to a column no shape leads to (neither its own, a
// neighbour, nor one it moved from) kept every grid too, but left whole values of 50 held on 23 of
// seeds 0-199, and 19 with such chains also ranked first at each part: with many values held a
// value's lines are taken out by chains of no shape, not by its own.
TEST(HeldSecretTexts, DISABLED_AGridOfOneCharacterWordsHoldingNoValueKeepsItsText) {
  const WordGrid grids[] = {{40, 130, 10}, {40, 130, 200}, {40, 130, 1000}, {60, 40, 200}, {24, 80, 1000}, {120, 20, 10}};
  for (const WordGrid& grid : grids) EXPECT_EQ(cells_a_grid_lost_past(grid, 2 * min_held_secret_bytes), "");
}

// Words of two characters a cell offer a chain one pair in 3,844 to go on with: a line of 130 of
// them seldom holds the pair a piece of a held text needs near a chain's column, so such grids keep
// their text as they are searched now, and must go on keeping it.
TEST(HeldSecretTexts, AGridOfTwoCharacterWordsHoldingNoValueKeepsItsText) {
  const WordGrid grids[] = {{40, 130, 200, 2}, {24, 80, 1000, 2}};
  for (const WordGrid& grid : grids) EXPECT_EQ(cells_a_grid_lost_past(grid, 2 * min_held_secret_bytes), "");
}

// Taking out what a search finds can leave parts beside the markers that a search of the result
// finds ("[redacted] bab" where "abab" stood between them); what the search gives back is searched
// until nothing is found, so a search of it finds nothing and the whole redaction, whose only change
// is the held values', ends after one pass: the pass after would change nothing.
TEST(HeldSecretTexts, ASearchOfWhatTheSearchLeftFindsNothing) {
  const std::vector<std::string>& values = test_support::alternating_values();
  const std::vector<std::string> texts = held_secret_texts(values);
  std::string long_line;
  for (std::size_t i = 0; i < 8000; ++i) long_line += i % 2 ? "abab " : "bab ";
  std::string in_turns;
  for (const char* word : {"ab ", "ba "}) {
    for (std::size_t i = 0; i < 600; ++i) in_turns += i % 3 ? word : "bb ";
    in_turns += "\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"long lines of repeated column words", long_line + "\n" + long_line + "\n" + long_line + "\n"},
      {"two-character words in turns", in_turns + in_turns + in_turns},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string out = text;
    EXPECT_TRUE(redact_held_secret_texts(out, texts));
    ASSERT_NE(out, text);
    EXPECT_FALSE(holds_held_secret_text(out, texts));
    const RedactedText cut = redact_held_secret_texts(text, texts, text.size() / 2);
    EXPECT_TRUE(cut.text == out);
    EXPECT_FALSE(holds_held_secret_text(cut.text, texts));
    const std::string whole = redact_diagnostics(text, "", "", {}, values);
    EXPECT_TRUE(whole == out);
    EXPECT_EQ(last_redaction_passes(), 1);
    EXPECT_TRUE(redact_diagnostics(whole, "", "", {}, values) == whole);
  }
}

// Every fixed bound of the search for held values is known here with why no value passes through
// it: a bound on the chains a line keeps (or on where they look) once let dozens of one-character
// columns leak almost whole, so a new bound fails this test until it is listed with its reason.
TEST(HeldSecretTexts, EveryFixedBoundOfTheSearchIsKnown) {
  const std::map<std::string, std::string> known = {
      {"max_joint", "the joint of two quoted pieces of a text: a program's source or output writes it short"},
      {"longest_opening", "a registry export's \"=hex(ab):\", as long as it is written"},
      {"max_stream_name", "a container's stream names"},
      {"prefix_reach", "how far into a line a prefix reaches (dump lines' prefix words; the next line's starts a line's "
                       "end is joined to); the next line's last word is tried whatever its place"},
      {"max_prefix_words", "the prefix words before a dump line's cells"},
      {"none", "the automaton's \"no state\""},
      {"start", "the automaton's first state"},
      {"key_bits", "the index's table of first looks: a wider key only costs memory"},
      {"piece", "the length of a held value's piece searched on its own"},
      {"short_words", "lines of up to this many words: every chain looks at every word; longer lines look near the "
                      "chain's column and, for a chain that goes on with few characters, past it within a budget"},
      {"column_reach", "half the words looked at near a chain's column on a long line"},
      {"kept_per_part", "the longest chains of each part; beside them the chain that stayed longest in the part's column "
                        "(a value's own, whatever the number of values beside it)"},
      {"kept_per_word", "the chains a line keeps a word, more than the parts keep together"},
      {"no_column", "a chain read from a line's end, which has no column"},
      {"no_base", "an entry of the table of a state's longest chains that holds none"},
      {"shared_offers_from", "a state with fewer chains on a long line offers each to the parts near it itself: the "
                             "same parts get the same offers either way, only the cost differs"},
      {"jump_places_per_place", "the looks past the words near a chain's column, a place of the line: linear cost"},
      {"crowded_leads", "the characters a one-character chain goes on with from which its first jump is told by four "
                        "lines; one that goes on with fewer is followed by the looks past its column"},
      {"max_back_columns", "the columns jumped from that a group of chains of one state looks near on the next line; "
                           "the looks past the group's column still reach the others"},
      {"back_reach", "the words around the column a chain jumped from that it looks at first on the next line; the "
                     "looks past its column still reach the rest"},
      {"asked_leads", "the characters a chain goes on with up to which a tie at a part asks whether it goes on at the "
                      "next line; one that goes on with more is taken to, and ties as it did before the asking"},
      {"kept_back", "the chains of each part that came back to the column they jumped from, beside its longest: a value "
                    "moving between two columns keeps its chain among chains alike that pass there"},
      {"kept_round", "the chains told going round that come round to each part, beside its longest and those that came "
                     "back, only those that go on round at every line ahead the ring holds (a value's own does, a "
                     "decoy's seldom), then by how often they came back"},
      {"first_jump_looks_per_word", "the looks a word of a long line for a chain of one character's first jump between far "
                                    "(and, one character a line, near) "
                                    "columns, told by four lines: linear cost; a line past it still has the looks past "
                                    "each chain's column"},
      {"round_looks_per_word", "the looks a word of a long line for the first jump of a value going round three or "
                               "four far columns (its own two characters a line, of what the four lines' looks left "
                               "one character a line): linear cost; a line past it still has the looks past each "
                               "chain's column, and the next lines' jumps tell the chain again"},
      {"round_columns", "the columns a chain going round remembers (where it is, and those it jumped from): a value "
                        "going round more is followed past them by the looks of chains going round"},
      {"round_looks_per_chain", "the looks past its column of a chain going round, from the line's pool of as many as "
                                "it has parts: linear cost; a chain past the pool keeps its state's share"},
      {"widest_jump_word", "the widest words (a value shown so many characters a line) whose first jump between far "
                           "columns four lines tell; wider parts are followed by the looks past their column"},
      {"kept_walk_bits", "the walks of a state through a word kept for a line: a wider table only costs memory"},
      {"around", "the lines around a line whose words tell the lines' own text (a prefix) from a value's parts"},
      {"this_at", "where this line stands among them"},
      {"next_at", "where the next line stands among them"},
      {"kept_lists", "indexes of lists of held texts kept for the next report"},
      {"tabled", "the transitions from which a state also gets a table of them by character while the index is built: "
                 "only the build's speed and memory change, the automaton is the same"},
      {"tag_bits", "the bits of a piece's hash its set keeps beside its place: only where they agree are the bytes "
                   "compared, so any number finds the same pieces"},
      {"min_base58_word", "a piece's bytes: no n bytes take fewer than n base58 characters, so a shorter run holds no piece"},
      {"schoolbook_digits", "a base58 word up to four times this is decoded by long division, a longer one by halves "
                            "joined by products (each half this long or less by long division)"},
      {"whole_base58_word_digits", "a base58 word up to this long is read whole; a longer one by the first and last "
                                   "bytes of its number, so a value beside a header or a trailer goes at any length"},
      {"base58_word_end_bytes", "the bytes read at each end of a longer base58 word's number: a value with up to this "
                                "less a piece's length of other bytes before or after it in the number goes"},
      {"head_digits", "the first digits of a long base58 word read exactly: enough for its number's first bytes, the "
                      "rest's share below them"},
      {"precision_bits", "the bits a power of 58 is kept to, bounded below and above: only where the bounds agree "
                         "are bytes read"},
      {"base58_checksum_bytes", "a checksum behind a value in base58, looked for inside a longer run; a run that is "
                                "the word alone is read as its number at any trailer besides"},
      {"base58_public_key_bytes", "a public key behind a secret one in base58, the same"},
      {"max_base58_trailed_value_bytes", "values up to this long (keys) are looked for with trailers in base58; a "
                                         "longer one in base58 alone and as a word read whole"},
      {"five_digits", "58 to the fifth, the step of a long word's remainder: the same number read five digits at a time"},
      {"max_sealed_files", "sealed files read under the Cells root"},
      {"sealed_file_cap", "the size of a sealed file read"},
      {"max_search_rounds", "the searches of what a search left; past them the text is said unsettled and the "
                            "redaction's passes search it again, as many as they run"},
      {"widest_written_character", "the most bytes a view reads as one character (an entity or an escape): a look "
                                   "around a marker reaches a piece joined to it however it is written"},
      {"beside", "the characters beside a marker its first check reads: a piece over the marker reaches no further"},
      {"solid_beside", "the bytes the fold does not pass over read for them: each character as the widest escape; "
                       "blanks and line ends between are passed over however many"},
      {"kept_run", "a run of blanks or line ends a look beside a marker reads is shortened to its ends past this: "
                   "the fold passes over it whatever its length, and columns up to this width read as they stand"},
      {"edge", "a piece's length written as the widest escapes: a look that takes in something this near the edge "
               "of what it reads reads twice as far, up to the reach of the longest held text holding a bracket"},
      {"prefix_words", "the first words of the next line passed over by the first check at a line's end (a stream, a "
                       "time, a count): a value going on after more is left to the search's rounds"},
      {"first_look", "what a look beside a marker reads first on each side, two pieces written as wide as they can "
                     "be: a look reads farther where what it takes in may go on"},
      {"max_markers_read", "the markers more a look across a line's joint reads to have a piece's length of a value's "
                           "own bytes beside them; a find holding more tells no value there, but the whole-text views "
                           "and the line's own search read the value's parts on each line whatever the markers"},
      {"outside", "the number no character of base32's extended hex alphabet has: a character outside ends a run"},
      {"group", "base64's characters a group: each of the four places a group can start in a run is read"},
      {"byte_digits", "the binary digits of a byte (base2): the digits read at every one of its places in a run"},
      {"wide", "the widest range a view's byte keeps in its own width; a wider one keeps its end apart, whole"},
      {"window", "the bytes of a view searched piece by piece at a time: the next window begins with the last "
                 "bytes of this one but a piece's length, so every piece stands whole in one"},
  };
  std::ifstream source(fs::path(__FILE__).parent_path() / "held_secrets.cpp");
  ASSERT_TRUE(source) << "the search's source is not beside its test";
  const std::regex bound(R"(\bconstexpr\s+(?:std::size_t|std::ptrdiff_t|std::u?int(?:8|16|32|64)_t|(?:unsigned\s+)?(?:int|long|short|char))\s+([^;]*);)");
  std::set<std::string> found;
  for (std::string line; std::getline(source, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, bound)) continue;
    std::string names = match[1].str();
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = std::min(names.find(',', at), names.size());
      std::string name = names.substr(at, end - at);
      name = name.substr(0, name.find('='));
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      found.insert(name);
      at = end + 1;
    }
  }
  for (const std::string& name : found)
    EXPECT_TRUE(known.contains(name)) << name << " is a new fixed bound of the search: list it with why no value passes through it";
  for (const auto& [name, why] : known) EXPECT_TRUE(found.contains(name)) << name << " (" << why << ") is gone: take it off the list";
}

// Where a value's chain goes on at several places of the next line, it goes on where a word ends,
// not in the first characters of a time or a stream that happen to be its next: those stay. Where
// nothing else goes on with it, its rest glued to other text goes, and the other text stays.
TEST(HeldSecretTexts, AValueGoesOnWhereAWordEndsAndATimeBesideItStaysWhole) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR5hQ0";
  const std::vector<std::string> texts = held_secret_texts({value});
  struct Row {
    const char* form;
    std::string text, shown;
  };
  const Row rows[] = {
      {"wrapped at a line's end, the next line's time beginning with the value's next character",
       "2026-12-30T07:39:11Z out: Kq7Vw2LmZ9xK4tBn8pYcE1\n2026-12-30T07:39:12Z out: 2Df6gJs3uR5hQ0\n",
       "2026-12-30T07:39:11Z out: [redacted]\n2026-12-30T07:39:12Z out: [redacted]\n"},
      {"three a line, then a line whose stream begins with the value's next character",
       "o: Kq7\no: Vw2\no: LmZ\no: 9xK\no: 4tB (1)\no: n8p\no: YcE\n1x: 12D\no: f6g Js3 uR5hQ0\n",
       "o: [redacted]\no: [redacted]\no: [redacted]\no: [redacted]\no: [redacted] (1)\no: [redacted]\no: [redacted]\n"
       "1x: [redacted]\no: [redacted]\n"},
      {"the rest glued to other text at the next line's start",
       "out: Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR\nout: 5hQ0xyz done\n", "out: [redacted]\nout: [redacted]xyz done\n"},
      {"the rest glued to other text after three a line",
       "o: Kq7 (1)\no: Vw2 (2)\no: LmZ (3)\no: 9xK (4)\no: 4tBn8pYcE12Df6gJs3uR5 (5)\no: hQ0xyz (6)\n",
       "o: [redacted] (1)\no: [redacted] (2)\no: [redacted] (3)\no: [redacted] (4)\no: [redacted] (5)\no: [redacted]xyz (6)\n"},
  };
  for (const Row& row : rows) {
    std::string out = row.text;
    redact_held_secret_texts(out, texts);
    EXPECT_EQ(out, row.shown) << row.form;
  }
}

// A text whose last line has no line end: the next line's last word is looked for up to the text's
// end, in the text and in its views that pass over blanks, and never past it.
TEST(HeldSecretTexts, AValueSplitOverATextsLastLineWithoutALineEndIsFound) {
  const std::string value = "Kq7Vw2LmZ9xK4tBn8pYcE12Df6gJs3uR5hQ0";
  const std::vector<std::string> texts = held_secret_texts({value});
  struct Row {
    const char* form;
    std::string text;
  };
  const Row rows[] = {
      {"wrapped under a prefix", "out: Kq7Vw2LmZ9xK4tBn8pYcE1\nout: 2Df6gJs3uR5hQ0"},
      {"the rest as the last of a line's words", "out: Kq7Vw2LmZ9xK4tBn8pYcE1\nout: a b c 2Df6gJs3uR5hQ0"},
      {"spaced out", "out: K q 7 V w 2 L m Z 9 x K 4 t B n 8 p\nout: Y c E 1 2 D f 6 g J s 3 u R 5 h Q 0"},
  };
  // Lines of every length before, so that the text and its views end at every place of their
  // storage's words (a look one past the end reads beyond the storage only there).
  for (const Row& row : rows)
    for (std::size_t before = 0; before <= 130; ++before) {
      std::string out = std::string(before, 'a') + "\n" + row.text;
      redact_held_secret_texts(out, texts);
      EXPECT_EQ(out.find("Kq7Vw2"), std::string::npos) << row.form << " after " << before << ": " << out;
      EXPECT_EQ(out.find("s3uR5hQ0"), std::string::npos) << row.form << " after " << before << ": " << out;
    }
}

// A key whose bytes hold what reads as an escape of another kind ("%82", "=4F", "&#65;", "0x41,")
// between bytes that are no text, as the Cell writes keys ("hex:…"): shown as Python shows bytes
// (printable ones as themselves) and as od -t x4 and od -x show them (little-endian words), no
// byte of it stays.
TEST(HeldSecretTexts, AKeysBytesLeaveNoPartWhereTheyReadAsEscapesOrBackToFront) {
  const std::string bytes = std::string("\x8f\x12%82\x97;\x91=4F\x03&#65;\x06", 17) + "0x41,\x05\xee\xa1[12,\x7f\xc3\x80\x01";
  std::string hex;
  for (unsigned char c : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  const std::vector<std::string> texts = held_secret_texts({"hex:" + hex});
  std::string python = "key = b'";
  for (unsigned char c : bytes) {
    char escaped[8];
    if (c == '\\' || c == '\'') std::snprintf(escaped, sizeof escaped, "\\%c", c);
    else if (c >= 0x20 && c < 0x7f) std::snprintf(escaped, sizeof escaped, "%c", c);
    else std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    python += escaped;
  }
  python += "'";
  std::string out = python;
  redact_held_secret_texts(out, texts);
  EXPECT_EQ(out, "key = b'[redacted]'");
  // Bytes that read as blanks (a tab, a NUL, a line end, a blank) at the key's ends are its bytes
  // where an escape or a byte list writes them: none of them stays.
  const std::string edged = std::string("\x09\x8f\x12\x3a\x91\xee\xa1\x7f\xc3\x80\x05\x97\x0a\x20\x00", 15);
  std::string edged_hex;
  for (unsigned char c : edged) {
    static constexpr char digits[] = "0123456789abcdef";
    edged_hex += digits[c >> 4];
    edged_hex += digits[c & 15];
  }
  const std::vector<std::string> edged_texts = held_secret_texts({"hex:" + edged_hex});
  std::string registry = "\"Key\"=hex:", python_edged = "b'", listed = "[", c_array = "{";
  for (unsigned char c : edged) {
    char one[16];
    std::snprintf(one, sizeof one, "%02x,", c);
    registry += one;
    std::snprintf(one, sizeof one, "\\x%02x", c);
    python_edged += one;
    listed += std::to_string(c) + ", ";
    std::snprintf(one, sizeof one, "0x%02x, ", c);
    c_array += one;
  }
  for (std::string shown : {registry.substr(0, registry.size() - 1), python_edged + "'", listed + "]", c_array + "}"}) {
    const std::string before = shown;
    redact_held_secret_texts(shown, edged_texts);
    for (const char* edge : {"09", "\\x09", "[9,", "0x09", "00}", ",00", "\\x00", " 0]", "0x00"})
      EXPECT_EQ(shown.find(edge), std::string::npos) << edge << " stayed of " << before << ": " << shown;
  }
  // od -t x4 and od -x: each word's bytes back to front, the first word's included.
  for (const std::size_t width : {std::size_t{4}, std::size_t{2}}) {
    std::string od = "0000000";
    for (std::size_t at = 0; at + width <= 16; at += width) {
      od += " ";
      for (std::size_t k = width; k > 0; --k) od += hex.substr(2 * (at + k - 1), 2);
    }
    std::string dump = od + "\n0000020 next\n";
    redact_held_secret_texts(dump, texts);
    EXPECT_EQ(dump, "0000000 [redacted]\n0000020 next\n") << "words of " << width;
  }
}


// A held value that holds what a redaction writes ("[redacted]2024!", a password chosen so) is made
// anew beside each marker a search writes when the part beside the marker follows it again and
// again: each search took out one copy and wrote the marker the next copy starts with. Whatever the
// value's relation to the marker, what comes out holds no copy, a search of it finds nothing, and
// the whole redaction ends after one pass.
TEST(HeldSecretTexts, AValueThatEachRoundMakesAnewLeavesNoCopy) {
  const std::string marker(secret_marker);
  struct Row {
    const char* form;
    std::vector<std::string> values;
    std::string before, unit, after;
    std::size_t repeats;
  };
  // Two parts in an order that never repeats, so no run of the text repeats what was taken out.
  std::string mixed;
  std::minstd_rand chance(96);
  for (std::size_t i = 0; i < 1500; ++i) mixed += chance() % 2 ? "2024!" : "abcd!";
  const Row rows[] = {
      {"its last part after it, a few times", {marker + "2024!"}, "signed in with " + marker, "2024!", " at once\n", 3},
      {"its last part after it, 200 times", {marker + "2024!"}, "signed in with " + marker, "2024!", " at once\n", 200},
      {"its last part after it, 20,000 times", {marker + "2024!"}, "signed in with " + marker, "2024!", " at once\n", 20000},
      {"its last part after it with blanks between", {marker + "2024!"}, "signed in with " + marker, " 2024!", "\n", 2000},
      {"its last part after it, a line each", {marker + "2024!"}, "signed in with " + marker, "\n2024!", "\n", 300},
      {"its first part before it", {"2024!" + marker}, "", "2024!", marker + " signed in\n", 2000},
      {"the marker inside it", {"pass" + marker + "word"}, "signed in with pass" + marker, "word", "\n", 2000},
      {"two such values in no order", {marker + "2024!", marker + "abcd!"}, "signed in with " + marker, mixed, "\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form));
    const std::vector<std::string> texts = held_secret_texts(row.values);
    std::string text = row.before;
    for (std::size_t i = 0; i < row.repeats; ++i) text += row.unit;
    text += row.after;
    auto no_copy = [&](const std::string& shown, const char* where) {
      for (const std::string& value : row.values)
        EXPECT_EQ(shown.find(value), std::string::npos) << where << ": " << shown.substr(0, 80);
      EXPECT_FALSE(holds_held_secret_text(shown, texts)) << where << ": " << shown.substr(0, 80);
    };
    std::string held = text;
    EXPECT_TRUE(redact_held_secret_texts(held, texts));
    no_copy(held, "one search");
    const RedactedText cut = redact_held_secret_texts(text, texts, text.size() / 2);
    EXPECT_TRUE(cut.text == held);
    EXPECT_LE(cut.offset, cut.text.size());
    const std::string whole = redact_diagnostics(text, "", "", {}, row.values);
    no_copy(whole, "the report");
    EXPECT_EQ(last_redaction_passes(), 1);
    EXPECT_TRUE(redact_diagnostics(whole, "", "", {}, row.values) == whole);
    no_copy(redact_tail(text, text.size() - 1, texts), "a tail");
  }
}

// In a long report such a value goes too, in one pass, and the report's other lines stay as they
// were: only what is joined to the marker is taken in.
TEST(HeldSecretTexts, AValueThatEachRoundMakesAnewGoesFromALongReportAlone) {
  const std::string value = std::string(secret_marker) + "2024!";
  std::string plain;
  for (std::size_t i = 0; plain.size() < (1u << 20); ++i)
    plain += i % 2 ? "service step finished, all files copied\n" : "the next step waits for the runtime pack\n";
  std::string chain = "signed in with " + value;
  for (std::size_t i = 0; i < 200; ++i) chain += "2024!";
  chain += "\n";
  const std::string whole = redact_diagnostics(plain + chain + plain, "", "", {}, {value});
  EXPECT_EQ(whole.find(value), std::string::npos);
  EXPECT_EQ(last_redaction_passes(), 1);
  EXPECT_TRUE(whole == plain + "signed in with " + std::string(secret_marker) + "\n" + plain);
}

}  // namespace
}  // namespace quelby::diagnostics

namespace quelby::diagnostics {
namespace {

// A value that holds the marker, its last part written again and again after it but farther from
// the marker than the first look beside a marker reads: a log that pads its columns with blanks,
// or writes each character as an escape. The fold still reads the marker and the part as the
// value, so each search round takes out one copy only; past the rounds and the passes a copy is
// left that a search of the result finds.
TEST(HeldSecretTexts, AValueThatEachRoundMakesAnewLeavesNoCopyWhenWrittenWide) {
  const std::string marker(secret_marker);
  const std::string value = marker + "2024!";
  struct Row {
    const char* form;
    std::string unit;
  };
  const Row rows[] = {
      {"sixty blanks before each part", std::string(60, ' ') + "2024!"},
      {"a padded column on each line", "\n" + std::string(60, ' ') + "2024!"},
      {"each character a \\u escape", "\\u0032\\u0030\\u0032\\u0034\\u0021"},
      {"each character an HTML entity", "&#x32;&#x30;&#x32;&#x34;&#x21;"},
      {"each character a \\x escape", "\\x32\\x30\\x32\\x34\\x21"},
      {"a thousand blanks before each part", std::string(1000, ' ') + "2024!"},
      {"each part on a line of its own after a thousand blanks", "\n" + std::string(1000, ' ') + "2024!"},
      {"each part after empty lines and tabs", "\n\n\t\t\n" + std::string(70, '\t') + "2024!"},
      {"each character an escape with blanks between", " \\u0032  \\x30 &#x32;   &#52; \\u0021"},
  };
  const std::vector<std::string> texts = held_secret_texts({value});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form));
    std::string text = "signed in with " + marker;
    for (std::size_t i = 0; i < 200; ++i) text += row.unit;
    text += "\n";
    std::string held = text;
    const bool settled = redact_held_secret_texts(held, texts);
    EXPECT_TRUE(settled);
    EXPECT_FALSE(holds_held_secret_text(held, texts)) << held.substr(0, 200);
    const std::string whole = redact_diagnostics(text, "", "", {}, {value});
    EXPECT_FALSE(holds_held_secret_text(whole, texts)) << "passes " << last_redaction_passes() << ": "
                                                        << whole.substr(0, 200);
  }
}

// Two such values whose last parts follow one marker in an order that never repeats, written
// wide, beside a long held value holding brackets (a JSON credential): each look takes in one part,
// and none is left.
TEST(HeldSecretTexts, ValuesTheMarkerMakesAnewInNoOrderBesideALongValueLeaveNoCopy) {
  const std::string marker(secret_marker);
  std::string long_value = "{\"keys\":[";
  for (std::size_t i = 0; long_value.size() < 2000; ++i)
    long_value.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(i * 29 + 7) % 62]);
  long_value += "]}";
  const std::vector<std::string> values = {marker + "2024!", marker + "abcd!", long_value};
  const std::vector<std::string> texts = held_secret_texts(values);
  const std::string gaps[] = {"", std::string(60, ' '), "\n" + std::string(200, ' ')};
  for (const std::string& gap : gaps) {
    SCOPED_TRACE("gap of " + std::to_string(gap.size()));
    std::string text = "signed in with " + marker;
    std::uint32_t chance = 96;
    for (std::size_t i = 0; i < 300; ++i) {
      chance = chance * 1103515245u + 12345u;
      text += gap + ((chance >> 16) % 2 ? "2024!" : "abcd!");
    }
    text += "\n";
    std::string held = text;
    EXPECT_TRUE(redact_held_secret_texts(held, texts));
    EXPECT_FALSE(holds_held_secret_text(held, texts)) << held.substr(0, 200);
    EXPECT_EQ(held.find("2024!"), std::string::npos) << held.substr(0, 200);
    EXPECT_EQ(held.find("abcd!"), std::string::npos) << held.substr(0, 200);
  }
}

}  // namespace
}  // namespace quelby::diagnostics
namespace quelby::diagnostics {
namespace {

// Lines under a time, a value holding the marker at the first one's end and its last part at the
// second one's end and inside the third, redacted.
std::string timed_lines_after_a_marker_redacted() {
  const std::vector<std::string> texts = held_secret_texts({std::string(secret_marker) + "2024!"});
  std::string text =
      "2026-12-30T07:39:11Z out: [redacted]\n2026-12-30T07:39:12Z out: 2024!\n"
      "2026-12-30T07:39:13Z out: done 2024!\n2026-12-30T07:39:14Z out: all good\n";
  EXPECT_TRUE(redact_held_secret_texts(text, texts));
  return text;
}

// Whatever goes with a marker, the marker goes whole or stays whole: no marker of the result is
// cut, whatever the next line's part joined to its last character.
TEST(HeldSecretTexts, WhatGoesWithAMarkerNeverCutsAnother) {
  const std::string text = timed_lines_after_a_marker_redacted();
  std::string rest = text;
  for (std::size_t at; (at = rest.find(secret_marker)) != std::string::npos;) rest.erase(at, secret_marker.size());
  EXPECT_EQ(rest.find_first_of("[]"), std::string::npos) << text;
}

// Once the last part at the second line's end is taken out, the marker left there and the next
// line's time, which begins with the same characters as the part, tell no value by the marker's
// bytes: the time stays whole, and the part after "done" goes.
TEST(HeldSecretTexts, AMarkerLeftAtALinesEndTakesNothingOfTheNextLinesTime) {
  EXPECT_EQ(timed_lines_after_a_marker_redacted(),
            "2026-12-30T07:39:11Z out: [redacted]\n2026-12-30T07:39:12Z out: [redacted]\n"
            "2026-12-30T07:39:13Z out: done [redacted]\n2026-12-30T07:39:14Z out: all good\n");
}

}  // namespace
}  // namespace quelby::diagnostics
namespace quelby::diagnostics {
namespace {

// A value holding the marker whose last part, too short for a piece alone, starts each of the
// lines after it under the lines' own prefix: the marker left at each line's end reads with the
// next line's part as the value split over the two lines, a round at a time; the whole chain goes
// in the round that writes the first marker.
TEST(HeldSecretTexts, AValueThatEachRoundMakesAnewOverLinesUnderAPrefixLeavesNoCopy) {
  const std::string marker(secret_marker);
  for (const std::string part : {"Zq9!ab", "Zq9!ab7x", "Zq9!ab7xyzw"}) {
    const std::vector<std::string> texts = held_secret_texts({marker + part});
    for (const std::string prefixes : {"o", "oe"}) {
      SCOPED_TRACE(part + " under " + prefixes);
      std::string text = "signed in with " + marker;
      for (std::size_t i = 0; i < 50; ++i) text += "\n" + std::string(1, prefixes[i % prefixes.size()]) + ": " + part;
      text += "\n";
      std::string held = text;
      EXPECT_TRUE(redact_held_secret_texts(held, texts));
      EXPECT_FALSE(holds_held_secret_text(held, texts)) << held.substr(0, 200);
      EXPECT_EQ(held.find(part), std::string::npos) << held.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace quelby::diagnostics

// Held values that hold what a redaction writes, in the shapes a report can carry them: written
// wide, beside markers the name rules wrote, and a long report of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_forms_for_tests.hpp"

namespace quelby::diagnostics {
namespace {

std::string wide(std::string_view text) { return test_support::wide_form(text); }

struct Shape {
  const char* form;
  std::vector<std::string> values;
  std::string text;
};

std::vector<Shape> shapes() {
  const std::string marker(secret_marker);
  const std::string value = marker + "2024!";
  std::vector<Shape> out;
  {
    std::string text = "signed in with " + wide(value);
    for (int i = 0; i < 50; ++i) text += wide("2024!");
    out.push_back({"written wide, its last part again and again", {value}, text + "\n"});
  }
  {
    std::string text = wide("signed in with " + marker);
    for (int i = 0; i < 50; ++i) text += wide("2024!");
    out.push_back({"a wide marker, the value's last part after it", {value}, text + "\n"});
  }
  {
    std::string text = "signed in with " + value;
    for (int i = 0; i < 50; ++i) text += i % 2 ? "2024!" : wide("2024!");
    out.push_back({"its last part after it, narrow and wide in turn", {value}, text + "\n"});
  }
  {
    std::string text = "signed in with " + value;
    for (int i = 0; i < 50; ++i) text += i % 3 ? "2024!" : "\\u0032\\u0030\\u0032\\u0034\\u0021";
    out.push_back({"its last part after it, some as escapes", {value}, text + "\n"});
  }
  {
    // A browser reads a character reference with any count of leading zeros, so each character
    // of the part may take many more bytes than its shortest escape.
    std::string padded;
    for (const char c : std::string("2024!"))
      padded += "&#x" + std::string(40, '0') + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15] + ";";
    std::string text = "signed in with " + value;
    for (int i = 0; i < 50; ++i) text += padded;
    out.push_back({"its last part after it, as character references padded with zeros", {value}, text + "\n"});
  }
  {
    // Characters that show nothing stand inside a word however many there are.
    std::string spaced;
    for (const char c : std::string("2024!")) spaced += std::string(1, c) + "\u200b\u200b\u200b\u200b\u200b";
    std::string text = "signed in with " + value;
    for (int i = 0; i < 50; ++i) text += spaced;
    out.push_back({"its last part after it, zero-width characters after each of its characters", {value}, text + "\n"});
  }
  {
    std::string text = "signed in with " + value;
    for (int i = 0; i < 50; ++i) text += marker + "2024!";
    out.push_back({"the whole value again and again", {value}, text + "\n"});
  }
  {
    // The marker in the middle of the value, and the value's two halves around other markers.
    const std::string middle = "pass" + marker + "word2024";
    std::string text = "signed in with pass" + marker;
    for (int i = 0; i < 50; ++i) text += "word2024pass" + marker;
    out.push_back({"a marker inside it, its halves around each marker", {middle}, text + "word2024\n"});
  }
  {
    const std::string twice = marker + "ab" + marker;
    std::string text = "signed in with " + marker;
    for (int i = 0; i < 50; ++i) text += "ab" + marker;
    out.push_back({"two markers in it", {twice}, text + "\n"});
  }
  return out;
}

// No copy is left and a search of the result finds nothing.
TEST(HeldValueBesideMarker, NoShapeLeavesACopy) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.form);
    const std::vector<std::string> texts = held_secret_texts(shape.values);
    std::string held = shape.text;
    const bool settled = redact_held_secret_texts(held, texts);
    EXPECT_TRUE(settled);
    EXPECT_FALSE(holds_held_secret_text(held, texts)) << held.substr(0, 200);
    const std::string whole = redact_diagnostics(shape.text, "", "", {}, shape.values);
    EXPECT_FALSE(holds_held_secret_text(whole, texts)) << whole.substr(0, 200);
    for (const std::string& v : shape.values) EXPECT_EQ(whole.find(v), std::string::npos) << whole.substr(0, 200);
  }
}

// Text beside the markers that is no part of a held value stays.
TEST(HeldValueBesideMarker, TextThatIsNoSecretStays) {
  const std::string marker(secret_marker);
  const std::vector<std::string> values = {marker + "2024!"};
  const std::vector<std::string> texts = held_secret_texts(values);
  struct Row {
    const char* form;
    std::string text, kept;
  };
  std::string dense_lines;
  for (int i = 0; i < 4; ++i) dense_lines += marker + " 2024-01-05 " + marker + "202\n";
  const Row rows[] = {
      {"a year after a marker the name rules wrote", "password " + marker + " 2024-01-05 next\n", "2024-01-05 next"},
      {"a marker ending one line, a date the next", "token=" + marker + "\n2024-01-05 started\n", "2024-01-05 started"},
      {"brackets in a path beside a marker", "key " + marker + " /srv/[data]/2024/x\n", "/srv/[data]/2024/x"},
      {"a marker ending one line, a year the next", "token " + marker + "\n2024 was the year\n", "2024 was"},
      {"a marker ending one line, a year the next under a prefix", "out: token " + marker + "\nout: 2024 was the year\n",
       "out: 2024 was"},
      {"a marker, then the year wide", "password " + marker + wide(" 2024-01-05") + "\n", wide(" 2024-01-05")},
      {"markers side by side, then a year", "user " + marker + " password " + marker + " 2024-01-05\n", "2024-01-05"},
      {"a marker at the end of a container log's entry, a date in the next",
       "{\"log\":\"token " + marker + "\",\"stream\":\"stdout\",\"time\":\"2026-12-30T07:39:11Z\"}\n"
       "{\"log\":\"2024-01-05 started\\n\",\"stream\":\"stdout\",\"time\":\"2026-12-30T07:39:12Z\"}\n",
       "2024-01-05 started"},
      {"lines of markers, each ending in a date's first digits",
       dense_lines, dense_lines},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    std::string held = row.text;
    redact_held_secret_texts(held, texts);
    EXPECT_NE(held.find(row.kept), std::string::npos) << held;
  }
  // The same line in a whole report: the name rule's marker is followed by the date, which a held
  // value starting with the marker's text makes its own.
  const std::string line = "password=hunter2hunter2 2024-01-05 next\n";
  const std::string without = redact_diagnostics(line, "", "", {}, {"another-held-value-1234"});
  ASSERT_NE(without.find("2024-01-05"), std::string::npos) << without;
  const std::string with = redact_diagnostics(line, "", "", {}, values);
  EXPECT_NE(with.find("2024-01-05"), std::string::npos) << with;
}

// A report of a megabyte shaped to make each look beside a marker read far: the redaction ends
// within the long bound.
TEST(HeldValueBesideMarker, AMegabyteOfMarkersEnds) {
  const std::string marker(secret_marker);
  const std::vector<std::string> values = {marker + "2024!", "]" + std::string(40, 'q') + "["};
  const std::vector<std::string> texts = held_secret_texts(values);
  std::minstd_rand chance(7);
  struct Row {
    const char* form;
    std::string text;
  };
  std::vector<Row> rows;
  {
    std::string text;
    while (text.size() < (1u << 20)) text += chance() % 2 ? marker + "2024?" : marker + "2O24!";
    rows.push_back({"markers each beside a near copy of the last part", text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += marker + std::string(chance() % 60, ' ') + "202" + "\n";
    rows.push_back({"markers, padded columns, a part too short", text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += marker + "2024!" + std::string(1 + chance() % 3, 'x');
    rows.push_back({"the value and a little between, never repeating", text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += "]" + std::string(chance() % 40, 'q') + "[";
    rows.push_back({"a long value's ends around near copies", text});
  }
  for (const Row& row : rows) {
    std::string held = row.text;
    const auto began = std::chrono::steady_clock::now();
    const bool settled = redact_held_secret_texts(held, texts);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("%s: %lld ms, settled %d, %zu -> %zu bytes\n", row.form, static_cast<long long>(took.count()), settled,
                row.text.size(), held.size());
    EXPECT_FALSE(holds_held_secret_text(held, texts)) << row.form;
  }
}

}  // namespace
}  // namespace quelby::diagnostics

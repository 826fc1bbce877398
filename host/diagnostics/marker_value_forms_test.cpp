// Held values that hold what a redaction writes, in forms of a report the search around markers
// reads otherwise than the value is held (escapes, entities, a no-break space, lines under a long
// prefix, text wide): no copy of the value is left, and the report is told as holding it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_forms_for_tests.hpp"

namespace quelby::diagnostics {
namespace {

using test_support::json_escaped_form;
using test_support::wide_form;

struct MarkerForm {
  const char* form;
  std::string value;
  std::string text;
  std::string copy;  // what must not stay in the redacted text (the value as the text carries it)
};

const std::string form_marker(secret_marker);

std::vector<MarkerForm> forms() {
  std::vector<MarkerForm> out;
  {
    // Control: each side shorter than a searched piece, the value written as it is.
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    out.push_back({"as written (control)", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "ab\"cdefghij" + form_marker + "klmnopqrstu";
    out.push_back({"a quote in it, in a JSON report", value, "{\"error\":\"signed in with " + json_escaped_form(value) + "\"}\n",
                   json_escaped_form(value)});
  }
  {
    const std::string value = "ab\\cdefghij" + form_marker + "klmnopqrstu";
    out.push_back({"a backslash in it, in a JSON report", value,
                   "{\"error\":\"signed in with " + json_escaped_form(value) + "\"}\n", json_escaped_form(value)});
  }
  {
    const std::string value = "abc\\ndefghi" + form_marker + "jklmnopqrst";
    out.push_back({"a backslash and n in it, written as it is", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "p%41ssw0rdx" + form_marker + "yz0123456789";
    out.push_back({"a percent and two hex digits in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "key=3Dabcde" + form_marker + "fghijklmnop";
    out.push_back({"an equals sign and two hex digits in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "ab&amp;cdef" + form_marker + "ghijklmnopq";
    out.push_back({"an entity in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "ab\xc2\xa0" "cdefgh" + form_marker + "ijklmnopqrs";
    out.push_back({"a no-break space in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "ab\\x41cdefg" + form_marker + "hijklmnopqr";
    out.push_back({"a byte escape in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    std::string controls;
    for (int c = 1; c < 32; ++c) controls.push_back(static_cast<char>(c));
    const std::string value = "ab" + controls + "cd" + form_marker + "efghijklmno";
    out.push_back({"every control byte in it", value, "signed in with " + value + " at once\n", value});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    out.push_back({"the report holding the mask byte beside it", value,
                   "\x01\x01 signed in with \x01" + value + "\x01\x01" + form_marker + "\x01\n", value});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    out.push_back({"written wide (control)", value, "signed in with " + wide_form(value) + " at once\n", wide_form(value)});
  }
  {
    // Split after the form_marker over lines with a prefix of four words.
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string text = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk" + form_marker + "lmnop\n" +
                             "2026-12-31 07:39:11 host quelby: qrstuv at once\n";
    out.push_back({"split over lines under a four-word prefix", value, text, "qrstuv at"});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string text = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk" + form_marker + "lmnop\n" +
                             "2026-12-31 07:39:11 host: qrstuv at once\n";
    out.push_back({"split over lines under a three-word prefix (control)", value, text, "qrstuv at"});
  }
  {
    // Split right after the marker or right before it: the line holding the marker holds fewer of
    // the value's own bytes than a piece, and goes with the rest all the same.
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string after = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk" + form_marker + "\n" +
                              "2026-12-31 07:39:11 host quelby: lmnopqrstuv at once\n";
    out.push_back({"split right after its marker, the first half", value, after, "abcdefghijk"});
    out.push_back({"split right after its marker, the second half", value, after, "lmnopqrstuv"});
    const std::string before = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk\n"
                               "2026-12-31 07:39:11 host quelby: " + form_marker + "lmnopqrstuv at once\n";
    out.push_back({"split right before its marker, the first half", value, before, "abcdefghijk"});
    out.push_back({"split right before its marker, the second half", value, before, "lmnopqrstuv"});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string alone = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk\n"
                              "2026-12-31 07:39:11 host quelby: " + form_marker + "\n"
                              "2026-12-31 07:39:11 host quelby: lmnopqrstuv at once\n";
    out.push_back({"its marker on a line of its own, the first half", value, alone, "abcdefghijk"});
    out.push_back({"its marker on a line of its own, the second half", value, alone, "lmnopqrstuv"});
    const std::string wide = "2026-12-31 07:39:11 host quelby: signed in with " + wide_form("abcdefghijk" + form_marker) +
                             "\n2026-12-31 07:39:11 host quelby: " + wide_form("lmnopqrstuv") + " at once\n";
    out.push_back({"wide, split right after its marker", value, wide, wide_form("abcdefghijk")});
    const std::string json = "{\"log\":\"signed in with abcdefghijk" + form_marker +
                             "\",\"stream\":\"stdout\",\"time\":\"2026-12-30T07:39:11Z\"}\n{\"log\":\"lmnopqrstuv at once\\n\","
                             "\"stream\":\"stdout\",\"time\":\"2026-12-30T07:39:12Z\"}\n";
    out.push_back({"split right after its marker over a container log's entries", value, json, "abcdefghijk"});
  }
  {
    // Split on the line before its marker, the next line's look across the joint cutting the
    // marker, or split inside a marker so that the joint makes it whole.
    const std::string value = "eyS7AZtz2TcPFS" + form_marker + "FH9J4";
    const std::string text = "HSDWr nGTF knjeyd cJ signed in with eyS7AZtz\nHSDWr nGTF knjeyd cJ 2TcPFS" + form_marker +
                             "FH9J4 at once\nHSDWr nGTF knjeyd cJ done\n";
    out.push_back({"split before its marker, the next line's part holding it", value, text, "FH9J4"});
    const std::string twice = "zkW" + form_marker + form_marker + "fsfhSJ";
    const std::string inside = "!tf Y!vP A5Zc e signed in with zkW[redacted\n!tf Y!vP A5Zc e ][redacted]fsfhSJ at once\n";
    out.push_back({"split inside the first of two markers", twice, inside, "fsfhSJ"});
    const std::string wide_inside = "7 m98 8p signed in with " + wide_form("K5k3d#6t[redacted") + "\n7 m98 8p " +
                                    wide_form("]" + form_marker + "kAq!e") + " at once\n";
    out.push_back({"wide, split inside the first of two markers", "K5k3d#6t" + form_marker + form_marker + "kAq!e",
                   wide_inside, wide_form("kAq!e")});
  }
  {
    // A value holding fewer of its own bytes than a piece besides the marker, split after it.
    const std::string value = form_marker + "Zq9!ab";
    const std::string text = "2026-12-31 07:39:11 host quelby: signed in with " + form_marker + "\n" +
                             "2026-12-31 07:39:11 host quelby: Zq9!ab at once\n";
    out.push_back({"a short value split right after its marker", value, text, "Zq9!ab"});
  }
  {
    // Split inside the form_marker, so the text holds no form_marker at all.
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string text = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijk[reda\n"
                             "2026-12-31 07:39:11 host quelby: cted]lmnopqrstuv at once\n";
    out.push_back({"split inside its marker under a four-word prefix", value, text, "lmnopqrstuv"});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string text = "2026-12-31 07:39:11 host quelby: signed in with " + wide_form("abcdefghijk" + form_marker + "lmnop") +
                             "\n2026-12-31 07:39:11 host quelby: " + wide_form("qrstuv") + " at once\n";
    out.push_back({"wide, split over lines under a four-word prefix", value, text, wide_form("qrstuv")});
  }
  {
    const std::string value = "abcdefghijk" + form_marker + "lmnopqrstuv";
    const std::string end = "\",\"stream\":\"stdout\",\"time\":\"2026-12-30T07:39:11Z\"}\n";
    const std::string text = "{\"log\":\"signed in with abcdefghijk" + form_marker + "lmnop" + end + "{\"log\":\"" +
                             wide_form("qrstuv") + " at once\\n" + end;
    out.push_back({"split over a container log's entries", value, text, "qrstuv"});
  }
  return out;
}

// No form leaves a copy after the redaction of a report, by the held search or the whole one.
TEST(MarkerValueForms, NoFormLeavesACopy) {
  for (const MarkerForm& form : forms()) {
    SCOPED_TRACE(form.form);
    const std::vector<std::string> texts = held_secret_texts({form.value});
    std::string held = form.text;
    redact_held_secret_texts(held, texts);
    const std::string whole = redact_diagnostics(form.text, "", "", {}, {form.value});
    EXPECT_TRUE(holds_held_secret_text(form.text, texts)) << "the report was not told as holding the held value";
    const bool left = held.find(form.copy) != std::string::npos, left_whole = whole.find(form.copy) != std::string::npos;
    EXPECT_FALSE(left) << held;
    EXPECT_FALSE(left_whole) << whole;
  }
}

// The megabytes of markers beside values of many markers, one a row.
struct MegabyteRow {
  const char* form;
  std::vector<std::string> values;
  std::string text;
};

std::vector<MegabyteRow> megabyte_rows() {
  std::string many;
  for (int i = 0; i < 60; ++i) many += form_marker + "a";
  std::string lines_value = "abcdefghijk" + form_marker + "lmnopqrstuv";
  std::vector<MegabyteRow> rows;
  {
    std::string text;
    while (text.size() < (1u << 20)) text += form_marker + "a";
    rows.push_back({"markers each followed by the value's repeating part", {many}, text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += form_marker + "a" + form_marker + "b";
    rows.push_back({"markers with a part that breaks off at once", {many}, text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += "w1 w2 w3 abcdefghijk" + form_marker + "\n";
    rows.push_back({"lines ending in half the value under a prefix", {lines_value}, text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += "abcdefghijk" + form_marker + "\n a b c lmnopqrst\n";
    rows.push_back({"value halves over lines, the last part short", {lines_value}, text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += lines_value + " ";
    rows.push_back({"copies of the value one after another", {lines_value}, text});
  }
  {
    std::string text;
    while (text.size() < (1u << 20)) text += "abcdefghijk" + form_marker + "lmnopqrstuw ";
    rows.push_back({"near copies of the value, the last byte wrong", {lines_value}, text});
  }
  {
    std::string hundreds;
    for (int i = 0; i < 300; ++i) hundreds += form_marker + "ab";
    std::string text;
    while (text.size() < (1u << 20)) text += form_marker + "ab";
    text += "c";
    rows.push_back({"a value of 300 markers, a megabyte of its near copy", {hundreds}, text});
  }
  return rows;
}

// A megabyte of markers beside values of many markers: the search settles and leaves no copy (how
// long it took is printed; no time is asserted). Each row is a test of its own, so that under the
// sanitizers no one test carries the whole table's work.
class MegabyteBesideMarkers : public ::testing::TestWithParam<std::size_t> {};
// Counted here, not by building the rows, which every start of this program would otherwise do.
constexpr std::size_t megabyte_row_count = 7;

TEST_P(MegabyteBesideMarkers, SettlesAndLeavesNoCopy) {
  const std::vector<MegabyteRow> rows = megabyte_rows();
  ASSERT_EQ(rows.size(), megabyte_row_count) << "the instantiation below counts the rows";
  const MegabyteRow& row = rows[GetParam()];
  const std::vector<std::string> texts = held_secret_texts(row.values);
  std::string held = row.text;
  const auto began = std::chrono::steady_clock::now();
  const bool settled = redact_held_secret_texts(held, texts);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("%-55s %lld ms, settled %d, %zu -> %zu bytes\n", row.form, static_cast<long long>(took.count()),
              settled, row.text.size(), held.size());
  EXPECT_TRUE(settled) << row.form;
  EXPECT_FALSE(holds_held_secret_text(held, texts)) << row.form;
}

INSTANTIATE_TEST_SUITE_P(Rows, MegabyteBesideMarkers, ::testing::Range<std::size_t>(0, megabyte_row_count));

}  // namespace
}  // namespace quelby::diagnostics

namespace quelby::diagnostics {
namespace {

// A value with no marker split the same way goes too: a four-word prefix is no limit of the search.
TEST(MarkerValueForms, ValueWithoutMarkerSplitUnderFourWords) {
  const std::string value = "abcdefghijkXYZXYZXYZXlmnopqrstuv";
  const std::string text = "2026-12-31 07:39:11 host quelby: signed in with abcdefghijkXYZXYZXYZXlmnop\n"
                           "2026-12-31 07:39:11 host quelby: qrstuv at once\n";
  std::string held = text;
  redact_held_secret_texts(held, held_secret_texts({value}));
  EXPECT_EQ(held.find("qrstuv"), std::string::npos) << held;
}

// Values that share bytes with a marker the text holds, and a value holding the marker in a dump
// that shows only characters: the value goes from each.
TEST(MarkerValueForms, ValuesMeetingAMarkerInTheText) {
  struct Row {
    const char* form;
    std::string value, text, copy;
  };
  const Row rows[] = {
      {"a value ending in the marker's first part", "abcdefghijk[redac", "signed in with abcdefghijk[redacted] at once\n",
       "abcdefghijk[redac"},
      {"a value starting with the marker's last character", "]abcdefghijk", "signed in with [redacted]abcdefghijk at once\n",
       "]abcdefghijk"},
      {"a value holding the marker, dumped by od -c", "abcdefghijk" + form_marker + "lmnopqrstuv",
       "0000000   s   i   g   n   e   d       i   n       w   i   t   h       a\n0000020   b   c   d   e   f   g   h   i   j   k   [   r   e   d   a   c\n0000040   t   e   d   ]   l   m   n   o   p   q   r   s   t   u   v    \n0000060   a   t       o   n   c   e  \\n\n0000070\n", "l   m   n   o   p   q   r   s   t   u   v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    std::string held = row.text;
    redact_held_secret_texts(held, held_secret_texts({row.value}));
    const bool left = held.find(row.copy) != std::string::npos;
    EXPECT_FALSE(left) << held;
  }
}

}  // namespace
}  // namespace quelby::diagnostics
